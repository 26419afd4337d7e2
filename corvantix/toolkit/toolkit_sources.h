// Tool sources that CreateToolkit draws on besides the caller's own tools:
// the built-in tools, the tools of MCP servers and the tools of remote A2A
// agents, plus the serving settings a toolkit keeps for later.
//
// This header is the seam between the toolkit and those modules. Each
// source is an interface with the least behaviour the toolkit relies on;
// the module that implements it plugs in through its `Set...` registration
// point at start-up, and `CreateToolkit` does not change when it does:
//
//   - built-in tools: `SetBuiltinToolsProvider` (the tool list and the shell
//     detection); selection by the setting and the per-tool switches live
//     here;
//   - MCP servers: `SetMcpLoader` (connecting and importing);
//   - remote agents: `SetAgentToolsProvider` (fetching a card, making tools).
//
// Until a module is plugged in, asking for it (built-in tools enabled, an
// MCP configuration, a remote agent) gives a clear error instead of tools.
// The relay-name guard always knows the built-in names: the plugged-in
// list, or the ten default names when none is plugged in.
//
// Thread-safety: the registration points are guarded by a lock and may be
// called from any thread, though normally once at start-up; everything else
// here is plain values and read-only tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "corvantix/records.h"
#include "corvantix/tool.h"
#include "corvantix/toolkit.h"

namespace corvantix::mcp {
struct McpConfigRecord;  // the MCP module's configuration record
struct McpServerResult;  // the MCP module's per-server result
}  // namespace corvantix::mcp

namespace corvantix::a2a {
class TaskStore;  // where the A2A server keeps tasks (corvantix/a2a)
}  // namespace corvantix::a2a

namespace corvantix::inline builtin {
class BackgroundShells;  // the background shell registry (corvantix/builtin)
}  // namespace corvantix::builtin

namespace corvantix::inline toolkit {

// ---------------------------------------------------------------------------
// Built-in tools


// One hit of a host-supplied web search.
struct WebSearchResult {
  std::string Title;    // "title"
  std::string URL;      // "url"
  std::string Snippet;  // "snippet"
};
// The host's search function: (context, query, wanted count >= 1) -> hits.
using WebSearchFunc =
    std::function<base::Result<std::vector<WebSearchResult>>(const base::Context&, const std::string&, int)>;

// The settings record of the built-in tools. The toolkit reads Enabled,
// Disabled and Tools; the rest is passed on to the built-in tools.
struct BuiltinsConfig {
  std::optional<bool> Enabled;         // "enabled": false switches the tools off
  std::optional<bool> Disabled;        // "disabled": true switches the tools off
  std::map<std::string, bool> Tools;   // "tools": per-tool switches; false drops a tool
  std::vector<std::string> Shell;      // "shell": shell argv before the command; empty: detect
  std::string BaseDir;                 // "baseDir": folder the file tools work in
  bool ConfineToBaseDir = false;       // "confineToBaseDir"
  int64_t KillGraceMs = 0;             // "killGraceMs"
  std::shared_ptr<BackgroundShells> Background;  // not serialised: adds background shells
  WebSearchFunc WebSearch;             // not serialised: adds websearch
  bool NotebookEdit = false;           // "notebookEdit": adds notebook_edit
};

// The built-in tools setting, any of: none (defaults, on), a JSON value (a
// truth value, or a string-keyed map with the keys "enabled", "disabled",
// "tools", "shell", ...; JSON null counts as none), a BuiltinsConfig, or a
// pointer to one (null counts as none).
using BuiltinsSetting = std::variant<std::monostate, base::Json, BuiltinsConfig, const BuiltinsConfig*>;

// True unless the setting is the truth value false, or a config or map whose
// Disabled is true or whose Enabled is false.
bool BuiltinsEnabled(const BuiltinsSetting& setting);
// True for none, JSON null and a null pointer.
bool BuiltinsSettingIsNull(const BuiltinsSetting& setting);

// What the shell detection found.
struct BuiltinShell {
  bool found = false;              // a shell is configured or was found
  std::string path;                // the shell when found
  std::vector<std::string> tried;  // candidates tried when not found
};

// The built-in tools module, as plugged in.
struct BuiltinToolsProvider {
  // The built-in tools for a setting, in their own order; never fails.
  std::function<std::vector<Tool>(const BuiltinsSetting&)> Create;
  // The shell the "bash" tool would use.
  std::function<BuiltinShell(const BuiltinsSetting&)> Shell;
};

// Plugs the built-in tools in (null unplugs); returns the previous provider.
std::shared_ptr<const BuiltinToolsProvider> SetBuiltinToolsProvider(std::shared_ptr<const BuiltinToolsProvider> p);

// The ten default built-in names in their order: bash, read, write, edit,
// grep, glob, webfetch, question, apply_patch, todowrite.
const std::vector<std::string>& defaultBuiltinToolNames();

// The built-in tools for `setting` from the plugged-in module; empty when
// none is plugged in.
std::vector<Tool> CreateBuiltinToolsWith(const BuiltinsSetting& setting);

// The built-in tools the setting keeps: none when switched off; otherwise
// CreateBuiltinToolsWith minus the tools switched off one by one, in order.
// Fails when "bash" is kept and no shell is found ("no shell interpreter
// found (tried: ...); ..."), and when the tools are wanted but no built-in
// module is plugged in.
base::Result<std::vector<Tool>> SelectBuiltinsChecked(const BuiltinsSetting& setting);

// The number under `key`: any JSON number; false for a missing key or any
// other type (a text holding digits included).
std::pair<double, bool> argNumber(const base::Json& args, std::string_view key);

// ---------------------------------------------------------------------------
// MCP servers

// One OAuth token of one MCP server. Its printed forms (String, operator<<,
// fmt's {}) read "Token{issuer=<Issuer>, redacted}": the token strings never
// appear in printed output.
struct Token {
  std::string AccessToken;                          // the bearer token
  std::string RefreshToken;                         // may be empty
  std::chrono::system_clock::time_point ExpiresAt;  // the zero time (epoch): no known expiry
  std::vector<std::string> Scopes;                  // granted, or the requested ones when none were named
  std::string Issuer;                               // issuer URL of the authorization server
  std::string ClientID;                             // client id used to obtain it
  std::string Resource;                             // the MCP server URL it is for; also its store key

  // "Token{issuer=<Issuer>, redacted}".
  std::string String() const { return "Token{issuer=" + Issuer + ", redacted}"; }
};
inline std::ostream& operator<<(std::ostream& os, const Token& t) { return os << t.String(); }

// The OAuth tokens of MCP servers, keyed by the server's URL exactly as
// configured. A host may give its own (a persistent one, say); without one
// the servers of one load share a MemoryTokenStore (corvantix/mcp). A store
// is called from several threads at once and must be safe for that.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  // Forgets the token of `key`.
  virtual void Delete(const std::string& key) = 0;
  // The token stored under `key`; null when there is none (a stored null
  // reads the same: no token).
  virtual std::shared_ptr<const Token> Load(const std::string& key) = 0;
  // Stores (replaces) the token of `key`.
  virtual void Save(const std::string& key, std::shared_ptr<const Token> token) = 0;
};


// MCP configuration as JSON bytes.
struct McpBytes {
  std::string data;  // JSON text
};
// MCP configuration as a file path.
struct McpPath {
  std::string path;  // configuration file
};
// The MCP configuration in any accepted form; none (or JSON null, or a null
// record) means no MCP servers.
using McpConfig = std::variant<std::monostate, McpBytes, base::Json, McpPath, std::shared_ptr<const mcp::McpConfigRecord>>;

// True when `cfg` names no MCP servers at all.
bool McpConfigIsNull(const McpConfig& cfg);
// The string-keyed map form of `cfg`, or null.
const base::Json* McpConfigMap(const McpConfig& cfg);

// Options of MCP loading.
struct McpLoadOptions {
  std::function<base::Result<Answer>(const Request&)> WaitFor;  // asks the host; may be empty
  std::function<void(const mcp::McpServerResult&)> OnServer;         // per-server callback; may be empty
  std::shared_ptr<corvantix::TokenStore> TokenStore;            // null: in-memory store
  std::function<base::Error(const std::string& url)> OpenURL;   // opens an authorization page
  std::vector<std::string> DisableTools;                        // tools not imported
};

// The MCP module's loader.
using McpLoader = std::function<base::Result<std::shared_ptr<McpSource>>(const base::Context&, const McpConfig&,
                                                                       const McpLoadOptions&)>;
// Plugs the MCP loader in (empty unplugs); returns the previous one.
McpLoader SetMcpLoader(McpLoader loader);

// Connects the configured servers through the plugged-in loader. Fails when
// no loader is plugged in.
base::Result<std::shared_ptr<McpSource>> LoadMcpWithOptions(const base::Context& ctx, const McpConfig& cfg,
                                                             const McpLoadOptions& opts);

// ---------------------------------------------------------------------------
// Remote agents (A2A) and serving settings

// A remote agent.
struct Agent {
  std::string Card;                           // "card": agent card URL
  std::map<std::string, std::string> Headers;  // "headers", left out when empty
  int64_t Timeout = 0;                        // "timeout" (ms), left out when 0
  int64_t PollEvery = 0;                      // "pollEvery" (ms), left out when 0
};
base::OrderedJson AgentToJson(const Agent& a);


// The A2A serving settings; every key is left out when empty.
struct A2AConfig {
  std::string Name;                 // "name"
  std::string Description;          // "description"
  std::string Version;              // "version"
  base::Json Provider;              // "provider": the publisher record; null when none
  std::optional<std::vector<std::string>> Skills;  // "skills": names to publish (an empty list: none); absent: all
  base::Json Store;                 // "store": task store setting, any value
  std::shared_ptr<a2a::TaskStore> StoreImpl;  // not serialised: the host's own store, used instead of Store
};
base::OrderedJson A2AConfigToJson(const A2AConfig& c);
// Reads the record leniently: members of the wrong type stay empty; a
// value that is no object gives an empty record.
A2AConfig A2AConfigFromJson(const base::Json& j);

// The MCP serving settings; every key is left out when empty.
struct MCPServeConfig {
  std::string Name;                // "name"
  std::string Version;             // "version"
  std::optional<std::vector<std::string>> Tools;  // "tools": names to serve (an empty list serves none); absent: all
};
base::OrderedJson MCPServeConfigToJson(const MCPServeConfig& c);
MCPServeConfig MCPServeConfigFromJson(const base::Json& j);

// The A2A module's tool maker: one tool per skill of the agent's card.
using AgentToolsFunc = std::function<base::Result<std::vector<Tool>>(const base::Context&, const Agent&)>;
// Plugs the A2A tool maker in (empty unplugs); returns the previous one.
AgentToolsFunc SetAgentToolsProvider(AgentToolsFunc f);
// The agent's tools through the plugged-in maker; fails when none is.
base::Result<std::vector<Tool>> AgentTools(const base::Context& ctx, const Agent& agent);

}  // namespace corvantix::toolkit

// Lets fmt print a Token with {}: its redacted form.
template <>
struct fmt::formatter<corvantix::Token> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(const corvantix::Token& t, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(t.String(), ctx);
  }
};
