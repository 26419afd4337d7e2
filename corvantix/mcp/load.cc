#include "corvantix/mcp/load.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "base/threads.h"
#include "corvantix/mcp/convert.h"
#include "corvantix/mcp/jsonrpc_session.h"
#include "corvantix/mcp/mcp26_client.h"
#include "corvantix/mcp/mcp26_source.h"
#include "corvantix/mcp/oauth_remote.h"
#include "corvantix/mcp/progress.h"
#include "corvantix/mcp/token_store.h"
#include "corvantix/mcp/tools_filter.h"

namespace corvantix::mcp {
namespace {

struct HookRegistry {
  std::mutex mu;       // guards hooks
  Mcp2026Hooks hooks;  // as plugged in
};
HookRegistry& hookRegistry() {
  static HookRegistry* r = new HookRegistry();  // lives for the process: plug points are read at any time
  return *r;
}
Mcp2026Hooks currentHooks() {
  std::lock_guard<std::mutex> l(hookRegistry().mu);
  return hookRegistry().hooks;
}

InitializeParams handshakeParams() {
  InitializeParams p;
  p.ClientInfo.Name = kClientName;
  p.ClientInfo.Version = kClientVersion;
  return p;
}

std::shared_ptr<RpcSession> newSession(std::unique_ptr<Transport> t, const WaitForFunc& waitFor) {
  std::shared_ptr<RpcSession> s = RpcSession::New(std::move(t), handshakeParams());
  if (waitFor) s->SetElicitationHandler(elicitationHandler(waitFor));
  return s;
}

// Starts a stdio session (the child lives until the session is closed)
// and runs the handshake.
base::Result<std::shared_ptr<Session>> startStdio(const base::Context& ctx, std::unique_ptr<StdioTransport> t,
                                                  const WaitForFunc& waitFor, std::chrono::milliseconds limit) {
  std::shared_ptr<RpcSession> s = newSession(std::move(t), waitFor);
  if (base::Error e = s->Start(base::Background())) {
    (void)s->Close();  // closing a session that never started cannot fail
    return base::Error::Wrap("failed to start stdio client", e);
  }
  if (base::Error e = initClient(ctx, *s, limit)) {
    (void)s->Close();  // the handshake's failure is the one to report
    return e;
  }
  return std::shared_ptr<Session>(s);
}

// newRemoteClient and initClient, closing the session when the handshake fails.
base::Result<std::shared_ptr<Session>> remoteAndInit(const base::Context& ctx, const WaitForFunc& waitFor,
                                                     const std::shared_ptr<RemoteAuth>& auth,
                                                     const ServerConfig& cfg) {
  base::Result<std::shared_ptr<Session>> s = newRemoteClient(ctx, waitFor, auth, cfg);
  if (!s.ok()) return s.error();
  if (base::Error e = initClient(ctx, **s, timeout(cfg))) {
    (void)(*s)->Close();  // the handshake's failure is the one to report
    return e;
  }
  return s;
}

}  // namespace

Mcp2026Hooks SetMcp2026Hooks(Mcp2026Hooks h) {
  std::lock_guard<std::mutex> l(hookRegistry().mu);
  std::swap(h, hookRegistry().hooks);
  return h;
}

base::Error initClient(const base::Context& ctx, Session& client, std::chrono::milliseconds limit) {
  auto [tctx, cancel] = base::WithTimeout(ctx, limit);
  base::Result<InitializeResult> r = client.Initialize(tctx, handshakeParams());
  cancel();
  return r.error();
}

base::Result<std::vector<McpTool>> listTools(const base::Context& ctx, Session& client,
                                             std::chrono::milliseconds limit) {
  auto [tctx, cancel] = base::WithTimeout(ctx, limit);
  base::Result<std::vector<McpTool>> r = ListAllTools(tctx, client);
  cancel();
  return r;
}

base::Result<std::shared_ptr<Session>> newRemoteClient(const base::Context& ctx, const WaitForFunc& waitFor,
                                                       const std::shared_ptr<RemoteAuth>& auth,
                                                       const ServerConfig& cfg) {
  HttpTransportOptions o;
  o.url = cfg.URL;
  o.headers = ExpandEnvHeaders(cfg.Headers);
  if (auth != nullptr) o.headerFunc = auth->authorize;

  std::shared_ptr<RpcSession> streamable = newSession(std::make_unique<StreamableHttpTransport>(o), waitFor);
  auto [sctx, scancel] = base::WithTimeout(ctx, timeout(cfg));
  base::Error first = streamable->Start(sctx);
  scancel();
  if (!first) return std::shared_ptr<Session>(streamable);
  (void)streamable->Close();  // it never got going; its start failure is what counts

  // The event stream lives as long as the session; only the wait for its
  // endpoint is bounded, so a server that never names one cannot hang us.
  std::shared_ptr<RpcSession> sse = newSession(std::make_unique<SseTransport>(o), waitFor);
  auto [ectx, ecancel] = base::WithTimeout(ctx, timeout(cfg));
  base::Error second = sse->Start(ectx);
  ecancel();
  if (second) {
    (void)sse->Close();  // as above
    // A 401 on either way stays recognisable, so the authorization retry
    // runs even when the event stream failed for another reason.
    base::Error cause = !second.Is(ErrUnauthorized()) && first.Is(ErrUnauthorized()) ? first : second;
    return base::Error::WithCause(
        fmt::format("streamable-http failed ({}) and sse start failed: {}", first.message(), second.message()),
        cause);
  }
  return std::shared_ptr<Session>(sse);
}

base::Result<std::shared_ptr<Session>> connectServer(const base::Context& ctx, const std::string& name,
                                                     const ServerConfig& cfg, const WaitForFunc& waitFor,
                                                     std::optional<ProbeHandoff> handoff,
                                                     const std::shared_ptr<RemoteAuth>& auth) {
  std::chrono::milliseconds limit = timeout(cfg);
  if (handoff.has_value()) return startStdio(ctx, StdioTransport::Adopt(std::move(*handoff)), waitFor, limit);
  if (isRemote(cfg)) {
    base::Result<std::shared_ptr<Session>> s = remoteAndInit(ctx, waitFor, auth, cfg);
    if (s.ok() || auth == nullptr || !auth->discover || !s.error().Is(ErrUnauthorized())) return s;
    // One discovery exchange lets the authorization flow store a token;
    // then one more try.
    auto [dctx, dcancel] = base::WithTimeout(ctx, limit);
    base::Error d = auth->discover(dctx);
    dcancel();
    if (IsAuthPending(d)) return d;
    s = remoteAndInit(ctx, waitFor, auth, cfg);
    // An older server answers the discovery itself with an error; any
    // other failure there is why no token came, which a bare second 401
    // would hide.
    if (!s.ok() && d && !discoverFallback(d) && s.error().Is(ErrUnauthorized())) {
      return base::Error::WithCause(s.error().message() + " (authorization: " + d.message() + ")", s.error());
    }
    return s;
  }
  if (cfg.Command.empty()) return base::Error::New("local server " + base::Quote(name) + " has no command");
  StdioCommand cmd{cfg.Command, configuredEnvironment(cfg), cfg.Cwd};
  base::Result<std::unique_ptr<StdioTransport>> t = StdioTransport::Launch(cmd);
  if (!t.ok()) return base::Error::Wrap("failed to start stdio transport", t.error());
  return startStdio(ctx, std::move(*t), waitFor, limit);
}

namespace {

// Everything one load gathers; shared by its server tasks.
struct loadState {
  std::mutex mu;                                  // the status lock: guards the members below
  std::map<std::string, McpStatus> status;        // server -> status
  std::vector<Tool> tools;                        // imported tools in the order servers finished
  std::shared_ptr<McpConnections> conns = std::make_shared<McpConnections>();  // connected servers
  std::vector<std::function<void()>> closers;     // closes each connection, in connection order
  std::vector<std::string> skillDirs;             // non-empty skill folders of 2026 servers
  int running = 0;                                // tasks not yet finished
  std::condition_variable done;                   // signalled when a task finishes
  std::mutex reportMu;                            // serialises OnServer
  std::function<void(const McpServerResult&)> onServer;  // may be empty

  void report(McpServerResult r) {
    if (!onServer) return;
    std::lock_guard<std::mutex> l(reportMu);
    onServer(r);
  }
  void fail(const std::string& name, base::Error err) {
    {
      std::lock_guard<std::mutex> l(mu);
      status[name] = "failed";
    }
    base::Logf("[corvantix] MCP server {} failed: {}", base::Quote(name), err.message());
    report(McpServerResult{name, "failed", {}, std::move(err)});
  }
  void connected(const std::string& name, std::vector<Tool> got, mcpServerConn conn, std::function<void()> closer,
                 std::string skillDir) {
    {
      std::lock_guard<std::mutex> l(mu);
      tools.insert(tools.end(), got.begin(), got.end());
      closers.push_back(std::move(closer));
      conns->servers[name] = std::move(conn);
      if (!skillDir.empty()) skillDirs.push_back(std::move(skillDir));
      status[name] = "connected";
    }
    report(McpServerResult{name, "connected", std::move(got), {}});
  }
  void closeAll() {
    std::vector<std::function<void()>> cs;
    {
      std::lock_guard<std::mutex> l(mu);
      cs.swap(closers);
    }
    for (auto& c : cs) c();
  }
};

void connectOne(const base::Context& ctx, const std::shared_ptr<loadState>& st, const std::string& name,
                const ServerConfig& sc, const McpConnectOpts& copts) {
  Mcp2026Hooks hooks = currentHooks();
  Probe2026 pr;
  if (hooks.connect) pr = hooks.connect(ctx, name, sc, copts);
  std::chrono::milliseconds limit = timeout(sc);

  if (pr.outcome == Probe2026::Outcome::kError) {
    base::Error err = pr.err ? pr.err : base::Error::New("mcp probe failed");
    if (hooks.isAuthPending && hooks.isAuthPending(err)) err = base::Error::New("authorization pending");
    return st->fail(name, err);
  }
  if (pr.outcome == Probe2026::Outcome::kConnected && pr.server != nullptr) {
    base::Result<std::vector<Tool>> got = pr.server->Tools(ctx);
    if (!got.ok()) {
      pr.server->Close();
      return st->fail(name, got.error());
    }
    std::string dir = pr.server->SkillDir(ctx);
    std::shared_ptr<Mcp26Server> server = pr.server;
    return st->connected(name, std::move(*got), mcpServerConn{nullptr, server, limit}, [server] { server->Close(); },
                         std::move(dir));
  }

  if (pr.auth == nullptr && isRemote(sc)) pr.auth = RemoteAuthFor(sc, copts);  // no probe, or it made none
  base::Result<std::shared_ptr<Session>> client =
      connectServer(ctx, name, sc, copts.waitFor, std::move(pr.handoff), pr.auth);
  if (!client.ok()) return st->fail(name, client.error());
  std::shared_ptr<Session> s = *client;
  base::Result<std::vector<McpTool>> listed = listTools(ctx, *s, limit);
  if (!listed.ok()) {
    (void)s->Close();  // the listing's failure is the one to report
    {
      std::lock_guard<std::mutex> l(st->mu);
      st->status[name] = "failed";
    }
    base::Logf("[corvantix] MCP server {} list tools failed: {}", base::Quote(name), listed.error().message());
    return st->report(McpServerResult{name, "failed", {}, listed.error()});
  }
  std::vector<McpTool> kept = applyToolsFilter(name, *listed, sc.Tools);
  std::shared_ptr<progressRouter> router = newProgressRouter(*s);
  std::vector<Tool> tools;
  tools.reserve(kept.size());
  for (const McpTool& t : kept) tools.push_back(convertTool(name, s, limit, router, t));
  st->connected(name, std::move(tools), mcpServerConn{s, nullptr, limit}, [s] { (void)s->Close(); }, "");
}

}  // namespace

base::Result<std::shared_ptr<McpSource>> LoadMcpWithOptions(const base::Context& ctx, const corvantix::McpConfig& cfg,
                                                             const McpLoadOptions& opts) {
  base::Result<McpConfig> parsed = ParseMcpConfig(cfg);
  if (!parsed.ok()) return parsed.error();

  auto st = std::make_shared<loadState>();
  st->onServer = opts.OnServer;
  McpConnectOpts copts;
  copts.waitFor = opts.WaitFor;
  copts.tokenStore = opts.TokenStore != nullptr ? opts.TokenStore : std::make_shared<MemoryTokenStore>();
  copts.openURL = opts.OpenURL;
  copts.disabled = std::set<std::string>(opts.DisableTools.begin(), opts.DisableTools.end());

  {
    base::Threads tasks("mcp-load");
    for (const auto& [name, sc] : *parsed) {
      if (!isEnabled(sc)) {
        {
          std::lock_guard<std::mutex> l(st->mu);
          st->status[name] = "disabled";
        }
        st->report(McpServerResult{name, "disabled", {}, {}});
        continue;
      }
      {
        std::lock_guard<std::mutex> l(st->mu);
        ++st->running;
      }
      auto finished = [st] {
        std::lock_guard<std::mutex> l(st->mu);
        --st->running;
        st->done.notify_all();
      };
      base::Error e = tasks.Go([st, ctx, name = name, sc = sc, copts, finished](const base::Context&) {
        connectOne(ctx, st, name, sc, copts);
        finished();
      });
      if (e) {
        st->fail(name, e);
        finished();
      }
    }
    std::unique_lock<std::mutex> l(st->mu);
    st->done.wait(l, [&] { return st->running == 0; });
  }  // joins the finished tasks

  if (ctx.Done()) {
    st->closeAll();
    return ctx.Err();
  }
  auto src = std::make_shared<McpSource>();
  std::lock_guard<std::mutex> l(st->mu);
  src->Tools = st->tools;
  src->Status = st->status;
  src->servers = st->conns;
  src->SkillDirs = st->skillDirs;
  std::sort(src->SkillDirs.begin(), src->SkillDirs.end());
  src->close = [st] { st->closeAll(); };
  return src;
}

namespace {
// Linking this library in is what lets CreateToolkit load MCP servers.
[[maybe_unused]] const bool kPlugged = [] {
  (void)SetMcpLoader(&LoadMcpWithOptions);  // nothing was plugged in before
  (void)SetMcp2026Hooks(mcp2026Hooks());    // every server is offered revision 2026-07-28 first
  return true;
}();
}  // namespace

}  // namespace corvantix::mcp
