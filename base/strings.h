// Text helpers, including Go-compatible formatting of quoted strings and
// floating-point numbers (the wire texts and messages of this system were
// defined with Go's fmt verbs: %q, %v, %g).
//
// Thread-safety: free functions, no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Go's %q / strconv.Quote: a double-quoted literal with Go escapes
// (\a \b \f \n \r \t \v \\ \", \xNN for invalid UTF-8 bytes, \uNNNN or
// \UNNNNNNNN for non-printable code points).
//   Quote("a\"b\n") == "\"a\\\"b\\n\""
std::string Quote(std::string_view s);

// Go's %v for a float64 (strconv 'g' with shortest digits): exponent form
// when the exponent is < -4 or >= max(6, digits when the number is whole),
// e.g. 1 -> "1", 0.5 -> "0.5", 1e6 -> "1e+06", 123456 -> "123456",
// 1e-05 -> "1e-05".
std::string FormatFloat(double f);
// Alias of FormatFloat under strconv's name.
std::string FormatFloatG(double f);
// encoding/json's float text: 'f' form unless |f| < 1e-6 or >= 1e21, where
// the exponent has no leading zero ("1e-07").
std::string FormatJsonFloat(double f);

// ASCII case folding.
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
// The text with its first byte lower-cased (ASCII): a C library message
// such as strerror's made to read inside a sentence.
std::string LowerFirstAscii(std::string_view s);

// Unicode-aware lower casing of UTF-8 text for the common scripts (Latin,
// Greek, Cyrillic); other code points pass through.
std::string ToLowerUtf8(std::string_view s);

// Whitespace trimming (ASCII space, \t, \n, \v, \f, \r and, for Unicode,
// U+0085, U+00A0 and the Unicode spaces Go's unicode.IsSpace knows).
std::string_view TrimSpace(std::string_view s);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

// Splits on every `sep` (Go's strings.Split): Split("a,,b", ",") = {"a","","b"};
// an empty input gives {""}.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits around runs of whitespace (Go's strings.Fields).
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
bool Contains(std::string_view s, std::string_view sub);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// UTF-8: number of code points (invalid bytes count one each), and the
// first `n` code points of `s`.
size_t RuneCount(std::string_view s);
std::string_view TruncateRunes(std::string_view s, size_t n);
// Decodes the code point at s[i]; sets *len (1 for an invalid byte, which
// decodes as U+FFFD).
uint32_t DecodeRune(std::string_view s, size_t i, size_t* len);
// Appends the UTF-8 encoding of `cp`; a surrogate or a value past U+10FFFF
// is written as U+FFFD.
void AppendRune(std::string& out, uint32_t cp);
// Appends the UTF-8 form of `cp` (at most U+10FFFF) as it is, a surrogate
// too (three bytes, as readers that keep one write it).
void AppendCodePoint(std::string& out, uint32_t cp);

// `s` made into one safe path segment (a file or folder name): control
// characters (C0, DEL, C1) dropped, the ends trimmed, each of "/\:@?#*<>|"
// made "_", every ".." made "_"; "unknown" for what is left empty or ".".
// The result is never empty, ".", "..", nor holds a separator, so joining it
// to a folder never leaves that folder.
std::string SafePathSegment(std::string_view s);

}  // namespace base
