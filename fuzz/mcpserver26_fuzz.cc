// Feeds any bytes to the endpoint's revision 2026-07-28 path. The input is
// "<flags><Mcp-Method>\n<Mcp-Name>\n<MCP-Protocol-Version>\n<body>": the
// flags byte picks the handler (this revision alone or beside the session
// revisions; with or without authentication) and the content type; the
// three lines are header values (a missing line leaves its header out).
// A reply that asks for input is answered once more with its own state
// token and an accepted response, so signed tokens are read back too.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvantix/mcpserver/endpoint.h"
#include "corvantix/run/pending.h"
#include "corvantix/toolkit.h"

namespace {

using base::Json;

struct Target {
  corvantix::Toolkit tk;
  std::shared_ptr<corvantix::MCPHTTPHandler> handlers[4];  // [alone | beside] x [open | authenticated]

  Target() {
    corvantix::Tool echo;
    echo.Name = "echo";
    echo.Source = "native";
    echo.Execute = [](const Json& a, const corvantix::ToolContext*) -> base::Result<corvantix::ToolResult> {
      corvantix::ToolResult r;
      r.Output = base::Marshal(a);
      return r;
    };
    tk.Register(echo);
    corvantix::Tool ask = echo;
    ask.Name = "ask";
    ask.Execute = [](const Json& a, const corvantix::ToolContext* tc) -> base::Result<corvantix::ToolResult> {
      if (tc != nullptr && tc->Answer != nullptr) {
        corvantix::ToolResult r;
        r.Output = base::Marshal(tc->Answer->Data);
        return r;
      }
      corvantix::Request q;
      q.ID = a.value("id", std::string("q1"));
      q.Kind = a.value("kind", std::string("question"));
      q.URL = a.value("url", std::string());
      q.Prompt = "?";
      if (a.contains("schema")) q.Data = {{"schema", a["schema"]}};
      return corvantix::Pending(q);
    };
    tk.Register(ask);
    for (int i = 0; i < 4; ++i) {
      corvantix::MCPHandlerConfig c;
      c.ProtocolVersions = (i & 1) ? std::vector<std::string>{"2026-07-28", "2025-11-25"}
                                   : std::vector<std::string>{"2026-07-28"};
      c.BeforeCall = [](const base::Context&, const corvantix::Tool&,
                        const std::string& raw) -> base::Result<corvantix::MCPDecision> {
        if (raw.find("deny") != std::string::npos) return corvantix::MCPDecision{"deny", raw, std::nullopt};
        if (raw.find("confirm") != std::string::npos) return corvantix::MCPDecision{"confirm", raw, std::nullopt};
        return corvantix::MCPDecision{};
      };
      c.ListResources = [](const base::Context&) -> base::Result<std::vector<corvantix::MCPResource>> {
        return std::vector<corvantix::MCPResource>{{"u", "n", "", "", ""}};
      };
      c.ReadResource = [](const base::Context&,
                          const std::string& uri) -> base::Result<std::vector<corvantix::MCPResourceContent>> {
        return std::vector<corvantix::MCPResourceContent>{{uri, "text/plain", uri, ""}};
      };
      c.ListPrompts = [](const base::Context&) -> base::Result<std::vector<corvantix::MCPPrompt>> {
        return std::vector<corvantix::MCPPrompt>{};
      };
      if (i & 2) {
        c.Authenticate = [](const base::Request& r) -> base::Result<std::any> {
          if (r.Header("Mcp-Name").empty()) return base::Error::New("no");
          return std::any(r.Header("Mcp-Name"));
        };
      }
      handlers[i] = corvantix::MCPHandler(&tk, c);
    }
  }
};

// The next line of `rest`; nullopt when no line end is left.
std::optional<std::string> line(std::string_view* rest) {
  size_t nl = rest->find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string v(rest->substr(0, nl));
  rest->remove_prefix(nl + 1);
  return v;
}

base::Response serve(corvantix::MCPHTTPHandler& h, const base::Headers& hd, std::string body) {
  base::Request req("POST", "/mcp", hd, std::move(body), "127.0.0.1:1", base::Background(), 1 << 20);
  base::Response res;
  h.ServeHTTP(req, res);
  return res;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target* t = new Target();  // one set of endpoints for the whole run
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  base::Headers hd;
  hd.emplace("Host", "127.0.0.1");
  hd.emplace("Content-Type", (flags & 4) ? "application/json; charset=utf-8" : "application/json");
  const char* names[] = {"Mcp-Method", "Mcp-Name", "MCP-Protocol-Version"};
  for (const char* name : names) {
    std::optional<std::string> v = line(&rest);
    if (!v) break;
    hd.emplace(name, *v);
  }
  corvantix::MCPHTTPHandler& h = *t->handlers[flags & 3];
  std::string body(rest);
  base::Response res = serve(h, hd, body);

  // Answer an input request once with the token it carried.
  base::Result<Json> reply = base::Parse(res.BodyText());
  base::Result<Json> sent = base::Parse(body);
  if (!reply.ok() || !sent.ok() || !sent->is_object()) return 0;
  const Json* result = reply->is_object() ? base::FindKey(*reply, "result") : nullptr;
  if (result == nullptr || !result->is_object() || result->value("resultType", Json()) != "input_required") return 0;
  auto reqs = result->find("inputRequests");
  auto state = result->find("requestState");
  if (reqs == result->end() || !reqs->is_object() || reqs->empty() || state == result->end()) return 0;
  Json again = *sent;
  if (!again["params"].is_object()) return 0;
  again["params"]["requestState"] = *state;
  again["params"]["inputResponses"] = {
      {reqs->begin().key(), {{"action", "accept"}, {"content", {{"confirm", true}, {"v", 1}}}}}};
  (void)serve(h, hd, base::Marshal(again));  // the second reply is not checked, only survived
  return 0;
}
