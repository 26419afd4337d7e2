// The bash tool against real shells and process trees.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "corvantix/builtin/builtin.h"
#include "tests/common/files.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wait.h"

namespace corvantix {
namespace {

using Clock = std::chrono::steady_clock;

// Builds the bash tool from a JSON setting, with sh -c filled in when the test names no shell, and
// runs real commands through it. Call turns a run into a ToolResult, whose text, error flag and
// metadata the tests compare. For time-outs the commands print their own process ids, Pids picks
// those out of the output, and Alive asks /proc whether the processes have ended. The checks on
// ended processes poll, because a killed process can stay visible for a moment after the tool
// returns.
Tool Bash(base::Json setting = base::Json::object()) {
  if (!setting.contains("shell")) setting["shell"] = {"sh", "-c"};
  return BuiltinTools(setting).front();
}

ToolResult Call(const Tool& t, base::Json args, const ToolContext* tc = nullptr) {
  auto r = t.Execute(args, tc);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : ToolResult{};
}

// Whether a process still runs (a zombie has ended).
bool Alive(int pid) {
  // Through Env: a process that ends mid-read gives empty text, not an exception.
  const std::string s = vendara_test::readFile("/proc/" + std::to_string(pid) + "/stat");
  if (s.empty()) return false;
  // The stat text reads like "12 (sh) S 1", and the program name may itself hold a closing
  // parenthesis, so the search runs from the end. The state letter stands two characters after it.
  size_t k = s.rfind(')');
  return k != std::string::npos && k + 2 < s.size() && s[k + 2] != 'Z';
}

// Takes the words that begin with pid= and skips the rest, so the tool's own message in front of
// the output does no harm. Text after pid= that is not a number would make stoi throw.
std::vector<int> Pids(const std::string& out) {
  std::vector<int> pids;
  std::istringstream in(out);
  std::string w;
  while (in >> w) {
    if (w.rfind("pid=", 0) == 0) pids.push_back(std::stoi(w.substr(4)));
  }
  return pids;
}

TEST(Bash, CommandRequired) {
  Tool t = Bash();
  // A missing, an empty and a non-string command get the same answer, and the null metadata shows
  // that the call ended before a shell was chosen for it.
  for (base::Json args : {base::Json::object(), base::Json{{"command", ""}}, base::Json{{"command", 5}}}) {
    ToolResult r = Call(t, args);
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, "bash: command is required");
    EXPECT_TRUE(r.Metadata.is_null());
  }
}

TEST(Bash, OutputAndExitCodes) {
  Tool t = Bash();
  ToolResult both = Call(t, {{"command", "echo out; echo err >&2; echo out2"}});
  EXPECT_FALSE(both.IsError);
  // Both streams land in one text in the order they were written, so err stands between the two
  // lines of standard output.
  EXPECT_EQ(both.Output, "out\nerr\nout2\n");
  EXPECT_EQ(both.Metadata, (base::Json{{"shell", "sh -c"}, {"exitCode", 0}}));

  ToolResult three = Call(t, {{"command", "echo partial; exit 3"}});
  EXPECT_TRUE(three.IsError);
  // The note on the exit code brings its own newline. After output that already ends a line this
  // leaves a blank line, and after no output the text begins with a newline, as in the exit 7
  // case.
  EXPECT_EQ(three.Output, "partial\n\nbash: command exited with code 3");
  EXPECT_EQ(three.Metadata["exitCode"], 3);

  ToolResult silent = Call(t, {{"command", "exit 7"}});
  EXPECT_EQ(silent.Output, "\nbash: command exited with code 7");

  ToolResult empty = Call(t, {{"command", "true"}});
  EXPECT_FALSE(empty.IsError);
  EXPECT_EQ(empty.Output, "");

  // A string time-out is ignored: the command runs to its end.
  ToolResult str = Call(t, {{"command", "echo ok"}, {"timeout", "5"}});
  EXPECT_EQ(str.Output, "ok\n");

  // Without a registry the background flag is ignored.
  ToolResult fg = Call(t, {{"command", "echo fg"}, {"run_in_background", true}});
  EXPECT_EQ(fg.Output, "fg\n");
  EXPECT_FALSE(fg.Metadata.contains("backgroundId"));
}

TEST(Bash, StartFailureOfConfiguredShell) {
  Tool t = Bash({{"shell", {"/nonexistent/shell", "-c"}}});
  ToolResult r = Call(t, {{"command", "echo hi"}});
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output.rfind("bash: ", 0), 0u) << r.Output;
  EXPECT_EQ(r.Metadata, (base::Json{{"shell", "/nonexistent/shell -c"}}));
}

TEST(Bash, TimeoutEndsTheWholeTree) {
  Tool t = Bash();
  Clock::time_point start = Clock::now();
  // $$ is the shell and $! the sleep it put in the background, so the output names two members of
  // the tree. The fraction of the time-out is cut off, and 250.9 becomes 250 in the message.
  ToolResult r = Call(t, {{"command", "echo pid=$$; sleep 30 & echo pid=$!; sleep 30"}, {"timeout", 250.9}});
  auto took = Clock::now() - start;
  EXPECT_TRUE(r.IsError);
  // The time-out message comes before the output the command had produced so far, unlike the exit
  // code note, which comes after it.
  EXPECT_EQ(r.Output.rfind("bash: command timed out after 250ms\npid=", 0), 0u) << r.Output;
  EXPECT_EQ(r.Metadata["timedOut"], true);
  EXPECT_EQ(r.Metadata["killedTree"], true);
  EXPECT_GE(took, std::chrono::milliseconds(250));
  // The limit lies far below the 30 seconds of the sleeps, so passing it means the tool did not
  // wait for them.
  EXPECT_LT(took, std::chrono::seconds(10));
  std::vector<int> pids = Pids(r.Output);
  ASSERT_EQ(pids.size(), 2u) << r.Output;
  for (int pid : pids) {
    EXPECT_TRUE(vendara_test::eventually([&] { return !Alive(pid); })) << pid;
  }
}

TEST(Bash, TreeIgnoringTheFirstSignalIsForced) {
  Tool t = Bash({{"killGraceMs", 300}});
  Clock::time_point start = Clock::now();
  // The sleep inherits the ignored TERM from the shell, so the whole tree lives on until the
  // forced kill.
  ToolResult r = Call(t, {{"command", "trap '' TERM; echo pid=$$; sleep 30 & echo pid=$!; wait"}, {"timeout", 200}});
  auto took = Clock::now() - start;
  EXPECT_EQ(r.Metadata["timedOut"], true);
  EXPECT_EQ(r.Metadata["killedTree"], true);
  // 200 ms of time-out plus 300 ms of grace make 500 ms the shortest possible run.
  EXPECT_GE(took, std::chrono::milliseconds(500));
  std::vector<int> pids = Pids(r.Output);
  ASSERT_EQ(pids.size(), 2u) << r.Output;
  // SIGKILL is sent; the kernel ends the process a moment later.
  for (int pid : pids) EXPECT_TRUE(vendara_test::eventually([&] { return !Alive(pid); })) << pid;
}

TEST(Bash, ZeroTimeoutAndCancellation) {
  Tool t = Bash();
  // Zero is a real limit that expires at once, not a way to switch the time-out off.
  ToolResult zero = Call(t, {{"command", "sleep 30"}, {"timeout", 0}});
  EXPECT_EQ(zero.Output.rfind("bash: command timed out after 0ms\n", 0), 0u) << zero.Output;
  EXPECT_EQ(zero.Metadata["timedOut"], true);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The context is cancelled before the call, so the tool has to notice a cancellation that came
  // before the command began. The result still reports the tree as killed, with timedOut false to
  // tell it from a time-out.
  cancel();
  ToolContext tc;
  tc.Ctx = ctx;
  ToolResult r = Call(t, {{"command", "sleep 30"}}, &tc);
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "bash: command cancelled\n");
  EXPECT_EQ(r.Metadata["timedOut"], false);
  EXPECT_EQ(r.Metadata["killedTree"], true);
}

TEST(Bash, WorkdirResolvedAndConfined) {
  vendara_test::TempDir dir;
  std::string base = dir.path().string();
  std::filesystem::create_directories(dir.path() / "sub");
  Tool t = Bash({{"baseDir", base}, {"confineToBaseDir", true}});
  // pwd -P prints the path with links resolved, so the expected value is made canonical too; a
  // temporary folder reached through a link would otherwise fail the comparison.
  ToolResult inSub = Call(t, {{"command", "pwd -P"}, {"workdir", "sub"}});
  EXPECT_EQ(inSub.Output, std::filesystem::canonical(dir.path() / "sub").string() + "\n");
  ToolResult atBase = Call(t, {{"command", "pwd -P"}});
  EXPECT_EQ(atBase.Output, std::filesystem::canonical(dir.path()).string() + "\n");
  // The refusal quotes the workdir as given, and the null metadata and the absent file both show
  // that the command did not run.
  ToolResult out = Call(t, {{"command", "touch escaped"}, {"workdir", ".."}});
  EXPECT_TRUE(out.IsError);
  EXPECT_EQ(out.Output, "bash: .. resolves outside baseDir " + base);
  EXPECT_TRUE(out.Metadata.is_null());
  EXPECT_FALSE(std::filesystem::exists(dir.path().parent_path() / "escaped"));
}

}  // namespace
}  // namespace corvantix
