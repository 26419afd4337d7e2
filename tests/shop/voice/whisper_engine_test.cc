// The whisper.cpp engine itself, on the tiny model that
// scripts/tiny-whisper-model.py writes (no speech model can be had here):
// real voice notes are transcribed (to nonsense) through every stage; the
// model is loaded once while notes keep coming, freed by the idle timer
// with its memory given back, and loaded again; one note is transcribed at
// a time; and model files that whisper.cpp would crash on are refused.
#include "shop/voice/whisper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shop/voice/speech.h"
#include "shop/voice/whisper_file.h"
#include "tests/common/files.h"
#include "tests/common/temp_dir.h"
#include "tests/common/tiny_whisper.h"
#include "tests/common/voice_notes.h"
#include "tests/shop/voice/engine_log.h"

namespace shop::voice {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// The resident memory of this process, in bytes.
int64_t residentBytes() {
  std::istringstream statm(vendara_test::readFile("/proc/self/statm"));
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

int32_t get32(const std::string& b, size_t at) {
  int32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
void put32(std::string* b, size_t at, int32_t v) { std::memcpy(b->data() + at, &v, 4); }
std::string le32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Where the parts of a model file begin.
constexpr size_t kFilters = 4 + 11 * 4;  // after the magic and the header

size_t vocabularyAt(const std::string& m) {
  return kFilters + 8 + size_t(get32(m, kFilters)) * size_t(get32(m, kFilters + 4)) * 4;
}

// The offset of vocabulary entry `index` (its length), or of the first
// tensor when `index` is the entry count.
size_t entryAt(const std::string& m, int32_t index) {
  size_t at = vocabularyAt(m) + 4;
  for (int32_t i = 0; i < index; ++i) at += 4 + size_t(get32(m, at));
  return at;
}

class RealEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vendara_quiet(); }
  void SetUp() override {
    if (!vendara_test::voiceToolsPresent()) GTEST_SKIP() << "espeak-ng and opusenc are not installed";
    vendara_test::TinyWhisper m = vendara_test::makeTinyWhisper(dir_.str());
    ASSERT_FALSE(m.path.empty()) << m.error;
    model_ = m.path;
    note_ = vendara_test::makeVoiceNote(dir_.str(), "note", "Do you have fresh bread today?");
    ASSERT_FALSE(note_.path.empty()) << note_.error;
    other_ = vendara_test::makeVoiceNote(dir_.str(), "other", "Please send me the price list for honey.");
    ASSERT_FALSE(other_.path.empty()) << other_.error;
    // Two threads: ggml's workers wait for one another by spinning, which a
    // loaded machine turns into seconds per note with eight.
    speech_ = std::make_unique<Speech>(SpeechOptions{
        .engine = std::make_shared<loggedEngine>(log_, WhisperEngine()), .timer = clock_.maker(), .threads = 2});
  }
  void TearDown() override { speech_.reset(); }
  base::Result<std::string> transcribe(const vendara_test::VoiceNote& note, const std::string& model) {
    return speech_->Transcribe(note.path, [model] { return model; });
  }
  base::Result<std::string> transcribe(const vendara_test::VoiceNote& note) { return transcribe(note, model_); }
  int count(int engineLog::*field) {
    std::lock_guard<std::mutex> l(log_->mu);
    return log_.get()->*field;
  }

  vendara_test::TempDir dir_{"vendara_whisper_engine_"};
  std::string model_;
  vendara_test::VoiceNote note_, other_;
  std::shared_ptr<engineLog> log_ = std::make_shared<engineLog>();
  manualClock clock_;
  std::unique_ptr<Speech> speech_;
};

TEST_F(RealEngine, TheTinyModelIsACompleteLayoutMadeTheSameEveryTime) {
  EXPECT_FALSE(checkWhisperFile(model_)) << checkWhisperFile(model_).message();
  vendara_test::TinyWhisper again = vendara_test::makeTinyWhisper(dir_.str(), "again.bin");
  ASSERT_FALSE(again.path.empty()) << again.error;
  const std::string bytes = vendara_test::readFile(model_);
  EXPECT_GT(bytes.size(), 100000u);
  EXPECT_TRUE(bytes == vendara_test::readFile(again.path)) << "weights from a fixed seed";
}

TEST_F(RealEngine, LoadedOnceForNotesThatKeepComingFreedWhenIdleLoadedAgain) {
  base::Result<std::string> first = transcribe(note_);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_FALSE(first->empty());
  EXPECT_EQ(*first, joinSegments({*first})) << "one line of text, trimmed";
  EXPECT_NEAR(double(log_->lastSamples), note_.seconds * 16000, 320) << "the decoded samples reach whisper.cpp";
  EXPECT_EQ(speech_->loadedPath(), model_);

  clock_.advance(60s);
  base::Result<std::string> second = transcribe(other_);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_FALSE(second->empty());
  EXPECT_EQ(count(&engineLog::loads), 1) << "two notes 60 s apart share one load";

  clock_.advance(119s);
  EXPECT_EQ(speech_->loadedPath(), model_) << "each note re-arms the 120 s timer";
  clock_.advance(11s);
  EXPECT_EQ(speech_->loadedPath(), "") << "freed after 120 idle seconds";
  EXPECT_EQ(count(&engineLog::frees), 1);

  base::Result<std::string> third = transcribe(note_);
  ASSERT_TRUE(third.ok()) << third.error().message();
  EXPECT_EQ(count(&engineLog::loads), 2) << "the next note loads it again";
  EXPECT_EQ(*third, *first) << "the reloaded model hears the same note the same way";
}

TEST_F(RealEngine, ANoteWaitsWhileAnotherIsTranscribed) {
  log_->hold = true;
  base::Result<std::string> first = base::Error::New("not run"), second = base::Error::New("not run");
  std::thread a([&] { first = transcribe(note_); });
  waitInRun(*log_);
  std::thread b([&] { second = transcribe(other_); });
  // A negative: give the second note time to reach whisper.cpp if it could.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(count(&engineLog::runs), 1) << "the second note waits for the first";
  release(*log_);
  a.join();
  b.join();
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_FALSE(first->empty());
  EXPECT_FALSE(second->empty());
  EXPECT_EQ(count(&engineLog::runs), 2);
  EXPECT_EQ(count(&engineLog::mostAtOnce), 1) << "one transcription at a time on the one context";
  EXPECT_EQ(count(&engineLog::loads), 1);
}

TEST_F(RealEngine, TheIdleFreeGivesTheMemoryBack) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine: the process cannot shrink";
  // The first load also sets up ggml for the process, once: not measured.
  ASSERT_TRUE(transcribe(note_).ok());
  clock_.advance(121s);
  ASSERT_EQ(speech_->loadedPath(), "");
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    const int64_t before = residentBytes();
    base::Result<std::string> t = transcribe(other_);
    ASSERT_TRUE(t.ok()) << t.error().message();
    const int64_t loaded = residentBytes();
    clock_.advance(121s);
    ASSERT_EQ(speech_->loadedPath(), "");
    const int64_t freed = residentBytes();
    // The model, its buffers and a transcription's state are tens of
    // megabytes; what stays after the free is what the allocator and the
    // test keep, a small part of that.
    ASSERT_GE(loaded - before, 8 << 20) << "the load is visible in the process's memory";
    EXPECT_LT(freed - before, (loaded - before) / 4)
        << "before " << before << ", loaded " << loaded << ", freed " << freed;
  }
}

// whisper.cpp loads each of these and then ends the process (an assertion,
// a heap overrun, an exception out of whisper_full); the engine refuses the
// file or fails the transcription instead.
TEST_F(RealEngine, ModelsWhisperCppWouldCrashOnFailCleanly) {
  const std::string tiny = vendara_test::readFile(model_);
  ASSERT_FALSE(tiny.empty());
  const int32_t vocab = get32(tiny, 4);
  const int32_t entries = get32(tiny, vocabularyAt(tiny));
  ASSERT_LT(entries, vocab);

  std::string heads = tiny;  // three heads on a width of four
  put32(&heads, 4 + 3 * 4, 3);
  put32(&heads, 4 + 7 * 4, 3);
  std::string bands = tiny;  // a mel band more than the encoder's input
  put32(&bands, kFilters, get32(tiny, kFilters) + 1);
  bands.insert(vocabularyAt(tiny), std::string(size_t(get32(tiny, kFilters + 4)) * 4, '\0'));
  std::string tokens = tiny;  // more vocabulary entries than the header's size
  std::string extra;
  for (int32_t i = entries; i <= vocab; ++i) extra += le32(2) + "zz";
  tokens.insert(entryAt(tiny, entries), extra);
  put32(&tokens, vocabularyAt(tiny), vocab + 1);
  std::string blank = tiny;  // no blank token, which whisper_full looks up
  const size_t at = entryAt(tiny, 220);
  ASSERT_EQ(get32(tiny, at), 1);
  ASSERT_EQ(tiny[at + 4], ' ');
  blank[at + 4] = 'x';

  struct Case {
    const char* name;
    std::string bytes;
    bool loads;  // the file loads and the transcription fails
  };
  const Case cases[] = {
      {"heads do not divide the width", heads, false},
      {"a mel band more than the header", bands, false},
      {"more vocabulary than the header", tokens, false},
      {"no blank token", blank, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.str(std::string(c.name) + ".bin");
    std::ofstream(path, std::ios::binary) << c.bytes;
    base::Result<std::string> t = transcribe(note_, path);
    ASSERT_FALSE(t.ok()) << *t;
    EXPECT_EQ(t.error().message(), c.loads ? "whisper: transcription failed" : "whisper: cannot load model " + path);
    EXPECT_EQ(speech_->loadedPath(), c.loads ? path : "");
  }
  base::Result<std::string> t = transcribe(note_);
  ASSERT_TRUE(t.ok()) << "the good model still serves: " << t.error().message();
}

}  // namespace
}  // namespace shop::voice
