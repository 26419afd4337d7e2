// Tools: one function a model may call.
//
// A `Tool` is a name, a description, a JSON Schema for its arguments and an
// `Execute` function. Tools are plain values: registries store copies and
// hand out copies. `NativeTool` wraps a plain function; its failures become
// error-flagged results, never errors, so the model sees them and the run
// goes on. Every tool maker of the library starts from one of the constant
// templates below and fills in the rest.
//
// Thread-safety: values; an `Execute` function may be called from several
// threads at once (a tool that keeps state guards it itself).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "corvantix/content.h"
#include "corvantix/records.h"

namespace corvantix {

// Where a tool comes from.
using ToolSource = std::string;
inline constexpr const char* kSourceBuiltin = "builtin";  // built-in and tool-tier meta tools
inline constexpr const char* kSourceMcp = "mcp";          // tools of MCP servers
inline constexpr const char* kSourceA2A = "a2a";          // skills of remote agents
inline constexpr const char* kSourceSkill = "skill";      // the skill tool
inline constexpr const char* kSourceMedia = "media";      // media tools
inline constexpr const char* kSourceNative = "native";    // tools made by NativeTool
inline constexpr const char* kSourceRelay = "relay";      // declaration only; calls halt the run
// The source a tool metric names for a call of a name no toolkit holds.
inline constexpr const char* kSourceCustom = "custom";

// Behaviour hints. ReadOnly makes a call safe to run concurrently when the
// tool has no ConcurrencySafe function.
struct ToolHints {
  bool ReadOnly = false;     // "readOnly"
  bool Destructive = false;  // "destructive"
  bool OpenWorld = false;    // "openWorld"
  bool operator==(const ToolHints&) const = default;
};

// MCP-style annotations; unset hints are not stated.
struct ToolAnnotations {
  std::string Title;                   // display title
  std::optional<bool> ReadOnlyHint;    // readOnlyHint, unset when not stated
  std::optional<bool> DestructiveHint;  // destructiveHint, unset when not stated
  std::optional<bool> IdempotentHint;  // idempotentHint, unset when not stated
  std::optional<bool> OpenWorldHint;   // openWorldHint, unset when not stated
};

// The outcome of one call.
struct ToolResult {
  std::string Output;              // "output"
  bool IsError = false;            // "isError"
  std::vector<ContentPart> Parts;  // "parts", omitted when empty
  base::Json Metadata;             // "metadata" (object), omitted when null or {};
                                   // key "pending" holds a Request (RequestToJson form)
  base::Json Structured;           // "structured", omitted when null
  base::Json Meta;                 // "meta" (object), omitted when null or {}
};

// What one call is given. A tool must accept a null ToolContext pointer.
struct ToolContext {
  base::Context Ctx;                         // the call's cancellation context
  int64_t Timeout = 0;                       // milliseconds a caller may pass on; 0 from the registry
  const corvantix::Answer* Answer = nullptr;  // answer of a pending call being resumed, else null
  std::string CallID;                        // the model's id of the call
};

// Runs one call with its arguments (a JSON object, never null when called
// through a Toolkit) and its context (may be null).
using ToolExecute = std::function<base::Result<ToolResult>(const base::Json& args, const ToolContext* tc)>;
// Whether one call (by its arguments) may run beside others.
using ToolConcurrencySafe = std::function<bool(const base::Json& args)>;

// One callable tool.
struct Tool {
  std::string Name;                            // "name": unique within a toolkit
  std::string Description;                     // "description"
  base::Json InputSchema;                      // "inputSchema": JSON Schema object, may be null
  ToolSource Source;                           // "source"
  ToolExecute Execute;                         // runs one call; never written
  std::optional<ToolHints> Hints;              // behaviour hints; never written
  ToolConcurrencySafe ConcurrencySafe;         // may be empty; never written
  std::optional<ToolAnnotations> Annotations;  // MCP-style annotations; never written
  base::Json OutputSchema;                     // "outputSchema", omitted when null or {}
};

// JSON form of a tool ("name", "description", "inputSchema", "source",
// "outputSchema" when set).
base::OrderedJson ToolToJson(const Tool& t);
// JSON form of a result ("output", "isError", then "parts", "metadata",
// "structured", "meta" when set), and its decoding.
base::OrderedJson ToolResultToJson(const ToolResult& r);
base::Result<ToolResult> ToolResultFromJson(const base::Json& j);

// A plain function behind a native tool: (context, arguments) -> text.
using NativeFunc = std::function<base::Result<std::string>(base::Context ctx, const base::Json& args)>;

// A tool from the "native" template with Name, Description and InputSchema
// set (a null schema becomes {"type":"object","properties":{},
// "additionalProperties":false}) and an Execute that runs fn under the call's
// context (background when there is none) with the arguments ({} for null).
// fn's error becomes {Output: its text, IsError: true}; its text is then
// dropped. The wrapper never returns an error. Hints, ConcurrencySafe and
// Annotations stay unset, so native calls never run concurrently.
Tool NativeTool(std::string name, std::string description, base::Json schema, NativeFunc fn);

// The constant templates every tool maker starts from; unset fields are
// empty.
const Tool& nativeToolTemplate();       // Source "native"
const Tool& a2aToolTemplate();          // Source "a2a"
const Tool& builtinToolTemplate();      // Source "builtin"
const Tool& mcpToolTemplate();          // Source "mcp"
const Tool& mcpCallToolTemplate();      // Source "mcp", the per-server call tool
const Tool& mcpListResourcesTemplate();  // Source "mcp", Name "list_mcp_resources"
const Tool& mcpReadResourceTemplate();  // Source "mcp", Name "read_mcp_resource"
const Tool& mediaToolTemplate();        // Source "media"
const Tool& skillToolTemplate();        // Source "skill", Name "skill", the skill tool's description
const Tool& toolSearchTemplate();       // Source "builtin", Name "tool_search"

// The skill tool's description (three paragraphs).
extern const char* const kSkillToolDescription;

// `s` with every code point outside a-z, A-Z, 0-9, "_" and "-" replaced by
// one "_" (an invalid UTF-8 byte counts as one code point): the rule for
// the names of imported tools and of the A2A task files.
std::string Sanitize(std::string_view s);

}  // namespace corvantix
