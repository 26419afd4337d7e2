// Feeds any bytes to the MCP endpoint as POST bodies: the first byte picks
// the headers (session or none, revision header, content type), the rest is
// the body. Calls reach a real tool and a confirming policy whose stream is
// run to its end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "corvantix/mcpserver/endpoint.h"
#include "corvantix/toolkit.h"

namespace {

// Discards each chunk and returns true every time, so a streamed reply can be produced without
// keeping it.
struct Sink : base::StreamWriter {
  bool Write(std::string_view) override { return true; }
};

// The handler is given a pointer to tk, so tk is declared before h and is destroyed after it.
struct Target {
  corvantix::Toolkit tk;
  std::shared_ptr<corvantix::MCPHTTPHandler> h;
  std::string sid;

  Target() {
    corvantix::Tool t;
    t.Name = "echo";
    t.Source = "native";
    t.Execute = [](const base::Json& a, const corvantix::ToolContext*) -> base::Result<corvantix::ToolResult> {
      corvantix::ToolResult r;
      r.Output = base::Marshal(a);
      return r;
    };
    tk.Register(t);
    corvantix::MCPHandlerConfig c;
    c.ProtocolVersions = {"2025-11-25", "2025-06-18"};
    // Nothing answers a confirmation while the stream runs, so a longer wait would slow every
    // input that asks for one.
    c.ConfirmTimeout = std::chrono::milliseconds(1);
    c.BeforeCall = [](const base::Context&, const corvantix::Tool&, const std::string& raw) -> base::Result<corvantix::MCPDecision> {
      // The search covers the raw text, so "confirm" in a key or a value is enough to take this
      // path.
      if (raw.find("confirm") != std::string::npos) return corvantix::MCPDecision{"confirm", raw, std::nullopt};
      return corvantix::MCPDecision{};
    };
    c.ListResources = [](const base::Context&) -> base::Result<std::vector<corvantix::MCPResource>> {
      return std::vector<corvantix::MCPResource>{{"u", "n", "", "", ""}};
    };
    c.ReadResource = [](const base::Context&, const std::string& uri) -> base::Result<std::vector<corvantix::MCPResourceContent>> {
      // The URI is returned twice, so bytes from the input also pass through the encoding of the
      // reply.
      return std::vector<corvantix::MCPResourceContent>{{uri, "text/plain", uri, ""}};
    };
    c.ListPrompts = [](const base::Context&) -> base::Result<std::vector<corvantix::MCPPrompt>> {
      return std::vector<corvantix::MCPPrompt>{};
    };
    c.GetPrompt = [](const base::Context&, const std::string& name,
                     const std::map<std::string, std::string>&) -> base::Result<corvantix::MCPPromptResult> {
      return corvantix::MCPPromptResult{"", {{"user", name}}};
    };
    h = corvantix::MCPHandler(&tk, c);
    base::Response res;
    // Needs h to be set and runs before sid is known, hence no session header. Declaring
    // elicitation lets the server ask this client for confirmations.
    serve(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{"elicitation":{}}}})", false, "", &res);
    sid = res.Header("Mcp-Session-Id");
  }

  void serve(std::string body, bool withSession, std::string version, base::Response* res, std::string type = "application/json") {
    base::Headers hd;
    hd.emplace("Host", "127.0.0.1");
    hd.emplace("Content-Type", type);
    if (withSession) hd.emplace("Mcp-Session-Id", sid);
    if (!version.empty()) hd.emplace("MCP-Protocol-Version", version);
    base::Request req("POST", "/mcp", hd, std::move(body), "127.0.0.1:1", base::Background(), 1 << 20);
    h->ServeHTTP(req, *res);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Target* t = new Target();  // one endpoint for the whole run
  // An empty input has no pick byte, and size - 1 below would wrap around.
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  static const char* versions[] = {"", "2025-11-25", "2025-06-18", "1999-01-01"};
  base::Response res;
  // Pick 11 (binary 1011) sends no session, version index (11 >> 1) & 3 = 1, "2025-11-25", and the
  // charset type. Index 0 omits the version header; index 3 names a revision that is not
  // configured.
  t->serve(std::move(body), (pick & 1) == 0, versions[(pick >> 1) & 3], &res,
           (pick & 8) ? "application/json; charset=utf-8" : "application/json");
  // A reply may leave a function still to be run; unless it is called, the streaming code does not
  // execute.
  if (auto fn = res.TakeStream()) {
    Sink sink;
    fn(sink);
  }
  return 0;
}
