// Serving a toolkit's tools to MCP clients without sessions: the platform
// server (stateless, tools only, the served list fixed when it is built)
// and AsMCPServer, a private endpoint on 127.0.0.1 behind a bearer token.
//
//   auto srv = corvantix::AsMCPServer(toolkit);
//   if (!srv.ok()) return srv.error();
//   hand (*srv)->URL and (*srv)->Token to the one process that may call
//   ...
//   (void)(*srv)->Close();
//
// The token is 32 random bytes in hex, made fresh for each server and
// never logged; requests must send "Authorization: Bearer <token>"
// (compared in constant time). Checks, in order: path "/mcp" (else 404),
// the token (else 401 with WWW-Authenticate: Bearer), POST (else 405).
//
// Thread-safety: calls are served from many threads at once; OnCall must
// accept concurrent calls. Close may be called from any thread, once or more.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "corvantix/mcpserver/endpoint.h"
#include "corvantix/tool.h"
#include "corvantix/toolkit.h"
#include "corvantix/toolkit/toolkit_sources.h"

namespace corvantix::inline mcpserver {

// What an OnCall callback of the platform server hears after each call.
struct OnCallEvent {
  std::string Name;      // the tool's name
  ToolSource Source;     // the tool's source
  int64_t Ms = 0;        // whole milliseconds the call took
  bool IsError = false;  // the result's error flag
};

// The tools to serve: `tools` in order, or, when `cfg` has a Tools list
// (an empty one included), only those it names.
std::vector<Tool> ExposedMcpTools(const std::vector<Tool>& tools, const MCPServeConfig* cfg);

// The MCP declaration of `t` on the platform server: name, description
// (left out when empty), inputSchema ({} when none), outputSchema when set,
// and empty annotations.
base::OrderedJson McpToolFor(const Tool& t);

// The platform server for `tools`: stateless, both session revisions,
// name and version from `cfg` ("corvantix", "0.1.0" by default), OnCall
// told after every call that ran. Mount it on POST routes only.
std::shared_ptr<MCPHTTPHandler> BuildMcpServer(std::vector<Tool> tools, const MCPServeConfig* cfg,
                                               std::function<void(const OnCallEvent&)> onCall);

// The platform server behind BearerGuard with a fresh token, to mount on a
// listener of one's own (the "/mcp" route of the A2A server).
struct GuardedMcpServer {
  base::Handler Handler;  // BearerGuard in front of the platform server
  std::string Token;      // the bearer token: 64 lower-case hex characters
  size_t BodyLimit = 0;   // the body limit the listener should allow
};
// Builds it for `tools` (already filtered), `cfg` (may be null) and
// `onCall`. Fails only when the random source does.
base::Result<GuardedMcpServer> NewGuardedMcpServer(std::vector<Tool> tools, const MCPServeConfig* cfg,
                                                   std::function<void(const OnCallEvent&)> onCall);

// A running private endpoint.
class LocalMCPServer {
 public:
  ~LocalMCPServer();
  LocalMCPServer(const LocalMCPServer&) = delete;
  LocalMCPServer& operator=(const LocalMCPServer&) = delete;

  // "http://127.0.0.1:<port>/mcp".
  const std::string URL;
  // The bearer token: 64 lower-case hex characters.
  const std::string Token;
  // Stops the server the first time (requests under way finish); later
  // calls do nothing. Returns no error.
  base::Error Close();

 private:
  friend base::Result<std::shared_ptr<LocalMCPServer>> AsMCPServer(const Toolkit& tk, const MCPServeConfig* cfg);
  LocalMCPServer(std::string url, std::string token);
  std::unique_ptr<base::HttpServer> srv_;   // the listener
  std::once_flag once_;                     // Close runs once
};

// Serves the toolkit's tools (ExposedMcpTools with `cfg`, which may be
// null) on a free port of 127.0.0.1 behind a fresh bearer token. Errors:
// "corvantix: asMcpServer: token: <cause>", "corvantix: asMcpServer:
// listen: <cause>".
base::Result<std::shared_ptr<LocalMCPServer>> AsMCPServer(const Toolkit& tk, const MCPServeConfig* cfg = nullptr);

// The request checks of AsMCPServer in front of `inner`, for the token
// `token` (exposed for the fuzz target and tests).
base::Handler BearerGuard(std::string token, base::Handler inner);

}  // namespace corvantix::mcpserver
