// nlohmann's parser, made once for the whole program over a plain byte
// range. Its reading type lives only in this file, so the lexer's code is
// this file's own: compiled at -O3 (CMakeLists.txt), its per-byte steps
// are inlined into the scanning loops, which at -O2 they are not. That
// takes about a third off the instructions of reading a model's answer.
// The rules are nlohmann's own, unchanged: the same parser and lexer, fed
// the same bytes.

#include <string>
#include <string_view>

#include "base/json/json.h"

namespace base::internal {

namespace {

// The bytes of a text, one at a time, as nlohmann's lexer reads its input.
class Bytes {
 public:
  using char_type = char;
  explicit Bytes(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}
  std::char_traits<char>::int_type get_character() noexcept {
    if (at_ != end_) return std::char_traits<char>::to_int_type(*at_++);
    return std::char_traits<char>::eof();
  }

 private:
  const char* at_;
  const char* end_;
};

template <typename J>
J parseAs(std::string_view text, bool exceptions) {
  J result;
  nlohmann::detail::parser<J, Bytes>(Bytes(text), nullptr, exceptions, false).parse(true, result);
  return result;
}

}  // namespace

bool SaxParseText(std::string_view text, nlohmann::json_sax<Json>* sax) {
  return nlohmann::detail::parser<Json, Bytes>(Bytes(text), nullptr, true, false).sax_parse(sax, true);
}

Json ParseText(std::string_view text, bool exceptions) { return parseAs<Json>(text, exceptions); }

OrderedJson ParseOrderedText(std::string_view text) { return parseAs<OrderedJson>(text, false); }

}  // namespace base::internal
