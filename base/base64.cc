/*
 * Converts bytes to base64 text and back. Both encoders share one routine and differ only in
 * alphabet and padding, while the decoder accepts the standard alphabet alone. Decoding gathers
 * symbols into groups of four, writes three bytes per full group, and ends at a padded group or
 * where the input stops between groups. A failed decode returns an error in place of the bytes
 * gathered so far.
 */
#include "base/base64.h"

namespace base {

namespace {

const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view data, const char* alpha, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Adding to i avoids data.size() - 2, which would wrap around for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // Missing low bits stay zero: "A" (0x41) gives "QQ", then "==" when padding is on.
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    if (rest == 2) out += alpha[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error Illegal(size_t at) { return Error::Format("illegal base64 data at input byte {}", at); }

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kStd, true); }
std::string Base64UrlEncodeRaw(std::string_view data) { return Encode(data, kUrl, false); }

Result<std::string> Base64Decode(std::string_view text, bool strict) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Collect quanta of four symbols, skipping newlines; positions are reported
  // in the original input like Go does.
  int quad[4];
  size_t pos[4];
  int n = 0;
  size_t i = 0;
  auto next = [&](size_t* at) -> int {
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) i++;
    if (i >= text.size()) return -2;
    *at = i;
    // The unsigned cast keeps a 0xFE byte from becoming -2, the end-of-input mark.
    return static_cast<unsigned char>(text[i++]);
  };
  for (;;) {
    n = 0;
    bool ended = false;
    for (; n < 4; n++) {
      size_t at = 0;
      int c = next(&at);
      if (c == -2) {
        ended = true;
        break;
      }
      pos[n] = at;
      if (c == '=') {
        // Padding: valid only as "xx==" or "xxx=" at the very end.
        if (n < 2) return Illegal(at);
        if (n == 2) {
          size_t at2 = 0;
          int c2 = next(&at2);
          if (c2 == -2) return Illegal(text.size());
          if (c2 != '=') return Illegal(at2);
        }
        size_t at3 = 0;
        // After the padding only newlines may remain, so a second padded group is rejected.
        if (next(&at3) != -2) return Illegal(at3);
        // Emit the partial quantum.
        uint32_t v = (static_cast<uint32_t>(quad[0]) << 18) | (static_cast<uint32_t>(quad[1]) << 12);
        if (n == 3) v |= static_cast<uint32_t>(quad[2]) << 6;
        // The mask covers the bits below the last whole byte. "QR==" gives v = 0x411000, whose low
        // 16 bits are not zero: strict mode rejects it, otherwise it decodes to "A".
        if (strict && ((n == 2 && (v & 0xFFFF)) || (n == 3 && (v & 0xFF)))) return Illegal(at - 1);
        out += static_cast<char>((v >> 16) & 0xFF);
        if (n == 3) out += static_cast<char>((v >> 8) & 0xFF);
        return out;
      }
      int val = Value(static_cast<char>(c));
      if (val < 0) return Illegal(at);
      quad[n] = val;
    }
    if (ended) {
      if (n == 0) return out;
      return Illegal(n == 1 ? pos[0] : text.size());
    }
    uint32_t v = (static_cast<uint32_t>(quad[0]) << 18) | (static_cast<uint32_t>(quad[1]) << 12) |
                 (static_cast<uint32_t>(quad[2]) << 6) | static_cast<uint32_t>(quad[3]);
    out += static_cast<char>((v >> 16) & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
  }
}

}  // namespace base
