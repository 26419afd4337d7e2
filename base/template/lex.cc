// The template lexer.

#include "base/template/lex.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/strings.h"

namespace base::template_detail {

namespace {

// Splits template source into a flat list of tokens for the parser. Run alternates between plain
// text, which becomes kText, and actions, which it hands to LexAction; that picks a sub-lexer from
// the next character until it meets the closing delimiter. The sub-lexers take a cursor by pointer
// and move it forward only when they succeed, and tokens go to one shared output vector. The first
// error ends the run and comes back with its byte offset. Blanks inside actions are kept as kSpace
// tokens, since the parser tells .A.B from .A .B by them.
bool IsSpaceChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as letters, so a name in UTF-8 is kept whole without decoding it. The
// cast matters because a plain char may be signed, and such a byte would then compare as negative.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Matches whole words. The caller has read the longest run of name characters first, so "ending"
// stays an identifier although it starts with "end".
bool IsKeyword(std::string_view s) {
  static const std::string_view kw[] = {"block", "break", "continue", "define", "else",
                                        "end",   "if",    "range",    "template", "with"};
  return std::find(std::begin(kw), std::end(kw), s) != std::end(kw);
}

class Lexer {
 public:
  explicit Lexer(std::string_view src) : s_(src) {}

  // Lexes the whole input; on failure returns the error.
  std::optional<LexError> Run(std::vector<Token>* out) {
    out_ = out;
    size_t pos = 0;
    bool trim_next = false;
    while (true) {
      size_t idx = s_.find("{{", pos);
      size_t text_end = idx == std::string_view::npos ? s_.size() : idx;
      size_t ts = pos, te = text_end;
      // A trim marker is {{- followed by a blank. The blank is required so that {{-3}} still means
      // the number minus three.
      bool left_trim = idx != std::string_view::npos && idx + 3 < s_.size() && s_[idx + 2] == '-' &&
                       IsSpaceChar(s_[idx + 3]);
      if (trim_next) {
        while (ts < te && IsSpaceChar(s_[ts])) ts++;
      }
      if (left_trim) {
        while (te > ts && IsSpaceChar(s_[te - 1])) te--;
      }
      // Text trimmed down to nothing gives no token. For "a {{- 1 -}} b" the text tokens are "a"
      // and "b".
      if (te > ts) out->push_back({Tok::kText, std::string(s_.substr(ts, te - ts)), ts, te});
      if (idx == std::string_view::npos) break;
      size_t a = idx + 2 + (left_trim ? 2 : 0);
      // A comment fills its whole action.
      size_t c = a;
      if (left_trim) {
        while (c < s_.size() && IsSpaceChar(s_[c])) c++;
      }
      if (s_.compare(c, 2, "/*") == 0) {
        size_t close = s_.find("*/", c + 2);
        if (close == std::string_view::npos) return LexError{"unclosed comment", idx};
        size_t after = close + 2;
        if (s_.compare(after, 2, "}}") == 0) {
          pos = after + 2;
          trim_next = false;
        } else if (after < s_.size() && IsSpaceChar(s_[after]) && s_.compare(after + 1, 3, "-}}") == 0) {
          pos = after + 4;
          trim_next = true;
        } else {
          return LexError{"comment ends before closing delimiter", close};
        }
        continue;
      }
      out->push_back({Tok::kLeft, "{{", idx, a});
      auto r = LexAction(a, &pos, &trim_next);
      if (r) return r;
    }
    out->push_back({Tok::kEOF, "", s_.size(), s_.size()});
    return std::nullopt;
  }

 private:
  // At a closing delimiter at p: returns its length (2 or 4) and whether it
  // trims; 0 when there is none.
  size_t AtRight(size_t p, bool* trim) const {
    // p may equal the source size, where compare sees an empty rest and does not match; a larger p
    // would throw.
    if (s_.compare(p, 2, "}}") == 0) {
      *trim = false;
      return 2;
    }
    if (p < s_.size() && IsSpaceChar(s_[p]) && s_.compare(p + 1, 3, "-}}") == 0) {
      *trim = true;
      return 4;
    }
    return 0;
  }

  // Lexes one action from p through its closing delimiter, then reports where text resumes and
  // whether to trim it. The delimiter is looked for at token boundaries, so }} inside a string or
  // character constant does not end the action.
  std::optional<LexError> LexAction(size_t p, size_t* next_pos, bool* trim_next) {
    int parens = 0;
    while (true) {
      bool trim = false;
      if (size_t n = AtRight(p, &trim)) {
        if (parens > 0) return LexError{"unclosed left paren", p};
        out_->push_back({Tok::kRight, "}}", p, p + n});
        *next_pos = p + n;
        *trim_next = trim;
        return std::nullopt;
      }
      if (p >= s_.size()) return LexError{"unclosed action", p};
      char c = s_[p];
      size_t start = p;
      if (IsSpaceChar(c)) {
        while (p < s_.size() && IsSpaceChar(s_[p])) {
          bool t;
          // Stops before the blank that belongs to " -}}". In "x   -}}" the first two blanks form
          // the kSpace token and the third goes to the closing delimiter.
          if (AtRight(p, &t) == 4) break;
          p++;
        }
        if (p > start) {
          out_->push_back({Tok::kSpace, " ", start, p});
          continue;
        }
        // A blank that starts " -}}": handled at the top of the loop.
        continue;
      }
      if (c == '=') {
        out_->push_back({Tok::kAssign, "=", p, p + 1});
        p++;
      } else if (c == ':') {
        if (p + 1 >= s_.size() || s_[p + 1] != '=') return LexError{"expected :=", p};
        out_->push_back({Tok::kDeclare, ":=", p, p + 2});
        p += 2;
      } else if (c == '|') {
        out_->push_back({Tok::kPipe, "|", p, p + 1});
        p++;
      } else if (c == ',') {
        out_->push_back({Tok::kComma, ",", p, p + 1});
        p++;
      } else if (c == '(') {
        parens++;
        out_->push_back({Tok::kLParen, "(", p, p + 1});
        p++;
      } else if (c == ')') {
        if (parens == 0) return LexError{"unexpected right paren", p};
        parens--;
        out_->push_back({Tok::kRParen, ")", p, p + 1});
        p++;
      } else if (c == '"') {
        auto r = LexQuote(&p);
        if (r) return r;
      } else if (c == '`') {
        size_t close = s_.find('`', p + 1);
        if (close == std::string_view::npos) return LexError{"unterminated raw quoted string", p};
        out_->push_back({Tok::kString, std::string(s_.substr(p + 1, close - p - 1)), p, close + 1});
        p = close + 1;
      } else if (c == '\'') {
        auto r = LexChar(&p);
        if (r) return r;
      } else if (c == '$') {
        p++;
        while (p < s_.size() && IsAlnum(s_[p])) p++;
        out_->push_back({Tok::kVar, std::string(s_.substr(start, p - start)), start, p});
      } else if (c == '.') {
        // The next character decides: .5 is a number, .Name a field stored without its dot, and a
        // lone dot is kDot. .A.B gives two kField tokens with no kSpace between them.
        if (p + 1 < s_.size() && IsDigit(s_[p + 1])) {
          auto r = LexNumber(&p);
          if (r) return r;
        } else {
          p++;
          while (p < s_.size() && IsAlnum(s_[p])) p++;
          if (p == start + 1) {
            out_->push_back({Tok::kDot, ".", start, p});
          } else {
            out_->push_back({Tok::kField, std::string(s_.substr(start + 1, p - start - 1)), start, p});
          }
        }
      } else if (c == '+' || c == '-' || IsDigit(c)) {
        auto r = LexNumber(&p);
        if (r) return r;
      } else if (IsAlnum(c)) {
        while (p < s_.size() && IsAlnum(s_[p])) p++;
        std::string word(s_.substr(start, p - start));
        Tok t = Tok::kIdent;
        if (IsKeyword(word)) t = Tok::kKeyword;
        else if (word == "true" || word == "false") t = Tok::kBool;
        else if (word == "nil") t = Tok::kNil;
        out_->push_back({t, word, start, p});
      } else {
        return LexError{fmt::format("unrecognized character in action: {}", Quote(std::string(1, c))), p};
      }
      // Every operand must be followed by something that can end it.
      if (p < s_.size()) {
        // Rejects an operand that runs into something else, such as foo"a". A lone } passes here,
        // as it may begin }}, and is refused on the next turn if it does not.
        Tok last = out_->back().t;
        if ((last == Tok::kIdent || last == Tok::kBool || last == Tok::kNil || last == Tok::kNumber ||
             last == Tok::kKeyword) &&
            !(IsSpaceChar(s_[p]) || s_[p] == '.' || s_[p] == ')' || s_[p] == '(' || s_[p] == '|' ||
              s_[p] == '}' || s_[p] == ',' || s_[p] == '=' || s_[p] == ':')) {
          return LexError{fmt::format("bad character {}", Quote(std::string(1, s_[p]))), p};
        }
      }
    }
  }

  // Finds the extent of a number and checks its rough shape; the value is computed later by the
  // parser's ParseNumber. Forms such as 1e pass here and fail there.
  std::optional<LexError> LexNumber(size_t* pp) {
    size_t p = *pp;
    size_t start = p;
    if (s_[p] == '+' || s_[p] == '-') p++;
    bool hex = false;
    if (s_.compare(p, 2, "0x") == 0 || s_.compare(p, 2, "0X") == 0) {
      hex = true;
      p += 2;
      while (p < s_.size() && (std::isxdigit(static_cast<unsigned char>(s_[p])) || s_[p] == '_')) p++;
    } else {
      while (p < s_.size() && (IsDigit(s_[p]) || s_[p] == '_')) p++;
      if (p < s_.size() && s_[p] == '.') {
        p++;
        while (p < s_.size() && IsDigit(s_[p])) p++;
      }
      if (p < s_.size() && (s_[p] == 'e' || s_[p] == 'E')) {
        p++;
        if (p < s_.size() && (s_[p] == '+' || s_[p] == '-')) p++;
        while (p < s_.size() && IsDigit(s_[p])) p++;
      }
    }
    std::string_view text = s_.substr(start, p - start);
    if (p < s_.size() && IsAlnum(s_[p])) {
      while (p < s_.size() && IsAlnum(s_[p])) p++;
      return LexError{fmt::format("bad number syntax: {}", Quote(std::string(s_.substr(start, p - start)))),
                      start};
    }
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    // Catches a sign alone, a bare 0x and a sign followed by just a dot.
    if (digits.empty() || (hex && digits.size() == 2) || digits == ".") {
      return LexError{fmt::format("bad number syntax: {}", Quote(std::string(text))), start};
    }
    (void)hex;
    out_->push_back({Tok::kNumber, std::string(text), start, p});
    *pp = p;
    return std::nullopt;
  }

  // Decodes one escape after a backslash at p; appends to out.
  bool Unescape(size_t* pp, char quote, std::string* out) {
    size_t p = *pp;
    if (p >= s_.size()) return false;
    char e = s_[p++];
    auto hexval = [&](size_t n, uint32_t* v) {
      *v = 0;
      for (size_t k = 0; k < n; k++) {
        if (p >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[p]))) return false;
        char h = s_[p++];
        *v = *v * 16 + static_cast<uint32_t>(IsDigit(h) ? h - '0' : (std::tolower(h) - 'a' + 10));
      }
      return true;
    };
    uint32_t v = 0;
    switch (e) {
      case 'a': *out += '\a'; break;
      case 'b': *out += '\b'; break;
      case 'f': *out += '\f'; break;
      case 'n': *out += '\n'; break;
      case 'r': *out += '\r'; break;
      case 't': *out += '\t'; break;
      case 'v': *out += '\v'; break;
      case '\\': *out += '\\'; break;
      case 'x':
        if (!hexval(2, &v)) return false;
        *out += static_cast<char>(v);
        break;
      case 'u':
        if (!hexval(4, &v)) return false;
        AppendRune(*out, v);
        break;
      case 'U':
        if (!hexval(8, &v) || v > 0x10FFFF) return false;
        AppendRune(*out, v);
        break;
      default:
        // The quote that encloses the literal is the one that may be escaped: \" in a string, \'
        // in a character constant.
        if (e == quote) {
          *out += e;
          break;
        }
        if (e >= '0' && e <= '7') {
          v = static_cast<uint32_t>(e - '0');
          // Octal escapes have exactly three digits. \101 gives 1, then 8, then 65, the letter A;
          // \400 gives 256 and is refused since it does not fit a byte.
          for (int k = 0; k < 2; k++) {
            if (p >= s_.size() || s_[p] < '0' || s_[p] > '7') return false;
            v = v * 8 + static_cast<uint32_t>(s_[p++] - '0');
          }
          if (v > 255) return false;
          *out += static_cast<char>(v);
          break;
        }
        return false;
    }
    *pp = p;
    return true;
  }

  // Decodes a string in double quotes. A line break inside it is an error, and errors point at the
  // opening quote.
  std::optional<LexError> LexQuote(size_t* pp) {
    size_t start = *pp;
    size_t p = start + 1;
    std::string val;
    while (true) {
      if (p >= s_.size() || s_[p] == '\n') return LexError{"unterminated quoted string", start};
      char c = s_[p];
      if (c == '"') break;
      if (c == '\\') {
        p++;
        if (!Unescape(&p, '"', &val)) return LexError{"invalid escape in quoted string", start};
        continue;
      }
      val += c;
      p++;
    }
    out_->push_back({Tok::kString, std::move(val), start, p + 1});
    *pp = p + 1;
    return std::nullopt;
  }

  // Turns a character constant into its code number as decimal text, so 'A' becomes "65". One
  // character or escape must stand between the quotes: '' and 'ab' are both reported as
  // unterminated.
  std::optional<LexError> LexChar(size_t* pp) {
    size_t start = *pp;
    size_t p = start + 1;
    std::string val;
    if (p < s_.size() && s_[p] == '\\') {
      p++;
      if (!Unescape(&p, '\'', &val)) return LexError{"invalid escape in character constant", start};
    } else if (p < s_.size() && s_[p] != '\'' && s_[p] != '\n') {
      size_t n;
      DecodeRune(s_, p, &n);
      val = std::string(s_.substr(p, n));
      p += n;
    }
    if (val.empty() || p >= s_.size() || s_[p] != '\'') return LexError{"unterminated character constant", start};
    size_t n;
    uint32_t cp = DecodeRune(val, 0, &n);
    if (n != val.size()) cp = static_cast<unsigned char>(val[0]);
    out_->push_back({Tok::kChar, std::to_string(cp), start, p + 1});
    *pp = p + 1;
    return std::nullopt;
  }

  // A view, not a copy: the source must outlive the Lexer. Tokens hold their own strings and so do
  // not depend on it.
  std::string_view s_;
  std::vector<Token>* out_ = nullptr;
};

}  // namespace

// Tokens found before an error stay in out, which is appended to and not cleared here.
std::optional<LexError> Lex(std::string_view src, std::vector<Token>* out) { return Lexer(src).Run(out); }

}  // namespace base::template_detail
