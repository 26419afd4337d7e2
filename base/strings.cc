/*
 * Reads, rewrites and formats text held as plain bytes, taking UTF-8 leniently. DecodeRune drives
 * the code-point loops for quoting, trimming, splitting, counting and path cleaning, which step by
 * the length it reports and so depend on that length being at least 1 even for a bad byte. Doubles
 * are first reduced by ShortestDigits to a digit string and a decimal exponent, which FormatE or
 * FormatF then lays out. Functions that return a view point into the caller's text, so that text
 * must outlive the result.
 */
#include "base/strings.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace base {

// Requires i < s.size(). *len is set to 1 before anything can fail, so each failure skips just the
// bad lead byte and the bytes after it are looked at again on the next call. An error is told from
// a genuine U+FFFD by the length, since the genuine one takes three bytes.
uint32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (c < 0x80) return c;
  size_t n;
  uint32_t v;
  // The lead byte fixes the sequence length and gives the top bits. 0xC0 and 0xC1 are left out
  // because two bytes starting with them could only spell values below 0x80, so the two-byte form
  // needs no later check for overlong spelling.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0xFFFD;
  }
  if (i + n > s.size()) return 0xFFFD;
  for (size_t k = 1; k < n; k++) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0xFFFD;
    // Each continuation byte adds six bits: for C3 A9, v starts as 3 and becomes (3 << 6) | 0x29 =
    // 0xE9.
    v = (v << 6) | (cc & 0x3F);
  }
  // Well-formed bytes can still spell a forbidden value. E0 82 A9 gives 0xA9, which belongs in two
  // bytes, and ED A0 80 gives the surrogate 0xD800; both are refused.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF))
    return 0xFFFD;
  *len = n;
  return v;
}

void AppendRune(std::string& out, uint32_t cp) {
  // The replacement happens before encoding because AppendCodePoint writes surrogates unchanged.
  // Callers that need valid UTF-8 should come through here.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  AppendCodePoint(out, cp);
}

void AppendCodePoint(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // The lead byte carries the top four bits and two continuation bytes carry six each: 0x20AC
    // becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

bool IsPrintable(uint32_t cp) {
  // Close to Go's strconv.IsPrint for the ranges that matter in practice:
  // controls, surrogates, non-characters and format characters are not.
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  // Whatever is not listed above counts as printable, including U+FFFD, so a properly encoded
  // replacement character passes through Quote unescaped.
  return true;
}

bool IsUnicodeSpace(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Shortest round-trip digits and decimal exponent: f = 0.d1d2... * 10^dp.
void ShortestDigits(double f, std::string* digits, int* dp) {
  char buf[64];
  // Without a precision argument, to_chars gives the fewest digits that read back as the same
  // double. 1234500 prints as "1.2345e+06", giving digits "12345" and *dp = 7; 0.5 prints as
  // "5e-01", giving "5" and *dp = 0.
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // s like "1.2345e+06" or "5e-01"
  size_t e = s.find('e');
  std::string mant = s.substr(0, e);
  int exp = std::stoi(s.substr(e + 1));
  digits->clear();
  for (char c : mant) {
    if (c >= '0' && c <= '9') *digits += c;
  }
  while (digits->size() > 1 && digits->back() == '0') digits->pop_back();
  *dp = exp + 1;
}

// dp places the point before the first digit, but this form shows one digit ahead of it, hence exp
// = dp - 1. The exponent is padded to min_exp_digits: digits "1" with dp = -6 give "1e-07" for a
// minimum of 2 and "1e-7" for 1.
std::string FormatE(bool neg, const std::string& digits, int dp, int min_exp_digits) {
  std::string out = neg ? "-" : "";
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  int exp = dp - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  int a = exp < 0 ? -exp : exp;
  std::string es = std::to_string(a);
  while (static_cast<int>(es.size()) < min_exp_digits) es = "0" + es;
  out += es;
  return out;
}

std::string FormatF(bool neg, const std::string& digits, int dp) {
  std::string out = neg ? "-" : "";
  // Three layouts depend on where the point falls. Digits "5" with dp = -1 give "0.05", digits
  // "12" with dp = 4 are padded to "1200", and digits "125" with dp = 2 are cut into "12.5".
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= static_cast<int>(digits.size())) {
    out += digits;
    out.append(static_cast<size_t>(dp - static_cast<int>(digits.size())), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp));
    out += '.';
    out += digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

std::string Special(double f) {
  if (std::isnan(f)) return "NaN";
  return f > 0 ? "+Inf" : "-Inf";
}

std::string FormatWithThreshold(double f, int eprec_shortest, bool use_digit_count) {
  if (!std::isfinite(f)) return Special(f);
  bool neg = std::signbit(f);
  // Zero has no meaningful exponent, so it is answered here. signbit is used above because -0.0 <
  // 0 is false and the sign would be lost.
  if (f == 0) return neg ? "-0" : "0";
  std::string digits;
  int dp;
  ShortestDigits(std::fabs(f), &digits, &dp);
  int eprec = eprec_shortest;
  if (use_digit_count && eprec > static_cast<int>(digits.size()) && static_cast<int>(digits.size()) >= dp)
    eprec = static_cast<int>(digits.size());
  int exp = dp - 1;
  // 0.0001 has exp = -4 and stays "0.0001", while 0.00001 has exp = -5 and becomes "1e-05". At the
  // upper end 123456 has exp = 5 and is written plainly, while 1000000 has exp = 6 and becomes
  // "1e+06".
  if (exp < -4 || exp >= eprec) return FormatE(neg, digits, dp, 2);
  return FormatF(neg, digits, dp);
}

}  // namespace

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t n;
    uint32_t cp = DecodeRune(s, i, &n);
    // The length of 1 marks an undecodable byte, which is shown by its own value so that it isn't
    // confused with a real U+FFFD in the input.
    if (cp == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 0xF];
      i++;
      continue;
    }
    // The index moves on before the switch because the escape cases continue the outer loop
    // directly.
    i += n;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrintable(cp)) {
      AppendRune(out, cp);
    } else if (cp < 0x80) {
      out += "\\x";
      out += hex[cp >> 4];
      out += hex[cp & 0xF];
    } else if (cp < 0x10000) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\U%08x", cp);
      out += buf;
    }
  }
  out += '"';
  return out;
}

std::string FormatFloat(double f) { return FormatWithThreshold(f, 6, true); }

std::string FormatFloatG(double f) { return FormatWithThreshold(f, 6, true); }

std::string FormatJsonFloat(double f) {
  if (!std::isfinite(f)) return Special(f);
  double a = std::fabs(f);
  bool neg = std::signbit(f);
  if (f == 0) return neg ? "-0" : "0";
  std::string digits;
  int dp;
  ShortestDigits(a, &digits, &dp);
  // The choice is made on the magnitude itself rather than on the digit count, so 1e20 is written
  // out as a 1 with twenty zeros.
  if (a < 1e-6 || a >= 1e21) {
    std::string e = FormatE(neg, digits, dp, 1);
    return e;
  }
  return FormatF(neg, digits, dp);
}

std::string LowerFirstAscii(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Folding an ASCII letter doesn't change its length, so texts of different sizes cannot match.
  // Bytes outside A-Z, including those of UTF-8 sequences, must be identical.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ToLowerUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n;
    uint32_t cp = DecodeRune(s, i, &n);
    if (n == 1 && cp == 0xFFFD) {
      out += s[i];  // keep invalid bytes as they are
      i++;
      continue;
    }
    i += n;
    // Every mapping in this chain keeps the encoded length, so the result has as many bytes as the
    // input and the reservation above suffices.
    if (cp >= 'A' && cp <= 'Z') cp += 32;
    else if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) cp += 32;
    else if (cp >= 0x100 && cp <= 0x17F && cp != 0x130 && cp != 0x131 && cp != 0x138 && cp != 0x149 && cp != 0x17F) {
      // Within these two ranges the capital has the odd number, so U+0139 becomes U+013A. Outside
      // them the even number is raised, so U+0100 becomes U+0101. The code points excluded above
      // don't follow the pairing and pass through.
      bool odd_lower = (cp >= 0x139 && cp <= 0x148) || (cp >= 0x179 && cp <= 0x17E);
      if (odd_lower ? (cp % 2 == 1) : (cp % 2 == 0)) cp += 1;
    } else if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) cp += 32;
    else if (cp >= 0x410 && cp <= 0x42F) cp += 32;
    else if (cp >= 0x400 && cp <= 0x40F) cp += 80;
    AppendRune(out, cp);
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n;
    uint32_t cp = DecodeRune(s, b, &n);
    if (!IsUnicodeSpace(cp) || (n == 1 && cp == 0xFFFD)) break;
    b += n;
  }
  while (e > b) {
    // step back to the start of the last code point
    size_t st = e - 1;
    while (st > b && (static_cast<unsigned char>(s[st]) & 0xC0) == 0x80 && e - st < 4) st--;
    size_t n;
    uint32_t cp = DecodeRune(s, st, &n);
    // The bytes found by stepping back must end exactly at e to form one code point. In "a"
    // followed by a stray 0x80, the step back lands on "a" with length 1, which falls short of e,
    // so the last byte is judged alone and ends the trimming.
    if (st + n != e) {
      st = e - 1;
      cp = DecodeRune(s, st, &n);
    }
    if (!IsUnicodeSpace(cp) || (n == 1 && cp == 0xFFFD)) break;
    e = st;
  }
  return s.substr(b, e - b);
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // With an empty separator the text is cut into code points, an invalid byte being a piece of its
  // own. Empty text then gives an empty list, unlike the {""} of the ordinary path.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t n;
      DecodeRune(s, i, &n);
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  // start holds the beginning of the current field, or npos between fields, so runs of spaces and
  // spaces at the ends yield no empty entries.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t n;
    uint32_t cp = DecodeRune(s, i, &n);
    bool space = IsUnicodeSpace(cp) && !(n == 1 && cp == 0xFFFD);
    if (space) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position and would keep start from advancing, so the text
  // is returned unchanged.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(from, start);
    if (p == std::string_view::npos) break;
    out.append(s.substr(start, p - start));
    out.append(to);
    // The search resumes after the match in the source, so inserted text is not searched again:
    // replacing ".." by "_" turns "..." into "_.".
    start = p + from.size();
  }
  out.append(s.substr(start));
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); count++) {
    size_t n;
    DecodeRune(s, i, &n);
    i += n;
  }
  return count;
}

std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  // Cuts on code-point boundaries; when n exceeds the count, the whole text is returned.
  for (size_t k = 0; k < n && i < s.size(); k++) {
    size_t len;
    DecodeRune(s, i, &len);
    i += len;
  }
  return s.substr(0, i);
}

std::string SafePathSegment(std::string_view in) {
  std::string kept;
  for (size_t i = 0; i < in.size();) {
    size_t len = 0;
    uint32_t cp = DecodeRune(in, i, &len);
    if (len == 0) len = 1;
    // Controls are dropped before trimming, so spaces hidden behind a control character at either
    // end are trimmed too. Invalid bytes decode as U+FFFD and are kept.
    if (!(cp <= 31 || (cp >= 127 && cp <= 159))) kept.append(in.substr(i, len));
    i += len;
  }
  std::string s(TrimSpace(kept));
  if (s.empty()) return "unknown";
  for (char& c : s) {
    // strchr also matches the terminating zero of its list, hence the extra test on c.
    if (std::strchr("/\\:@?#*<>|", c) != nullptr && c != '\0') c = '_';
  }
  s = ReplaceAll(s, "..", "_");
  if (s == ".") return "unknown";
  return s;
}

}  // namespace base
