// Env's writable files, temporary files and lock files on the real file
// system, and the shared failing Env that tests build on.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/os/env.h"
#include "tests/common/failing_env.h"
#include "tests/common/vendara_proc.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using vendara_test::FailingEnv;
using vendara_test::FsOp;

base::Env* env() { return base::Env::Default(); }

std::string slurp(const std::string& p) { return env()->ReadFile(p).value_or("<unreadable>"); }

int modeOf(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST(EnvWritableFile, EachOpeningTreatsAnExistingFileItsWay) {
  vendara_test::TempDir dir;
  struct Case {
    base::OpenFor how;
    bool opens;        // over an existing "old\n"
    std::string want;  // after appending "new\n" twice
  } cases[] = {
      {base::OpenFor::kTruncate, true, "new\nnew\n"},
      {base::OpenFor::kAppend, true, "old\nnew\nnew\n"},
      {base::OpenFor::kNew, false, "old\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.how));
    const std::string p = dir.str("f");
    ASSERT_FALSE(env()->WriteFile(p, "old\n"));
    auto f = env()->NewWritableFile(p, c.how, 0600);
    ASSERT_EQ(f.ok(), c.opens) << (f.ok() ? "" : f.error().message());
    if (f.ok()) {
      ASSERT_FALSE((*f)->Append("new\n"));
      ASSERT_FALSE((*f)->Append("new\n"));
      ASSERT_FALSE((*f)->Sync());
      ASSERT_FALSE((*f)->Close());
      EXPECT_FALSE((*f)->Close()) << "closing twice is no error";
      base::Error late = (*f)->Append("x");
      ASSERT_TRUE(late);
      EXPECT_THAT(late.message(), StartsWith("write " + p + ": "));
    } else {
      EXPECT_EQ(f.error().message(), "open " + p + ": File exists");
    }
    EXPECT_EQ(slurp(p), c.want);

    // A missing file is made with the mode asked for (the umask aside).
    ASSERT_FALSE(env()->Remove(p));
    mode_t old = ::umask(022);
    auto made = env()->NewWritableFile(p, c.how, 0640);
    ::umask(old);
    ASSERT_TRUE(made.ok()) << made.error().message();
    EXPECT_EQ(modeOf(p), 0640);
    ASSERT_FALSE(env()->Remove(p));
  }
}

TEST(EnvWritableFile, TheDestructorClosesAndErrorsNameTheOperationAndPath) {
  vendara_test::TempDir dir;
  const std::string p = dir.str("f");
  {
    auto f = env()->NewWritableFile(p);
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE((*f)->Append("kept"));
  }
  EXPECT_EQ(slurp(p), "kept");
  // Every descriptor opened above is closed again: a fresh open gets the
  // lowest free number, the same as before.
  int before = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(before);
  for (int i = 0; i < 3; i++) {
    auto f = env()->NewWritableFile(p, base::OpenFor::kAppend);
    ASSERT_TRUE(f.ok());
  }
  int after = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(after);
  EXPECT_EQ(after, before);

  auto missing = env()->NewWritableFile(dir.str("no/such/f"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir.str("no/such/f") + ": No such file or directory");
  EXPECT_TRUE(missing.error().Is(base::NotExist()));

  // A device that is always full.
  auto full = env()->NewWritableFile("/dev/full", base::OpenFor::kAppend);
  ASSERT_TRUE(full.ok()) << full.error().message();
  base::Error e = (*full)->Append("x");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "write /dev/full: No space left on device");
}

void noop(int) {}

// A writer interrupted by signals (no SA_RESTART) into a pipe that is read
// slowly sees interrupted and short writes; every byte still arrives, in
// order.
TEST(EnvWritableFile, InterruptedAndShortWritesStillDeliverEverything) {
  vendara_test::TempDir dir;
  const std::string fifo = dir.str("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);

  // The reader must not take the signals: block them before it starts.
  sigset_t alrm, old;
  sigemptyset(&alrm);
  sigaddset(&alrm, SIGALRM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &alrm, &old), 0);
  std::string got;
  std::thread reader([&] {
    int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buf[1500];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  });
  struct sigaction sa {}, oldsa {};
  sa.sa_handler = noop;  // no SA_RESTART: a blocked write returns early
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &oldsa), 0);
  itimerval every{{0, 200}, {0, 200}}, none{};
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);

  base::Error err;
  {
    auto f = env()->NewWritableFile(fifo, base::OpenFor::kAppend);  // waits for the reader
    if (f.ok()) {
      ::setitimer(ITIMER_REAL, &every, nullptr);
      err = (*f)->Append(data);
      ::setitimer(ITIMER_REAL, &none, nullptr);
      if (!err) err = (*f)->Close();
    } else {
      err = f.error();
    }
  }
  reader.join();
  ::sigaction(SIGALRM, &oldsa, nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data) << "the bytes arrived changed or out of order";
}

TEST(EnvTempFile, MakesAPrivateNewFileWithTheNameParts) {
  vendara_test::TempDir dir;
  auto a = env()->NewTempFile(dir.str(), "vendara-voice-", ".ogg");
  auto b = env()->NewTempFile(dir.str(), "vendara-voice-", ".ogg");
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_NE(a->path, b->path);
  EXPECT_THAT(a->path, MatchesRegex(dir.str() + "/vendara-voice-[A-Za-z0-9]{6}\\.ogg"));
  EXPECT_EQ(modeOf(a->path), 0600);
  ASSERT_FALSE(a->file->Append("OggS"));
  ASSERT_FALSE(a->file->Close());
  EXPECT_EQ(slurp(a->path), "OggS");
  EXPECT_EQ(slurp(b->path), "");

  auto bare = env()->NewTempFile(dir.str(), "x-", "");
  ASSERT_TRUE(bare.ok());
  EXPECT_THAT(bare->path, MatchesRegex(dir.str() + "/x-[A-Za-z0-9]{6}"));

  // Parts that would leave the folder or cut the name are refused, as is a
  // folder that is not there; each error names the name it meant to make.
  struct Bad {
    std::string dir, prefix, suffix, want_start;
  } bad[] = {
      {dir.str(), "a/", ".ogg", "create " + dir.str() + "/a/XXXXXX.ogg: "},
      {dir.str(), "a", std::string("/../x", 5), "create " + dir.str() + "/aXXXXXX/../x: "},
      {dir.str(), "a", std::string(".o\0g", 4), "create " + dir.str() + "/aXXXXXX.o"},
      {dir.str("gone"), "v-", ".ogg", "create " + dir.str("gone") + "/v-XXXXXX.ogg: No such file or directory"},
  };
  for (const Bad& c : bad) {
    auto t = env()->NewTempFile(c.dir, c.prefix, c.suffix);
    ASSERT_FALSE(t.ok()) << t->path;
    EXPECT_THAT(t.error().message(), StartsWith(c.want_start));
  }
  auto names = env()->ListDir(dir.str());
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names->size(), 3u) << "nothing made for a refused name";
}

TEST(EnvLockFile, OneHolderAtATimeUntilItsObjectEnds) {
  vendara_test::TempDir dir;
  const std::string p = dir.str("shop.lock");
  auto first = env()->OpenLockFile(p);
  auto second = env()->OpenLockFile(p);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(modeOf(p), 0600);

  base::Result<bool> got = (*first)->TryLock();
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(*got);
  EXPECT_TRUE((*first)->TryLock().value_or(false)) << "taking a held lock again through its object";
  got = (*second)->TryLock();
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got) << "a second holder while the first has it";

  // The holder's text reaches the waiter; a shorter one replaces it whole.
  ASSERT_FALSE((*first)->Replace("20071\n"));
  ASSERT_FALSE((*first)->Replace("2008\n"));
  EXPECT_EQ((*second)->Read(32).value_or("<error>"), "2008\n");
  EXPECT_EQ((*second)->Read(3).value_or("<error>"), "200");
  ASSERT_FALSE((*first)->Replace(""));
  EXPECT_EQ((*second)->Read(32).value_or("<error>"), "");

  first->reset();  // the lock ends with its object
  EXPECT_TRUE((*second)->TryLock().value_or(false));

  // Another process sees the lock, as a second start of the shop would.
  std::string cmd = "flock -n " + p + " true";
  EXPECT_NE(std::system(cmd.c_str()), 0);
  second->reset();
  EXPECT_EQ(std::system(cmd.c_str()), 0);

  auto missing = env()->OpenLockFile(dir.str("no/shop.lock"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir.str("no/shop.lock") + ": No such file or directory");
}

TEST(EnvWriteFile, AFailedStepLeavesTheOldFileAndNoTemporaryFile) {
  vendara_test::TempDir dir;
  const std::string p = dir.str("data.json");
  ASSERT_FALSE(env()->WriteFile(p, "old"));
  // A folder in the way of the rename.
  ASSERT_TRUE(std::filesystem::create_directories(dir.str("busy/inside")));
  base::Error e = env()->WriteFile(dir.str("busy"), "new");
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), StartsWith("rename " + dir.str("busy") + ": "));
  EXPECT_EQ(slurp(p), "old");
  EXPECT_EQ(env()->ListDir(dir.str()).value_or({}), (std::vector<std::string>{"busy", "data.json"}));
}

// The shared failing Env fails exactly the chosen call, files included.
TEST(FailingEnv, FailsOnlyTheNthMatchingCallOfItsKind) {
  vendara_test::TempDir dir;
  FailingEnv fail(FsOp::kAppend, 2, "b.txt");
  auto a = fail.NewWritableFile(dir.str("a.txt"), base::OpenFor::kTruncate, 0644);
  auto b = fail.NewWritableFile(dir.str("b.txt"), base::OpenFor::kTruncate, 0644);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE((*a)->Append("1"));
  EXPECT_FALSE((*a)->Append("2")) << "another path does not count";
  EXPECT_FALSE((*b)->Append("1"));
  EXPECT_FALSE(fail.Fired());
  base::Error e = (*b)->Append("2");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "write " + dir.str("b.txt") + ": injected failure");
  EXPECT_TRUE(fail.Fired());
  EXPECT_EQ(fail.FailedPath(), dir.str("b.txt"));
  EXPECT_FALSE((*b)->Append("3")) << "only the nth call fails";
  ASSERT_FALSE((*b)->Close());
  EXPECT_EQ(slurp(dir.str("b.txt")), "13");

  FailingEnv rename(FsOp::kRename);
  rename.SetReason("Access is denied.");
  e = rename.Rename(dir.str("a.txt"), dir.str("c.txt"));
  EXPECT_EQ(e.message(), "rename " + dir.str("a.txt") + " " + dir.str("c.txt") + ": Access is denied.");
  EXPECT_EQ(rename.Failure().message(), e.message());
  EXPECT_TRUE(std::filesystem::exists(dir.str("a.txt")));
}

}  // namespace
