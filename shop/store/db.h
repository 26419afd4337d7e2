// The shop database: one SQLite file in the data folder holding settings,
// catalogue, FAQ, delivery slots, customers, orders, invoices, receipts,
// the chat log, hand-offs, blocked booking times and the web chat's tables.
//
// `Store` is the one handle on that file. `OpenStore` opens it (WAL journal,
// foreign keys on, 5000 ms busy timeout), creates the schema, migrates older
// layouts and seeds the default settings. The store's operations on the
// catalogue, customers and orders are declared here and defined in
// catalog.cc and orders.cc. The connection itself (statements,
// transactions, the single lock) is base/sqlite's.
//
// Statements: every statement is a program literal with positional "?"
// parameters; values always go in through Bind, never into the SQL text.
//
// Thread-safety: the whole process shares ONE connection behind a mutex, with
// the rules of base/sqlite/sqlite.h: a `Stmt` prepared on `Store::DB` holds
// the connection until it is destroyed, a `Tx` until it is finished, and the
// thread that holds it gets an error instead of waiting for itself. Other
// threads wait until the connection is free. `AfterOrder` runs after the
// change committed, with no lock held.
//
// Catalogue version: a counter in the file that triggers count up on every
// insert, update and delete of a product row and of the setting "sells",
// in the writer's transaction (so a rolled-back change rolls it back too,
// and writers that bypass these functions count as well). A cache of
// Products or Sellable stays valid exactly while CatalogVersion answers the
// number it was built at; read the number before the catalogue so a change
// in between only makes the cache older.
//
// Stock write-back mark: every order change that runs `AfterOrder` sets the
// setting "stock_dirty" to "1" and counts itself in "stock_changes" inside
// its own transaction (or, where the change has none, just before it), so
// a process killed before its hook has saved the shop file still knows at
// the next start that the file's stock is behind. The shop file clears the
// mark with ClearStockPending once its save is done.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/sqlite/sqlite.h"
#include "shop/hours/settings.h"
#include "shop/store/chatlog.h"
#include "shop/store/types.h"

namespace shop {

// The SQL layer's names, as the shop's modules use them.
using base::sqlite::Arg;
using base::sqlite::Database;
using base::sqlite::ErrNoRows;
using base::sqlite::Querier;
using base::sqlite::SqliteError;
using base::sqlite::Stmt;
using base::sqlite::Tx;

// A booked time that is no longer free at confirmation; recognise it with
// err.Is(errTimeTaken). Text: "that time was just booked by someone else".
extern const base::Error errTimeTaken;

struct ConfirmOptions;  // orders.h

// A product row that changed, as it is now (CatalogChangesSince).
struct CatalogChange {
  int64_t ID = 0;       // the product id
  bool Gone = true;     // the row was deleted
  bool Active = false;  // its active flag
  Product Row;          // its columns, unless gone
};

// The handle on the shop database; the settings and connection the hours
// functions work on.
class Store : public Settings {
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
  std::string Get(std::string_view key) override;
  // Stores the setting; a successful write of "work_days" or "open_hours"
  // also rebuilds the weekly part of "availability".
  base::Error Set(std::string_view key, std::string_view value) override;
  // DB, for the hours functions.
  Querier& SQL() override { return DB; }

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
  // The catalogue version (see the top of this file); an error when it
  // cannot be read, and then no cache may be trusted.
  base::Result<int64_t> CatalogVersion();
  // The stock of every active product by name (catalog_delta.cc).
  base::Result<std::unordered_map<std::string, int64_t>> StockByName();
  // The product rows written since catalogue version `since` (as read by
  // CatalogVersion), as they are now; at most `limit` of them, else
  // nullopt, as also when the kind of business changed (catalog_delta.cc).
  base::Result<std::optional<std::vector<CatalogChange>>> CatalogChangesSince(int64_t since, size_t limit);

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
  // Sets the order's delivery slot.
  base::Error SetSlot(int64_t orderID, int64_t slotID);
  // Confirms the cart in one transaction; the invoice number.
  base::Result<std::string> Confirm(const shop::Order& o);
  // The same with explicit options (orders.h), e.g. for the owner's booking.
  base::Result<std::string> Confirm(const shop::Order& o, const ConfirmOptions& opts);
  // Moves the order to `status` (or cancels it); the reloaded order.
  base::Result<shop::Order> Advance(int64_t orderID, std::string_view status);
  // Moves the order's booked time to `at` when that time is free.
  base::Error MoveBooking(int64_t orderID, std::string_view at);

  // ---- stock write-back mark ----
  // How many marked order changes have committed so far; 0 before the
  // first or when the count cannot be read.
  int64_t StockChanges();
  // Sets "stock_dirty" to empty text unless a marked order change committed
  // after StockChanges returned `seen`; false when one did, and the mark
  // stays for the write-back that change runs.
  base::Result<bool> ClearStockPending(int64_t seen);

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

 private:
  friend base::Result<std::shared_ptr<Store>> OpenStore(const std::string& path, const char* vfs);

  // Runs AfterOrder when it is set.
  void afterOrder();
  // Sets the write-back mark and counts the change, through `q` (the
  // change's transaction).
  static base::Error markStockPending(Querier& q);
  // One-time conversion of the retired "sells" value "both".
  void migrateSells();
  // The first order the tail ("WHERE o.id=?" ...) selects, fully loaded;
  // nullopt when none matches. The tail is a program literal.
  base::Result<std::optional<shop::Order>> loadOrder(std::string_view tail, const std::vector<Arg>& args);
  // Recomputes the order's total.
  base::Error retotal(int64_t orderID);
  // Cancels a loaded order; the reloaded order.
  base::Result<shop::Order> cancel(const shop::Order& o);
};

// Opens or creates the database at `path` (taken literally, no URI) and
// brings it to the current schema; `vfs` names a registered SQLite VFS
// (null for the default). The file and its -wal and -shm files are kept
// at mode 0600. Errors: the open error, or "schema: <cause>".
base::Result<std::shared_ptr<Store>> OpenStore(const std::string& path, const char* vfs = nullptr);

// Creates, when missing, the record of which product rows changed at which
// catalogue version (catalog_delta.cc); errors are ignored, as for the
// other later additions. Opening runs it.
void createCatalogChanges(Querier& q);

// Inserts the default settings that are missing, keeping existing values;
// errors are ignored. Opening runs it; start over runs it again inside its
// reset transaction.
void seedSettings(Querier& q);

// The current local time as a database time stamp "2026-11-21 09:05:00".
std::string now();

}  // namespace shop
