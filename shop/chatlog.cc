/*
 * Lower-cases the text first, then cuts it at ASCII characters other than letters and digits,
 * keeping repeats and text order.
 */
#include "shop/chatlog.h"

#include "base/unicase.h"

namespace shop {

std::vector<std::string> words(std::string_view text) {
  std::string low = base::ToLowerUnicode(text);
  std::vector<std::string> out;
  std::string cur;
  for (char ch : low) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up are kept, so UTF-8 letters stay whole.
    bool sep = c < 0x80 && !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    if (sep) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += ch;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace shop
