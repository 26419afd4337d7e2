// Serving a toolkit to other agents: `Serve` of Toolkit answers each A2A
// task with a run of a Client on the toolkit and may also serve the
// toolkit's tools as an MCP endpoint.
//
// The servers belong to the agent-protocol module, which plugs in here
// with `SetA2AServerStarter`; `Serve` only settles what they get:
//   - the A2A settings: ServeOptions::A2A, else the toolkit's kept ones;
//   - the MCP settings: ServeOptions::MCP, else the toolkit's kept ones;
//   - the skills: those of the toolkit's skill source (no fixed order);
//   - the tools: the toolkit's tools, only when MCP settings are present;
//   - the task runner: a task with a context id continues the conversation
//     stored under that id (Ask of Client), one without is a plain Run; both
//     on a background context, never the request's.
// Until a server module is plugged in, `Serve` fails with "corvantix:
// serving a toolkit needs the A2A server, which is not available in this
// build". A task that arrives when no Client was given fails with its own
// error; the server decides what the task then shows.
//
// The toolkit must outlive the server: the task runner and the MCP tools
// use it.
//
// Thread-safety: the registration point is guarded by a lock; the task
// runner may be called from many server threads at once (each run uses the
// client as any run does). A ServeHandle stops once, from any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "corvantix/client.h"
#include "corvantix/records.h"
#include "corvantix/skill.h"
#include "corvantix/tool.h"
#include "corvantix/toolkit.h"
#include "corvantix/toolkit/toolkit_sources.h"

namespace corvantix::a2a {
struct OnTaskEvent;  // a task has run (defined by the A2A server module)
}  // namespace corvantix::a2a

namespace corvantix::inline mcpserver {
struct OnCallEvent;  // an MCP tool call was served (defined by the MCP server module)
}  // namespace corvantix::mcpserver

namespace corvantix::inline serve {


// A running server.
class ServeHandle {
 public:
  // A handle for a server reachable at `url` that `stop` shuts down;
  // `mcpToken` is the bearer token of its MCP route ("" without one).
  ServeHandle(std::string url, std::function<base::Error()> stop, std::string mcpToken = "");
  // Stops the server when that has not happened yet.
  ~ServeHandle();
  ServeHandle(const ServeHandle&) = delete;
  ServeHandle& operator=(const ServeHandle&) = delete;

  // The base address, "http://host:port" without a trailing "/".
  const std::string& URL() const { return url_; }
  // The bearer token the "/mcp" route asks for ("Authorization: Bearer
  // <token>"); "" when the server has no MCP route. Never logged.
  const std::string& MCPToken() const { return mcpToken_; }
  // Shuts the server down the first time; every call returns that result.
  base::Error Stop();
  // The same as Stop.
  base::Error Close() { return Stop(); }

 private:
  std::string url_;                   // base address
  std::function<base::Error()> stop_;  // the server's shutdown
  std::string mcpToken_;              // bearer token of the MCP route, "" when none
  std::once_flag once_;               // runs stop_ once
  base::Error err_;                   // the result of that stop
};

// The options of Serve.
struct ServeOptions {
  std::shared_ptr<corvantix::Client> Client;        // answers the tasks
  std::shared_ptr<A2AConfig> A2A;                   // A2A settings; null: the toolkit's
  std::function<void(const a2a::OnTaskEvent&)> OnTask;   // after each task; may be empty
  std::shared_ptr<MCPServeConfig> MCP;              // MCP settings; null: the toolkit's
  std::function<void(const OnCallEvent&)> OnCall;   // after each MCP call; may be empty
};

// Runs one task: (input text, context id) -> the run's result and error.
using TaskRunner = std::function<std::pair<RunResult, base::Error>(const std::string& input,
                                                                   const std::string& contextID)>;

// What a server is started with.
struct startServerOptions {
  std::string addr;                         // "host:port" (a bare port: 127.0.0.1)
  std::shared_ptr<A2AConfig> a2a;           // A2A settings; null: no A2A routes
  std::vector<SkillInfo> skills;            // skills the agent card offers
  TaskRunner runTask;                       // answers each task
  std::function<void(const a2a::OnTaskEvent&)> onTask;  // may be empty
  std::shared_ptr<MCPServeConfig> mcp;      // MCP settings; null: no MCP endpoint
  std::vector<Tool> mcpTools;               // candidates for MCP serving
  std::function<void(const OnCallEvent&)> onCall;  // may be empty
};

// The server module's start function.
using A2AServerStarter = std::function<base::Result<std::shared_ptr<ServeHandle>>(const startServerOptions&)>;
// Plugs the server module in (empty unplugs); returns the previous one.
A2AServerStarter SetA2AServerStarter(A2AServerStarter s);
// Starts a server through the plugged-in module; fails when none is.
base::Result<std::shared_ptr<ServeHandle>> startA2AServer(const startServerOptions& o);

// tk.Serve(addr, opts) (Toolkit::Serve, declared in toolkit.h): see the top
// of this file. Returns the server's start error unchanged.
base::Result<std::shared_ptr<ServeHandle>> Serve(const Toolkit& tk, const std::string& addr,
                                                 const ServeOptions& opts);

}  // namespace corvantix::serve
