// Loading MCP servers: `LoadMcpWithOptions` connects every enabled server
// of a configuration at the same time, imports its tools and records one
// status per server ("connected", "failed", "disabled"). A server that
// cannot be connected is a status, an OnServer report and a log line
// ("[corvantix] MCP server %q failed: %v"), never a failure of the load.
//
// Each server is first offered to the revision-2026-07-28 probe (the hooks
// of mcp26_source.h, plugged in with the loader; with none plugged in every
// server falls back) and otherwise connected on the older revisions through our
// own session (jsonrpc_session.h): a child process over stdio, or an HTTP
// endpoint through streamable HTTP and then HTTP+SSE.
//
// Closing the source (`close` of McpSource, the toolkit's Close) closes
// every connection in the order they were made, which ends every child
// process of the local servers.
//
// Thread-safety: a load runs one thread per enabled server and returns
// once all have finished; the returned source's close function and its
// connections may be used from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "corvantix/mcp/config.h"
#include "corvantix/mcp/elicitation.h"
#include "corvantix/mcp/http_transport.h"
#include "corvantix/mcp/session.h"
#include "corvantix/mcp/stdio_transport.h"
#include "corvantix/toolkit.h"
#include "corvantix/toolkit/toolkit_sources.h"

namespace corvantix::mcp {

// The outcome of one server of a load, as OnServer receives it.
struct McpServerResult {
  std::string Name;         // the server's configured name
  McpStatus Status;         // "connected", "failed" or "disabled"
  std::vector<Tool> Tools;  // its imported tools; none unless connected
  base::Error Err;          // why it failed; empty unless failed
};

// A server connected on revision 2026-07-28, as the loader and the resource
// tools use it (that module implements it).
class Mcp26Server {
 public:
  virtual ~Mcp26Server() = default;
  // The server's tools as toolkit tools.
  virtual base::Result<std::vector<Tool>> Tools(const base::Context& ctx) = 0;
  // Downloads the skills the server announced; their folder, "" for none.
  // Never fails the server.
  virtual std::string SkillDir(const base::Context& ctx) = 0;
  // One request ("resources/list", "resources/read") and its result object.
  virtual base::Result<base::Json> Call(const base::Context& ctx, const std::string& method,
                                        const base::Json& params) = 0;
  // Ends the connection.
  virtual void Close() = 0;
};

// The authorization state of one remote server, as the older connection
// uses it (made by the probe; the authorization module fills it).
struct RemoteAuth {
  // Sets the "Authorization" header for a request to the server's URL
  // when there is a token for it; may be empty.
  HeaderFunc authorize;
  // One "server/discover" exchange through a revision-2026-07-28 client
  // with this state, which runs the authorization flow on a 401; empty
  // when that module is not there.
  std::function<base::Error(const base::Context& ctx)> discover;
};

// What each server's attempt receives.
struct McpConnectOpts {
  WaitForFunc waitFor;                          // answers elicitations and input requests; may be empty
  std::shared_ptr<corvantix::TokenStore> tokenStore;  // never null here
  std::function<base::Error(const std::string&)> openURL;  // opens an authorization page; may be empty
  std::set<std::string> disabled;               // full tool names not to offer (2026 servers)
};

// The outcome of the revision-2026-07-28 probe of one server.
struct Probe2026 {
  enum class Outcome { kConnected, kFallBack, kError };
  Outcome outcome = Outcome::kFallBack;    // what happened
  std::shared_ptr<Mcp26Server> server;     // kConnected: the connection
  std::shared_ptr<RemoteAuth> auth;        // kFallBack of a remote server: its authorization state; may be null
  std::optional<ProbeHandoff> handoff;     // kFallBack of a local server: the running child; may be unset
  base::Error err;                         // kError: why
};

// What the revision-2026-07-28 module plugs in.
struct Mcp2026Hooks {
  // The probe (connect2026); empty: every server falls back.
  std::function<Probe2026(const base::Context&, const std::string& name, const ServerConfig&, const McpConnectOpts&)>
      connect;
  // Whether an error is an authorization pause; empty: none is.
  std::function<bool(const base::Error&)> isAuthPending;
};
// Plugs the hooks in; returns the previous ones.
Mcp2026Hooks SetMcp2026Hooks(Mcp2026Hooks h);

// One connected server of a source.
struct mcpServerConn {
  std::shared_ptr<Session> client;    // the session of a server on the older revisions
  std::shared_ptr<Mcp26Server> v26;   // a server on revision 2026-07-28; exactly one of the two is set
  std::chrono::milliseconds timeout;  // the server's time limit
};

// The connected servers of one load by name: what McpSource::servers holds.
struct McpConnections {
  std::map<std::string, mcp::mcpServerConn> servers;  // filled once by the load
};

// The client's identity in the handshake.
inline constexpr const char* kClientName = "corvantix";
inline constexpr const char* kClientVersion = "0.1.0";

// Loads the servers of `cfg`; fails only when the configuration does not
// read, or with the context's error when it ends during the load (every
// connection made is then closed).
base::Result<std::shared_ptr<McpSource>> LoadMcpWithOptions(const base::Context& ctx, const corvantix::McpConfig& cfg,
                                                             const McpLoadOptions& opts);

// Connects one server on the older revisions: a started and initialised
// session. `handoff` takes over a child the probe started; `auth` (may be
// null) adds the bearer token and, on a 401, one discovery exchange that
// may authorize before one retry.
base::Result<std::shared_ptr<Session>> connectServer(const base::Context& ctx, const std::string& name,
                                                     const ServerConfig& cfg, const WaitForFunc& waitFor,
                                                     std::optional<ProbeHandoff> handoff,
                                                     const std::shared_ptr<RemoteAuth>& auth);

// A started session with a remote server: streamable HTTP, else HTTP+SSE
// ("streamable-http failed (%v) and sse start failed: %w").
base::Result<std::shared_ptr<Session>> newRemoteClient(const base::Context& ctx, const WaitForFunc& waitFor,
                                                       const std::shared_ptr<RemoteAuth>& auth,
                                                       const ServerConfig& cfg);

// The handshake under `limit`: "2025-11-25", client "corvantix" "0.1.0".
base::Error initClient(const base::Context& ctx, Session& client, std::chrono::milliseconds limit);

// Every tool of the server (all pages) under `limit`.
base::Result<std::vector<McpTool>> listTools(const base::Context& ctx, Session& client,
                                             std::chrono::milliseconds limit);

}  // namespace corvantix::mcp

// The library's public names stay corvantix::X.
namespace corvantix {
using mcp::McpConnections;
using mcp::McpServerResult;
}  // namespace corvantix
