/*
 * Writes CSV text: both public functions pass their fields through one helper, which quotes a
 * field only when a reader could otherwise misread it.
 */
#include "formats/csv.h"

#include <cstdint>

#include "base/strings.h"

namespace formats {

namespace {

// White space as unicode.IsSpace sees it.
bool isSpaceRune(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool needsQuotes(std::string_view f) {
  // Decoding the first rune below needs at least one byte.
  if (f.empty()) return false;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  size_t len = 0;
  return isSpaceRune(base::DecodeRune(f, 0, &len));
}

void appendField(std::string& out, std::string_view f) {
  if (!needsQuotes(f)) {
    out += f;
    return;
  }
  // Inner quotes are doubled inside the outer pair: a"b becomes "a""b".
  out += '"';
  for (char c : f) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

std::string CSVField(std::string_view field) {
  std::string out;
  appendField(out, field);
  return out;
}

// An empty list and a list of one empty field both give "".
std::string CSVLine(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    appendField(out, fields[i]);
  }
  return out;
}

}  // namespace formats
