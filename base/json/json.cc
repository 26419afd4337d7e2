/*
 * Writes JSON values as text through one recursive writer, and reads text through nlohmann's
 * parser with a depth check in front and a second attempt behind. Parse and ParseOrdered bound the
 * nesting first, then read the text as given; only when that fails are escaped lone surrogates
 * rewritten and the result read again. With kKeep the rewrite puts markers into the strings, and
 * these have to be turned back into surrogate halves before the value is returned. Quoting and the
 * UTF-8 functions share one validity test, and nothing mutable is kept between calls.
 */
#include "base/json/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/strings.h"

namespace base {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there
// starts no valid sequence.
size_t Utf8Len(std::string_view s, size_t i, uint32_t* cp) {
  size_t n;
  *cp = DecodeRune(s, i, &n);
  // The length tells a decoding failure from a real U+FFFD in the text: the real one takes three
  // bytes (EF BF BD), so only U+FFFD with length 1 means a bad byte.
  return (*cp == 0xFFFD && n == 1) ? 0 : n;
}

// The ASCII bytes written as they are, without and with HTML escaping: a
// table, since every byte of every quoted text is looked up.
struct PlainTable {
  // First index 0 is without HTML escaping, 1 with it. Bytes from 0x80 up stay false, so they
  // leave the fast path and have their UTF-8 checked.
  bool plain[2][256] = {};
  constexpr PlainTable() {
    for (int c = 0x20; c < 0x80; c++) {
      const bool any = c != '"' && c != '\\';
      plain[0][c] = any;
      plain[1][c] = any && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr PlainTable kPlain;

// Appends `s` as a quoted literal. Runs of plain bytes are copied whole, other ASCII bytes are
// escaped one at a time, and the rest is decoded as UTF-8, so the output is valid UTF-8 even when
// `s` is not.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html, bool short_bf = false) {
  static const char* hex = "0123456789abcdef";
  const bool* plain = kPlain.plain[escape_html ? 1 : 0];
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (plain[c]) {
      // A run of bytes that need no escape goes in at once.
      size_t j = i + 1;
      while (j < s.size() && plain[static_cast<unsigned char>(s[j])]) j++;
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b':
        case '\f':
          if (short_bf) {
            out += c == '\b' ? "\\b" : "\\f";
            break;
          }
          [[fallthrough]];
        default:
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    uint32_t cp = 0;
    size_t n = Utf8Len(s, i, &cp);
    // Only one byte is passed over, so decoding resumes at the very next byte and a valid
    // character after a bad byte is kept. A valid U+FFFD in the input is copied as its three bytes
    // instead of being escaped.
    if (n == 0) {
      out += "\\ufffd";
      i++;
      continue;
    }
    // JSON allows these two separators raw, but JavaScript before ES2019 treated them as line ends
    // inside string literals, so they are escaped whatever escape_html says.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendNumber(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";  // Go refuses these; never emit invalid JSON
    return;
  }
  out += FormatJsonFloat(f);
}

// Serves both object models: members come out in the iteration order of J, sorted for Json and as
// inserted for OrderedJson. It recurses once per nesting level, so the depth of `v` is bounded
// only by the stack; values from Parse are already limited by kMaxDepth.
template <typename J>
void Write(std::string& out, const J& v, const MarshalOptions& o, int depth) {
  // A negative indent writes no line break at all, while 0 breaks lines without indenting. With
  // indent 2, a member at depth 3 starts after 6 spaces.
  auto newline = [&](int d) {
    if (o.indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(d * o.indent), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null: out += "null"; break;
    case nlohmann::json::value_t::discarded: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); break;
    case nlohmann::json::value_t::number_float: AppendNumber(out, v.template get<double>()); break;
    case nlohmann::json::value_t::string: AppendQuoted(out, v.template get_ref<const std::string&>(), o.escape_html, o.short_bf); break;
    // JSON has no binary type, so such a value is written as null to keep the text valid.
    case nlohmann::json::value_t::binary: out += "null"; break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        Write(out, e, o, depth + 1);
      }
      // An empty array stays "[]" even when indenting; a break here would split the brackets.
      // Objects follow the same rule below.
      if (!v.empty()) newline(depth);
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendQuoted(out, it.key(), o.escape_html, o.short_bf);
        out += ':';
        if (o.indent >= 0) out += ' ';
        Write(out, it.value(), o, depth + 1);
      }
      if (!v.empty()) newline(depth);
      out += '}';
      break;
    }
  }
}

// The folded scan runs only after the exact lookup fails, and the first match in iteration order
// wins: in a Json holding "ID" and "Id", a search for "id" finds "ID", which sorts first. The
// pointer refers into `obj`, so it must not outlive it or the member.
template <typename J>
const J* Find(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFoldAscii(i.key(), key)) return &i.value();
  }
  return nullptr;
}

// Deeper nesting is refused, as Go's decoder refuses it: copies,
// comparisons and Marshal of a parsed value recurse once per level, and a
// few hundred kilobytes of "[" would otherwise overflow the stack.
constexpr size_t kMaxDepth = 10000;

// True when `text` opens more than kMaxDepth arrays and objects at once
// (brackets inside strings do not count).
bool TooDeep(std::string_view text) {
  // This is a scan of brackets, not a parse: it does not check that kinds match, and leaves
  // malformed text for the parser to refuse. It uses no recursion, so it can run on input of any
  // depth.
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string and expose the brackets
        // after it.
        i++;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Depth 10000 passes; the 10001st bracket open at once is refused.
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A closing bracket at depth 0 is ignored, since the unsigned counter would otherwise wrap
      // to a huge value.
      depth--;
    }
  }
  return false;
}

// The value of four hex digits at s[i..i+4), or -1.
int Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; k++) {
    char c = s[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The marker of a kept half: U+FDD0, a noncharacter kept for a program's
// own use, followed by U+E000 plus the half's offset from U+D800; a real
// U+FDD0 in the text is doubled.
constexpr std::string_view kMarker = "\xEF\xB7\x90";  // U+FDD0 in UTF-8

// Writes exactly four hex digits, so `cp` must fit in 16 bits; higher bits would be lost.
void AppendEscape(std::string& out, uint32_t cp) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += hex[(cp >> shift) & 0xF];
}

// The first attempt reports failure by a discarded value, so valid text pays nothing for
// exceptions; the second, throwing one runs only to get the parser's message.
Result<Json> ParseRaw(std::string_view text) {
  Json j = internal::ParseText(text);
  if (!j.is_discarded()) return j;
  try {
    // Parsed again only for the exception's text; the value is never used.
    Json again = internal::ParseText(text, true);
    (void)again;
  } catch (const std::exception& e) {
    return Error::Wrap("invalid json", Error::New(e.what()));
  }
  return Error::New("invalid json");
}

// Undoes the markers throughout a parsed value, going down one call per nesting level, which the
// depth check in Parse has bounded. It may run only on values read from rewritten text, because
// elsewhere a genuine doubled U+FDD0 would be cut to one.
void UnmarkAll(Json& v) {
  if (v.is_string()) {
    internal::UnmarkSurrogates(v.get_ref<std::string&>());
  } else if (v.is_array()) {
    for (Json& e : v) UnmarkAll(e);
  } else if (v.is_object()) {
    bool keys = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      UnmarkAll(it.value());
      if (it.key().find(kMarker) != std::string::npos) keys = true;
    }
    if (!keys) return;
    // Keys of an object cannot be changed in place, so one marked key means rebuilding the object.
    // Values are moved, not copied, and have already been unmarked by the loop above.
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      std::string k = it.key();
      internal::UnmarkSurrogates(k);
      out[k] = std::move(it.value());
    }
    v = std::move(out);
  }
}

// False when `text` surely holds no lone surrogate for
// RewriteLoneSurrogates to rewrite: no escaped surrogate half ("\\u" then
// d8 to df) at all. Most texts are told apart by this scan alone.
bool MayHoldSurrogates(std::string_view text) {
  for (size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i + 2)) {
    if (i + 3 >= text.size() || text[i + 1] != 'u') continue;
    const char a = text[i + 2], b = text[i + 3];
    if ((a == 'd' || a == 'D') && ((b >= '8' && b <= '9') || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F'))) {
      return true;
    }
  }
  return false;
}

Error ErrTooDeep() {
  return Error::Wrap("invalid json", Error::Format("exceeded max depth ({})", kMaxDepth));
}

}  // namespace

std::string Marshal(const Json& v, MarshalOptions opts) {
  std::string out;
  Write(out, v, opts, 0);
  return out;
}

void MarshalAppend(std::string& out, const Json& v, MarshalOptions opts) { Write(out, v, opts, 0); }

std::string Marshal(const OrderedJson& v, MarshalOptions opts) {
  std::string out;
  Write(out, v, opts, 0);
  return out;
}

namespace internal {

// Walks the text once, tracking whether it is inside a string, and copies unchanged stretches in
// bulk from `copied`. The nesting is not altered, since edits fall only inside strings, so a depth
// check made on the original also holds for the result.
std::optional<std::string> RewriteLoneSurrogates(std::string_view text, Surrogates lone) {
  const bool keep = lone == Surrogates::kKeep;
  if (!MayHoldSurrogates(text)) return std::nullopt;
  std::string out;
  bool changed = false;
  size_t copied = 0;  // text before this is in `out`
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (!inString) {
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    // A real U+FDD0 is doubled so that UnmarkSurrogates can tell it from a marker. This matters
    // only with kKeep, as kReplace writes no markers.
    if (keep && text.compare(i, kMarker.size(), kMarker) == 0) {
      out.append(text.substr(copied, i - copied));
      AppendEscape(out, 0xFDD0);
      AppendEscape(out, 0xFDD0);
      i += kMarker.size() - 1;
      copied = i + 1;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) continue;
    if (text[i + 1] != 'u') {
      i++;  // a two-character escape
      continue;
    }
    int cp = Hex4(text, i + 2);
    if (cp < 0) continue;  // malformed: the parser says so
    size_t end = i + 6;
    bool isLone = false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      int lo = (end + 1 < text.size() && text[end] == '\\' && text[end + 1] == 'u') ? Hex4(text, end + 2) : -1;
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        end += 6;  // a whole pair
      } else {
        isLone = true;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      isLone = true;
    } else if (keep && cp == 0xFDD0) {
      out.append(text.substr(copied, i - copied));
      AppendEscape(out, 0xFDD0);
      AppendEscape(out, 0xFDD0);
      copied = end;
    }
    if (isLone) {
      out.append(text.substr(copied, i - copied));
      if (keep) {
        AppendEscape(out, 0xFDD0);
        AppendEscape(out, 0xE000 + static_cast<uint32_t>(cp - 0xD800));
      } else {
        AppendEscape(out, 0xFFFD);
      }
      copied = end;
      changed = true;
    }
    // The loop's own increment then lands on `end`, the first byte after the escape or pair.
    i = end - 1;
  }
  // Doubled U+FDD0 alone does not count as a change: the caller then keeps the original text and
  // must not unmark, so the doubling is dropped with `out`.
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

void UnmarkSurrogates(std::string& s) {
  size_t at = s.find(kMarker);
  if (at == std::string::npos) return;
  std::string out = s.substr(0, at);
  while (at < s.size()) {
    if (s.compare(at, kMarker.size(), kMarker) != 0) {
      out += s[at++];
      continue;
    }
    at += kMarker.size();
    // Tested before the half is decoded, because the pair stands for one real U+FDD0 and both must
    // be consumed together.
    if (s.compare(at, kMarker.size(), kMarker) == 0) {  // a doubled U+FDD0
      out.append(kMarker);
      at += kMarker.size();
      continue;
    }
    size_t n = 0;
    uint32_t pua = DecodeRune(s, at, &n);
    if (pua < 0xE000 || pua > 0xE7FF) {  // not written by the rewrite: keep as it is
      out.append(kMarker);
      continue;
    }
    // Encodes the half by hand in the three-byte pattern: U+E03D gives 0xD83D, written as ED A0
    // BD. This is not valid UTF-8, so the caller has to pair or replace it before using the string
    // as text.
    uint32_t half = 0xD800 + (pua - 0xE000);
    out += static_cast<char>(0xE0 | (half >> 12));
    out += static_cast<char>(0x80 | ((half >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (half & 0x3F));
    at += n;
  }
  s = std::move(out);
}

}  // namespace internal

// The depth check has to come first, since later work on the value recurses. The rewrite is tried
// only after a failed read, so valid text without lone halves costs a single parse.
Result<Json> Parse(std::string_view text, Surrogates lone) {
  if (TooDeep(text)) return ErrTooDeep();
  Result<Json> j = ParseRaw(text);
  if (j.ok()) return j;
  std::optional<std::string> rewritten = internal::RewriteLoneSurrogates(text, lone);
  if (!rewritten) return j;
  Result<Json> again = ParseRaw(*rewritten);
  if (!again.ok()) return j;  // the first reading's error names the place in the text as given
  if (lone == Surrogates::kKeep) UnmarkAll(*again);
  return again;
}

Result<OrderedJson> ParseOrdered(std::string_view text) {
  if (TooDeep(text)) return ErrTooDeep();
  OrderedJson j = internal::ParseOrderedText(text);
  if (!j.is_discarded()) return j;
  if (std::optional<std::string> rewritten = internal::RewriteLoneSurrogates(text, Surrogates::kReplace)) {
    j = internal::ParseOrderedText(*rewritten);
    if (!j.is_discarded()) return j;
  }
  // The ordered reading yields no message, so the text goes through Parse just for its error.
  return Parse(text).error();
}

const Json* FindKey(const Json& obj, std::string_view key) { return Find(obj, key); }
const OrderedJson* FindKey(const OrderedJson& obj, std::string_view key) { return Find(obj, key); }

std::optional<std::string> GetString(const Json& obj, std::string_view key) {
  const Json* v = FindKey(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Accepts integers as well as floats; an integer beyond 2^53 in size may be rounded by the
// conversion to double.
std::optional<double> GetNumber(const Json& obj, std::string_view key) {
  const Json* v = FindKey(obj, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<bool> GetBool(const Json& obj, std::string_view key) {
  const Json* v = FindKey(obj, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// A null result does not say why: empty, too deeply nested and unparsable text give the same value
// as the text "null". The text is parsed anew on each call.
Json RawJson::value() const {
  if (text.empty() || TooDeep(text)) return nullptr;
  Json j = internal::ParseText(text);
  return j.is_discarded() ? Json(nullptr) : j;
}

std::string JsonQuote(std::string_view s, bool escape_html) {
  std::string out;
  AppendQuoted(out, s, escape_html);
  return out;
}

void JsonQuoteAppend(std::string& out, std::string_view s, bool escape_html) { AppendQuoted(out, s, escape_html); }

// Empty text is valid. The test is strict about surrogate halves, so strings kept with
// Surrogates::kKeep can fail it.
bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = Utf8Len(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = Utf8Len(s, i, &cp);
    if (n == 0) {
      // Each bad byte gets its own U+FFFD, so two stray 0xFF bytes become two replacements. One
      // byte turns into three, so the result can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      i++;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace base
