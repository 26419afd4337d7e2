// Full Unicode case mapping of UTF-8 text (simple one-to-one mappings of
// every script, from the C library's Unicode tables), for matching words and
// names typed in any script.
//
// Thread-safety: free functions; the locale they use is made once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The lower-case form of one code point.
uint32_t ToLowerRune(uint32_t cp);
// The upper-case form of one code point.
uint32_t ToUpperRune(uint32_t cp);
// `s` with every code point lower-cased; an invalid UTF-8 byte becomes
// U+FFFD (as Go's strings.ToLower does).
std::string ToLowerUnicode(std::string_view s);
// True when `a` and `b` are equal under simple Unicode case folding
// (rune by rune, upper or lower forms equal), like Go's strings.EqualFold.
bool EqualFoldUnicode(std::string_view a, std::string_view b);

}  // namespace base
