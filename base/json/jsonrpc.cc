#include "base/json/jsonrpc.h"

#include "base/json/record.h"

namespace base::jsonrpc {

Result<Request> ParseRequest(std::string_view body) {
  const Error bad = Error::New("not a JSON-RPC 2.0 request");
  auto parsed = Parse(body);
  if (!parsed.ok() || !parsed->is_object()) return bad;
  const Json& v = *parsed;
  RecordReader rd(v, {.keys = KeyMatch::kExact});
  std::string version;
  Request req;
  rd.String("jsonrpc", &version);
  rd.String("method", &req.Method);
  if (!rd.ok() || version != "2.0" || req.Method.empty()) return bad;
  if (auto it = v.find("id"); it != v.end()) req.ID = *it;
  if (auto it = v.find("params"); it != v.end()) req.Params = *it;
  return req;
}

Result<Message> ParseMessage(std::string_view body) {
  const Error bad = Error::New("not a JSON-RPC 2.0 message");
  auto parsed = Parse(body);
  if (!parsed.ok() || !parsed->is_object()) return bad;
  const Json& v = *parsed;
  RecordReader rd(v, {.keys = KeyMatch::kExact});
  std::string version;
  Message m;
  rd.String("jsonrpc", &version);
  rd.String("method", &m.Method);
  if (!rd.ok() || version != "2.0") return bad;
  auto take = [&](const char* key, std::optional<Json>* out) {
    if (auto it = v.find(key); it != v.end()) *out = *it;
  };
  take("id", &m.ID);
  take("params", &m.Params);
  take("result", &m.Result);
  take("error", &m.Error);
  return m;
}

OrderedJson ResultAnswer(const Json& id, OrderedJson result) {
  OrderedJson out = OrderedJson::object();
  out["jsonrpc"] = "2.0";
  out["id"] = OrderedCopy(id);
  out["result"] = std::move(result);
  return out;
}

OrderedJson ErrorAnswer(const Json& id, int code, std::string_view message) {
  OrderedJson out = OrderedJson::object();
  out["jsonrpc"] = "2.0";
  out["id"] = OrderedCopy(id);
  OrderedJson err = OrderedJson::object();
  err["code"] = code;
  err["message"] = std::string(message);
  out["error"] = std::move(err);
  return out;
}

}  // namespace base::jsonrpc
