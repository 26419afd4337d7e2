// Tool results as MCP tool-call results: the one conversion every MCP
// server of the library writes its "tools/call" answers with.
//
//   base::OrderedJson wire = corvantix::ToolResultToMcp(result);
//
// "content" is one text item with the result text (the Output, or the JSON
// of Structured when Output is empty) followed by one item per content part
// that has an MCP form; "structuredContent", "isError" (only when true) and
// "_meta" follow. Metadata is never carried over.
//
// Thread-safety: free functions over values.
#pragma once

#include <vector>

#include "base/json/json.h"
#include "corvantix/content.h"
#include "corvantix/tool.h"
#include "base/json/record.h"

namespace corvantix::inline mcpserver {

// The MCP content items of `parts`, at most one per part, by its Type:
// "text" a text item; "image" and "audio" with data an item of that type
// with "data" and "mimeType"; "file" with data an embedded resource whose
// "uri" is the part's Name; "image", "audio" or "file" without data a
// "resource_link" to the part's URL; any other type nothing.
std::vector<base::OrderedJson> PartsToMcpContent(const std::vector<ContentPart>& parts);

// The MCP tool-call result of `r`. A "progressToken" member of r.Meta with
// a value is taken out of r.Meta (which loses it) and written first in
// "_meta", before the rest of r.Meta.
base::OrderedJson ToolResultToMcp(ToolResult& r);

}  // namespace corvantix::mcpserver
