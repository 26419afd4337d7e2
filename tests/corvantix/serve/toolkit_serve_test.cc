// Serving a toolkit: what Serve hands the plugged-in server module, how a
// task becomes a run, and the refusal while no server module is plugged in.

#include "corvantix/serve/serve.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corvantix/client.h"
#include "corvantix/conversation_store.h"
#include "corvantix/skill.h"
#include "corvantix/toolkit.h"
#include "tests/corvantix/run/run_test_util.h"
#include "tools/openai_stub/stub.h"

namespace corvantix {
namespace {

using base::Json;
using runtest::fnTool;
using openai_stub::OpenAIStub;
using openai_stub::StubAnswer;

// Plugs a recording server module in for one test and unplugs it after.
class Serving : public ::testing::Test {
 protected:
  // The starter is process-wide, so the one it replaces is kept for TearDown. The lambda captures
  // the fixture and must not stay plugged in after it is gone. Options are recorded before the
  // error check, so a failed start leaves an entry too.
  void SetUp() override {
    previous = SetA2AServerStarter([this](const startServerOptions& o) -> base::Result<std::shared_ptr<ServeHandle>> {
      started.push_back(o);
      if (startError) return startError;
      // The stop callback counts its runs and returns an error, so a test can tell both how often
      // it ran and whether its error reaches the caller.
      return std::make_shared<ServeHandle>("http://127.0.0.1:1", [this] {
        ++stops;
        return base::Error::New("already gone");
      });
    });
    tk.Register(fnTool("a", [](const Json&) { return "x"; }));
    tk.Register(fnTool("b", [](const Json&) { return "y"; }));
  }
  void TearDown() override { SetA2AServerStarter(previous); }
  A2AServerStarter previous;
  std::vector<startServerOptions> started;
  // A default value means success; a test sets it to make the next start fail and resets it to let
  // starts through again.
  base::Error startError;
  int stops = 0;
  Toolkit tk;
};

TEST(ServeUnplugged, SaysServingIsMissing) {
  // Null unplugs serving. The starter that was plugged in is kept and put back at the end, because
  // later tests share it.
  A2AServerStarter prev = SetA2AServerStarter(nullptr);
  Toolkit tk;
  auto h = tk.Serve("127.0.0.1:0", ServeOptions{});
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().message(),
            "corvantix: serving a toolkit needs the A2A server, which is not available in this build");
  SetA2AServerStarter(prev);
}

TEST_F(Serving, SettingsSkillsAndTools) {
  auto kept = std::make_shared<A2AConfig>();
  kept->Name = "kept";
  tk.setA2AConfig(kept);
  auto skills = std::make_shared<SkillSource>();
  skills->Skills["greet"] = SkillInfo{"greet", "says hello", "", "be nice", "logical", {}, ""};
  tk.setSkillSource(skills);

  // No MCP settings anywhere: no tools on the MCP side.
  auto h = tk.Serve("8080", ServeOptions{});
  ASSERT_TRUE(h.ok()) << h.error().message();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].addr, "8080");
  // This compares pointers, so the server module must be handed the very object that was set on
  // the toolkit.
  EXPECT_EQ(started[0].a2a, kept);
  EXPECT_EQ(started[0].mcp, nullptr);
  // The toolkit does hold two tools here; the list stays empty because it is filled only when MCP
  // settings are present.
  EXPECT_TRUE(started[0].mcpTools.empty());
  ASSERT_EQ(started[0].skills.size(), 1u);
  EXPECT_EQ(started[0].skills[0].Name, "greet");

  // Given settings win over the kept ones; MCP settings bring the tools.
  ServeOptions o;
  o.A2A = std::make_shared<A2AConfig>();
  o.MCP = std::make_shared<MCPServeConfig>();
  bool taskSeen = false;
  o.OnTask = [&](const a2a::OnTaskEvent&) { taskSeen = true; };
  ASSERT_TRUE(tk.Serve("x:1", o).ok());
  EXPECT_EQ(started[1].a2a, o.A2A);
  EXPECT_EQ(started[1].mcp, o.MCP);
  ASSERT_EQ(started[1].mcpTools.size(), 2u);
  EXPECT_EQ(started[1].mcpTools[1].Name, "b");
  EXPECT_TRUE(static_cast<bool>(started[1].onTask));
  // Serve passes the callback on without calling it; the check before this one shows that it did
  // arrive.
  EXPECT_FALSE(taskSeen);

  // The toolkit's kept MCP settings count too.
  tk.setMcpServerConfig(std::make_shared<MCPServeConfig>());
  ASSERT_TRUE(tk.Serve("x:2", ServeOptions{}).ok());
  EXPECT_EQ(started[2].mcpTools.size(), 2u);
}

TEST_F(Serving, StartErrorAndHandleStopOnce) {
  startError = base::Error::New("listen tcp 127.0.0.1:1: address in use");
  auto failed = tk.Serve("1", ServeOptions{});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "listen tcp 127.0.0.1:1: address in use");
  // Clears the failure so that the next Serve on the same toolkit can succeed.
  startError = {};
  {
    // The inner scope destroys the handle before the count is read, so the single stop covers
    // Stop, Close and destruction together. The second call returns the same error without running
    // the callback again.
    auto h = tk.Serve("1", ServeOptions{});
    ASSERT_TRUE(h.ok());
    EXPECT_EQ((*h)->URL(), "http://127.0.0.1:1");
    EXPECT_EQ((*h)->Stop().message(), "already gone");
    EXPECT_EQ((*h)->Close().message(), "already gone");
  }
  EXPECT_EQ(stops, 1);
}

TEST_F(Serving, TasksRunOnTheClientAndContextsContinueConversations) {
  OpenAIStub stub;
  ASSERT_TRUE(stub.Start().ok());
  auto store = NewInMemoryConversationStore();
  ClientOptions co = runtest::stubOptions(stub);
  // The test keeps its own pointer to the store so that it can read what the runs have saved.
  co.Store = store;
  ServeOptions o;
  o.Client = CreateClient(co);
  ASSERT_TRUE(tk.Serve("1", o).ok());
  // This refers into the recorded list, so it must not be used once another Serve has appended to
  // that list and may have moved its elements. The last part of the test therefore indexes the
  // list afresh.
  const TaskRunner& run = started[0].runTask;

  // Answers are used up in the order they are queued, one for each of the three runs below.
  stub.Push(StubAnswer::Chat("hello"));
  stub.Push(StubAnswer::Chat("still here"));
  stub.Push(StubAnswer::Chat("no memory"));
  auto [r1, e1] = run("hi", "ctx-1");
  ASSERT_FALSE(e1) << e1.message();
  auto [r2, e2] = run("again", "ctx-1");
  ASSERT_FALSE(e2) << e2.message();
  EXPECT_EQ(r2.Text, "still here");
  EXPECT_EQ(stub.Requests()[1].JsonBody()["messages"].size(), 3u);  // hi, hello, again
  // The context id serves as the conversation id in the store, and what is saved equals the
  // messages the run returned.
  EXPECT_EQ(*store->Get("ctx-1"), r2.Messages);
  auto [r3, e3] = run("alone", "");
  ASSERT_FALSE(e3) << e3.message();
  // An empty context id starts from nothing, so only the new message is sent. Nothing is stored
  // for it either, which is why the store still lists a single conversation.
  EXPECT_EQ(stub.Requests()[2].JsonBody()["messages"].size(), 1u);
  auto list = store->List();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 1u);
  // The toolkit's tools go with every task.
  EXPECT_EQ(stub.Requests()[2].JsonBody()["tools"].size(), 2u);

  ASSERT_TRUE(tk.Serve("2", ServeOptions{}).ok());
  // Serve itself accepts a missing client; the error is reported by the task once one is run.
  auto [r4, e4] = started[1].runTask("hi", "");
  EXPECT_EQ(e4.message(), "corvantix: Serve was given no Client to run tasks");
}

}  // namespace
}  // namespace corvantix
