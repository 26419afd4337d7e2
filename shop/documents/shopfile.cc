/*
 * Keeps the shop's products workbook and the store in step, in both directions. Loading reads the
 * Products, FAQ and Delivery slots sheets into records, checks them, and passes everything to the
 * store in one LoadCatalogue call. Going back, stock counts and product rows are edited in the
 * opened workbook and saved. Public methods that use the shared state take mu, while the
 * lower-case load, writeStock, writeStockFile and putRows expect it to be held already. The field
 * mod remembers the file's last handled modification time for Check, and the setting stock_dirty
 * marks stock that the file does not have yet.
 */
#include "shop/documents/shopfile.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "base/unicase.h"
#include "shop/store/catalog.h"

namespace shop {

namespace {

// Names the columns of a new sheet and those putRows adds when they are missing. They must stay
// lower-case, because header cells are lower-cased before they are compared.
const std::vector<std::string> kProductHeader = {"sku", "name", "description", "price",
                                                 "stock", "keywords", "type", "minutes"};
const std::vector<std::string> kFAQHeader = {"question", "answer", "keywords"};
const std::vector<std::string> kSlotHeader = {"label", "capacity"};

std::string trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::vector<CellValue> headerRow(const std::vector<std::string>& names) {
  return std::vector<CellValue>(names.begin(), names.end());
}

// A whole number with an optional sign, as strconv.Atoi reads it.
std::optional<int64_t> parseInt(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // Empty text or a lone sign is not a number.
  if (i == s.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > (neg ? 9223372036854775808ull : 9223372036854775807ull)) return std::nullopt;
  }
  // Negating as unsigned reaches the lowest value, -9223372036854775808, without signed overflow.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// True for a decimal number: an optional sign, digits with at most one
// point (at least one digit), and an optional exponent ("e" or "E", an
// optional sign, digits). Hexadecimal, "inf" and "nan" are not prices.
bool decimalNumber(std::string_view s) {
  size_t i = 0, digits = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++digits;
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++digits;
  }
  // Digits on either side of the point count, so ".5" and "5." pass while "." does not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}


// An absent column, a row too short to reach it and a blank cell all read as empty text, so
// callers need only one check.
std::string field(const Record& r, const char* name) {
  auto it = r.find(name);
  return it == r.end() ? std::string() : it->second;
}

// The sheet that `name` finds: trimmed and case-folded match, the last one
// winning; "Products" falls back to the first sheet.
std::optional<std::string> findSheet(Workbook& wb, const std::string& name) {
  std::vector<std::string> names = wb.SheetNames();
  std::optional<std::string> hit;
  for (const auto& n : names) {
    if (base::EqualFoldUnicode(base::TrimSpace(n), name)) hit = n;
  }
  // Lets a workbook whose product sheet kept some other name still load.
  if (!hit && name == "Products" && !names.empty()) hit = names.front();
  return hit;
}

// Column of the rightmost header cell whose trimmed, lower-cased text is `name`.
int headerCol(const std::vector<std::string>& header, std::string_view name) {
  // The result is 0-based, with -1 for no such column; callers add 1 for CellName.
  int col = -1;
  for (size_t i = 0; i < header.size(); ++i) {
    if (base::ToLowerUnicode(base::TrimSpace(header[i])) == name) col = static_cast<int>(i);
  }
  return col;
}

// The rows are a snapshot taken on opening. Edits go through wb and do not show up in rows, so row
// indexes keep their meaning while cells are being set.
struct ProductsSheet {
  std::unique_ptr<Workbook> wb;               // the open workbook
  std::string sheet;                          // the product sheet's name
  std::vector<std::vector<std::string>> rows; // its rows
};

// A successful result has at least the header row, which is why callers use rows[0] without
// checking.
base::Result<ProductsSheet> openProducts(const std::string& path, base::Env* env) {
  auto wb = Workbook::Open(path, env);
  if (!wb.ok()) return wb.error();
  ProductsSheet ps;
  ps.wb = std::move(wb).value();
  auto sheet = findSheet(*ps.wb, "Products");
  if (!sheet) return base::Error::New("no Products sheet");
  auto rows = ps.wb->Rows(*sheet);
  if (!rows.ok() || rows->empty()) return base::Error::New("no Products sheet");
  ps.sheet = *sheet;
  ps.rows = std::move(rows).value();
  return ps;
}

std::string kindOf(const Product& p) { return p.Kind.empty() ? "product" : p.Kind; }

}  // namespace

// Accepts the base name, ".tmp" and 1 to 8 lower-case hex digits. For "shop.xlsx",
// "shop.xlsx.tmp1a2b" matches, but "shop.xlsx.tmp" and "shop.xlsx.tmpXY" do not, so other files
// beside the workbook are left alone.
bool isSaveTemp(std::string_view name, std::string_view base) {
  // The name base::Env::WriteFile gives its temporary file.
  const std::string prefix = std::string(base) + ".tmp";
  if (name.size() <= prefix.size() || name.size() > prefix.size() + 8 || name.substr(0, prefix.size()) != prefix) {
    return false;
  }
  for (char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Returns 0 both for a missing file and for a failed Stat; callers treat 0 as "no file".
int64_t modTime(const std::string& path, base::Env* env) {
  auto st = env->Stat(path);
  if (!st.ok() || !st->exists) return 0;
  return st->mtime_ns;
}

std::vector<Record> tableRows(const std::vector<std::vector<std::string>>& rows) {
  std::vector<Record> out;
  if (rows.empty()) return out;
  std::map<std::string, size_t> cols;  // name -> column; the rightmost wins
  for (size_t i = 0; i < rows[0].size(); ++i) cols[base::ToLowerUnicode(base::TrimSpace(rows[0][i]))] = i;
  for (size_t r = 1; r < rows.size(); ++r) {
    Record rec;
    bool blank = true;
    for (const auto& [name, col] : cols) {
      // Rows may be shorter than the header; the missing cells are left out of the record. Cells
      // to the right of the header are not looked at.
      if (col >= rows[r].size()) continue;
      std::string v = trim(rows[r][col]);
      if (!v.empty()) blank = false;
      rec[name] = std::move(v);
    }
    if (!blank) out.push_back(std::move(rec));
  }
  return out;
}

base::Result<SheetRecords> sheetRows(Workbook& wb, const std::string& name) {
  SheetRecords out;
  auto sheet = findSheet(wb, name);
  // A missing sheet is not an error; found stays false, which lets load tell it from a sheet
  // without rows.
  if (!sheet) return out;
  out.found = true;
  auto rows = wb.Rows(*sheet);
  if (!rows.ok()) return rows.error();
  out.records = tableRows(*rows);
  return out;
}

base::Error writeWorkbook(const std::string& path, const std::vector<sheetData>& sheets, base::Env* env) {
  auto wb = Workbook::New(env);
  for (size_t i = 0; i < sheets.size(); ++i) {
    if (i == 0) {
      (void)wb->RenameSheet("Sheet1", sheets[0].Name);  // a refused name keeps "Sheet1"
    } else if (auto err = wb->AddSheet(sheets[i].Name)) {
      return err;
    }
  }
  // Read back from the workbook rather than taken from the input, since the first sheet may have
  // kept its default name.
  std::vector<std::string> names = wb->SheetNames();
  for (size_t i = 0; i < sheets.size(); ++i) {
    for (size_t k = 0; k < sheets[i].Rows.size(); ++k) {
      // A skipped empty row still uses up its number, as k sets the row: k = 0 is row 1.
      if (sheets[i].Rows[k].empty()) continue;
      if (auto err = wb->SetRow(names[i], formats::CellName(1, static_cast<int>(k) + 1), sheets[i].Rows[k])) return err;
    }
  }
  return wb->SaveAs(path);
}

ShopFile::ShopFile(std::shared_ptr<Store> s, std::string path, base::Env* env)
    : S(std::move(s)), Path(std::move(path)), env_(env) {}

// Reads a price typed with a decimal comma or point. "12,50" gives 12.5, "1,234" gives 1.234, and
// "1,234.50" has two points after the replacement and is refused. Negative prices are refused too.
std::optional<double> parsePrice(std::string_view text) {
  std::string s(base::TrimSpace(text));
  for (char& c : s) {
    if (c == ',') c = '.';
  }
  // Checked before strtod, which on its own would also accept hexadecimal, "inf" and "nan".
  if (!decimalNumber(s)) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  // strtod may report ERANGE for tiny values as well; only an overflow to infinity is refused.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  if (v < 0) return std::nullopt;
  return v == 0 ? 0.0 : v;  // no negative zero
}

std::shared_ptr<ShopFile> NewShopFile(std::shared_ptr<Store> s, std::string path, base::Env* env) {
  return std::make_shared<ShopFile>(std::move(s), std::move(path), env);
}

// Needs mu held. Everything is read and checked before LoadCatalogue, so a refused file does not
// replace the store's catalogue.
base::Error ShopFile::load() {
  // Pending stock goes into the file first; otherwise the file's older counts would come back over
  // what orders have changed since.
  if (S->Get("stock_dirty") == "1") (void)writeStock();
  // Read again, because the write may have failed or a newer order may have set the mark. If it is
  // still set, the load asks to keep the store's stock.
  const bool keepStock = S->Get("stock_dirty") == "1";
  // Taken after the stock write, which changes the time, and before the file is opened. A save
  // that lands during the reading then leaves a newer time, and the next Check reloads.
  const int64_t m = modTime(Path, env_);

  auto opened = Workbook::Open(Path, env_);
  if (!opened.ok()) return base::Error::Wrap("cannot open " + base::BaseName(Path), opened.error());
  Workbook& wb = **opened;

  auto prod = sheetRows(wb, "Products");
  if (!prod.ok()) return prod.error();
  if (prod->records.empty()) return base::Error::New("the Products sheet has no products");
  std::vector<Product> products;
  for (size_t i = 0; i < prod->records.size(); ++i) {
    const Record& r = prod->records[i];
    const size_t row = i + 2;
    Product p;
    p.SKU = field(r, "sku");
    p.Name = field(r, "name");
    // The name is required because stock, updated rows and removals are all matched to sheet rows
    // by it.
    if (p.Name.empty()) return base::Error::Format("Products row {}: name is empty", row);
    std::string price = field(r, "price");
    auto v = parsePrice(price);
    if (!v) return base::Error::Format("Products row {}: price {} is not a number", row, base::Quote(price));
    p.Price = *v;
    p.Description = field(r, "description");
    // Unlike the price, an unreadable stock does not stop the load but counts as 0.
    p.Stock = parseInt(field(r, "stock")).value_or(0);
    p.Keywords = field(r, "keywords");
    std::string type = base::ToLowerUnicode(field(r, "type"));
    p.Kind = type == "service" || type == "services" ? "service" : "product";
    p.Minutes = parseInt(field(r, "minutes")).value_or(0);
    products.push_back(std::move(p));
  }
  auto faq = sheetRows(wb, "FAQ");
  if (!faq.ok()) return faq.error();
  auto slots = sheetRows(wb, "Delivery slots");
  if (!slots.ok()) return slots.error();

  CatalogueLoad in;
  in.KeepStock = keepStock;
  in.FAQFound = faq->found;
  for (const auto& r : faq->records) {
    FAQ f;
    f.Question = field(r, "question");
    f.Answer = field(r, "answer");
    f.Keywords = field(r, "keywords");
    // Incomplete questions are skipped rather than refused.
    if (f.Question.empty() || f.Answer.empty()) continue;
    in.FAQs.push_back(std::move(f));
  }
  for (const auto& r : slots->records) {
    SlotRow sl;
    sl.Label = field(r, "label");
    if (sl.Label.empty()) continue;
    sl.Capacity = parseInt(field(r, "capacity")).value_or(0);
    // A missing, unreadable or non-positive capacity becomes 10.
    if (sl.Capacity < 1) sl.Capacity = 10;
    in.Slots.push_back(std::move(sl));
  }
  // Counted before the move below empties the vector.
  const int64_t nProducts = static_cast<int64_t>(products.size());
  in.Products = std::move(products);
  if (auto err = S->LoadCatalogue(in)) return err;

  mod = m;
  // Reached only after the store took the data, so after a failed load Status still shows the time
  // and counts of the last good one.
  loaded = Now();
  nProd = nProducts;
  nFAQ = faq->found ? static_cast<int64_t>(faq->records.size()) : 0;
  return {};
}

base::Error ShopFile::Load() {
  std::lock_guard<std::mutex> lock(mu);
  // load may itself set lastErr when the stock write fails though the load succeeds. If it set
  // nothing but stock is still pending, the earlier message is put back, so Status does not lose
  // it.
  std::string before = lastErr;
  lastErr.clear();
  base::Error err = load();
  if (err) {
    lastErr = err.message();
  } else if (S->Get("stock_dirty") == "1" && lastErr.empty()) {
    lastErr = before;
  }
  return err;
}

// Returns whether a change was seen, even if the reload then failed.
bool ShopFile::Check() {
  bool changed;
  {
    std::lock_guard<std::mutex> lock(mu);
    int64_t now = modTime(Path, env_);
    // With no time remembered, the file's appearing is the change. Otherwise any different time
    // counts, an older one or a vanished file (0) included.
    changed = mod != 0 ? now != mod : now != 0;
  }
  if (!changed) return false;
  if (base::Error err = Load()) {
    base::Logf("products file: {}", err);
  } else {
    base::LogLine("products file changed: reloaded");
  }
  return true;
}

void ShopFile::Watch(const base::Context& ctx, std::chrono::milliseconds interval) {
  for (;;) {
    // Sleeps before the first check, so the caller does the initial load. A true result from Sleep
    // ends the loop.
    if (ctx.Sleep(interval)) return;
    Check();
  }
}

FileStatus ShopFile::Status() {
  std::lock_guard<std::mutex> lock(mu);
  FileStatus st;
  st.Path = Path;
  // The default time point means nothing has been loaded, and Loaded is then left unset.
  if (loaded != Clock::time_point()) {
    time_t t = Clock::to_time_t(loaded);
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    st.Loaded = buf;
  }
  st.Err = lastErr;
  st.Products = nProd;
  st.FAQ = nFAQ;
  // Looked up at the time of the call, so it can be false while the counts of an earlier load are
  // still shown.
  st.Exists = modTime(Path, env_) != 0;
  return st;
}

// Changes only the stock cells of rows whose trimmed name exactly matches a store product; other
// rows and columns are left as they are.
base::Error ShopFile::writeStockFile() {
  auto ps = openProducts(Path, env_);
  if (!ps.ok()) return ps.error();
  const auto& header = ps->rows[0];
  int nameCol = headerCol(header, "name"), stockCol = headerCol(header, "stock");
  if (nameCol < 0 || stockCol < 0) return base::Error::New("the Products sheet needs name and stock columns");
  std::map<std::string, int64_t> stock;
  auto products = S->Products();  // a failed read writes what it got (nothing)
  if (products.ok()) {
    for (const auto& p : *products) stock[p.Name] = p.Stock;
  }
  for (size_t i = 1; i < ps->rows.size(); ++i) {
    const auto& row = ps->rows[i];
    if (row.size() <= static_cast<size_t>(nameCol)) continue;
    auto it = stock.find(trim(row[static_cast<size_t>(nameCol)]));
    if (it == stock.end()) continue;
    // Both indexes become 1-based: i = 1, the first row under the header, is sheet row 2.
    if (auto err = ps->wb->SetCell(ps->sheet, formats::CellName(stockCol + 1, static_cast<int>(i) + 1), it->second)) return err;
  }
  return ps->wb->Save();
}

base::Error ShopFile::writeStock() {
  // Counted before the stock is read: an order committing after this point
  // keeps the mark, and its own write-back comes next.
  const int64_t seen = S->StockChanges();
  // On failure the mark is set, so the next load tries the write again and, if that fails too,
  // keeps the store's counts.
  if (base::Error err = writeStockFile()) {
    (void)S->Set("stock_dirty", "1");
    lastErr = "stock not written to the file yet (is it open in Excel?): " + err.message();
    return err;
  }
  (void)S->ClearStockPending(seen);
  // Our own save changed the file's time; without this, Check would take it for an outside edit
  // and reload.
  mod = modTime(Path, env_);
  return {};
}

base::Error ShopFile::WriteStock() {
  std::lock_guard<std::mutex> lock(mu);
  return writeStock();
}

base::Error ShopFile::putRows(const std::vector<Product>& products) {
  if (modTime(Path, env_) == 0) {
    if (auto err = writeWorkbook(Path, {sheetData{"Products", {headerRow(kProductHeader)}}}, env_)) return err;
  }
  auto ps = openProducts(Path, env_);
  if (!ps.ok()) return ps.error();
  Workbook& wb = *ps->wb;
  const std::string& sheet = ps->sheet;
  std::map<std::string, int> col;  // column name -> column (0-based); the rightmost wins
  const auto& header = ps->rows[0];
  for (size_t i = 0; i < header.size(); ++i) col[base::ToLowerUnicode(base::TrimSpace(header[i]))] = static_cast<int>(i);
  // Missing columns are added to the right of the header. A header of sku, name, price starts at
  // next = 3, so "description" goes into the fourth column.
  int next = static_cast<int>(header.size());
  for (const auto& name : kProductHeader) {
    if (col.count(name)) continue;
    col[name] = next;
    if (auto err = wb.SetCell(sheet, formats::CellName(next + 1, 1), name)) return err;
    ++next;
  }
  const size_t nameCol = static_cast<size_t>(col["name"]);
  std::map<std::string, int> rowOf;
  for (size_t i = 1; i < ps->rows.size(); ++i) {
    // When a name occurs twice in the sheet, the lower row is the one updated.
    if (ps->rows[i].size() > nameCol) rowOf[trim(ps->rows[i][nameCol])] = static_cast<int>(i) + 1;
  }
  // The first row below the data: a header and three products make 4 rows, so new products start
  // at row 5.
  int freeRow = static_cast<int>(ps->rows.size()) + 1;
  auto cell = [&](const char* name, int row) { return formats::CellName(col[name] + 1, row); };
  for (const auto& p : products) {
    int row;
    if (auto it = rowOf.find(p.Name); it != rowOf.end()) {
      // A row already in the sheet keeps its SKU, texts and stock; only price, type and minutes
      // are written below.
      row = it->second;
    } else {
      row = freeRow++;
      const std::pair<const char*, const std::string*> texts[] = {
          {"sku", &p.SKU}, {"name", &p.Name}, {"description", &p.Description}, {"keywords", &p.Keywords}};
      for (const auto& [name, value] : texts) {
        if (auto err = wb.SetCell(sheet, cell(name, row), *value)) return err;
      }
      if (auto err = wb.SetCell(sheet, cell("stock", row), p.Stock)) return err;
    }
    if (auto err = wb.SetCell(sheet, cell("price", row), p.Price)) return err;
    if (auto err = wb.SetCell(sheet, cell("type", row), kindOf(p))) return err;
    // Zero minutes leaves the cell alone instead of clearing it.
    if (p.Minutes > 0) {
      if (auto err = wb.SetCell(sheet, cell("minutes", row), p.Minutes)) return err;
    }
  }
  // An error above returns before this save, so the edits made so far are dropped with the
  // workbook.
  return wb.Save();
}

base::Error ShopFile::PutRows(const std::vector<Product>& products) {
  std::lock_guard<std::mutex> lock(mu);
  if (auto err = putRows(products)) return err;
  // Brings the new rows into the store. It calls load, not Load, because mu is already held.
  return load();
}

// Edits the file only. Neither the store nor mod is updated here, so the next Check that sees the
// new file time does the reload.
base::Error ShopFile::RemoveRows(const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> lock(mu);
  auto ps = openProducts(Path, env_);
  if (!ps.ok()) return ps.error();
  int nameCol = -1;
  for (size_t i = 0; i < ps->rows[0].size(); ++i) {
    if (base::EqualFoldUnicode(base::TrimSpace(ps->rows[0][i]), "name")) nameCol = static_cast<int>(i);
  }
  if (nameCol < 0) return {};
  std::set<std::string> gone(names.begin(), names.end());
  // Goes from the bottom up, because removing a row shifts the ones below it. To drop rows 3 and
  // 5, 5 goes first and 3 keeps its number; the other way round, 5 would have become 4. Stopping
  // at 1 spares the header.
  for (size_t i = ps->rows.size() - 1; i >= 1; --i) {
    const auto& row = ps->rows[i];
    if (row.size() <= static_cast<size_t>(nameCol) || !gone.count(trim(row[static_cast<size_t>(nameCol)]))) continue;
    if (auto err = ps->wb->RemoveRow(ps->sheet, static_cast<int>(i) + 1)) return err;
  }
  return ps->wb->Save();
}

base::Error ShopFile::RemoveTempFiles() {
  // Holding the lock keeps this object's own saves from running meanwhile, so their temporary file
  // is not removed under them.
  std::lock_guard<std::mutex> lock(mu);
  const std::string dir = base::DirName(Path), name = base::BaseName(Path);
  auto names = env_->ListDir(dir);
  if (!names.ok()) return names.error();
  base::Error first;
  for (const auto& n : *names) {
    if (!isSaveTemp(n, name)) continue;
    // Carries on after a failure, so one stuck file does not keep the rest; the first error is
    // returned.
    if (base::Error err = env_->Remove(base::JoinPath(dir, n)); err && !first) first = err;
  }
  return first;
}

base::Error ShopFile::Empty() {
  std::lock_guard<std::mutex> lock(mu);
  if (auto err = writeWorkbook(Path,
                               {sheetData{"Products", {headerRow(kProductHeader)}},
                                sheetData{"FAQ", {headerRow(kFAQHeader)}},
                                sheetData{"Delivery slots", {headerRow(kSlotHeader)}}},
                               env_)) {
    return err;
  }
  // Remembering the new time stops Check from loading the empty workbook, which load would refuse
  // for having no products. The store is not changed here.
  mod = modTime(Path, env_);
  loaded = Clock::time_point();
  nProd = 0;
  nFAQ = 0;
  lastErr.clear();
  return {};
}

}  // namespace shop
