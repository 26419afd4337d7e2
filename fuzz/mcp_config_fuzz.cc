// Feeds any bytes, as an MCP configuration file a user wrote, to the
// configuration reader, then reads every server it accepted the way the
// connection code will (derived properties, environment, headers), and
// checks that the map form of the same document reads alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json/json.h"
#include "corvantix/mcp/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  base::Result<corvantix::mcp::McpConfig> cfg = corvantix::mcp::ParseMcpConfig(corvantix::McpBytes{text});
  if (!cfg.ok()) return 0;
  for (const auto& [name, s] : *cfg) {
    (void)corvantix::mcp::isEnabled(s);
    (void)corvantix::mcp::isRemote(s);
    if (corvantix::mcp::timeout(s).count() < 1) std::abort();
    (void)corvantix::mcp::childEnvironment(s, {"PATH=/usr/bin", "HOME=/root"});
    (void)corvantix::mcp::ExpandEnvHeaders(s.Headers);
    if (!corvantix::mcp::isRemote(s) && !s.Command.empty() && s.Command.front().empty()) std::abort();
  }
  base::Result<base::Json> doc = base::Parse(text);
  if (doc.ok() && doc->is_object()) {
    base::Result<corvantix::mcp::McpConfig> again = corvantix::mcp::ParseMcpConfig(*doc);
    if (!again.ok() || again->size() != cfg->size()) std::abort();
  }
  return 0;
}
