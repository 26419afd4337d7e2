// The MCP server endpoint: serves a toolkit's tools (and, through host
// hooks, resources and prompts) to MCP clients on one HTTP endpoint, on the
// session revisions "2025-11-25" and "2025-06-18" and, when configured, on
// the stateless revision "2026-07-28".
//
//   auto mcp = corvantix::MCPHandler(&toolkit, {.Name = "shop-tools"});
//   router.Handle("/mcp", [mcp](base::Request& q, base::Response& s) { mcp->ServeHTTP(q, s); },
//                 {.BodyLimit = mcp->BodyLimit()});
//
// Transport: `initialize` (a POST) opens a session whose id comes back in
// Mcp-Session-Id; every later POST, GET and DELETE names it. A POST carries
// one JSON-RPC message and is answered as JSON, or as an event stream when a
// confirmation request went out on it; a GET (Accept: text/event-stream)
// opens a notification stream that carries "notifications/tools/
// list_changed" (NotifyToolsChanged); a DELETE ends the session. Stateless
// mode has no sessions at all. The handler never looks at the URL path.
//
// Guard: without an Authenticate hook the endpoint asks no one for
// credentials, so it refuses (403) a Host that does not name this computer
// and an Origin of another site (a web page re-pointing its own name at this
// computer). With a hook, the host's own checks decide. Bodies must be JSON
// and at most MaxBodyBytes.
//
// Sessions of the default store are random 128-bit ids, at most
// MaxSessions at once, each ending after SessionIdle without a request.
//
// Methods: ping, tools/list, tools/call, and resources/list, resources/read,
// prompts/list, prompts/get when their hooks are set. A tool call runs the
// host's BeforeCall policy (allow, deny or confirm); a confirmation is asked
// of the client through "elicitation/create" on the call's own response
// when the client declared elicitation; OnCall hears of every call that ran
// its course.
//
// Revision 2026-07-28 (when among ProtocolVersions): every POST carries one
// self-contained request, its method and target repeated in the headers
// MCP-Protocol-Version, Mcp-Method and Mcp-Name, its revision in params
// "_meta"; no session, no stream. "server/discover" replaces initialize;
// results carry "resultType" and the server's identity under "_meta". A
// tool call that needs the client's user (a confirmation, a paused tool's
// question) answers "input_required" with input requests and a signed state
// token (state_token.h); the client repeats the call with the token and its
// answers. The server keeps nothing between those rounds.
//
// Each revision is a configuration of the MCP core (base/mcp): its exchange
// of one POSTed message, its one tool-call pipeline and its one credential
// check; internal.h lists what each revision adds.
//
// Thread-safety: ServeHTTP runs from many server threads at once; hooks and
// tools are called from those threads. NotifyToolsChanged may be called from
// any thread. The handler must outlive the server that serves it (or be held
// by it, as a shared_ptr).
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "corvantix/mcpserver/skills.h"
#include "corvantix/mcpserver/state_token.h"
#include "corvantix/tool.h"
#include "corvantix/toolkit.h"

namespace corvantix::inline mcpserver {

struct OnCallEvent;  // a call served by the platform server (local_server.h)

// The revisions this endpoint knows, in order of preference.
inline constexpr const char* kMcpRevision2026 = "2026-07-28";
inline constexpr const char* kMcpRevision20251125 = "2025-11-25";
inline constexpr const char* kMcpRevision20250618 = "2025-06-18";

// What initialize announces of the server.
struct MCPServerInfo {
  std::string Name;          // "serverInfo.name"
  std::string Title;         // "serverInfo.title", left out when empty
  std::string Version;       // "serverInfo.version"
  std::string Instructions;  // "instructions", left out when empty
};

// An error an Authenticate hook may return to choose how the request is
// refused: that status and challenge, and the body {"error":"unauthorized"}.
class MCPAuthError : public base::ErrorDetail {
 public:
  MCPAuthError(int status, std::string challenge, std::string reason)
      : Status(status), Challenge(std::move(challenge)), Reason(std::move(reason)) {}
  // Reason, or "unauthorized" when it is empty.
  std::string Text() const override { return Reason.empty() ? "unauthorized" : Reason; }
  int Status = 0;         // HTTP status; 0 means 401
  std::string Challenge;  // a WWW-Authenticate value, used when no hook gives one
  std::string Reason;     // the error's text
};

// The decision of a BeforeCall hook.
using MCPDecisionKind = std::string;
inline constexpr const char* kDecisionAllow = "allow";
inline constexpr const char* kDecisionDeny = "deny";
inline constexpr const char* kDecisionConfirm = "confirm";

// What BeforeCall answers for one call.
struct MCPDecision {
  MCPDecisionKind Kind;               // "allow" (or empty), "deny", "confirm"; others run as "allow"
  std::string Message;                // deny: the refusal; confirm: the question
  std::optional<ToolResult> Result;   // deny, or confirm that cannot be asked: the result instead
};

// What OnCall hears after a served call.
struct MCPCallEvent {
  std::string Name;           // the tool's name
  ToolSource Source;          // the tool's source
  int64_t Ms = 0;             // whole ms from the start of handling to the result
  bool IsError = false;       // the result's error flag
  base::Error Err;            // the error Execute returned; empty otherwise
  int64_t ResultBytes = 0;    // bytes of the result's JSON
  MCPDecisionKind Decision;   // "allow", the hook's kind, or "deny" when the hook failed
  std::any Identity;          // what Authenticate gave; empty without one
  std::string SessionID;      // the session; empty in stateless mode
};

// A resource the ListResources hook offers.
struct MCPResource {
  std::string URI;          // "uri"
  std::string Name;         // "name"
  std::string Title;        // "title"
  std::string Description;  // "description"
  std::string MimeType;     // "mimeType"
};

// One content item of a read resource.
struct MCPResourceContent {
  std::string URI;       // "uri"
  std::string MimeType;  // "mimeType"
  std::string Text;      // "text", used when Blob is empty
  std::string Blob;      // "blob": base64 of non-text content
};

// One argument of a prompt.
struct MCPPromptArgument {
  std::string Name;         // "name"
  std::string Description;  // "description"
  bool Required = false;    // "required", written only when true
};

// A prompt the ListPrompts hook offers.
struct MCPPrompt {
  std::string Name;                          // "name"
  std::string Title;                         // "title"
  std::string Description;                   // "description"
  std::vector<MCPPromptArgument> Arguments;  // "arguments", left out when empty
};

// One text message of a prompt.
struct MCPPromptMessage {
  std::string Role;  // "role"
  std::string Text;  // the text content
};

// What GetPrompt answers.
struct MCPPromptResult {
  std::string Description;                // "description", left out when empty
  std::vector<MCPPromptMessage> Messages;  // "messages"
};

// A store of session ids. Every operation may be called from many threads.
class MCPSessionIDs {
 public:
  virtual ~MCPSessionIDs() = default;
  // A new live id.
  virtual base::Result<std::string> Generate(const base::Context& ctx) = 0;
  // Ends the id.
  virtual base::Error Terminate(const base::Context& ctx, const std::string& id) = 0;
  // Whether the id is live.
  virtual base::Result<bool> Validate(const base::Context& ctx, const std::string& id) = 0;
};

// The default store: random ids (32 lower-case hex characters), kept in
// memory, at most `max` at once; an id not validated for `idle` ends.
// Generate first drops ended ids and fails with "too many sessions" when
// `max` are still live. `now` is the clock (steady time; tests pass their
// own).
class MemorySessionIDs : public MCPSessionIDs {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  MemorySessionIDs(size_t max, std::chrono::milliseconds idle, Clock now = nullptr);
  base::Result<std::string> Generate(const base::Context& ctx) override;
  base::Error Terminate(const base::Context& ctx, const std::string& id) override;
  base::Result<bool> Validate(const base::Context& ctx, const std::string& id) override;
  // The ids live now.
  size_t Live();

 private:
  void expireLocked(std::chrono::steady_clock::time_point now);
  const size_t max_;                       // most live ids
  const std::chrono::milliseconds idle_;   // an id's idle lifetime
  Clock now_;                              // the clock
  std::mutex mu_;                          // guards live_
  std::map<std::string, std::chrono::steady_clock::time_point> live_;  // id -> last use
};

// The snapshot of the HTTP request a served call came in, for hooks and
// tools (it stays valid after the request is answered).
struct MCPRequest {
  std::string Method;      // "POST", ...
  std::string Path;        // the decoded path
  base::Headers Headers;   // every header
  std::string RemoteAddr;  // "ip:port" of the client

  // The first value of a header, "" when absent.
  std::string Header(std::string_view name) const;
};

// The endpoint's settings; copied whole into the handler.
struct MCPHandlerConfig {
  std::string Name{};          // serverInfo.name; "corvantix" when empty
  std::string Title{};         // serverInfo.title; left out when empty
  std::string Version{};       // serverInfo.version; "0.1.0" when empty
  std::string Instructions{};  // initialize's "instructions"; left out when empty
  // Replaces the four fields above at each initialize.
  std::function<MCPServerInfo(const base::Context&)> ServerInfo{};
  // Revisions to serve, filtered to the known ones in this order, repeats
  // dropped; none known: "2025-06-18" alone.
  std::vector<std::string> ProtocolVersions{};
  // Checks each request before its method is routed; an error rejects it,
  // the value is the caller's identity (IdentityFrom). Without one the
  // endpoint serves this computer only (see the guard above).
  std::function<base::Result<std::any>(const base::Request&)> Authenticate{};
  // The WWW-Authenticate challenge of a rejected request ("" for none).
  std::function<std::string(const base::Request&, const base::Error&)> WWWAuthenticate{};
  // The tools to serve; absent: the toolkit's.
  std::function<base::Result<std::vector<Tool>>(const base::Context&)> ListTools{};
  // The policy of each call, given the tool and the arguments' JSON text.
  std::function<base::Result<MCPDecision>(const base::Context&, const Tool&, const std::string& rawArgs)> BeforeCall{};
  // How long a confirmation waits for the client; 5 minutes when not above 0.
  std::chrono::milliseconds ConfirmTimeout{0};
  // Told after each served call.
  std::function<void(const MCPCallEvent&)> OnCall{};
  // Resources: the list (enables the capability) and the reader.
  std::function<base::Result<std::vector<MCPResource>>(const base::Context&)> ListResources{};
  std::function<base::Result<std::vector<MCPResourceContent>>(const base::Context&, const std::string& uri)> ReadResource{};
  // Prompts: the list (enables the capability) and one prompt's messages.
  std::function<base::Result<std::vector<MCPPrompt>>(const base::Context&)> ListPrompts{};
  std::function<base::Result<MCPPromptResult>(const base::Context&, const std::string& name,
                                              const std::map<std::string, std::string>& args)>
      GetPrompt{};
  // Skills to publish (the skills extension, revision 2026-07-28; skills.h).
  std::function<base::Result<std::vector<MCPSkill>>(const base::Context&)> ListSkills{};
  // The session id store; absent: a MemorySessionIDs of MaxSessions and SessionIdle.
  std::shared_ptr<MCPSessionIDs> SessionIDs{};
  // No sessions: no ids made or checked, DELETE refused.
  bool Stateless = false;
  // In stateless mode, the Mcp-Session-Id initialize returns ("" for none).
  std::string StatelessSessionID{};
  // The largest POST body; 4 MiB when not above 0.
  int64_t MaxBodyBytes = 0;
  // The default store's cap and idle lifetime; 1,000 and 1 hour when not above 0.
  size_t MaxSessions = 0;
  std::chrono::milliseconds SessionIdle{0};
};

// Counters of what the handler holds, for tests and monitoring.
struct MCPHandlerStats {
  size_t Sessions = 0;     // sessions with a recorded capability entry
  size_t Streams = 0;      // open GET streams
  size_t Pending = 0;      // confirmations waiting for the client
  int64_t ActiveCalls = 0;  // tool calls being handled
};

// The endpoint. Make one with MCPHandler.
class MCPHTTPHandler : public std::enable_shared_from_this<MCPHTTPHandler> {
 public:
  // Use MCPHandler.
  MCPHTTPHandler(const Toolkit* tk, MCPHandlerConfig cfg);
  ~MCPHTTPHandler();
  MCPHTTPHandler(const MCPHTTPHandler&) = delete;
  MCPHTTPHandler& operator=(const MCPHTTPHandler&) = delete;

  // Serves one request.
  void ServeHTTP(base::Request& req, base::Response& res);
  // Tells every open GET stream that the tool list changed; never waits.
  void NotifyToolsChanged();
  // What the handler holds now.
  MCPHandlerStats Stats() const;
  // The served revisions, in order.
  const std::vector<std::string>& Versions() const { return versions_; }
  // The body limit a router should give the endpoint's route (one byte
  // over MaxBodyBytes, so an overlong body is told apart).
  size_t BodyLimit() const { return static_cast<size_t>(cfg_.MaxBodyBytes) + 1; }

  struct State;     // tables shared with streams and calls (internal.h)
  struct Platform;  // what the platform server serves (internal.h)
  struct Parts;     // each revision's exchange, methods and call steps (internal.h)

 private:
  friend struct Parts;
  friend std::shared_ptr<MCPHTTPHandler> buildPlatformHandler(std::vector<Tool>, MCPHandlerConfig,
                                                              std::function<void(const OnCallEvent&)>, bool);
  MCPHTTPHandler(const Toolkit* tk, MCPHandlerConfig cfg, std::shared_ptr<const Platform> platform);

  const Toolkit* tk_;                      // whose tools are served; may be null
  MCPHandlerConfig cfg_;                   // settings with defaults applied
  std::shared_ptr<MCPSessionIDs> ids_;     // the session store
  std::vector<std::string> versions_;      // served revisions, never empty
  std::vector<std::string> legacy_;        // versions_ without the 2026 one
  std::shared_ptr<State> state_;           // caps, streams, pending
  std::atomic<uint64_t> seq_{0};           // numbers confirmation requests
  std::shared_ptr<const Platform> platform_;  // set for the platform server only
  const std::string stateKey_ = NewStateKey();  // signs the 2026 state tokens; made at start
  std::unique_ptr<Parts> parts_;           // built once the fields above are set
};

// The endpoint for the tools of `tk` (null serves none) with `cfg`. Never
// fails.
std::shared_ptr<MCPHTTPHandler> MCPHandler(const Toolkit* tk, MCPHandlerConfig cfg = {});

// The request a served call came in; null outside one.
std::shared_ptr<const MCPRequest> RequestFrom(const base::Context& ctx);
// The identity Authenticate gave for the request; empty when none.
std::any IdentityFrom(const base::Context& ctx);
// The session of the request; "" when none.
std::string SessionIDFrom(const base::Context& ctx);
// The "_meta" object of the request's params; null when none.
base::Json MetaFrom(const base::Context& ctx);

// The MCP tool object of `t` as tools/list writes it.
base::OrderedJson McpWireTool(const Tool& t);

}  // namespace corvantix::mcpserver
