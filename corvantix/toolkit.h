// The toolkit: the ordered registry of the tools offered in a run.
//
// First name wins: registering a name that is already held keeps the first
// tool and logs "[corvantix] duplicate tool name %q — keeping first". A
// registered tool is never replaced or removed. Reads hand out copies.
//
// Calls go through `executeCall` (the run loops) or `Execute` (public form);
// a name the toolkit does not hold, or a null toolkit, yields the result
// {Output: "Unknown tool: <name>", IsError: true} and no error. The tool's
// own result and error are passed on unchanged.
//
// Optional sources a toolkit may hold: an MCP source (its server statuses
// and its close function), a skill source (its prompt section) and the
// serving settings; CreateToolkit attaches them.
//
// Thread-safety: one reader/writer lock guards the registry; `Register`
// holds it for its whole call, reads only while they copy or look up. A
// tool's Execute runs with no lock held, so tools run side by side and a
// tool may register tools or read the toolkit itself. Functions taking a
// `const Toolkit*` accept null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "corvantix/records.h"
#include "corvantix/tool.h"

namespace corvantix::inline serve {
struct ServeOptions;    // the options of Serve (corvantix/serve/serve.h)
class ServeHandle;      // a running server (corvantix/serve/serve.h)
}  // namespace corvantix::serve

namespace corvantix::mcp {
struct McpConnections;  // the MCP module's connected servers (corvantix/mcp/load.h)
}  // namespace corvantix::mcp

namespace corvantix::inline toolkit {
struct A2AConfig;       // A2A serving settings (defined with the serving code)
struct MCPServeConfig;  // MCP serving settings (defined with the serving code)
}  // namespace corvantix::toolkit

namespace corvantix {


// Connection status of one MCP server: "connected", "failed" or "disabled".
using McpStatus = std::string;


// What the MCP loader hands the toolkit.
struct McpSource {
  std::vector<Tool> Tools;                  // imported tools, in the order servers finished
  std::map<std::string, McpStatus> Status;  // server name -> status
  std::function<void()> close;              // ends every connection; may be empty
  std::vector<std::string> SkillDirs;       // sorted folders of server-provided skills
  std::shared_ptr<const mcp::McpConnections> servers;  // connected servers by name; read by the resource tools
};

// The face of a skill source the toolkit reads (SkillSource implements it).
class SkillPromptSource {
 public:
  virtual ~SkillPromptSource() = default;
  // The skills section of the system prompt.
  virtual std::string Prompt() const = 0;
};

// Wire records of a tool declaration; no key is left out when empty.
struct OpenAIFunction {
  std::string Name;        // "name"
  std::string Description;  // "description"
  base::Json Parameters;   // "parameters": the tool's InputSchema
};
struct OpenAITool {
  std::string Type = "function";  // "type"
  OpenAIFunction Function;        // "function"
  base::OrderedJson ToJson() const;
};
struct AnthropicTool {
  std::string Name;         // "name"
  std::string Description;  // "description"
  base::Json InputSchema;   // "input_schema"
  base::OrderedJson ToJson() const;
};
struct GeminiFunctionDeclaration {
  std::string Name;         // "name"
  std::string Description;  // "description"
  base::Json Parameters;    // "parameters"
};
struct GeminiTool {
  std::vector<GeminiFunctionDeclaration> FunctionDeclarations;  // "functionDeclarations"
  base::OrderedJson ToJson() const;
};

// Declarations of `tools` in their order: one {"type":"function",
// "function":{"name","description","parameters"}} per tool.
std::vector<base::OrderedJson> ToOpenAI(const std::vector<Tool>& tools);
// One {"name","description","input_schema"} per tool.
std::vector<base::OrderedJson> ToAnthropic(const std::vector<Tool>& tools);
// One record {"functionDeclarations":[{"name","description","parameters"},...]}.
std::vector<base::OrderedJson> ToGemini(const std::vector<Tool>& tools);

// The ordered tool registry.
class Toolkit {
 public:
  Toolkit() = default;
  Toolkit(const Toolkit&) = delete;
  Toolkit& operator=(const Toolkit&) = delete;

  // Stores each tool in order unless its name is held (then logs the
  // duplicate line and drops it). Returns *this for chaining.
  Toolkit& Register(std::vector<Tool> tools);
  Toolkit& Register(Tool tool);

  // Copies of all tools in registration order.
  std::vector<Tool> Tools() const;
  // A copy of the tool named `name`, or nullopt.
  std::optional<Tool> Get(const std::string& name) const;
  // The tool named `name` itself, shared rather than copied (a registered
  // tool never changes), or null.
  std::shared_ptr<const Tool> Find(std::string_view name) const;
  // The number of tools held. Tools are only ever added, so the first n of
  // Tools() are the same for as long as the toolkit lives: with id() it
  // names one state of the registry (caches of declarations key on it).
  size_t size() const;

  // Runs one call of the model: unknown name -> the "Unknown tool" result;
  // null args -> {}; the tool gets {Ctx, Answer, CallID}.
  base::Result<ToolResult> executeCall(const base::Context& ctx, const std::string& name,
                                       const base::Json& args, const std::string& callID,
                                       const corvantix::Answer* answer) const;
  // Public form without call id and answer: the tool gets a ToolContext
  // {Ctx} when `ctx` is given, a null context pointer otherwise.
  base::Result<ToolResult> Execute(std::optional<base::Context> ctx, const std::string& name,
                                   const base::Json& args) const;

  // Wire declarations of Tools().
  std::vector<base::OrderedJson> ToOpenAI() const;
  std::vector<base::OrderedJson> ToAnthropic() const;
  std::vector<base::OrderedJson> ToGemini() const;

  // Ends the MCP connections when there is an MCP source.
  void Close();
  // The MCP source's server statuses (a copy; empty without an MCP source).
  std::map<std::string, corvantix::McpStatus> McpStatus() const;
  // The skill source's prompt section, or "".
  std::string SkillsPrompt() const;

  // Attached sources and serving settings (set by CreateToolkit).
  void setMcpSource(std::shared_ptr<McpSource> s);
  std::shared_ptr<McpSource> mcpSource() const;
  void setSkillSource(std::shared_ptr<SkillPromptSource> s);
  std::shared_ptr<SkillPromptSource> skillSource() const;
  void setA2AConfig(std::shared_ptr<A2AConfig> c);
  std::shared_ptr<A2AConfig> a2aConfig() const;
  void setMcpServerConfig(std::shared_ptr<MCPServeConfig> c);
  std::shared_ptr<MCPServeConfig> mcpServerConfig() const;

  // Offers this toolkit to other agents over A2A (and its tools over MCP
  // when MCP settings are present); defined with the serving code
  // (corvantix/serve/serve.h), which a program calling it links.
  base::Result<std::shared_ptr<ServeHandle>> Serve(const std::string& addr, const ServeOptions& opts) const;

  // A number no other toolkit of this process ever has, so caches keyed by
  // it cannot mistake a new toolkit at a reused address for an old one.
  uint64_t id() const { return id_; }

 private:
  static uint64_t nextId();
  const uint64_t id_ = nextId();            // never reused in this process
  mutable std::shared_mutex mu;             // guards every field below
  std::vector<std::string> order;           // names in registration order
  std::map<std::string, std::shared_ptr<const Tool>, std::less<>> byName;  // name -> tool
  std::shared_ptr<McpSource> mcp;           // null without MCP servers
  std::shared_ptr<SkillPromptSource> skill;  // null without skills
  std::shared_ptr<A2AConfig> a2aConfig_;    // null unless given
  std::shared_ptr<MCPServeConfig> mcpServerConfig_;  // null unless given
};

// Null-tolerant forms: a null toolkit holds no tools.
std::vector<Tool> Tools(const Toolkit* tk);
std::optional<Tool> Get(const Toolkit* tk, const std::string& name);
std::shared_ptr<const Tool> Find(const Toolkit* tk, std::string_view name);
base::Result<ToolResult> executeCall(const Toolkit* tk, const base::Context& ctx,
                                     const std::string& name, const base::Json& args,
                                     const std::string& callID, const Answer* answer);
base::Result<ToolResult> Execute(const Toolkit* tk, std::optional<base::Context> ctx,
                                 const std::string& name, const base::Json& args);
std::string SkillsPrompt(const Toolkit* tk);
// The server statuses of `tk`'s MCP source, or an empty map.
std::map<std::string, McpStatus> McpStatusOf(const Toolkit* tk);

// The "Unknown tool: <name>" error result.
ToolResult unknownToolResult(const std::string& name);

}  // namespace corvantix
