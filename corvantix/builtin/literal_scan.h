// Fast paths of the grep tool: the literal text that every match of an RE2
// expression must contain, a substring search for it, and a line counter.
//
// A search looks for the literal first and runs the expression only on the
// lines that hold it; a line without the literal cannot match, so the hits
// are exactly those of the expression run on every line. The extraction is
// conservative: any syntax it does not follow whole (case folding, \p
// classes, \x escapes, \Q...\E, alternation at the top) gives no literal,
// and the caller searches with the expression alone.
//
// Thread-safety: LiteralFinder is read-only after construction; the
// functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvantix::inline builtin {

// What an expression needs in every match.
struct RequiredLiteral {
  std::string text;    // bytes every match contains (never empty)
  bool whole = false;  // the expression is exactly this text: a match is an occurrence
};

// The literal of `pattern` (an expression RE2 compiles with its default
// options) that a search should look for, or none. Of several candidates
// the one whose bytes are rarest in common text wins.
std::optional<RequiredLiteral> RequiredLiteralOf(std::string_view pattern);

// A substring search: candidate places are found by comparing two of the
// needle's rarest bytes 16 or 32 positions at a time, then checked whole.
class LiteralFinder {
 public:
  // `needle` must not be empty.
  explicit LiteralFinder(std::string needle);
  // The first offset at or after `from` where the needle starts, or npos.
  size_t Find(std::string_view hay, size_t from) const;
  const std::string& Needle() const { return needle_; }

 private:
  std::string needle_;
  size_t o1_ = 0, o2_ = 0;  // offsets of the two compared bytes in the needle
  bool avx2_ = false;       // the processor has 32-byte compares
};

// The number of "\n" bytes in `s`.
int64_t CountNewlines(std::string_view s);

}  // namespace corvantix::builtin
