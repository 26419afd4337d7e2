// The MCP binding: the MCP core's exchange (base/mcp) configured for one
// JSON-RPC request per POST, four methods, and seven tools over the same
// operations as the REST routes. Stateless: no session id, no stream, no
// server notifications.
#include <fmt/format.h>

#include "base/json/jsonrpc.h"
#include "base/json/record.h"
#include "base/mcp/exchange.h"
#include "base/mcp/tool_call.h"
#include "shop/store/db.h"
#include "shop/ucp/ucp.h"

namespace shop::ucp {

namespace rpc = base::jsonrpc;
using base::mcp::Exchange;
using base::mcp::Reply;
using base::mcp::RpcError;

namespace {

// tool() puts this description on the "meta" property of each tool it builds.
const char* const kMetaText =
    R"(UCP request metadata, e.g. {"ucp-agent":{"profile":"https://..."},"idempotency-key":"..."})";
// Shared by create_checkout and update_checkout. Their schema types "checkout" as a bare object,
// so this text is the one place where a client learns the inner fields; keep it in step with what
// the operations accept.
const char* const kCheckoutText =
    R"(UCP checkout: line_items [{item:{id}, quantity}], buyer {first_name, last_name, email, phone_number}, fulfillment {methods:[{type:"shipping", destinations:[postal address], groups:[{selected_option_id}]}]}, "com.brevak.vendara.booking" {start:"2026-11-21T10:00"} for services)";
const char* const kOneRequest = "send one JSON-RPC 2.0 request (batches are not supported)";

// Builds one entry of the tools/list answer. "meta" goes in first and the tool's own properties
// follow in their given order; a property also named "meta" would replace it. "meta" is optional
// to the client unless the caller names it in `required`.
base::OrderedJson tool(const char* name, const char* desc, base::OrderedJson props, std::vector<std::string> required) {
  base::OrderedJson p = base::OrderedJson::object();
  p["meta"] = {{"type", "object"}, {"description", kMetaText}};
  for (auto& [k, v] : props.items()) p[k] = v;
  base::OrderedJson schema = base::OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = p;
  schema["required"] = required;
  base::OrderedJson t = base::OrderedJson::object();
  t["name"] = name;
  t["description"] = desc;
  t["inputSchema"] = schema;
  return t;
}

// The schema has no "properties", so the shape of the object is told in prose only and a schema
// check would let any object through.
base::OrderedJson obj(const char* desc) {
  base::OrderedJson o = base::OrderedJson::object();
  o["type"] = "object";
  o["description"] = desc;
  return o;
}

base::OrderedJson str() { return {{"type", "string"}}; }

// What a tool call reads of its arguments.
struct Args {
  // A checkout id for the checkout tools, an order id for get_order. readCall reads the same
  // fields whatever the tool, and does not check them against the tool's required list.
  std::string id;          // "id"
  // Passed on by get_order alone, as is the buyer: either can tie the caller to the order.
  std::string checkoutID;  // "checkout_id"
  std::string checkout;    // the exact text of "checkout"; "" when absent or null
  std::string catalog;     // the exact text of "catalog"; "" when absent or null
  Buyer buyer;             // "buyer"
  std::string base;        // the link base of the request
};

// One tool: its name and the operation it runs.
struct Op {
  const char* name;
  // A plain function pointer, so the table's lambdas cannot capture; the endpoint comes in as an
  // argument instead.
  base::Result<base::OrderedJson> (*run)(Endpoint& e, const Args& a);
};

// Brings the operations that return base::Json to the type the table shares. An error passes
// through unchanged, so that Run can still recognise a UcpErr in it.
base::Result<base::OrderedJson> sorted(base::Result<base::Json> x) {
  if (!x.ok()) return x.error();
  return base::OrderedCopy(*x);
}

// The names must match those in mcpTools(), which is a separate list: a tool found only there
// would be advertised but answered as unknown, and one found only here would run but never be
// listed. The table is static, so Find can hand out pointers into it.
const Op kOps[] = {
    {"search_catalog", [](Endpoint& e, const Args& a) { return sorted(e.search(a.catalog, a.base)); }},
    {"create_checkout", [](Endpoint& e, const Args& a) { return e.create(a.checkout, a.base); }},
    {"get_checkout", [](Endpoint& e, const Args& a) { return e.get(a.id, a.base); }},
    {"update_checkout", [](Endpoint& e, const Args& a) { return e.update(a.id, a.checkout, a.base); }},
    {"complete_checkout", [](Endpoint& e, const Args& a) { return e.complete(a.id, a.checkout, a.base); }},
    {"cancel_checkout", [](Endpoint& e, const Args& a) { return e.cancel(a.id, a.base); }},
    {"get_order", [](Endpoint& e, const Args& a) { return sorted(e.order(a.id, a.checkoutID, a.base, a.buyer)); }},
};

// A tool's value and whether it reports a failure.
struct Value {
  base::OrderedJson value;  // the result or the UCP error body
  // A failed operation still travels as a JSON-RPC result with this flag set, not as a JSON-RPC
  // error.
  bool isError = false;     // "isError"
};

using Calls = base::mcp::CallSteps<const Op*, Value, Args>;

// The exact text of the member of `obj` (decoded from `text`) at `member`;
// "" when there is none. The reader may have found it under another letter
// case, so the key is the one it stands under.
std::string rawOf(std::string_view text, const base::Json& obj, const base::Json* member) {
  // A JSON null counts as absent, so "checkout": null gives the operation the same empty body as
  // leaving it out.
  if (member == nullptr || member->is_null() || !obj.is_object()) return {};
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // Compares addresses, not values: `member` must point into `obj` itself, and a copy would
    // never match. If the client wrote "Checkout", it.key() is "Checkout", and that spelling is
    // what the search of the raw text needs.
    if (&*it == member) return std::string(rpc::RawMember(text, it.key()).value_or(""));
  }
  return {};
}

// Reads the params of tools/call; the operations get the raw texts of the
// "checkout" and "catalog" values as their bodies, as REST gives them.
std::optional<RpcError> readCall(const Exchange& ex, Calls::Call& call) {
  const RpcError invalid{rpc::kInvalidParams, "invalid params"};
  const base::Json& p = ex.Params();
  if (!p.is_object()) return invalid;  // absent params too
  base::RecordReader rd(p);
  rd.String("name", &call.Name);
  base::RecordReader args = rd.Object("arguments");
  Args& a = call.Extra;
  args.String("id", &a.id);
  args.String("checkout_id", &a.checkoutID);
  // A throwaway target for both reads; the operations get the raw text cut out below, not this
  // decoded value.
  base::Json any;
  args.Any("checkout", &any);
  args.Any("catalog", &any);
  base::RecordReader b = args.Object("buyer");
  b.String("first_name", &a.buyer.FirstName);
  b.String("last_name", &a.buyer.LastName);
  b.String("email", &a.buyer.Email);
  b.String("phone_number", &a.buyer.Phone);
  // Checked once, after all the reads. On failure `call` may be partly filled, and the returned
  // error stands in its place.
  if (!rd.ok()) return invalid;
  if (args.present()) {
    // Descends one level at a time, from body to params to arguments to member, pairing each text
    // with the value decoded from it. With arguments {"id":"c1","checkout":{"n":1.0}}, a.checkout
    // becomes {"n":1.0}, with the number spelled as sent.
    const std::string_view params = rpc::RawMember(ex.body, "params").value_or("");
    const std::string arguments = rawOf(params, p, args.value());
    a.checkout = rawOf(arguments, *args.value(), args.Member("checkout").value());
    a.catalog = rawOf(arguments, *args.value(), args.Member("catalog").value());
  }
  // Scheme and host only, with no trailing slash.
  a.base = (ex.req.TLS() ? "https://" : "http://") + ex.req.Host();
  return std::nullopt;
}

}  // namespace

// Describes the tools to clients; calls are dispatched through kOps instead. The list is built
// afresh on each call and tools/list returns it whole, without paging.
base::OrderedJson mcpTools() {
  base::OrderedJson tools = base::OrderedJson::array();
  auto props = [](std::initializer_list<std::pair<const char*, base::OrderedJson>> kv) {
    base::OrderedJson o = base::OrderedJson::object();
    for (auto& [k, v] : kv) o[k] = v;
    return o;
  };
  tools.push_back(tool("search_catalog",
                       "Search the shop's products and services (price, stock, photo, free booking times).",
                       props({{"catalog", obj("{query, filters:{price:{min,max}}, pagination:{limit, cursor}}; amounts in minor units")}}),
                       {"catalog"}));
  tools.push_back(tool("create_checkout", "Start a checkout session.", props({{"checkout", obj(kCheckoutText)}}), {"checkout"}));
  tools.push_back(tool("get_checkout", "Get a checkout session.", props({{"id", str()}}), {"id"}));
  tools.push_back(tool("update_checkout",
                       "Replace a checkout's line items, and buyer, fulfillment or booking when given.",
                       props({{"id", str()}, {"checkout", obj(kCheckoutText)}}), {"id", "checkout"}));
  // Only "id" is required: without "checkout" the operation receives an empty body.
  tools.push_back(tool("complete_checkout",
                       "Place the order. Payment is offline: the result carries the order id, invoice and how to pay; "
                       "it stays unpaid until the shop confirms the payment.",
                       props({{"id", str()},
                              {"checkout", obj("optional {payment:{instruments:[{id, handler_id, type}]}} naming one of "
                                               "the shop's handlers")}}),
                       {"id"}));
  tools.push_back(tool("cancel_checkout", "Cancel a checkout session that is not completed.", props({{"id", str()}}), {"id"}));
  // The choice between phone, email and checkout_id cannot be put in a plain required list, so the
  // schema demands only "id" and the description tells the rest.
  tools.push_back(tool("get_order",
                       "Get an order placed through this endpoint. Besides id, give the buyer's phone_number or email, "
                       "or the checkout_id it came from.",
                       props({{"id", str()},
                              {"checkout_id", str()},
                              {"buyer", obj("{phone_number} or {email} used at checkout")}}),
                       {"id"}));
  return tools;
}

// Serves one POST. The method table answers ping, initialize and tools/list directly; tools/call
// goes through the steps in `calls`: readCall fills Args, Find picks the Op, Run executes it on
// this endpoint and Encode shapes the result.
void Endpoint::mcp(base::Request& r, base::Response& w) {
  Calls calls;
  calls.Read = readCall;
  // The match is exact, including letter case. An unknown name is a successful lookup with an
  // empty optional, which keeps it apart from a lookup that failed.
  calls.Find = [](const Exchange&, const std::string& name) -> base::Result<std::optional<const Op*>> {
    for (const Op& op : kOps) {
      if (name == op.name) return std::optional<const Op*>(&op);
    }
    return std::optional<const Op*>();
  };
  calls.Unknown = "unknown tool: ";
  calls.Run = [this](const base::Context&, Calls::Call& call) {
    base::mcp::Ran<Value> ran;
    // `out` must outlive the branches below, since `u` points into its error.
    base::Result<base::OrderedJson> out = call.Tool->run(*this, call.Extra);
    if (out.ok()) {
      ran.Result = Value{std::move(*out), false};
    } else if (const UcpErr* u = out.error().As<UcpErr>()) {
      // The rate limit is the protocol's to report, not a tool result.
      if (u->Status == 429) ran.Rpc = RpcError{-32000, u->Msg};
      else ran.Result = Value{u->body(), true};
    } else {
      // An error that is not a UcpErr is wrapped as a 500, so clients see one error shape for
      // every failed operation.
      ran.Result = Value{UcpErr(500, "internal_error", "", out.error().message()).body(), true};
    }
    return ran;
  };
  calls.Failed = [](std::string text) { return Value{UcpErr(500, "internal_error", "", text).body(), true}; };
  // Sends the value twice, as structuredContent and as JSON text in "content", so clients that
  // read only text blocks get the same data. A failure's UCP body is sent the same way.
  calls.Encode = [](const base::Context&, Calls::Call&, Value& v) {
    base::OrderedJson text = base::OrderedJson::object();
    text["type"] = "text";
    text["text"] = base::Marshal(v.value);
    base::OrderedJson res = base::OrderedJson::object();
    res["structuredContent"] = v.value;
    res["content"] = base::OrderedJson::array({std::move(text)});
    res["isError"] = v.isError;
    return base::mcp::Encoded{std::move(res), v.isError};
  };

  base::mcp::ServerConfig c;
  c.JsonOnly = false;  // the endpoint's guard has checked the media type
  c.RequireMethod = true;
  c.Refuse.Read = {413, rpc::kInvalidRequest, "request too large"};
  // Copies the refusal set just above, so it has to come after it; Malformed takes Batch's in the
  // same way.
  c.Refuse.TooLarge = c.Refuse.Read;
  c.Refuse.Batch = {400, rpc::kParseError, kOneRequest};
  c.Refuse.Malformed = c.Refuse.Batch;
  // The handlers capture `this` and `calls` by reference. That holds because ServePost runs, and
  // the server holding them is destroyed, before this function returns.
  c.Methods = {
      {"ping", [](Exchange&) { return Reply::Of(base::OrderedJson::object()); }},
      {"initialize",
       [this](Exchange& ex) {
         std::string version;
         // Params may be absent here, unlike in tools/call; the version then stays empty and the
         // default below applies.
         if (ex.msg.Params) {
           base::RecordReader rd(*ex.msg.Params);
           rd.String("protocolVersion", &version);
         }
         // A listed version is echoed, so "2025-06-18" stays as it is; anything else, such as ""
         // or "abc", is answered with "2025-11-25", and the client decides whether to go on.
         if (version != "2025-11-25" && version != "2025-06-18" && version != "2025-03-26") version = "2025-11-25";
         base::OrderedJson res = base::OrderedJson::object();
         res["protocolVersion"] = version;
         res["capabilities"] = {{"tools", {{"listChanged", false}}}};
         res["serverInfo"] = {{"name", "vendara-ucp"}, {"version", std::string(ucpVersion)}};
         // The shop name is read from the store at each initialize, so a changed name shows up at
         // the next one.
         res["instructions"] = "UCP 2026-08-25 shopping tools for " + d_.S->Get("shop_name") +
                               ". search_catalog, then create_checkout / update_checkout until status is "
                               "ready_for_complete, then complete_checkout. Payment is offline (UPI, bank transfer or "
                               "payment link); the shop confirms it by hand.";
         return Reply::Of(res);
       }},
      {"tools/list", [](Exchange&) { return Reply::Of({{"tools", mcpTools()}}); }},
      {"tools/call", [&calls](Exchange& ex) { return base::mcp::ServeToolCall(calls, ex); }},
  };
  c.Unknown = [](const std::string& m) { return RpcError{rpc::kMethodNotFound, "method not found: " + m}; };
  base::mcp::Server(std::move(c)).ServePost(r.Ctx(), r, w);
}

}  // namespace shop::ucp
