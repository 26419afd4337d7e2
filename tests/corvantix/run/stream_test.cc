// Streaming runs against the scripted stub on 127.0.0.1: the events and
// their order, tool rounds, conversation saving, failures and cancellation.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "corvantix/client.h"
#include "corvantix/run/partial.h"
#include "corvantix/run/pending.h"
#include "corvantix/run/stop_recovery.h"
#include "corvantix/stream.h"
#include "corvantix/toolkit.h"
#include "corvantix/toolkit/tool_tiers.h"
#include "tests/common/files.h"
#include "tests/common/wait.h"
#include "tests/corvantix/run/run_test_util.h"
#include "tools/openai_stub/stub.h"

namespace corvantix {
namespace {

using runtest::fnTool;
using runtest::rawTool;
using runtest::readOnly;
using runtest::Recorder;
using runtest::roleOf;
using runtest::stubOptions;
using openai_stub::OpenAIStub;
using openai_stub::StubAnswer;

std::string recorded(const std::string& name) {
  return vendara_test::readFile(std::string(VENDARA_SOURCE_DIR) + "/tests/corvantix/run/streams/" + name);
}

std::string chunk(const std::string& delta, const std::string& finish = "") {
  std::string f = finish.empty() ? "null" : "\"" + finish + "\"";
  return R"({"choices":[{"index":0,"delta":)" + delta + R"(,"finish_reason":)" + f + "}]}";
}
std::string textChunk(const std::string& t) { return chunk(base::Marshal(base::Json{{"content", t}})); }
std::string usageChunk(int p, int c) {
  return base::Marshal(base::Json{{"choices", base::Json::array()},
                                  {"usage", {{"prompt_tokens", p}, {"completion_tokens", c}, {"total_tokens", p + c}}}});
}
// A streamed answer with these text fragments, finish "stop" and usage.
StubAnswer streamedText(const std::vector<std::string>& parts, int p = 10, int c = 5) {
  std::vector<std::string> data;
  for (const std::string& t : parts) data.push_back(textChunk(t));
  data.push_back(chunk("{}", "stop"));
  data.push_back(usageChunk(p, c));
  return StubAnswer::Events(data);
}
// A streamed answer calling one tool per (index, id, name, args).
StubAnswer streamedCalls(const std::vector<std::tuple<int, std::string, std::string, std::string>>& calls) {
  std::vector<std::string> data;
  for (const auto& [ix, id, name, args] : calls) {
    data.push_back(chunk(base::Marshal(base::Json{
        {"tool_calls", {{{"index", ix}, {"id", id}, {"function", {{"name", name}, {"arguments", args}}}}}}})));
  }
  data.push_back(chunk("{}", "tool_calls"));
  data.push_back(usageChunk(10, 5));
  return StubAnswer::Events(data);
}

// Reads a stream to its end.
std::vector<StreamEvent> drain(EventStream& s) {
  std::vector<StreamEvent> out;
  while (std::optional<StreamEvent> ev = s.Next()) out.push_back(std::move(*ev));
  return out;
}
std::vector<std::string> types(const std::vector<StreamEvent>& evs) {
  std::vector<std::string> out;
  for (const StreamEvent& e : evs) out.push_back(e.Type);
  return out;
}

int processThreads() {
  int n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A store whose Get or Save fails on request.
class flakyStore : public ConversationStore {
 public:
  bool failGet = false;
  bool failSave = false;
  InMemoryConversationStore inner;
  base::Result<std::vector<base::Json>> Get(const std::string& id) override {
    if (failGet) return base::Error::New("store: get broke");
    return inner.Get(id);
  }
  base::Error Save(const std::string& id, const std::vector<base::Json>& m) override {
    if (failSave) return base::Error::New("store: save broke");
    return inner.Save(id, m);
  }
};

class StreamRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stub.Start().ok()); }
  std::shared_ptr<Client> client(ClientOptions o) { return CreateClient(std::move(o)); }
  std::vector<StreamEvent> run(const std::shared_ptr<Client>& c, const std::string& input, const Toolkit* tk,
                               const std::string& id = "") {
    auto s = c->StreamWithID(base::Background(), input, tk, id);
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (!s.ok()) return {};
    return drain(**s);
  }
  OpenAIStub stub;
  Recorder rec;
};

TEST_F(StreamRun, TextOnlyGivesTextUsageDoneThenCloses) {
  stub.Push(StubAnswer::SSE(recorded("openai_text.sse"), 5));  // lines cut across writes
  ClientOptions o = stubOptions(stub);
  o.SystemPrompt = "be brief";
  o.OnMetric = rec.fn();
  auto c = client(o);
  std::vector<StreamEvent> evs = run(c, "hi", nullptr);
  EXPECT_EQ(types(evs), (std::vector<std::string>{"text", "text", "text", "text", "text", "usage", "done"}));
  std::string text;
  for (const StreamEvent& e : evs) {
    if (e.Type == "text") text += e.Delta;
  }
  EXPECT_EQ(text, "Hello, world! Café ☕");
  ASSERT_TRUE(evs.back().Result);
  const RunResult& r = *evs.back().Result;
  EXPECT_EQ(r.Text, text);
  EXPECT_EQ(r.Status, "done");
  EXPECT_EQ(r.Turns, 1);
  ASSERT_EQ(r.Messages.size(), 3u);
  EXPECT_EQ(roleOf(r.Messages[0]), "system");
  EXPECT_EQ(r.Messages[2], base::Json({{"role", "assistant"}, {"content", text}}));
  // "usage" and "done" share one copy of the totals.
  EXPECT_EQ(evs[5].Usage.get(), evs[6].Usage.get());
  EXPECT_EQ(evs[6].Usage->PromptTokens, 21);
  EXPECT_EQ(evs[6].Usage->TotalTokens, 30);
  EXPECT_EQ(r.Usage.CompletionTokens, 9);

  base::Json body = stub.Requests().at(0).JsonBody();
  EXPECT_EQ(stub.Requests()[0].Path, "/v1/chat/completions");
  EXPECT_EQ(stub.Requests()[0].Header("Authorization"), "Bearer local");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"], base::Json({{"include_usage", true}}));
  EXPECT_FALSE(body.contains("tools"));
  std::vector<MetricEvent> llm = rec.of("llm");
  ASSERT_EQ(llm.size(), 1u);
  EXPECT_EQ(llm[0].Status, "ok");
  EXPECT_EQ(llm[0].PromptTokens, 21);
  EXPECT_EQ(llm[0].CompletionTokens, 9);
}

TEST_F(StreamRun, ParallelInterleavedCallsThenAnswer) {
  stub.Push(StubAnswer::SSE(recorded("openai_parallel_tools.sse"), 3));
  stub.Push(streamedText({"It is ", "sunny."}));
  std::atomic<int> running{0}, overlap{0};
  auto slowTool = [&](const std::string& out) {
    return [&, out](const base::Json&) {
      if (running.fetch_add(1) > 0) overlap = 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      running.fetch_sub(1);
      return out;
    };
  };
  Toolkit tk;
  tk.Register(fnTool("get_weather", slowTool("sunny"), readOnly()));
  tk.Register(fnTool("get_time", slowTool("10:00"), readOnly()));
  auto c = client(stubOptions(stub));
  std::vector<StreamEvent> evs = run(c, "weather?", &tk);
  EXPECT_EQ(types(evs), (std::vector<std::string>{"tool_call", "tool_call", "tool_result", "tool_result", "text",
                                                   "text", "usage", "done"}));
  EXPECT_EQ(evs[0].ID, "call_a1");
  EXPECT_EQ(evs[0].Name, "get_weather");
  EXPECT_EQ(evs[0].Args, base::Json({{"city", "Pune"}}));
  EXPECT_EQ(evs[1].ID, "call_b2");
  EXPECT_EQ(evs[1].Args, base::Json({{"tz", "Asia/Kolkata"}}));
  EXPECT_EQ(evs[2].Output, "sunny");
  EXPECT_EQ(evs[3].ID, "call_b2");
  EXPECT_EQ(evs[3].Output, "10:00");
  EXPECT_EQ(overlap.load(), 1);  // read-only calls ran side by side

  const RunResult& r = *evs.back().Result;
  EXPECT_EQ(r.Text, "It is sunny.");
  EXPECT_EQ(r.ToolCallCount, 2);
  ASSERT_EQ(r.Messages.size(), 5u);
  const base::Json& asst = r.Messages[1];
  EXPECT_TRUE(asst["content"].is_null());
  EXPECT_EQ(asst["tool_calls"][0]["function"]["arguments"], "{\"city\":\"Pune\"}");
  EXPECT_EQ(r.Messages[2], base::Json({{"role", "tool"}, {"tool_call_id", "call_a1"}, {"content", "sunny"}}));
  EXPECT_EQ(r.Usage.PromptTokens, 31);  // both answers' usage is summed
  base::Json second = stub.Requests().at(1).JsonBody();
  EXPECT_EQ(second["tools"].size(), 2u);
  EXPECT_EQ(second["tool_choice"], "auto");
  EXPECT_EQ(second["messages"].size(), 4u);
}

TEST_F(StreamRun, CallsFirstSeenOutOfOrderRunAndReportInThatOrder) {
  stub.Push(streamedCalls({{1, "one", "echo", R"({"v":"first seen"})"}, {0, "zero", "echo", R"({"v":"second"})"}}));
  stub.Push(streamedText({"ok"}));
  std::vector<std::string> ran;
  std::mutex mu;
  Toolkit tk;
  tk.Register(fnTool("echo", [&](const base::Json& a) {
    std::lock_guard<std::mutex> lock(mu);
    ran.push_back(a["v"]);
    return a["v"].get<std::string>();
  }));
  ClientOptions o = stubOptions(stub);
  auto c = client(o);
  std::vector<StreamEvent> evs = run(c, "go", &tk);
  ASSERT_GE(evs.size(), 4u);
  EXPECT_EQ(evs[0].ID, "one");
  EXPECT_EQ(evs[1].ID, "zero");
  EXPECT_EQ(evs[2].ID, "one");
  EXPECT_EQ(evs[3].ID, "zero");
  EXPECT_EQ(ran, (std::vector<std::string>{"first seen", "second"}));  // not safe: one at a time, in order
  EXPECT_EQ(evs.back().Result->Messages[2]["tool_call_id"], "one");
}

TEST_F(StreamRun, DoneMarkerStopsReading) {
  StubAnswer a = streamedText({"before"});
  a.Chunks.push_back("data: " + textChunk(" after") + "\n\n");
  stub.Push(a);
  std::vector<StreamEvent> evs = run(client(stubOptions(stub)), "hi", nullptr);
  EXPECT_EQ(types(evs), (std::vector<std::string>{"text", "usage", "done"}));
  EXPECT_EQ(evs.back().Result->Text, "before");
}

TEST_F(StreamRun, LineOverOneMebibyteFailsTheRun) {
  StubAnswer a;
  a.ContentType = "text/event-stream";
  a.Chunks = {"data: " + textChunk("kept") + "\n\n", ": " + std::string(1024 * 1024, 'x') + "\n\n",
              "data: " + textChunk("never") + "\n\n"};
  stub.Push(a);
  ClientOptions o = stubOptions(stub);
  o.OnMetric = rec.fn();
  std::vector<StreamEvent> evs = run(client(o), "hi", nullptr);
  ASSERT_EQ(types(evs), (std::vector<std::string>{"text", "error"}));
  EXPECT_EQ(evs[0].Delta, "kept");
  EXPECT_EQ(evs[1].Err.message(), "sse: line too long");
  ASSERT_EQ(rec.of("llm").size(), 1u);
  EXPECT_EQ(rec.of("llm")[0].Status, "error");
  EXPECT_EQ(rec.of("run").size(), 1u);
}

TEST_F(StreamRun, RetryEventShowsRetryAfterAndCancelDoesNotWaitItOut) {
  StubAnswer busy = StubAnswer::Error(429, "slow down");
  busy.Headers.push_back({"Retry-After", "30"});
  stub.Push(busy);
  ClientOptions o = stubOptions(stub);
  o.Retries = 2;
  auto c = client(o);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto s = c->Stream(ctx, "hi", nullptr);
  ASSERT_TRUE(s.ok());
  std::optional<StreamEvent> retry = (*s)->Next();
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->Type, "retry");
  EXPECT_EQ(retry->Attempt, 1);
  EXPECT_EQ(retry->Max, 2);
  EXPECT_EQ(retry->DelayMs, 30000);
  EXPECT_EQ(retry->Status, 429);
  EXPECT_EQ(retry->Reason, "HTTP 429");
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  std::vector<StreamEvent> rest = drain(**s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ASSERT_EQ(types(rest), std::vector<std::string>{"error"});
  EXPECT_TRUE(rest[0].Err.Is(base::Canceled())) << rest[0].Err.message();
  EXPECT_EQ(stub.RequestCount(), 1u);
}

TEST_F(StreamRun, NetworkRetryAndFallbackEvents) {
  stub.Push(StubAnswer::Error(503, "down"));
  stub.Push(streamedText({"from b"}));
  ClientOptions o = stubOptions(stub);
  o.Retries = -1;
  o.Model = "a";
  o.FallbackModels = {"b"};
  auto c = client(o);
  std::vector<StreamEvent> evs = run(c, "hi", nullptr);
  ASSERT_EQ(types(evs), (std::vector<std::string>{"fallback", "text", "usage", "done"}));
  EXPECT_EQ(evs[0].From, "a");
  EXPECT_EQ(evs[0].To, "b");
  EXPECT_EQ(evs.back().Result->Model, "b");

  ClientOptions dead = stubOptions(stub);
  dead.BaseURL = "http://127.0.0.1:1/v1";  // nothing listens on port 1
  dead.Retries = 1;
  dead.RetryBaseMs = 1;
  evs = run(client(dead), "hi", nullptr);
  ASSERT_EQ(types(evs), (std::vector<std::string>{"retry", "error"}));
  EXPECT_EQ(evs[0].Reason, "network");
  EXPECT_EQ(evs[0].Status, 0);
}

TEST_F(StreamRun, ProviderErrorAndMissingKeyEndWithOneErrorEvent) {
  stub.Push(StubAnswer::Error(400, "bad request"));
  std::vector<StreamEvent> evs = run(client(stubOptions(stub)), "hi", nullptr);
  ASSERT_EQ(types(evs), std::vector<std::string>{"error"});
  EXPECT_EQ(evs[0].Err.message(), "LLM 400: {\"error\":{\"message\":\"bad request\"}}");

  ClientOptions o = stubOptions(stub);
  o.APIKey.clear();
  o.APIKeyEnv = "CORVANTIX_STREAM_TEST_UNSET_KEY";
  o.OnMetric = rec.fn();
  evs = run(client(o), "hi", nullptr);
  ASSERT_EQ(types(evs), std::vector<std::string>{"error"});
  EXPECT_EQ(stub.RequestCount(), 1u);  // no request for the keyless run
  EXPECT_TRUE(rec.events().empty());   // and no metric
}

TEST_F(StreamRun, ErrorInsideTheStreamIsIgnoredAndACutStreamEndsNormally) {
  stub.Push(StubAnswer::SSE(recorded("openai_error_event.sse")));
  std::vector<StreamEvent> evs = run(client(stubOptions(stub)), "hi", nullptr);
  ASSERT_EQ(types(evs), (std::vector<std::string>{"text", "text", "usage", "done"}));
  EXPECT_EQ(evs.back().Result->Text, "Partial answer continues");

  // Cut mid-call: no finish reason, but the call is complete enough to be
  // assembled, so it runs; its broken argument text gives an empty map.
  stub.Push(StubAnswer::SSE(recorded("openai_cut.sse")));
  stub.Push(streamedText({"closed"}));
  Toolkit tk;
  base::Json got;
  tk.Register(fnTool("hours", [&](const base::Json& a) {
    got = a;
    return "9-5";
  }));
  evs = run(client(stubOptions(stub)), "hours?", &tk);
  ASSERT_EQ(types(evs), (std::vector<std::string>{"text", "text", "tool_call", "tool_result", "text", "usage", "done"}));
  EXPECT_EQ(got, base::Json::object());
  EXPECT_EQ(evs.back().Result->Messages[1]["content"], "The shop opens at 9");
}

TEST_F(StreamRun, NotAnEventStreamIsAnEmptyTurn) {
  stub.Push(StubAnswer::Chat("a whole answer"));
  std::vector<StreamEvent> evs = run(client(stubOptions(stub)), "hi", nullptr);
  ASSERT_EQ(types(evs), (std::vector<std::string>{"usage", "done"}));
  EXPECT_EQ(evs.back().Result->Text, "");
}

TEST_F(StreamRun, MalformedArgumentsGetTheNudgeAndLengthContinues) {
  stub.Push(streamedCalls({{0, "c", "echo", "{not json"}}));
  StubAnswer cut = StubAnswer::Events({textChunk("Part one, "), chunk("{}", "length")});
  stub.Push(cut);
  stub.Push(streamedText({"part two."}));
  std::atomic<int> ran{0};
  Toolkit tk;
  tk.Register(fnTool("echo", [&](const base::Json&) {
    ++ran;
    return "x";
  }));
  ClientOptions o = stubOptions(stub);
  o.StopRecovery = true;
  std::vector<StreamEvent> evs = run(client(o), "go", &tk);
  EXPECT_EQ(types(evs), (std::vector<std::string>{"text", "text", "usage", "done"}));
  EXPECT_EQ(ran.load(), 0);
  const RunResult& r = *evs.back().Result;
  EXPECT_EQ(r.Text, "Part one, part two.");
  // The malformed turn's text is dropped; the cut-off text stays before
  // its continuation nudge.
  ASSERT_EQ(r.Messages.size(), 5u);
  EXPECT_EQ(r.Messages[1], base::Json({{"role", "user"}, {"content", kMalformedArgsNudge}}));
  EXPECT_EQ(r.Messages[2], base::Json({{"role", "assistant"}, {"content", "Part one, "}}));
  EXPECT_EQ(r.Messages[3], base::Json({{"role", "user"}, {"content", kContinueNudge}}));
  EXPECT_EQ(r.Messages[4], base::Json({{"role", "assistant"}, {"content", "part two."}}));
}

TEST_F(StreamRun, FailedToolEndsWithoutResultsAndKeepsFinishedOnesInThePartialTranscript) {
  stub.Push(streamedCalls({{0, "ok1", "fine", "{}"}, {1, "bad", "broken", "{}"}}));
  Toolkit tk;
  tk.Register(fnTool("fine", [](const base::Json&) { return "fine output"; }));
  tk.Register(rawTool("broken", [](const base::Json&, const ToolContext*) -> base::Result<ToolResult> {
    return base::Error::New("tool exploded");
  }));
  auto store = std::make_shared<InMemoryConversationStore>();
  ClientOptions o = stubOptions(stub);
  o.Store = store;
  std::vector<StreamEvent> evs = run(client(o), "go", &tk, "conv-fail");
  ASSERT_EQ(types(evs), (std::vector<std::string>{"tool_call", "tool_call", "error"}));
  EXPECT_NE(evs.back().Err.message().find("tool exploded"), std::string::npos) << evs.back().Err.message();
  std::vector<base::Json> saved = *store->Get("conv-fail");
  ASSERT_EQ(saved.size(), 4u);  // user, assistant with calls, the finished result, the sealed one
  EXPECT_EQ(saved[2], base::Json({{"role", "tool"}, {"tool_call_id", "ok1"}, {"content", "fine output"}}));
  EXPECT_EQ(saved[3]["tool_call_id"], "bad");
  EXPECT_EQ(saved[3]["content"], kInterruptedText);
}

TEST_F(StreamRun, PendingRequestHaltsWithDone) {
  stub.Push(streamedCalls({{0, "q1", "ask", "{}"}}));
  Toolkit tk;
  tk.Register(rawTool("ask", [](const base::Json&, const ToolContext*) -> base::Result<ToolResult> {
    return Pending(Request{"req-1", "question", "Which size?", "", nullptr, ""});
  }));
  std::vector<StreamEvent> evs = run(client(stubOptions(stub)), "buy", &tk);
  ASSERT_EQ(types(evs), (std::vector<std::string>{"tool_call", "pending", "done"}));
  ASSERT_TRUE(evs[1].Request);
  EXPECT_EQ(evs[1].Request->Prompt, "Which size?");
  EXPECT_EQ(evs[2].Result->Status, "pending");
  ASSERT_TRUE(evs[2].Result->Pending);
  EXPECT_EQ(evs[2].Result->Pending->ID, "req-1");
  EXPECT_EQ(stub.RequestCount(), 1u);
}

TEST_F(StreamRun, TurnLimitEndsWithDoneAlone) {
  stub.Push(streamedCalls({{0, "c1", "echo", "{}"}}));
  Toolkit tk;
  tk.Register(fnTool("echo", [](const base::Json&) { return "x"; }));
  ClientOptions o = stubOptions(stub);
  o.MaxTurns = 1;
  std::vector<StreamEvent> evs = run(client(o), "go", &tk);
  ASSERT_EQ(types(evs), (std::vector<std::string>{"tool_call", "tool_result", "done"}));
  EXPECT_EQ(evs.back().Result->Status, "incomplete");
  EXPECT_EQ(evs.back().Result->Limit, "maxTurns");
}

TEST_F(StreamRun, CallToolUnderTiersNamesTheInnerTool) {
  stub.Push(streamedCalls({{0, "t1", "call_tool", R"({"name":"echo","arguments":{"v":"hi"}})"}}));
  stub.Push(streamedText({"done"}));
  Toolkit tk;
  tk.Register(fnTool("echo", [](const base::Json& a) { return a["v"].get<std::string>(); }));
  ClientOptions o = stubOptions(stub);
  o.ToolTiers = std::make_shared<ToolTierOptions>();
  o.ToolTiers->Deferred = {"echo"};
  std::vector<StreamEvent> evs = run(client(o), "go", &tk);
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs[0].Type, "tool_call");
  EXPECT_EQ(evs[0].Name, "echo");
  EXPECT_EQ(evs[0].Via, "call_tool");
  EXPECT_EQ(evs[0].Args, base::Json({{"v", "hi"}}));
  EXPECT_EQ(evs[1].Type, "tool_result");
  EXPECT_EQ(evs[1].Name, "echo");
  EXPECT_EQ(evs[1].Via, "call_tool");
  EXPECT_EQ(evs[1].Output, "hi");
  EXPECT_TRUE(evs[1].Args.is_null());
  EXPECT_EQ(evs.back().Result->ToolCalls.at(0).Name, "echo");
}

TEST_F(StreamRun, ConversationIsSavedWholeAfterSuccess) {
  auto store = std::make_shared<InMemoryConversationStore>();
  ASSERT_FALSE(store->Save("conv", {{{"role", "user"}, {"content", "earlier"}}, {{"role", "assistant"}, {"content", "yes"}}}));
  stub.Push(streamedText({"again"}));
  ClientOptions o = stubOptions(stub);
  o.Store = store;
  std::vector<StreamEvent> evs = run(client(o), "more", nullptr, "conv");
  ASSERT_EQ(types(evs), (std::vector<std::string>{"text", "usage", "done"}));
  std::vector<base::Json> saved = *store->Get("conv");
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_EQ(saved, evs.back().Result->Messages);
  EXPECT_EQ(stub.Requests()[0].JsonBody()["messages"].size(), 3u);
}

TEST_F(StreamRun, FailedSaveGivesUsageThenError) {
  auto store = std::make_shared<flakyStore>();
  store->failSave = true;
  stub.Push(streamedText({"hello"}));
  ClientOptions o = stubOptions(stub);
  o.Store = store;
  std::vector<StreamEvent> evs = run(client(o), "hi", nullptr, "conv");
  ASSERT_EQ(types(evs), (std::vector<std::string>{"text", "usage", "error"}));
  EXPECT_EQ(evs.back().Err.message(), "store: save broke");
}

TEST_F(StreamRun, UnreadableConversationGivesNoStream) {
  auto store = std::make_shared<flakyStore>();
  store->failGet = true;
  ClientOptions o = stubOptions(stub);
  o.Store = store;
  auto c = client(o);
  auto s = c->StreamWithID(base::Background(), "hi", nullptr, "conv");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "store: get broke");
  auto [res, err] = c->AskStream(base::Background(), "hi", nullptr, "conv", [](const std::string&) {});
  EXPECT_EQ(err.message(), "store: get broke");
  EXPECT_EQ(stub.RequestCount(), 0u);
}

TEST_F(StreamRun, FailedRunSavesTheStartBeforeTheErrorArrives) {
  auto store = std::make_shared<InMemoryConversationStore>();
  stub.Push(StubAnswer::Error(400, "nope"));
  ClientOptions o = stubOptions(stub);
  o.Store = store;
  o.SystemPrompt = "sys";
  auto c = client(o);
  auto s = c->StreamWithID(base::Background(), "hello", nullptr, "new-conv");
  ASSERT_TRUE(s.ok());
  std::optional<StreamEvent> ev = (*s)->Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "error");
  // Saved already when the error is read.
  std::vector<base::Json> saved = *store->Get("new-conv");
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0], base::Json({{"role", "system"}, {"content", "sys"}}));
  EXPECT_EQ(saved[1], base::Json({{"role", "user"}, {"content", "hello"}}));
  EXPECT_FALSE((*s)->Next());
}

TEST_F(StreamRun, AskStreamWithAndWithoutCallback) {
  stub.Push(streamedText({"a", "b", "c"}));
  auto store = std::make_shared<InMemoryConversationStore>();
  ClientOptions o = stubOptions(stub);
  o.Store = store;
  auto c = client(o);
  std::vector<std::string> got;
  auto [res, err] = c->AskStream(base::Background(), "hi", nullptr, "", [&](const std::string& d) { got.push_back(d); });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(res.Text, "abc");

  stub.Push(StubAnswer::Error(400, "nope"));
  auto [res2, err2] = c->AskStream(base::Background(), "hi", nullptr, "", [&](const std::string&) {});
  EXPECT_TRUE(err2);
  EXPECT_TRUE(res2.Messages.empty());

  // Without a callback nothing streams, and the transcript is saved.
  stub.Push(StubAnswer::Chat("plain"));
  auto [res3, err3] = c->AskStream(base::Background(), "hi", nullptr, "kept", nullptr);
  ASSERT_FALSE(err3) << err3.message();
  EXPECT_EQ(res3.Text, "plain");
  EXPECT_FALSE(stub.Requests().back().JsonBody().contains("stream"));
  EXPECT_EQ(*store->Get("kept"), res3.Messages);
}

TEST_F(StreamRun, TimeoutEndsWithRunTimeoutError) {
  StubAnswer slow = streamedText({"late"});
  slow.Delay = std::chrono::milliseconds(5000);
  stub.Push(slow);
  ClientOptions o = stubOptions(stub);
  o.TimeoutMs = 100;
  std::vector<StreamEvent> evs = run(client(o), "hi", nullptr);
  ASSERT_EQ(types(evs), std::vector<std::string>{"error"});
  EXPECT_EQ(evs[0].Err.message(), "run timeout after 100ms");
}

TEST_F(StreamRun, SideSinkReachesTheQueueOnlyWhileTheLoopRuns) {
  stub.Push(streamedCalls({{0, "c1", "note", "{}"}}));
  stub.Push(streamedText({"ok"}));
  base::Context kept;
  Toolkit tk;
  tk.Register(rawTool("note", [&](const base::Json&, const ToolContext* tc) -> base::Result<ToolResult> {
    kept = tc->Ctx;
    StreamEvent ev;
    ev.Type = "note";
    ev.Delta = "from the tool";
    EXPECT_TRUE(SendStreamSideEvent(tc->Ctx, ev));
    ToolResult r;
    r.Output = "noted";
    return r;
  }));
  std::vector<StreamEvent> evs = run(client(stubOptions(stub)), "go", &tk);
  EXPECT_EQ(types(evs), (std::vector<std::string>{"tool_call", "note", "tool_result", "text", "usage", "done"}));
  StreamEvent late;
  late.Type = "late";
  EXPECT_FALSE(SendStreamSideEvent(kept, late));
  EXPECT_FALSE(SendStreamSideEvent(base::Background(), late));
}

// The run's tasks end before its handle is gone; the threads they ran on
// are the client's, kept for the next run and joined with the client.
TEST_F(StreamRun, CancelMidStreamStopsPromptlyAndLeavesNoThread) {
  // Warm up: the shared timer and connection machinery start once (with a
  // client of its own: the threads counted from here on are the client's).
  stub.Push(streamedText({"warm"}));
  (void)run(client(stubOptions(stub)), "warm", nullptr);
  const int before = processThreads();
  auto c = client(stubOptions(stub));

  StubAnswer slow;
  slow.ContentType = "text/event-stream";
  for (int i = 0; i < 100; ++i) slow.Chunks.push_back("data: " + textChunk("t" + std::to_string(i)) + "\n\n");
  slow.ChunkDelay = std::chrono::seconds(1);  // 100 s for the whole stream
  stub.Push(slow);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto s = c->Stream(ctx, "long", nullptr);
  ASSERT_TRUE(s.ok());
  std::optional<StreamEvent> first = (*s)->Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, "text");
  auto t0 = std::chrono::steady_clock::now();
  cancel();
  std::vector<StreamEvent> rest = drain(**s);
  // Far short of the rest of the stream (99 s), with room for a fully busy
  // machine; the events after the cancel are at most the chunk under way.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().Type, "error");
  EXPECT_TRUE(rest.back().Err.Is(base::Canceled())) << rest.back().Err.message();
  EXPECT_LE(rest.size(), 3u);

  // A stream dropped unread is cancelled and drained by its handle, which
  // waits until the run's tool call (blocked until the cancel) has ended.
  std::atomic<bool> inTool{false};
  std::atomic<bool> toolEnded{false};
  Toolkit tk;
  tk.Register(rawTool("wait", [&](const base::Json&, const ToolContext* tc) -> base::Result<ToolResult> {
    inTool = true;
    while (!tc->Ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    toolEnded = true;
    return ToolResult{};
  }));
  stub.Push(streamedCalls({{0, "w1", "wait", "{}"}}));
  {
    auto dropped = c->Stream(base::Background(), "long", &tk);
    ASSERT_TRUE(dropped.ok());
    ASSERT_TRUE((*dropped)->Next());  // the tool_call event: the call is about to run
    while (!inTool) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(toolEnded);

  // The client's workers go with it: no thread is left behind.
  // (A thread still on its way out when the destructor returned ends on
  // its own: wait for that, so a busy machine is not read as a leak; one
  // that stays is.)
  c.reset();
  vendara_test::eventually([&] { return processThreads() == before; }, std::chrono::seconds(5));
  EXPECT_EQ(processThreads(), before) << [] {
    std::string names;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream f(t.path() / "comm");
      std::string n;
      std::getline(f, n);
      names += n + ",";
    }
    return names;
  }();
}


// A character sent as a surrogate pair split between two deltas arrives
// whole in one text event; a half that finds no partner reads as U+FFFD,
// and nothing else of the chunk is lost.
TEST_F(StreamRun, SurrogateHalvesAcrossDeltas) {
  const std::string grin = "\xF0\x9F\x98\x80";
  const std::string bad = "\xEF\xBF\xBD";
  struct Case {
    std::vector<std::string> contents;  // each delta's "content" as JSON string text
    std::vector<std::string> texts;     // the text events
  };
  const Case cases[] = {
      {{R"("a")", R"("\ud83d")", R"("\ude00b")"}, {"a", grin + "b"}},
      {{R"("x\ud83d")", R"("\ude00")"}, {"x", grin}},
      {{R"("\ud83d")", R"("c")"}, {bad + "c"}},
      {{R"("x")", R"("\ud83d")"}, {"x", bad}},
      {{R"("\ude00 and")", R"(" \ud83d\ude00")"}, {bad + " and", " " + grin}},
  };
  auto c = client(stubOptions(stub));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.contents.front());
    std::vector<std::string> data;
    for (const std::string& content : k.contents) data.push_back(chunk(R"({"content":)" + content + "}"));
    data.push_back(chunk("{}", "stop"));
    stub.Push(StubAnswer::Events(data));
    std::vector<StreamEvent> evs = run(c, "hi", nullptr);
    std::vector<std::string> texts;
    std::string joined;
    for (const StreamEvent& e : evs) {
      if (e.Type == "text") texts.push_back(e.Delta);
      if (e.Type == "text") joined += e.Delta;
    }
    EXPECT_EQ(texts, k.texts);
    ASSERT_FALSE(evs.empty());
    ASSERT_EQ(evs.back().Type, "done");
    EXPECT_EQ(evs.back().Result->Text, joined);
  }

  // In a call's argument fragments the halves join too.
  Toolkit tk;
  std::string got;
  tk.Register(fnTool("echo", [&got](const base::Json& a) {
    got = a.value("q", std::string());
    return "ok";
  }));
  stub.Push(StubAnswer::Events(
      {chunk(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"echo","arguments":"{\"q\":\"\ud83d"}}]})"),
       chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"\ude00\"}"}}]})"), chunk("{}", "tool_calls")}));
  stub.Push(streamedText({"done"}));
  std::vector<StreamEvent> evs = run(c, "hi", &tk);
  ASSERT_EQ(evs.back().Type, "done");
  EXPECT_EQ(got, grin);
}

// A whole answer with a lone half is read, not refused.
TEST_F(StreamRun, WholeAnswerWithALoneSurrogateRuns) {
  StubAnswer a;
  a.Body = R"({"choices":[{"index":0,"message":{"role":"assistant","content":"a\ud83db"},"finish_reason":"stop"}]})";
  stub.Push(a);
  auto c = client(stubOptions(stub));
  auto [res, err] = c->Run(base::Background(), "hi", nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Text, "a\xEF\xBF\xBD" "b");
}


// A chat-completions server on 127.0.0.1 that notes the client port of each
// request and answers with a stream whose "[DONE]" is followed by more data
// lines: sent at once with the body's length given, or, with `late` set,
// chunked, after a pause.
class doneServer {
 public:
  explicit doneServer(bool late) {
    srv_.set_tcp_nodelay(true);
    srv_.set_keep_alive_max_count(1 << 20);
    srv_.Post(".*", [this, late](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ports_.push_back(req.remote_port);
      }
      const std::string head = "data: " + textChunk("hi") + "\n\ndata: [DONE]\n\n";
      if (!late) {
        // More than the client buffers before it pauses the transfer
        // (256 KiB) follows the marker, all sent at once; the rest past
        // that is small enough to be in the client's socket by then.
        std::string body = head;
        const std::string after = "data: " + textChunk("after the marker") + "\n\n";
        while (body.size() < (size_t{300} << 10)) body += after;
        res.set_content(body, "text/event-stream");
        return;
      }
      res.set_chunked_content_provider("text/event-stream", [this, head, step = 0](size_t, httplib::DataSink& sink) mutable {
        if (step == 0) {
          ++step;
          return sink.write(head.data(), head.size());
        }
        if (step == 1) {
          ++step;
          std::unique_lock<std::mutex> lock(mu_);
          stop_.wait_for(lock, std::chrono::milliseconds(300), [this] { return stopping_; });
          std::string more = "data: " + textChunk("late") + "\n\n";
          return sink.write(more.data(), more.size());
        }
        sink.done();
        return true;
      });
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~doneServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    stop_.notify_all();
    srv_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::vector<int> ports() {
    std::lock_guard<std::mutex> lock(mu_);
    return ports_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::vector<int> ports_;
};

// "[DONE]" ends the reading: what follows is never read as events, and the
// connection carries the next run only when the rest of the body is already
// in (here: in the socket, past what the client buffered before pausing).
// Whether the rest is in when the client finishes is the server's and the
// kernel's affair: on a busy machine the server's thread may not have
// written the last of it yet, and dropping the connection is then right.
// So a body that ends at the marker must be kept at least once in a few
// runs (and never read as events), while one with more to come must never
// be kept.
TEST(StreamDone, KeepsTheConnectionOnlyWhenTheBodyIsAlreadyIn) {
  constexpr int kRuns = 6;
  for (bool late : {false, true}) {
    SCOPED_TRACE(late ? "more data follows later" : "the body ends at the marker");
    doneServer srv(late);
    ClientOptions o;
    o.BaseURL = srv.base();
    o.Model = "m";
    o.APIKey = "local";
    o.Retries = -1;
    o.HTTPClient = std::make_shared<base::HttpClient>();  // connections of its own
    auto c = CreateClient(o);
    for (int i = 0; i < (late ? 3 : kRuns); ++i) {
      auto s = c->Stream(base::Background(), "hi", nullptr);
      ASSERT_TRUE(s.ok());
      std::vector<StreamEvent> evs = drain(**s);
      EXPECT_EQ(types(evs), (std::vector<std::string>{"text", "usage", "done"}));
      EXPECT_EQ(evs.front().Delta, "hi");
      if (late) {
        // Give the end of the body every chance to arrive first: it must
        // still not count as the rest of the body.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    std::vector<int> ports = srv.ports();
    ASSERT_EQ(ports.size(), late ? 3u : static_cast<size_t>(kRuns));
    if (late) {
      EXPECT_NE(ports[0], ports[1]);
      EXPECT_NE(ports[1], ports[2]);
    } else {
      int kept = 0;
      for (size_t i = 1; i < ports.size(); ++i) kept += ports[i] == ports[i - 1] ? 1 : 0;
      EXPECT_GE(kept, 1) << "no run carried the next one";
    }
  }
}

}  // namespace
}  // namespace corvantix
