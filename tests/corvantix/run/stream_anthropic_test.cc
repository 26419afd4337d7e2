// Streaming runs on the "anthropic" style against the scripted stub: the
// request, block assembly from the event stream, tool rounds in the
// Messages transcript shape, stop recovery and the turn limit.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "corvantix/client.h"
#include "corvantix/run/stop_recovery.h"
#include "corvantix/stream.h"
#include "corvantix/toolkit.h"
#include "tests/corvantix/run/run_test_util.h"
#include "tools/openai_stub/stub.h"

namespace corvantix {
namespace {

using runtest::fnTool;
using openai_stub::OpenAIStub;
using openai_stub::StubAnswer;

// One event line of a Messages stream.
std::string ev(const base::Json& payload) { return "event: x\ndata: " + base::Marshal(payload) + "\n\n"; }
// The output count of 1 is only a starting value; the count in a later message_delta replaces it.
std::string msgStart(int in = 10) {
  return ev({{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", in}, {"output_tokens", 1}}}}}});
}
// The id and name are left out when empty, as for text and thinking blocks; a tool_use block gets
// both.
std::string blockStart(int ix, const std::string& type, const std::string& id = "", const std::string& name = "") {
  base::Json cb = {{"type", type}};
  if (!id.empty()) cb["id"] = id;
  if (!name.empty()) cb["name"] = name;
  return ev({{"type", "content_block_start"}, {"index", ix}, {"content_block", cb}});
}
// A delta is tied to its block only by the index. Nothing here checks that the block was started,
// so a test can also send a stray one.
std::string textDelta(int ix, const std::string& t) {
  return ev({{"type", "content_block_delta"}, {"index", ix}, {"delta", {{"type", "text_delta"}, {"text", t}}}});
}
// The fragment needn't be valid JSON by itself. Fragments with the same index are joined before
// parsing: {"sku" and : "A-1"} become one object.
std::string jsonDelta(int ix, const std::string& j) {
  return ev({{"type", "content_block_delta"}, {"index", ix}, {"delta", {{"type", "input_json_delta"}, {"partial_json", j}}}});
}
// Carries the stop reason, without which a tool_use block is not run.
std::string msgDelta(const std::string& stop, int out = 5) {
  return ev({{"type", "message_delta"}, {"delta", {{"stop_reason", stop}}}, {"usage", {{"output_tokens", out}}}});
}
// Sends the events in one response body. No message_stop is added; apart from the first test, the
// scripts leave it out and the end of the body ends the stream.
StubAnswer answer(const std::vector<std::string>& events) {
  std::string all;
  for (const std::string& e : events) all += e;
  return StubAnswer::SSE(all);
}
StubAnswer textAnswer(const std::string& t, const std::string& stop = "end_turn") {
  return answer({msgStart(), blockStart(0, "text"), textDelta(0, t), msgDelta(stop)});
}

// Reads until Next() yields nothing, so the run has ended by the time the events are checked.
std::vector<StreamEvent> drain(EventStream& s) {
  std::vector<StreamEvent> out;
  while (std::optional<StreamEvent> e = s.Next()) out.push_back(std::move(*e));
  return out;
}
std::vector<std::string> types(const std::vector<StreamEvent>& evs) {
  std::vector<std::string> out;
  for (const StreamEvent& e : evs) out.push_back(e.Type);
  return out;
}

class AnthropicStream : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stub.Start().ok()); }
  // An empty base means the bare origin, without /v1. The first test shows that all three forms
  // lead to the same path.
  ClientOptions options(const std::string& base = "") {
    ClientOptions o = runtest::stubOptions(stub);
    o.Style = kStyleAnthropic;
    o.BaseURL = base.empty() ? stub.Origin() : base;
    return o;
  }
  // The client and the stream are locals, so the events are drained before either goes away. A
  // stream that fails to open is recorded as a failure and yields an empty list, since the result
  // must not be dereferenced then.
  std::vector<StreamEvent> run(const ClientOptions& o, const Toolkit* tk, const std::string& input = "hi") {
    auto c = CreateClient(o);
    auto s = c->Stream(base::Background(), input, tk);
    EXPECT_TRUE(s.ok());
    if (!s.ok()) return {};
    return drain(**s);
  }
  OpenAIStub stub;
};

// Covers a plain turn from both ends: the events and totals the caller gets, then the request the
// stub received.
TEST_F(AnthropicStream, RequestAndTextTurn) {
  // Mixed into the normal flow are a ping, an empty delta and a delta for index 5, which was never
  // started. The run must get past all three and still read "Hello".
  stub.Push(answer({msgStart(12), ev({{"type", "ping"}}), blockStart(0, "text"), textDelta(0, "Hel"), textDelta(0, ""),
                    textDelta(5, "never started"), textDelta(0, "lo"), msgDelta("end_turn", 7),
                    ev({{"type", "message_stop"}})}));
  ClientOptions o = options();
  o.SystemPrompt = "be kind";
  Toolkit tk;
  tk.Register(fnTool("echo", [](const base::Json&) { return "x"; }));
  std::vector<StreamEvent> evs = run(o, &tk);
  // An empty text delta is still an event; a delta for an index that never
  // started is not.
  ASSERT_EQ(types(evs), (std::vector<std::string>{"text", "text", "text", "usage", "done"}));
  EXPECT_EQ(evs[1].Delta, "");
  const RunResult& r = *evs.back().Result;
  EXPECT_EQ(r.Text, "Hello");
  EXPECT_EQ(r.Usage.PromptTokens, 12);
  // message_delta's count is the message's total: it replaces message_start's 1.
  EXPECT_EQ(r.Usage.CompletionTokens, 7);
  // 12 input tokens plus the final output count of 7.
  EXPECT_EQ(r.Usage.TotalTokens, 19);
  ASSERT_EQ(r.Messages.size(), 2u);        // no system message in the transcript
  EXPECT_EQ(r.Messages[1], base::Json({{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "Hello"}}}}}));

  const openai_stub::StubRequest req = stub.Requests().at(0);
  EXPECT_EQ(req.Path, "/v1/messages");
  // In this style the key travels in x-api-key, and no Authorization header is sent.
  EXPECT_EQ(req.Header("x-api-key"), "local");
  EXPECT_EQ(req.Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.Header("Authorization"), "");
  base::Json body = req.JsonBody();
  EXPECT_EQ(body["stream"], true);
  // The options set no limit, so this is the value the client fills in by itself.
  EXPECT_EQ(body["max_tokens"], 4096);
  // The system prompt has its own field in the request body, which is why the transcript above
  // holds just the question and the answer.
  EXPECT_EQ(body["system"], "be kind");
  EXPECT_EQ(body["tools"][0]["name"], "echo");
  EXPECT_TRUE(body["tools"][0].contains("input_schema"));
  EXPECT_FALSE(body.contains("tool_choice"));
  EXPECT_FALSE(body.contains("stream_options"));

  // A base that already ends in /v1, with or without a slash, must not get a second one.
  for (const std::string& base : {stub.Origin() + "/v1/", stub.Origin() + "/v1"}) {
    stub.Push(textAnswer("ok"));
    (void)run(options(base), nullptr);
    EXPECT_EQ(stub.Requests().back().Path, "/v1/messages") << base;
  }
}

TEST_F(AnthropicStream, ToolRoundWithSplitInputAndResultsInOneUserMessage) {
  // The input of block 2 arrives in two pieces with block 3 started and filled in between, so
  // fragments have to be collected by index and not by order of arrival.
  stub.Push(answer({msgStart(), blockStart(0, "thinking"), blockStart(1, "text"), textDelta(1, "Let me look."),
                    blockStart(2, "tool_use", "tu_1", "lookup"), jsonDelta(2, "{\"sku\""), blockStart(3, "tool_use", "tu_2", "lookup"),
                    jsonDelta(3, "{}"), jsonDelta(2, ": \"A-1\"}"), msgDelta("tool_use")}));
  stub.Push(textAnswer("In stock."));
  std::vector<std::string> seen;
  // Guards `seen` in case the two calls overlap.
  std::mutex mu;
  Toolkit tk;
  tk.Register(fnTool("lookup", [&](const base::Json& a) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(base::Marshal(a));
    return "3 left";
  }));
  std::vector<StreamEvent> evs = run(options(), &tk);
  // Both calls are announced before the first result. Usage comes once, at the end, although the
  // run takes two turns.
  ASSERT_EQ(types(evs), (std::vector<std::string>{"text", "tool_call", "tool_call", "tool_result", "tool_result", "text",
                                                   "usage", "done"}));
  EXPECT_EQ(evs[1].ID, "tu_1");
  EXPECT_EQ(evs[1].Args, base::Json({{"sku", "A-1"}}));
  EXPECT_EQ(evs[2].Args, base::Json::object());
  // The tool sees the calls in block order, with the split input joined.
  EXPECT_EQ(seen, (std::vector<std::string>{"{\"sku\":\"A-1\"}", "{}"}));
  const RunResult& r = *evs.back().Result;
  EXPECT_EQ(r.Text, "In stock.");
  // The question, the assistant's blocks, the tool results and the final answer.
  ASSERT_EQ(r.Messages.size(), 4u);
  const base::Json& asst = r.Messages[1];
  ASSERT_EQ(asst["content"].size(), 3u);  // the thinking block is left out
  EXPECT_EQ(asst["content"][0], base::Json({{"type", "text"}, {"text", "Let me look."}}));
  EXPECT_EQ(asst["content"][1], base::Json({{"type", "tool_use"}, {"id", "tu_1"}, {"name", "lookup"}, {"input", {{"sku", "A-1"}}}}));
  EXPECT_EQ(asst["content"][2]["input"], base::Json::object());
  const base::Json& results = r.Messages[2];
  EXPECT_EQ(results["role"], "user");
  ASSERT_EQ(results["content"].size(), 2u);
  EXPECT_EQ(results["content"][0],
            base::Json({{"type", "tool_result"}, {"tool_use_id", "tu_1"}, {"content", "3 left"}, {"is_error", false}}));
  // All but the final answer, which this request brought.
  EXPECT_EQ(stub.Requests().at(1).JsonBody()["messages"].size(), 3u);
}

// The block is complete, but the stream ends without a message_delta and so without a stop reason.
// The call is neither announced nor run, and the run ends as done with the text so far.
TEST_F(AnthropicStream, ToolUseWithoutStopReasonIsNotRun) {
  stub.Push(answer({msgStart(), blockStart(0, "text"), textDelta(0, "Will call."), blockStart(1, "tool_use", "tu", "lookup"),
                    jsonDelta(1, "{}")}));
  std::atomic<int> ran{0};
  Toolkit tk;
  tk.Register(fnTool("lookup", [&](const base::Json&) {
    ++ran;
    return "x";
  }));
  std::vector<StreamEvent> evs = run(options(), &tk);
  ASSERT_EQ(types(evs), (std::vector<std::string>{"text", "usage", "done"}));
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(evs.back().Result->Text, "Will call.");
  EXPECT_EQ(evs.back().Result->Messages.back()["content"].size(), 2u);  // the tool use stays, without a result
}

TEST_F(AnthropicStream, MalformedInputNudgesAndMaxTokensContinues) {
  // The fragments join to {"a":oops, which doesn't parse.
  stub.Push(answer({msgStart(), blockStart(0, "tool_use", "tu", "lookup"), jsonDelta(0, "{\"a\":"), jsonDelta(0, "oops"),
                    msgDelta("tool_use")}));
  stub.Push(textAnswer("Part one, ", "max_tokens"));
  stub.Push(textAnswer("part two."));
  std::atomic<int> ran{0};
  Toolkit tk;
  tk.Register(fnTool("lookup", [&](const base::Json&) {
    ++ran;
    return "x";
  }));
  ClientOptions o = options();
  o.StopRecovery = true;
  std::vector<StreamEvent> evs = run(o, &tk);
  // Neither the malformed call nor the nudges appear as events; the two texts come from the second
  // and third turn.
  EXPECT_EQ(types(evs), (std::vector<std::string>{"text", "text", "usage", "done"}));
  EXPECT_EQ(ran.load(), 0);
  const RunResult& r = *evs.back().Result;
  EXPECT_EQ(r.Text, "Part one, part two.");
  // The malformed turn's message is dropped; the cut-off one stays before its nudge.
  ASSERT_EQ(r.Messages.size(), 5u);
  // The question is at index 0, so the nudge follows it directly where the dropped message would
  // have been.
  EXPECT_EQ(r.Messages[1]["content"], kMalformedArgsNudge);
  EXPECT_EQ(r.Messages[2]["content"][0]["text"], "Part one, ");
  EXPECT_EQ(r.Messages[3]["content"], kContinueNudge);

  // Without stop recovery the malformed call runs with an empty map.
  stub.Push(answer({msgStart(), blockStart(0, "tool_use", "tu", "lookup"), jsonDelta(0, "[1]"), msgDelta("tool_use")}));
  stub.Push(textAnswer("done"));
  evs = run(options(), &tk);
  // The first run left the count at 0, so this one call is the whole total.
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(evs[0].Args, base::Json::object());
}

// The single allowed turn still runs its tool and reports the result, but no second request
// follows. The text "calling" belongs to a tool turn, so it is not taken as the final answer.
TEST_F(AnthropicStream, TurnLimitEndsWithEmptyText) {
  stub.Push(answer({msgStart(), blockStart(0, "text"), textDelta(0, "calling"), blockStart(1, "tool_use", "tu", "lookup"),
                    msgDelta("tool_use")}));
  Toolkit tk;
  tk.Register(fnTool("lookup", [](const base::Json&) { return "x"; }));
  ClientOptions o = options();
  o.MaxTurns = 1;
  std::vector<StreamEvent> evs = run(o, &tk);
  ASSERT_EQ(types(evs), (std::vector<std::string>{"text", "tool_call", "tool_result", "done"}));
  EXPECT_EQ(evs.back().Result->Text, "");
  EXPECT_EQ(evs.back().Result->Limit, "maxTurns");
}

TEST_F(AnthropicStream, FailedToolKeepsFinishedResultsButNoCalls) {
  stub.Push(answer({msgStart(), blockStart(0, "tool_use", "ok", "fine"), blockStart(1, "tool_use", "bad", "broken"),
                    msgDelta("tool_use")}));
  Toolkit tk;
  tk.Register(fnTool("fine", [](const base::Json&) { return "fine"; }));
  // Returns an error in place of a ToolResult, which ends the run instead of giving the model a
  // result to read.
  tk.Register(runtest::rawTool("broken", [](const base::Json&, const ToolContext*) -> base::Result<ToolResult> {
    return base::Error::New("broke");
  }));
  // The test keeps its own reference so it can read the saved conversation after the stream ends.
  auto store = std::make_shared<InMemoryConversationStore>();
  ClientOptions o = options();
  o.Store = store;
  auto c = CreateClient(o);
  auto s = c->StreamWithID(base::Background(), "go", &tk, "a-conv");
  ASSERT_TRUE(s.ok());
  std::vector<StreamEvent> evs = drain(**s);
  // The finished tool gets no tool_result event here; its output shows up only in the stored
  // transcript.
  ASSERT_EQ(types(evs), (std::vector<std::string>{"tool_call", "tool_call", "error"}));
  // A run that ends in an error is saved too, under the id given to the stream.
  std::vector<base::Json> saved = *store->Get("a-conv");
  ASSERT_EQ(saved.size(), 3u);  // user, assistant, one user message of results (the finished one and the sealed one)
  EXPECT_EQ(saved[2]["content"][0]["tool_use_id"], "ok");
  EXPECT_EQ(saved[2]["content"][0]["content"], "fine");
}


// Text deltas of the Messages stream join a pair split between them; a lone
// half reads as U+FFFD. A whole Messages answer with one runs.
TEST_F(AnthropicStream, SurrogateHalvesAcrossDeltas) {
  // The JSON is written by hand so that half a surrogate pair goes out as an escape; half a pair
  // has no valid UTF-8 form to pass through a normal string.
  auto raw = [](int ix, const std::string& text) {
    return "data: {\"type\":\"content_block_delta\",\"index\":" + std::to_string(ix) +
           ",\"delta\":{\"type\":\"text_delta\",\"text\":\"" + text + "\"}}\n\n";
  };
  stub.Push(answer({msgStart(), blockStart(0, "text"), raw(0, "a"), raw(0, "\\ud83d"), raw(0, "\\ude00b"),
                    raw(0, "\\ud83d"), msgDelta("end_turn")}));
  std::vector<StreamEvent> evs = run(options(), nullptr);
  std::vector<std::string> texts;
  for (const StreamEvent& e : evs) {
    if (e.Type == "text") texts.push_back(e.Delta);
  }
  // The literals are split before "b" because it is a hex digit, which the \x80 escape would
  // otherwise take in.
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "\xF0\x9F\x98\x80" "b", "\xEF\xBF\xBD"}));
  ASSERT_EQ(evs.back().Type, "done");
  EXPECT_EQ(evs.back().Result->Text, "a\xF0\x9F\x98\x80" "b\xEF\xBF\xBD");

  StubAnswer whole;
  // In the raw string the backslash stays a JSON escape. It takes exactly four hex digits, d83d,
  // so the "b" after it is plain text and the half stands alone.
  whole.Body = R"({"content":[{"type":"text","text":"a\ud83db"}],"stop_reason":"end_turn"})";
  stub.Push(whole);
  // Run() instead of a stream: the answer comes as one body, and the lone half must be replaced
  // there as well.
  auto [res, err] = CreateClient(options())->Run(base::Background(), "hi", nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Text, "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace corvantix
