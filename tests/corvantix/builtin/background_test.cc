// Background shells: ids, the read mark, statuses, kills and concurrent reads.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvantix/builtin/background.h"
#include "corvantix/builtin/builtin.h"
#include "tests/common/wait.h"

namespace corvantix {
namespace {

// Runs background shells through the bash, bash_output and kill_shell tools, which share one
// registry held here so a test can also look at a job directly. Start launches a command through
// bash and returns its id, and that id is then passed to the other two tools by way of Call.
// Reading is stateful: a read hands over the output gathered since the previous read and moves the
// mark, so tests that poll must collect the pieces themselves. The later tests build on this to
// check a kill that has to be forced and several readers sharing one job.
struct Set {
  std::shared_ptr<BackgroundShells> reg = std::make_shared<BackgroundShells>();
  Tool bash, output, kill;
  explicit Set(std::vector<std::string> shell = {"sh", "-c"}, int64_t grace = 0) {
    BuiltinsConfig c;
    c.Shell = std::move(shell);
    c.Background = reg;
    c.KillGraceMs = grace;
    std::vector<Tool> tools = BuiltinTools(c);
    bash = tools.front();
    for (Tool& t : tools) {
      if (t.Name == "bash_output") output = t;
      if (t.Name == "kill_shell") kill = t;
    }
  }
};

// A tool reports its own failure as an ok result with IsError set, so a result that is not ok
// means the call itself broke. The empty ToolResult returned then lets the test go on to its other
// checks instead of dereferencing an error.
ToolResult Call(const Tool& t, base::Json args) {
  auto r = t.Execute(args, nullptr);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : ToolResult{};
}

std::string Start(Set& s, const std::string& cmd) {
  ToolResult r = Call(s.bash, {{"command", cmd}, {"run_in_background", true}});
  EXPECT_FALSE(r.IsError) << r.Output;
  // A missing id gives an empty string, which no expected id such as bg1 matches.
  return r.Metadata.value("backgroundId", "");
}

TEST(Background, IdsAndStartFailure) {
  Set s;
  ASSERT_TRUE(s.bash.InputSchema["properties"].contains("run_in_background"));
  ToolResult first = Call(s.bash, {{"command", "true"}, {"run_in_background", true}});
  EXPECT_EQ(first.Output,
            "Started background shell bg1. Read its output with bash_output, stop it with kill_shell.");
  EXPECT_EQ(first.Metadata, (base::Json{{"shell", "sh -c"}, {"backgroundId", "bg1"}}));

  // A start that fails uses no number, in a set sharing the registry.
  BuiltinsConfig broken;
  // The program does not exist, so the failure comes at the start and the result carries the shell
  // label but no backgroundId.
  broken.Shell = {"/nonexistent/sh", "-c"};
  broken.Background = s.reg;
  ToolResult failed = Call(BuiltinTools(broken).front(), {{"command", "true"}, {"run_in_background", true}});
  EXPECT_TRUE(failed.IsError);
  EXPECT_EQ(failed.Metadata, (base::Json{{"shell", "/nonexistent/sh -c"}}));
  EXPECT_EQ(Start(s, "true"), "bg2");
  // Both commands may have ended by now, so the count of 2 also shows that finished shells stay
  // listed and that the failed start left no entry.
  EXPECT_EQ(s.reg->List().size(), 2u);
}

TEST(Background, ReadMarkAndExitStatus) {
  Set s;
  std::string id = Start(s, "echo one; echo two; exit 2");
  ASSERT_EQ(id, "bg1");
  std::shared_ptr<BgJob> job = s.reg->Get(id);
  ASSERT_NE(job, nullptr);
  // Waiting for the exit first makes one read return the whole output together with the final
  // status; an earlier read could return part of it and say running.
  ASSERT_TRUE(vendara_test::eventually([&] { return !job->Info().running; }));
  ToolResult r = Call(s.output, {{"id", id}});
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output, "one\ntwo\n\n[status: exited with code 2]");
  EXPECT_EQ(r.Metadata, (base::Json{{"id", "bg1"}, {"status", "exited"}, {"exitCode", 2}}));
  // The first read moved the mark to the end, so what remains is the status line with its leading
  // newline and no output before it.
  ToolResult again = Call(s.output, {{"id", id}});
  EXPECT_EQ(again.Output, "\n[status: exited with code 2]");

  ToolResult k = Call(s.kill, {{"id", id}});
  EXPECT_EQ(k.Output, "Background shell bg1 had already exited with code 2");
  EXPECT_EQ(k.Metadata, (base::Json{{"id", "bg1"}, {"killed", false}}));

  for (const Tool* t : {&s.output, &s.kill}) {
    // The quote inside the id checks that the error text escapes it.
    ToolResult none = Call(*t, {{"id", "bg9\"x"}});
    EXPECT_TRUE(none.IsError);
    EXPECT_EQ(none.Output, t->Name + ": no background shell \"bg9\\\"x\"");
  }
}

TEST(Background, KillEndsTheTree) {
  Set s({"sh", "-c"}, 200);
  // An ignored signal stays ignored in child processes, so both the shell and its sleep outlive
  // TERM, and wait keeps the shell there until the kill.
  std::string id = Start(s, "trap '' TERM; echo started; sleep 30 & wait");
  std::shared_ptr<BgJob> job = s.reg->Get(id);
  // Once "started" shows, the first signal is being ignored.
  std::string seen;
  ASSERT_TRUE(vendara_test::eventually([&] {
    // This read consumes what it returns, so the pieces are added up in seen across polls;
    // comparing one read alone could miss the text for good.
    ToolResult running = Call(s.output, {{"id", id}});
    EXPECT_EQ(running.Metadata["status"], "running");
    seen += running.Output.substr(0, running.Output.rfind("\n[status: "));
    return seen == "started\n";
  }));
  auto begin = std::chrono::steady_clock::now();
  ToolResult k = Call(s.kill, {{"id", id}});
  EXPECT_EQ(k.Output, "Killed background shell " + id);
  EXPECT_EQ(k.Metadata, (base::Json{{"id", id}, {"killed", true}}));
  // TERM has no effect here, so the kill has to sit out the whole grace of 200 ms before it forces
  // the end.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(200));
  EXPECT_FALSE(job->Info().running);
  ToolResult after = Call(s.output, {{"id", id}});
  EXPECT_EQ(after.Metadata, (base::Json{{"id", id}, {"status", "killed"}}));
  EXPECT_NE(after.Output.find("[status: killed]"), std::string::npos);
}

TEST(Background, ConcurrentReadersGetEveryByteOnce) {
  Set s;
  const std::string cmd = "i=0; while [ $i -lt 4000 ]; do echo line$i; i=$((i+1)); done";
  std::vector<std::string> ids = {Start(s, cmd), Start(s, cmd)};
  ASSERT_EQ(ids, (std::vector<std::string>{"bg1", "bg2"}));
  // Two readers per job, all four at once.
  std::vector<std::vector<std::string>> got(4);
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      // Readers 0 and 2 take bg1, readers 1 and 3 take bg2.
      const std::string& id = ids[r % 2];
      while (true) {
        auto res = s.output.Execute(base::Json{{"id", id}}, nullptr);
        if (!res.ok()) return;
        const std::string& out = res->Output;
        // The job prints lines such as line12, which cannot contain this marker, so the last match
        // is the status line added by the tool.
        size_t tail = out.rfind("\n[status: ");
        got[r].push_back(out.substr(0, tail));
        // A final status alone is not enough to stop, since that read may still carry output. The
        // loop ends on a read with no text before the status, where tail is 0.
        if (res->Metadata["status"] != "running" && tail == 0) return;
      }
    });
  }
  for (auto& t : readers) t.join();
  std::string want;
  for (int i = 0; i < 4000; ++i) want += "line" + std::to_string(i) + "\n";
  for (int j = 0; j < 2; ++j) {
    std::string all;
    for (int r = j; r < 4; r += 2) {
      for (const std::string& c : got[r]) all += c;
    }
    EXPECT_EQ(all.size(), want.size()) << ids[j];
    // Two readers split the output at unknown points and their pieces are joined by reader, not by
    // time, so the order is lost. Equal sizes and equal sorted bytes show that nothing was dropped
    // or read twice. EXPECT_TRUE keeps a failure from printing two texts of 34890 bytes.
    std::string a = all, w = want;
    std::sort(a.begin(), a.end());
    std::sort(w.begin(), w.end());
    EXPECT_TRUE(a == w) << ids[j];
  }
}

}  // namespace
}  // namespace corvantix
