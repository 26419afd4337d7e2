// The logger writing to a file that Env opened, and what it does when that
// file fails.

#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/os/env.h"
#include "base/strings.h"
#include "tests/common/failing_env.h"
#include "tests/common/vendara_proc.h"

namespace {

using ::testing::MatchesRegex;
using vendara_test::FailingEnv;
using vendara_test::FsOp;

// The log's destination is shared by the whole process, so each test has to leave it as it found
// it. TearDown does this for the file only; a test that turns the prefix off turns it on again
// itself.
class LogFileTest : public ::testing::Test {
 protected:
  void TearDown() override { base::SetLogFile(nullptr); }  // back to standard error

  // The fallback text keeps a file that cannot be read from passing for an empty one.
  std::string read() { return base::Env::Default()->ReadFile(path_).value_or("<unreadable>"); }

  // Must stay above path_, whose initializer uses it.
  vendara_test::TempDir dir_;
  std::string path_ = dir_.str("vendara.log");
};

TEST_F(LogFileTest, LinesGoToTheFileAfterWhatItHeldWithTheirPrefix) {
  ASSERT_FALSE(base::Env::Default()->WriteFile(path_, "from an earlier run\n", 0600));
  // Opened for append, which is what keeps the line from the earlier run.
  auto f = base::Env::Default()->NewWritableFile(path_, base::OpenFor::kAppend, 0600);
  ASSERT_TRUE(f.ok()) << f.error().message();
  base::SetLogFile(std::move(*f));
  base::Logf("model: {} (customers are handed to you until the model starts)", "not found");
  base::LogLine("ends in its own newline\n");
  base::LogLine("");
  std::vector<std::string> lines = base::Split(read(), "\n");
  // One earlier line, three logged ones and the empty piece after the last newline make five. A
  // doubled newline after the second logged line would give six.
  ASSERT_EQ(lines.size(), 5u) << read();
  EXPECT_EQ(lines[0], "from an earlier run");
  const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_THAT(lines[1], MatchesRegex(stamp + "model: not found \\(customers are handed to you until the model starts\\)"));
  EXPECT_THAT(lines[2], MatchesRegex(stamp + "ends in its own newline"));
  EXPECT_THAT(lines[3], MatchesRegex(stamp));
  EXPECT_EQ(lines[4], "");

  // Without the prefix the line is the text alone, byte for byte.
  base::SetLogPrefix(false);
  base::LogLine("caf\xc3\xa9\t\"x\"");
  base::SetLogPrefix(true);
  // Index 4 was the empty piece before; the new line has taken its place.
  EXPECT_EQ(base::Split(read(), "\n")[4], "caf\xc3\xa9\t\"x\"");
}

TEST_F(LogFileTest, ALineTheFileRefusesIsLostAndTheNextArrivesWhole) {
  // The second append is the one to fail. As only "two" is lost, a line has to reach the file in a
  // single append, its newline included.
  FailingEnv env(FsOp::kAppend, 2);
  auto f = env.NewWritableFile(path_, base::OpenFor::kAppend, 0600);
  ASSERT_TRUE(f.ok());
  base::SetLogPrefix(false);
  base::SetLogFile(std::move(*f));
  base::LogLine("one");
  base::LogLine("two");
  base::LogLine("three");
  base::SetLogPrefix(true);
  base::SetLogFile(nullptr);  // before `env` goes
  EXPECT_TRUE(env.Fired());
  EXPECT_EQ(read(), "one\nthree\n");
}

TEST_F(LogFileTest, ReplacingTheFileClosesTheOldOneAndNullRestoresStandardError) {
  const std::string other = dir_.str("other.log");
  auto a = base::Env::Default()->NewWritableFile(path_, base::OpenFor::kAppend, 0600);
  auto b = base::Env::Default()->NewWritableFile(other, base::OpenFor::kAppend, 0600);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  base::SetLogPrefix(false);
  base::SetLogFile(std::move(*a));
  base::LogLine("first");
  base::SetLogFile(std::move(*b));
  base::LogLine("second");
  // Standard error is restored before the capture starts, so the capture holds the third line
  // alone.
  base::SetLogFile(nullptr);
  ::testing::internal::CaptureStderr();
  base::LogLine("third");
  std::string err = ::testing::internal::GetCapturedStderr();
  base::SetLogPrefix(true);
  EXPECT_EQ(read(), "first\n");
  EXPECT_EQ(base::Env::Default()->ReadFile(other).value_or(""), "second\n");
  EXPECT_EQ(err, "third\n");
}

// A failure repeated many times writes its first line at once, is only
// counted within the window, and the next line after the window says how
// many were held back; other keys are not held back by it. The clock is
// the test's own.
TEST(LogLimiter, RepeatsWithinTheWindowAreCountedNotWritten) {
  std::vector<std::string> lines;
  base::SetLogPrefix(false);
  base::SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  // The limiter's clock returns this variable, so time passes only where the test adds to it and
  // no sleeping is needed.
  std::chrono::steady_clock::time_point t{};
  // The window is 60 seconds, and 2 bounds how many keys are counted separately.
  base::LogLimiter limit(std::chrono::seconds(60), [&] { return t; }, 2);
  EXPECT_TRUE(limit.Line("full", "store: database or disk is full (INSERT INTO orders)"));
  t += std::chrono::seconds(1);
  for (int i = 0; i < 41; i++) EXPECT_FALSE(limit.Line("full", "store: database or disk is full (INSERT INTO orders)"));
  EXPECT_TRUE(limit.Line("io", "store: disk I/O error (COMMIT)"));
  // Now at 61 seconds, past the window that "full" opened at 0, so its next line is written with
  // the 41 held back.
  t += std::chrono::seconds(60);
  EXPECT_TRUE(limit.Line("full", "store: database or disk is full (INSERT INTO orders)"));
  // "full" and "io" fill the bound of 2. Further keys share one count, so "third" is written and
  // opens a window that holds "fourth" back.
  EXPECT_TRUE(limit.Line("third", "over the bound: shares one count"));
  EXPECT_FALSE(limit.Line("fourth", "held back with the third"));
  // The sink refers to the local lines and must be removed before the test returns.
  base::SetLogSink(nullptr);
  base::SetLogPrefix(true);
  EXPECT_THAT(lines, ::testing::ElementsAre("store: database or disk is full (INSERT INTO orders)\n",
                                            "store: disk I/O error (COMMIT)\n",
                                            "store: database or disk is full (INSERT INTO orders) (and 41 more like it)\n",
                                            "over the bound: shares one count\n"));
}

}  // namespace
