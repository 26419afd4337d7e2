// A small SQLite layer: one connection behind a mutex, prepared statements
// with positional "?" parameters, a cache of idle statements and
// transactions that roll back unless committed.
//
// `Database::Open` opens a file (taken literally, no URI) with extended
// result codes and a busy timeout; connection settings such as pragmas are
// the caller's, run through ExecScript. Values always go in through Bind,
// never into the SQL text: every statement is a program literal.
//
// Thread-safety: one connection serves every thread. A `Stmt` prepared on
// the `Database` holds the connection from Prepare until it is destroyed; a
// `Tx` holds it from Begin until Commit, Rollback or its destruction. So a
// thread must finish (destroy) its statement before the next one, and inside
// a transaction use only the transaction: asking the connection again from
// the thread that holds it returns an error instead of waiting for itself.
// Other threads wait until the connection is free. A statement of a
// transaction refuses to step once the transaction has ended.
//
// The connection's lock is this layer's alone: SQLite is opened without
// its own per-call mutex, so every call on the connection and its
// statements runs with the lock held (a statement that outlives its
// transaction takes it again to be put away).
//
// Durability: by default a commit returns once it is on disk (SQLite syncs
// the log with the connection held). A connection in write-ahead-log mode
// can also commit without that sync (EnableSharedSync, Durability): the
// sync then runs with the connection free, one sync serving every commit
// made meanwhile (group commit), or is left to the next commit that waits
// for the disk. The log keeps commits in their order, so after a crash a
// commit is never found without every commit before it.
//
// Storage failures: a statement that fails because of the storage itself
// (disk full, I/O error, a read-only, corrupt or locked file, no memory)
// inside a transaction may have made SQLite roll the whole transaction
// back. From then on the transaction refuses every statement and its
// commit with that first error, so no later statement can run outside it
// and no later error can hide the cause. Every such failure is also handed
// to the connection's storage-failure hook, once, where it happens.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_file;

namespace base::sqlite {

class Database;

// A SQLite failure: the engine's message, with its extended result code.
class SqliteError : public base::ErrorDetail {
 public:
  SqliteError(int code, std::string text) : base::ErrorDetail(std::move(text)), code(code) {}
  int code;  // extended result code (SQLITE_BUSY, SQLITE_CONSTRAINT_UNIQUE, ...)
};

// A read that expected one row found none ("sql: no rows in result set").
extern const base::Error ErrNoRows;

// Whether err is a failure of the storage rather than of the statement's
// own logic: disk full, I/O error, read-only, corrupt or unopenable file,
// no memory, or a lock another process kept past the busy timeout.
bool IsStorageError(const base::Error& err);

// Whether err is a UNIQUE or PRIMARY KEY constraint failure.
bool IsUniqueViolation(const base::Error& err);

// A bound value for APIs that take their arguments as a list.
using Arg = std::variant<std::nullptr_t, int64_t, double, std::string>;

// One prepared statement. Move-only; destroying it resets it (the handle is
// kept for reuse) and, for a statement of the connection, releases the
// connection. Columns are numbered from 0, parameters from 1.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binds parameter `pos` (1-based).
  base::Error Bind(int pos, std::nullptr_t);
  base::Error Bind(int pos, int64_t v);
  base::Error Bind(int pos, int v) { return Bind(pos, static_cast<int64_t>(v)); }
  base::Error Bind(int pos, bool v) { return Bind(pos, static_cast<int64_t>(v ? 1 : 0)); }
  base::Error Bind(int pos, double v);
  base::Error Bind(int pos, std::string_view v);
  base::Error Bind(int pos, const std::string& v) { return Bind(pos, std::string_view(v)); }
  base::Error Bind(int pos, const char* v) { return Bind(pos, std::string_view(v)); }
  base::Error Bind(int pos, const std::optional<int64_t>& v) {
    return v ? Bind(pos, *v) : Bind(pos, nullptr);
  }
  base::Error Bind(int pos, const Arg& v);
  // Binds args to parameters 1..n.
  template <typename... A>
  base::Error BindAll(const A&... args) {
    base::Error err;
    int pos = 1;
    ((err = err ? err : Bind(pos++, args)), ...);
    return err;
  }
  // Binds a list to parameters 1..n; the list must fill every parameter.
  base::Error BindList(const std::vector<Arg>& args);

  // Advances: true when a row is ready, false at the end, or the error.
  base::Result<bool> Step();
  // Steps to the end; the number of rows changed.
  base::Result<int64_t> Exec();
  // Rowid of the last insert on the connection (valid while this statement
  // holds it, i.e. right after Exec).
  int64_t LastInsertRowid() const;

  // Column values of the current row; NULL reads as 0 / "".
  int64_t Int(int col) const;
  double Real(int col) const;
  std::string Text(int col) const;
  bool IsNull(int col) const;

  // The number of "?" parameters the statement takes.
  int ParamCount() const;
  // An error unless the statement takes exactly n parameters.
  base::Error CheckArity(int n) const;

  // True for a statement that holds a handle.
  bool valid() const { return st_ != nullptr; }

 private:
  friend class Database;
  friend class Tx;
  void release();
  base::Error failed(int rc);  // the error of rc, reported to the connection

  Database* db_ = nullptr;            // connection that owns the handle
  sqlite3_stmt* st_ = nullptr;        // the prepared handle
  std::string sql_;                   // key in the connection's statement cache
  bool leased_ = false;               // this statement holds the connection lock
};

// When the commit of a transaction is on disk (see the top).
enum class Durability {
  // Commit returns once the commit is on disk, synced with the connection
  // held. The default, and what the others fall back to on a connection
  // without EnableSharedSync.
  kNow,
  // Commit returns once the commit is on disk, but waits for the disk with
  // the connection free, and one sync of the log serves every commit made
  // meanwhile. Other threads may read the commit before its sync is done;
  // a reader that shows what it read outside the process waits with
  // AwaitDurable. A failed sync is Commit's error, but the commit stays in
  // the log (nothing can undo it) and reaches the disk with the next sync.
  kShared,
  // Commit returns at once: the commit reaches the disk with the next
  // commit that waits for it (kNow or kShared, of any thread) or with Sync.
  // For writes whose every effect outside the process comes after such a
  // sync; until then other threads read it like any commit.
  kLater,
};

// What can run statements: the connection itself or an open transaction.
class Querier {
 public:
  virtual ~Querier() = default;
  // Prepares one statement (a program literal with "?" parameters).
  virtual base::Result<Stmt> Prepare(std::string_view sql) = 0;

  // Prepares and binds; step the result to read rows.
  template <typename... A>
  base::Result<Stmt> Query(std::string_view sql, const A&... args) {
    auto st = Prepare(sql);
    if (!st.ok()) return st.error();
    if (auto err = st->CheckArity(static_cast<int>(sizeof...(args)))) return err;
    if (auto err = st->BindAll(args...)) return err;
    return std::move(st).value();
  }
  // Prepares, binds and runs; the number of rows changed.
  template <typename... A>
  base::Result<int64_t> Exec(std::string_view sql, const A&... args) {
    auto st = Query(sql, args...);
    if (!st.ok()) return st.error();
    return st->Exec();
  }
  // The first column of the first row as an integer; ErrNoRows when none.
  template <typename... A>
  base::Result<int64_t> QueryInt(std::string_view sql, const A&... args) {
    auto st = Query(sql, args...);
    if (!st.ok()) return st.error();
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) return ErrNoRows;
    return st->Int(0);
  }
  // The first column of the first row as text; ErrNoRows when none.
  template <typename... A>
  base::Result<std::string> QueryText(std::string_view sql, const A&... args) {
    auto st = Query(sql, args...);
    if (!st.ok()) return st.error();
    auto row = st->Step();
    if (!row.ok()) return row.error();
    if (!*row) return ErrNoRows;
    return st->Text(0);
  }
};

// An open transaction (BEGIN IMMEDIATE). Holds the connection until Commit
// or Rollback; destroying an open one rolls it back. After a storage
// failure of one of its statements it refuses the rest (see the top).
class Tx : public Querier {
 public:
  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx() override;

  base::Result<Stmt> Prepare(std::string_view sql) override;
  // Commits; on failure (a storage failure met before included) the
  // transaction is rolled back. Either way the connection is released.
  base::Error Commit();
  // Rolls back and releases the connection (no-op when already done).
  void Rollback();

 private:
  friend class Database;
  Tx(Database* db, Durability d) : db_(db), durability_(d) {}
  void finish();  // ends the transaction's hold on the connection
  Database* db_;  // null once finished
  Durability durability_;  // how Commit waits for the disk
};

// How Database::Open opens the file.
struct OpenOptions {
  const char* vfs = nullptr;  // a registered SQLite VFS by name; null for the default
  int busyTimeoutMs = 5000;   // how long a statement waits for another process's lock
};

// The single connection and its lock. Closed until Open succeeds.
class Database : public Querier {
 public:
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() override;

  // Opens or creates the file at `path` (taken literally, no URI). The error
  // is the engine's ("unable to open database file"); a database that is
  // already open is an error too.
  base::Error Open(const std::string& path, const OpenOptions& opts = {});
  // Prepares on the connection; the statement holds it until destroyed.
  base::Result<Stmt> Prepare(std::string_view sql) override;
  // Begins a transaction, waiting for the connection; its commit is on
  // disk as `d` says.
  base::Result<Tx> Begin(Durability d = Durability::kNow);
  // Lets transactions commit with Durability::kShared and kLater. Needs the
  // connection in write-ahead-log mode with the log open (after its first
  // write); otherwise an error, and every commit stays kNow. Makes what is
  // committed so far durable. The journal mode must not change afterwards.
  base::Error EnableSharedSync();
  // Makes every commit made so far durable: one sync of the log, shared
  // with a sync under way; returns at once when nothing waits for one.
  base::Error Sync();
  // Waits until every commit whose writer waits for the disk (kNow and
  // kShared) is on it; kLater commits are not waited for. A reader calls it
  // after reading and before showing what it read outside the process.
  base::Error AwaitDurable();
  // Runs a batch of statements without parameters (program literals only).
  base::Error ExecScript(std::string_view sql);
  // Closes the connection; later calls fail with "store: database is closed".
  base::Error Close();
  // Called with the statement's text and the error of every storage
  // failure (IsStorageError) of a statement, a begin, a commit or a
  // script, and of every failed shared sync. It runs on the failing thread,
  // with the connection held (a shared sync: with nothing held), so it
  // must not use this database. Set it before the connection is shared.
  void SetStorageFailureHook(std::function<void(std::string_view sql, const base::Error& err)> hook);

 private:
  friend class Stmt;
  friend class Tx;

  base::Error acquire();  // lock the connection for this thread
  bool heldHere() const { return owner_.load() == std::this_thread::get_id(); }  // this thread holds mu_
  void releaseLock();     // undo acquire
  base::Result<sqlite3_stmt*> prepareRaw(std::string_view sql);  // lock held
  void recycle(const std::string& sql, sqlite3_stmt* st);       // lock held
  base::Error execRaw(const char* sql);                            // lock held
  // Records a statement's failure (lock held): the hook for a storage
  // failure, and the end of an open transaction that it may have undone.
  void noteFailure(std::string_view sql, const base::Error& err);
  // Puts SQLite's own sync at commit back (lock held); a no-op unless a
  // shared-sync transaction turned it off.
  base::Error restoreSync();
  // Counts a commit in the log (SQLite's log hook, lock held).
  static int onCommit(void* self, sqlite3* db, const char* name, int frames);
  // Waits until commit `seq` is on disk, syncing the log itself when no
  // other thread is (no lock held).
  base::Error syncUpTo(uint64_t seq);

  sqlite3* db_ = nullptr;                                   // the connection
  bool inTx_ = false;                                       // a Tx is open (lock held)
  base::Error txFailed_;                                    // what ended the open Tx early
  std::function<void(std::string_view, const base::Error&)> onStorageFailure_;  // the hook
  std::mutex mu_;                                           // one user at a time
  std::atomic<std::thread::id> owner_{};                    // thread holding mu_
  std::multimap<std::string, sqlite3_stmt*, std::less<>> cache_;  // idle statements

  // Shared sync (EnableSharedSync). The flags below are the connection
  // lock's; the counters are syncMu_'s, which is taken after mu_ or alone,
  // never the other way round.
  bool shared_ = false;                // kShared and kLater commits are on
  bool unsynced_ = false;              // SQLite skips its sync at commit now
  sqlite3_file* wal_ = nullptr;        // the log's file (syncMu_); null once closed
  std::mutex syncMu_;                  // guards the counters and syncing_
  std::condition_variable syncCv_;     // signalled when a sync ends
  uint64_t committed_ = 0;             // commits in the log so far
  uint64_t owed_ = 0;                  // the latest commit whose writer waits for the disk
  uint64_t synced_ = 0;                // every commit up to this one is on disk
  bool syncing_ = false;               // a thread is syncing the log
};

// The error of a failed SQLite call on `db` (its message and code); `db`
// may be null, then the code alone tells.
base::Error ErrorOf(sqlite3* db, int rc);

// The current local time as a date-time text "2026-11-21 09:05:00": the
// form SQLite's date functions read, and one that sorts as time.
std::string LocalNow();

}  // namespace base::sqlite
