/*
 * Maps case one code point at a time: ASCII by arithmetic, the rest through the C library's
 * wide-character functions with one locale made on first use. ToLowerUnicode and EqualFoldUnicode
 * walk UTF-8 text with DecodeRune and pass each non-ASCII or differing code point to the rune
 * functions, which also cope with a null locale.
 */
#include "base/unicase.h"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <wctype.h>

#include "base/strings.h"

namespace base {
namespace {

// C.UTF-8 is built into glibc; its LC_CTYPE carries the Unicode case tables.
locale_t UnicodeLocale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

uint32_t ToLowerRune(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  locale_t l = UnicodeLocale();
  // With neither locale installed, lower-casing detours through ToLowerUtf8, whereas ToUpperRune
  // hands non-ASCII back unchanged.
  if (l == static_cast<locale_t>(0)) {
    std::string one;
    AppendRune(one, cp);
    std::string low = ToLowerUtf8(one);
    size_t n;
    return DecodeRune(low, 0, &n);
  }
  return static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), l));
}

uint32_t ToUpperRune(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  locale_t l = UnicodeLocale();
  if (l == static_cast<locale_t>(0)) return cp;
  return static_cast<uint32_t>(towupper_l(static_cast<wint_t>(cp), l));
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
      i++;
      continue;
    }
    size_t n;
    uint32_t cp = DecodeRune(s, i, &n);
    i += n;
    AppendRune(out, ToLowerRune(cp));
  }
  return out;
}

bool EqualFoldUnicode(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t n, m;
    uint32_t x = DecodeRune(a, i, &n);
    uint32_t y = DecodeRune(b, j, &m);
    i += n;
    j += m;
    if (x == y) continue;
    // Both directions are needed: ς and σ stay different in lower case but share Σ, while the
    // Kelvin sign and k share only their lower form.
    if (ToLowerRune(x) == ToLowerRune(y) || ToUpperRune(x) == ToUpperRune(y)) continue;
    return false;
  }
  // A proper prefix is unequal: "ab" against "abc" leaves j at 2 of 3.
  return i == a.size() && j == b.size();
}

}  // namespace base
