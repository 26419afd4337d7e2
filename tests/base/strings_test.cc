/*
 * Pins the exact bytes that the string and Base64 helpers return, mainly through tables of input
 * and expected output that one loop walks. The cases sit at the edges: escapes, changes of UTF-8
 * length, invalid bytes, empty input and malformed Base64. The tests share no state, so they can
 * run alone and in any order.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace {

TEST(Strings, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
      {"\xff", "\"\\xff\""},
      {"\xe2\x80\x8b", "\"\\u200b\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::Quote(c.in), c.want) << c.in;
}

// Each length of encoding at its edges; a surrogate or a value past the
// last code point is U+FFFD for AppendRune and kept by AppendCodePoint.
TEST(Strings, CodePointsAppendAsUtf8) {
  struct Case {
    uint32_t cp;
    std::string rune, kept;
  };
  const Case cases[] = {
      {0x00, std::string(1, '\0'), std::string(1, '\0')},
      {0x7F, "\x7f", "\x7f"},
      {0x80, "\xc2\x80", "\xc2\x80"},
      {0x7FF, "\xdf\xbf", "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80", "\xe0\xa0\x80"},
      {0xD800, "\xef\xbf\xbd", "\xed\xa0\x80"},
      {0xDFFF, "\xef\xbf\xbd", "\xed\xbf\xbf"},
      {0xFFFF, "\xef\xbf\xbf", "\xef\xbf\xbf"},
      {0x10000, "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {0x110000, "\xef\xbf\xbd", ""},
  };
  for (const Case& c : cases) {
    // Both strings start as "a" so that a helper which overwrote its target instead of appending
    // would fail.
    std::string rune = "a", kept = "a";
    base::AppendRune(rune, c.cp);
    EXPECT_EQ(rune, "a" + c.rune) << std::hex << c.cp;
    if (c.cp > 0x10FFFF) continue;  // past what AppendCodePoint takes
    base::AppendCodePoint(kept, c.cp);
    EXPECT_EQ(kept, "a" + c.kept) << std::hex << c.cp;
    size_t len = 0;
    // A surrogate was written as U+FFFD, so it cannot be read back. Decoding starts at offset 1,
    // past the "a".
    if (c.cp < 0xD800 || c.cp > 0xDFFF) {
      EXPECT_EQ(base::DecodeRune(rune, 1, &len), c.cp) << std::hex << c.cp;
    }
  }
}

TEST(Strings, FloatFormatsLikeGo) {
  struct Case {
    double in;
    const char* v;
    const char* json;
  };
  // FormatFloat turns to an exponent sooner: 1e6 is 1e+06 there but 1000000 in JSON. At 1e21 both
  // use one.
  const Case cases[] = {
      {1, "1", "1"},         {0.5, "0.5", "0.5"},          {1e6, "1e+06", "1000000"},
      {123456, "123456", "123456"}, {1e-5, "1e-05", "0.00001"}, {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {-2.25, "-2.25", "-2.25"}, {1e21, "1e+21", "1e+21"}, {0, "0", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::FormatFloat(c.in), c.v);
    EXPECT_EQ(base::FormatJsonFloat(c.in), c.json);
  }
}

TEST(Strings, SplitFieldsTrim) {
  EXPECT_EQ(base::Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(base::Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(base::Fields("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(base::TrimSpace("\xc2\xa0 x y \n"), "x y");
  EXPECT_EQ(base::ToLowerUtf8("ÀB\xc3\x89"), "àb\xc3\xa9");
  // The invalid byte ff counts as one rune, after h and é.
  EXPECT_EQ(base::RuneCount("h\xc3\xa9\xff"), 3u);
  EXPECT_EQ(base::TruncateRunes("h\xc3\xa9llo", 2), "h\xc3\xa9");
}

TEST(Base64, StandardEncodingRoundTripAndErrors) {
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff", 2)}) {
    auto d = base::Base64Decode(base::Base64Encode(s));
    ASSERT_TRUE(d.ok()) << s;
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(base::Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(*base::Base64Decode("Zm9v\r\nYmFy"), "foobar");
  struct Bad {
    const char* in;
    const char* msg;
  };
  // "Zg=" fails at 3, the end of the input, where a second pad is due; "Zg==Zg==" fails at 4, the
  // first byte after the padding.
  const Bad bad[] = {
      {"Zm9", "illegal base64 data at input byte 3"},
      {"Zm9v!", "illegal base64 data at input byte 4"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Zg==Zg==", "illegal base64 data at input byte 4"},
  };
  for (const auto& b : bad) {
    auto r = base::Base64Decode(b.in);
    ASSERT_FALSE(r.ok()) << b.in;
    EXPECT_EQ(r.error().message(), b.msg) << b.in;
  }
  // h is 33, or 100001. Its top two bits finish the byte "f" and the low four, 0001, are left
  // over; strict decoding refuses them.
  EXPECT_TRUE(base::Base64Decode("Zh==").ok());
  EXPECT_FALSE(base::Base64Decode("Zh==", /*strict=*/true).ok());
}

}  // namespace
