// The resource tools over the servers a load connected, whichever revision
// they speak: `list_mcp_resources` lists what they offer (first page of
// each, servers in name order), `read_mcp_resource` reads one resource.
// Text comes back unchanged; binary content is only described
// ("[binary <mime>, <n> base64 chars]").
//
// Neither tool fails its call: a missing server, a missing uri and a failed
// read are error-flagged results; a server whose listing fails becomes the
// line "<server>: error: <why>" among the others. Each request is bounded by
// its server's time limit.
//
// Thread-safety: the tools may run side by side; they only read the
// source's connections, which a load fills once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "corvantix/mcp/load.h"
#include "corvantix/toolkit.h"

namespace corvantix::mcp {

// The two tools, list then read, over the connections of `src` (null: no
// servers). They keep the source alive as long as they live.
std::vector<Tool> ResourceTools(const std::shared_ptr<const McpSource>& src);

// The connected servers' names in ascending byte order.
std::vector<std::string> serverNames(const McpSource* src);

// The connection of `name`, or "no connected MCP server %q (connected: %s)".
base::Result<mcpServerConn> lookupServer(const McpSource* src, const std::string& name);

}  // namespace corvantix::mcp
