/*
 * Starts real children (shells, cat, sleep) through base::Process and base::Run and checks their
 * output, exit results, start errors and the ways they get killed. Process::Start hands back a
 * handle whose pipes are read with base::ReadAll or base::LineReader before Wait collects the
 * result, while base::Run does the whole round in one call. The test binary can also be its own
 * child: with an environment variable set, a static initializer turns it into a parent process
 * before any test runs. Tests of killing use sleeps far longer than their time bounds, so a missed
 * kill shows up as a failure.
 */
#include "base/os/process.h"
#include "base/strings.h"
#include "tests/common/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Started as /proc/self/exe with VENDARA_PROCESS_TEST_PARENT set to "0" or
// "1", this program is a parent that starts `sleep 60` (with KillWithParent
// when "1"), prints the child's pid and waits to be killed.
const bool kIsParent = [] {
  // Evaluated during static initialization, so a copy started in parent mode never reaches main or
  // the tests.
  const char* mode = std::getenv("VENDARA_PROCESS_TEST_PARENT");
  if (mode == nullptr) return false;
  base::ProcessOptions o;
  o.Argv = {"/bin/sleep", "60"};
  o.KillWithParent = std::string(mode) == "1";
  // `p` has to stay alive through the endless loop below, because destroying a Process kills its
  // child.
  auto p = base::Process::Start(o);
  // Exiting without printing closes the pipe, so the test's first Next fails instead of waiting.
  if (!p.ok()) _exit(3);
  std::printf("%d\n", static_cast<int>((*p)->Pid()));
  // Standard output is a pipe here and therefore fully buffered; unflushed, the pid would never
  // reach the test, since this process does not exit by itself.
  std::fflush(stdout);
  for (;;) pause();
}();

using base::Process;
using base::ProcessOptions;
using base::Stdio;
using namespace std::chrono_literals;

ProcessOptions Sh(std::string script) {
  ProcessOptions o;
  o.Argv = {"/bin/sh", "-c", std::move(script)};
  return o;
}

TEST(Process, OutputLines) {
  // The doubled backslashes leave \n and \r for the shell's printf to expand, so the child writes
  // both kinds of line end, an empty line and a last line without an end.
  ProcessOptions o = Sh("printf 'first\\nsecond\\r\\n\\nlast'");
  o.Stdout = Stdio::kPipe;
  auto p = Process::Start(o);
  ASSERT_TRUE(p.ok()) << p.error().message();
  base::LineReader lines((*p)->Stdout(), 1 << 20);
  std::vector<std::string> got;
  std::string line;
  while (lines.Next(&line)) got.push_back(line);
  // The \r goes away with its \n, the empty line is kept, and the unterminated "last" still counts
  // as a line.
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second", "", "last"}));
  EXPECT_TRUE((*p)->Wait().ok());
}

TEST(Process, ExitStatusAndErrors) {
  struct Case {
    std::string script;
    std::string err;  // "" = success
    bool exited;
    // Holds -1 when a signal ended the child; `signal` is 0 when the child exited by itself.
    int code;
    int signal;
  };
  // $$ is the shell's own pid, so in the last two scripts the shell kills itself.
  const std::vector<Case> cases = {
      {"exit 0", "", true, 0, 0},
      {"exit 3", "exit status 3", true, 3, 0},
      {"kill -TERM $$", "signal: terminated", false, -1, SIGTERM},
      {"kill -KILL $$", "signal: killed", false, -1, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto p = Process::Start(Sh(c.script));
    ASSERT_TRUE(p.ok());
    base::Error e = (*p)->Wait();
    EXPECT_EQ(e.message(), c.err);
    EXPECT_EQ((*p)->Wait().message(), c.err);  // repeated Wait keeps the result
    base::ExitStatus s = (*p)->Status();
    EXPECT_EQ(s.Exited, c.exited);
    EXPECT_EQ(s.Code, c.code);
    EXPECT_EQ(s.Signal, c.signal);
    EXPECT_FALSE((*p)->KilledByContext());
  }
}

TEST(Process, StartFailures) {
  ProcessOptions missing;
  // A name without a slash is searched for in $PATH, hence an error that differs from the one for
  // a full path below.
  missing.Argv = {"vendara-no-such-program"};
  auto a = Process::Start(missing);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "exec: \"vendara-no-such-program\": executable file not found in $PATH");

  vendara_test::TempDir folder;
  const std::string plain = folder.str("process_test_not_executable");
  int fd = open(plain.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  // The mode given to open is reduced by the umask; this sets it exactly. With no execute bit at
  // all, even root is refused.
  chmod(plain.c_str(), 0644);
  ProcessOptions not_exec;
  not_exec.Argv = {plain};
  auto b = Process::Start(not_exec);
  unlink(plain.c_str());
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "fork/exec " + plain + ": permission denied");

  // A failing chdir happens on the way to running the program, yet Start itself reports it, not a
  // later Wait.
  ProcessOptions bad_dir = Sh("exit 0");
  bad_dir.Dir = "/vendara/no/such/dir";
  auto d = Process::Start(bad_dir);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "chdir /vendara/no/such/dir: no such file or directory");

  ProcessOptions empty;
  EXPECT_FALSE(Process::Start(empty).ok());

  // The context is canceled before Start, which then fails with the context's error and returns no
  // process.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  ProcessOptions late = Sh("exit 0");
  late.Ctx = ctx;
  auto c = Process::Start(late);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(base::Canceled()));
}

TEST(Process, PathLookupDirAndEnvironment) {
  // Set in our own environment first, so that the child printing "new" proves that Env overrides
  // an inherited value.
  setenv("VENDARA_PROCESS_TEST_OLD", "old", 1);
  ProcessOptions o;
  // ${PATH:+has-path} prints has-path only if PATH is set and not empty. Env does not name PATH,
  // so it must have been inherited.
  o.Argv = {"sh", "-c", "pwd; echo \"$FOO|$VENDARA_PROCESS_TEST_OLD|${PATH:+has-path}\""};
  o.Dir = "/";
  o.Env = {"FOO=bar baz", "VENDARA_PROCESS_TEST_OLD=new"};
  base::RunResult r = base::Run(o);
  ASSERT_TRUE(r.Err.ok()) << r.Err.message();
  EXPECT_EQ(r.Output, "/\nbar baz|new|has-path\n");
  unsetenv("VENDARA_PROCESS_TEST_OLD");
}

TEST(Process, StdinPipeAndCombinedOutput) {
  ProcessOptions cat;
  cat.Argv = {"cat"};
  cat.Stdin = Stdio::kPipe;
  cat.Stdout = Stdio::kPipe;
  auto p = Process::Start(cat);
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE((*p)->WriteStdin("hello\nworld\n").ok());
  (*p)->CloseStdin();
  // cat ends only when its input does; without the CloseStdin before it, this read would wait
  // forever.
  auto out = base::ReadAll((*p)->Stdout(), 1 << 20);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "hello\nworld\n");
  EXPECT_TRUE((*p)->Wait().ok());

  ProcessOptions both = Sh("echo out; echo err >&2; exit 2");
  // Both streams share one pipe, so the output keeps the order in which the shell wrote it.
  both.MergeStderr = true;
  base::RunResult r = base::Run(both);
  EXPECT_EQ(r.Output, "out\nerr\n");
  EXPECT_EQ(r.Err.message(), "exit status 2");

  // Without a pipe the error stream goes to /dev/null.
  base::RunResult quiet = base::Run(Sh("echo out; echo err >&2"));
  EXPECT_EQ(quiet.Output, "out\n");

  ProcessOptions separate = Sh("echo out; echo err >&2");
  separate.Stdout = Stdio::kPipe;
  separate.Stderr = Stdio::kPipe;
  auto s = Process::Start(separate);
  ASSERT_TRUE(s.ok());
  // Reading one stream to its end before the other works because these outputs fit in a pipe's
  // buffer; a child filling the unread pipe would block. The "?" tells a failed read from an empty
  // one.
  EXPECT_EQ(base::ReadAll((*s)->Stderr(), 100).value_or("?"), "err\n");
  EXPECT_EQ(base::ReadAll((*s)->Stdout(), 100).value_or("?"), "out\n");
}

// The shell starts a grandchild that holds standard output open; the pipe
// reaches its end only when the grandchild is gone too.
TEST(Process, CancelKillsTheWholeProcessGroup) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ProcessOptions o = Sh("sleep 30 & echo started; wait");
  o.Stdout = Stdio::kPipe;
  o.Ctx = ctx;
  auto p = Process::Start(o);
  ASSERT_TRUE(p.ok());
  base::LineReader lines((*p)->Stdout(), 100);
  std::string line;
  // The shell prints this after forking the sleep, so the grandchild exists by the time of the
  // cancel.
  ASSERT_TRUE(lines.Next(&line));
  EXPECT_EQ(line, "started");
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  EXPECT_FALSE(lines.Next(&line));  // EOF: the sleeping grandchild died as well
  EXPECT_EQ((*p)->Wait().message(), "signal: killed");
  EXPECT_TRUE((*p)->KilledByContext());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// A parent killed with SIGKILL runs no destructor and no handler; only
// KillWithParent ends its child then. Watched through a pidfd, which turns
// readable when the process ends, whoever its parent is by then.
TEST(Process, KillWithParentEndsTheChildWhenTheParentIsKilled) {
  struct Case {
    bool kill_with_parent;
    bool child_ends;
  };
  for (Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.kill_with_parent ? "KillWithParent" : "plain");
    ProcessOptions o;
    o.Argv = {"/proc/self/exe"};
    o.Env = {std::string("VENDARA_PROCESS_TEST_PARENT=") + (c.kill_with_parent ? "1" : "0")};
    o.Stdout = Stdio::kPipe;
    auto parent = Process::Start(o);
    ASSERT_TRUE(parent.ok()) << parent.error().message();
    base::LineReader lines((*parent)->Stdout(), 32);
    std::string line;
    ASSERT_TRUE(lines.Next(&line));
    // atoi gives 0 for text that is no number, which the next check rejects.
    pid_t child = std::atoi(line.c_str());
    ASSERT_GT(child, 0);
    // Opened while the parent still lives. Later the child could be reaped and its pid reused, but
    // the pidfd goes on naming this very process.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(pidfd, 0);

    ::kill((*parent)->Pid(), SIGKILL);  // the parent alone, not its group
    EXPECT_EQ((*parent)->Wait().message(), "signal: killed");
    pollfd pfd{pidfd, POLLIN, 0};
    // Ending takes a moment; staying alive is seen as a poll that times out.
    int ready = ::poll(&pfd, 1, c.child_ends ? 10'000 : 200);
    // poll returns 1 when the pidfd is readable, meaning the child ended, and 0 when the time ran
    // out.
    EXPECT_EQ(ready == 1, c.child_ends);
    // In the plain case the sleep outlives its parent; end it here so that it does not linger
    // after the test.
    if (ready != 1) syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    ::close(pidfd);
  }
}

TEST(Process, TimeoutKills) {
  ProcessOptions o = Sh("sleep 30");
  // Running out of time gives the same "signal: killed" as a canceled context.
  o.Timeout = 50ms;
  auto t0 = std::chrono::steady_clock::now();
  base::RunResult r = base::Run(o);
  EXPECT_EQ(r.Err.message(), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(Process, DestructionKillsAndWaits) {
  int fd;
  auto t0 = std::chrono::steady_clock::now();
  {
    ProcessOptions o = Sh("sleep 30 & sleep 30");
    o.Stdout = Stdio::kPipe;
    auto p = Process::Start(o);
    ASSERT_TRUE(p.ok());
    // The copy keeps the read end open after the Process is destroyed. No Wait is called, so
    // ending the children is left to the destructor.
    fd = dup((*p)->Stdout());
  }
  // Both sleeps are gone, so our copy of the pipe reads its end at once.
  auto rest = base::ReadAll(fd, 100);
  close(fd);
  EXPECT_TRUE(rest.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(Process, ChildSeesOnlyStandardDescriptors) {
  // Descriptors of ours without close-on-exec must not leak into the child.
  int leaky = open("/dev/null", O_RDONLY);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  ASSERT_GE(leaky, 0);
  // $$ names the shell, so the listing shows the descriptors of the process that Run started.
  base::RunResult r = base::Run(Sh("ls /proc/$$/fd"));
  close(leaky);
  close(pipefd[0]);
  close(pipefd[1]);
  ASSERT_TRUE(r.Err.ok()) << r.Err.message();
  EXPECT_EQ(r.Output, "0\n1\n2\n");
}

TEST(LineReader, LongLinesAreCutNotHeld) {
  struct Case {
    std::string input;
    size_t cap;
    std::vector<std::pair<std::string, bool>> want;  // line, cut
  };
  // With a cap of 4, "abcdef" gives "abcd" marked as cut, and reading resumes after the line end
  // at "xy". In "abcd\r\n" the \r does not count towards the cap, so nothing is cut.
  const std::vector<Case> cases = {
      {"abcdef\nxy\n", 4, {{"abcd", true}, {"xy", false}}},
      {"abcd\nabcd\r\n", 4, {{"abcd", false}, {"abcd", false}}},
      {"abcde", 4, {{"abcd", true}}},
      {"\n\n", 4, {{"", false}, {"", false}}},
      {"", 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.input));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Written in full before anyone reads, which works because the inputs are far smaller than a
    // pipe's buffer.
    ASSERT_EQ(write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    // Without this close the reader would never see the end of the input, and the last Next would
    // block.
    close(fds[1]);
    base::LineReader r(fds[0], c.cap);
    std::vector<std::pair<std::string, bool>> got;
    std::string line;
    bool cut;
    while (r.Next(&line, &cut)) got.emplace_back(line, cut);
    close(fds[0]);
    EXPECT_EQ(got, c.want);
  }
}

TEST(LineReader, HugeLineFromAChild) {
  // 3 MiB without a line end, then a normal line: the reader keeps 1 KiB of
  // the long one and goes on reading, so the child never blocks.
  ProcessOptions o = Sh("head -c 3145728 /dev/zero | tr '\\0' x; echo; echo after");
  o.Stdout = Stdio::kPipe;
  auto p = Process::Start(o);
  ASSERT_TRUE(p.ok());
  base::LineReader lines((*p)->Stdout(), 1024);
  std::string line;
  bool cut = false;
  ASSERT_TRUE(lines.Next(&line, &cut));
  EXPECT_EQ(line, std::string(1024, 'x'));
  EXPECT_TRUE(cut);
  ASSERT_TRUE(lines.Next(&line, &cut));
  // An intact next line shows that the rest of the long one was dropped up to its line end, not
  // returned in pieces.
  EXPECT_EQ(line, "after");
  EXPECT_FALSE(cut);
  EXPECT_FALSE(lines.Next(&line));
  EXPECT_TRUE((*p)->Wait().ok());
}

}  // namespace
