// The shop database: one SQLite file in the data folder holding settings,
// catalogue, FAQ, delivery slots, customers, orders, invoices, receipts,
// the chat log, hand-offs, blocked booking times and the web chat's tables.
//
// `Store` is the one handle on that file. `OpenStore` opens it (WAL journal,
// foreign keys on, 5000 ms busy timeout), creates the schema, migrates older
// layouts and seeds the default settings. Every statement of the program on
// this file is one of the store's operations, declared here and defined
// beside the schema (catalog.cc, orders.cc, chatlog.cc, webchat.cc,
// upkeep.cc); the connection itself (statements, transactions, the single
// lock) is base/sqlite's and private to the store.
//
// Time and files: the store takes its clock and its file system from its
// owner (StoreOptions); every time stamp it writes and every "now" of its
// checks is that clock's, and the shop's other components that hold the
// store take the same clock and file system from it (Now, Env).
//
// Statements: every statement is a program literal with positional "?"
// parameters; values always go in through Bind, never into the SQL text.
//
// Thread-safety: the whole process shares ONE connection behind a mutex, with
// the rules of base/sqlite/sqlite.h; every operation may be called from any
// thread, and none calls back into the store while it holds the connection.
// `AfterOrder` runs after the change committed, with no lock held.
//
// Durability: an operation returns once its change is on disk, unless it
// takes a Durability that says otherwise. The bot's bookkeeping of one
// message (the customer, the chat log rows, the hand-offs, the send
// counters) commits with kLater: nothing of it leaves the process before
// the reply, and every reply waits for a sync that takes it along (a web
// chat reply is itself a durable row; any other goes out after Sync). The
// web chat's message rows commit with kShared: their sync runs with the
// connection free and serves every row written meanwhile.
//
// Storage failures (disk full, I/O errors, a read-only or corrupt file):
// each failing statement writes one log line naming the failure and the
// statement, rate-limited (the first of a kind at once, repeats at most
// once a minute with their count). An operation that fails that way
// reports the first failure, never a later error it caused.
//
// Catalogue version: a counter in the file that triggers count up on every
// insert, update and delete of a product row and of the setting "sells",
// in the writer's transaction (so a rolled-back change rolls it back too).
// A cache of Products or Sellable stays valid exactly while CatalogVersion
// answers the number it was built at; read the number before the catalogue
// so a change in between only makes the cache older.
//
// Stock write-back mark: every order change that runs `AfterOrder` sets the
// setting "stock_dirty" to "1" and counts itself in "stock_changes" inside
// its own transaction (or, where the change has none, just before it), so
// a process killed before its hook has saved the shop file still knows at
// the next start that the file's stock is behind. The shop file clears the
// mark with ClearStockPending once its save is done.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/os/env.h"
#include "base/sqlite/sqlite.h"
#include "shop/hours/daytime.h"
#include "shop/hours/settings.h"
#include "shop/store/chatlog.h"
#include "shop/store/types.h"
#include "shop/store/webchat.h"

namespace shop {

// A read that expected one row found none (CustomerByID of an unknown id).
using base::sqlite::ErrNoRows;
// When a write of the store is on disk (base/sqlite/sqlite.h).
using base::sqlite::Durability;

// A booked time that is no longer free at confirmation; recognise it with
// err.Is(errTimeTaken). Text: "that time was just booked by someone else".
extern const base::Error errTimeTaken;

struct ConfirmOptions;  // orders.h
struct NewOrder;        // orders.h
struct CatalogueLoad;   // catalog.h
class StorePeer;        // the tests' access to the connection

// What a store takes from its owner.
struct StoreOptions {
  base::Env* Env = nullptr;   // the file system; required
  Clock Now;                  // the present moment; required
  const char* Vfs = nullptr;  // a registered SQLite VFS by name; null: SQLite's own
};

// One customer message as the bot begins it (Store::Arrive).
struct Arriving {
  std::string Key;       // the customer key
  std::string Name;      // the sender's name; empty keeps the stored one
  std::string SenderID;  // the sender's address; empty keeps the stored one
  std::string Channel;   // the channel it came on; empty changes nothing
  std::string Account;   // that channel's account
  std::string Text;      // the text for the chat log's "in" row
};

// What Store::Arrive found.
struct Arrival {
  shop::Customer Customer;  // the customer as stored now
  bool Blocked = false;     // the owner blocked them: nothing was logged
};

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

  // Run after every confirmation, status change, cancellation, delivery
  // address change and booking move; set once after opening.
  std::function<void()> AfterOrder;

  // The present moment, from the owner's clock.
  Time Now() override { return clock_(); }
  // The file system the owner gave, for the files that go with the shop's
  // data (invoices, receipts, photos, exports).
  base::Env* Env() const { return env_; }

  // ---- settings ----
  // The setting's value; empty for a missing key or a failed read.
  std::string Get(std::string_view key) override;
  // The values of `keys` in their order, read in one statement; empty for
  // a missing key, and every one empty when the read fails.
  std::vector<std::string> GetEach(const std::vector<std::string>& keys);
  // Stores the setting; a successful write of "work_days" or "open_hours"
  // also rebuilds the weekly part of "availability".
  base::Error Set(std::string_view key, std::string_view value) override;
  // The same, on disk as `d` says.
  base::Error Set(std::string_view key, std::string_view value, Durability d);
  // The values of `keys` read in one statement, so they belong together;
  // a missing key (and every key, when the read fails) is left out.
  std::map<std::string, std::string> GetAll(const std::vector<std::string_view>& keys);
  // Reads the setting, lets `edit` change the text and stores it, in one
  // transaction: a second edit reads only after this one is written.
  // `edit` runs with the connection held and must not use the store.
  base::Error EditSetting(std::string_view key, const std::function<void(std::string&)>& edit);

  // ---- catalogue, FAQ, slots ----
  // Active products by name.
  base::Result<std::vector<Product>> Products();
  // Active products of the kind the shop sells (setting "sells").
  base::Result<std::vector<Product>> Sellable();
  // Inserts, or updates the product of the same name and makes it active.
  base::Error UpsertProduct(const Product& p);
  // Takes the products of these names out of the catalogue, in one
  // transaction.
  base::Error RetireProducts(const std::vector<std::string>& names);
  // The SKU of the product of that id (active or not); empty when it has
  // none or there is no such product.
  std::string SKUOf(int64_t productID);
  // Replaces the catalogue with a workbook's rows in one transaction
  // (catalog.h); nothing changes when it fails.
  base::Error LoadCatalogue(const CatalogueLoad& in);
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
  // How many of the customer's orders are not carts.
  base::Result<int64_t> OrderCount(int64_t customerID);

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
  // The same with explicit options (orders.h).
  base::Result<std::string> Confirm(const shop::Order& o, const ConfirmOptions& opts);
  // Makes a whole order and confirms it in one transaction (orders.h); the
  // new order's number, or an error and no order at all.
  base::Result<int64_t> PlaceOrder(const NewOrder& n);
  // Moves the order to `status` (or cancels it) when it is still where it
  // was; the reloaded order.
  base::Result<shop::Order> Advance(int64_t orderID, std::string_view status);
  // Moves the order's booked time to `at` when that time is free.
  base::Error MoveBooking(int64_t orderID, std::string_view at);
  // The checkout id, phone digits and e-mail stored with an order placed by
  // a shopping agent (channel "ucp", past the cart); nullopt for any other
  // order or a failed read.
  std::optional<UcpProof> UcpProofOf(int64_t orderID);

  // ---- stock write-back mark ----
  // How many marked order changes have committed so far; 0 before the
  // first or when the count cannot be read.
  int64_t StockChanges();
  // Sets "stock_dirty" to empty text unless a marked order change committed
  // after StockChanges returned `seen`; false when one did, and the mark
  // stays for the write-back that change runs.
  base::Result<bool> ClearStockPending(int64_t seen);

  // ---- history (defined in chatlog.cc) ----
  // The first steps of a customer message, in one transaction committed
  // with kLater: upserts the customer of m.Key (as Customer does), records
  // m.Channel and m.Account when the channel is not empty and differs from
  // the stored one (then reads the customer again), and unless the
  // customer is blocked appends the "in" chat log row of m.Text. A row that
  // cannot be written is not an error; the upsert's, the read's and the
  // commit's failures are.
  base::Result<Arrival> Arrive(const Arriving& m);
  // Appends a chat log row stamped now, on disk as `d` says; errors ignored.
  void Log(std::string_view phone, std::string_view direction, std::string_view text,
           std::string_view tool, std::string_view raw, Durability d = Durability::kNow);
  // The n newest chat log rows, newest first.
  base::Result<std::vector<LogRow>> ChatLog(int64_t n);
  // The same rows as ChatLog(n) with only the columns a reader shows (the
  // tool and raw columns can be long and are left unread).
  base::Result<std::vector<LogLine>> LogLines(int64_t n);
  // Appends an open hand-off stamped now, on disk as `d` says; errors
  // ignored.
  void Handoff(std::string_view phone, std::string_view text, std::string_view reason,
               Durability d = Durability::kNow);
  // A hand-off of a message the bot never saw (a voice note held back):
  // first records its sender as the bot would (Customer with who.Phone as
  // the key, who.Name and who.JID, then SetCustomerChannel with who.Channel
  // and who.Account), so the owner's answer can reach them, then the
  // hand-off of who.Phone. Errors ignored, as Handoff's.
  void HandoffFrom(const shop::Customer& who, std::string_view text, std::string_view reason);
  // The unresolved hand-offs, newest first.
  base::Result<std::vector<HandoffRow>> Handoffs();
  // Marks the hand-off resolved when it is still open, in one statement, so
  // of two callers only one gets it: its customer key, or nullopt when it
  // was resolved already, does not exist or the write failed.
  std::optional<std::string> ClaimHandoff(int64_t id);
  // Opens a claimed hand-off again (its answer could not be sent).
  base::Error ReopenHandoff(int64_t id);
  // Records (or replaces the path of) the order's receipt image.
  base::Error SaveReceipt(int64_t orderID, std::string_view path);

  // ---- web chat tables (defined in webchat.cc) ----
  // Adds a test customer with a password hash; "username <name> already
  // exists" for a taken name, else the database's error.
  base::Error InsertWebUser(std::string_view username, std::string_view hash, std::string_view displayName);
  // Every test customer, ordered by user name in byte order.
  base::Result<std::vector<WebUser>> WebUsers();
  // Deletes the test customers whose user name or decimal id is `key`, then
  // every message left without one; how many test customers went.
  base::Result<int64_t> DeleteWebUsers(std::string_view key);
  // The test customer of exactly that user name with its password hash;
  // nullopt when there is none or it cannot be read.
  std::optional<std::pair<WebUser, std::string>> WebUserWithHash(std::string_view username);
  // Stores one message stamped now, committed with kShared; the new id, or
  // 0 when the insert or its sync failed.
  int64_t AddWebMsg(std::string_view username, std::string_view direction, std::string_view text,
                    std::string_view imagePath);
  // The user's messages with an id above `after`, oldest first, at most
  // `limit`, once every row they could be is on disk. A failed query gives
  // its error and no messages; an error met while reading the rows (or
  // waiting for the disk) comes with the rows read before it.
  std::pair<std::vector<WebMsg>, base::Error> WebMsgs(std::string_view username, int64_t after, int64_t limit);
  // The image path of message `id` when it belongs to `username`; empty
  // when none.
  std::string WebMsgImage(int64_t id, std::string_view username);
  // A number that grows whenever this store deletes test customers
  // (DeleteWebUsers, ResetShop), so a copy of one read before holds only
  // while it is unchanged.
  uint64_t WebUsersVersion() const { return webUsersVersion_.load(); }

  // ---- upkeep (defined in upkeep.cc) ----
  // Writes a copy of the whole database into `path` (a new or empty file).
  base::Error Backup(const std::string& path);
  // Deletes the orders with everything hanging on them, the customers, the
  // chat log, the web chat messages, the hand-offs and the blocked times,
  // frees every slot place and starts order numbers at 1042 again, in one
  // transaction.
  base::Error ClearTestData();
  // Deletes what ClearTestData leaves: the catalogue, the FAQ, the slots,
  // the test customers and every setting but `keep`, then writes the
  // default settings, in one transaction.
  base::Error ResetShop(const std::vector<std::string>& keep);
  // Rewrites, in settings.value, receipts.path and web_messages.image,
  // every value that begins with `from` so that it begins with `to` instead
  // (compared byte for byte); one transaction, so on failure none changed.
  base::Error RewritePaths(const std::string& from, const std::string& to);
  // Folds the write-ahead log into the database file; an error when
  // another connection kept it from finishing.
  base::Error Checkpoint();
  // Makes every change committed so far durable (one sync, shared with any
  // under way; nothing to do when all is on disk already).
  base::Error Sync();
  // Closes the file; every later operation fails.
  base::Error Close();

 private:
  friend base::Result<std::shared_ptr<Store>> OpenStore(const std::string& path, const StoreOptions& opts);
  friend class StorePeer;

  // The connection, for the hours functions.
  base::sqlite::Querier& SQL() override { return db_; }
  // Now as a database time stamp.
  std::string stamp() { return Stamp(Now()); }
  // Runs `write` on the connection (kNow: one statement on its own) or in
  // a transaction committed as `d`; the first error.
  base::Error writeAs(Durability d, const std::function<base::Error(base::sqlite::Querier&)>& write);
  // Runs AfterOrder when it is set.
  void afterOrder();
  // One-time conversion of the retired "sells" value "both".
  void migrateSells();
  // The first order the tail ("WHERE o.id=?" ...) selects, fully loaded;
  // nullopt when none matches. The tail is a program literal.
  base::Result<std::optional<shop::Order>> loadOrder(std::string_view tail,
                                                     const std::vector<base::sqlite::Arg>& args);
  // Cancels a loaded order when its status is still o.Status; the reloaded
  // order.
  base::Result<shop::Order> cancel(const shop::Order& o);

  base::sqlite::Database db_;  // the one connection
  std::atomic<uint64_t> webUsersVersion_{0};  // see WebUsersVersion
  base::Env* env_ = nullptr;   // the owner's file system
  Clock clock_;                // the owner's clock
};

// Opens or creates the database at `path` (taken literally, no URI) with
// the owner's file system and clock, and brings it to the current schema.
// The file and its -wal and -shm files are kept at mode 0600. Errors:
// "open store: no file system or clock given", the open error, or
// "schema: <cause>".
base::Result<std::shared_ptr<Store>> OpenStore(const std::string& path, const StoreOptions& opts);

}  // namespace shop
