// What the endpoint's source files share and nothing else sees: the
// handler's tables, the context keys, and the parts each revision adds to
// the MCP core (base/mcp): its exchange, its method table and its tool-call
// steps. endpoint.cc holds the transport of the session revisions,
// dispatch.cc their methods and calls, endpoint26.cc and dispatch26.cc
// revision 2026-07-28's, local_server.cc the platform server's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http/http_server.h"
#include "base/json/json.h"
#include "base/mcp/auth.h"
#include "base/mcp/exchange.h"
#include "base/mcp/tool_call.h"
#include "corvantix/mcpserver/endpoint.h"
#include "corvantix/mcpserver/local_server.h"

namespace corvantix::inline mcpserver {

// The core's names the endpoint's files use.
namespace rpc = base::jsonrpc;
using base::mcp::Exchange;
using base::mcp::Reply;
using base::mcp::RpcError;

// Context keys of the values a request carries.
inline constexpr const char* kCtxRequest = "corvantix.mcpserver.request";
inline constexpr const char* kCtxIdentity = "corvantix.mcpserver.identity";
inline constexpr const char* kCtxSession = "corvantix.mcpserver.session";
inline constexpr const char* kCtxMeta = "corvantix.mcpserver.meta";
inline constexpr const char* kCtxHold = "corvantix.mcpserver.hold";

// The handler's tables. Streams and calls hold it by shared_ptr (or weak,
// where a stream's own callback would otherwise keep it alive).
struct MCPHTTPHandler::State {
  // One open GET stream.
  struct Stream {
    std::shared_ptr<base::PushStream> push;  // the response body
    std::deque<uint64_t> ends;               // byte offsets where queued messages end
    uint64_t written = 0;                    // bytes written so far
  };
  // The awaited response of one confirmation request: room for one.
  struct Slot {
    std::mutex mu;                      // guards msg
    std::condition_variable cv;         // signalled when msg is set or the wait is cut
    std::optional<base::Json> msg;      // the client's response
    bool cut = false;                   // the call's context ended
  };

  mutable std::mutex mu;                                 // guards the three tables
  std::map<std::string, bool> caps;                      // session -> declared elicitation
  std::map<uint64_t, Stream> streams;                    // open GET streams by number
  uint64_t nextStream = 0;                               // numbers streams
  std::map<std::string, std::shared_ptr<Slot>> pending;  // session NUL id -> slot
  std::atomic<int64_t> active{0};                        // tool calls being handled
};

// What the platform server serves instead of the toolkit.
struct MCPHTTPHandler::Platform {
  std::vector<Tool> tools;                         // the served tools, fixed
  std::function<void(const OnCallEvent&)> onCall;  // may be empty
  bool guarded = false;                            // its bearer check ran in front (BearerGuard)
};

// The state of one 2026-07-28 call between its steps.
struct Round26 {
  bool resumed = false;     // a valid state token for this tool and these arguments came back
  bool confirmed = false;   // the call is confirmed (by the token, or by this round's answer)
  base::Json responses;     // the client's input responses (an object), or null
};

// The result of a method of the host's hooks, before a revision completes it.
struct Answered {
  base::OrderedJson result;                     // when there is no error
  std::optional<base::mcp::RpcError> error;     // the error instead
};

// Each revision's parts, made once with the handler.
struct MCPHTTPHandler::Parts {
  using Calls = base::mcp::CallSteps<Tool, ToolResult>;
  using Calls26 = base::mcp::CallSteps<Tool, ToolResult, Round26>;
  using Methods = std::vector<std::pair<std::string, base::mcp::Method>>;

  base::mcp::Authentication auth;             // the host's Authenticate hook
  Calls calls;                                // tools/call of the session revisions (or the platform's)
  Calls26 calls26;                            // tools/call of revision 2026-07-28
  std::optional<base::mcp::Server> session;   // the session revisions' exchange
  std::optional<base::mcp::Server> rev2026;   // revision 2026-07-28's, when served

  // endpoint.cc: the session revisions' exchange and their transport.
  static base::mcp::ServerConfig sessionServer(MCPHTTPHandler& h);
  static bool checkSession(MCPHTTPHandler& h, base::Context* ctx, base::Response& res, const base::Request& req);
  static void initialize(MCPHTTPHandler& h, base::mcp::Exchange& ex);
  static void deliver(MCPHTTPHandler& h, const std::string& sid, const base::jsonrpc::Message& m);
  static void handleGet(MCPHTTPHandler& h, base::Context ctx, base::Request& req, base::Response& res);
  static void handleDelete(MCPHTTPHandler& h, base::Context ctx, base::Request& req, base::Response& res);
  static void refuse(MCPHTTPHandler& h, const base::Request& req, base::Response& res, const base::Error& err);

  // dispatch.cc: the session revisions' methods and calls, and what the
  // other revisions share of them.
  static Methods sessionMethods(MCPHTTPHandler& h);
  // The steps of a call that runs the tool as it is (the platform's, and
  // the session revisions' before their own steps are added).
  static Calls plainCalls(MCPHTTPHandler& h);
  static Calls sessionCalls(MCPHTTPHandler& h);
  static base::Result<std::vector<Tool>> tools(const MCPHTTPHandler& h, const base::Context& ctx);
  static base::Result<std::optional<Tool>> findTool(const MCPHTTPHandler& h, const base::Context& ctx,
                                                    const std::string& name);
  static std::optional<base::mcp::RpcError> readCall(const base::mcp::Exchange& ex, Calls::Call& call);
  static base::mcp::Ran<ToolResult> execute(const base::Context& ctx, Tool& tool, const base::Json& args,
                                            const Answer* answer);
  static ToolResult failed(std::string text);
  static std::function<base::Result<base::mcp::Decision<ToolResult>>(const base::Context&, const Tool&,
                                                                     const std::string&)>
  policy(MCPHTTPHandler& h);
  static std::function<void(const base::Context&, const Tool&, const std::string& decision, const base::Error& err,
                            const base::mcp::Told&)>
  teller(MCPHTTPHandler& h);
  static Answered listResources(const MCPHTTPHandler& h, const base::Context& ctx);
  static Answered readResource(const MCPHTTPHandler& h, const base::Context& ctx, const base::Json& params);
  static Answered listPrompts(const MCPHTTPHandler& h, const base::Context& ctx);
  static Answered getPrompt(const MCPHTTPHandler& h, const base::Context& ctx, const base::Json& params);
  static bool canElicit(const MCPHTTPHandler& h, const std::string& sid);
  static base::Result<bool> elicitConfirm(MCPHTTPHandler& h, const base::Context& ctx, base::StreamWriter& out,
                                          const std::string& sid, const std::string& message);

  // endpoint26.cc and dispatch26.cc: revision 2026-07-28.
  static base::mcp::ServerConfig server2026(MCPHTTPHandler& h);
  static bool route2026(const MCPHTTPHandler& h, const base::Request& req, const std::string& method,
                        const base::Json& meta);
  static Methods methods2026(MCPHTTPHandler& h);
  static Calls26 calls2026(MCPHTTPHandler& h);
  static MCPServerInfo info2026(const MCPHTTPHandler& h, const base::Context& ctx);
  static base::OrderedJson complete26(const MCPHTTPHandler& h, const base::Context& ctx, base::OrderedJson result,
                                      const char* resultType);

  // local_server.cc: the platform server.
  static Methods platformMethods(MCPHTTPHandler& h);
  static Calls platformCalls(MCPHTTPHandler& h);
};

using Parts = MCPHTTPHandler::Parts;

// The MCP tool object of `t` in the platform server's form (7.117's
// declaration) when `platform`, else in the endpoint's (McpWireTool).
base::OrderedJson mcpToolObject(const Tool& t, bool platform);

// The "_meta" object of a message's params; null when none.
const base::Json& paramsMeta(const base::Json& params);

// "event: message\ndata: <json>\n\n".
std::string SSEEvent(const std::string& json);

}  // namespace corvantix::mcpserver
