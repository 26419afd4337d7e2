// The grep tool's fast paths against RE2 and the standard library: the
// literal a pattern needs, the substring search and the line counter.
#include "corvantix/builtin/literal_scan.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace corvantix {
namespace {

TEST(RequiredLiteral, WhatEachPatternNeeds) {
  struct Case {
    const char* pattern;
    std::optional<std::string> want;  // none: search with the expression alone
    bool whole = false;
  };
  const std::vector<Case> cases = {
      {"SHOP_LIMIT_REACHED", "SHOP_LIMIT_REACHED", true},
      {"a\\.b\\(c\\)", "a.b(c)", true},
      {"caf\xc3\xa9", "caf\xc3\xa9", true},
      {"tab\\there", "tab\there", true},
      {"\\bstruct [a-z_]+_ops\\b", "_ops"},
      {"price_[a-z]+\\(\\d+\\)", "price_"},
      {"colou?r", "colo"},             // the optional letter goes, the rest stays
      {"ab*c", "c"},                   // "b*" may be absent; "a" and "c" are both needed, "c" is rarer
      {"xy+z", "xy"},                  // the repeated letter stays, what follows is apart
      {"caf\xc3\xa9?s", "caf"},        // an optional character is all its bytes
      {"aaa{0,2}b", "aa"},
      {"Zq{2}", "Zq"},
      {"^needle$", "needle"},
      {"(?s)a.b", "b"},
      {"(?:abc)+def", "def"},          // nothing is taken from inside a group
      {"[]x]yz", "yz"},                // "]" first in a class is a member
      {"[[:alpha:]]QQ", "QQ"},
      {"x[^]]Q", "Q"},
      {"a|b", std::nullopt},           // alternation at the top
      {"(?i)needle", std::nullopt},    // case folding
      {"ne(?i:ED)le", std::nullopt},
      {"\\x41BC", std::nullopt},       // escapes not followed
      {"\\pLZZ", std::nullopt},
      {"\\QZZ\\E", std::nullopt},
      {"\\d+", std::nullopt},          // no literal at all
      {"a{,2}", std::nullopt},         // a brace that is no repetition
      {"(a", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto got = RequiredLiteralOf(c.pattern);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? got->text : "");
    if (!got) continue;
    EXPECT_EQ(got->text, *c.want);
    EXPECT_EQ(got->whole, c.whole);
  }
}

// Every line the expression matches holds the literal; for a whole literal
// the two are the same.
void CheckAgainstRE2(const std::string& pattern, const std::vector<std::string>& lines) {
  RE2 re(pattern, RE2::Quiet);
  if (!re.ok()) return;
  auto lit = RequiredLiteralOf(pattern);
  if (!lit) return;
  for (const std::string& l : lines) {
    bool match = RE2::PartialMatch(l, re);
    bool holds = l.find(lit->text) != std::string::npos;
    if (match) {
      EXPECT_TRUE(holds) << "pattern " << pattern << " line " << l << " literal " << lit->text;
    }
    if (lit->whole) {
      EXPECT_EQ(match, holds) << "pattern " << pattern << " line " << l;
    }
  }
}

TEST(RequiredLiteral, NeverMissesALineThatMatches) {
  const std::vector<std::string> patterns = {
      "ab*c",  "ab+c",  "ab?c",  "a(bc)*d", "a[bc]d", "x.y",     "\\bfoo\\b", "^foo", "foo$",  "a{2}b",
      "a{0}b", "a{1,}", "a*?b",  "a+?b",    "a??b",   "[]a]b",   "[^]a]b",   "\\.x", "\\\\y", "(?s)a.b",
      "(?m)^a", "(?U)a+b", "a\\sb", "a\\Bb", "\\Aab", "ab\\z",  "(?:a|b)c", "[a\\]]x", "é+x",  "xé?y",
      "(?P<n>a)b", "a(?-s:.)b", "\\n", "a\\tb", "[[:digit:]]x", "q[[:^alpha:]]r", "ab{2,3}?c", "a*", "(a)(b)c"};
  // Texts made of the letters the patterns use, with the odd byte that is
  // no UTF-8.
  std::mt19937 rng(5);
  const std::string alphabet = "abcdxyqrfo.\\] \t9\xc3\xa9\xff";
  std::vector<std::string> lines = {"", "abc", "ac", "abbc", "aabb", "foo", "a b", "ab", "x.y", "\xc3\xa9x"};
  for (int k = 0; k < 3000; ++k) {
    std::string l;
    for (int n = static_cast<int>(rng() % 9); n > 0; --n) l += alphabet[rng() % alphabet.size()];
    lines.push_back(l);
  }
  for (const std::string& p : patterns) {
    SCOPED_TRACE(p);
    CheckAgainstRE2(p, lines);
  }
}

TEST(LiteralFinder, FindsWhatFindFinds) {
  std::mt19937 rng(9);
  for (int round = 0; round < 400; ++round) {
    // A small alphabet makes near misses of the compared bytes common.
    const std::string alphabet = round % 2 == 0 ? "ab" : "abcd\n";
    std::string hay, needle;
    for (size_t n = rng() % 300; n > 0; --n) hay += alphabet[rng() % alphabet.size()];
    for (size_t n = 1 + rng() % 6; n > 0; --n) needle += alphabet[rng() % alphabet.size()];
    LiteralFinder f(needle);
    for (size_t from = 0; from <= hay.size() + 1; from += 1 + rng() % 7) {
      size_t want = from > hay.size() ? std::string::npos : hay.find(needle, from);
      ASSERT_EQ(f.Find(hay, from), want) << "needle " << needle << " from " << from << " in " << hay;
    }
  }
  // A needle right at the end of a long text, past the wide compares.
  std::string hay(1000, 'x');
  hay += "needle";
  EXPECT_EQ(LiteralFinder("needle").Find(hay, 0), 1000u);
  EXPECT_EQ(LiteralFinder("needle").Find(hay, 1001), std::string::npos);
  EXPECT_EQ(LiteralFinder("x").Find("", 0), std::string::npos);
}

TEST(CountNewlines, CountsEveryOne) {
  std::mt19937 rng(3);
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 4080u, 4096u, 5000u, 70000u}) {
    std::string s;
    for (size_t k = 0; k < n; ++k) s += rng() % 3 == 0 ? '\n' : 'x';
    EXPECT_EQ(CountNewlines(s), std::count(s.begin(), s.end(), '\n')) << n;
  }
  EXPECT_EQ(CountNewlines(std::string(100000, '\n')), 100000);
}

}  // namespace
}  // namespace corvantix
