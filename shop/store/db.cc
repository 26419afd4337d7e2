#include "shop/store/db.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/log.h"
#include "base/os/env.h"
#include "base/strings.h"
#include "shop/hours/availability.h"
#include "shop/store/store_internal.h"

namespace shop {

const base::Error errTimeTaken = base::Error::New("that time was just booked by someone else");

namespace {

// The thirteen tables of the first layout; later columns come from the
// migrations below.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS products (
  id INTEGER PRIMARY KEY,
  sku TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL UNIQUE,
  description TEXT NOT NULL DEFAULT '',
  price REAL NOT NULL DEFAULT 0,
  stock INTEGER NOT NULL DEFAULT 0,
  keywords TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS faq (
  id INTEGER PRIMARY KEY,
  question TEXT NOT NULL,
  answer TEXT NOT NULL,
  keywords TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS customers (
  id INTEGER PRIMARY KEY,
  phone TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL DEFAULT '',
  jid TEXT NOT NULL DEFAULT '',
  created TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS slots (
  id INTEGER PRIMARY KEY,
  label TEXT NOT NULL UNIQUE,
  capacity INTEGER NOT NULL DEFAULT 10,
  used INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS orders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  customer_id INTEGER NOT NULL REFERENCES customers(id),
  status TEXT NOT NULL DEFAULT 'cart',
  slot_id INTEGER REFERENCES slots(id),
  total REAL NOT NULL DEFAULT 0,
  created TEXT NOT NULL,
  updated TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS order_items (
  id INTEGER PRIMARY KEY,
  order_id INTEGER NOT NULL REFERENCES orders(id),
  product_id INTEGER NOT NULL REFERENCES products(id),
  name TEXT NOT NULL,
  qty INTEGER NOT NULL,
  price REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS invoices (
  id INTEGER PRIMARY KEY,
  order_id INTEGER NOT NULL UNIQUE REFERENCES orders(id),
  number TEXT NOT NULL,
  total REAL NOT NULL,
  paid INTEGER NOT NULL DEFAULT 0,
  created TEXT NOT NULL,
  paid_at TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS chat_log (
  id INTEGER PRIMARY KEY,
  ts TEXT NOT NULL,
  phone TEXT NOT NULL,
  direction TEXT NOT NULL,
  text TEXT NOT NULL,
  tool TEXT NOT NULL DEFAULT '',
  raw TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS receipts (
  id INTEGER PRIMARY KEY,
  order_id INTEGER NOT NULL UNIQUE REFERENCES orders(id),
  path TEXT NOT NULL,
  created TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS handoffs (
  id INTEGER PRIMARY KEY,
  ts TEXT NOT NULL,
  phone TEXT NOT NULL,
  text TEXT NOT NULL,
  reason TEXT NOT NULL,
  resolved INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS web_users (
  id INTEGER PRIMARY KEY,
  username TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  display_name TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS web_messages (
  id INTEGER PRIMARY KEY,
  username TEXT NOT NULL,
  ts TEXT NOT NULL,
  direction TEXT NOT NULL,
  text TEXT NOT NULL DEFAULT '',
  image TEXT NOT NULL DEFAULT ''
);
-- Every order load reads its lines by order; without this each is a scan of all lines.
CREATE INDEX IF NOT EXISTS order_items_order ON order_items(order_id);
)sql";

// Columns and tables added after the first layout, in the order they came.
// On a database that already has them each fails harmlessly.
constexpr const char* kMigrations[] = {
    "ALTER TABLE customers ADD COLUMN channel TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE customers ADD COLUMN account TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE orders ADD COLUMN channel TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE orders ADD COLUMN account TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE products ADD COLUMN active INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE customers ADD COLUMN address TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE customers ADD COLUMN wait_addr INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE orders ADD COLUMN deliver_to TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE products ADD COLUMN kind TEXT NOT NULL DEFAULT 'product'",
    "ALTER TABLE products ADD COLUMN minutes INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE orders ADD COLUMN book_day TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE orders ADD COLUMN book_at TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE orders ADD COLUMN book_min INTEGER NOT NULL DEFAULT 0",
    "CREATE TABLE IF NOT EXISTS blocks (at TEXT PRIMARY KEY)",
    "ALTER TABLE orders ADD COLUMN ucp_checkout TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE orders ADD COLUMN ucp_phone TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE orders ADD COLUMN ucp_email TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE customers ADD COLUMN blocked INTEGER NOT NULL DEFAULT 0",
    // The catalogue version: one row counted up by every change of a
    // product row or of the setting "sells", whoever makes it (see
    // CatalogVersion).
    "CREATE TABLE IF NOT EXISTS catalog_version (id INTEGER PRIMARY KEY CHECK (id = 1), n INTEGER NOT NULL)",
    "INSERT OR IGNORE INTO catalog_version(id, n) VALUES (1, 0)",
    "CREATE TRIGGER IF NOT EXISTS catalog_insert AFTER INSERT ON products BEGIN "
    "UPDATE catalog_version SET n = n + 1; END",
    "CREATE TRIGGER IF NOT EXISTS catalog_update AFTER UPDATE ON products BEGIN "
    "UPDATE catalog_version SET n = n + 1; END",
    "CREATE TRIGGER IF NOT EXISTS catalog_delete AFTER DELETE ON products BEGIN "
    "UPDATE catalog_version SET n = n + 1; END",
    // The kind of business decides which products are sellable.
    "CREATE TRIGGER IF NOT EXISTS catalog_sells_insert AFTER INSERT ON settings WHEN NEW.key = 'sells' BEGIN "
    "UPDATE catalog_version SET n = n + 1; END",
    "CREATE TRIGGER IF NOT EXISTS catalog_sells_update AFTER UPDATE ON settings WHEN NEW.key = 'sells' OR OLD.key = 'sells' "
    "BEGIN UPDATE catalog_version SET n = n + 1; END",
    "CREATE TRIGGER IF NOT EXISTS catalog_sells_delete AFTER DELETE ON settings WHEN OLD.key = 'sells' BEGIN "
    "UPDATE catalog_version SET n = n + 1; END",
    // The open hand-offs, which the console lists on every visit of its chats
    // page, without a scan of every hand-off ever answered.
    "CREATE INDEX IF NOT EXISTS handoffs_open ON handoffs(id) WHERE resolved=0",
};

constexpr const char* kDefaultModel = "models/qwen35-0.8b-q4km.gguf";

struct Seed {
  const char* key;    // setting key
  const char* value;  // default value
};
constexpr Seed kSeeds[] = {
    {"shop_name", "My Shop"},
    {"address", ""},
    {"currency", "INR"},
    {"hours", ""},
    {"qr_path", ""},
    {"receipt_footer", "Thank you for shopping with us."},
    {"sells", "products"},
    {"work_days", "Mon-Sat"},
    {"open_hours", "10:00-19:00"},
    {"slot_minutes", "30"},
    {"days_ahead", "7"},
    {"soul", ""},
    {"soul_in_prompt", "off"},
    {"llama_server", ""},
    {"model_path", kDefaultModel},
};

}  // namespace

void seedSettings(Querier& q) {
  for (const Seed& s : kSeeds) {
    (void)q.Exec("INSERT OR IGNORE INTO settings(key, value) VALUES (?, ?)", s.key, s.value);
  }
}

namespace {

// The log line of a storage failure: what failed and in which statement.
// Keyed by the failure's code and the statement, so a full disk writes one
// line per kind of write rather than one per attempt.
std::function<void(std::string_view, const base::Error&)> storageFailureLog() {
  auto limiter = std::make_shared<base::LogLimiter>();
  return [limiter](std::string_view sql, const base::Error& err) {
    std::string_view stmt = sql.substr(0, std::min(sql.find_first_of("\n("), size_t{60}));
    const auto* e = err.As<base::sqlite::SqliteError>();
    std::string key = std::to_string(e != nullptr ? e->code : 0) + " " + std::string(stmt);
    limiter->Line(key, fmt::format("store: {} ({})", err.message(), base::TrimSpace(stmt)));
  };
}

}  // namespace

base::Result<std::shared_ptr<Store>> OpenStore(const std::string& path, const StoreOptions& opts) {
  if (opts.Env == nullptr || !opts.Now) return base::Error::New("open store: no file system or clock given");
  auto s = std::make_shared<Store>();
  s->env_ = opts.Env;
  s->clock_ = opts.Now;
  s->db_.SetStorageFailureHook(storageFailureLog());
  if (auto err = s->db_.Open(path, {opts.Vfs, 5000})) return err;
  // The file holds customers' phones and addresses, secrets and password
  // hashes: readable by this user alone. SQLite gives the -wal and -shm
  // files it creates the database's mode; older ones are tightened here.
  for (const char* suffix : {"", "-wal", "-shm"}) (void)s->env_->Chmod(path + suffix, 0600);
  // The connection settings go first: like the schema, they are the first
  // reads of the file, so a file that is not a database fails here.
  if (auto err = s->db_.ExecScript("PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL;")) {
    return base::Error::Wrap("schema", err);
  }
  // One transaction for the whole layout: a new file then costs one sync,
  // not one per table (a tenth of a second on a plain disk).
  if (auto err = s->db_.ExecScript(fmt::format("BEGIN IMMEDIATE;{}COMMIT;", kSchema))) {
    (void)s->db_.ExecScript("ROLLBACK");
    return base::Error::Wrap("schema", err);
  }
  {
    // One transaction for the sequence row, migrations and defaults: one
    // sync instead of dozens. A statement that fails (a column that is
    // already there) only undoes itself.
    auto tx = s->db_.Begin();
    if (tx.ok()) {
      auto seq = tx->QueryInt("SELECT COUNT(*) FROM sqlite_sequence WHERE name='orders'");
      if (!seq.ok() || *seq == 0) {
        (void)tx->Exec("INSERT INTO sqlite_sequence(name, seq) VALUES ('orders', 1041)");
      }
      for (const char* m : kMigrations) (void)tx->Exec(m);
      createCatalogChanges(*tx);
      seedSettings(*tx);
      (void)tx->Commit();
    }
  }
  // Shared sync from here on; without the log (a file system that cannot
  // hold one) every commit keeps SQLite's own sync.
  (void)s->db_.EnableSharedSync();
  migrateAvail(*s);
  s->migrateSells();
  (void)s->db_.Exec("UPDATE settings SET value=? WHERE key='model_path' AND value='models/fg-q8.gguf'",
                   kDefaultModel);
  return s;
}

// ---- settings ----

std::string Store::Get(std::string_view key) {
  auto v = db_.QueryText("SELECT value FROM settings WHERE key=?", key);
  return v.ok() ? *v : std::string();
}

std::vector<std::string> Store::GetEach(const std::vector<std::string>& keys) {
  std::vector<std::string> values(keys.size());
  auto found = readAll<std::pair<std::string, std::string>>(
      db_.Query("SELECT key, value FROM settings WHERE key IN (SELECT value FROM json_each(?))",
                base::Marshal(base::Json(keys))),
      [](Stmt& st, std::pair<std::string, std::string>& kv) { kv = {st.Text(0), st.Text(1)}; });
  if (!found.ok()) return values;
  for (size_t i = 0; i < keys.size(); i++) {
    for (const auto& [key, value] : *found) {
      if (key == keys[i]) values[i] = value;
    }
  }
  return values;
}

base::Error Store::Set(std::string_view key, std::string_view value) { return Set(key, value, Durability::kNow); }

base::Error Store::Set(std::string_view key, std::string_view value, Durability d) {
  base::Error err = writeAs(d, [&](Querier& q) {
    return q
        .Exec("INSERT INTO settings(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
              key, value)
        .error();
  });
  if (err) return err;
  if (key == "work_days" || key == "open_hours") legacyChanged(*this);
  return {};
}

base::Error Store::writeAs(Durability d, const std::function<base::Error(Querier&)>& write) {
  if (d == Durability::kNow) return write(db_);
  auto tx = db_.Begin(d);
  if (!tx.ok()) return tx.error();
  if (auto err = write(*tx)) return err;  // the transaction rolls back
  return tx->Commit();
}

base::Error Store::Sync() { return db_.Sync(); }

std::map<std::string, std::string> Store::GetAll(const std::vector<std::string_view>& keys) {
  // One statement for any number of keys: they go in as one JSON array.
  base::Json list = base::Json::array();
  for (std::string_view k : keys) list.push_back(std::string(k));
  std::map<std::string, std::string> out;
  auto st = db_.Query("SELECT key, value FROM settings WHERE key IN (SELECT value FROM json_each(?))",
                      base::Marshal(list));
  if (!st.ok()) return out;
  for (;;) {
    auto row = st->Step();
    if (!row.ok()) return {};
    if (!*row) break;
    out[st->Text(0)] = st->Text(1);
  }
  return out;
}

base::Error Store::EditSetting(std::string_view key, const std::function<void(std::string&)>& edit) {
  // BEGIN IMMEDIATE holds the one connection from the read to the write.
  auto tx = db_.Begin();
  if (!tx.ok()) return tx.error();
  std::string value;
  if (auto v = tx->QueryText("SELECT value FROM settings WHERE key=?", key); v.ok()) {
    value = *v;
  } else if (!v.error().Is(ErrNoRows)) {
    return v.error();
  }
  edit(value);
  if (auto r = tx->Exec(
          "INSERT INTO settings(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value", key,
          value);
      !r.ok()) {
    return r.error();
  }
  return tx->Commit();
}

void Store::afterOrder() {
  if (AfterOrder) AfterOrder();
}

base::Error markStockPending(Querier& q) {
  if (auto r = q.Exec("INSERT INTO settings(key, value) VALUES ('stock_dirty', '1') "
                      "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
      !r.ok()) {
    return r.error();
  }
  return q
      .Exec("INSERT INTO settings(key, value) VALUES ('stock_changes', '1') "
            "ON CONFLICT(key) DO UPDATE SET value=CAST(CAST(value AS INTEGER)+1 AS TEXT)")
      .error();
}

int64_t Store::StockChanges() {
  return db_.QueryInt("SELECT COALESCE((SELECT CAST(value AS INTEGER) FROM settings WHERE key='stock_changes'), 0)")
      .value_or(0);
}

base::Result<bool> Store::ClearStockPending(int64_t seen) {
  // One statement: the comparison and the clear cannot be split by a
  // change committing in between.
  auto r = db_.Exec(
      "UPDATE settings SET value='' WHERE key='stock_dirty' AND "
      "COALESCE((SELECT CAST(value AS INTEGER) FROM settings WHERE key='stock_changes'), 0)=?",
      seen);
  if (!r.ok()) return r.error();
  if (*r > 0) return true;
  // No row changed: cleared already (or never set) when the count still matches.
  return StockChanges() == seen;
}

void Store::migrateSells() {
  if (Get("sells") != "both") return;
  auto services = db_.QueryInt("SELECT COUNT(*) FROM products WHERE active=1 AND kind='service'");
  auto others = db_.QueryInt("SELECT COUNT(*) FROM products WHERE active=1 AND kind<>'service'");
  int64_t nServices = services.ok() ? *services : 0;
  int64_t nOthers = others.ok() ? *others : 0;
  (void)Set("sells", nServices > 0 && nOthers == 0 ? "services" : "products");
}

}  // namespace shop
