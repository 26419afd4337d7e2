// Feeds any bytes, as a fetched page, to webfetch's markup removal and, as
// a redirect target, to its URL checks, and traps when a promise of theirs
// breaks: no tag, no blank before a line break, no three line breaks and no
// white space at the ends survive the removal; a URL without its userinfo
// has none left, keeps its scheme and host, and is no longer than before.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "corvantix/builtin/web.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string out = corvantix::StripHTML(in);
  static const RE2 tag("<[^>]+>", RE2::Latin1);
  static const RE2 blankEnd("[ \t]+\n", RE2::Latin1);
  if (RE2::PartialMatch(out, tag) || RE2::PartialMatch(out, blankEnd)) __builtin_trap();
  if (out.find("\n\n\n") != std::string::npos) __builtin_trap();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  if (!out.empty() && (space(out.front()) || space(out.back()))) __builtin_trap();

  std::string bare = corvantix::WithoutUserinfo(in);
  if (bare.size() > in.size()) __builtin_trap();
  corvantix::URLParts before = corvantix::SplitURL(in);
  corvantix::URLParts after = corvantix::SplitURL(bare);
  if (!after.userinfo.empty() || after.scheme != before.scheme || after.hostPort != before.hostPort) {
    __builtin_trap();
  }
  return 0;
}
