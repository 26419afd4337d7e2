// The A2A server: a toolkit served as an agent over HTTP.
//
// One listener carries:
//   GET  /.well-known/agent-card.json  the agent card (BuildAgentCard)
//   POST any other path                JSON-RPC 2.0: "SendMessage" makes a
//                                      task and runs it in the background,
//                                      "GetTask" reads it from the store
//   /mcp                               with MCP serving on: the toolkit's
//                                      tools over MCP, behind a bearer token
//                                      (ServeHandle::MCPToken)
// and answers anything else 404 "not found". The A2A routes exist only with
// an A2AConfig; "/mcp" only with an MCPServeConfig.
//
// JSON-RPC answers are status 200 with {"jsonrpc":"2.0","id":<as sent>,
// "result"|"error"}; errors: -32700 "Parse error" (id null) for a body that
// is no request object (a batch included), -32601 "Method not found: <m>",
// -32001 "Task not found: <id>", and -32603 "Server busy: too many tasks
// waiting" when the task queue is full.
//
// A task moves "submitted" (saved and returned by SendMessage) -> "working"
// -> "completed" (one text artifact), "input-required" (the pending
// question as status message) or "failed" (the error as status message);
// only the submitted record carries the context id. Tasks run on a bounded
// pool of the server's (kTaskWorkers at once, kTaskQueue waiting); stopping
// the server does not stop them, and the handle waits for them when it is
// destroyed.
//
// Guards, before any route: bound to a loopback host, a request whose Host
// is not this computer is refused 403 (DNS rebinding); a browser Origin of
// another site is refused 403 "forbidden origin" (one that names this
// computer or the Host asked for is fine); a JSON-RPC POST must say
// Content-Type application/json (else 415) and send at most kRpcBodyLimit
// bytes (else 413). Listening beyond loopback is the owner's choice; the
// log then says once that the server asks no one for credentials.
//
// Thread-safety: requests are served on many threads at once; the task
// store must accept that (both stores here do). OnTask is called from the
// task threads, possibly several at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "corvantix/a2a/records.h"
#include "corvantix/a2a/stores.h"
#include "corvantix/records.h"
#include "corvantix/serve/serve.h"
#include "corvantix/skill.h"
#include "corvantix/toolkit/toolkit_sources.h"

namespace corvantix::a2a {

// What the host hears after a task has run.
struct OnTaskEvent {
  std::string ID;                  // the task id
  std::string Skill;               // always "": a message names no skill
  A2ATask Task;                    // the task as finally saved
  std::optional<RunResult> Result;  // the run's result; absent when the run failed
  std::string State;               // "completed", "failed" or "input-required"
};

// The most bytes of one JSON-RPC request body.
inline constexpr size_t kRpcBodyLimit = size_t{4} << 20;
// Tasks run at once, and tasks that may wait for a runner.
inline constexpr size_t kTaskWorkers = 8;
inline constexpr size_t kTaskQueue = 1024;

// The card the server publishes.
struct servedAgentCard {
  std::string Name;                 // "name": the config's, default "corvantix-agent"
  std::string Description;          // "description"
  std::string Version;              // "version": default "0.1.0"
  std::string ProtocolVersion;      // "protocolVersion": "0.3.0"
  bool Streaming = false;           // "capabilities"."streaming"
  bool PushNotifications = false;   // "capabilities"."pushNotifications"
  std::vector<std::string> DefaultInputModes;   // "defaultInputModes": ["text"]
  std::vector<std::string> DefaultOutputModes;  // "defaultOutputModes": ["text"]
  std::vector<std::pair<std::string, std::string>> Skills;  // "skills": (name, description) each
  std::string URL;                  // "url": base URL + "/"
  std::optional<std::pair<std::string, std::string>> Provider;  // "provider": (organization, url)
};
// Its JSON form: every key in the order above, "provider" only when set;
// each skill is {"id": name, "name": name, "description": description}.
base::OrderedJson ServedAgentCardToJson(const servedAgentCard& c);

// The card for `cfg` (may be null), the toolkit's skills and `url`: every
// skill, or, when the config lists skill names (an empty list included),
// only the skills named there, in the order given.
servedAgentCard BuildAgentCard(const A2AConfig* cfg, const std::vector<SkillInfo>& skills, const std::string& url);

// "host:port" split at the last ":": no ":" means host 127.0.0.1 and the
// whole text as the port; an empty host is 127.0.0.1; square brackets
// around the host are dropped.
std::pair<std::string, std::string> splitAddr(std::string_view addr);
// "http://host:port", with 0.0.0.0 and :: written as 127.0.0.1 and another
// IPv6 host in square brackets.
std::string baseURL(const std::string& host, int port);

// The texts of the "text" parts of params.message.parts, joined with no
// separator; "" when the params do not decode.
std::string messageText(const base::Json* params);
// params.message.contextId; "" when absent or the params do not decode.
std::string messageContextID(const base::Json* params);

// Runs one task: saves it "working", runs it, saves the final record and
// tells `onTask` (its failures are caught and dropped). A failure raised by
// the run leaves the task "working" and tells no one.
void fulfil(const std::string& id, const std::string& text, const std::string& contextID,
            const std::shared_ptr<TaskStore>& store, const TaskRunner& runTask,
            const std::function<void(const OnTaskEvent&)>& onTask);

// Starts a task in the background; false when it cannot be queued.
using TaskStarter = std::function<bool(const std::string& id, const std::string& text, const std::string& contextID)>;
// The JSON-RPC answer to one request body: the reply record as written
// (without the line end). SendMessage saves the task and hands it to
// `start`.
base::OrderedJson A2ARpcAnswer(std::string_view body, TaskStore& store, const TaskStarter& start);

// Starts the server (see the top of this file); the A2A server module's
// answer to corvantix::startA2AServer. Errors: the store setting's, and
// "listen tcp host:port: ...".
base::Result<std::shared_ptr<ServeHandle>> StartA2AServer(const startServerOptions& o);

}  // namespace corvantix::a2a

// The library's public names stay corvantix::X.
namespace corvantix {
using a2a::A2ARpcAnswer;
using a2a::BuildAgentCard;
using a2a::OnTaskEvent;
using a2a::ServedAgentCardToJson;
using a2a::StartA2AServer;
}  // namespace corvantix
