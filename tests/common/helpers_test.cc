// The shared test helpers behave as every test relies on: folders go away
// with what is in them, a folder that cannot be made stops the test with the
// reason, ports and shell runs report what really happened.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/files.h"
#include "tests/common/free_port.h"
#include "tests/common/shell.h"
#include "tests/common/temp_dir.h"
#include "tests/common/vendara_proc.h"
#include "tests/common/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TempDir, FreshPrivateFolderRemovedWithEverythingInIt) {
  // Declared outside the block so the path can still be checked after both folders' destructors
  // have run at the closing brace.
  fs::path kept;
  {
    vendara_test::TempDir a("helpers_test_"), b("helpers_test_");
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().parent_path(), fs::temp_directory_path());
    EXPECT_EQ(a.path().filename().string().rfind("helpers_test_", 0), 0u) << a.str();
    EXPECT_EQ(a.str(), a.path().string());
    EXPECT_EQ(a.str("x/y.txt"), (a.path() / "x/y.txt").string());
    struct stat st {};
    ASSERT_EQ(::stat(a.str().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions: 0700
    // gives access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(a.path()));
    fs::create_directories(a.path() / "deep" / "er");
    // The unnamed stream is destroyed at the end of this statement, so the file is written and
    // closed before the folder goes. With a file two levels down, removal has to be recursive, as
    // a plain rmdir refuses a folder that isn't empty.
    std::ofstream(a.str("deep/er/f")) << "data";
    fs::permissions(a.path() / "deep" / "er", fs::perms::owner_all);
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, InsideAGivenParent) {
  vendara_test::TempDir outer;
  // Locals are destroyed in reverse order, so the inner folder goes first, while its parent still
  // exists.
  vendara_test::TempDir inner("in_", outer.path());
  EXPECT_EQ(inner.path().parent_path(), outer.path());
  EXPECT_TRUE(fs::is_directory(inner.path()));
}

TEST(TempDir, FolderThatCannotBeMadeFailsWithTheReason) {
  vendara_test::TempDir outer;
  try {
    // The parent was never created, so the constructor must throw; reaching the next line is the
    // failure.
    vendara_test::TempDir bad("x_", outer.path() / "missing");
    FAIL() << "made " << bad.str();
  } catch (const std::runtime_error& e) {
    // The path in the message still ends in its six X's, because no unique name was filled in.
    EXPECT_NE(std::string(e.what()).find(outer.str("missing/x_XXXXXX")), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
}

TEST(FreePort, ALaterListenerTakesItAndOnlyThenItAnswers) {
  int port = vendara_test::freePort();
  ASSERT_GT(port, 0);
  EXPECT_FALSE(vendara_test::portAnswers(port));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // No accept call is needed: the kernel completes the connection from the listen backlog.
  EXPECT_TRUE(vendara_test::portAnswers(port));
  ::close(fd);
  EXPECT_FALSE(vendara_test::portAnswers(port));
}

// A held closed port refuses connections and cannot be taken by another
// listener until it is let go.
TEST(ClosedPort, RefusesAndCannotBeTakenWhileHeld) {
  // Kept outside the block so the same number can be tried again once the holder is destroyed.
  int port = 0;
  {
    vendara_test::ClosedPort closed;
    port = closed.port();
    ASSERT_GT(port, 0);
    EXPECT_FALSE(vendara_test::portAnswers(port));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int on = 1;
    // Linux lets two sockets share a port when both set this option and neither listens.
    // ClosedPort doesn't set it, so the bind below must fail even for a socket that asks to share.
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "another socket took the held port";
    ::close(fd);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "let go with the object";
  ::close(fd);
}

TEST(ListeningPorts, FindsAListenerGivenPortZeroAndOnlyWhileItListens) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  // The port in the zeroed address is 0, so the system picks one; getsockname then overwrites the
  // address with the real number.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  const int port = ntohs(a.sin_port);
  // Takes a new list on each call, so the same check serves before listen, after it and after
  // close.
  auto has = [&] {
    std::vector<int> ports = vendara_test::listeningPorts(::getpid());
    return std::find(ports.begin(), ports.end(), port) != ports.end();
  };
  EXPECT_FALSE(has()) << "bound, not listening yet";
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_TRUE(has());
  ::close(fd);
  EXPECT_FALSE(has());
}

TEST(AnnouncedPort, ReadsOnlyAWholeAnnouncement) {
  // The refusals cover separate checks: "ready " has no character after the space, "ready  12"
  // leaves a blank that from_chars won't skip, "12x" stops before the end, and -5 parses but is
  // below 1.
  const struct {
    const char* line;
    int port;
  } cases[] = {
      {"ready 41234", 41234}, {"ready 1", 1},       {"ready 65535", 65535}, {"ready", 0},
      {"ready ", 0},          {"ready 0", 0},       {"ready 65536", 0},     {"ready 12x", 0},
      {"ready  12", 0},       {"listening 80", 0},  {"readyy 80", 0},       {"ready -5", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(vendara_test::announcedPort(c.line, "ready"), c.port) << c.line;
}

TEST(RunShell, ErrorStreamJoinedOrLeftOutAndExitStatus) {
  // In the last case the shell kills itself, so there is no exit code and the status is -1, yet
  // the x printed earlier must still be returned.
  struct Case {
    const char* name;
    testshell::ErrStream err;
    std::string cmd, out;
    int status;
  } cases[] = {
      {"joined", testshell::ErrStream::kJoined, "echo out; echo err >&2; exit 3", "out\nerr\n", 3},
      {"inherited", testshell::ErrStream::kInherited, "echo out; echo left-out-on-purpose >&2", "out\n", 0},
      {"killed", testshell::ErrStream::kJoined, "printf x; kill -9 $$", "x", -1},
  };
  for (const Case& c : cases) {
    testshell::ShellResult r = testshell::RunShell(c.cmd, c.err);
    EXPECT_TRUE(r.ran) << c.name;
    EXPECT_EQ(r.output, c.out) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
  }
}

TEST(Eventually, SeesAChangeFromAnotherThreadAndGivesUpAtTheDeadline) {
  std::atomic<bool> set{false};
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    set = true;
  });
  EXPECT_TRUE(vendara_test::eventually([&] { return set.load(); }, 5s));
  t.join();

  int calls = 0;
  auto t0 = std::chrono::steady_clock::now();
  // The condition can't hold, as calls counts up from 1, so the wait runs to its deadline while
  // counting the checks.
  EXPECT_FALSE(vendara_test::eventually([&] { return ++calls < 0; }, 50ms, 10ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  EXPECT_GE(calls, 2);  // checked while waiting and once more at the deadline
}

TEST(ReadFile, WholeBytesOrEmptyWhenMissing) {
  vendara_test::TempDir d;
  // The explicit length 6 keeps the bytes after the embedded NUL; without it the string would end
  // at "a".
  const std::string bytes("a\0b\r\n\xff", 6);
  std::ofstream(d.str("f"), std::ios::binary) << bytes;
  EXPECT_EQ(vendara_test::readFile(d.str("f")), bytes);
  EXPECT_EQ(vendara_test::readFile(d.str("missing")), "");
}

}  // namespace
