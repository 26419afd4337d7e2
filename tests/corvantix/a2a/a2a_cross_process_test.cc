// Across processes: our agent program (tools/a2a_agent) serves a toolkit,
// and a model run in this process uses its skill as a tool; and the file
// task store read back by the next process on the same folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "corvantix/a2a/client.h"
#include "corvantix/client.h"
#include "corvantix/toolkit/create_toolkit.h"
#include "tests/common/temp_dir.h"
#include "tests/corvantix/a2a/a2a_test_util.h"
#include "tests/corvantix/run/run_test_util.h"
#include "tools/openai_stub/stub.h"

namespace corvantix::a2a {
namespace {

// Starts the built agent program as a child process and talks to it over HTTP, while stubs in this
// process play the models with queued answers. Tests look at both ends: what came back to the
// caller, and which requests the stubs captured. A stub has to be started before the child, which
// gets its address on the command line, and its answers must be queued before a run asks for them.
// The program is taken from the build directory, so it must be built before these tests run.
std::string agentBin() { return vendara_test::buildDir() + "/a2a_agent"; }

// The user messages of a captured chat request, joined.
std::string userText(const openai_stub::StubRequest& r) {
  // The texts are joined without a separator, and content that is not a plain string is skipped,
  // so this suits substring checks only.
  std::string out;
  base::Json b = r.JsonBody();
  for (const auto& m : b["messages"]) {
    if (m["role"] == "user" && m["content"].is_string()) out += m["content"].get<std::string>();
  }
  return out;
}

TEST(A2ACrossProcess, RemoteSkillInsideAModelRun) {
  // Two stubs keep the two sides apart: this one answers the agent in the child process,
  // localModel answers the client in this one.
  openai_stub::OpenAIStub remoteModel;
  ASSERT_FALSE(remoteModel.Start());
  remoteModel.Push(openai_stub::StubAnswer::Chat("The red cap is in aisle 4."));
  a2atest::Child agent({agentBin(), "--model", remoteModel.BaseURL(), "--name", "Shop Desk", "--skill",
                        "find.item=Finds an item in the shop"});

  openai_stub::OpenAIStub localModel;
  ASSERT_FALSE(localModel.Start());
  // The first answer makes the client call the remote skill; the second is the final text, given
  // once the tool's result has been sent back to the model.
  localModel.Push(openai_stub::StubAnswer::ToolCalls({{"c1", "Shop_Desk_find_item", R"({"task":"where is the red cap?"})"}}));
  localModel.Push(openai_stub::StubAnswer::Chat("Aisle 4, says the desk."));

  ToolkitOptions to;
  // Leaves the remote skill as the only source of tools for the model.
  to.Builtins = base::Json(false);
  Agent a;
  a.Card = agent.url() + "/.well-known/agent-card.json";
  a.PollEvery = 20;
  to.Agents = {a};
  auto tk = CreateToolkit(base::Background(), to);
  ASSERT_TRUE(tk.ok()) << tk.error().message();
  auto client = CreateClient(runtest::stubOptions(localModel));
  auto [res, err] = client->Run(base::Background(), "Where is the red cap?", tk->get());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Text, "Aisle 4, says the desk.");
  ASSERT_EQ(res.ToolCalls.size(), 1u);
  EXPECT_EQ(res.ToolCalls[0].Name, "Shop_Desk_find_item");

  // The remote agent's model got the task; our model got the agent's answer.
  ASSERT_EQ(remoteModel.RequestCount(), 1u);
  EXPECT_THAT(userText(remoteModel.Requests()[0]), ::testing::HasSubstr("where is the red cap?"));
  auto local = localModel.Requests();
  // One request offers the tool, the next carries the tool's result. The agent's sentence in the
  // second body shows that the answer made the whole way between the processes.
  ASSERT_EQ(local.size(), 2u);
  EXPECT_THAT(base::Marshal(local[0].JsonBody()["tools"]), ::testing::HasSubstr("\"Shop_Desk_find_item\""));
  EXPECT_THAT(local[1].Body, ::testing::HasSubstr("The red cap is in aisle 4."));
}

TEST(A2ACrossProcess, FileStoreSurvivesARestart) {
  vendara_test::TempDir dir;
  // This subfolder does not exist yet; the agent program has to create it.
  std::string store = (dir.path() / "tasks").string();
  openai_stub::OpenAIStub model;
  ASSERT_FALSE(model.Start());
  model.Push(openai_stub::StubAnswer::Chat("kept answer"));
  std::string id;
  {
    a2atest::Child first({agentBin(), "--model", model.BaseURL(), "--store", "file:" + store});
    // Calls the method directly instead of through a tool, because the test needs the task id to
    // find the file and to ask the second process.
    auto sent = a2a::jsonRPC(base::Background(), first.url(), "SendMessage",
                             {{"message", {{"role", "user"}, {"parts", {{{"kind", "text"}, {"text", "remember"}}}}}}},
                             {}, std::chrono::seconds(10));
    ASSERT_TRUE(sent.ok()) << sent.error().message();
    id = (*sent)["id"];
    // The task must be finished before the process is stopped, or the store would hold an earlier
    // state without the answer.
    ASSERT_TRUE(a2atest::waitState(first.url(), id, "completed"));
    first.Stop();
  }
  std::string file = store + "/" + id + ".json";
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps just the permission bits; 0600 lets the owner read and write and gives others
  // nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  a2atest::Child second({agentBin(), "--model", model.BaseURL(), "--store", "file:" + store});
  base::Json t = a2atest::getTask(second.url(), id);
  ASSERT_TRUE(t.is_object()) << "the next process does not see the task";
  EXPECT_EQ(t["status"]["state"], "completed");
  EXPECT_EQ(t["artifacts"][0]["parts"][0]["text"], "kept answer");
  EXPECT_EQ(model.RequestCount(), 1u);  // read back, not run again
}

// Tasks with one context id are turns of one conversation of the served
// client; a task without one starts afresh.
TEST(A2ACrossProcess, ContextIdContinuesTheConversation) {
  openai_stub::OpenAIStub model;
  ASSERT_FALSE(model.Start());
  // Answers are handed out in the order they were queued, one per task, so each text below also
  // tells which model call made it.
  model.Push({openai_stub::StubAnswer::Chat("first answer"), openai_stub::StubAnswer::Chat("second answer"),
              openai_stub::StubAnswer::Chat("third answer")});
  a2atest::Child agent({agentBin(), "--model", model.BaseURL()});
  // Waits for the task to complete before it returns, so the next turn finds the former one
  // already in the conversation. EXPECT is used since ASSERT cannot return from a lambda that has
  // a value; a failed send goes on with an empty id.
  auto send = [&](const std::string& text, const std::string& contextID) {
    base::Json msg = {{"role", "user"}, {"parts", {{{"kind", "text"}, {"text", text}}}}};
    if (!contextID.empty()) msg["contextId"] = contextID;
    auto sent = a2a::jsonRPC(base::Background(), agent.url(), "SendMessage", {{"message", msg}}, {},
                             std::chrono::seconds(10));
    EXPECT_TRUE(sent.ok());
    std::string id = sent.ok() ? (*sent)["id"].get<std::string>() : "";
    EXPECT_TRUE(a2atest::waitState(agent.url(), id, "completed"));
    return a2atest::getTask(agent.url(), id)["artifacts"][0]["parts"][0]["text"];
  };
  EXPECT_EQ(send("hello", "conv-9"), "first answer");
  EXPECT_EQ(send("and again", "conv-9"), "second answer");
  EXPECT_EQ(send("fresh", ""), "third answer");
  auto reqs = model.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The second request repeats the question and the answer of the first turn. The third had no
  // context id and must show nothing of them.
  EXPECT_THAT(reqs[1].Body, ::testing::HasSubstr("hello"));
  EXPECT_THAT(reqs[1].Body, ::testing::HasSubstr("first answer"));
  EXPECT_THAT(reqs[2].Body, ::testing::Not(::testing::HasSubstr("hello")));
}

TEST(A2ACrossProcess, McpRouteOfTheServedToolkit) {
  openai_stub::OpenAIStub model;
  ASSERT_FALSE(model.Start());
  a2atest::Child agent({agentBin(), "--model", model.BaseURL(), "--mcp"}, {"mcp token"});
  // The child is started with the label "mcp token", and the value found for it is the first entry
  // here.
  const std::string token = agent.values()[0];
  auto mcp = [&](const std::string& auth) {
    base::HttpRequest q = httptest::Req(
        "POST", agent.url() + "/mcp",
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"shout","arguments":{"text":"hi there"}}})",
        "application/json");
    // MCP over HTTP asks clients to accept both a JSON reply and an event stream.
    q.Headers.Set("Accept", "application/json, text/event-stream");
    if (!auth.empty()) q.Headers.Set("Authorization", auth);
    return httptest::Fetch(*base::HttpClient::Default(), std::move(q));
  };
  EXPECT_EQ(mcp("").status, 401);
  auto ok = mcp("Bearer " + token);
  EXPECT_EQ(ok.status, 200);
  // The "shout" tool turns "hi there" into capitals, so this text shows that the tool ran and was
  // not merely echoed from the request.
  EXPECT_THAT(ok.raw, ::testing::HasSubstr("HI THERE"));
}

}  // namespace
}  // namespace corvantix::a2a
