/*
 * Checks shop::words, which cuts a text into lower-case words, by comparing its result with
 * hand-written lists. The table covers text that yields words, text that yields none and scripts
 * beyond ASCII. A second test feeds it a byte that is not UTF-8. Non-ASCII text is spelled as raw
 * bytes, so the expectations do not depend on the encoding of this source.
 */
#include "shop/chatlog.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Words = std::vector<std::string>;

TEST(WordsTest, SplitsAtAsciiSeparatorsAndLowerCases) {
  struct Case {
    std::string text;
    Words want;
  } cases[] = {
      {"Hello, World!", {"hello", "world"}},
      {"", {}},
      {"   ", {}},
      {" ,.!?;: -- ", {}},
      {"don't", {"don", "t"}},
      {"2kg", {"2kg"}},
      {"  1  coconut   OIL please ", {"1", "coconut", "oil", "please"}},
      {"a_b-c/d.e@f", {"a", "b", "c", "d", "e", "f"}},
      {"tab\tnew\nline", {"tab", "new", "line"}},
      {"CAF\xc3\x89 au lait", {"caf\xc3\xa9", "au", "lait"}},                          // CAFÉ
      {"Caf\xc3\xa9!", {"caf\xc3\xa9"}},                                                // café
      {"\xd8\xb4\xd9\x83\xd8\xb1\xd8\xa7 lot", {"\xd8\xb4\xd9\x83\xd8\xb1\xd8\xa7", "lot"}},  // Arabic
      {"\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87",          // Devanagari
       {"\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87"}},
      {"\xd0\x9c\xd0\x81\xd0\x94", {"\xd0\xbc\xd1\x91\xd0\xb4"}},                           // Cyrillic МЁД
      {"\xce\xa3\xce\x9f\xce\xa6\xce\x99\xce\x91", {"\xcf\x83\xce\xbf\xcf\x86\xce\xb9\xce\xb1"}},  // Greek
      {"\xd4\xb1\xd5\x8c", {"\xd5\xa1\xd5\xbc"}},                                           // Armenian
      {"\xe1\xb8\x80X", {"\xe1\xb8\x81x"}},                                                 // Latin Extended Additional
      {"\xef\xbc\xa1\xef\xbc\xa2", {"\xef\xbd\x81\xef\xbd\x82"}},                           // full-width letters
      {"I\xe2\x9d\xa4tea \xf0\x9f\x98\x80!", {"i\xe2\x9d\xa4tea", "\xf0\x9f\x98\x80"}},     // symbols stay in words
      {"\xd9\xa3kg", {"\xd9\xa3kg"}},                                                       // Arabic-Indic digit
      {"a\xc2\xa0" "b", {"a\xc2\xa0" "b"}},                                                 // no-break space is not ASCII
  };
  // The text is printed on a mismatch because all the cases share this one line. Order and
  // duplicates count, since whole vectors are compared.
  for (const Case& c : cases) EXPECT_EQ(shop::words(c.text), c.want) << c.text;
}

TEST(WordsTest, InvalidUtf8BecomesReplacementInsideAWord) {
  // The literal is split after \xff because a hex escape takes every hex digit that follows, and
  // "cd" would be read into it. The bad byte becomes U+FFFD (ef bf bd) and does not end the word;
  // only the space does.
  EXPECT_EQ(shop::words("ab\xff" "cd ef"), (Words{"ab\xef\xbf\xbd" "cd", "ef"}));
}

}  // namespace
