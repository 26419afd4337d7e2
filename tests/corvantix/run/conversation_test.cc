// Conversations: the in-memory Conversation and Ask of Client over the
// client's store, on both wires against the stub.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "corvantix/client.h"
#include "corvantix/conversation.h"
#include "corvantix/conversation_store.h"
#include "corvantix/run/partial.h"
#include "corvantix/toolkit.h"
#include "tests/corvantix/anthropic_answers.h"
#include "tests/corvantix/run/run_test_util.h"
#include "tools/openai_stub/stub.h"

namespace corvantix {
namespace {

using base::Json;
using runtest::rawTool;
using openai_stub::OpenAIStub;
using openai_stub::StubAnswer;

// A store that counts its calls and may fail them.
class CountingStore : public ConversationStore {
 public:
  // The count goes up before the failure check, so a call that is made to fail is still counted.
  base::Result<std::vector<Json>> Get(const std::string& id) override {
    ++gets;
    if (failGet) return base::Error::New("store offline");
    return inner.Get(id);
  }
  // When failSave is set the messages never reach inner, so whatever was stored under the id
  // before stays as it was.
  base::Error Save(const std::string& id, const std::vector<Json>& messages) override {
    ++saves;
    if (failSave) return base::Error::New("disk full");
    return inner.Save(id, messages);
  }
  // Public so that a test can read what was saved without adding to the counts.
  InMemoryConversationStore inner;
  std::atomic<int> gets{0}, saves{0};
  bool failGet = false, failSave = false;
};

// The bool parameter picks the wire: true is Anthropic, false is chat completions. Each test gets
// a new fixture, so the stub's queue and the store's counts start empty.
class Conversations : public ::testing::TestWithParam<bool> {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs against a stub that did
  // not start.
  void SetUp() override { ASSERT_TRUE(stub.Start().ok()); }
  bool anthropic() const { return GetParam(); }
  ClientOptions options() {
    ClientOptions o = runtest::stubOptions(stub);
    if (anthropic()) o.Style = kStyleAnthropic;
    o.SystemPrompt = "sys";
    // The client and the fixture share this one store, so a test can flip failGet or failSave
    // after CreateClient and the next ask sees it.
    o.Store = store;
    return o;
  }
  // Queues one text answer in the current wire's shape. Answers are used up in push order, one per
  // request, so push before the send or ask that needs it.
  void pushText(const std::string& t) {
    stub.Push(anthropic() ? anthtest::Answer(Json::array({anthtest::Text(t)})) : StubAnswer::Chat(t));
  }
  // The texts of the user messages of one captured request.
  std::vector<std::string> userTexts(size_t req) {
    std::vector<std::string> out;
    const Json body = stub.Requests()[req].JsonBody();
    for (const Json& m : body["messages"]) {
      // Content that is not a plain string, such as a list of blocks, is skipped, so the result
      // holds typed questions only.
      if (m["role"] == "user" && m["content"].is_string()) out.push_back(m["content"]);
    }
    return out;
  }
  OpenAIStub stub;
  std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>();
};

TEST_P(Conversations, SendCarriesHistoryAndAFailedSendChangesNothing) {
  auto c = CreateClient(options());
  corvantix::Conversation conv = c->Conversation(nullptr);
  pushText("hello there");
  auto [r1, e1] = conv.Send(base::Background(), "hi");
  ASSERT_FALSE(e1) << e1.message();
  EXPECT_EQ(conv.Messages, r1.Messages);

  stub.Push(StubAnswer::Error(400, "bad request"));
  auto [r2, e2] = conv.Send(base::Background(), "this one fails");
  ASSERT_TRUE(e2);
  EXPECT_EQ(conv.Messages, r1.Messages);

  pushText("fine");
  auto [r3, e3] = conv.Send(base::Background(), "again");
  ASSERT_FALSE(e3) << e3.message();
  // The index counts failed requests too: "hi" was request 0, the rejected send was 1, and this
  // one is 2. "this one fails" must not show up in it.
  EXPECT_EQ(userTexts(2), (std::vector<std::string>{"hi", "again"}));
  // Two more than after the first send: the question and its answer. A leftover failed question
  // would make it three.
  EXPECT_EQ(r3.Messages.size(), r1.Messages.size() + 2);

  conv.Reset();
  EXPECT_TRUE(conv.Messages.empty());
  pushText("fresh");
  auto [r4, e4] = conv.Send(base::Background(), "new start");
  ASSERT_FALSE(e4);
  EXPECT_EQ(userTexts(3), (std::vector<std::string>{"new start"}));
  // Options carry a store, yet sends use only conv.Messages. Neither count can go down, so a zero
  // sum means both are zero.
  EXPECT_EQ(store->gets + store->saves, 0);
}

TEST_P(Conversations, AskKeepsTheTranscriptUnderItsID) {
  auto c = CreateClient(options());
  pushText("one");
  pushText("two");
  pushText("other");
  auto [r1, e1] = c->Ask(base::Background(), "first", nullptr, "a");
  ASSERT_FALSE(e1) << e1.message();
  auto [r2, e2] = c->Ask(base::Background(), "second", nullptr, "a");
  ASSERT_FALSE(e2) << e2.message();
  auto [r3, e3] = c->Ask(base::Background(), "elsewhere", nullptr, "b");
  ASSERT_FALSE(e3) << e3.message();
  EXPECT_EQ(userTexts(1), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(userTexts(2), (std::vector<std::string>{"elsewhere"}));
  // The whole transcript is stored, not just the latest turn, so it equals the second result,
  // which already includes the first exchange.
  EXPECT_EQ(*store->inner.Get("a"), r2.Messages);
  EXPECT_EQ(*store->inner.Get("b"), r3.Messages);
  // The system text is sent every time, and stored only as the wire keeps it.
  const Json body = stub.Requests()[1].JsonBody();
  if (anthropic()) {
    EXPECT_EQ(body["system"], "sys");
    for (const Json& m : r2.Messages) EXPECT_NE(m["role"], "system");
  } else {
    EXPECT_EQ(body["messages"][0], (Json{{"role", "system"}, {"content", "sys"}}));
    EXPECT_EQ(r2.Messages[0]["role"], "system");
  }
}

TEST_P(Conversations, AskWithoutIDNeverTouchesTheStore) {
  auto c = CreateClient(options());
  pushText("plain");
  auto [r, e] = c->Ask(base::Background(), "q", nullptr, "");
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(r.Text, "plain");
  EXPECT_EQ(store->gets, 0);
  EXPECT_EQ(store->saves, 0);
}

TEST_P(Conversations, StoreErrorsAreTheAsksErrors) {
  auto c = CreateClient(options());
  store->failGet = true;
  auto [r1, e1] = c->Ask(base::Background(), "q", nullptr, "a");
  EXPECT_EQ(e1.message(), "store offline");
  // The history is loaded before the model is called, so a failed load sends no request, and no
  // answer had to be queued for it.
  EXPECT_EQ(stub.RequestCount(), 0u);
  store->failGet = false;
  store->failSave = true;
  pushText("answered");
  auto [r2, e2] = c->Ask(base::Background(), "q", nullptr, "a");
  EXPECT_EQ(e2.message(), "disk full");
  EXPECT_EQ(r2.Text, "answered");  // the run's result comes back with the save error
}

TEST_P(Conversations, AFailedAskSavesThePartialTurn) {
  Toolkit tk;
  tk.Register(rawTool("boom", [](const Json&, const ToolContext*) -> base::Result<ToolResult> {
    return base::Error::New("tool broke");
  }));
  auto c = CreateClient(options());
  pushText("earlier answer");
  // The second of the pair is the error. This ask calls no tool and leaves a finished exchange
  // under "a" for the next one to build on.
  ASSERT_FALSE(c->Ask(base::Background(), "earlier", &tk, "a").second);
  if (anthropic()) {
    stub.Push(anthtest::Answer(Json::array({anthtest::ToolUse("t1", "boom", Json::object())}), "tool_use"));
  } else {
    stub.Push(StubAnswer::ToolCalls({{"t1", "boom", "{}"}}));
  }
  auto [r, e] = c->Ask(base::Background(), "now", &tk, "a");
  EXPECT_EQ(e.message(), "tool broke");
  std::vector<Json> saved = *store->inner.Get("a");
  // The earlier exchange, the new question, the halted assistant turn and
  // its sealed result: the next ask can go on from there.
  ASSERT_GE(saved.size(), 4u);
  // The search runs over the dumped message because the two wires nest a tool result's text
  // differently.
  EXPECT_EQ(saved.back().dump().find(kInterruptedText) != std::string::npos, true) << saved.back().dump();
  bool hasNow = false;
  for (const Json& m : saved) hasNow = hasNow || (m["role"] == "user" && m["content"] == "now");
  EXPECT_TRUE(hasNow);

  // A request failure before any answer saves the history plus the question.
  stub.Push(StubAnswer::Error(400, "nope"));
  size_t before = saved.size();
  auto [r2, e2] = c->Ask(base::Background(), "third", &tk, "a");
  ASSERT_TRUE(e2);
  saved = *store->inner.Get("a");
  // Exactly one message more: the question is kept with no assistant turn after it, and the sealed
  // tool call before it is left alone.
  ASSERT_EQ(saved.size(), before + 1);
  EXPECT_EQ(saved.back(), (Json{{"role", "user"}, {"content", "third"}}));
}

INSTANTIATE_TEST_SUITE_P(BothWires, Conversations, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "anthropic" : "openai"; });

}  // namespace
}  // namespace corvantix
