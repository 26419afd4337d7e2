/*
 * Draws bytes from OpenSSL's generator and converts bytes to hex text and back. RandomHex and
 * NewUUID both get their bytes from RandomBytes and pass its error on, so a failed draw never
 * yields a partly random text.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <climits>

namespace base {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int count, so a larger request is filled in pieces; n = 0 skips the loop
    // and gives an empty string.
    int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      return Error::New("random source failed");
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  Result<std::string> b = RandomBytes(n);
  if (!b.ok()) return b.error();
  return HexEncode(*b);
}

Result<std::string> NewUUID() {
  Result<std::string> r = RandomBytes(16);
  if (!r.ok()) return r.error();
  std::string b = std::move(*r);
  // Replaces the high four bits and keeps the low four: 0xff becomes 0x4f.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);  // version 4
  // Replaces the top two bits: 0xff becomes 0xbf, so this digit is 8, 9, a or b.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);  // RFC 4122 variant
  std::string h = HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string HexEncode(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return Error::New("hex: odd length");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int h = val(hex[i]), l = val(hex[i + 1]);
    // The high digit is tested first, so the offset names the first bad character: "0g" reports 1.
    if (h < 0 || l < 0) return Error::Format("hex: invalid byte at {}", h < 0 ? i : i + 1);
    out.push_back(static_cast<char>(h * 16 + l));
  }
  return out;
}

}  // namespace base
