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
// Lone surrogates: a string may escape one half of a UTF-16 surrogate pair
// without the other ("\ud83d" alone). The grammar allows it (RFC 8259
// §8.2) though it names no character; Parse reads each such half as U+FFFD,
// as Go's decoder does. A reader of text that arrives in pieces, where one
// piece may end in the first half of a pair and the next begin with the
// second, parses with Surrogates::kKeep: each lone half then stays in the
// strings in its three-byte generalized UTF-8 form (ED A0 80 to ED BF BF,
// which is not valid UTF-8), for that reader to pair or replace.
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
// Marshal, appending to `out` (for a text made of many values).
void MarshalAppend(std::string& out, const Json& v, MarshalOptions opts = {});

// How a parse reads an escaped lone surrogate (see above).
enum class Surrogates {
  kReplace,  // as U+FFFD
  kKeep,     // in its three-byte generalized UTF-8 form
};

// Parses JSON text. Errors read "invalid json: <detail>".
Result<Json> Parse(std::string_view text, Surrogates lone = Surrogates::kReplace);
Result<OrderedJson> ParseOrdered(std::string_view text);

namespace internal {
// `text` with each escaped lone surrogate rewritten so that nlohmann reads
// it (as U+FFFD, or marked for UnmarkSurrogates to restore); nullopt when
// the text has none.
std::optional<std::string> RewriteLoneSurrogates(std::string_view text, Surrogates lone);
// A string decoded from rewritten text, with the marked halves restored.
void UnmarkSurrogates(std::string& s);

// Forwards nlohmann SAX events, restoring marked halves in strings and keys.
template <typename Sax>
struct UnmarkingSax {
  Sax* inner;
  bool null() { return inner->null(); }
  bool boolean(bool v) { return inner->boolean(v); }
  bool number_integer(Json::number_integer_t v) { return inner->number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return inner->number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return inner->number_float(v, s); }
  bool string(Json::string_t& v) {
    UnmarkSurrogates(v);
    return inner->string(v);
  }
  bool binary(Json::binary_t& v) { return inner->binary(v); }
  bool start_object(std::size_t n) { return inner->start_object(n); }
  bool start_array(std::size_t n) { return inner->start_array(n); }
  bool end_object() { return inner->end_object(); }
  bool end_array() { return inner->end_array(); }
  bool key(Json::string_t& k) {
    UnmarkSurrogates(k);
    return inner->key(k);
  }
  bool parse_error(std::size_t at, const std::string& tok, const nlohmann::detail::exception& e) {
    return inner->parse_error(at, tok, e);
  }
};
}  // namespace internal

namespace internal {
// nlohmann's parser over the bytes of `text`, in one place (parse.cc):
// events to `sax`; false when the text is not one JSON value.
bool SaxParseText(std::string_view text, nlohmann::json_sax<Json>* sax);
// The value of `text`, discarded (is_discarded()) when it is no JSON text;
// with `exceptions` nlohmann's parse_error is thrown instead.
Json ParseText(std::string_view text, bool exceptions = false);
OrderedJson ParseOrderedText(std::string_view text);

// Hands nlohmann's SAX events to any handler of its interface.
template <typename Sax>
class SaxForward final : public nlohmann::json_sax<Json> {
 public:
  explicit SaxForward(Sax* inner) : inner_(inner) {}
  bool null() override { return inner_->null(); }
  bool boolean(bool v) override { return inner_->boolean(v); }
  bool number_integer(number_integer_t v) override { return inner_->number_integer(v); }
  bool number_unsigned(number_unsigned_t v) override { return inner_->number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) override { return inner_->number_float(v, s); }
  bool string(string_t& v) override { return inner_->string(v); }
  bool binary(binary_t& v) override { return inner_->binary(v); }
  bool start_object(std::size_t n) override { return inner_->start_object(n); }
  bool key(string_t& k) override { return inner_->key(k); }
  bool end_object() override { return inner_->end_object(); }
  bool start_array(std::size_t n) override { return inner_->start_array(n); }
  bool end_array() override { return inner_->end_array(); }
  bool parse_error(std::size_t at, const std::string& tok, const nlohmann::detail::exception& e) override {
    return inner_->parse_error(at, tok, e);
  }

 private:
  Sax* inner_;
};
}  // namespace internal

// Feeds the JSON text to a SAX handler (nlohmann's interface), lone
// surrogates read as `lone` says; false when the text is not one JSON
// value (the handler may have seen part of it).
template <typename Sax>
bool SaxParse(std::string_view text, Sax* sax, Surrogates lone = Surrogates::kReplace) {
  std::optional<std::string> rewritten = internal::RewriteLoneSurrogates(text, lone);
  if (!rewritten || lone == Surrogates::kReplace) {
    internal::SaxForward<Sax> fwd(sax);
    return internal::SaxParseText(rewritten ? *rewritten : text, &fwd);
  }
  internal::UnmarkingSax<Sax> unmark{sax};
  internal::SaxForward<internal::UnmarkingSax<Sax>> fwd(&unmark);
  return internal::SaxParseText(*rewritten, &fwd);
}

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
// JsonQuote, appending to `out`.
void JsonQuoteAppend(std::string& out, std::string_view s, bool escape_html = true);

// True when `s` is valid UTF-8.
bool ValidUtf8(std::string_view s);
// `s` with each invalid UTF-8 byte sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

}  // namespace base
