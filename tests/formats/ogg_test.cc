// The Ogg page reader: every error of crafted files, how segments make
// packets across pages, and the Opus headers. Real voice notes (espeak-ng
// and opusenc) check the decoder's sample count, channels and pre-skip.
#include "formats/ogg.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <string>
#include <vector>

#include "formats/opus.h"
#include "tests/common/files.h"
#include "tests/common/temp_dir.h"
#include "tests/common/voice_notes.h"

namespace formats {
namespace {

using vendara_test::oggPackets;
using vendara_test::oggPage;
using vendara_test::opusHead;
using vendara_test::opusHeaders;

// The packets oggOpus found, as strings.
std::vector<std::string> packetsOf(const OpusPackets& p) {
  std::vector<std::string> out;
  // The bytes of each packet are copied into a string of their own, so a whole list can be
  // compared with one EXPECT_EQ and is printed when it differs.
  for (size_t i = 0; i < p.size(); ++i) out.emplace_back(p.packet(i));
  return out;
}

TEST(OggOpus, EveryErrorOfCraftedFiles) {
  const std::string good = opusHeaders() + oggPackets({"\xf8\xff\xfe"});
  // The lacing value promises 100 bytes of segment data and only 40 follow, so the page ends
  // inside its data.
  std::string truncatedData = opusHeaders() + oggPage({100}, std::string(40, 'x'));
  std::string truncatedLacing = opusHeaders() + oggPage({10, 10}, std::string(20, 'x'));
  // A page starts with 27 fixed bytes, then one lacing value for each segment. The cut keeps the
  // header, which announces two segments, and just the first of their two values.
  truncatedLacing.resize(opusHeaders().size() + 27 + 1);  // one of two lacing values
  // The second page is whole except for its first four bytes: substr(4) takes off the real "OggS"
  // and "OggX" stands in its place.
  std::string notOggSecond = oggPackets({opusHead(1, 0)}) + std::string("OggX") + oggPackets({"OpusTags"}).substr(4);
  struct Case {
    const char* name;
    std::string file;
    const char* want;
  };
  // The length decides which error comes first. No bytes at all means no packets, hence "not an
  // Opus stream"; 1 to 26 bytes cannot hold a page header, so even a correct "OggS" start reports
  // a truncated page; from 27 bytes on the capture pattern is checked.
  const Case cases[] = {
      {"empty file", "", "ogg: not an Opus stream"},
      {"one byte", "O", "ogg: truncated page"},
      {"26 bytes", std::string("OggS") + std::string(22, '\0'), "ogg: truncated page"},
      {"27 bytes of something else", std::string(27, 'a'), "ogg: not an Ogg file"},
      {"second page not OggS", notOggSecond, "ogg: not an Ogg file"},
      {"lacing values cut off", truncatedLacing, "ogg: truncated page"},
      {"segment data cut off", truncatedData, "ogg: truncated page"},
      {"trailing partial page header", good + "OggS", "ogg: truncated page"},
      {"only one packet", oggPackets({opusHead(1, 312)}), "ogg: not an Opus stream"},
      {"first packet too short", oggPackets({opusHead(1, 312).substr(0, 18), "OpusTags"}), "ogg: not an Opus stream"},
      {"first packet not OpusHead", oggPackets({"OpusHeaX" + opusHead(1, 0).substr(8), "OpusTags"}),
       "ogg: not an Opus stream"},
      {"a page without packets", oggPage({}, ""), "ogg: not an Opus stream"},
      {"three channels", opusHeaders(3) + oggPackets({"\xf8\xff\xfe"}), "ogg: 3-channel Opus not supported"},
      {"255 channels", opusHeaders(255), "ogg: 255-channel Opus not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<OpusPackets> p = oggOpus(c.file);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().message(), c.want);
    // The decoder gets the same bytes and must return the reader's text unchanged, with no prefix
    // of its own.
    base::Result<std::vector<float>> d = decodeOpus(c.file);
    ASSERT_FALSE(d.ok()) << "decodeOpus passes the reader's error on";
    EXPECT_EQ(d.error().message(), c.want);
  }
  // The control: the same headers and audio packet with nothing damaged are accepted, so the
  // failures above come from the damage and not from the page builders.
  EXPECT_TRUE(oggOpus(good).ok());
}

TEST(OggOpus, PacketsAcrossSegmentsAndPages) {
  const std::string big(300, 'p');
  const std::string tail(45, 'q');
  struct Case {
    const char* name;
    std::string audio;                 // the pages after the two headers
    std::vector<std::string> want;     // the audio packets found
  };
  // A lacing value of 255 says that the packet goes on, and a smaller one ends it: 255 + 45 is one
  // packet of 300 bytes, while 0 alone is an empty packet. The third argument of oggPage, 1, marks
  // the page as continuing a packet; without it the 255 bytes held from the page before are thrown
  // away and the 45 start a packet of their own.
  const Case cases[] = {
      {"300 bytes on one page (255 + 45)", oggPage({255, 45}, big), {big}},
      {"split over two pages, second continued", oggPage({255}, big.substr(0, 255)) + oggPage({45}, big.substr(255), 1),
       {big}},
      {"split, second page not continued: first part dropped",
       oggPage({255}, big.substr(0, 255)) + oggPage({45}, tail), {tail}},
      {"an empty packet counts", oggPage({0, 3}, "abc"), {"", "abc"}},
      {"an unfinished packet at the end is dropped", oggPage({3, 255}, "abc" + std::string(255, 'z')), {"abc"}},
      {"several packets of one page", oggPackets({"a", "bb", "ccc"}), {"a", "bb", "ccc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two channels and a pre-skip of 3840 differ from the other tests' headers, so the check on
    // preSkip below shows that the value is read from the file.
    base::Result<OpusPackets> p = oggOpus(opusHeaders(2, 3840) + c.audio);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(packetsOf(*p), c.want);
    EXPECT_EQ(p->preSkip, 3840);
  }
  // Headers alone: no audio packets, no error.
  base::Result<OpusPackets> only = oggOpus(opusHeaders(1, 0));
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(only->size(), 0u);
  base::Result<std::vector<float>> none = decodeOpus(opusHeaders(1, 0));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(DecodeOpus, BadPacketGivesLibopusText) {
  // Code 3 (several frames) with a frame count of 0 is not a valid packet.
  base::Result<std::vector<float>> d = decodeOpus(opusHeaders() + oggPackets({"\x03\x00"}));
  ASSERT_FALSE(d.ok());
  // The expected text is asked of libopus itself, so the test does not depend on the wording of
  // the installed library.
  EXPECT_EQ(d.error().message(), std::string("opus: ") + opus_strerror(OPUS_INVALID_PACKET));
}

TEST(DecodeOpus, LongerThanAnHourIsRefusedBeforeItGrowsFurther) {
  // Two bytes for 120 ms: a TOC of code 3 (SILK 60 ms frames) and two empty
  // frames. 30,001 of them are just over an hour.
  std::string audio;
  // A page holds at most 255 segments, and each two-byte packet takes one, so this is the fullest
  // page. The explicit length 2 sets the packet's size without relying on a terminating zero.
  const std::vector<std::string> page(255, std::string("\x1b\x02", 2));
  // 30001 / 255 is 117, plus one makes 118 pages: 30,090 packets of 120 ms, or 3,610.8 seconds,
  // just past the limit of 3,600.
  for (int i = 0; i < 30001 / 255 + 1; ++i) audio += oggPackets(page);
  base::Result<std::vector<float>> d = decodeOpus(opusHeaders(1, 0) + audio);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "opus: voice note longer than 60 minutes");
  // Just under the hour decodes.
  audio.clear();
  for (int i = 0; i < 29000 / 255; ++i) audio += oggPackets(page);
  base::Result<std::vector<float>> ok = decodeOpus(opusHeaders(1, 0) + audio);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // 113 pages of 255 packets are 28,815 packets, about 57.6 minutes. Each gives 1920 samples,
  // which is 120 ms at 16 kHz; the headers' pre-skip of 0 takes none away.
  EXPECT_EQ(ok->size(), size_t(29000 / 255) * 255 * 1920);
}

class RealVoiceNotes : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so machines without the two programs report
  // skipped tests and not failures.
  void SetUp() override {
    if (!vendara_test::voiceToolsPresent()) GTEST_SKIP() << "espeak-ng and opusenc are not installed";
  }
  vendara_test::TempDir dir_{"vendara_voice_"};
};

// The samples of all packets less the pre-skip, within one 20 ms frame of
// the spoken length at 16 kHz.
TEST_F(RealVoiceNotes, DecodeToTheSpokenLength) {
  struct Case {
    const char* name;
    const char* text;
    bool stereo;
    const char* extra;
  };
  const Case cases[] = {
      {"mono", "Do you have fresh bread today?", false, ""},
      {"stereo mixed down", "Two loaves of sourdough, please.", true, ""},
      {"low bitrate, 60 ms frames", "What time do you open on Sunday?", false, "--bitrate 12 --framesize 60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first letter of the case's name picks the second argument: "stereo mixed down" passes
    // "st", the other two pass "m". A renamed case can therefore change it.
    vendara_test::VoiceNote v = vendara_test::makeVoiceNote(dir_.str(), c.name[0] == 's' ? "st" : "m", c.text,
                                                            c.stereo, c.extra);
    ASSERT_FALSE(v.path.empty()) << v.error;
    const std::string file = vendara_test::readFile(v.path);
    base::Result<OpusPackets> p = oggOpus(file);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->preSkip, 312) << "opusenc's pre-skip";
    base::Result<std::vector<float>> s = decodeOpus(file);
    ASSERT_TRUE(s.ok()) << s.error().message();
    const double want = v.seconds * kVoiceRate;
    // The tolerance is one frame in 16 kHz samples: 60 ms are 960 and 20 ms are 320. The longer
    // frame is recognised by the "60" in the encoder options, so no other option may contain those
    // digits.
    const double frame = std::string(c.extra).find("60") != std::string::npos ? 960 : 320;
    EXPECT_LE(std::abs(static_cast<double>(s->size()) - want), frame) << s->size() << " vs " << want;
    // Real speech, not silence.
    double energy = 0;
    for (float x : *s) energy += double(x) * x;
    // The mean square must exceed 1e-4, an RMS level of 0.01 of full scale. With no samples the
    // quotient is NaN and the check fails too.
    EXPECT_GT(energy / s->size(), 1e-4);
  }
}

TEST_F(RealVoiceNotes, PreSkipAndDamagedChecksums) {
  vendara_test::VoiceNote v = vendara_test::makeVoiceNote(dir_.str(), "n", "Is the cake gluten free?");
  ASSERT_FALSE(v.path.empty()) << v.error;
  std::string file = vendara_test::readFile(v.path);
  const size_t head = file.find("OpusHead");
  ASSERT_NE(head, std::string::npos);
  // The pre-skip is a little-endian 16-bit number at bytes 10 and 11 of the OpusHead packet: 312
  // is stored as 0x38, 0x01. The lambda patches a copy, so the file read above stays intact for
  // the later checks.
  auto withPreSkip = [&](int n) {
    std::string f = file;
    f[head + 10] = static_cast<char>(n & 0xff);
    f[head + 11] = static_cast<char>(n >> 8);
    return f;
  };
  // The checksum is not looked at: the patched files still decode.
  base::Result<std::vector<float>> none = decodeOpus(withPreSkip(0));
  base::Result<std::vector<float>> some = decodeOpus(withPreSkip(312));
  ASSERT_TRUE(none.ok() && some.ok());
  // Pre-skip counts samples at 48 kHz and the output runs at 16 kHz, so 312 becomes 312 / 3 = 104.
  ASSERT_EQ(none->size(), some->size() + 104) << "a pre-skip of 312 drops 104 samples";
  // Samples are compared exactly, shifted by 104: the pre-skip only removes the start of the
  // output and does not alter what is decoded after it. A step of 97 spot-checks the whole length.
  for (size_t i = 0; i < some->size(); i += 97) ASSERT_EQ((*some)[i], (*none)[i + 104]) << i;
  // Every page's checksum damaged: the same samples.
  std::string damaged = file;
  for (size_t at = damaged.find("OggS"); at != std::string::npos; at = damaged.find("OggS", at + 4)) {
    // Byte 22 of a page header is the first of the four checksum bytes. XOR with a value other
    // than zero is certain to change it.
    damaged[at + 22] ^= 0x5a;
  }
  base::Result<std::vector<float>> d = decodeOpus(damaged);
  base::Result<std::vector<float>> orig = decodeOpus(file);
  ASSERT_TRUE(d.ok() && orig.ok());
  EXPECT_EQ(*d, *orig);
  // A pre-skip longer than the audio leaves nothing.
  base::Result<std::vector<float>> all = decodeOpus(withPreSkip(65535));
  ASSERT_TRUE(all.ok());
  // 65535 / 3 is 21845 samples to drop. Sizes are unsigned, so the comparison comes before the
  // subtraction; a shorter note would otherwise wrap around to a huge number.
  EXPECT_EQ(all->size(), none->size() > 21845 ? none->size() - 21845 : 0u);
}

}  // namespace
}  // namespace formats
