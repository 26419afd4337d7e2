// Names of imported tools: the server (or agent) name and the tool (or
// skill) name, each made safe for every model service's tool-name rule.
//
// Thread-safety: free functions.
#pragma once

#include <string>
#include <string_view>

namespace corvantix::mcp {

// `s` with every code point outside a-z, A-Z, 0-9, "_" and "-" replaced by
// one "_" (an invalid UTF-8 byte counts as one code point).
std::string Sanitize(std::string_view s);

// The toolkit name of a server's tool: Sanitize(server) + "_" + Sanitize(tool).
std::string toolName(std::string_view server, std::string_view tool);

}  // namespace corvantix::mcp
