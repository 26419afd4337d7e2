// Sealing interrupted tool calls and keeping the transcript of failed runs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvantix/client.h"
#include "corvantix/internal/client_core.h"
#include "corvantix/run/partial.h"

namespace corvantix {
namespace {

// Checks that a transcript cut off during tool calls is completed with placeholder results, in two
// message shapes, and that a failed turn still reaches the conversation store. Small builders make
// the calls, real results and placeholders, so whole expected transcripts can be compared with
// exact equality. The tests move from sealing alone, to keepPartial, which also records the sealed
// list in a sink carried by the context, to savePartial, which stores either a filled sink or the
// history plus the new input.
base::Json asstCalls(std::vector<std::string> ids) {
  base::Json calls = base::Json::array();
  for (const std::string& id : ids) {
    calls.push_back({{"id", id}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}});
  }
  return {{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}};
}
base::Json toolMsg(const std::string& id) { return {{"role", "tool"}, {"tool_call_id", id}, {"content", "ok"}}; }
base::Json sealedMsg(const std::string& id) {
  return {{"role", "tool"}, {"tool_call_id", id}, {"content", kInterruptedText}};
}
base::Json toolUse(const std::string& id) { return {{"type", "tool_use"}, {"id", id}, {"name", "f"}, {"input", base::Json::object()}}; }
base::Json resultBlock(const std::string& id) { return {{"type", "tool_result"}, {"tool_use_id", id}, {"content", "ok"}}; }
// Unlike sealedMsg, this shape also carries is_error; comparison is exact, so a sealed block
// without the flag fails.
base::Json sealedBlock(const std::string& id) {
  return {{"type", "tool_result"}, {"tool_use_id", id}, {"content", kInterruptedText}, {"is_error", true}};
}

TEST(Seal, Cases) {
  const base::Json user = {{"role", "user"}, {"content", "q"}};
  struct Case {
    const char* name;
    std::vector<base::Json> in, want;
  };
  // Results are matched to calls by id, not by position: with calls a, b, c and results a, c, only
  // b is open, and its placeholder goes after c. In the tool_use shape, a placeholder joins a
  // following user message that already holds results, while a plain text message stays as it is
  // and a new user message comes after it.
  std::vector<Case> cases = {
      {"missing middle result appended at the end",
       {user, asstCalls({"a", "b", "c"}), toolMsg("a"), toolMsg("c")},
       {user, asstCalls({"a", "b", "c"}), toolMsg("a"), toolMsg("c"), sealedMsg("b")}},
      {"no results: one per call in order",
       {user, asstCalls({"a", "b"})},
       {user, asstCalls({"a", "b"}), sealedMsg("a"), sealedMsg("b")}},
      {"empty id gets nothing", {user, asstCalls({"", "b"})}, {user, asstCalls({"", "b"}), sealedMsg("b")}},
      {"all answered", {user, asstCalls({"a"}), toolMsg("a")}, {user, asstCalls({"a"}), toolMsg("a")}},
      {"no assistant message", {user, user}, {user, user}},
      {"only the last assistant message counts",
       {user, asstCalls({"old"}), {{"role", "assistant"}, {"content", "done"}}},
       {user, asstCalls({"old"}), {{"role", "assistant"}, {"content", "done"}}}},
      {"anthropic: following results extended",
       {user, {{"role", "assistant"}, {"content", {toolUse("u1"), toolUse("u2")}}},
        {{"role", "user"}, {"content", {resultBlock("u1")}}}},
       {user, {{"role", "assistant"}, {"content", {toolUse("u1"), toolUse("u2")}}},
        {{"role", "user"}, {"content", {resultBlock("u1"), sealedBlock("u2")}}}}},
      {"anthropic: following text message, new message appended",
       {user, {{"role", "assistant"}, {"content", {toolUse("u1")}}}, {{"role", "user"}, {"content", "hello"}}},
       {user, {{"role", "assistant"}, {"content", {toolUse("u1")}}}, {{"role", "user"}, {"content", "hello"}},
        {{"role", "user"}, {"content", {sealedBlock("u1")}}}}},
      {"anthropic: no tool_use blocks",
       {user, {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "hi"}}}}}},
       {user, {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "hi"}}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<base::Json> given = c.in;
    EXPECT_EQ(sealInterrupted(given), c.want);
    EXPECT_EQ(given, c.in);  // the transcript given is not changed
  }
}

TEST(Seal, KeepPartialFillsTheSinkOfTheContext) {
  std::vector<base::Json> t = {asstCalls({"a"})};
  // One assistant message plus one placeholder makes 2.
  EXPECT_EQ(keepPartial(base::Background(), t).size(), 2u);  // no sink: sealed all the same

  auto sink = std::make_shared<partialTranscript>();
  base::Context ctx = withPartialSink(base::Background(), sink);
  // Compares pointers, so the context must hand back this same sink object.
  EXPECT_EQ(partialSinkOf(ctx), sink);
  EXPECT_FALSE(sink->isSet());
  std::vector<base::Json> sealed = keepPartial(ctx, t);
  EXPECT_TRUE(sink->isSet());
  EXPECT_EQ(sink->snapshot(), sealed);
  EXPECT_EQ(sealed.back(), sealedMsg("a"));
}

TEST(Seal, SavePartialStoresTheFailedTurn) {
  struct Case {
    const char* name;
    std::string style;
    std::vector<base::Json> history;
    bool sinkSet;
    std::vector<base::Json> want;
  };
  const base::Json sys = {{"role", "system"}, {"content", "be kind"}};
  const base::Json in = {{"role", "user"}, {"content", "new question"}};
  const base::Json old = {{"role", "user"}, {"content", "old"}};
  // The system prompt is configured in each case but expected only when a new openai conversation
  // starts. Existing history gets just the new question, and a set sink replaces both history and
  // question.
  std::vector<Case> cases = {
      {"new conversation", "openai", {}, false, {sys, in}},
      {"new conversation, anthropic style", "anthropic", {}, false, {in}},
      {"existing history", "openai", {old}, false, {old, in}},
      {"the sink wins", "openai", {old}, true, {asstCalls({"x"}), sealedMsg("x")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o;
    o.SystemPrompt = "be kind";
    o.Style = c.style;
    auto client = CreateClient(o);
    partialTranscript sink;
    if (c.sinkSet) {
      // Filled by hand with an already sealed list, so this case tests only which source is
      // chosen.
      sink.set = true;
      sink.messages = {asstCalls({"x"}), sealedMsg("x")};
    }
    coreOf(*client).savePartial("conv-1", c.history, "new question", nullptr, sink);
    auto got = client->ConversationStore()->Get("conv-1");
    // Stops the test before a failed lookup is dereferenced below; the remaining cases are then
    // skipped.
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace corvantix
