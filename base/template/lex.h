// The template lexer: source text into text runs and action tokens.
// Internal to the template engine.
//
// Thread-safety: pure function.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::template_detail {

// Kinds of token.
enum class Tok {
  kText,
  kLeft,
  kRight,
  kSpace,
  kIdent,
  kKeyword,
  kField,
  kVar,
  kString,
  kChar,
  kNumber,
  kBool,
  kNil,
  kDot,
  kLParen,
  kRParen,
  kPipe,
  kDeclare,
  kAssign,
  kComma,
  kEOF,
};

// One token.
struct Token {
  Tok t;
  std::string val;  // text, name, decoded string literal, number text
  size_t pos;       // byte offset in the source
  size_t end;       // offset just past the token
};

// A lexing failure at a byte offset.
struct LexError {
  std::string msg;  // what is wrong
  size_t pos;       // byte offset in the source
};

// Lexes the whole of `src` into `out` (ending with kEOF), trimming text at
// {{- and -}} and dropping comments; on failure returns the error.
std::optional<LexError> Lex(std::string_view src, std::vector<Token>* out);

}  // namespace base::template_detail
