// The endpoint's frame (errors, guard, routes), the merchant profile and
// the catalogue search.
#include "shop/ucp/ucp.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <iterator>
#include <unordered_map>

#include "base/http/local_guard.h"
#include "base/json/jsonrpc.h"
#include "base/json/record.h"
#include "base/os/env.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/unicase.h"
#include "shop/documents/images.h"
#include "shop/store/chatlog.h"
#include "shop/store/db.h"

namespace shop::ucp {

namespace {

// 65536 bytes. Both guard and check only ever lower a request's limit to this, so a smaller limit
// already set by the router stays in force.
constexpr size_t kBodyLimit = 64 << 10;
constexpr std::string_view kSpecSite = "https://ucp.dev";

// The link base: scheme and Host of the request.
std::string linkBase(const base::Request& r) { return (r.TLS() ? "https://" : "http://") + r.Host(); }

void writeJSON(base::Response& w, int status, const base::OrderedJson& v) { w.Json(status, v); }

// Answers an operation's error: its own status and body, or a 500.
void answerError(base::Response& w, const base::Error& err) {
  // An error that carries no UcpErr detail, such as one passed up from the store, is wrapped in
  // one below, so an agent parses the same body shape whatever failed.
  if (const UcpErr* u = err.As<UcpErr>()) {
    writeJSON(w, u->Status, u->body());
    return;
  }
  writeJSON(w, 500, UcpErr(500, "internal_error", "", err.message()).body());
}

// One path segment with everything but the unreserved characters escaped.
std::string escapeSegment(std::string_view s) {
  // Looping over unsigned char keeps both table indexes within 0 to 15 and std::isalnum defined
  // for bytes above 127. A slash becomes %2F and the two UTF-8 bytes C3 A9 become %C3%A9, so the
  // result stays one path segment.
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// ---- errors ----

UcpErr::UcpErr(int status, std::string code, std::string path, std::string msg)
    : Status(status), Code(std::move(code)), Path(std::move(path)), Msg(std::move(msg)) {}

base::OrderedJson UcpErr::body() const {
  base::OrderedJson m = base::OrderedJson::object();
  m["type"] = "error";
  m["code"] = Code;
  m["content"] = Msg;
  // Severity follows from the stored status alone: 400 tells the agent it can correct the request
  // and retry, anything else that it cannot. Callers may build an error with 400 just for this and
  // send it under another HTTP status.
  m["severity"] = Status == 400 ? "recoverable" : "unrecoverable";
  if (!Path.empty()) m["path"] = Path;
  base::OrderedJson out = base::OrderedJson::object();
  out["ucp"] = {{"version", std::string(ucpVersion)}, {"status", "error"}};
  out["messages"] = base::OrderedJson::array({m});
  return out;
}

base::Error ucpError(int status, std::string code, std::string path, std::string msg) {
  return base::Error::FromDetail(
      std::make_shared<UcpErr>(status, std::move(code), std::move(path), std::move(msg)));
}

base::Error badInput(std::string path, std::string msg) {
  return ucpError(400, "invalid_input", std::move(path), std::move(msg));
}

base::Error errNotFound() {
  // Built on the first call. Initialisation of a function-local static is thread-safe, so request
  // threads may arrive here together.
  static const base::Error e = ucpError(404, "not_found", "", "not found");
  return e;
}

// ---- small shared operations ----

std::string digits(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

base::Result<std::string> clean(const std::string& path, std::string_view value, size_t limit) {
  // Trimming comes first, so surrounding blanks neither count towards the limit nor fail the
  // control character test. The limit is in characters, not bytes: a two-byte letter counts once.
  std::string v(base::TrimSpace(value));
  if (base::RuneCount(v) > limit) return badInput(path, fmt::format("longer than {} characters", limit));
  // The explicit length 3 is needed because the literal starts with NUL. Without it the view would
  // end there, the set would be empty and nothing would be refused.
  if (v.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
    return badInput(path, "contains control characters");
  return v;
}

int64_t minor(std::string_view cur, double amount) {
  static const std::set<std::string, std::less<>> zero = {"JPY", "KRW", "VND", "CLP", "ISK", "UGX"};
  static const std::set<std::string, std::less<>> three = {"KWD", "BHD", "OMR", "JOD", "TND", "IQD", "LYD"};
  // The lookup is case-sensitive, so callers pass the upper-cased code that currencyCode makes.
  // 500 JPY stays 500, 1.5 KWD becomes 1500, and a code in neither set counts as having two
  // decimals.
  double scale = zero.count(cur) ? 1 : three.count(cur) ? 1000 : 100;
  // The product of a decimal price and its scale lands a hair off the
  // integer (19.99 * 100 = 1998.9999...); round that away before halving.
  double v = amount * scale;
  // Rounding to six decimals first settles the halves: 1.005 * 100 gives 100.49999999999999, which
  // becomes 100.5 here and 101 below, where rounding at once would give 100. std::round takes
  // halves away from zero, so -100.5 gives -101.
  double r = std::round(v * 1e6) / 1e6;
  return static_cast<int64_t>(std::round(r));
}

std::unordered_map<int64_t, std::string> ucpIDs(const std::vector<Product>& list) {
  // All SKUs are counted before the first id is given, since a later row can make an earlier SKU
  // ambiguous. Rows 1, 2 and 3 with SKUs A, A and B get p1, p2 and B. The keys are views into the
  // list, which outlives this map.
  std::unordered_map<std::string_view, int> count;
  count.reserve(list.size());
  for (const Product& p : list)
    if (!p.SKU.empty()) count[p.SKU]++;
  std::unordered_map<int64_t, std::string> out;
  out.reserve(list.size());
  for (const Product& p : list)
    out[p.ID] = (!p.SKU.empty() && count[p.SKU] == 1) ? p.SKU : fmt::format("p{}", p.ID);
  return out;
}

std::string ucpTime(std::string_view stamp, Time now) {
  // The fallback is set first and replaced only when the stamp parses, so an empty or malformed
  // stamp still gives a valid time.
  std::time_t t = static_cast<std::time_t>(now.Unix());
  if (auto tm = parseStamp(stamp)) t = static_cast<std::time_t>(tm->Unix());
  std::tm g{};
  // gmtime_r fills the caller's own struct, whereas gmtime shares a static one between threads. It
  // breaks the time down in UTC, which is what entitles the format to its literal Z.
  gmtime_r(&t, &g);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &g);
  return buf;
}

base::Result<std::string> newID(std::string_view prefix) {
  auto hex = base::RandomHex(16);
  // A failing random source fails the caller too; no id is made from anything weaker. With the
  // prefix "chk_" a successful id has 36 characters.
  if (!hex.ok()) return hex.error();
  return std::string(prefix) + *hex;
}

// ---- the endpoint ----

Endpoint::Endpoint(Deps d) : d_(std::move(d)) {}

// Separate from botNow so that the expiry of sessions and the choice of free booking times can
// each be driven by their own clock.
std::time_t Endpoint::clock() {
  if (d_.Clock) return d_.Clock();
  return static_cast<std::time_t>(d_.S->Now().Unix());
}

Time Endpoint::botNow() {
  if (d_.BotNow) return d_.BotNow();
  return d_.S->Now();
}

// Asked again on each request, so flipping the setting works without registering the routes anew.
// The match is exact: "ON" or a value with a trailing blank counts as off.
bool Endpoint::on() { return d_.S->Get("ucp_enabled") == "on"; }

namespace {
// The one normalisation for currency and conf. The sets in minor hold upper-case codes, so " jpy "
// has to become "JPY" or its amounts would be scaled by 100.
std::string currencyCode(std::string_view setting) { return base::ToUpperAscii(base::TrimSpace(setting)); }
}  // namespace

std::string Endpoint::currency() { return currencyCode(d_.S->Get("currency")); }

Endpoint::Conf Endpoint::conf() {
  Conf c;
  // One read for the whole group spares a query for each setting. A key absent from the result
  // gives an empty string through operator[], which handlers takes as a payment method not set up.
  std::map<std::string, std::string> v =
      d_.S->GetAll({"currency", "upi_id", "upi_name", "shop_name", "pay_note", "pay_link", "qr_path"});
  c.UpiID = base::TrimSpace(v["upi_id"]);
  c.UpiName = base::TrimSpace(v["upi_name"]);
  c.ShopName = v["shop_name"];
  c.PayNote = base::TrimSpace(v["pay_note"]);
  c.PayLink = v["pay_link"];
  c.QrPath = v["qr_path"];
  c.Currency = currencyCode(v["currency"]);
  return c;
}

base::Handler Endpoint::guard(base::Handler inner) {
  // The handler holds a bare this; the copies of e captured by the handlers in Routes are what
  // keeps the endpoint alive. The checks run in order, and the on/off one is first so that a
  // disabled endpoint answers 404 whatever else the request gets wrong.
  return [this, inner = std::move(inner)](base::Request& r, base::Response& w) {
    if (!on()) return w.Error(404, "404 page not found");
    if (!base::LocalHost(r.Host())) return w.Error(403, "UCP is served on this computer only");
    std::string origin = r.Header("Origin");
    // A missing or empty Origin passes, because agents that are not browsers usually send none.
    // Only an Origin that is present and not local is refused.
    if (r.HasHeader("Origin") && !origin.empty() && !base::LocalOrigin(origin))
      return w.Error(403, "forbidden origin");
    if (r.Method() == "POST" || r.Method() == "PUT") {
      // Whether a body is coming is judged from the headers. A chunked body states no length, so
      // Transfer-Encoding alone counts; "Content-Length: 0" does not, which lets a cancel be
      // posted without any Content-Type.
      bool announced = r.HasHeader("Transfer-Encoding") ||
                       (r.HasHeader("Content-Length") && base::TrimSpace(r.Header("Content-Length")) != "0");
      if (announced) {
        // A prefix test, so that "application/json; charset=utf-8" is accepted as well.
        if (!r.Header("Content-Type").starts_with("application/json"))
          return w.Error(415, "send Content-Type: application/json");
        if (r.BodyLimit() > kBodyLimit) r.SetBodyLimit(kBodyLimit);
      }
    }
    inner(r, w);
  };
}

base::HeaderCheck Endpoint::check() {
  // The guard's own verdict needs the on/off setting from the database, so
  // it stays with the handler (on the pool); from the headers alone this
  // only keeps the body from being read: none for a request the guard will
  // refuse, at most 64 KiB for the rest.
  return [](base::Request& r, base::Response&) {
    bool refused = !base::LocalHost(r.Host());
    std::string origin = r.Header("Origin");
    if (r.HasHeader("Origin") && !origin.empty() && !base::LocalOrigin(origin)) refused = true;
    // Stricter than the guard, as it does not ask whether a body was announced. A POST without a
    // body and without Content-Type also gets limit 0 here, which costs it nothing, and the guard
    // then lets it through.
    if ((r.Method() == "POST" || r.Method() == "PUT") && !r.Header("Content-Type").starts_with("application/json")) {
      refused = true;
    }
    r.SetBodyLimit(refused ? 0 : std::min(r.BodyLimit(), kBodyLimit));
    // Returning true leaves the verdict to the handler, so refusals are worded in one place, the
    // guard.
    return true;
  };
}

base::Error Endpoint::Routes(const std::shared_ptr<Endpoint>& e, base::Router& router) {
  using Op = std::function<base::Result<base::OrderedJson>(base::Request&, std::string_view, const std::string&)>;
  // The REST wrapper: body, operation, answer.
  auto rest = [e](Op op) -> base::Handler {
    // Control passes from the guard to the body, then to the operation and its answer. An
    // operation therefore runs only for a request the guard admitted and whose body was read
    // completely.
    return e->guard([e, op = std::move(op)](base::Request& r, base::Response& w) {
      std::string body;
      // For other methods the operation receives an empty body. Cancel is a POST, so its body is
      // read here too, though its operation takes none.
      if (r.Method() == "POST" || r.Method() == "PUT") {
        auto b = r.Body();
        // The HTTP status is 413, but the error is built with 400 so that its severity comes out
        // as "recoverable": the agent can send a smaller request.
        if (!b.ok()) return writeJSON(w, 413, UcpErr(400, "invalid_input", "", "request too large").body());
        body = std::move(*b);
      }
      // The link base is worked out per request, so links in the answer use the scheme and host by
      // which the agent reached the endpoint.
      auto out = op(r, body, linkBase(r));
      if (!out.ok()) return answerError(w, out.error());
      writeJSON(w, 200, *out);
    });
  };
  // Search and order return base::Json while the checkout operations return OrderedJson. This
  // brings the first two to the one type that Op returns and passes an error through unchanged.
  auto sorted = [](base::Result<base::Json> r) -> base::Result<base::OrderedJson> {
    if (!r.ok()) return r.error();
    return base::OrderedCopy(*r);
  };
  std::vector<std::pair<std::string, base::Handler>> routes = {
      {"GET /.well-known/ucp",
       e->guard([e](base::Request& r, base::Response& w) { writeJSON(w, 200, base::OrderedCopy(e->profile(linkBase(r)))); })},
      {"POST /ucp/catalog/search",
       rest([e, sorted](base::Request&, std::string_view body, const std::string& b) { return sorted(e->search(body, b)); })},
      {"POST /ucp/checkout-sessions",
       rest([e](base::Request&, std::string_view body, const std::string& b) { return e->create(body, b); })},
      {"GET /ucp/checkout-sessions/{id}",
       rest([e](base::Request& r, std::string_view, const std::string& b) { return e->get(r.PathValue("id"), b); })},
      {"PUT /ucp/checkout-sessions/{id}", rest([e](base::Request& r, std::string_view body, const std::string& b) {
         return e->update(r.PathValue("id"), body, b);
       })},
      {"POST /ucp/checkout-sessions/{id}/complete",
       rest([e](base::Request& r, std::string_view body, const std::string& b) {
         return e->complete(r.PathValue("id"), body, b);
       })},
      {"POST /ucp/checkout-sessions/{id}/cancel",
       rest([e](base::Request& r, std::string_view, const std::string& b) { return e->cancel(r.PathValue("id"), b); })},
      {"GET /ucp/orders/{id}", rest([e, sorted](base::Request& r, std::string_view, const std::string& b) {
         Buyer buyer;
         buyer.Email = r.Query("email");
         buyer.Phone = r.Query("phone");
         return sorted(e->order(r.PathValue("id"), r.Query("checkout_id"), b, buyer));
       })},
      {"POST /ucp/mcp", e->guard([e](base::Request& r, base::Response& w) { e->mcp(r, w); })},
      {"GET /ucp/mcp", e->guard([](base::Request&, base::Response& w) {
         // HTTP requires a 405 answer to name the permitted methods in Allow.
         w.SetHeader("Allow", "POST");
         w.Error(405, "this MCP endpoint takes POST only (no SSE stream)");
       })},
  };
  // A body past the router's limit gets the endpoint's own answer, after
  // the guard, like one past the guard's 64 KiB.
  base::RouteOptions restOpts;
  restOpts.Check = check();
  // Behind the guard because check sets the limit to 0 for requests due to be refused. When such a
  // body overflows, the agent should get the guard's 403 or 415, not a complaint about size.
  restOpts.TooLarge = e->guard([](base::Request&, base::Response& w) {
    writeJSON(w, 413, UcpErr(400, "invalid_input", "", "request too large").body());
  });
  // Copied once restOpts is complete, so both kinds of route share the same header check. Only the
  // oversize answer differs: an MCP client expects a JSON-RPC error, not the REST body.
  base::RouteOptions mcpOpts = restOpts;
  mcpOpts.TooLarge = e->guard([](base::Request&, base::Response& w) {
    w.Bytes(413, "application/json",
            base::jsonrpc::ErrorText("", base::jsonrpc::kInvalidRequest, "request too large") + "\n");
  });
  for (auto& [pattern, h] : routes) {
    // Matches both the POST and the GET pattern of the MCP path.
    const bool mcp = pattern.find("/ucp/mcp") != std::string::npos;
    // The first failure ends the loop; routes earlier in the table have been handed to the router
    // by then.
    if (base::Error err = router.Handle(pattern, std::move(h), mcp ? mcpOpts : restOpts)) return err;
  }
  return {};
}

// ---- profile ----

base::Json Endpoint::handlers() { return handlers(conf()); }

base::Json Endpoint::handlers(const Conf& c) {
  base::Json list = base::Json::array();
  auto add = [&](const char* id, const char* type) {
    list.push_back({{"id", id}, {"version", std::string(ucpVersion)}, {"available_instruments", {{{"type", type}}}}});
  };
  if (!c.UpiID.empty()) add("upi", "upi");
  if (!c.PayNote.empty()) add("bank_transfer", "bank_transfer");
  // conf keeps the link as stored, so a value of blanks only has to be ruled out here. The note
  // and the UPI id arrive trimmed and need just the empty test.
  if (!base::TrimSpace(c.PayLink).empty()) add("payment_link", "payment_link");
  if (!c.QrPath.empty()) add("payment_qr", "qr_code");
  base::Json out = base::Json::object();
  // With no method set up the result is an empty object, without the key, instead of a key holding
  // an empty list.
  if (!list.empty()) out["com.brevak.vendara.offline_payment"] = list;
  return out;
}

// The parameter shares its name with the namespace base. Before a :: C++ looks up only namespaces
// and types, so base::Json still works in here, while a plain base means the link base.
base::Json Endpoint::profile(const std::string& base) {
  std::string v(ucpVersion);
  std::string site = fmt::format("{}/{}", kSpecSite, v);
  auto service = [&](const char* transport, const std::string& schema, const std::string& endpoint) {
    return base::Json{{"version", v},
                      {"spec", site + "/specification/overview"},
                      {"transport", transport},
                      {"schema", site + "/services/shopping/" + schema},
                      {"endpoint", endpoint}};
  };
  auto capability = [&](const char* spec, const char* schema, const char* extends) {
    base::Json c = {{"version", v}, {"spec", site + "/specification/" + spec}, {"schema", site + "/schemas/" + schema}};
    // A null extends leaves the key out altogether; only fulfillment, which builds on checkout,
    // passes one.
    if (extends) c["extends"] = extends;
    return base::Json::array({c});
  };
  base::Json ucp = {
      {"version", v},
      {"services",
       {{"dev.ucp.shopping",
         {service("rest", "rest.openapi.json", base + "/ucp"), service("mcp", "mcp.openrpc.json", base + "/ucp/mcp")}}}},
      {"capabilities",
       {{"dev.ucp.shopping.catalog.search", capability("shopping/catalog/search", "shopping/catalog_search.json", nullptr)},
        {"dev.ucp.shopping.checkout", capability("shopping/checkout", "shopping/checkout.json", nullptr)},
        {"dev.ucp.shopping.fulfillment",
         capability("shopping/extensions/fulfillment", "shopping/fulfillment.json", "dev.ucp.shopping.checkout")},
        {"dev.ucp.shopping.order", capability("shopping/order", "shopping/order.json", nullptr)}}},
      {"payment_handlers", handlers()},
  };
  return {{"ucp", ucp},
          {"com.brevak.vendara.merchant",
           {{"name", d_.S->Get("shop_name")},
            {"address", d_.S->Get("address")},
            {"currency", currency()},
            {"sells", d_.S->Get("sells")},
            {"payment", "offline: the shop confirms each payment by hand; orders stay unpaid until then"},
            {"docs", "docs/ucp.md in the Vendara AI repository"}}}};
}

// ---- catalogue ----

namespace {

// The text a product is found by: name, description, keywords and SKU.
std::string searchText(const Product& p) { return p.Name + " " + p.Description + " " + p.Keywords + " " + p.SKU; }

// Whether two rows have the same searchText.
bool sameText(const Product& a, const Product& b) {
  // Has to compare every field that searchText joins. A field added there but not here would let
  // patched and catalog carry over a key set that no longer fits the text.
  return a.Name == b.Name && a.Description == b.Description && a.Keywords == b.Keywords && a.SKU == b.SKU;
}

}  // namespace

// One sellable product of a catalogue snapshot.
struct Endpoint::Entry {
  Product P;                            // the product
  std::string ID;                       // its item id
  std::shared_ptr<const KeySet> Keys;   // the key set of its text
};

// What the search and the item lookups need of one state of the catalogue.
// Snapshots share what did not change: items, and the indexes when no
// product came, went, moved or took another item id.
struct Endpoint::Catalog {
  int64_t Version = 0;                                    // the store's catalogue version it was read at
  // ByID, ByRow and ByKey hold positions in this vector, so they stay valid only while its length
  // and order do. That is why patched may replace an element but never insert, remove or move one.
  std::vector<std::shared_ptr<const Entry>> Items;         // the sellable products, by name
  std::shared_ptr<const std::unordered_map<std::string, size_t>> ByID;  // the first position of each item id
  std::shared_ptr<const std::unordered_map<int64_t, size_t>> ByRow;     // the position of each product id
  // The positions of the products whose key set holds a key, in order.
  std::shared_ptr<const KeyIndex> ByKey;
};

namespace {

// Changes a snapshot takes row by row; beyond that it is read again whole.
constexpr size_t kPatchLimit = 256;

}  // namespace

std::shared_ptr<const Endpoint::KeyIndex> Endpoint::keyIndex(const std::vector<std::shared_ptr<const Entry>>& items) {
  auto idx = std::make_shared<KeyIndex>();
  for (size_t i = 0; i < items.size(); i++) {
    // Positions are visited in ascending order and a KeySet holds a key once, so each list comes
    // out sorted and free of duplicates, as the set_union in search requires. Items with keys
    // {mug, red} and {mug} give mug: 0, 1 and red: 0.
    for (const std::string& k : *items[i]->Keys) (*idx)[k].push_back(static_cast<uint32_t>(i));
  }
  return idx;
}

std::shared_ptr<const Endpoint::Catalog> Endpoint::patched(const Catalog& old, int64_t version) {
  auto changes = d_.S->CatalogChangesSince(old.Version, kPatchLimit);
  if (!changes.ok() || !*changes) return nullptr;
  const bool services = d_.S->Get("sells") == "services";
  auto c = std::make_shared<Catalog>();
  c->Version = version;
  // The new snapshot starts out sharing the old indexes. The old one is never altered, since other
  // threads may still be reading it.
  c->ByID = old.ByID;
  c->ByRow = old.ByRow;
  c->ByKey = old.ByKey;
  bool copied = false, rekeyed = false;
  for (const CatalogChange& ch : **changes) {
    auto at = old.ByRow->find(ch.ID);
    const bool sellable = !ch.Gone && ch.Active && ch.Row.IsService() == services;
    if (at == old.ByRow->end()) {
      if (sellable) return nullptr;  // a product to add: its place and item id come from a whole read
      // Not sold before and still not sold, for example an inactive product that was edited: the
      // snapshot is unaffected.
      continue;
    }
    const Entry& was = *old.Items[at->second];
    // A product that goes, moves in the name order or changes its SKU (and
    // so perhaps another product's item id) needs a whole read.
    if (!sellable || ch.Row.Name != was.P.Name || ch.Row.SKU != was.P.SKU) return nullptr;
    if (!copied) {
      // Copies pointers, not products; entries of unchanged rows stay shared with the old
      // snapshot.
      c->Items = old.Items;
      copied = true;
    }
    auto item = std::make_shared<Entry>();
    item->P = ch.Row;
    item->ID = was.ID;
    if (sameText(was.P, ch.Row)) {
      // The usual case after a sale: stock drops from 5 to 4, the text is the same, and neither
      // the key set nor the index has to be made again.
      item->Keys = was.Keys;
    } else {
      item->Keys = std::make_shared<const KeySet>(d_.Keys(searchText(ch.Row)));
      // The sets themselves are compared, since an edited description can yield the same keys, and
      // then the shared index still holds.
      rekeyed = rekeyed || *item->Keys != *was.Keys;
    }
    c->Items[at->second] = std::move(item);
  }
  if (!copied) c->Items = old.Items;
  // Runs after the loop so that several edited texts cost one rebuild, made from the final
  // entries.
  if (rekeyed) c->ByKey = keyIndex(c->Items);
  return c;
}

base::Result<std::shared_ptr<const Endpoint::Catalog>> Endpoint::catalog() {
  // The stamp is read before the rows: a change in between leaves the
  // snapshot marked older than its rows, so the next call reads it again.
  auto version = d_.S->CatalogVersion();
  // Holding a shared_ptr keeps this snapshot alive for the rest of the call even if another thread
  // replaces cat_ meanwhile.
  std::shared_ptr<const Catalog> old;
  {
    std::lock_guard lk(catMu_);
    old = cat_;
  }
  if (version.ok() && old && old->Version == *version) return old;
  // A sale changes the stock of a few rows: those are read, not all.
  std::shared_ptr<const Catalog> fresh;
  // Null from patched, whether from a failed read of the changes or one it cannot take over, falls
  // through to the whole read below. Only an error of that read reaches the caller.
  if (version.ok() && old) fresh = patched(*old, *version);
  if (!fresh) {
    auto list = d_.S->Sellable();
    if (!list.ok()) return list.error();
    auto c = std::make_shared<Catalog>();
    // Must come before the loop, which moves the products out of the list.
    auto ids = ucpIDs(*list);
    // Key sets of products whose text did not change are taken over.
    size_t n = list->size();
    c->Items.reserve(n);
    auto byID = std::make_shared<std::unordered_map<std::string, size_t>>();
    auto byRow = std::make_shared<std::unordered_map<int64_t, size_t>>();
    byID->reserve(n);
    byRow->reserve(n);
    for (size_t i = 0; i < n; i++) {
      auto item = std::make_shared<Entry>();
      item->P = std::move((*list)[i]);
      item->ID = std::move(ids[item->P.ID]);
      const Entry* was = nullptr;
      if (old) {
        if (auto at = old->ByRow->find(item->P.ID); at != old->ByRow->end()) was = old->Items[at->second].get();
      }
      item->Keys = was && sameText(was->P, item->P) ? was->Keys
                                                    : std::make_shared<const KeySet>(d_.Keys(searchText(item->P)));
      // emplace keeps the first entry, so should two products share an item id, as a SKU spelled
      // "p7" and product 7 without a SKU would, lookups give the earlier in the list.
      byID->emplace(item->ID, i);
      byRow->emplace(item->P.ID, i);
      c->Items.push_back(std::move(item));
    }
    c->ByID = std::move(byID);
    c->ByRow = std::move(byRow);
    c->ByKey = keyIndex(c->Items);
    // When the version could not be read the snapshot keeps version 0, serves this call only and
    // is not stored.
    if (version.ok()) c->Version = *version;
    fresh = std::move(c);
  }
  if (version.ok()) {
    std::lock_guard lk(catMu_);
    // Threads may build snapshots at the same time. One that read version 7 must not overwrite the
    // 8 another has stored meanwhile; it still returns its own.
    if (!cat_ || cat_->Version <= fresh->Version) cat_ = fresh;
  }
  return fresh;
}

std::shared_ptr<const Endpoint::Catalog> Endpoint::sellable() {
  auto cat = catalog();
  if (cat.ok()) return *cat;
  // The three indexes are set to empty maps because findIn and other readers dereference them
  // without a null test.
  auto empty = std::make_shared<Catalog>();
  empty->ByID = std::make_shared<const std::unordered_map<std::string, size_t>>();
  empty->ByRow = std::make_shared<const std::unordered_map<int64_t, size_t>>();
  empty->ByKey = std::make_shared<const KeyIndex>();
  return empty;
}

const Product* Endpoint::findIn(const Catalog& c, std::string_view id) {
  auto it = c.ByID->find(std::string(id));
  // The pointer leads into the snapshot, so the caller has to hold the snapshot for as long as it
  // uses the product.
  return it == c.ByID->end() ? nullptr : &c.Items[it->second]->P;
}

std::optional<Product> Endpoint::findProduct(std::string_view id) {
  auto cat = sellable();
  const Product* p = findIn(*cat, id);
  if (!p) return std::nullopt;
  // Returned by value, because the local snapshot handle ends here and could be the last one
  // keeping the product alive.
  return *p;
}

std::vector<std::string> Endpoint::freeStarts(size_t count, int64_t minutes) {
  std::vector<std::string> out;
  Schedule sc = GetSchedule(*d_.S);
  // Zero or negative minutes fall back to the step of the schedule.
  int step = minutes > 0 ? static_cast<int>(minutes) : sc.Step;
  Time now = botNow();
  Time today = startOfDay(now);
  // Ahead is inclusive: 7 covers today and the seven days after it. The search stops at the first
  // day that fills the count.
  for (int off = 0; off <= sc.Ahead && out.size() < count; off++) {
    Time day = today.AddDays(off);
    for (const std::string& hm : FreeTimes(*d_.S, day, now, step, 0)) {
      // Tested within the day as well, because a single day can offer more starts than are still
      // wanted.
      if (out.size() >= count) break;
      out.push_back(day.Format("%Y-%m-%d") + "T" + hm);
    }
  }
  return out;
}

std::string Endpoint::imageURL(const std::string& base, const Product& p) {
  // The cheap tests come first, so the images folder is looked at only when there is a data folder
  // and a SKU. The SKU is escaped below because one such as "A/1" would otherwise split into two
  // path segments.
  if (d_.Dir.empty() || p.SKU.empty() || ProductImage(base::JoinPath(d_.Dir, "images"), p.SKU, d_.S->Env()).empty()) return {};
  return base + "/products/" + escapeSegment(p.SKU) + "/photo";
}

base::Json Endpoint::product(const std::string& id, const std::string& base, const Product& p) {
  return product(id, base, p, currency());
}

base::Json Endpoint::product(const std::string& id, const std::string& base, const Product& p, const std::string& cur) {
  base::Json price = {{"amount", minor(cur, p.Price)}, {"currency", cur}};
  std::string desc = p.Description.empty() ? p.Name : p.Description;
  base::Json avail, meta;
  if (p.IsService()) {
    // A service has no stock: it is available when at least one free start exists. At most 30 are
    // listed, so the list may be shorter than what is really free.
    auto starts = freeStarts(30, p.Minutes);
    avail = {{"available", !starts.empty()}, {"status", starts.empty() ? "no_free_time" : "in_stock"}};
    meta = {{"kind", "service"}, {"minutes", p.Minutes}, {"free_starts", starts}};
  } else {
    avail = {{"available", p.Stock >= 1}, {"status", p.Stock >= 1 ? "in_stock" : "out_of_stock"}};
    meta = {{"kind", "product"}, {"stock", p.Stock}};
  }
  // Each product has exactly one variant, which carries the same id and price; this is also why
  // price_range has equal ends.
  base::Json variant = {{"id", id},       {"sku", p.SKU},     {"title", p.Name}, {"description", {{"plain", desc}}},
                        {"price", price}, {"availability", avail}};
  base::Json out = {{"id", id},
                    {"title", p.Name},
                    {"description", {{"plain", desc}}},
                    {"price_range", {{"min", price}, {"max", price}}},
                    {"tags", {p.IsService() ? "service" : "product"}},
                    {"metadata", {{"com.brevak.vendara", meta}}}};
  if (std::string url = imageURL(base, p); !url.empty()) {
    base::Json media = base::Json::array({{{"type", "image"}, {"url", url}, {"alt_text", p.Name}}});
    out["media"] = media;
    variant["media"] = media;
  }
  // Comes last because the array takes a copy of variant; media set afterwards would not reach it.
  out["variants"] = base::Json::array({variant});
  return out;
}

base::Result<base::Json> Endpoint::search(std::string_view body, const std::string& base) {
  std::string query, cursor;
  std::optional<int64_t> minF, maxF;
  int64_t limit = 0;
  // An empty body is a valid search: no query, no filters, the first ten products.
  if (!body.empty()) {
    const base::Error bad = badInput("$", "body is not valid JSON for a catalog search");
    auto parsed = base::Parse(body);
    if (!parsed.ok() || !parsed->is_object()) return bad;
    base::RecordReader rd(*parsed);
    rd.String("query", &query);
    auto price = rd.Object("filters").Object("price");
    int64_t v;
    // Optionals tell a filter that was not sent from a bound of 0.
    if (price.Int("min", &v)) minF = v;
    if (price.Int("max", &v)) maxF = v;
    auto pg = rd.Object("pagination");
    pg.Int("limit", &limit);
    pg.String("cursor", &cursor);
    if (!rd.ok()) return bad;
  }
  if (base::RuneCount(query) > 200) return badInput("$.query", "query is longer than 200 characters");
  // 1 to 50 is used as sent, 51 and more becomes 50, and zero, a negative number or no limit gives
  // 10.
  size_t size = limit >= 1 && limit <= 50 ? static_cast<size_t>(limit) : limit > 50 ? 50 : 10;
  size_t start = 0;
  if (!cursor.empty()) {
    // Eighteen digits at most always fit 64 bits, so std::stoull cannot throw and start + size
    // cannot overflow.
    bool ok = cursor.size() <= 18 && cursor.find_first_not_of("0123456789") == std::string::npos;
    if (!ok) return badInput("$.pagination.cursor", "unknown cursor");
    start = static_cast<size_t>(std::stoull(cursor));
  }
  auto cat = catalog();
  // Unlike the item lookups, which go through sellable, a search reports an unreadable catalogue
  // as an error instead of as no results.
  if (!cat.ok()) return cat.error();
  const Catalog& c = **cat;
  std::string cur = currency();
  std::vector<std::string> qkeys;
  // Words are looked up by their first five bytes, "printer" as "print". The index lookup is
  // exact, so this cut has to agree with the keys that Deps::Keys builds.
  for (const std::string& w : words(query)) qkeys.push_back(w.substr(0, 5));
  // The products whose key set holds a key of the query, in catalogue
  // order: the union of the keys' lists; every product without a query.
  std::vector<uint32_t> found;
  if (!qkeys.empty()) {
    for (const std::string& k : qkeys) {
      auto hit = c.ByKey->find(k);
      if (hit == c.ByKey->end()) continue;
      std::vector<uint32_t> both;
      both.reserve(found.size() + hit->second.size());
      // One matching key is enough. Merging sorted lists keeps catalogue order and drops repeats:
      // 0, 3 and 1, 3 give 0, 1, 3.
      std::set_union(found.begin(), found.end(), hit->second.begin(), hit->second.end(), std::back_inserter(both));
      found = std::move(both);
    }
  }
  // Decided by qkeys, not by found: a query that matches nothing has to give no products, not all
  // of them.
  const size_t candidates = qkeys.empty() ? c.Items.size() : found.size();
  std::vector<size_t> kept;
  for (size_t n = 0; n < candidates; n++) {
    const size_t i = qkeys.empty() ? n : found[n];
    const Entry& it = *c.Items[i];
    if (minF || maxF) {
      // Bounds are compared in minor units and include both ends: in a two-decimal currency a min
      // of 1000 keeps a price of 10.00.
      int64_t m = minor(cur, it.P.Price);
      if (minF && m < *minF) continue;
      if (maxF && m > *maxF) continue;
    }
    kept.push_back(i);
  }
  base::Json products = base::Json::array();
  // Product objects are built for this page only, as each service among them needs its free times
  // looked up. A cursor past the end gives an empty page.
  for (size_t i = start; i < kept.size() && i < start + size; i++)
    products.push_back(product(c.Items[kept[i]]->ID, base, c.Items[kept[i]]->P, cur));
  base::Json page = {{"has_next_page", start + size < kept.size()}, {"total_count", kept.size()}};
  // The cursor is the next position in the filtered list. With 25 matches and size 10 the second
  // page starts at 10 and hands out "20"; the third reaches 30, past the end, and has no cursor.
  if (start + size < kept.size()) page["cursor"] = std::to_string(start + size);
  return base::Json{
      {"ucp", {{"version", std::string(ucpVersion)},
               {"capabilities", {{"dev.ucp.shopping.catalog.search", {{{"version", std::string(ucpVersion)}}}}}}}},
      {"products", products},
      {"pagination", page}};
}

}  // namespace shop::ucp
