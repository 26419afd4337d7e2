// The MCP binding: one JSON-RPC request per POST, four methods, seven tools
// over the same operations as the REST routes. Stateless: no session id,
// no stream, no server notifications.
#include <fmt/format.h>

#include "base/json/jsonrpc.h"
#include "base/json/record.h"
#include "shop/store/db.h"
#include "shop/ucp/ucp.h"

namespace shop::ucp {

namespace rpc = base::jsonrpc;

namespace {

const char* const kMetaText =
    R"(UCP request metadata, e.g. {"ucp-agent":{"profile":"https://..."},"idempotency-key":"..."})";
const char* const kCheckoutText =
    R"(UCP checkout: line_items [{item:{id}, quantity}], buyer {first_name, last_name, email, phone_number}, fulfillment {methods:[{type:"shipping", destinations:[postal address], groups:[{selected_option_id}]}]}, "com.brevak.vendara.booking" {start:"2026-11-21T10:00"} for services)";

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

base::OrderedJson obj(const char* desc) {
  base::OrderedJson o = base::OrderedJson::object();
  o["type"] = "object";
  o["description"] = desc;
  return o;
}

base::OrderedJson str() { return {{"type", "string"}}; }

}  // namespace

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
  tools.push_back(tool("complete_checkout",
                       "Place the order. Payment is offline: the result carries the order id, invoice and how to pay; "
                       "it stays unpaid until the shop confirms the payment.",
                       props({{"id", str()},
                              {"checkout", obj("optional {payment:{instruments:[{id, handler_id, type}]}} naming one of "
                                               "the shop's handlers")}}),
                       {"id"}));
  tools.push_back(tool("cancel_checkout", "Cancel a checkout session that is not completed.", props({{"id", str()}}), {"id"}));
  tools.push_back(tool("get_order",
                       "Get an order placed through this endpoint. Besides id, give the buyer's phone_number or email, "
                       "or the checkout_id it came from.",
                       props({{"id", str()},
                              {"checkout_id", str()},
                              {"buyer", obj("{phone_number} or {email} used at checkout")}}),
                       {"id"}));
  return tools;
}

void Endpoint::mcp(base::Request& r, base::Response& w) {
  auto body = r.Body();
  if (!body.ok()) return w.Json(413, rpc::ErrorAnswer(nullptr, rpc::kInvalidRequest, "request too large"));
  auto req = rpc::ParseRequest(*body);
  if (!req.ok())
    return w.Json(400, rpc::ErrorAnswer(nullptr, rpc::kParseError,
                                        "send one JSON-RPC 2.0 request (batches are not supported)"));
  if (req->Notification()) {
    w.SetStatus(202);
    return;
  }
  const base::Json& id = *req->ID;
  const std::string& m = req->Method;
  if (m == "ping") return w.Json(200, rpc::ResultAnswer(id, base::OrderedJson::object()));
  if (m == "initialize") {
    std::string version;
    if (req->Params) {
      base::RecordReader rd(*req->Params);
      rd.String("protocolVersion", &version);
    }
    if (version != "2025-11-25" && version != "2025-06-18" && version != "2025-03-26") version = "2025-11-25";
    base::OrderedJson res = base::OrderedJson::object();
    res["protocolVersion"] = version;
    res["capabilities"] = {{"tools", {{"listChanged", false}}}};
    res["serverInfo"] = {{"name", "vendara-ucp"}, {"version", std::string(ucpVersion)}};
    res["instructions"] = "UCP 2026-08-25 shopping tools for " + d_.S->Get("shop_name") +
                          ". search_catalog, then create_checkout / update_checkout until status is "
                          "ready_for_complete, then complete_checkout. Payment is offline (UPI, bank transfer or "
                          "payment link); the shop confirms it by hand.";
    return w.Json(200, rpc::ResultAnswer(id, res));
  }
  if (m == "tools/list") {
    base::OrderedJson res = base::OrderedJson::object();
    res["tools"] = mcpTools();
    return w.Json(200, rpc::ResultAnswer(id, res));
  }
  if (m != "tools/call") return w.Json(200, rpc::ErrorAnswer(id, rpc::kMethodNotFound, "method not found: " + m));

  // tools/call
  if (!req->Params || !req->Params->is_object())
    return w.Json(200, rpc::ErrorAnswer(id, rpc::kInvalidParams, "invalid params"));
  base::RecordReader rd(*req->Params);
  std::string name, argID, checkoutID;
  rd.String("name", &name);
  auto args = rd.Object("arguments");
  args.String("id", &argID);
  args.String("checkout_id", &checkoutID);
  base::Json checkout, catalog;
  args.Any("checkout", &checkout);
  args.Any("catalog", &catalog);
  Buyer buyer;
  auto b = args.Object("buyer");
  b.String("first_name", &buyer.FirstName);
  b.String("last_name", &buyer.LastName);
  b.String("email", &buyer.Email);
  b.String("phone_number", &buyer.Phone);
  if (!rd.ok()) return w.Json(200, rpc::ErrorAnswer(id, rpc::kInvalidParams, "invalid params"));
  std::string base = (r.TLS() ? "https://" : "http://") + r.Host();
  auto raw = [](const base::Json& v) { return v.is_null() ? std::string() : base::Marshal(v); };
  auto sorted = [](base::Result<base::Json> x) -> base::Result<base::OrderedJson> {
    if (!x.ok()) return x.error();
    return base::OrderedCopy(*x);
  };
  base::Result<base::OrderedJson> out = base::Error::New("unset");
  if (name == "search_catalog") {
    out = sorted(search(raw(catalog), base));
  } else if (name == "create_checkout") {
    out = create(raw(checkout), base);
  } else if (name == "get_checkout") {
    out = get(argID, base);
  } else if (name == "update_checkout") {
    out = update(argID, raw(checkout), base);
  } else if (name == "complete_checkout") {
    out = complete(argID, raw(checkout), base);
  } else if (name == "cancel_checkout") {
    out = cancel(argID, base);
  } else if (name == "get_order") {
    out = sorted(order(argID, checkoutID, base, buyer));
  } else {
    return w.Json(200, rpc::ErrorAnswer(id, rpc::kInvalidParams, "unknown tool: " + name));
  }
  base::OrderedJson value;
  bool isError = false;
  if (!out.ok()) {
    base::Error err = out.error();
    if (const UcpErr* u = err.As<UcpErr>()) {
      if (u->Status == 429) return w.Json(200, rpc::ErrorAnswer(id, -32000, u->Msg));
      value = u->body();
    } else {
      value = UcpErr(500, "internal_error", "", err.message()).body();
    }
    isError = true;
  } else {
    value = std::move(*out);
  }
  base::OrderedJson res = base::OrderedJson::object();
  res["structuredContent"] = value;
  base::OrderedJson text = base::OrderedJson::object();
  text["type"] = "text";
  text["text"] = base::Marshal(value);
  res["content"] = base::OrderedJson::array({text});
  res["isError"] = isError;
  w.Json(200, rpc::ResultAnswer(id, res));
}

}  // namespace shop::ucp
