// The shop database: one SQLite file in the data folder holding settings,
// catalogue, FAQ, delivery slots, customers, orders, invoices, receipts,
// the chat log, hand-offs, blocked booking times and the web chat's tables.
//
// `Store` is the one handle on that file. `OpenStore` opens it (WAL journal,
// foreign keys on, 5000 ms busy timeout), creates the schema, migrates older
// layouts and seeds the default settings. The store's operations on the
// catalogue, customers and orders are declared here and defined in
// catalog.cc and orders.cc.
//
// Statements: every statement is a program literal with positional "?"
// parameters; values always go in through Bind, never into the SQL text.
//
// Thread-safety: the whole process shares ONE connection behind a mutex. A
// `Stmt` prepared on `Store::DB` holds the connection from Prepare until it
// is destroyed; a `Tx` holds it from Begin until Commit, Rollback or its
// destruction. So a thread must finish (destroy) its statement before the
// next one, and inside a transaction use only the transaction: asking the
// connection again from the thread that holds it returns an error instead
// of waiting for itself. Other threads wait until the connection is free.
// `AfterOrder` runs after the change committed, with no lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.h"
#include "shop/store/chatlog.h"
#include "shop/store/types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace shop {

class Database;

// A SQLite failure: the engine's message, with its extended result code.
class SqliteError : public base::ErrorDetail {
 public:
  SqliteError(int code, std::string text) : base::ErrorDetail(std::move(text)), code(code) {}
  int code;  // extended result code (SQLITE_BUSY, SQLITE_CONSTRAINT_UNIQUE, ...)
};

// A read that expected one row found none ("sql: no rows in result set").
extern const base::Error ErrNoRows;

// A booked time that is no longer free at confirmation; recognise it with
// err.Is(errTimeTaken). Text: "that time was just booked by someone else".
extern const base::Error errTimeTaken;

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

  Database* db_ = nullptr;            // connection that owns the handle
  sqlite3_stmt* st_ = nullptr;        // the prepared handle
  std::string sql_;                   // key in the connection's statement cache
  bool leased_ = false;               // this statement holds the connection lock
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
// or Rollback; destroying an open one rolls it back.
class Tx : public Querier {
 public:
  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&&) = delete;
  Tx(const Tx&) = delete;
  ~Tx() override;

  base::Result<Stmt> Prepare(std::string_view sql) override;
  // Commits; on failure the transaction is rolled back. Either way the
  // connection is released.
  base::Error Commit();
  // Rolls back and releases the connection (no-op when already done).
  void Rollback();

 private:
  friend class Database;
  explicit Tx(Database* db) : db_(db) {}
  Database* db_;  // null once finished
};

// The single connection and its lock.
class Database : public Querier {
 public:
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() override;

  // Prepares on the connection; the statement holds it until destroyed.
  base::Result<Stmt> Prepare(std::string_view sql) override;
  // Begins a transaction, waiting for the connection.
  base::Result<Tx> Begin();
  // Runs a batch of statements without parameters (program literals only).
  base::Error ExecScript(std::string_view sql);
  // Closes the connection; later calls fail with "store: database is closed".
  base::Error Close();

 private:
  friend class Stmt;
  friend class Tx;
  friend base::Error openDatabase(Database& db, const std::string& path, const char* vfs);

  base::Error acquire();  // lock the connection for this thread
  void releaseLock();     // undo acquire
  base::Result<sqlite3_stmt*> prepareRaw(std::string_view sql);  // lock held
  void recycle(const std::string& sql, sqlite3_stmt* st);       // lock held
  base::Error execRaw(const char* sql);                            // lock held

  sqlite3* db_ = nullptr;                                   // the connection
  std::mutex mu_;                                           // one user at a time
  std::atomic<std::thread::id> owner_{};                    // thread holding mu_
  std::multimap<std::string, sqlite3_stmt*, std::less<>> cache_;  // idle statements
};

// The error of a failed SQLite call on `db` (its message and code).
base::Error sqliteError(sqlite3* db, int rc);

// The handle on the shop database.
class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The connection; a few modules run their own statements on it.
  Database DB;
  // Run after every confirmation, status change, cancellation, delivery
  // address change and booking move; set once after opening.
  std::function<void()> AfterOrder;

  // ---- settings ----
  // The setting's value; empty for a missing key or a failed read.
  std::string Get(std::string_view key);
  // Stores the setting; a successful write of "work_days" or "open_hours"
  // also rebuilds the weekly part of "availability".
  base::Error Set(std::string_view key, std::string_view value);
  // Runs AfterOrder when it is set.
  void afterOrder();
  // One-time conversion of the retired "sells" value "both".
  void migrateSells();

  // ---- catalogue, FAQ, slots ----
  // Active products by name.
  base::Result<std::vector<Product>> Products();
  // Active products of the kind the shop sells (setting "sells").
  base::Result<std::vector<Product>> Sellable();
  // Inserts, or updates the product of the same name and makes it active.
  base::Error UpsertProduct(const Product& p);
  // Every FAQ row by id.
  base::Result<std::vector<FAQ>> FAQs();
  // Delivery slots with room left, by id.
  base::Result<std::vector<Slot>> Slots();

  // ---- customers ----
  // Upserts the customer of `key`; name and sender address replace the
  // stored ones only when not empty.
  base::Result<shop::Customer> Customer(std::string_view key, std::string_view name,
                                        std::string_view jid);
  // The customer of that id; ErrNoRows when none.
  base::Result<shop::Customer> CustomerByID(int64_t id);
  // Records the channel the customer wrote on; nothing for an empty channel.
  void SetCustomerChannel(int64_t id, std::string_view channel, std::string_view account);
  // Stores the address and ends the wait for one.
  base::Error SetAddress(int64_t id, std::string_view address);
  // Sets or clears the waiting-for-address flag; errors ignored.
  void SetWaitAddr(int64_t id, bool wait);
  // Stores the address on the order and its customer, then runs AfterOrder.
  base::Error SetDeliverTo(int64_t orderID, std::string_view address);
  // Every customer, newest first, with blocked flag and order count.
  base::Result<std::vector<CustomerRow>> Customers();
  // Blocks or unblocks the customers whose key or decimal id is `key`;
  // "no customer <key>" when none matched.
  base::Error SetBlocked(std::string_view key, bool blocked);
  // Whether the customer of that key is blocked (false when unknown).
  bool isBlocked(std::string_view key);

  // ---- orders ----
  // The first order the tail ("WHERE o.id=?" ...) selects, fully loaded;
  // nullopt when none matches. The tail is a program literal.
  base::Result<std::optional<shop::Order>> loadOrder(std::string_view tail,
                                                     const std::vector<Arg>& args);
  // The order of that id.
  base::Result<std::optional<shop::Order>> Order(int64_t id);
  // The customer's newest open cart.
  base::Result<std::optional<shop::Order>> Cart(int64_t customerID);
  // The customer's newest order that is not a cart.
  base::Result<std::optional<shop::Order>> LatestOrder(int64_t customerID);
  // The 200 newest orders that are not carts, newest first.
  base::Result<std::vector<shop::Order>> Orders();
  // The customer's cart, made when missing; nullopt for an unknown customer.
  base::Result<std::optional<shop::Order>> EnsureCart(int64_t customerID);
  // Adds qty of p to the order (one line per product) and retotals.
  base::Error AddItem(int64_t orderID, const Product& p, int64_t qty);
  // Recomputes the order's total.
  base::Error retotal(int64_t orderID);
  // Sets the order's delivery slot.
  base::Error SetSlot(int64_t orderID, int64_t slotID);
  // Confirms the cart in one transaction; the invoice number.
  base::Result<std::string> Confirm(const shop::Order& o);
  // Moves the order to `status` (or cancels it); the reloaded order.
  base::Result<shop::Order> Advance(int64_t orderID, std::string_view status);
  // Cancels a loaded order; the reloaded order.
  base::Result<shop::Order> cancel(const shop::Order& o);
  // Moves the order's booked time to `at` when that time is free.
  base::Error MoveBooking(int64_t orderID, std::string_view at);

  // ---- history (defined in chatlog.cc) ----
  // Appends a chat log row stamped now; errors ignored.
  void Log(std::string_view phone, std::string_view direction, std::string_view text,
           std::string_view tool, std::string_view raw);
  // The n newest chat log rows, newest first.
  base::Result<std::vector<LogRow>> ChatLog(int64_t n);
  // Appends an open hand-off stamped now; errors ignored.
  void Handoff(std::string_view phone, std::string_view text, std::string_view reason);
  // The unresolved hand-offs, newest first.
  base::Result<std::vector<HandoffRow>> Handoffs();
  // Records (or replaces the path of) the order's receipt image.
  base::Error SaveReceipt(int64_t orderID, std::string_view path);
};

// Opens or creates the database at `path` (taken literally, no URI) and
// brings it to the current schema; `vfs` names a registered SQLite VFS
// (null for the default). Errors: the open error, or "schema: <cause>".
base::Result<std::shared_ptr<Store>> OpenStore(const std::string& path, const char* vfs = nullptr);

// Inserts the fifteen default settings, keeping existing values; errors
// are ignored.
void seedSettings(Querier& q);

// The current local time as a database time stamp "2026-11-21 09:05:00".
std::string now();

}  // namespace shop
