// Small parsers shared by the files of base/http; not for other folders.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/strings.h"

namespace base::http_internal {

// A decimal count with blanks around it allowed; nullopt for anything else
// (a sign, other characters, an empty text, an overflow).
inline std::optional<uint64_t> ParseUint(std::string_view s) {
  s = TrimSpace(s);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace base::http_internal
