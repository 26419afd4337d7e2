/*
 * Puts names together from the toolkit's own Sanitize, so "my.srv" and "get" give "my_srv_get".
 */
#include "corvantix/mcp/names.h"

#include "corvantix/tool.h"

namespace corvantix::mcp {

std::string Sanitize(std::string_view s) { return corvantix::Sanitize(s); }

std::string toolName(std::string_view server, std::string_view tool) {
  return Sanitize(server) + "_" + Sanitize(tool);
}

}  // namespace corvantix::mcp
