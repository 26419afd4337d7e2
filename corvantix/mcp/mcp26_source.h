// A server of MCP revision 2026-07-28 as a tool source. `connect2026`
// probes the server ("server/discover") and tells the loader whether it
// speaks this revision (a source), must be connected on an older one (fall
// back, with the running child of a local server handed over, or the OAuth
// state of a remote one), or failed.
//
// A source lists the server's tools once per cache lifetime, filters them
// (the server's "tools" filter, then DisableTools) and turns them into
// toolkit tools. A call runs the revision's "input_required" rounds: each
// input request is answered by the host's wait function or, without one,
// the call pauses (a pending result) and goes on when the host calls the
// tool again with the answer. An authorization pause of a remote server
// parks the call the same way.
//
// Closing a source ends every request it has in flight, and a call that
// waits for the host's answer to an input request fails at once ("... closed
// while waiting for an answer") instead of holding the close up.
//
// `mcp2026Hooks` is what the loader plugs in (load.h): the probe mapped to
// its outcomes, and the test for an authorization pause.
//
// Thread-safety: calls run side by side; the paused-call map and the tool
// cache have their own locks; a listing holds its lock for the whole
// request, so concurrent listings share one fetch.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "corvantix/mcp/auth_flow.h"
#include "corvantix/mcp/config.h"
#include "corvantix/mcp/load.h"
#include "corvantix/mcp/mcp26_client.h"
#include "corvantix/mcp/oauth.h"
#include "corvantix/mcp/token_store.h"
#include "corvantix/records.h"
#include "corvantix/skill_uri.h"
#include "corvantix/tool.h"

namespace corvantix::mcp {

// The state of one call across its rounds and pauses.
struct mcp26CallState {
  std::string tool;                  // the server's own name of the tool
  base::Json args;                   // the arguments (an object)
  std::optional<base::Json> responses;  // answers of the current round, by key
  std::optional<base::Json> state;   // the last "requestState"
  int round = 0;                     // "input_required" results received
  base::Json reqs;                   // the current round's input requests, by key
  std::vector<std::string> keys;     // keys still to answer, ascending
  std::string curKey;                // the key the paused call waits for
  bool auth = false;                 // waits for an authorization answer
};

// What the loader passes to connect2026 (a null token store: a fresh
// in-memory one; no wait function: calls pause).
using mcpConnectOpts = McpConnectOpts;

// One connected 2026-07-28 server.
class Mcp26Source : public Mcp26Server {
 public:
  Mcp26Source(std::string name, ServerConfig cfg, std::unique_ptr<Mcp26Client> c, WaitForFunc waitFor,
              std::chrono::milliseconds timeout, std::set<std::string> disabled, Mcp26Discovery discovery);
  ~Mcp26Source() override;
  Mcp26Source(const Mcp26Source&) = delete;
  Mcp26Source& operator=(const Mcp26Source&) = delete;

  // ---- as the loader and the resource tools use it (Mcp26Server) ----

  // tools().
  base::Result<std::vector<Tool>> Tools(const base::Context& ctx) override;
  // The folder of the skills the server announced, "" for none.
  std::string SkillDir(const base::Context& ctx) override;
  // One request and its result object; fails once the source is closed.
  base::Result<base::Json> Call(const base::Context& ctx, const std::string& method,
                                const base::Json& params) override;
  // close().
  void Close() override { close(); }

  // The server's tools as toolkit tools (or its two search tools when
  // "toolSearch" is set); a failed listing is the error. The tools hold
  // the source.
  base::Result<std::vector<Tool>> tools(const base::Context& ctx);
  // The cached listing: tool objects in server order, each with its
  // received "inputSchema" bytes under "__raw_schema".
  base::Result<std::vector<base::Json>> listTools(const base::Context& ctx);
  // The tools that pass the "tools" filter and DisableTools.
  std::vector<base::Json> allowed(const std::vector<base::Json>& tools) const;
  // Runs one call; never an error value (failures are error results).
  ToolResult execute(const std::string& tool, const base::Json& args, const ToolContext* tc);
  // An error result carrying the server's name.
  ToolResult errResult(const std::string& text) const;
  // Ends the client and removes the skill folder.
  void close();

  const std::string& name() const { return name_; }
  const ServerConfig& config() const { return cfg_; }
  const Mcp26Discovery& discovery() const { return discovery_; }
  Mcp26Client& client() { return *c_; }
  // The folder of downloaded skills ("" for none); removed at close.
  void setSkillDir(std::string dir);
  // The number of calls waiting for an answer.
  size_t pausedCalls();

  // Skills (the skills extension; mcp26_skills.cc). loadSkills downloads
  // every skill "skills/list" names into a fresh temporary folder (see
  // skill_folder.h), which becomes skillDir(); it does nothing unless the
  // discovery announced the extension, and its failures are log lines,
  // never the server's: an empty list makes no folder, and a skill that
  // fails (bad or foreign resource URI, empty read, digest mismatch) is
  // skipped whole while the others are written. All its requests share one
  // deadline of the server's call time-out. Runs once, on the server's
  // loading task.
  void loadSkills(const base::Context& ctx);
  // Downloads the skill `uri` ("skill://<name>/SKILL.md") into
  // `folder`/<name>: every resource is read and checked against its
  // digest first, and only then are the files written.
  base::Error downloadSkill(const base::Context& ctx, const std::string& uri, const std::string& folder);
  // The folder of downloaded skills; "" for none.
  std::string skillDir();
  // Set by the owner so tools can hold the source; see tools().
  std::weak_ptr<Mcp26Source> self;

 private:
  void park(const std::string& id, mcp26CallState st);
  // "mcp server %q is closed".
  base::Error closedError() const;

  std::string name_;                            // configured name
  ServerConfig cfg_;                            // its configuration
  std::unique_ptr<Mcp26Client> c_;              // the client
  WaitForFunc waitFor_;                         // may be empty
  std::chrono::milliseconds timeout_;           // per call
  std::mutex mu_;                               // guards paused_
  std::map<std::string, mcp26CallState> paused_;  // calls waiting for an answer
  std::mutex toolMu_;                           // guards the cache, held across a listing
  std::optional<std::vector<base::Json>> toolCache_;  // unset: not listed yet
  std::optional<std::chrono::steady_clock::time_point> toolExpiry_;  // unset: never
  Mcp26Discovery discovery_;                    // from the probe
  std::mutex skillMu_;                          // guards skillDir_
  std::string skillDir_;                        // downloaded skills; "" for none
  std::set<std::string> disabled_;              // full tool names not to offer
  bool closed_ = false;                         // close ran (under skillMu_)
  base::Context life_;                          // ends at close; every request and wait ends with it
  std::function<void()> endLife_;               // cancels life_
};

// The outcome of connect2026: exactly one of a source, fall back, or an
// error.
struct Mcp26Connect {
  std::shared_ptr<Mcp26Source> server;     // the server speaks 2026-07-28
  bool fallBack = false;                   // connect on an older revision
  std::shared_ptr<McpOAuth> auth;          // fall back of a remote server: the probe's OAuth state
  std::optional<mcpProbeHandoff> handoff;  // fall back of a local server that answered
  base::Error err;                         // the failure
};

// ParseSkillURI under the client's name (corvantix/skill_uri.h).
[[nodiscard]] base::Result<SkillURIParts> parseSkillURI(std::string_view uri);

// Probes and connects one server (see the top of this file).
Mcp26Connect connect2026(const base::Context& ctx, const std::string& name, const mcpConnectOpts& opts,
                         const ServerConfig& cfg);

// connect2026 as the loader's probe: a source, fall back (the handed-over
// child, or the authorization state of a remote server for the older
// connection), or the error.
Probe2026 probe2026(const base::Context& ctx, const std::string& name, const ServerConfig& cfg,
                    const McpConnectOpts& opts);

// What the loader plugs in: probe2026, and the test for a paused
// authorization (McpAuthPending).
Mcp2026Hooks mcp2026Hooks();

// An input request of an "input_required" result as a host Request
// ("malformed input request", "unsupported input request method %q").
base::Result<Request> inputRequestToRequest(const base::Json& ir);
// An answer as an input response: accept with content, decline or cancel.
base::Json answerToInputResponse(const Answer& a);
// A "tools/call" result as a tool result of the server `server`.
ToolResult mapCallResult(const std::string& server, const base::Json& result);
// The input schema of a listed tool object.
base::Json buildInputSchemaJSON(const base::Json& tool);
// Hints from an "annotations" value.
std::optional<ToolHints> mcpHintsJSON(const base::Json& annotations);

}  // namespace corvantix::mcp
