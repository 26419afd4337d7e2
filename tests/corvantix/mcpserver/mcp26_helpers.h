// Requests of revision 2026-07-28 for the endpoint tests: the body with its
// "_meta", the headers a correct client sends, one POST through ServeHTTP,
// and the tools the call tests serve.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/http/http_server.h"
#include "base/json/json.h"
#include "corvantix/mcpserver/endpoint.h"
#include "corvantix/run/pending.h"

namespace corvantix::test26 {

using base::Json;

// What ServeHTTP answered.
struct Ans {
  int status = 0;         // HTTP status
  std::string body;       // body bytes
  Json json;              // parsed body; null when not JSON
  base::Headers headers;  // response headers

  // A response header, "" when absent.
  std::string header(const std::string& k) const {
    auto it = headers.find(k);
    return it == headers.end() ? "" : it->second;
  }
  // The result object of a success.
  const Json& result() const { return json["result"]; }
};

// The params' "_meta" of a client: its revision and, with `elicit`, the
// elicitation capability.
inline Json meta26(bool elicit = true) {
  Json m = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}};
  if (elicit) m["io.modelcontextprotocol/clientCapabilities"] = {{"elicitation", Json::object()}};
  return m;
}

// A request body: `params` with "_meta" added (unless it has one).
inline std::string body26(const std::string& method, Json params = Json::object(), const Json& id = 1,
                          bool elicit = true) {
  if (!params.contains("_meta")) params["_meta"] = meta26(elicit);
  return base::Marshal(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
}

// The headers a correct client sends with `method` ("Mcp-Name" given when
// not empty).
inline base::Headers headers26(const std::string& method, const std::string& name = "") {
  base::Headers h;
  h.emplace("Host", "127.0.0.1:9");
  h.emplace("Content-Type", "application/json");
  h.emplace("MCP-Protocol-Version", "2026-07-28");
  h.emplace("Mcp-Method", method);
  if (!name.empty()) h.emplace("Mcp-Name", name);
  return h;
}

// One request through ServeHTTP.
inline Ans serveHTTP(MCPHTTPHandler& h, const std::string& method, const std::string& body, const base::Headers& hd) {
  base::Request req(method, "/mcp", hd, body, "127.0.0.1:5", base::Background());
  base::Response res;
  h.ServeHTTP(req, res);
  Ans a;
  a.status = res.Status();
  a.body = res.BodyText();
  auto p = base::Parse(a.body);
  if (p.ok()) a.json = *p;
  a.headers = res.AllHeaders();
  return a;
}

// A correct POST of `method` with `params`.
inline Ans post26(MCPHTTPHandler& h, const std::string& method, Json params = Json::object(), bool elicit = true) {
  std::string name;
  const char* key = method == "resources/read" ? "uri" : "name";
  if (params.contains(key) && params[key].is_string()) name = params[key].get<std::string>();
  return serveHTTP(h, "POST", body26(method, params, 1, elicit), headers26(method, name));
}

// "tools/call" of `tool` with `args` and, when given, the state token and
// the input responses.
inline Ans call26(MCPHTTPHandler& h, const std::string& tool, Json args = Json::object(), Json state = nullptr,
                  Json responses = nullptr, bool elicit = true) {
  Json params = {{"name", tool}, {"arguments", args}};
  if (!state.is_null()) params["requestState"] = state;
  if (!responses.is_null()) params["inputResponses"] = responses;
  return post26(h, "tools/call", params, elicit);
}

// The text of a tool result's first content item.
inline std::string text(const Ans& a) {
  const Json& c = a.result()["content"];
  return c.is_array() && !c.empty() ? c[0].value("text", "") : "";
}

// A tool that answers "echo:" and its arguments.
inline Tool echoTool(std::string name = "echo", std::atomic<int>* runs = nullptr) {
  Tool t;
  t.Name = std::move(name);
  t.Description = "echoes";
  t.Source = "native";
  t.InputSchema = Json::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})");
  t.Execute = [runs](const Json& args, const ToolContext*) -> base::Result<ToolResult> {
    if (runs != nullptr) ++*runs;
    ToolResult r;
    r.Output = "echo:" + base::Marshal(args);
    return r;
  };
  return t;
}

// A tool that asks `prompt` (request id "q1", kind "question", a schema
// with one text field) until it is given an answer, then reports it as
// "answer <id> ok=<0|1> <data> <reason>".
inline Tool askTool(std::string name = "ask") {
  Tool t;
  t.Name = std::move(name);
  t.Description = "asks";
  t.Source = "native";
  t.Execute = [](const Json&, const ToolContext* tc) -> base::Result<ToolResult> {
    if (tc == nullptr || tc->Answer == nullptr) {
      Request q;
      q.ID = "q1";
      q.Kind = "question";
      q.Prompt = "Colour?";
      q.Data = {{"schema", {{"type", "object"}, {"properties", {{"colour", {{"type", "string"}}}}}}}};
      return Pending(q);
    }
    const Answer& a = *tc->Answer;
    ToolResult r;
    r.Output = "answer " + a.ID + " ok=" + (a.Ok ? "1 " : "0 ") + base::Marshal(a.Data) + " " + a.Reason;
    return r;
  };
  return t;
}

}  // namespace corvantix::test26
