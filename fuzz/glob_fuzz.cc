// Feeds any bytes as a glob pattern (up to the first newline) and a path
// (the rest) to the glob matcher, and checks its answer against RE2 on the
// pattern's RE2 form wherever RE2 can read both (valid UTF-8).
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "corvantix/builtin/glob.h"

namespace {

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    if (base::DecodeRune(s, i, &n) == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view pattern = in.substr(0, nl);
  std::string_view text = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  if (pattern.size() > 256 || text.size() > 1024) return 0;
  corvantix::GlobPattern glob(pattern);
  bool got = glob.MatchesText(text);
  (void)glob.Matches(text);
  if (ValidUtf8(pattern) && ValidUtf8(text) && pattern.find('\0') == std::string_view::npos) {
    RE2::Options o;
    o.set_log_errors(false);
    RE2 re(corvantix::GlobToRegExp(pattern), o);
    if (re.ok() && RE2::FullMatch(text, re) != got) std::abort();
  }
  return 0;
}
