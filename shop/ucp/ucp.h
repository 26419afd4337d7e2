// The commerce endpoint for AI shopping agents on this computer: the
// Universal Commerce Protocol over REST and over MCP (JSON-RPC 2.0), served
// on the console's own listener.
//
//   Endpoint e(deps);           // deps: store, data folder, bot clock, ...
//   e.Routes(router);           // GET /.well-known/ucp, /ucp/..., POST /ucp/mcp
//
// Every route passes one guard: the setting ucp_enabled must be "on" (else
// the plain 404), the Host must name this computer, a browser Origin must be
// local, a POST/PUT body must be JSON and at most 64 KiB. Operations answer
// JSON values or `UcpErr` errors; one error body serves REST and MCP.
//
// Checkout sessions live in memory only, in the endpoint: created with the
// wanted items, updated until "ready_for_complete", then completed into an
// ordinary shop order on channel "ucp" (rolled back whole when it cannot be
// placed) or cancelled. Session ids are 16 bytes of the cryptographic random
// source. Limits: 30 creates a minute, 200 open sessions, 6 hours of life.
//
// The sellable catalogue is kept as one read-only snapshot (products, item
// ids and key sets made once), checked against the store's catalogue
// version on every use, so every operation still sees the catalogue as it
// is now. When the version moved, the rows that changed are read and taken
// over (a sale changes the stock of a few); a product that came, went or
// moved in the order, or a change of the kind of business, reads it whole.
//
// Thread-safety: every public operation may run from any request thread.
// Session operations (create, get, update, cancel, complete, Clear) hold
// the endpoint's one lock for their whole run, database writes of a
// completion included; the profile, search and order lookup take no lock
// beyond the short one around the snapshot's pointer (never held while
// building or reading a snapshot).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "shop/hours/daytime.h"
#include "shop/hours/services.h"
#include "shop/store/types.h"

namespace shop {
class Store;
}

namespace shop::ucp {

// The protocol version every object carries.
inline constexpr std::string_view ucpVersion = "2026-08-25";

// The error of every endpoint operation; recognise it with err.As<UcpErr>().
class UcpErr : public base::ErrorDetail {
 public:
  UcpErr(int status, std::string code, std::string path, std::string msg);
  // Msg.
  std::string Text() const override { return Msg; }
  // {"ucp":{...,"status":"error"},"messages":[{type,code,content,severity[,path]}]}.
  base::OrderedJson body() const;

  int Status;        // the HTTP status of the REST answer
  std::string Code;  // the error code ("invalid_input", "not_found", ...)
  std::string Path;  // JSON path into the request; may be empty
  std::string Msg;   // text for the caller
};

// A UcpErr as an error value.
base::Error ucpError(int status, std::string code, std::string path, std::string msg);
// 400 "invalid_input" at `path`.
base::Error badInput(std::string path, std::string msg);
// The shared 404 {"not_found", "not found"}.
base::Error errNotFound();

// A buyer; fields in their JSON order.
struct Buyer {
  std::string FirstName;  // first_name
  std::string LastName;   // last_name
  std::string Email;      // email, lower case once validated
  std::string Phone;      // phone_number, as written (trimmed)

  // Checks and cleans the fields in place; the first failure.
  base::Error validate();
  // True when every field is empty.
  bool empty() const { return FirstName.empty() && LastName.empty() && Email.empty() && Phone.empty(); }
};

// A postal address; fields in their JSON order.
struct Addr {
  std::string ID;        // id (the agent's; never used)
  std::string Type;      // type (the agent's; never used)
  std::string Street;    // street_address
  std::string Extended;  // extended_address
  std::string Locality;  // address_locality
  std::string Region;    // address_region
  std::string Postal;    // postal_code
  std::string Country;   // address_country

  // Checks and cleans the six address fields, every failure at `path`.
  base::Error validate(const std::string& path);
  // The non-empty address fields joined by ", ".
  std::string text() const;
};

// One wanted item of a session.
struct Line {
  std::string SKU;  // the item id as sent, trimmed
  int64_t Qty = 0;  // 1 to 99
};

// One checkout session.
struct Session {
  std::string ID;            // "chk_" and 32 lowercase hex digits
  std::time_t Expires = 0;   // creation plus 6 hours
  std::vector<Line> Lines;   // one per distinct item id, in first-seen order
  Buyer B;                   // the buyer, empty until given
  std::optional<Addr> Address;  // the delivery destination
  int64_t SlotID = 0;        // chosen delivery slot; 0 for none
  std::string BookAt;        // booking start "YYYY-MM-DD HH:MM"; empty for none
  std::string Status;        // "", "completed" or "canceled"
  int64_t OrderID = 0;       // the order placed by completion
};

// The keyword set of a text, as the bot's matching builds it.
using KeySet = std::set<std::string, std::less<>>;

// What the endpoint works with.
struct Deps {
  std::shared_ptr<Store> S;                               // the shop database
  std::string Dir;                                        // the data folder (photos in images/); may be empty
  std::function<Time()> BotNow;                           // the bot's clock; absent: the store's
  std::function<KeySet(std::string_view)> Keys;           // keyword sets of the search
  std::function<std::string(const Order&)> PayText;       // the payment instructions of an order
  std::function<std::time_t()> Clock;                     // the sessions' clock; absent: the store's
};

// The digits 0-9 of a text.
std::string digits(std::string_view s);
// Trimmed `value`; badInput at `path` when longer than `limit` characters
// or holding NUL, CR or LF.
base::Result<std::string> clean(const std::string& path, std::string_view value, size_t limit);
// The currency's minor units of `amount`, rounded half away from zero.
int64_t minor(std::string_view currency, double amount);
// The item id of each product by database id: the SKU when unique and not
// empty, else "p<id>".
std::unordered_map<int64_t, std::string> ucpIDs(const std::vector<Product>& list);
// A database time stamp (local time) as RFC 3339 UTC; `now` when it does
// not read.
std::string ucpTime(std::string_view stamp, Time now);
// "<prefix>" and 32 hex digits of 16 random bytes.
base::Result<std::string> newID(std::string_view prefix);

// The seven MCP tool descriptions, in their fixed order, built afresh.
base::OrderedJson mcpTools();

// The endpoint and its checkout sessions.
class Endpoint {
 public:
  explicit Endpoint(Deps d);
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Registers every route behind the guard; the router keeps a shared
  // handle on the endpoint. Fails when a route cannot be registered.
  static base::Error Routes(const std::shared_ptr<Endpoint>& e, base::Router& router);

  // True when the setting ucp_enabled is "on" (read now).
  bool on();
  // The currency code: the setting, trimmed, upper-cased.
  std::string currency();
  // The offline payment handlers object.
  base::Json handlers();
  // The merchant profile.
  base::Json profile(const std::string& base);
  // The catalogue search.
  base::Result<base::Json> search(std::string_view body, const std::string& base);
  // The sellable product of that item id.
  std::optional<Product> findProduct(std::string_view id);
  // The photo address of the product; empty when it has no photo.
  std::string imageURL(const std::string& base, const Product& p);
  // The product object.
  base::Json product(const std::string& id, const std::string& base, const Product& p);
  // The same with the currency code already read.
  base::Json product(const std::string& id, const std::string& base, const Product& p, const std::string& cur);
  // Up to `count` free starts "YYYY-MM-DDTHH:MM" for a booking of `minutes`.
  std::vector<std::string> freeStarts(size_t count, int64_t minutes);

  // Checkout operations; each answers the checkout object.
  base::Result<base::OrderedJson> create(std::string_view body, const std::string& base);
  base::Result<base::OrderedJson> get(const std::string& id, const std::string& base);
  base::Result<base::OrderedJson> update(const std::string& id, std::string_view body, const std::string& base);
  base::Result<base::OrderedJson> cancel(const std::string& id, const std::string& base);
  base::Result<base::OrderedJson> complete(const std::string& id, std::string_view body, const std::string& base);
  // The order lookup with one proof of ownership.
  base::Result<base::Json> order(std::string_view id, const std::string& checkoutID, const std::string& base,
                                 const Buyer& buyer);
  // Empties the sessions and the create stamps (start over).
  void Clear();

  // Whether a booking of `minutes` can start at `start` ("YYYY-MM-DD HH:MM").
  bool bookable(const std::string& start, int64_t minutes, const Schedule& sc);
  // The in-memory order a session stands for.
  Order draft(const Session& s);
  // Checks and applies a create/update body to `s`; `s` changes only on success.
  base::Error apply(Session& s, std::string_view body);
  // The checkout object; `extra` messages come first.
  base::OrderedJson view(const Session& s, const std::string& base, const base::Json& extra);
  // The payment object of an order.
  base::Json payment(const Order& o, const std::string& base);

  // The MCP handler of POST /ucp/mcp.
  void mcp(base::Request& r, base::Response& w);

 private:
  std::time_t clock();
  Time botNow();
  void prune();
  Session* find(const std::string& id);
  base::Result<base::OrderedJson> completeLocked(Session& s, std::string_view body, const std::string& base);
  base::Handler guard(base::Handler inner);
  // The guard's part that the headers decide: how much of the body to read.
  static base::HeaderCheck check();
  // The snapshot of the sellable catalogue as it is now; the store's error
  // when the catalogue cannot be read.
  struct Entry;
  struct Catalog;
  // Positions of a snapshot's products by the keys of their key sets.
  using KeyIndex = std::unordered_map<std::string, std::vector<uint32_t>>;
  static std::shared_ptr<const KeyIndex> keyIndex(const std::vector<std::shared_ptr<const Entry>>& items);
  base::Result<std::shared_ptr<const Catalog>> catalog();
  // `old` with the rows that changed since it was read taken over, as of
  // `version`; null when that takes a whole read (a product came, went or
  // moved, the kind of business changed, too many changes).
  std::shared_ptr<const Catalog> patched(const Catalog& old, int64_t version);
  // The same, with an unreadable catalogue as an empty one (nothing sold).
  std::shared_ptr<const Catalog> sellable();
  // The first product of the snapshot with that item id; null when none.
  static const Product* findIn(const Catalog& c, std::string_view id);

  // The settings a checkout object and its payment show, read together.
  struct Conf {
    std::string Currency;  // the currency code, trimmed and upper-cased
    std::string UpiID;     // upi_id, trimmed
    std::string UpiName;   // upi_name, trimmed
    std::string ShopName;  // shop_name, as stored
    std::string PayNote;   // pay_note, trimmed
    std::string PayLink;   // pay_link, as stored
    std::string QrPath;    // qr_path, as stored
  };
  // The settings above in one statement; a failed read gives empty texts, as Get does.
  Conf conf();
  base::Json handlers(const Conf& c);
  base::Json payment(const Order& o, const std::string& base, const Conf& c);
  // The operations on one catalogue snapshot read once per operation.
  Order draft(const Session& s, const Catalog& c);
  base::Error apply(Session& s, std::string_view body, const Catalog& c);
  base::OrderedJson view(const Session& s, const std::string& base, const base::Json& extra, const Catalog& c,
                         const Conf& cf);

  Deps d_;                                   // what the endpoint works with
  std::mutex mu_;                            // held by each session operation
  std::map<std::string, Session> sessions_;  // by id
  std::vector<std::time_t> creates_;         // admitted create attempts of the last minute, oldest first
  std::mutex catMu_;                         // guards cat_ alone
  std::shared_ptr<const Catalog> cat_;       // the newest catalogue snapshot; null before the first
};

}  // namespace shop::ucp
