// JSON on nlohmann::json, with the encoding rules of this project's wires.
//
// Two object models:
//   Json        = nlohmann::json: object keys sorted (like encoding a map).
//   OrderedJson = nlohmann::ordered_json: keys in insertion order (like
//                 encoding a record whose fields have a fixed order).
//
// `Marshal` writes compact JSON the way Go's encoding/json does, which is
// what peers and golden texts expect: no spaces, "<", ">" and "&" escaped as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8 replaced by
// U+FFFD (never throws), integral floats without a fraction ("0", not "0.0").
//
// `Parse` never throws: it returns an error for malformed input, and for a
// document that nests arrays and objects more than 10000 deep
// ("invalid json: exceeded max depth (10000)"), as Go's decoder does.
//
// Decoding records: `FindKey` looks a member up exactly first and then
// case-insensitively (the rule Go uses for struct fields). Absent and null
// are different: FindKey returns null only when the member is absent.
//
// `RawJson` keeps a member's JSON text verbatim (a raw leaf), for payloads
// that must pass through byte for byte.
//
// Thread-safety: free functions, no shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Options for Marshal.
struct MarshalOptions {
  bool escape_html = true;  // "<" ">" "&" as \u003c \u003e \u0026
  int indent = -1;          // -1: compact; n >= 0: pretty with n spaces
  bool short_bf = false;    // "\b" and "\f" as two-character escapes (Python's form)
};

// Compact (or indented) JSON text, Go-compatible; never throws.
std::string Marshal(const Json& v, MarshalOptions opts = {});
std::string Marshal(const OrderedJson& v, MarshalOptions opts = {});

// Parses JSON text. Errors read "invalid json: <detail>".
Result<Json> Parse(std::string_view text);
Result<OrderedJson> ParseOrdered(std::string_view text);

// The member `key` of `obj`: exact match first, then case-insensitive
// (ASCII). Null when absent or when `obj` is no object.
const Json* FindKey(const Json& obj, std::string_view key);
const OrderedJson* FindKey(const OrderedJson& obj, std::string_view key);

// Typed member reads; nullopt when absent, null or of another type.
std::optional<std::string> GetString(const Json& obj, std::string_view key);
std::optional<double> GetNumber(const Json& obj, std::string_view key);
std::optional<bool> GetBool(const Json& obj, std::string_view key);

// A JSON value kept as its original text.
struct RawJson {
  std::string text;  // valid JSON text, or empty for "absent"
  bool empty() const { return text.empty(); }
  // The parsed value; null when empty or malformed.
  Json value() const;
};

// Go-compatible text of a JSON string literal (quotes included).
std::string JsonQuote(std::string_view s, bool escape_html = true);

// True when `s` is valid UTF-8.
bool ValidUtf8(std::string_view s);
// `s` with each invalid UTF-8 byte sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

}  // namespace base
