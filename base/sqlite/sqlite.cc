#include "base/sqlite/sqlite.h"

#include <sqlite3.h>

#include <ctime>

#include <fmt/format.h>

namespace base::sqlite {

const base::Error ErrNoRows = base::Error::New("sql: no rows in result set");

namespace {

const base::Error errClosed = base::Error::New("store: database is closed");
const base::Error errOutsideTx = base::Error::New("store: statement used after its transaction ended");
const base::Error errReentry =
    base::Error::New("store: this thread already holds the connection (open statement or transaction)");

// Idle prepared statements kept per connection; enough for every literal
// the program runs, bounded against callers that build many distinct ones.
constexpr size_t kCacheMax = 128;

// The log size (in pages) past which a commit folds the log back into the
// file: SQLite's own default, which its log hook did before ours took it.
constexpr int kAutoCheckpointPages = 1000;

}  // namespace

bool IsStorageError(const base::Error& err) {
  const SqliteError* e = err.As<SqliteError>();
  if (e == nullptr) return false;
  switch (e->code & 0xff) {
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_BUSY:
    case SQLITE_PROTOCOL:
    case SQLITE_NOLFS:
    case SQLITE_PERM:
      return true;
    default:
      return false;
  }
}

bool IsUniqueViolation(const base::Error& err) {
  const SqliteError* e = err.As<SqliteError>();
  return e != nullptr && (e->code == SQLITE_CONSTRAINT_UNIQUE || e->code == SQLITE_CONSTRAINT_PRIMARYKEY);
}

base::Error ErrorOf(sqlite3* db, int rc) {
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
  if (st_ != nullptr && db_ != nullptr) {
    // A statement of a transaction that has ended takes the lock again: the
    // connection may be another thread's by now, and SQLite does not lock
    // it for us.
    std::unique_lock<std::mutex> lock(db_->mu_, std::defer_lock);
    if (!leased_ && !db_->heldHere()) lock.lock();
    db_->recycle(sql_, st_);
  }
  st_ = nullptr;
  if (leased_ && db_ != nullptr) db_->releaseLock();
  leased_ = false;
  db_ = nullptr;
}

namespace {
base::Error bindResult(sqlite3_stmt* st, int rc) {
  if (rc == SQLITE_OK) return {};
  return ErrorOf(sqlite3_db_handle(st), rc);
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

base::Error Stmt::failed(int rc) {
  base::Error err = ErrorOf(sqlite3_db_handle(st_), rc);
  if (db_ != nullptr) db_->noteFailure(sql_, err);
  return err;
}

base::Result<bool> Stmt::Step() {
  if (st_ == nullptr) return errClosed;
  if (!leased_ && db_ != nullptr && !db_->heldHere()) return errOutsideTx;
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return failed(rc);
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
    base::Error err = ErrorOf(db_, rc);
    noteFailure(sql, err);
    return err;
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
  base::Error err = base::Error::Make<SqliteError>(sqlite3_extended_errcode(db_), std::move(text));
  noteFailure(sql, err);
  return err;
}

void Database::noteFailure(std::string_view sql, const base::Error& err) {
  const bool storage = IsStorageError(err);
  // SQLite may undo the whole transaction on such a failure; then the
  // connection is back in autocommit and a later statement would run (and
  // commit) on its own. Either sign ends the transaction here.
  if (inTx_ && !txFailed_ && (storage || sqlite3_get_autocommit(db_) != 0)) txFailed_ = err;
  if (storage && onStorageFailure_) onStorageFailure_(sql, err);
}

void Database::SetStorageFailureHook(std::function<void(std::string_view sql, const base::Error& err)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  onStorageFailure_ = std::move(hook);
}

base::Result<Stmt> Database::Prepare(std::string_view sql) {
  if (auto err = acquire()) return err;
  // A statement on its own commits by itself: with SQLite's sync.
  if (auto err = restoreSync()) {
    releaseLock();
    return err;
  }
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

base::Result<Tx> Database::Begin(Durability d) {
  if (auto err = acquire()) return err;
  if (!shared_) d = Durability::kNow;
  base::Error err = d == Durability::kNow ? restoreSync() : base::Error();
  if (!err && d != Durability::kNow && !unsynced_) {
    // The commit goes into the log without SQLite's sync; the log stays
    // whole at every moment (checkpoints still sync), only the moment the
    // commit is on disk moves.
    err = execRaw("PRAGMA synchronous=NORMAL");
    if (!err) unsynced_ = true;
  }
  if (!err) err = execRaw("BEGIN IMMEDIATE");
  if (err) {
    (void)restoreSync();
    releaseLock();
    return err;
  }
  inTx_ = true;
  txFailed_ = {};
  return Tx(this, d);
}

base::Error Database::restoreSync() {
  if (!unsynced_) return {};
  if (auto err = execRaw("PRAGMA synchronous=FULL")) return err;
  unsynced_ = false;
  return {};
}

int Database::onCommit(void* self, sqlite3* db, const char* name, int frames) {
  auto* d = static_cast<Database*>(self);
  {
    std::lock_guard<std::mutex> lock(d->syncMu_);
    d->committed_++;
    // SQLite synced this commit itself, and with it the log before it.
    if (!d->unsynced_) d->synced_ = d->committed_;
  }
  if (frames >= kAutoCheckpointPages) (void)sqlite3_wal_checkpoint(db, name);
  return SQLITE_OK;
}

base::Error Database::EnableSharedSync() {
  if (auto err = acquire()) return err;
  base::Error err;
  {
    sqlite3_stmt* st = nullptr;
    std::string mode;
    if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* m = sqlite3_column_text(st, 0);
      mode = m != nullptr ? reinterpret_cast<const char*>(m) : "";
    }
    sqlite3_finalize(st);
    if (mode != "wal") err = base::Error::New("store: shared sync needs the write-ahead log, the journal is \"" + mode + "\"");
  }
  sqlite3_file* wal = nullptr;
  if (!err) {
    // The log's own file object: syncing it is all a commit's sync does.
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) != SQLITE_OK || wal == nullptr ||
        wal->pMethods == nullptr) {
      err = base::Error::New("store: shared sync needs the log open (after a first write)");
    }
  }
  // SQLite syncs at commit with FULL; the counting below relies on it.
  if (!err) err = execRaw("PRAGMA synchronous=FULL");
  if (!err) {
    // One sync here, with the lock held: a new log's first sync also syncs
    // its folder, which must not race with SQLite's own syncs.
    int rc = wal->pMethods->xSync(wal, SQLITE_SYNC_NORMAL);
    if (rc != SQLITE_OK) err = ErrorOf(nullptr, rc);
  }
  if (!err) {
    sqlite3_wal_hook(db_, &Database::onCommit, this);
    std::lock_guard<std::mutex> lock(syncMu_);
    wal_ = wal;
    synced_ = committed_;
    shared_ = true;
  }
  releaseLock();
  return err;
}

base::Error Database::syncUpTo(uint64_t seq) {
  std::unique_lock<std::mutex> lock(syncMu_);
  while (synced_ < seq) {
    if (syncing_) {
      syncCv_.wait(lock);
      continue;
    }
    if (wal_ == nullptr) return errClosed;
    // This thread syncs for every commit in the log by now.
    syncing_ = true;
    const uint64_t upto = committed_;
    sqlite3_file* wal = wal_;
    lock.unlock();
    const int rc = wal->pMethods->xSync(wal, SQLITE_SYNC_NORMAL);
    lock.lock();
    syncing_ = false;
    if (rc == SQLITE_OK && upto > synced_) synced_ = upto;
    syncCv_.notify_all();
    if (rc != SQLITE_OK) {
      base::Error err = ErrorOf(nullptr, rc);
      lock.unlock();
      if (onStorageFailure_) onStorageFailure_("sync of the log", err);
      return err;
    }
  }
  return {};
}

base::Error Database::Sync() {
  uint64_t seq = 0;
  {
    std::lock_guard<std::mutex> lock(syncMu_);
    seq = committed_;
  }
  return syncUpTo(seq);
}

base::Error Database::AwaitDurable() {
  uint64_t seq = 0;
  {
    std::lock_guard<std::mutex> lock(syncMu_);
    seq = owed_;
  }
  return syncUpTo(seq);
}

base::Error Database::ExecScript(std::string_view sql) {
  if (auto err = acquire()) return err;
  if (auto err = restoreSync()) {
    releaseLock();
    return err;
  }
  std::string text(sql);
  auto err = execRaw(text.c_str());
  releaseLock();
  return err;
}

base::Error Database::Close() {
  if (owner_.load() == std::this_thread::get_id()) return errReentry;
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return {};
  {
    // No sync may use the log's file past here.
    std::unique_lock<std::mutex> sync(syncMu_);
    syncCv_.wait(sync, [this] { return !syncing_; });
    wal_ = nullptr;
    shared_ = false;
  }
  (void)restoreSync();
  for (auto& [sql, st] : cache_) sqlite3_finalize(st);
  cache_.clear();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) {
    // A statement is still alive somewhere; close when it is finalised.
    sqlite3_close_v2(db_);
  }
  db_ = nullptr;
  {
    // Closing folds the log into the file, synced.
    std::lock_guard<std::mutex> sync(syncMu_);
    synced_ = committed_;
    syncCv_.notify_all();
  }
  return {};
}

// ---- Tx ----

Tx::Tx(Tx&& o) noexcept : db_(o.db_), durability_(o.durability_) { o.db_ = nullptr; }

Tx::~Tx() { Rollback(); }

base::Result<Stmt> Tx::Prepare(std::string_view sql) {
  if (db_ == nullptr) return base::Error::New("store: transaction has already been committed or rolled back");
  if (db_->txFailed_) return db_->txFailed_;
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
  base::Error err = db_->txFailed_;
  if (!err) err = db_->execRaw("COMMIT");
  if (err) {
    // A failed COMMIT may leave the transaction open (e.g. busy); never
    // leave it half-done on the shared connection.
    if (!sqlite3_get_autocommit(db_->db_)) (void)db_->execRaw("ROLLBACK");
  }
  uint64_t seq = 0;
  const bool wait = !err && durability_ == Durability::kShared;
  if (wait) {
    // Owed before the connection is free, so a reader that gets it next
    // and calls AwaitDurable waits for this commit too.
    std::lock_guard<std::mutex> lock(db_->syncMu_);
    seq = db_->committed_;
    if (seq > db_->owed_) db_->owed_ = seq;
  }
  Database* db = db_;
  finish();
  if (wait) err = db->syncUpTo(seq);
  return err;
}

void Tx::Rollback() {
  if (db_ == nullptr) return;
  if (!sqlite3_get_autocommit(db_->db_)) (void)db_->execRaw("ROLLBACK");
  finish();
}

void Tx::finish() {
  (void)db_->restoreSync();
  db_->inTx_ = false;
  db_->txFailed_ = {};
  db_->releaseLock();
  db_ = nullptr;
}

// ---- opening ----

base::Error Database::Open(const std::string& path, const OpenOptions& opts) {
  if (owner_.load() == std::this_thread::get_id()) return errReentry;
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ != nullptr) return base::Error::New("store: database is already open");
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           opts.vfs);
  if (rc != SQLITE_OK) {
    base::Error err = ErrorOf(db, rc);
    sqlite3_close(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, opts.busyTimeoutMs);
  db_ = db;
  return {};
}

std::string LocalNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace base::sqlite
