// The store's upkeep: backups, clearing test data and resetting the shop,
// rewriting stored paths after the data folder moved, and closing the file.
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "shop/store/db.h"
#include "shop/store/store_internal.h"

namespace shop {

namespace {

// Clearing, in this order; a failure message quotes the statement.
constexpr const char* kClearStatements[] = {
    "DELETE FROM receipts",
    "DELETE FROM invoices",
    "DELETE FROM order_items",
    "DELETE FROM orders",
    "DELETE FROM customers",
    "DELETE FROM chat_log",
    "DELETE FROM web_messages",
    "DELETE FROM handoffs",
    "DELETE FROM blocks",
    "UPDATE slots SET used=0",
    "UPDATE sqlite_sequence SET seq=1041 WHERE name='orders'",
};

// What resetting deletes on top, before the settings statement.
constexpr const char* kResetStatements[] = {
    "DELETE FROM products",
    "DELETE FROM web_users",
    "DELETE FROM faq",
    "DELETE FROM slots",
};

// Runs `stmts` in order on `tx`; the first failure names its statement.
template <size_t N>
base::Error runAll(Tx& tx, const char* const (&stmts)[N]) {
  for (const char* sql : stmts) {
    if (auto r = tx.Exec(sql); !r.ok()) return base::Error::Wrap(sql, r.error());
  }
  return {};
}

}  // namespace

base::Error Store::Backup(const std::string& path) { return db_.Exec("VACUUM INTO ?", path).error(); }

base::Error Store::ClearTestData() {
  auto tx = db_.Begin();
  if (!tx.ok()) return tx.error();
  if (base::Error e = runAll(*tx, kClearStatements)) return e;  // the Tx rolls back
  return tx->Commit();
}

base::Error Store::ResetShop(const std::vector<std::string>& keep) {
  auto tx = db_.Begin();
  if (!tx.ok()) return tx.error();
  if (base::Error e = runAll(*tx, kResetStatements)) return e;
  // The kept keys go in as one JSON array, never into the SQL text.
  base::Json list = base::Json::array();
  for (const std::string& k : keep) list.push_back(k);
  constexpr const char* kSettings = "DELETE FROM settings WHERE key NOT IN (SELECT value FROM json_each(?))";
  if (auto r = tx->Exec(kSettings, base::Marshal(list)); !r.ok()) {
    return base::Error::Wrap(kSettings, r.error());
  }
  seedSettings(*tx);
  return tx->Commit();
}

base::Error Store::RewritePaths(const std::string& from, const std::string& to) {
  // Program literals: the table and column names never come from outside.
  static constexpr const char* kColumns[][2] = {
      {"SELECT rowid, value FROM settings", "UPDATE settings SET value=? WHERE rowid=?"},
      {"SELECT rowid, path FROM receipts", "UPDATE receipts SET path=? WHERE rowid=?"},
      {"SELECT rowid, image FROM web_messages", "UPDATE web_messages SET image=? WHERE rowid=?"},
  };
  auto tx = db_.Begin();
  if (!tx.ok()) return tx.error();
  for (const auto& col : kColumns) {
    std::vector<std::pair<int64_t, std::string>> changes;
    {
      auto st = tx->Query(col[0]);
      if (!st.ok()) return st.error();
      for (;;) {
        auto row = st->Step();
        if (!row.ok()) return row.error();
        if (!*row) break;
        std::string value = st->Text(1);
        if (value.compare(0, from.size(), from) != 0) continue;
        changes.emplace_back(st->Int(0), to + value.substr(from.size()));
      }
    }
    for (const auto& [rowid, value] : changes) {
      if (auto r = tx->Exec(col[1], value, rowid); !r.ok()) return r.error();
    }
  }
  return tx->Commit();
}

base::Error Store::Checkpoint() {
  auto st = db_.Query("PRAGMA wal_checkpoint(TRUNCATE)");
  if (!st.ok()) return st.error();
  auto row = st->Step();
  if (!row.ok()) return row.error();
  if (!*row || st->Int(0) != 0) return base::Error::New("the database is busy");
  return {};
}

base::Error Store::Close() { return db_.Close(); }

}  // namespace shop
