// The speech model state with a fake engine and a hand-driven idle timer:
// load once, free after 120 idle seconds, reload on a new path, one
// transcription at a time, and every error of a transcription. Voice notes
// are real (espeak-ng and opusenc).
#include "shop/voice/speech.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/temp_dir.h"
#include "tests/common/voice_notes.h"
#include "tests/shop/voice/engine_log.h"

namespace shop::voice {
namespace {

using namespace std::chrono_literals;

// Each test gets its own directory, voice note, log, clock and Speech. The Speech reaches the log
// through a loggedEngine and the clock through the timer made by clock_.maker(), so a test steers
// and observes it from outside.
class SpeechTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here leaves speech_ null; the test body is then not run, but
  // TearDown still is.
  void SetUp() override {
    if (!vendara_test::voiceToolsPresent()) GTEST_SKIP() << "espeak-ng and opusenc are not installed";
    note_ = vendara_test::makeVoiceNote(dir_.str(), "note", "Do you deliver on Saturday?");
    ASSERT_FALSE(note_.path.empty()) << note_.error;
    model_ = dir_.str("ggml-base.bin");
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // load. The fake engine accepts it because it does not start with "bad".
    std::ofstream(model_) << "model one";
    speech_ = std::make_unique<Speech>(SpeechOptions{.engine = std::make_shared<loggedEngine>(log_),
                                                     .timer = clock_.maker(),
                                                     .threads = 3});
  }
  // The clock keeps raw pointers to timers that live in the Speech, so it must not be advanced
  // after this.
  void TearDown() override { speech_.reset(); }
  base::Result<std::string> transcribe(const std::string& model) {
    return speech_->Transcribe(note_.path, [model] { return model; });
  }
  // Takes the lock because Load counts under it, possibly on another thread.
  int loads() {
    std::lock_guard<std::mutex> l(log_->mu);
    return log_->loads;
  }

  vendara_test::TempDir dir_{"vendara_speech_"};
  vendara_test::VoiceNote note_;
  std::string model_;
  std::shared_ptr<engineLog> log_ = std::make_shared<engineLog>();
  manualClock clock_;
  // Declared last, so it is also destroyed before the clock and the log it uses.
  std::unique_ptr<Speech> speech_;
};

// On the manual clock the notes come at 0 s and 60 s, which puts the free at 180 s: at 179 s the
// model is still there, at 190 s it is gone. Without re-arming, the first note's 120 s would
// already have run out at 179 s.
TEST_F(SpeechTest, TranscribesWithOneLoadWhileNotesKeepComing) {
  base::Result<std::string> t = transcribe(model_);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(*t, "Hello there.");
  // 16000 samples make a second, so the tolerance of 320 is 20 ms of sound.
  EXPECT_NEAR(double(log_->lastSamples), note_.seconds * 16000, 320) << "the decoded samples reach the engine";
  EXPECT_EQ(log_->lastThreads, 3);
  EXPECT_EQ(speech_->loadedPath(), model_);

  clock_.advance(60s);
  ASSERT_TRUE(transcribe(model_).ok());
  EXPECT_EQ(loads(), 1) << "two notes 60 s apart share one load";
  clock_.advance(119s);
  EXPECT_EQ(speech_->loadedPath(), model_) << "each note re-arms the 120 s timer";
  clock_.advance(11s);  // 130 s after the second note
  EXPECT_EQ(speech_->loadedPath(), "") << "freed after 120 idle seconds";
  EXPECT_EQ(log_->frees, 1);
  ASSERT_TRUE(transcribe(model_).ok());
  EXPECT_EQ(loads(), 2) << "the next note loads it again";
  // The clock never removes an entry from timers_, so the size counts every timer made, also
  // across the free and the reload.
  EXPECT_EQ(clock_.timers_.size(), 1u) << "one timer, made on the first transcription";
}

TEST_F(SpeechTest, ANewModelPathFreesTheOldModelAndLoadsTheNew) {
  ASSERT_TRUE(transcribe(model_).ok());
  const std::string other = dir_.str("ggml-small.bin");
  std::ofstream(other) << "model two";
  ASSERT_TRUE(transcribe(other).ok());
  EXPECT_EQ(loads(), 2);
  EXPECT_EQ(log_->frees, 1);
  EXPECT_EQ(speech_->loadedPath(), other);
  // False means no error here; the unchanged load count below shows that the file was not loaded
  // again.
  EXPECT_FALSE(speech_->loadWhisper(other)) << "the loaded path: nothing to do";
  EXPECT_EQ(loads(), 2);
}

TEST_F(SpeechTest, ErrorsOfATranscription) {
  const std::string bad = dir_.str("bad.bin");
  std::ofstream(bad) << "bad model";
  const std::string missing = dir_.str("none/ggml-base.bin");
  const std::string garbage = dir_.str("garbage.ogg");
  std::ofstream(garbage) << "not a voice note at all, just text";
  const std::string tiny = dir_.str("tiny.ogg");
  std::ofstream(tiny) << vendara_test::opusHeaders(1, 0) + vendara_test::oggPackets({"\xf8\xff\xfe"});

  struct Case {
    const char* name;
    std::string audio;
    std::string model;
    int result;                         // Run's answer
    std::vector<std::string> segments;  // Segments' answer
    // Only the beginning of the message is compared, so a row can leave out the detail that
    // follows.
    std::string want;
    // 0 where the note fails before or at the load, 1 where the model loaded and the failure came
    // later.
    int wantLoads;
  };
  const Case cases[] = {
      {"audio file missing", dir_.str("gone.ogg"), model_, 0, {"x"}, "open " + dir_.str("gone.ogg"), 0},
      {"not Ogg", garbage, model_, 0, {"x"}, "ogg: not an Ogg file", 0},
      {"under a tenth of a second", tiny, model_, 0, {"x"}, "voice note too short", 0},
      {"model missing", note_.path, missing, 0, {"x"}, "whisper model: stat " + missing, 0},
      {"model does not load", note_.path, bad, 0, {"x"}, "whisper: cannot load model " + bad, 0},
      {"engine fails", note_.path, model_, 1, {"x"}, "whisper: transcription failed", 1},
      {"no segments", note_.path, model_, 0, {}, "whisper: no speech found", 1},
      {"white space only", note_.path, model_, 0, {" ", "\n\t", "\xe3\x80\x80"}, "whisper: no speech found", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->loads = 0;
    log_->result = c.result;
    log_->segments = c.segments;
    // Without this, a row that follows one with the same model would find it loaded and count 0
    // loads instead of 1.
    speech_->freeWhisper();
    base::Result<std::string> t = speech_->Transcribe(c.audio, [&] { return c.model; });
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message().substr(0, c.want.size()), c.want) << t.error().message();
    EXPECT_EQ(loads(), c.wantLoads);
  }
  // A model that could not be had leaves none loaded: the next note tries again.
  ASSERT_FALSE(speech_->Transcribe(note_.path, [&] { return missing; }).ok());
  // The last row did load model_, so the empty path shows that a failed switch does not fall back
  // to the former model.
  EXPECT_EQ(speech_->loadedPath(), "");
  log_->result = 0;
  log_->segments = {"  two\n\nloaves ", "\tplease  "};
  base::Result<std::string> t = transcribe(model_);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(*t, "two loaves please") << "white space runs become single blanks, ends trimmed";
}

TEST_F(SpeechTest, OneTranscriptionAtATime) {
  // Set without the lock, as no other thread runs yet.
  log_->hold = true;
  std::thread first([&] { EXPECT_TRUE(transcribe(model_).ok()); });
  // Makes certain that the first note is inside Run before the second starts.
  waitInRun(*log_);
  std::thread second([&] { EXPECT_TRUE(transcribe(model_).ok()); });
  // A negative: give the second note time to reach the engine if it could.
  std::this_thread::sleep_for(50ms);
  // Clears hold for good, so the second Run passes without stopping. Had it entered early,
  // mostAtOnce would already be 2, since Run counts itself before it waits.
  release(*log_);
  first.join();
  second.join();
  EXPECT_EQ(log_->mostAtOnce, 1) << "voice notes wait for one another";
  EXPECT_EQ(loads(), 1);
}

// The clock moves only once, while Run is held, so the free depends on the timer having been armed
// before Run began.
TEST_F(SpeechTest, TheIdleFreeDuringALongTranscriptionWaitsAndFreesRightAfter) {
  log_->hold = true;
  std::thread first([&] { EXPECT_TRUE(transcribe(model_).ok()); });
  waitInRun(*log_);
  // The timer runs out during the transcription, on a thread of its own as
  // the real timer's would.
  std::thread idle([&] { clock_.advance(121s); });
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard<std::mutex> l(log_->mu);
    EXPECT_EQ(log_->frees, 0) << "the free waits for the transcription";
  }
  release(*log_);
  first.join();
  // advance calls the timer's function on its own thread and returns after it, so once joined the
  // free is complete.
  idle.join();
  EXPECT_EQ(log_->frees, 1);
  EXPECT_EQ(speech_->loadedPath(), "");
}

TEST(IdleTimerReal, FiresOnceAfterItsTimeAndReArmingMovesIt) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::steady_clock::time_point> fired;
  auto t = NewIdleTimer([&] {
    std::lock_guard<std::mutex> l(mu);
    fired.push_back(std::chrono::steady_clock::now());
    cv.notify_all();
  });
  const auto start = std::chrono::steady_clock::now();
  t->Arm(200ms);
  t->Arm(40ms);  // replaces the first arming
  {
    std::unique_lock<std::mutex> l(mu);
    // The limit of 5 s turns a timer that never fires into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return fired.size() == 1; }));
    // Only a lower bound, as a loaded machine may fire late.
    EXPECT_GE(fired[0] - start, 40ms);
  }
  t->Arm(10ms);
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return fired.size() == 2; })) << "armed again, it fires again";
  // The callback takes mu too, so holding it while the timer is destroyed could block a callback
  // in progress.
  l.unlock();
  t->Arm(1h);
  t.reset();  // an armed timer stops with its object
  EXPECT_EQ(fired.size(), 2u);
}

TEST(JoinSegments, WhiteSpaceRunsBecomeOneBlank) {
  struct Case {
    std::vector<std::string> in;
    const char* want;
  };
  // The blank also goes between segments that have none of their own, as "a" and "b" give "a b",
  // while " a " and " b" still give just one. The last row has a line break inside a segment and a
  // no-break space at the start of one.
  const Case cases[] = {
      {{}, ""},
      {{" a ", " b"}, "a b"},
      {{"a", "b"}, "a b"},
      {{"line\nbreak\r\n", "\xc2\xa0nbsp"}, "line break nbsp"},
  };
  for (const Case& c : cases) EXPECT_EQ(joinSegments(c.in), c.want);
}

}  // namespace
}  // namespace shop::voice
