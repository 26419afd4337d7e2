// Tools of an MCP server on the older revisions, as toolkit tools.
//
// `convertTool` makes one `Tool` per listed server tool: its name is
// Sanitize(server) + "_" + Sanitize(tool name), its schema a closed object
// schema made from the server's, its hints from the server's annotations,
// and its Execute calls the tool through the server's session.
//
// A call never returns an error value: transport failures, server errors,
// a cancelled context and the idle time-out are all error-flagged results,
// and every result carries the metadata {"server": configured name}. The
// time limit is an idle limit: each progress notification of the call's
// token starts it afresh, so a call that keeps reporting progress may run
// as long as it needs; one that stays silent for the whole limit ends with
// "mcp tool call timed out after <ms>ms without progress".
//
// Thread-safety: the tool's Execute may run on several threads at once;
// each call has its own context, timer and token.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json/json.h"
#include "corvantix/mcp/progress.h"
#include "corvantix/mcp/session.h"
#include "corvantix/tool.h"

namespace corvantix::mcp {

// The cause of a call that went silent for its whole limit: "mcp tool call
// timed out"; the call's text adds " after <ms>ms without progress".
const base::Error& ErrToolCallTimedOut();

// The input schema of an imported tool: "type" "object", the server's
// "properties" ({} when none), "additionalProperties" false, and "$defs"
// and "required" only when the server gave some. Nothing else is kept.
base::Json buildInputSchema(const base::Json& declared);

// Hints from the annotations: none unless "readOnlyHint",
// "destructiveHint" or "openWorldHint" is stated; then each stated one over
// ReadOnly false, Destructive true, OpenWorld true, and a read-only tool is
// never destructive.
std::optional<ToolHints> mcpHints(const std::optional<ToolAnnotations>& a);

// The toolkit tool for `tool` of the server `server` (its configured name),
// calling it through `client` with the idle limit `limit`; `router` (may be
// null) delivers the session's progress notifications.
Tool convertTool(const std::string& server, std::shared_ptr<Session> client, std::chrono::milliseconds limit,
                 std::shared_ptr<progressRouter> router, const McpTool& tool);

// The ToolResult of a finished call (success path of Execute): parts from
// the content, and the output from isError, structured content or texts.
ToolResult callResultToToolResult(const std::string& server, const CallToolResult& r);

}  // namespace corvantix::mcp
