#include "corvantix/mcpserver/local_server.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/json/record.h"
#include "base/random.h"
#include "base/sha256.h"
#include "corvantix/mcpserver/results.h"

namespace corvantix {

namespace rpc = base::jsonrpc;

std::vector<Tool> ExposedMcpTools(const std::vector<Tool>& tools, const MCPServeConfig* cfg) {
  if (cfg == nullptr || !cfg->Tools) return tools;
  std::vector<Tool> out;
  for (const Tool& t : tools) {
    if (std::find(cfg->Tools->begin(), cfg->Tools->end(), t.Name) != cfg->Tools->end()) out.push_back(t);
  }
  return out;
}

base::OrderedJson McpToolFor(const Tool& t) {
  base::OrderedJson o = base::OrderedJson::object();
  o["name"] = t.Name;
  if (!t.Description.empty()) o["description"] = t.Description;
  o["inputSchema"] = t.InputSchema.is_null() ? base::OrderedJson::object() : base::OrderedCopy(t.InputSchema);
  if (!t.OutputSchema.is_null()) o["outputSchema"] = base::OrderedCopy(t.OutputSchema);
  o["annotations"] = base::OrderedJson::object();
  return o;
}

std::shared_ptr<MCPHTTPHandler> buildPlatformHandler(std::vector<Tool> tools, MCPHandlerConfig cfg,
                                                     std::function<void(const OnCallEvent&)> onCall) {
  auto h = std::make_shared<MCPHTTPHandler>(nullptr, std::move(cfg));
  auto p = std::make_shared<MCPHTTPHandler::Platform>();
  p->tools = std::move(tools);
  p->onCall = std::move(onCall);
  h->platform_ = std::move(p);
  return h;
}

namespace {

MCPHandlerConfig platformConfig(const MCPServeConfig* cfg) {
  MCPHandlerConfig c;
  c.Name = cfg && !cfg->Name.empty() ? cfg->Name : "corvantix";
  c.Version = cfg && !cfg->Version.empty() ? cfg->Version : "0.1.0";
  c.ProtocolVersions = {kMcpRevision20251125, kMcpRevision20250618};
  c.Stateless = true;
  return c;
}

}  // namespace

std::shared_ptr<MCPHTTPHandler> BuildMcpServer(std::vector<Tool> tools, const MCPServeConfig* cfg,
                                               std::function<void(const OnCallEvent&)> onCall) {
  return buildPlatformHandler(std::move(tools), platformConfig(cfg), std::move(onCall));
}

MCPHTTPHandler::Outcome MCPHTTPHandler::platformCall(const base::Context& ctx, const base::Json& params) {
  Outcome o;
  std::string name;
  base::Json args;  // none unless an object came
  if (!params.is_object() && !params.is_null()) {
    o.error = std::make_pair(rpc::kInvalidParams, std::string("invalid params"));
    return o;
  }
  if (params.is_object()) {
    base::RecordReader rd(params, {.keys = base::KeyMatch::kExact});
    rd.String("name", &name);
    if (!rd.ok()) {
      o.error = std::make_pair(rpc::kInvalidParams, std::string("invalid params"));
      return o;
    }
    if (auto it = params.find("arguments"); it != params.end() && it->is_object()) args = *it;
  }
  const Tool* tool = nullptr;
  for (const Tool& t : platform_->tools) {
    if (t.Name == name) {
      tool = &t;
      break;
    }
  }
  if (tool == nullptr || !tool->Execute) {
    o.error = std::make_pair(rpc::kInvalidParams, "tool not found: " + name);
    return o;
  }
  const auto start = std::chrono::steady_clock::now();
  ToolContext tc;
  tc.Ctx = ctx;
  base::Result<ToolResult> got = tool->Execute(args, &tc);
  ToolResult r;
  if (got.ok()) {
    r = std::move(*got);
  } else {
    r.Output = got.error().message();
    r.IsError = true;
  }
  if (platform_->onCall) {
    OnCallEvent ev{tool->Name, tool->Source,
                   std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
                   r.IsError};
    try {
      platform_->onCall(ev);
    } catch (...) {
      // A failing host callback must not change the call's answer.
    }
  }
  o.result = ToolResultToMcp(r);
  return o;
}

base::Handler BearerGuard(std::string token, base::Handler inner) {
  std::string want = "Bearer " + token;
  return [want = std::move(want), inner = std::move(inner)](base::Request& req, base::Response& res) {
    if (req.Path() != "/mcp") return res.Error(404, "404 page not found");
    if (!base::ConstantTimeEqual(req.Header("Authorization"), want)) {
      res.SetHeader("WWW-Authenticate", "Bearer");
      return res.Error(401, "unauthorized");
    }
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
  std::call_once(once_, [this] {
    if (srv_) srv_->Stop();
  });
  return {};
}

base::Result<GuardedMcpServer> NewGuardedMcpServer(std::vector<Tool> tools, const MCPServeConfig* cfg,
                                                   std::function<void(const OnCallEvent&)> onCall) {
  base::Result<std::string> token = base::RandomHex(32);
  if (!token.ok()) return token.error();
  MCPHandlerConfig c = platformConfig(cfg);
  // The bearer token is the check here: the guard below has run by the
  // time the endpoint sees a request.
  c.Authenticate = [](const base::Request&) -> base::Result<std::any> { return std::any(); };
  std::shared_ptr<MCPHTTPHandler> mcp = buildPlatformHandler(std::move(tools), std::move(c), std::move(onCall));
  GuardedMcpServer g;
  g.BodyLimit = mcp->BodyLimit();
  g.Handler = BearerGuard(*token, [mcp](base::Request& q, base::Response& s) { mcp->ServeHTTP(q, s); });
  g.Token = std::move(*token);
  return g;
}

base::Result<std::shared_ptr<LocalMCPServer>> AsMCPServer(const Toolkit& tk, const MCPServeConfig* cfg) {
  base::Result<GuardedMcpServer> g = NewGuardedMcpServer(ExposedMcpTools(tk.Tools(), cfg), cfg, nullptr);
  if (!g.ok()) return base::Error::Wrap("corvantix: asMcpServer: token", g.error());
  base::ServerOptions opts;
  opts.HeaderTimeout = std::chrono::seconds(10);
  opts.DefaultBodyLimit = g->BodyLimit;
  auto srv = std::make_unique<base::HttpServer>(std::move(g->Handler), opts);
  base::Result<int> port = srv->Start("127.0.0.1", 0);
  if (!port.ok()) return base::Error::Wrap("corvantix: asMcpServer: listen", port.error());
  std::shared_ptr<LocalMCPServer> out(
      new LocalMCPServer("http://127.0.0.1:" + std::to_string(*port) + "/mcp", std::move(g->Token)));
  out->srv_ = std::move(srv);
  return out;
}

}  // namespace corvantix
