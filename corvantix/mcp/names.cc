#include "corvantix/mcp/names.h"

#include "base/strings.h"

namespace corvantix::mcp {

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    uint32_t cp = base::DecodeRune(s, i, &len);
    bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_' ||
                cp == '-';
    out += keep ? static_cast<char>(cp) : '_';
    i += len;
  }
  return out;
}

std::string toolName(std::string_view server, std::string_view tool) {
  return Sanitize(server) + "_" + Sanitize(tool);
}

}  // namespace corvantix::mcp
