// The platform server: the session revisions' exchange, stateless, with
// its own method table and tool calls (Execute called directly, no policy
// or confirmation); and AsMCPServer, that server behind a bearer token on
// a port of 127.0.0.1.
#include "corvantix/mcpserver/local_server.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/mcp/auth.h"
#include "base/random.h"
#include "base/sha256.h"
#include "corvantix/mcpserver/internal.h"
#include "corvantix/mcpserver/results.h"

namespace corvantix::inline mcpserver {

std::vector<Tool> ExposedMcpTools(const std::vector<Tool>& tools, const MCPServeConfig* cfg) {
  // The pointer is tested before Tools is read, so a null cfg and a cfg whose Tools is unset both
  // serve the whole list.
  if (cfg == nullptr || !cfg->Tools) return tools;
  std::vector<Tool> out;
  for (const Tool& t : tools) {
    // Order and duplicates come from `tools`, not from the list of names: tools a, b, c with Tools
    // {"c", "a", "x"} give a, c, and the unmatched "x" is dropped without an error.
    if (std::find(cfg->Tools->begin(), cfg->Tools->end(), t.Name) != cfg->Tools->end()) out.push_back(t);
  }
  return out;
}

base::OrderedJson McpToolFor(const Tool& t) { return mcpToolObject(t, true); }

std::shared_ptr<MCPHTTPHandler> buildPlatformHandler(std::vector<Tool> tools, MCPHandlerConfig cfg,
                                                     std::function<void(const OnCallEvent&)> onCall, bool guarded) {
  auto p = std::make_shared<MCPHTTPHandler::Platform>();
  p->tools = std::move(tools);
  p->onCall = std::move(onCall);
  p->guarded = guarded;
  return std::shared_ptr<MCPHTTPHandler>(new MCPHTTPHandler(nullptr, std::move(cfg), std::move(p)));
}

// ---- its methods and calls ----

Parts::Methods Parts::platformMethods(MCPHTTPHandler& h) {
  Methods m;
  m.emplace_back("ping", [](Exchange&) { return Reply::Of(base::OrderedJson::object()); });
  // The lambda holds the handler by reference, so the handler must outlive this table. The array
  // is built again from platform_->tools on each request.
  m.emplace_back("tools/list", [&h](Exchange&) {
    base::OrderedJson arr = base::OrderedJson::array();
    for (const Tool& t : h.platform_->tools) arr.push_back(mcpToolObject(t, true));
    return Reply::Of({{"tools", std::move(arr)}});
  });
  // parts_->calls is looked up when a request runs, not when the table is built, so it need not be
  // filled in yet at this point.
  m.emplace_back("tools/call", [&h](Exchange& ex) { return base::mcp::ServeToolCall(h.parts_->calls, ex); });
  return m;
}

Parts::Calls Parts::platformCalls(MCPHTTPHandler& h) {
  Calls s = plainCalls(h);  // Execute called directly: no policy, no confirmation
  // Arguments that are no object are none.
  s.Arguments = [](const Exchange& ex, Calls::Call& call) -> base::mcp::ArgsOutcome<ToolResult> {
    const base::Json& p = ex.Params();
    auto it = p.is_object() ? p.find("arguments") : p.end();
    // A missing "arguments", or one such as [1] or "x", becomes a default Json, while {} is kept
    // as an empty object. find runs only on an object.
    call.Args = p.is_object() && it != p.end() && it->is_object() ? *it : base::Json();
    return {};
  };
  // Tell is replaced only when there is a callback, since calling an empty std::function throws.
  // Otherwise whatever plainCalls put there stays.
  if (h.platform_->onCall) {
    s.Tell = [&h](const base::Context&, const Calls::Call& call, const base::mcp::Told& told) {
      h.platform_->onCall(OnCallEvent{call.Tool.Name, call.Tool.Source, told.Ms, told.IsError});
    };
  }
  return s;
}

// ---- the server and its guard ----

namespace {

MCPHandlerConfig platformConfig(const MCPServeConfig* cfg) {
  MCPHandlerConfig c;
  // Name and Version fall back separately: a cfg with Name "x" and no Version gives "x" and
  // "0.1.0".
  c.Name = cfg && !cfg->Name.empty() ? cfg->Name : "corvantix";
  c.Version = cfg && !cfg->Version.empty() ? cfg->Version : "0.1.0";
  c.ProtocolVersions = {kMcpRevision20251125, kMcpRevision20250618};
  c.Stateless = true;
  return c;
}

}  // namespace

std::shared_ptr<MCPHTTPHandler> BuildMcpServer(std::vector<Tool> tools, const MCPServeConfig* cfg,
                                               std::function<void(const OnCallEvent&)> onCall) {
  // The false records that no guard from here stands in front of this handler; NewGuardedMcpServer
  // builds the same one with true.
  return buildPlatformHandler(std::move(tools), platformConfig(cfg), std::move(onCall), false);
}

base::Handler BearerGuard(std::string token, base::Handler inner) {
  auto auth = std::make_shared<base::mcp::Authentication>();
  // The scheme and the space are part of the compared text, so for token "abc" the header must be
  // exactly "Bearer abc"; "abc" alone is refused.
  auth->Check = [want = "Bearer " + token](const base::Request& req) -> base::Result<std::any> {
    if (!base::ConstantTimeEqual(req.Header("Authorization"), want)) return base::Error::New("unauthorized");
    return std::any();
  };
  // The error's own text is not used, so each refusal reads the same to the caller.
  auth->Refuse = [](const base::Request&, base::Response& res, const base::Error&) {
    res.SetHeader("WWW-Authenticate", "Bearer");
    res.Error(401, "unauthorized");
  };
  return [auth, inner = std::move(inner)](base::Request& req, base::Response& res) {
    if (req.Path() != "/mcp") return res.Error(404, "404 page not found");
    base::Context ctx = req.Ctx();
    // This runs before the method test, so a GET without the token gets 401 and only one with it
    // gets 405.
    if (!base::mcp::Authenticate(*auth, req, res, &ctx)) return;
    if (req.Method() != "POST") {
      res.SetHeader("Allow", "POST");
      return res.Error(405, "method not allowed");
    }
    inner(req, res);
  };
}

LocalMCPServer::LocalMCPServer(std::string url, std::string token) : URL(std::move(url)), Token(std::move(token)) {}

LocalMCPServer::~LocalMCPServer() { (void)Close(); }  // Close reports nothing

base::Error LocalMCPServer::Close() {
  // The destructor calls Close too; after an explicit Close that second call does nothing. A
  // thread that arrives while the first is still stopping the server waits for it to finish.
  std::call_once(once_, [this] {
    // srv_ stays null until AsMCPServer hands the listener over.
    if (srv_) srv_->Stop();
  });
  return {};
}

base::Result<GuardedMcpServer> NewGuardedMcpServer(std::vector<Tool> tools, const MCPServeConfig* cfg,
                                                   std::function<void(const OnCallEvent&)> onCall) {
  base::Result<std::string> token = base::RandomHex(32);
  if (!token.ok()) return token.error();
  // The bearer token is the check here: the guard has run by the time the
  // endpoint sees a request.
  std::shared_ptr<MCPHTTPHandler> mcp =
      buildPlatformHandler(std::move(tools), platformConfig(cfg), std::move(onCall), true);
  GuardedMcpServer g;
  g.BodyLimit = mcp->BodyLimit();
  // The token is copied here and moved out on the next line; in the other order the guard would be
  // built from a moved-from string. The lambda's shared pointer keeps the platform handler alive
  // as long as the guard.
  g.Handler = BearerGuard(*token, [mcp](base::Request& q, base::Response& s) { mcp->ServeHTTP(q, s); });
  g.Token = std::move(*token);
  return g;
}

base::Result<std::shared_ptr<LocalMCPServer>> AsMCPServer(const Toolkit& tk, const MCPServeConfig* cfg) {
  // The filtering has to happen here, because NewGuardedMcpServer serves the tools it is given and
  // takes only the name and version from cfg.
  base::Result<GuardedMcpServer> g = NewGuardedMcpServer(ExposedMcpTools(tk.Tools(), cfg), cfg, nullptr);
  if (!g.ok()) return base::Error::Wrap("corvantix: asMcpServer: token", g.error());
  base::ServerOptions opts;
  opts.HeaderTimeout = std::chrono::seconds(10);
  opts.DefaultBodyLimit = g->BodyLimit;
  auto srv = std::make_unique<base::HttpServer>(std::move(g->Handler), opts);
  // Port 0 lets the system pick a free port. Start returns the one chosen, which is why the URL
  // can only be built afterwards.
  base::Result<int> port = srv->Start("127.0.0.1", 0);
  if (!port.ok()) return base::Error::Wrap("corvantix: asMcpServer: listen", port.error());
  // The constructor is private and open to this friend function, so make_shared could not call it.
  std::shared_ptr<LocalMCPServer> out(
      new LocalMCPServer("http://127.0.0.1:" + std::to_string(*port) + "/mcp", std::move(g->Token)));
  // From here the returned object owns the running listener, and dropping its last reference stops
  // it.
  out->srv_ = std::move(srv);
  return out;
}

}  // namespace corvantix::mcpserver
