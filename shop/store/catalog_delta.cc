// Narrow reads of the catalogue for callers that must not pay for whole
// catalogue reads: the stock levels the shop file's write-back puts into
// the workbook, and the rows changed since a version a cache was built at.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "shop/store/db.h"
#include "shop/store/store_internal.h"

namespace shop {

void createCatalogChanges(Querier& q) {
  // One row per product id (0 for the kind of business), set to the
  // catalogue version at each change in the writer's transaction, by
  // whoever writes. Updated, then inserted when missing: in a trigger, an
  // INSERT OR REPLACE would take the conflict rule of an upsert firing it.
  auto note = [](const char* id) {
    return fmt::format(
        "UPDATE catalog_changes SET n = (SELECT n FROM catalog_version WHERE id = 1) WHERE product_id = {0}; "
        "INSERT INTO catalog_changes(product_id, n) SELECT {0}, n FROM catalog_version WHERE id = 1 "
        "AND NOT EXISTS (SELECT 1 FROM catalog_changes WHERE product_id = {0});",
        id);
  };
  const std::string statements[] = {
      "CREATE TABLE IF NOT EXISTS catalog_changes (product_id INTEGER PRIMARY KEY, n INTEGER NOT NULL)",
      "CREATE INDEX IF NOT EXISTS catalog_changes_n ON catalog_changes(n)",
      "CREATE TRIGGER IF NOT EXISTS catalog_change_insert AFTER INSERT ON products BEGIN " + note("NEW.id") + " END",
      "CREATE TRIGGER IF NOT EXISTS catalog_change_update AFTER UPDATE ON products BEGIN " + note("NEW.id") + " END",
      "CREATE TRIGGER IF NOT EXISTS catalog_change_rekey AFTER UPDATE OF id ON products WHEN OLD.id <> NEW.id BEGIN " +
          note("OLD.id") + " END",
      "CREATE TRIGGER IF NOT EXISTS catalog_change_delete AFTER DELETE ON products BEGIN " + note("OLD.id") + " END",
      "CREATE TRIGGER IF NOT EXISTS catalog_change_sells_insert AFTER INSERT ON settings WHEN NEW.key = 'sells' BEGIN " +
          note("0") + " END",
      "CREATE TRIGGER IF NOT EXISTS catalog_change_sells_update AFTER UPDATE ON settings "
      "WHEN NEW.key = 'sells' OR OLD.key = 'sells' BEGIN " +
          note("0") + " END",
      "CREATE TRIGGER IF NOT EXISTS catalog_change_sells_delete AFTER DELETE ON settings WHEN OLD.key = 'sells' BEGIN " +
          note("0") + " END",
  };
  for (const std::string& st : statements) (void)q.Exec(st);
}

base::Result<std::unordered_map<std::string, int64_t>> Store::StockByName() {
  auto st = db_.Query("SELECT name, stock FROM products WHERE active=1");
  if (!st.ok()) return st.error();
  std::unordered_map<std::string, int64_t> out;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    out[st->Text(0)] = st->Int(1);
  }
  return out;
}

base::Result<std::optional<std::vector<CatalogChange>>> Store::CatalogChangesSince(int64_t since, size_t limit) {
  // One statement, so the rows are those of one moment. A change is noted
  // with the version before its own count (SQLite runs the later trigger
  // first), so those noted at `since` or after came after it; were the
  // order the other one, a change from just before would only come again.
  auto st = db_.Query(
      "SELECT c.product_id, p.id IS NULL, p.active, p.sku, p.name, p.description, p.price, p.stock, p.keywords, "
      "p.kind, p.minutes FROM catalog_changes c LEFT JOIN products p ON p.id = c.product_id WHERE c.n >= ? "
      "LIMIT ?",
      since, static_cast<int64_t>(limit) + 1);
  if (!st.ok()) return st.error();
  std::vector<CatalogChange> out;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    CatalogChange c;
    c.ID = st->Int(0);
    if (c.ID == 0 || out.size() == limit) return std::optional<std::vector<CatalogChange>>();
    c.Gone = st->Int(1) != 0;
    if (!c.Gone) {
      c.Active = st->Int(2) != 0;
      Product& p = c.Row;
      p.ID = c.ID;
      p.SKU = st->Text(3);
      p.Name = st->Text(4);
      p.Description = st->Text(5);
      p.Price = st->Real(6);
      p.Stock = st->Int(7);
      p.Keywords = st->Text(8);
      p.Kind = st->Text(9);
      p.Minutes = st->Int(10);
    }
    out.push_back(std::move(c));
  }
  return std::optional<std::vector<CatalogChange>>(std::move(out));
}

}  // namespace shop
