#include "shop/store/db.h"

#include <sqlite3.h>

#include <ctime>

#include <fmt/format.h>

#include "shop/hours/availability.h"

namespace shop {

const base::Error ErrNoRows = base::Error::New("sql: no rows in result set");
const base::Error errTimeTaken = base::Error::New("that time was just booked by someone else");

namespace {

const base::Error errClosed = base::Error::New("store: database is closed");
const base::Error errReentry =
    base::Error::New("store: this thread already holds the connection (open statement or transaction)");

// Idle prepared statements kept per connection; enough for every literal
// the program runs, bounded against callers that build many distinct ones.
constexpr size_t kCacheMax = 128;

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

base::Error sqliteError(sqlite3* db, int rc) {
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  // errmsg can describe a later call on another path; trust rc when they differ.
  if ((code & 0xff) != (rc & 0xff)) {
    code = rc;
    msg = sqlite3_errstr(rc);
  }
  return base::Error::Make<SqliteError>(code, std::move(msg));
}

// ---- Stmt ----

Stmt::Stmt(Stmt&& o) noexcept
    : db_(o.db_), st_(o.st_), sql_(std::move(o.sql_)), leased_(o.leased_) {
  o.db_ = nullptr;
  o.st_ = nullptr;
  o.leased_ = false;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    release();
    db_ = o.db_;
    st_ = o.st_;
    sql_ = std::move(o.sql_);
    leased_ = o.leased_;
    o.db_ = nullptr;
    o.st_ = nullptr;
    o.leased_ = false;
  }
  return *this;
}

Stmt::~Stmt() { release(); }

void Stmt::release() {
  if (st_ != nullptr && db_ != nullptr) db_->recycle(sql_, st_);
  st_ = nullptr;
  if (leased_ && db_ != nullptr) db_->releaseLock();
  leased_ = false;
  db_ = nullptr;
}

namespace {
base::Error bindResult(sqlite3_stmt* st, int rc) {
  if (rc == SQLITE_OK) return {};
  return sqliteError(sqlite3_db_handle(st), rc);
}
}  // namespace

base::Error Stmt::Bind(int pos, std::nullptr_t) { return bindResult(st_, sqlite3_bind_null(st_, pos)); }
base::Error Stmt::Bind(int pos, int64_t v) { return bindResult(st_, sqlite3_bind_int64(st_, pos, v)); }
base::Error Stmt::Bind(int pos, double v) { return bindResult(st_, sqlite3_bind_double(st_, pos, v)); }
base::Error Stmt::Bind(int pos, std::string_view v) {
  // The bytes go in as they are: text that is not valid UTF-8 is kept
  // byte for byte and read back the same way.
  return bindResult(st_, sqlite3_bind_text64(st_, pos, v.data() != nullptr ? v.data() : "",
                                             v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
base::Error Stmt::Bind(int pos, const Arg& v) {
  return std::visit([&](const auto& x) -> base::Error { return Bind(pos, x); }, v);
}
int Stmt::ParamCount() const { return st_ == nullptr ? 0 : sqlite3_bind_parameter_count(st_); }

base::Error Stmt::CheckArity(int n) const {
  int want = ParamCount();
  if (want == n) return {};
  return base::Error::Format("store: statement takes {} values, got {}", want, n);
}

base::Error Stmt::BindList(const std::vector<Arg>& args) {
  if (auto err = CheckArity(static_cast<int>(args.size()))) return err;
  for (size_t i = 0; i < args.size(); ++i) {
    if (auto err = Bind(static_cast<int>(i + 1), args[i])) return err;
  }
  return {};
}

base::Result<bool> Stmt::Step() {
  if (st_ == nullptr) return errClosed;
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqliteError(sqlite3_db_handle(st_), rc);
}

base::Result<int64_t> Stmt::Exec() {
  for (;;) {
    auto r = Step();
    if (!r.ok()) return r.error();
    if (!*r) break;
  }
  return static_cast<int64_t>(sqlite3_changes64(sqlite3_db_handle(st_)));
}

int64_t Stmt::LastInsertRowid() const {
  return st_ == nullptr ? 0 : sqlite3_last_insert_rowid(sqlite3_db_handle(st_));
}

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }
double Stmt::Real(int col) const { return sqlite3_column_double(st_, col); }
std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(st_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, col));
}
bool Stmt::IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

// ---- Database ----

Database::~Database() { (void)Close(); }

base::Error Database::acquire() {
  if (owner_.load() == std::this_thread::get_id()) return errReentry;
  mu_.lock();
  owner_.store(std::this_thread::get_id());
  if (db_ == nullptr) {
    releaseLock();
    return errClosed;
  }
  return {};
}

void Database::releaseLock() {
  owner_.store(std::thread::id{});
  mu_.unlock();
}

base::Result<sqlite3_stmt*> Database::prepareRaw(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end()) {
    sqlite3_stmt* st = it->second;
    cache_.erase(it);
    return st;
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return sqliteError(db_, rc);
  }
  if (st == nullptr) return base::Error::New("store: empty statement");
  return st;
}

void Database::recycle(const std::string& sql, sqlite3_stmt* st) {
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (db_ == nullptr || cache_.size() >= kCacheMax) {
    sqlite3_finalize(st);
    return;
  }
  cache_.emplace(sql, st);
}

base::Error Database::execRaw(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return base::Error::Make<SqliteError>(sqlite3_extended_errcode(db_), std::move(text));
}

base::Result<Stmt> Database::Prepare(std::string_view sql) {
  if (auto err = acquire()) return err;
  auto st = prepareRaw(sql);
  if (!st.ok()) {
    releaseLock();
    return st.error();
  }
  Stmt s;
  s.db_ = this;
  s.st_ = *st;
  s.sql_ = std::string(sql);
  s.leased_ = true;
  return s;
}

base::Result<Tx> Database::Begin() {
  if (auto err = acquire()) return err;
  if (auto err = execRaw("BEGIN IMMEDIATE")) {
    releaseLock();
    return err;
  }
  return Tx(this);
}

base::Error Database::ExecScript(std::string_view sql) {
  if (auto err = acquire()) return err;
  std::string text(sql);
  auto err = execRaw(text.c_str());
  releaseLock();
  return err;
}

base::Error Database::Close() {
  if (owner_.load() == std::this_thread::get_id()) return errReentry;
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return {};
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  cache_.clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    // A statement is still alive somewhere; close when it is finalised.
    sqlite3_close_v2(db_);
  }
  db_ = nullptr;
  return {};
}

// ---- Tx ----

Tx::Tx(Tx&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }

Tx::~Tx() { Rollback(); }

base::Result<Stmt> Tx::Prepare(std::string_view sql) {
  if (db_ == nullptr) return base::Error::New("store: transaction has already been committed or rolled back");
  auto st = db_->prepareRaw(sql);
  if (!st.ok()) return st.error();
  Stmt s;
  s.db_ = db_;
  s.st_ = *st;
  s.sql_ = std::string(sql);
  s.leased_ = false;
  return s;
}

base::Error Tx::Commit() {
  if (db_ == nullptr) return base::Error::New("store: transaction has already been committed or rolled back");
  base::Error err = db_->execRaw("COMMIT");
  if (err) {
    // A failed COMMIT may leave the transaction open (e.g. busy); never
    // leave it half-done on the shared connection.
    if (!sqlite3_get_autocommit(db_->db_)) (void)db_->execRaw("ROLLBACK");
  }
  db_->releaseLock();
  db_ = nullptr;
  return err;
}

void Tx::Rollback() {
  if (db_ == nullptr) return;
  if (!sqlite3_get_autocommit(db_->db_)) (void)db_->execRaw("ROLLBACK");
  db_->releaseLock();
  db_ = nullptr;
}

// ---- opening ----

base::Error openDatabase(Database& d, const std::string& path, const char* vfs) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           vfs);
  if (rc != SQLITE_OK) {
    base::Error err = sqliteError(db, rc);
    sqlite3_close(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 5000);
  d.db_ = db;
  return {};
}

void seedSettings(Querier& q) {
  for (const Seed& s : kSeeds) {
    (void)q.Exec("INSERT OR IGNORE INTO settings(key, value) VALUES (?, ?)", s.key, s.value);
  }
}

base::Result<std::shared_ptr<Store>> OpenStore(const std::string& path, const char* vfs) {
  auto s = std::make_shared<Store>();
  if (auto err = openDatabase(s->DB, path, vfs)) return err;
  // The connection settings go first: like the schema, they are the first
  // reads of the file, so a file that is not a database fails here.
  if (auto err = s->DB.ExecScript("PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL;")) {
    return base::Error::Wrap("schema", err);
  }
  // One transaction for the whole layout: a new file then costs one sync,
  // not one per table (a tenth of a second on a plain disk).
  if (auto err = s->DB.ExecScript(std::string("BEGIN IMMEDIATE;") + kSchema + "COMMIT;")) {
    (void)s->DB.ExecScript("ROLLBACK");
    return base::Error::Wrap("schema", err);
  }
  {
    // One transaction for the sequence row, migrations and defaults: one
    // sync instead of dozens. A statement that fails (a column that is
    // already there) only undoes itself.
    auto tx = s->DB.Begin();
    if (tx.ok()) {
      auto seq = tx->QueryInt("SELECT COUNT(*) FROM sqlite_sequence WHERE name='orders'");
      if (!seq.ok() || *seq == 0) {
        (void)tx->Exec("INSERT INTO sqlite_sequence(name, seq) VALUES ('orders', 1041)");
      }
      for (const char* m : kMigrations) (void)tx->Exec(m);
      seedSettings(*tx);
      (void)tx->Commit();
    }
  }
  migrateAvail(*s);
  s->migrateSells();
  (void)s->DB.Exec("UPDATE settings SET value=? WHERE key='model_path' AND value='models/fg-q8.gguf'",
                   kDefaultModel);
  return s;
}

// ---- settings ----

std::string Store::Get(std::string_view key) {
  auto v = DB.QueryText("SELECT value FROM settings WHERE key=?", key);
  return v.ok() ? *v : std::string();
}

base::Error Store::Set(std::string_view key, std::string_view value) {
  auto r = DB.Exec(
      "INSERT INTO settings(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value", key,
      value);
  if (!r.ok()) return r.error();
  if (key == "work_days" || key == "open_hours") legacyChanged(*this);
  return {};
}

void Store::afterOrder() {
  if (AfterOrder) AfterOrder();
}

void Store::migrateSells() {
  if (Get("sells") != "both") return;
  auto services = DB.QueryInt("SELECT COUNT(*) FROM products WHERE active=1 AND kind='service'");
  auto others = DB.QueryInt("SELECT COUNT(*) FROM products WHERE active=1 AND kind<>'service'");
  int64_t nServices = services.ok() ? *services : 0;
  int64_t nOthers = others.ok() ? *others : 0;
  (void)Set("sells", nServices > 0 && nOthers == 0 ? "services" : "products");
}

std::string now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace shop
