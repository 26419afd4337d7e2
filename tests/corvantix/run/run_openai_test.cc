// The OpenAI-style run loop against the scripted stub on 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/strings.h"
#include "corvantix/client.h"
#include "corvantix/run/partial.h"
#include "corvantix/wire/provider_request.h"
#include "corvantix/run/run.h"
#include "corvantix/toolkit/tool_tiers.h"
#include "corvantix/toolkit.h"
#include "tests/corvantix/anthropic_answers.h"
#include "tests/corvantix/log_capture.h"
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

class RunLoop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stub.Start().ok()); }
  OpenAIStub stub;
  Recorder rec;
};

TEST_F(RunLoop, TwoToolCallsThenAnAnswer) {
  stub.Push(StubAnswer::ToolCalls({{"c1", "add", R"({"a":1,"b":2})"}, {"c2", "echo", R"({"x":"y"})"}}));
  stub.Push(StubAnswer::Chat("all done"));
  Toolkit tk;
  tk.Register(fnTool("add", [](const base::Json& a) { return std::to_string(a["a"].get<int>() + a["b"].get<int>()); }));
  tk.Register(fnTool("echo", [](const base::Json& a) { return a["x"].get<std::string>(); }));
  ClientOptions o = stubOptions(stub);
  o.SystemPrompt = "be brief";
  o.OnMetric = rec.fn();
  auto c = CreateClient(o);

  auto [res, err] = c->Run(base::Background(), "hi", &tk);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Status, "done");
  EXPECT_EQ(res.Limit, "");
  EXPECT_EQ(res.Text, "all done");
  EXPECT_EQ(res.Turns, 2);
  EXPECT_EQ(res.Model, "m");
  ASSERT_EQ(res.ToolCalls.size(), 2u);
  EXPECT_EQ(res.ToolCallCount, 2);
  EXPECT_EQ(res.ToolCalls[0].Name, "add");
  EXPECT_EQ(res.ToolCalls[0].Args, (base::Json{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(res.ToolCalls[0].Output, "3");
  EXPECT_EQ(res.ToolCalls[1].Name, "echo");
  EXPECT_EQ(res.ToolCalls[1].Output, "y");
  EXPECT_EQ(res.Usage.PromptTokens, 20);
  EXPECT_EQ(res.Usage.CompletionTokens, 10);
  EXPECT_EQ(res.Usage.TotalTokens, 30);

  // system, user, assistant with calls, two tool results, final answer.
  ASSERT_EQ(res.Messages.size(), 6u);
  EXPECT_EQ(res.Messages[0], (base::Json{{"role", "system"}, {"content", "be brief"}}));
  EXPECT_EQ(res.Messages[1], (base::Json{{"role", "user"}, {"content", "hi"}}));
  EXPECT_EQ(res.Messages[2]["tool_calls"][1]["function"]["arguments"], R"({"x":"y"})");
  EXPECT_EQ(res.Messages[3], (base::Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "3"}}));
  EXPECT_EQ(res.Messages[4], (base::Json{{"role", "tool"}, {"tool_call_id", "c2"}, {"content", "y"}}));
  EXPECT_EQ(res.Messages[5], (base::Json{{"role", "assistant"}, {"content", "all done"}}));

  // The second request carries the results; both declare the tools with "auto".
  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  base::Json second = reqs[1].JsonBody();
  EXPECT_EQ(second["messages"].size(), 5u);
  EXPECT_EQ(second["messages"][4]["tool_call_id"], "c2");
  EXPECT_EQ(second["tool_choice"], "auto");
  EXPECT_EQ(second["tools"][0]["function"]["name"], "add");
  EXPECT_FALSE(second.contains("stream"));

  auto llm = rec.of("llm");
  ASSERT_EQ(llm.size(), 2u);
  for (const auto& e : llm) {
    EXPECT_EQ(e.Status, "ok");
    EXPECT_EQ(e.PromptTokens, 10);
    EXPECT_EQ(e.CompletionTokens, 5);
  }
  auto tools = rec.of("tool");
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].Source, "native");
  auto runs = rec.of("run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Turns, 2);
  EXPECT_EQ(runs[0].ToolCalls, 2);
  EXPECT_EQ(runs[0].TotalTokens, 30);
  EXPECT_EQ(runs[0].Error, "");
  EXPECT_NE(c->Metrics().find("corvantix_tool_calls_total"), std::string::npos);
}

TEST_F(RunLoop, ShopBrainSettingsShapeTheRequest) {
  const std::string decl =
      R"([{"type":"function","function":{"name":"greet","description":"Say hello","parameters":)"
      R"({"type":"object","properties":{"name":{"type":"string"},"quantity":{"type":"integer"}},"required":["name"]}}}])";
  stub.Push(StubAnswer::ToolCalls({{"call_1", "greet", R"({"name":"Asha"})"}}));
  std::vector<std::string> seen;
  Toolkit tk;
  tk.Register(fnTool("greet", [&](const base::Json& a) {
    seen.push_back(a.dump());
    return "ok";
  }));
  ClientOptions o = stubOptions(stub);
  o.Model = "local";
  o.APIKey = "local";
  o.SystemPrompt = "You are the shop.";
  o.MaxTurns = 1;
  o.MaxToolConcurrency = 1;
  o.Retries = 0;
  o.RequestParams = {{"tool_choice", "required"},
                     {"temperature", 0},
                     {"max_tokens", 120},
                     {"chat_template_kwargs", {{"enable_thinking", false}}}};
  o.BodyTransform = [decl](base::Json body) {
    body["tools"] = RawBodyMember(decl);
    return body;
  };
  auto c = CreateClient(o);

  auto [res, err] = c->Run(base::Background(), "2 kg rice", &tk);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(stub.RequestCount(), 1u);
  const openai_stub::StubRequest req = stub.Requests()[0];
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Path, "/v1/chat/completions");
  EXPECT_EQ(req.Header("Authorization"), "Bearer local");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_NE(req.Body.find("\"tools\":" + decl), std::string::npos) << req.Body;
  base::Json body = req.JsonBody();
  EXPECT_EQ(body["model"], "local");
  EXPECT_EQ(body["tool_choice"], "required");
  EXPECT_EQ(body["temperature"], 0);
  EXPECT_EQ(body["max_tokens"], 120);
  EXPECT_EQ(body["chat_template_kwargs"], (base::Json{{"enable_thinking", false}}));
  EXPECT_EQ(body["messages"], (base::Json{{{"role", "system"}, {"content", "You are the shop."}},
                                          {{"role", "user"}, {"content", "2 kg rice"}}}));
  // One request; the call ran; the turn limit ends the run.
  ASSERT_EQ(res.ToolCalls.size(), 1u);
  EXPECT_EQ(res.ToolCalls[0].Name, "greet");
  EXPECT_EQ(res.ToolCalls[0].Args, (base::Json{{"name", "Asha"}}));
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"name":"Asha"})"}));
  EXPECT_EQ(res.Status, "incomplete");
  EXPECT_EQ(res.Limit, "maxTurns");
  EXPECT_EQ(res.Turns, 1);
}

TEST_F(RunLoop, RequestParamsCannotSetMessages) {
  std::vector<std::string> lines;
  std::mutex mu;
  base::SetLogPrefix(false);
  base::SetLogSink([&](std::string_view l) {
    std::lock_guard<std::mutex> lock(mu);
    if (!l.empty() && l.back() == '\n') l.remove_suffix(1);
    lines.emplace_back(l);
  });
  stub.Push(StubAnswer::Chat("fine"));
  ClientOptions o = stubOptions(stub);
  o.RequestParams = {{"messages", base::Json::array()}, {"top_p", 0.5}};
  auto [res, err] = CreateClient(o)->Run(base::Background(), "q", nullptr);
  base::SetLogSink(nullptr);
  base::SetLogPrefix(true);
  ASSERT_FALSE(err) << err.message();
  base::Json body = stub.Requests()[0].JsonBody();
  EXPECT_EQ(body["messages"], (base::Json{{{"role", "user"}, {"content", "q"}}}));
  EXPECT_EQ(body["top_p"], 0.5);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("tool_choice"));
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[corvantix] requestParams key \"messages\" is not allowed — ignored (use BodyTransform)");
}

// A client sends each body as a kept frame around the turn's messages; a
// twin whose BodyTransform changes nothing builds every body whole. Over
// runs that call a tool, change the model in a hook, fall back to another
// model, grow the toolkit and switch to another toolkit of the same size,
// each request must go out alike, byte for byte, and a RequestParams key
// a body may not carry is logged at every request.
TEST_F(RunLoop, BodiesSentFromKeptFramesAreTheBodiesBuiltWhole) {
  struct Case {
    std::string style;
    base::Json params;
  };
  const Case cases[] = {
      {"openai", nullptr},
      {"openai", {{"model", "m-param"}, {"messages", "no"}, {"tool_choice", "required"}, {"temperature", 0}}},
      {"anthropic", {{"stream", true}, {"top_k", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.style + " " + c.params.dump());
    const bool anthropic = c.style == "anthropic";
    const StubAnswer callT = anthropic ? anthtest::Answer({anthtest::ToolUse("c1", "t", {{"k", 1}})}, "tool_use")
                                       : StubAnswer::ToolCalls({{"c1", "t", R"({"k":1})"}});
    auto done = [&](const std::string& text) {
      return anthropic ? anthtest::Answer({anthtest::Text(text)}) : StubAnswer::Chat(text);
    };
    // What each run's requests are answered with, in order.
    const std::vector<std::vector<StubAnswer>> answers = {
        {callT, done("a")},                             // a tool round, then the answer
        {done("b")},                                    // the same state again
        {done("c")},                                    // a BeforeLLM model
        {StubAnswer::Error(503, "busy"), done("d")},    // the fallback model
        {done("e")},                                    // the toolkit grew
        {done("f")},                                    // another toolkit, same size
    };
    std::vector<std::string> sent[2];
    size_t ignoredLogs[2] = {0, 0};
    for (int twin = 0; twin < 2; ++twin) {
      Toolkit tk, other;
      tk.Register(fnTool("t", [](const base::Json&) { return "r"; }));
      other.Register(fnTool("u", [](const base::Json&) { return "r"; }));
      other.Register(fnTool("v", [](const base::Json&) { return "r"; }));
      ClientOptions o = stubOptions(stub);
      o.Style = c.style;
      o.SystemPrompt = "You sell rice.";
      o.RequestParams = c.params;
      o.FallbackModels = {"m-fall"};
      o.Hooks = std::make_shared<Hooks>();
      o.Hooks->BeforeLLM = [](const base::Context&,
                              const BeforeLLMEvent& ev) -> base::Result<std::optional<LLMOverride>> {
        if (ev.Messages.back().value("content", base::Json()) != "c") return std::optional<LLMOverride>{};
        LLMOverride ov;
        ov.Model = "m-hook";
        return std::optional<LLMOverride>{ov};
      };
      if (twin == 1) o.BodyTransform = [](const base::Json&) { return base::Json(); };
      std::shared_ptr<Client> client = CreateClient(o);
      testlog::LogCapture log;
      const size_t before = stub.RequestCount();
      const char* inputs[] = {"a", "b", "c", "d", "e", "f"};
      for (size_t r = 0; r < answers.size(); ++r) {
        if (r == 4) tk.Register(fnTool("t2", [](const base::Json&) { return "r"; }));
        stub.Push(answers[r]);
        auto [res, err] = client->Run(base::Background(), inputs[r], r == 5 ? &other : &tk);
        ASSERT_FALSE(err) << inputs[r] << ": " << err.message();
      }
      std::vector<openai_stub::StubRequest> reqs = stub.Requests();
      for (size_t i = before; i < reqs.size(); ++i) sent[twin].push_back(reqs[i].Body);
      for (const std::string& l : log.lines()) ignoredLogs[twin] += l.find("is not allowed") != std::string::npos;
    }
    ASSERT_EQ(sent[0].size(), 8u);
    ASSERT_EQ(sent[1].size(), sent[0].size());
    for (size_t i = 0; i < sent[0].size(); ++i) EXPECT_EQ(sent[0][i], sent[1][i]) << "request " << i;
    EXPECT_EQ(ignoredLogs[0], ignoredLogs[1]);
    const size_t refused = c.params.is_object() && (c.params.contains("messages") || c.params.contains("stream"));
    EXPECT_EQ(ignoredLogs[0], refused * 7);  // once a request; a fallback's body is a copy
    // The runs were what they were meant to be.
    EXPECT_NE(sent[0][1].find("\"r\""), std::string::npos);  // the tool result went back
    EXPECT_NE(sent[0][5].find("m-fall"), std::string::npos);
    if (!c.params.contains("model")) {
      EXPECT_NE(sent[0][3].find("m-hook"), std::string::npos);
    }
    EXPECT_NE(sent[0][6].find("t2"), std::string::npos);
    EXPECT_NE(sent[0][7].find("\"u\""), std::string::npos);
  }
}

TEST_F(RunLoop, ResultsKeepTheModelsOrderWhateverTheFinishOrder) {
  stub.Push(StubAnswer::ToolCalls({{"c1", "t1", "{}"}, {"c2", "t2", "{}"}, {"c3", "t3", "{}"}}));
  stub.Push(StubAnswer::Chat("ok"));
  std::promise<void> done3, done1;
  std::shared_future<void> f3 = done3.get_future().share(), f1 = done1.get_future().share();
  std::mutex mu;
  std::vector<std::string> finished;
  auto note = [&](const std::string& n) {
    std::lock_guard<std::mutex> lock(mu);
    finished.push_back(n);
  };
  Toolkit tk;
  tk.Register(fnTool("t1", [&](const base::Json&) { f3.wait(); note("t1"); done1.set_value(); return "r1"; }, readOnly()));
  tk.Register(fnTool("t2", [&](const base::Json&) { f1.wait(); note("t2"); return "r2"; }, readOnly()));
  tk.Register(fnTool("t3", [&](const base::Json&) { note("t3"); done3.set_value(); return "r3"; }, readOnly()));
  auto [res, err] = CreateClient(stubOptions(stub))->Run(base::Background(), "go", &tk);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(finished, (std::vector<std::string>{"t3", "t1", "t2"}));
  ASSERT_EQ(res.ToolCalls.size(), 3u);
  EXPECT_EQ(res.ToolCalls[0].Output, "r1");
  EXPECT_EQ(res.ToolCalls[1].Output, "r2");
  EXPECT_EQ(res.ToolCalls[2].Output, "r3");
  ASSERT_EQ(res.Messages.size(), 6u);
  EXPECT_EQ(res.Messages[1]["tool_calls"].size(), 3u);
  EXPECT_EQ(res.Messages[2]["tool_call_id"], "c1");
  EXPECT_EQ(res.Messages[3]["tool_call_id"], "c2");
  EXPECT_EQ(res.Messages[4]["tool_call_id"], "c3");
}

TEST_F(RunLoop, ReadOnlyCallsOfARunStayWithinTheBound) {
  stub.Push(StubAnswer::ToolCalls({{"a", "r", "{}"}, {"b", "r", "{}"}, {"c", "r", "{}"}, {"d", "r", "{}"}}));
  stub.Push(StubAnswer::Chat("ok"));
  std::atomic<int> now{0}, peak{0};
  std::latch two(2);  // the first two calls meet, so the bound is actually reached
  Toolkit tk;
  tk.Register(fnTool("r", [&](const base::Json&) {
    int n = ++now;
    int p = peak.load();
    while (n > p && !peak.compare_exchange_weak(p, n)) {}
    static std::atomic<int> calls{0};
    if (calls++ < 2) two.arrive_and_wait();
    --now;
    return "x";
  }, readOnly()));
  ClientOptions o = stubOptions(stub);
  o.MaxToolConcurrency = 2;
  auto [res, err] = CreateClient(o)->Run(base::Background(), "go", &tk);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.ToolCalls.size(), 4u);
  EXPECT_EQ(peak.load(), 2);
}

TEST_F(RunLoop, TimeoutInsideAToolSealsTheCall) {
  stub.Push(StubAnswer::ToolCalls({{"c1", "wait", "{}"}}));
  Toolkit tk;
  // The tool outlives the deadline: it returns only when the run's context ends.
  tk.Register(rawTool("wait", [](const base::Json&, const ToolContext* tc) -> base::Result<ToolResult> {
    tc->Ctx.Wait();
    return ToolResult{"late", false, {}, {}, {}, {}};
  }));
  ClientOptions o = stubOptions(stub);
  o.TimeoutMs = 1000;  // room for the first answer on a busy machine; the tool then outlives it
  o.OnMetric = rec.fn();
  auto sink = std::make_shared<partialTranscript>();
  auto start = std::chrono::steady_clock::now();
  auto [res, err] = CreateClient(o)->Run(withPartialSink(base::Background(), sink), "go", &tk);
  auto took = std::chrono::steady_clock::now() - start;
  // The tool waits for the run's context alone: the run ends at its
  // deadline, not before, and not after some later limit of its own; the
  // 3 s above the deadline are room for a fully busy machine.
  EXPECT_GE(took, std::chrono::milliseconds(1000));
  EXPECT_LT(took, std::chrono::milliseconds(1000 + 3000));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "run timeout after 1000ms");
  ASSERT_NE(err.As<RunTimeoutError>(), nullptr);
  EXPECT_EQ(err.As<RunTimeoutError>()->TimeoutMs, 1000);
  EXPECT_TRUE(err.Is(base::DeadlineExceeded()));
  EXPECT_EQ(res.Status, "incomplete");
  EXPECT_EQ(res.Limit, "timeout");
  EXPECT_EQ(res.Text, "");
  EXPECT_EQ(res.Turns, 1);
  // The interrupted call is sealed, in the sink and in the result.
  ASSERT_TRUE(sink->isSet());
  std::vector<base::Json> partial = sink->snapshot();
  ASSERT_EQ(partial.size(), 3u);
  EXPECT_EQ(partial[2], (base::Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", kInterruptedText}}));
  EXPECT_EQ(res.Messages, partial);
  auto runs = rec.of("run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Error, "context deadline exceeded");
}

TEST_F(RunLoop, TimeoutWhileTheProviderIsSlow) {
  StubAnswer slow = StubAnswer::Chat("too late");
  slow.Delay = std::chrono::seconds(30);  // the stub's stop cuts it short
  stub.Push(slow);
  ClientOptions o = stubOptions(stub);
  o.TimeoutMs = 50;
  o.OnMetric = rec.fn();
  auto start = std::chrono::steady_clock::now();
  auto [res, err] = CreateClient(o)->Run(base::Background(), "go", nullptr);
  // Long before the answer would come (30 s), with room for a fully busy
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(err.message(), "run timeout after 50ms");
  EXPECT_EQ(res.Status, "incomplete");
  EXPECT_EQ(res.Limit, "timeout");
  auto runs = rec.of("run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Error, "context deadline exceeded");
  auto llm = rec.of("llm");
  ASSERT_EQ(llm.size(), 1u);
  EXPECT_EQ(llm[0].Status, "error");
}

TEST_F(RunLoop, AFailingCallFailsTheRunAndIsSealed) {
  stub.Push(StubAnswer::ToolCalls({{"c1", "ok", "{}"}, {"c2", "bad", "{}"}, {"c3", "ok", "{}"}}));
  Toolkit tk;
  tk.Register(fnTool("ok", [](const base::Json&) { return "fine"; }));
  tk.Register(rawTool("bad", [](const base::Json&, const ToolContext*) -> base::Result<ToolResult> {
    return base::Error::New("disk on fire");
  }));
  ClientOptions o = stubOptions(stub);
  o.OnMetric = rec.fn();
  auto sink = std::make_shared<partialTranscript>();
  auto [res, err] = CreateClient(o)->Run(withPartialSink(base::Background(), sink), "go", &tk);
  EXPECT_EQ(err.message(), "disk on fire");
  EXPECT_EQ(res.Status, "");
  EXPECT_TRUE(res.Messages.empty());
  EXPECT_TRUE(res.ToolCalls.empty());
  std::vector<base::Json> p = sink->snapshot();
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[2], (base::Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "fine"}}));
  EXPECT_EQ(p[3], (base::Json{{"role", "tool"}, {"tool_call_id", "c3"}, {"content", "fine"}}));
  EXPECT_EQ(p[4], (base::Json{{"role", "tool"}, {"tool_call_id", "c2"}, {"content", kInterruptedText}}));
  auto runs = rec.of("run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Error, "disk on fire");
  EXPECT_EQ(runs[0].ToolCalls, 2);  // the two calls that completed
  EXPECT_EQ(rec.of("tool").size(), 2u);  // the failing call emits no tool metric
}

TEST_F(RunLoop, TurnLimitEnds) {
  struct Case {
    const char* name;
    StubAnswer answer;
    std::string status, limit, text;
    size_t calls;
  };
  std::vector<Case> cases = {
      {"calls with empty content", StubAnswer::ToolCalls({{"c1", "t", "{}"}}), "incomplete", "maxTurns", "", 1},
      {"calls with content", StubAnswer::ToolCalls({{"c1", "t", "{}"}}, "checking"), "done", "", "checking", 1},
      {"text answer", StubAnswer::Chat("hello"), "done", "", "hello", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    OpenAIStub s;
    ASSERT_TRUE(s.Start().ok());
    s.Push(tc.answer);
    Toolkit tk;
    tk.Register(fnTool("t", [](const base::Json&) { return "r"; }));
    int rounds = 0;
    ClientOptions o = stubOptions(s);
    o.MaxTurns = 1;
    o.Hooks = std::make_shared<Hooks>();
    o.Hooks->AfterRound = [&](const base::Context&, const AfterRoundEvent&) -> base::Result<std::optional<RoundInjection>> {
      ++rounds;
      return std::optional<RoundInjection>{};
    };
    auto [res, err] = CreateClient(o)->Run(base::Background(), "go", &tk);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(s.RequestCount(), 1u);
    EXPECT_EQ(res.Status, tc.status);
    EXPECT_EQ(res.Limit, tc.limit);
    EXPECT_EQ(res.Text, tc.text);
    EXPECT_EQ(res.Turns, 1);
    EXPECT_EQ(res.ToolCalls.size(), tc.calls);
    // AfterRound runs after a round of calls, never after a final answer on the last turn.
    EXPECT_EQ(rounds, tc.calls > 0 ? 1 : 0);
  }
}

TEST_F(RunLoop, MaxTurnsBelowOneAllowsTen) {
  for (int maxTurns : {0, -3}) {
    OpenAIStub s;
    ASSERT_TRUE(s.Start().ok());
    s.SetDefault(StubAnswer::ToolCalls({{"c", "t", "{}"}}));
    Toolkit tk;
    tk.Register(fnTool("t", [](const base::Json&) { return "r"; }));
    ClientOptions o = stubOptions(s);
    o.MaxTurns = maxTurns;
    auto [res, err] = CreateClient(o)->Run(base::Background(), "go", &tk);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(s.RequestCount(), 10u);
    EXPECT_EQ(res.Turns, 10);
    EXPECT_EQ(res.Limit, "maxTurns");
  }
}

TEST_F(RunLoop, HistoryAndResumeMarkerShapeTheTranscript) {
  struct Case {
    const char* name;
    std::vector<base::Json> history;
    std::string input;
    base::Json wantMessages;
  };
  std::vector<base::Json> hist = {{{"role", "user"}, {"content", "earlier"}}, {{"role", "assistant"}, {"content", "yes"}}};
  std::vector<Case> cases = {
      {"no history: system first", {}, "now",
       {{{"role", "system"}, {"content", "sys"}}, {{"role", "user"}, {"content", "now"}}}},
      {"history: no system message", hist, "now",
       {hist[0], hist[1], {{"role", "user"}, {"content", "now"}}}},
      {"resume marker adds no user message", hist, resumeMarker(), {hist[0], hist[1]}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    OpenAIStub s;
    ASSERT_TRUE(s.Start().ok());
    s.Push(StubAnswer::Chat("k"));
    ClientOptions o = stubOptions(s);
    o.SystemPrompt = "sys";
    auto [res, err] = CreateClient(o)->RunWithHistory(base::Background(), tc.input, nullptr, tc.history);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(s.Requests()[0].JsonBody()["messages"], tc.wantMessages);
  }
}

TEST_F(RunLoop, ResponsesWithoutChoicesOrUnreadable) {
  struct Case {
    const char* name;
    StubAnswer answer;
    bool fails;
  };
  std::vector<Case> cases = {
      {"empty choices", StubAnswer::Json(200, {{"choices", base::Json::array()}}), false},
      {"no choices key", StubAnswer::Json(200, base::Json::object()), false},
      {"not JSON", [] { StubAnswer a; a.Body = "<html>"; return a; }(), true},
      {"content of the wrong type", StubAnswer::Json(200, {{"choices", {{{"message", {{"content", 5}}}}}}}), true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    OpenAIStub s;
    ASSERT_TRUE(s.Start().ok());
    s.Push(tc.answer);
    Recorder r;
    ClientOptions o = stubOptions(s);
    o.OnMetric = r.fn();
    auto [res, err] = CreateClient(o)->Run(base::Background(), "go", nullptr);
    if (tc.fails) {
      EXPECT_TRUE(err);
      EXPECT_EQ(res.Status, "");
      ASSERT_EQ(r.of("llm").size(), 1u);
      EXPECT_EQ(r.of("llm")[0].Status, "error");
    } else {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(res.Status, "done");
      EXPECT_EQ(res.Text, "");
    }
    EXPECT_EQ(r.of("run").size(), 1u);
  }
}

TEST_F(RunLoop, BeforeLLMModelOverrideHoldsForOneRequest) {
  stub.Push(StubAnswer::ToolCalls({{"c1", "t", "{}"}}));
  stub.Push(StubAnswer::Chat("done"));
  Toolkit tk;
  tk.Register(fnTool("t", [](const base::Json&) { return "r"; }));
  std::vector<int> turns;
  ClientOptions o = stubOptions(stub);
  o.Hooks = std::make_shared<Hooks>();
  o.Hooks->BeforeLLM = [&](const base::Context&, const BeforeLLMEvent& ev) -> base::Result<std::optional<LLMOverride>> {
    turns.push_back(ev.Turn);
    if (ev.Turn != 0) return std::optional<LLMOverride>{};
    LLMOverride ov;
    ov.Model = "other";
    return std::optional<LLMOverride>{ov};
  };
  auto [res, err] = CreateClient(o)->Run(base::Background(), "go", &tk);
  ASSERT_FALSE(err) << err.message();
  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].JsonBody()["model"], "other");
  EXPECT_EQ(reqs[1].JsonBody()["model"], "m");
  EXPECT_EQ(turns, (std::vector<int>{0, 1}));
}

TEST_F(RunLoop, HookErrorsFailTheRun) {
  for (const char* which : {"BeforeLLM", "AfterLLM", "AfterRound"}) {
    SCOPED_TRACE(which);
    OpenAIStub s;
    ASSERT_TRUE(s.Start().ok());
    s.Push(StubAnswer::Chat("x"));
    ClientOptions o = stubOptions(s);
    o.Hooks = std::make_shared<Hooks>();
    std::string w = which;
    if (w == "BeforeLLM") {
      o.Hooks->BeforeLLM = [](const base::Context&, const BeforeLLMEvent&) -> base::Result<std::optional<LLMOverride>> {
        return base::Error::New("hook says no");
      };
    } else if (w == "AfterLLM") {
      o.Hooks->AfterLLM = [](const base::Context&, const AfterLLMEvent& ev) -> base::Error {
        return ev.Response.is_object() ? base::Error::New("hook says no") : base::Error::New("no response");
      };
    } else {
      o.Hooks->AfterRound = [](const base::Context&, const AfterRoundEvent&) -> base::Result<std::optional<RoundInjection>> {
        return base::Error::New("hook says no");
      };
    }
    auto [res, err] = CreateClient(o)->Run(base::Background(), "go", nullptr);
    EXPECT_EQ(err.message(), "hook says no");
    EXPECT_EQ(res.Status, "");
  }
}

TEST_F(RunLoop, AfterRoundInjectionContinuesAfterAFinalAnswer) {
  stub.Push(StubAnswer::Chat("first"));
  stub.Push(StubAnswer::Chat("second"));
  ClientOptions o = stubOptions(stub);
  o.Hooks = std::make_shared<Hooks>();
  int calls = 0;
  o.Hooks->AfterRound = [&](const base::Context&, const AfterRoundEvent& ev) -> base::Result<std::optional<RoundInjection>> {
    EXPECT_TRUE(ev.Final);
    if (calls++ > 0) return std::optional<RoundInjection>{};
    return std::optional<RoundInjection>{RoundInjection{{"", "and more?"}}};
  };
  auto [res, err] = CreateClient(o)->Run(base::Background(), "go", nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Text, "second");
  EXPECT_EQ(res.Turns, 2);
  base::Json second = stub.Requests()[1].JsonBody()["messages"];
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[2], (base::Json{{"role", "user"}, {"content", "and more?"}}));
}

TEST_F(RunLoop, MediaResultsKeepOnlyImagesInTheToolMessage) {
  stub.Push(StubAnswer::ToolCalls({{"m1", "draw", "{}"}}));
  stub.Push(StubAnswer::Chat("drawn"));
  ContentPart img{"image", "", "image/png", "iVBORw0KGgo=", "", "", {}, ""};
  ContentPart aud{"audio", "", "audio/wav", "UklGRg==", "", "", {}, ""};
  Toolkit tk;
  tk.Register(rawTool("draw", [&](const base::Json&, const ToolContext*) -> base::Result<ToolResult> {
    ToolResult r;
    r.Output = "made two";
    r.Parts = {corvantix::Text("caption"), img, aud};
    r.Metadata = {{"source", "media"}};
    return r;
  }));
  auto [res, err] = CreateClient(stubOptions(stub))->Run(base::Background(), "go", &tk);
  ASSERT_FALSE(err) << err.message();
  const base::Json& toolMsg = res.Messages[2];
  ASSERT_TRUE(toolMsg.contains("parts"));
  ASSERT_EQ(toolMsg["parts"].size(), 1u);
  EXPECT_EQ(PartFromJson(toolMsg["parts"][0]).Type, "image");
  EXPECT_EQ(toolMsg["name"], "draw");
  ASSERT_EQ(res.ToolCalls[0].Parts.size(), 3u);
  ASSERT_EQ(res.Files.size(), 2u);
  EXPECT_EQ(res.Files[0].Type, "image");
  EXPECT_EQ(res.Files[0].From, "draw");
  EXPECT_EQ(res.Files[0].CallID, "m1");
  EXPECT_EQ(res.Files[1].Type, "audio");
}

TEST_F(RunLoop, EntryPointErrorsSendNothing) {
  {
    ContentPart bad{"image", "", "", "", "", "", {}, ""};  // neither data nor url
    auto [res, err] = CreateClient(stubOptions(stub))->RunParts(base::Background(), {bad}, nullptr);
    EXPECT_TRUE(err);
    EXPECT_EQ(res.Status, "");
  }
  {
    Recorder r;
    ClientOptions o = stubOptions(stub);
    o.APIKey = "";
    o.APIKeyEnv = "RUNLOOP_TEST_NO_SUCH_KEY";
    o.OnMetric = r.fn();
    auto [res, err] = CreateClient(o)->Run(base::Background(), "go", nullptr);
    EXPECT_NE(err.message().find("no API key: set APIKey or RUNLOOP_TEST_NO_SUCH_KEY"), std::string::npos)
        << err.message();
    EXPECT_TRUE(r.events().empty());
  }
  EXPECT_EQ(stub.RequestCount(), 0u);
}

TEST_F(RunLoop, PartsRunSendsTheParts) {
  stub.Push(StubAnswer::Chat("seen"));
  ContentPart img{"image", "", "image/png", "iVBORw0KGgo=", "", "", {}, ""};
  auto [res, err] = CreateClient(stubOptions(stub))->RunParts(base::Background(), {corvantix::Text("look"), img}, nullptr);
  ASSERT_FALSE(err) << err.message();
  base::Json content = stub.Requests()[0].JsonBody()["messages"][0]["content"];
  ASSERT_TRUE(content.is_array());
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[0]["type"], "text");
  EXPECT_EQ(content[1]["type"], "image_url");
}

TEST_F(RunLoop, FilesAddedInsideTheRunReachTheResult) {
  stub.Push(StubAnswer::ToolCalls({{"c1", "save", "{}"}}));
  stub.Push(StubAnswer::Chat("saved"));
  Toolkit tk;
  tk.Register(rawTool("save", [](const base::Json&, const ToolContext* tc) -> base::Result<ToolResult> {
    addAgentFile(tc->Ctx, RunFile{"file", "text/plain", "", "", "a.txt", "", "save", "c1"});
    return ToolResult{"ok", false, {}, {}, {}, {}};
  }));
  auto [res, err] = CreateClient(stubOptions(stub))->Run(base::Background(), "go", &tk);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(res.Files.size(), 1u);
  EXPECT_EQ(res.Files[0].Name, "a.txt");
}

TEST_F(RunLoop, ToolTiersDeclareMetaToolsAndRecordInnerCalls) {
  stub.Push(StubAnswer::ToolCalls({{"c1", "call_tool", R"({"name":"lookup","arguments":{"sku":"R1"}})"}}));
  stub.Push(StubAnswer::Chat("found"));
  Toolkit tk;
  tk.Register(fnTool("greet", [](const base::Json&) { return "hi"; }));
  tk.Register(fnTool("lookup", [](const base::Json& a) { return "sku " + a.value("sku", ""); }));
  ClientOptions o = stubOptions(stub);
  o.ToolTiers = std::make_shared<ToolTierOptions>();
  o.ToolTiers->Core = {"greet"};
  o.ToolTiers->Deferred = {"lookup"};
  auto [res, err] = CreateClient(o)->Run(base::Background(), "find R1", &tk);
  ASSERT_FALSE(err) << err.message();
  std::vector<std::string> declared;
  base::Json firstBody = stub.Requests()[0].JsonBody();
  for (const auto& t : firstBody["tools"]) declared.push_back(t["function"]["name"]);
  EXPECT_EQ(declared, (std::vector<std::string>{"greet", "tool_search", "call_tool"})) << firstBody.dump();
  ASSERT_EQ(res.ToolCalls.size(), 1u);
  EXPECT_EQ(res.ToolCalls[0].Name, "lookup");
  EXPECT_EQ(res.ToolCalls[0].Args, (base::Json{{"sku", "R1"}}));
  EXPECT_EQ(res.ToolCalls[0].Output, "sku R1");
  EXPECT_EQ(res.Messages[2]["content"], "sku R1");
}

TEST_F(RunLoop, BeforeLLMOverridesTranscriptAndTools) {
  stub.Push(StubAnswer::ToolCalls({{"c1", "t", "{}"}}));
  stub.Push(StubAnswer::Chat("done"));
  Toolkit tk;
  tk.Register(fnTool("t", [](const base::Json&) { return "r"; }));
  std::vector<size_t> toolsSeen;
  ClientOptions o = stubOptions(stub);
  o.Hooks = std::make_shared<Hooks>();
  o.Hooks->BeforeLLM = [&](const base::Context&, const BeforeLLMEvent& ev) -> base::Result<std::optional<LLMOverride>> {
    toolsSeen.push_back(ev.Tools.size());
    if (ev.Turn != 0) return std::optional<LLMOverride>{};
    LLMOverride ov;
    ov.Messages = std::vector<base::Json>{{{"role", "user"}, {"content", "rewritten"}}};
    ov.Tools = std::vector<base::OrderedJson>{};  // no declarations from now on
    return std::optional<LLMOverride>{ov};
  };
  auto [res, err] = CreateClient(o)->Run(base::Background(), "original", &tk);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(toolsSeen, (std::vector<size_t>{1, 0}));
  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  base::Json first = reqs[0].JsonBody();
  EXPECT_EQ(first["messages"], (base::Json{{{"role", "user"}, {"content", "rewritten"}}}));
  EXPECT_FALSE(first.contains("tools"));
  EXPECT_FALSE(first.contains("tool_choice"));
  EXPECT_FALSE(reqs[1].JsonBody().contains("tools"));
  EXPECT_EQ(res.Messages[0]["content"], "rewritten");
}

// The "tools" member of a captured body as sent, byte for byte (the body's
// keys are sorted, so "tools" is its last member).
std::string toolsBytes(const std::string& body) {
  size_t at = body.rfind("\"tools\":[");
  if (at == std::string::npos || body.empty() || body.back() != '}') return "";
  return body.substr(at + 8, body.size() - 1 - (at + 8));
}

TEST_F(RunLoop, ToolDeclarationsKeepTheirRecordOrderOnEveryRoad) {
  const std::string plainTools =
      R"([{"type":"function","function":{"name":"lookup","description":"test tool lookup",)"
      R"("parameters":{"properties":{"sku":{"type":"string"}},"type":"object"}}},)"
      R"({"type":"function","function":{"name":"add","description":"test tool add","parameters":{"type":"object"}}}])";
  struct Road {
    const char* label;
    std::function<void(ClientOptions&)> set;
    std::string tools;  // what both requests carry
  };
  auto sameTools = [](const base::Context&, const BeforeLLMEvent& ev) -> base::Result<std::optional<LLMOverride>> {
    LLMOverride ov;
    ov.Tools = ev.Tools;
    return std::optional<LLMOverride>{ov};
  };
  auto editedTools = [](const base::Context&, const BeforeLLMEvent& ev) -> base::Result<std::optional<LLMOverride>> {
    LLMOverride ov;
    ov.Tools = ev.Tools;
    (*ov.Tools)[1]["function"]["description"] = "adds";
    return std::optional<LLMOverride>{ov};
  };
  std::vector<Road> roads = {
      {"plain", [](ClientOptions&) {}, plainTools},
      {"BeforeLLM returns the tools unchanged",
       [&](ClientOptions& o) {
         o.Hooks = std::make_shared<Hooks>();
         o.Hooks->BeforeLLM = sameTools;
       },
       plainTools},
      {"BodyTransform returns the body unchanged",
       [](ClientOptions& o) { o.BodyTransform = [](base::Json body) { return body; }; }, plainTools},
      {"BodyTransform returns null", [](ClientOptions& o) { o.BodyTransform = [](base::Json) { return base::Json(); }; },
       plainTools},
      {"BeforeLLM edits a description",
       [&](ClientOptions& o) {
         o.Hooks = std::make_shared<Hooks>();
         o.Hooks->BeforeLLM = editedTools;
       },
       base::ReplaceAll(plainTools, R"("test tool add")", R"("adds")")},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.label);
    OpenAIStub s;
    ASSERT_TRUE(s.Start().ok());
    s.Push(StubAnswer::ToolCalls({{"c1", "add", "{}"}}));
    s.Push(StubAnswer::Chat("done"));
    Toolkit tk;
    Tool lookup = fnTool("lookup", [](const base::Json&) { return ""; });
    lookup.InputSchema = {{"type", "object"}, {"properties", {{"sku", {{"type", "string"}}}}}};
    tk.Register(lookup);
    tk.Register(fnTool("add", [](const base::Json&) { return "3"; }));
    ClientOptions o = stubOptions(s);
    road.set(o);
    auto [res, err] = CreateClient(o)->Run(base::Background(), "go", &tk);
    ASSERT_FALSE(err) << err.message();
    auto reqs = s.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const openai_stub::StubRequest& r : reqs) EXPECT_EQ(toolsBytes(r.Body), road.tools) << r.Body;
  }
}

TEST_F(RunLoop, EachRunDeclaresItsToolkitAsItIsNow) {
  // One client, runs over toolkits that change between runs: each request
  // declares the tools its toolkit holds at that run, never an earlier or
  // another toolkit's list.
  ClientOptions o = stubOptions(stub);
  auto c = CreateClient(o);
  Toolkit tk;
  tk.Register(fnTool("add", [](const base::Json&) { return "3"; }));
  Toolkit other;
  other.Register(fnTool("left", [](const base::Json&) { return ""; }));
  other.Register(fnTool("right", [](const base::Json&) { return ""; }));
  auto names = [](const openai_stub::StubRequest& r) {
    std::vector<std::string> out;
    const base::Json body = r.JsonBody();
    if (!body.contains("tools")) return out;
    for (const base::Json& d : body["tools"]) out.push_back(d["function"]["name"].get<std::string>());
    return out;
  };
  struct Step {
    const Toolkit* tk;
    std::function<void()> before;
    std::vector<std::string> declared;
  };
  std::vector<Step> steps = {
      {&tk, [] {}, {"add"}},
      {&tk, [&] { tk.Register(fnTool("echo", [](const base::Json&) { return ""; })); }, {"add", "echo"}},
      {&other, [] {}, {"left", "right"}},  // as many tools as tk now holds
      {&tk, [] {}, {"add", "echo"}},
      {&tk, [&] { tk.Register(fnTool("add", [](const base::Json&) { return "dup"; })); }, {"add", "echo"}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    steps[i].before();
    stub.Push(StubAnswer::Chat("ok"));
    auto [res, err] = c->Run(base::Background(), "go", steps[i].tk);
    ASSERT_FALSE(err) << err.message();
    auto reqs = stub.Requests();
    ASSERT_EQ(reqs.size(), i + 1);
    EXPECT_EQ(names(reqs[i]), steps[i].declared);
  }
  // A toolkit made where a gone one lived declares its own tools.
  for (const char* name : {"first", "second"}) {
    SCOPED_TRACE(name);
    auto fresh = std::make_unique<Toolkit>();
    fresh->Register(fnTool(name, [](const base::Json&) { return ""; }));
    stub.Push(StubAnswer::Chat("ok"));
    auto [res, err] = c->Run(base::Background(), "go", fresh.get());
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(names(stub.Requests().back()), std::vector<std::string>{name});
  }
}

TEST_F(RunLoop, ToolsATransformReplacesGoOutAsItMadeThem) {
  struct Case {
    const char* label;
    std::function<void(base::Json&)> edit;  // on the body's "tools"
  };
  std::vector<Case> cases = {
      {"marks the last tool", [](base::Json& t) { t.back()["cache_control"] = {{"type", "ephemeral"}}; }},
      {"swaps in another list of the same length",
       [](base::Json& t) {
         t = base::Json::array({{{"type", "function"}, {"function", {{"name", "other"}, {"parameters", {}}}}}});
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    OpenAIStub s;
    ASSERT_TRUE(s.Start().ok());
    s.Push(StubAnswer::ToolCalls({{"c1", "add", "{}"}}));
    s.Push(StubAnswer::Chat("done"));
    Toolkit tk;
    tk.Register(fnTool("add", [](const base::Json&) { return "3"; }));
    std::vector<base::Json> made;
    std::mutex mu;
    ClientOptions o = stubOptions(s);
    o.BodyTransform = [&](base::Json body) {
      k.edit(body["tools"]);
      std::lock_guard<std::mutex> lock(mu);
      made.push_back(body["tools"]);
      return body;
    };
    auto [res, err] = CreateClient(o)->Run(base::Background(), "go", &tk);
    ASSERT_FALSE(err) << err.message();
    auto reqs = s.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    ASSERT_EQ(made.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(reqs[i].JsonBody()["tools"], made[i]);
      EXPECT_EQ(toolsBytes(reqs[i].Body), base::Marshal(made[i]));
    }
  }
}

TEST_F(RunLoop, AnUnsafeCallWaitsForTheEarlierOnes) {
  stub.Push(StubAnswer::ToolCalls({{"a", "read", R"({"g":0})"}, {"b", "write", R"({"g":1})"}, {"c", "read", R"({"g":2})"}}));
  stub.Push(StubAnswer::Chat("ok"));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> log;
  std::promise<void> gates[3];
  std::shared_future<void> open[3] = {gates[0].get_future().share(), gates[1].get_future().share(),
                                      gates[2].get_future().share()};
  auto body = [&](const base::Json& a) {
    int g = a["g"].get<int>();
    {
      std::lock_guard<std::mutex> lock(mu);
      log.push_back("start" + std::to_string(g));
      cv.notify_all();
    }
    open[g].wait();
    std::lock_guard<std::mutex> lock(mu);
    log.push_back("end" + std::to_string(g));
    return "done";
  };
  auto has = [&](const std::string& s) { return std::find(log.begin(), log.end(), s) != log.end(); };
  auto waitFor = [&](const std::string& s) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return has(s); });
  };
  Toolkit tk;
  tk.Register(fnTool("read", body, readOnly()));
  tk.Register(fnTool("write", body));
  auto client = CreateClient(stubOptions(stub));
  Client::RunOutcome out;
  std::thread runner([&] { out = client->Run(base::Background(), "go", &tk); });
  waitFor("start0");
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_FALSE(has("start1"));
  }
  gates[0].set_value();
  waitFor("start1");
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_FALSE(has("start2"));  // nothing starts while the unsafe call runs
  }
  gates[1].set_value();
  waitFor("start2");
  gates[2].set_value();
  runner.join();
  ASSERT_FALSE(out.second) << out.second.message();
  EXPECT_EQ(log, (std::vector<std::string>{"start0", "end0", "start1", "end1", "start2", "end2"}));
}

}  // namespace
}  // namespace corvantix
