// Stop recovery nudges and reactive compaction, alone and inside runs.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvantix/client.h"
#include "corvantix/wire/provider_request.h"
#include "corvantix/run/stop_recovery.h"
#include "corvantix/toolkit.h"
#include "tests/corvantix/run/run_test_util.h"
#include "tools/openai_stub/stub.h"

namespace corvantix {
namespace {

using runtest::fnTool;
using runtest::Recorder;
using runtest::stubOptions;
using openai_stub::OpenAIStub;
using openai_stub::StubAnswer;

// Feeds decide() one turn at a time. The steps of a case share one object, because the limits
// under test depend on what earlier turns used up.
TEST(StopRecovery, DecideSequences) {
  struct Step {
    // The four flags and the content are passed to decide() in this order. An empty wantNudge
    // means the turn stands as it is.
    bool last, calls, malformed, cutOff;
    std::string content;
    std::string wantNudge;
    bool wantDrop;
  };
  struct Case {
    const char* name;
    bool enabled;
    std::vector<Step> steps;
    // Text gathered from continued answers, checked after the last step. In the "abc" case three
    // pieces are continued, while "d" stands as the answer and is not added.
    std::string wantPrefix;
  };
  const std::string M = kMalformedArgsNudge, C = kContinueNudge, E = kEmptyAnswerNudge;
  std::vector<Case> cases = {
      {"off: nothing", false, {{false, false, false, false, "", "", false}, {false, true, true, false, "", "", false}}, ""},
      {"malformed once per run",
       true,
       {{false, true, true, false, "", M, true}, {false, true, true, false, "", "", false}},
       ""},
      {"well-formed calls run", true, {{false, true, false, true, "x", "", false}}, ""},
      {"three continuations, then the answer stands",
       true,
       {{false, false, false, true, "a", C, false},
        {false, false, false, true, "b", C, false},
        {false, false, false, true, "c", C, false},
        {false, false, false, true, "d", "", false}},
       "abc"},
      {"empty answer once per run",
       true,
       {{false, false, false, false, " \n\t", E, true}, {false, false, false, false, "", "", false}},
       ""},
      {"a cut-off empty answer is continued, not called empty", true, {{false, false, false, true, "", C, false}}, ""},
      {"nothing on the last turn",
       true,
       {{true, false, false, false, "", "", false}, {true, true, true, false, "", "", false},
        {true, false, false, true, "z", "", false}},
       ""},
      {"plain answer", true, {{false, false, false, false, "hello", "", false}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so a nudge spent in one case doesn't count against the next.
    stopRecovery sr;
    sr.enabled = c.enabled;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      auto [nudge, drop] = sr.decide(s.last, s.calls, s.malformed, s.cutOff, s.content);
      EXPECT_EQ(nudge, s.wantNudge);
      EXPECT_EQ(drop, s.wantDrop);
    }
    EXPECT_EQ(sr.prefix, c.wantPrefix);
  }
}

// Blank arguments pass as no arguments; anything else must parse to a JSON object. So null, [], 5
// and "x" count as malformed although they are valid JSON, just like text that doesn't parse.
TEST(StopRecovery, MalformedArgs) {
  struct Case {
    const char* args;
    bool want;
  };
  const Case cases[] = {
      {"", false},       {"  \n", false},   {"{}", false},    {" {\"a\":1} ", false}, {"null", true},
      {"[]", true},      {"5", true},       {"\"x\"", true},  {"{bad", true},         {"{\"a\":1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(malformedArgs(c.args), c.want) << c.args;
}

// Both the status and the body have to fit. The same phrase counts with 400 but not with 500 or
// 429, and a 413 with an empty body is no overflow. Letter case in the body doesn't matter.
TEST(StopRecovery, IsContextOverflow) {
  struct Case {
    int status;
    const char* body;
    bool want;
  };
  const Case cases[] = {
      {413, "REQUEST_TOO_LARGE", true},
      {400, R"({"error":{"code":"context_length_exceeded"}})", true},
      {400, "This model's Maximum Context Length is 4096", true},
      {400, "prompt is too long: 300000 tokens", true},
      {400, "prompt_too_long", true},
      {400, "exceeds the context window", true},
      {500, "exceeds the context window", false},
      {429, "context_length_exceeded", false},
      {400, "invalid tool schema", false},
      {413, "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsContextOverflow(c.status, c.body), c.want) << c.status << " " << c.body;
}

// The overflow error wraps the provider error, so callers that look for either type find it, and
// Is() still matches the original.
TEST(StopRecovery, ContextOverflowErrorText) {
  base::Error pe = NewProviderError(400, "maximum context length", "");
  base::Error e = contextOverflowErr(2, 400, "maximum context length", pe);
  EXPECT_EQ(e.message(), "context overflow: 2 reactive compaction(s) did not make the prompt fit");
  ASSERT_NE(e.As<ContextOverflowError>(), nullptr);
  EXPECT_EQ(e.As<ContextOverflowError>()->Compactions, 2);
  ASSERT_NE(e.As<ProviderError>(), nullptr);
  EXPECT_TRUE(e.Is(pe));
}

// Lets a test choose the finish reason; "length" is how the chat API marks an answer cut off by
// the token limit.
StubAnswer answer(const std::string& content, const std::string& finish) {
  return StubAnswer::Json(200, {{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}},
                                              {"finish_reason", finish}}}},
                                {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}}}});
}

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stub.Start().ok()); }
  // With maxTurns left at 0 the tests here run past one turn; the cut-off test takes four.
  std::shared_ptr<Client> client(bool recovery, int maxTurns = 0) {
    ClientOptions o = stubOptions(stub);
    o.StopRecovery = recovery;
    o.MaxTurns = maxTurns;
    return CreateClient(o);
  }
  OpenAIStub stub;
};

// The baseline: with recovery off, an empty answer ends the run as done after one request.
TEST_F(Recovery, OffAnEmptyAnswerIsDone) {
  stub.Push(StubAnswer::Chat(""));
  auto [res, err] = client(false)->Run(base::Background(), "q", nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Status, "done");
  EXPECT_EQ(res.Text, "");
  EXPECT_EQ(stub.RequestCount(), 1u);
}

// Both calls have malformed arguments. The first is dropped and nudged; by the second the nudge is
// spent, so the tool runs with an empty object in place of [1].
TEST_F(Recovery, MalformedArgumentsAreNudgedOnce) {
  stub.Push(StubAnswer::ToolCalls({{"c1", "t", "{oops"}}));
  stub.Push(StubAnswer::ToolCalls({{"c2", "t", "[1]"}}));
  stub.Push(StubAnswer::Chat("fine"));
  std::vector<std::string> seen;
  Toolkit tk;
  tk.Register(fnTool("t", [&](const base::Json& a) { seen.push_back(a.dump()); return "r"; }));
  auto [res, err] = client(true)->Run(base::Background(), "q", &tk);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Text, "fine");
  // One entry only: the first call never reached the tool.
  EXPECT_EQ(seen, (std::vector<std::string>{"{}"}));
  ASSERT_EQ(res.ToolCalls.size(), 1u);
  EXPECT_EQ(res.ToolCalls[0].Args, base::Json::object());
  // The dropped assistant message is not sent again; the nudge is.
  base::Json second = stub.Requests()[1].JsonBody()["messages"];
  // The question and the nudge; no system prompt is set.
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1], (base::Json{{"role", "user"}, {"content", kMalformedArgsNudge}}));
}

TEST_F(Recovery, CutOffAnswersAreContinuedThreeTimes) {
  // The fourth piece is cut off as well, but three continuations are the limit, so it stands as
  // the end of the answer.
  for (const char* piece : {"one ", "two ", "three ", "four"}) stub.Push(answer(piece, "length"));
  auto [res, err] = client(true)->Run(base::Background(), "q", nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(stub.RequestCount(), 4u);
  // The three continued pieces are put in front of the last one.
  EXPECT_EQ(res.Text, "one two three four");
  // Each continuation counts as a turn, unlike a retry after compaction.
  EXPECT_EQ(res.Turns, 4);
  // Each cut-off answer stays, followed by the continuation nudge.
  base::Json last = stub.Requests()[3].JsonBody()["messages"];
  // The question plus three pairs of cut-off answer and nudge: 1 + 3 * 2 = 7.
  ASSERT_EQ(last.size(), 7u);
  EXPECT_EQ(last[1]["content"], "one ");
  EXPECT_EQ(last[2]["content"], kContinueNudge);
}

TEST_F(Recovery, EmptyAnswers) {
  struct Case {
    const char* name;
    int maxTurns;
    std::vector<std::string> answers;
    size_t wantRequests;
    std::string wantText;
  };
  // In the first case "late" is scripted but must not be fetched: the second blank answer stands,
  // with its spaces kept. In the last case the only allowed turn leaves no room for a nudge.
  std::vector<Case> cases = {
      {"nudged once", 0, {"", "  ", "late"}, 2, "  "},
      {"nudged, then answered", 0, {" ", "here"}, 2, "here"},
      {"no nudge on the last allowed turn", 1, {"  "}, 1, "  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A stub per case, so that unused answers and the request count don't carry over.
    OpenAIStub s;
    ASSERT_TRUE(s.Start().ok());
    for (const std::string& a : c.answers) s.Push(StubAnswer::Chat(a));
    ClientOptions o = stubOptions(s);
    o.StopRecovery = true;
    o.MaxTurns = c.maxTurns;
    auto [res, err] = CreateClient(o)->Run(base::Background(), "q", nullptr);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(s.RequestCount(), c.wantRequests);
    EXPECT_EQ(res.Status, "done");
    EXPECT_EQ(res.Text, c.wantText);
  }
}

// A client whose compaction function drops `drop` messages per call.
struct Compacting {
  int calls = 0;
  std::vector<int> turns;
  // The callback captures this object, so it must outlive the client's runs. A drop of 0 hands
  // back the same messages, and a set `fail` is returned in place of an override.
  std::shared_ptr<Client> make(const OpenAIStub& s, int drop, base::Error fail = {}) {
    ClientOptions o = stubOptions(s);
    o.CompactOnOverflow = [this, drop, fail](const base::Context&, const BeforeLLMEvent& ev)
        -> base::Result<std::optional<LLMOverride>> {
      // Counted before the failure check, so a failing compaction is counted too.
      ++calls;
      turns.push_back(ev.Turn);
      if (fail) return fail;
      LLMOverride ov;
      // Messages are dropped from the front. The minimum keeps the start iterator inside the list:
      // a drop of 2 from 7 keeps the last 5, and a drop beyond the size leaves none.
      ov.Messages = std::vector<base::Json>(ev.Messages.begin() + std::min<size_t>(drop, ev.Messages.size()),
                                            ev.Messages.end());
      // A marker: a retry that took the model from the override would send "ignored" to the stub
      // instead of "m".
      ov.Model = "ignored";
      return std::optional<LLMOverride>{ov};
    };
    o.OnMetric = rec.fn();
    return CreateClient(o);
  }
  Recorder rec;
};

// Six messages; with the new question the first request carries seven.
const std::vector<base::Json> kLongHistory = {
    {{"role", "user"}, {"content", "1"}}, {{"role", "assistant"}, {"content", "2"}},
    {{"role", "user"}, {"content", "3"}}, {{"role", "assistant"}, {"content", "4"}},
    {{"role", "user"}, {"content", "5"}}, {{"role", "assistant"}, {"content", "6"}},
};

// Has both the status and the phrase that IsContextOverflow looks for.
StubAnswer overflow() { return StubAnswer::Error(400, "This model's maximum context length is 4096 tokens"); }

// Without a compaction function the provider's error comes back as it is, not wrapped as an
// overflow.
TEST_F(Recovery, OverflowWithoutCompactionIsTheProviderError) {
  stub.Push(overflow());
  auto [res, err] = client(false)->RunWithHistory(base::Background(), "q", nullptr, kLongHistory);
  ASSERT_NE(err.As<ProviderError>(), nullptr) << err.message();
  EXPECT_EQ(err.As<ProviderError>()->Status, 400);
  EXPECT_EQ(err.As<ContextOverflowError>(), nullptr);
}

// The function is called once but returns as many messages as it got, so no retry follows. Only
// compactions that shorten the transcript are counted, hence 0 compactions after 1 call.
TEST_F(Recovery, CompactionThatCannotShortenEnds) {
  stub.Push(overflow());
  Compacting cp;
  auto [res, err] = cp.make(stub, 0)->RunWithHistory(base::Background(), "q", nullptr, kLongHistory);
  ASSERT_NE(err.As<ContextOverflowError>(), nullptr) << err.message();
  EXPECT_EQ(err.As<ContextOverflowError>()->Compactions, 0);
  EXPECT_EQ(err.As<ContextOverflowError>()->Status, 400);
  EXPECT_NE(err.As<ContextOverflowError>()->Body.find("maximum context length"), std::string::npos);
  ASSERT_NE(err.As<ProviderError>(), nullptr);
  EXPECT_EQ(err.message(), "context overflow: 0 reactive compaction(s) did not make the prompt fit");
  EXPECT_EQ(cp.calls, 1);
}

// Every request overflows. The transcript shrinks from 7 messages to 6, 5 and 4, and the fourth
// overflow ends the run without another compaction.
TEST_F(Recovery, BreakerAfterThreeCompactionsInARow) {
  stub.SetDefault(overflow());
  Compacting cp;
  auto [res, err] = cp.make(stub, 1)->RunWithHistory(base::Background(), "q", nullptr, kLongHistory);
  ASSERT_NE(err.As<ContextOverflowError>(), nullptr) << err.message();
  EXPECT_EQ(err.As<ContextOverflowError>()->Compactions, 3);
  EXPECT_EQ(cp.calls, 3);
  EXPECT_EQ(stub.RequestCount(), 4u);
  // Each retry sends the shorter transcript, and the override's model is not used.
  auto reqs = stub.Requests();
  EXPECT_EQ(reqs[0].JsonBody()["messages"].size(), 7u);
  EXPECT_EQ(reqs[3].JsonBody()["messages"].size(), 4u);
  EXPECT_EQ(reqs[3].JsonBody()["model"], "m");
  // Each request emits its own "llm" event, failed ones included, while the whole run emits one
  // "run" event.
  EXPECT_EQ(cp.rec.of("llm").size(), 4u);
  ASSERT_EQ(cp.rec.of("run").size(), 1u);
  EXPECT_EQ(cp.rec.of("run")[0].Turns, 1);  // compaction retries are no new turns
}

TEST_F(Recovery, CompactionThenSuccess) {
  stub.Push(overflow());
  stub.Push(StubAnswer::Chat("fits now"));
  Compacting cp;
  auto [res, err] = cp.make(stub, 2)->RunWithHistory(base::Background(), "q", nullptr, kLongHistory);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Text, "fits now");
  // The failed request and its retry are the same turn.
  EXPECT_EQ(res.Turns, 1);
  EXPECT_EQ(res.Messages.size(), 6u);  // 7 - 2 + the answer
  auto llm = cp.rec.of("llm");
  // The overflow shows up as an error event even though the run succeeds.
  ASSERT_EQ(llm.size(), 2u);
  EXPECT_EQ(llm[0].Status, "error");
  EXPECT_EQ(llm[1].Status, "ok");
}

TEST_F(Recovery, SuccessesBetweenOverflowsResetTheBreaker) {
  // Overflow, compact, answer with a call; two more successes; then three overflows
  // in a row are compacted again before the breaker trips.
  Toolkit tk;
  tk.Register(fnTool("t", [](const base::Json&) { return "r"; }));
  stub.Push(overflow());
  stub.Push(StubAnswer::ToolCalls({{"c1", "t", "{}"}}));
  stub.Push(StubAnswer::ToolCalls({{"c2", "t", "{}"}}));
  stub.Push(StubAnswer::ToolCalls({{"c3", "t", "{}"}}));
  stub.SetDefault(overflow());
  std::vector<base::Json> many;
  // Twenty messages leave enough for all four compactions to shorten the list by one each.
  for (int i = 0; i < 20; ++i) many.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", std::to_string(i)}});
  Compacting cp;
  auto [res, err] = cp.make(stub, 1)->RunWithHistory(base::Background(), "q", &tk, many);
  ASSERT_NE(err.As<ContextOverflowError>(), nullptr) << err.message();
  // Only the last unbroken series is counted. The compaction on turn 0 was followed by successes,
  // so the total is four calls but three compactions.
  EXPECT_EQ(err.As<ContextOverflowError>()->Compactions, 3);
  EXPECT_EQ(cp.calls, 4);
  // Turns count from 0: the retry on turn 0 and turns 1 and 2 each answer with a call, then turn 3
  // overflows until the breaker trips.
  EXPECT_EQ(cp.turns, (std::vector<int>{0, 3, 3, 3}));
}

// The two blocks share the stub, which works because each run uses exactly the one answer pushed
// for it.
TEST_F(Recovery, CompactionFailuresAndOtherErrors) {
  {
    stub.Push(overflow());
    Compacting cp;
    auto [res, err] =
        cp.make(stub, 1, base::Error::New("summariser down"))->RunWithHistory(base::Background(), "q", nullptr, kLongHistory);
    // The compaction's own error is what the caller sees, not the overflow that led to it.
    EXPECT_EQ(err.message(), "summariser down");
  }
  {
    // The phrase fits but the status doesn't, so compaction is never tried.
    stub.Push(StubAnswer::Error(500, "exceeds the context window"));
    Compacting cp;
    auto [res, err] = cp.make(stub, 1)->RunWithHistory(base::Background(), "q", nullptr, kLongHistory);
    ASSERT_NE(err.As<ProviderError>(), nullptr) << err.message();
    EXPECT_EQ(err.As<ProviderError>()->Status, 500);
    EXPECT_EQ(cp.calls, 0);
  }
}

}  // namespace
}  // namespace corvantix
