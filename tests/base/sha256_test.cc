/*
 * Checks the hashing, HMAC, comparison, random and hex helpers. Digests are held against published
 * vectors, and the streaming and file variants against the one-shot hash of the same data. Random
 * values have no expected result, so their form and the absence of repeats are tested instead.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "base/random.h"
#include "tests/common/temp_dir.h"

namespace {

TEST(Sha256, KnownDigests) {
  // The third message has 56 bytes: with the padding byte and the 8-byte length it needs 65, one
  // more than a block, so the padding spills into a second block.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(base::Sha256Hex(in), want) << in;
    EXPECT_EQ(base::Sha256(in).size(), 32u);
  }
}

TEST(Sha256, StreamingMatchesOneShot) {
  std::string data;
  for (int i = 0; i < 1000; i++) data += std::to_string(i * 7919) + ",";
  base::Sha256Hasher h;
  // The splits lie around the 64-byte block size, where buffering of a partial block changes; 0
  // and data.size() make one of the two updates empty.
  for (size_t split : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, data.size()}) {
    h.Update(std::string_view(data).substr(0, split));
    h.Update(std::string_view(data).substr(split));
    EXPECT_EQ(h.Final(), base::Sha256(data)) << split;  // Final starts the hasher over
  }

  vendara_test::TempDir folder;
  const std::string path = folder.str("sha256_test_file");
  { std::ofstream(path, std::ios::binary) << data; }
  // The inner scope above has closed the stream, so the whole content is written before the file
  // is hashed.
  auto file = base::Sha256FileHex(path);
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file, base::Sha256Hex(data));
  std::remove(path.c_str());
  // A file that is gone is an error, not the digest of empty input.
  EXPECT_FALSE(base::Sha256FileHex(path).ok());
}

// Test cases 1, 2 and 6 of RFC 4231.
TEST(HmacSha256, RfcVectors) {
  EXPECT_EQ(base::HmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(base::HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key of 131 bytes is longer than the 64-byte block, so HMAC hashes it first; the shorter keys
  // above are padded with zeros.
  EXPECT_EQ(base::HmacSha256Hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(base::HmacSha256("k", "m").size(), 32u);
}

TEST(ConstantTimeEqual, Cases) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // The last pair differs only after a NUL, so a comparison that stops there would wrongly call
  // them equal. The explicit length 3 keeps those bytes in the strings.
  const std::vector<Case> cases = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"", "a", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(base::ConstantTimeEqual(c.a, c.b), c.want) << c.a << "/" << c.b;
}

TEST(Random, TokensAndUuids) {
  std::set<std::string> seen;
  const std::regex hex48("^[0-9a-f]{48}$");
  // The fixed 4 is the version digit, and [89ab] is the variant, whose top two bits are 10.
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 200; i++) {
    auto tok = base::RandomHex(24);
    ASSERT_TRUE(tok.ok());
    EXPECT_TRUE(std::regex_match(*tok, hex48)) << *tok;
    // insert reports false for a value already in the set, so a repeat fails here.
    EXPECT_TRUE(seen.insert(*tok).second);
    auto id = base::NewUUID();
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(std::regex_match(*id, uuid)) << *id;
    EXPECT_TRUE(seen.insert(*id).second);
  }
  // The fallback "x" keeps a failed call from passing as an empty result.
  EXPECT_EQ(base::RandomBytes(0).value_or("x"), "");
  EXPECT_EQ(base::RandomBytes(1000).value_or("").size(), 1000u);
}

TEST(Hex, RoundTripAndErrors) {
  // Covers every byte value, including NUL and those that are negative as a signed char.
  std::string all;
  for (int i = 0; i < 256; i++) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base::HexDecode(base::HexEncode(all)).value_or(""), all);
  EXPECT_EQ(base::HexEncode("\x01\xab"), "01ab");
  // Decoding takes upper-case digits too, while encoding writes lower case.
  EXPECT_EQ(base::HexDecode("01AB").value_or(""), "\x01\xab");
  EXPECT_EQ(base::HexDecode("abc").error().message(), "hex: odd length");
  // The position counts from 0: '0' is valid and 'g' stands at 1.
  EXPECT_EQ(base::HexDecode("0g").error().message(), "hex: invalid byte at 1");
}

}  // namespace
