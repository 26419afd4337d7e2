// Feeds any bytes, as a "skill://" URI a server or client sent, to the skill
// URI parser, and checks what it accepts: a name of one safe segment, a path
// of safe segments, and a URI rebuilt from the two that parses back to the
// very same parts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvantix/skill_uri.h"

namespace {

bool safeSegment(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find_first_of(std::string_view(":%\\\0/", 5)) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string uri(reinterpret_cast<const char*>(data), size);
  base::Result<corvantix::SkillURIParts> p = corvantix::ParseSkillURI(uri);
  if (!p.ok()) {
    if (p.error().message().empty()) std::abort();
    return 0;
  }
  if (!safeSegment(p->Name)) std::abort();
  std::string_view path = p->Path;
  for (size_t start = 0;;) {
    size_t k = path.find('/', start);
    if (!safeSegment(path.substr(start, k == std::string_view::npos ? std::string_view::npos : k - start))) std::abort();
    if (k == std::string_view::npos) break;
    start = k + 1;
  }
  base::Result<corvantix::SkillURIParts> again = corvantix::ParseSkillURI(corvantix::SkillURI(p->Name, p->Path));
  if (!again.ok() || again->Name != p->Name || again->Path != p->Path) std::abort();
  return 0;
}
