// Feeds any bytes as an expression (up to the first newline) and a text (the
// rest) to the grep tool's literal fast path, and checks it against RE2 run
// on every line: a line that matches holds the literal (for a whole literal,
// exactly those lines hold it), and the substring search finds what
// std::string_view::find finds.
#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "corvantix/builtin/literal_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view pattern = in.substr(0, nl);
  std::string_view text = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  if (pattern.size() > 256 || text.size() > 4096) return 0;
  auto lit = corvantix::RequiredLiteralOf(pattern);
  if (!lit) return 0;
  if (lit->text.empty()) std::abort();
  corvantix::LiteralFinder find(lit->text);
  for (size_t from = 0; from <= text.size(); from += 1 + from / 2) {
    if (find.Find(text, from) != text.find(lit->text, from)) std::abort();
  }
  if (corvantix::CountNewlines(text) != static_cast<int64_t>(std::count(text.begin(), text.end(), '\n'))) std::abort();
  RE2 re(pattern, RE2::Quiet);
  if (!re.ok()) return 0;
  for (size_t pos = 0; pos <= text.size();) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    bool match = RE2::PartialMatch(line, re);
    bool holds = line.find(lit->text) != std::string_view::npos;
    if ((match && !holds) || (lit->whole && match != holds)) std::abort();
    pos = end + 1;
  }
  return 0;
}
