// The run loop over a wire of the test's own: a line protocol posted to the
// loopback stub. Nothing here speaks chat completions, so what passes shows
// the loop takes every protocol decision from its wire. Every case runs in
// both forms of a run: answers read whole, and answers streamed as one
// server-sent event per line with the events going to a sink; both must
// end alike.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "corvantix/client.h"
#include "corvantix/internal/client_core.h"
#include "corvantix/run/loop.h"
#include "corvantix/wire/provider_request.h"
#include "corvantix/wire/sse.h"
#include "corvantix/run/partial.h"
#include "corvantix/run/pending.h"
#include "corvantix/toolkit.h"
#include "corvantix/stream.h"
#include "corvantix/wire/stream_turn.h"
#include "corvantix/wire/wire.h"
#include "tests/corvantix/run/run_test_util.h"
#include "tools/openai_stub/stub.h"

namespace corvantix {
namespace {

using runtest::fnTool;
using runtest::rawTool;
using runtest::Recorder;
using runtest::stubOptions;
using openai_stub::OpenAIStub;
using openai_stub::StubAnswer;

// Answers are lines: "say <text>", "call <id> <name> <json args>", "cut",
// "usage <prompt> <completion>", or "none" (nothing to read). Requests are
// {"model","messages","decls","system"}; an answer's message is
// {"role":"assistant","content","said"}; results of a round go into one
// {"role":"results","items":[...]} message.
class lineWire : public Wire {
 public:
  explicit lineWire(Switches sw) : sw_(sw) {}

  Switches switches() const override { return sw_; }
  std::string endpoint(std::string_view baseURL) const override { return std::string(baseURL) + "/lines"; }
  std::map<std::string, std::string> headers(const std::string& key) const override {
    return {{"X-Line-Key", key}};
  }
  std::vector<base::OrderedJson> declarations(const std::vector<Tool>& tools) const override {
    std::vector<base::OrderedJson> out;
    for (const Tool& t : tools) out.push_back({{"tool", t.Name}});
    return out;
  }
  base::Result<base::Json> body(const std::string& model, const std::vector<base::Json>& transcript,
                                const toolDecls& decls, const std::string& system, bool) const override {
    base::Json list = base::Json::array();
    for (const base::OrderedJson& d : decls.list) list.push_back(base::Json(d));
    return base::Json{{"model", model}, {"messages", transcript}, {"decls", list}, {"system", system}};
  }
  base::Result<std::string> messagesJson(const std::vector<base::Json>& transcript) const override {
    return base::Marshal(base::Json(transcript));
  }
  base::Result<WireAnswer> decode(const std::string& bytes) const override {
    WireAnswer a;
    base::Json said = base::Json::array();
    for (std::string_view line : base::Split(bytes, "\n")) {
      if (line == "none") a.NoAnswer = true;
      if (line == "cut") a.CutOff = true;
      if (line.starts_with("say ")) {
        a.Text += line.substr(4);
        said.push_back(std::string(line.substr(4)));
      }
      if (line.starts_with("usage ")) {
        std::vector<std::string> f = base::Fields(line);
        a.Usage = {{"p", std::stoi(f[1])}, {"c", std::stoi(f[2])}};
      }
      if (line.starts_with("call ")) {
        std::vector<std::string> f = base::Fields(line);
        if (f.size() != 4) return base::Error::New("lines: bad call");
        base::Result<base::Json> args = base::Parse(f[3]);
        bool object = args.ok() && args->is_object();
        a.Malformed = a.Malformed || !object;
        a.Calls.push_back(WireCall{f[1], f[2], object ? *args : base::Json::object()});
        said.push_back("call " + f[2]);
      }
    }
    if (!said.empty()) a.Assistant = base::Json{{"role", "assistant"}, {"content", a.Text}, {"said", said}};
    return a;
  }
  std::pair<int64_t, int64_t> tokens(const base::Json& usage) const override {
    if (!usage.is_object()) return {0, 0};
    return {usage["p"].get<int64_t>(), usage["c"].get<int64_t>()};
  }
  void addUsage(Usage* u, const base::Json& usage) const override {
    auto [p, c] = tokens(usage);
    u->PromptTokens += p;
    u->CompletionTokens += c;
    u->TotalTokens += 1000 * (p + c);  // a rule no built-in wire has
  }
  base::Json toolResult(const WireCall& call, const ToolResult& result, base::Json parts) const override {
    return {{"id", call.ID}, {"out", result.Output}, {"parts", parts.size()}};
  }
  // Unlike the shipped wires, an empty round still makes a message here,
  // so a loop that hands over a round with no results shows.
  void appendResults(std::vector<base::Json>* transcript, std::vector<base::Json> results) const override {
    transcript->push_back({{"role", "results"}, {"items", std::move(results)}});
  }

 private:
  Switches sw_;
};

// The streamed form of the line protocol: one "data:" line per answer
// line, "[DONE]" at the end. "say" lines are text fragments as they come
// and "usage" lines add to the totals at once; the answer is the whole
// answer's reading of the lines.
class lineStreamReader : public streamReader {
 public:
  lineStreamReader(const lineWire& w, Usage* totals, streamTextFn text) : w_(w), totals_(totals), text_(std::move(text)) {}
  bool line(std::string_view line) override {
    std::optional<std::string_view> payload = ssePayload(line);
    if (!payload) return true;
    if (*payload == "[DONE]") return false;
    std::string l(*payload);
    if (l.starts_with("say ")) text_(l.substr(4));
    if (l.starts_with("usage ")) {
      WireAnswer one = w_.decode(l).value();
      w_.addUsage(totals_, one.Usage);
    }
    lines_ += l + "\n";
    return true;
  }
  WireAnswer finish() override {
    WireAnswer a = w_.decode(lines_).value();
    a.Usage = nullptr;
    return a;
  }

 private:
  const lineWire& w_;
  Usage* totals_;
  streamTextFn text_;
  std::string lines_;
};

streamStyle lineStream(const lineWire& w) {
  return streamStyle{[](base::Json& body) { body["stream"] = true; },
                     [&w](Usage* totals, streamTextFn text) -> std::unique_ptr<streamReader> {
                       return std::make_unique<lineStreamReader>(w, totals, std::move(text));
                     }};
}

// Every event a run sends, kept in order.
class eventLog : public runSink {
 public:
  void send(StreamEvent ev) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(ev));
  }
  std::vector<StreamEvent> events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const StreamEvent& e : events()) out.push_back(e.Type);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<StreamEvent> events_;
};

enum class Form { kWhole, kStreamed };

std::string formName(const ::testing::TestParamInfo<Form>& info) {
  return info.param == Form::kWhole ? "Whole" : "Streamed";
}

// The switches of a protocol that differs from chat completions everywhere.
Wire::Switches unlikeChat() {
  Wire::Switches sw;
  sw.systemMessage = false;
  sw.lastTextAtLimit = false;
  sw.failedRoundKeepsCalls = false;
  return sw;
}

class LoopOverWire : public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override { ASSERT_TRUE(stub.Start().ok()); }

  bool streamed() const { return GetParam() == Form::kStreamed; }

  // An answer of these lines in the form under test.
  StubAnswer lines(const std::string& text) const {
    if (streamed()) {
      std::vector<std::string> data;
      for (std::string_view l : base::Split(text, "\n")) data.emplace_back(l);
      return StubAnswer::Events(data);
    }
    StubAnswer a;
    a.Body = text;
    a.ContentType = "text/plain";
    return a;
  }

  ClientOptions options() {
    ClientOptions o = stubOptions(stub);
    o.SystemPrompt = "be brief";
    o.OnMetric = rec.fn();
    return o;
  }
  // One run in the form under test. A streamed run's result is the one its
  // "done" event carries, and "done" (or nothing, when it failed) is last.
  Client::RunOutcome run(const Client& c, const lineWire& w, const Toolkit* tk,
                         const base::Context& ctx = base::Background()) {
    if (!streamed()) return coreOf(c).runLoop(ctx, w, nullptr, std::string("hi"), tk, {}, nullptr);
    events = std::make_unique<eventLog>();
    streamStyle style = lineStream(w);
    auto [res, err] = coreOf(c).runLoop(ctx, w, &style, std::string("hi"), tk, {}, events.get());
    std::vector<StreamEvent> evs = events->events();
    const bool done = !evs.empty() && evs.back().Type == "done";
    EXPECT_EQ(done, !err);
    for (size_t i = 0; i + 1 < evs.size(); ++i) EXPECT_NE(evs[i].Type, "done");
    if (done) return {*evs.back().Result, err};
    return {std::move(res), err};
  }

  OpenAIStub stub;
  Recorder rec;
  std::unique_ptr<eventLog> events;  // the last streamed run's events
};

TEST_P(LoopOverWire, ToolRoundThenFinalAnswer) {
  stub.Push(lines("say looking\ncall k1 add {\"a\":2,\"b\":3}\ncall k2 add {\"a\":1,\"b\":1}\nusage 10 2"));
  stub.Push(lines("say five\nsay  and two\nusage 20 4"));
  Toolkit tk;
  tk.Register(fnTool("add", [](const base::Json& a) { return std::to_string(a["a"].get<int>() + a["b"].get<int>()); }));
  auto c = CreateClient(options());
  lineWire w(unlikeChat());

  auto [res, err] = run(*c, w, &tk);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Status, "done");
  EXPECT_EQ(res.Text, "five and two");
  EXPECT_EQ(res.Turns, 2);
  EXPECT_EQ(res.Usage.PromptTokens, 30);
  EXPECT_EQ(res.Usage.TotalTokens, 36000);
  ASSERT_EQ(res.ToolCalls.size(), 2u);
  EXPECT_EQ(res.ToolCalls[0].Output, "5");
  EXPECT_EQ(res.ToolCalls[1].Output, "2");

  // The transcript holds the wire's shapes only; the system text is no message.
  std::vector<base::Json> want = {
      {{"role", "user"}, {"content", "hi"}},
      {{"role", "assistant"}, {"content", "looking"}, {"said", {"looking", "call add", "call add"}}},
      {{"role", "results"}, {"items", {{{"id", "k1"}, {"out", "5"}, {"parts", 0}}, {{"id", "k2"}, {"out", "2"}, {"parts", 0}}}}},
      {{"role", "assistant"}, {"content", "five and two"}, {"said", {"five", " and two"}}},
  };
  EXPECT_EQ(res.Messages, want);

  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Path, "/v1/lines");
    EXPECT_EQ(r.Header("X-Line-Key"), "local");
    EXPECT_EQ(r.Header("Authorization"), "");
    EXPECT_EQ(r.JsonBody()["system"], "be brief");
    EXPECT_EQ(r.JsonBody()["decls"], (base::Json{{{"tool", "add"}}}));
  }
  EXPECT_EQ(reqs[1].JsonBody()["messages"].size(), 3u);

  // The llm events carry the wire's token counts.
  auto llm = rec.of("llm");
  ASSERT_EQ(llm.size(), 2u);
  EXPECT_EQ(llm[0].PromptTokens, 10);
  EXPECT_EQ(llm[1].CompletionTokens, 4);

  // Streamed, every step has its event, in the order of the steps.
  if (streamed()) {
    std::vector<std::string> want = {"text",        "tool_call", "tool_call", "tool_result", "tool_result",
                                     "text",        "text",      "usage",     "done"};
    EXPECT_EQ(events->types(), want);
    std::vector<StreamEvent> evs = events->events();
    EXPECT_EQ(evs[0].Delta, "looking");
    EXPECT_EQ(evs[1].ID, "k1");
    EXPECT_EQ(evs[2].Args, (base::Json{{"a", 1}, {"b", 1}}));
    EXPECT_EQ(evs[4].Output, "2");
    EXPECT_EQ(evs[6].Delta, " and two");
    EXPECT_EQ(evs[7].Usage, evs[8].Usage);  // one copy of the totals
    EXPECT_EQ(evs[8].Usage->PromptTokens, 30);
    EXPECT_EQ(reqs[0].JsonBody()["stream"], true);
  }
}

// A round in which no call finished hands the wire no results to append:
// the partial transcript ends with the assistant message that made the call.
TEST_P(LoopOverWire, FailedRoundWithNoFinishedCallAppendsNoResults) {
  stub.Push(lines("say trying\ncall k1 boom {}"));
  Toolkit tk;
  tk.Register(rawTool("boom", [](const base::Json&, const ToolContext*) -> base::Result<ToolResult> {
    return base::Error::New("boom failed");
  }));
  auto c = CreateClient(options());
  lineWire w(unlikeChat());
  auto sink = std::make_shared<partialTranscript>();

  auto [res, err] = run(*c, w, &tk, withPartialSink(base::Background(), sink));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "boom failed");
  ASSERT_TRUE(sink->isSet());
  std::vector<base::Json> partial = sink->snapshot();
  ASSERT_EQ(partial.size(), 2u);
  EXPECT_EQ(partial.back()["role"], "assistant");
  if (streamed()) {
    EXPECT_EQ(events->types(), (std::vector<std::string>{"text", "tool_call"}));
  }
}

TEST_P(LoopOverWire, BeforeLLMReplacesTheDeclarationsForLaterTurns) {
  stub.Push(lines("call k1 add {}"));
  stub.Push(lines("say done"));
  Toolkit tk;
  tk.Register(fnTool("add", [](const base::Json&) { return "0"; }));
  ClientOptions o = options();
  o.Hooks = std::make_shared<Hooks>();
  std::vector<std::vector<base::OrderedJson>> seen;
  o.Hooks->BeforeLLM = [&seen](const base::Context&, const BeforeLLMEvent& ev) {
    seen.push_back(ev.Tools);
    std::optional<LLMOverride> ov;
    if (ev.Turn == 0) {
      ov.emplace();
      ov->Tools = std::vector<base::OrderedJson>{{{"tool", "narrowed"}}};
    }
    return base::Result<std::optional<LLMOverride>>(ov);
  };
  auto c = CreateClient(o);
  lineWire w(Wire::Switches{});

  auto [res, err] = run(*c, w, &tk);
  ASSERT_FALSE(err) << err.message();
  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].JsonBody()["decls"], (base::Json{{{"tool", "narrowed"}}}));
  EXPECT_EQ(reqs[1].JsonBody()["decls"], (base::Json{{{"tool", "narrowed"}}}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::vector<base::OrderedJson>{{{"tool", "add"}}}));  // built by the wire
  EXPECT_EQ(seen[1], (std::vector<base::OrderedJson>{{{"tool", "narrowed"}}}));
  // With the system switch on the system text is the first message and no body key.
  EXPECT_EQ(res.Messages.front(), (base::Json{{"role", "system"}, {"content", "be brief"}}));
  EXPECT_EQ(reqs[0].JsonBody()["system"], "");
}

TEST_P(LoopOverWire, PendingResultEndsTheRoundAtThatCall) {
  stub.Push(lines("call k1 add {}\ncall k2 ask {}\ncall k3 add {}"));
  Toolkit tk;
  tk.Register(fnTool("add", [](const base::Json&) { return "0"; }));
  tk.Register(rawTool("ask", [](const base::Json&, const ToolContext*) -> base::Result<ToolResult> {
    return Pending(Request{"q1", "question", "Which size?", "", {}, ""});
  }));
  auto c = CreateClient(options());
  lineWire w(unlikeChat());

  auto [res, err] = run(*c, w, &tk);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Status, "pending");
  ASSERT_TRUE(res.Pending.has_value());
  EXPECT_EQ(res.Pending->ID, "q1");
  EXPECT_EQ(res.Text, "Which size?");
  ASSERT_EQ(res.ToolCalls.size(), 2u);
  const base::Json& last = res.Messages.back();
  EXPECT_EQ(last["role"], "results");
  ASSERT_EQ(last["items"].size(), 2u);
  EXPECT_EQ(last["items"][1]["id"], "k2");
  EXPECT_EQ(stub.RequestCount(), 1u);
}

// The switches that order shared steps differently, each against both values.
TEST_P(LoopOverWire, SwitchesDecideTheLimitTextAndTheCallsOfAFailedRound) {
  struct Case {
    const char* name;
    bool on;
  };
  for (const Case& k : {Case{"on", true}, Case{"off", false}}) {
    SCOPED_TRACE(k.name);
    Wire::Switches sw;
    sw.lastTextAtLimit = k.on;
    sw.failedRoundKeepsCalls = k.on;
    lineWire w(sw);
    Toolkit tk;
    tk.Register(fnTool("add", [](const base::Json&) { return "0"; }));
    tk.Register(rawTool("boom", [](const base::Json&, const ToolContext*) -> base::Result<ToolResult> {
      return base::Error::New("boom failed");
    }));

    // Turn limit after a round whose assistant message had text.
    ClientOptions o = options();
    o.MaxTurns = 1;
    stub.Push(lines("say checking\ncall k1 add {}"));
    auto [res, err] = run(*CreateClient(o), w, &tk);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(res.Text, k.on ? "checking" : "");
    EXPECT_EQ(res.Status, k.on ? "done" : "incomplete");

    // A failed round: the finished result stays in the partial transcript;
    // the run metric counts the finished call only with the switch on.
    auto sink = std::make_shared<partialTranscript>();
    stub.Push(lines("call k1 add {}\ncall k2 boom {}"));
    auto [res2, err2] = run(*CreateClient(options()), w, &tk, withPartialSink(base::Background(), sink));
    ASSERT_TRUE(err2);
    EXPECT_EQ(err2.message(), "boom failed");
    auto runs = rec.of("run");
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back().ToolCalls, k.on ? 1 : 0);
    ASSERT_TRUE(sink->isSet());
    std::vector<base::Json> partial = sink->snapshot();
    ASSERT_FALSE(partial.empty());
    EXPECT_EQ(partial.back()["role"], "results");
    EXPECT_EQ(partial.back()["items"].size(), 1u);
  }
}

TEST_P(LoopOverWire, NudgeWithoutAnAssistantMessageDropsNothing) {
  stub.Push(lines("usage 1 0"));  // an empty answer: no text, no calls, no message
  stub.Push(lines("say here it is"));
  ClientOptions o = options();
  o.StopRecovery = true;
  auto c = CreateClient(o);
  lineWire w(unlikeChat());

  auto [res, err] = run(*c, w, nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Text, "here it is");
  ASSERT_EQ(res.Messages.size(), 3u);
  EXPECT_EQ(res.Messages[0], (base::Json{{"role", "user"}, {"content", "hi"}}));  // the input survives the nudge
  EXPECT_EQ(res.Messages[1]["role"], "user");
  EXPECT_EQ(res.Messages[2]["role"], "assistant");
}

TEST_P(LoopOverWire, NoAnswerEndsTheRunDone) {
  stub.Push(lines("none\nusage 3 0"));
  auto c = CreateClient(options());
  lineWire w(unlikeChat());
  auto [res, err] = run(*c, w, nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Status, "done");
  EXPECT_EQ(res.Text, "");
  EXPECT_EQ(res.Usage.PromptTokens, 3);
}

INSTANTIATE_TEST_SUITE_P(Forms, LoopOverWire, ::testing::Values(Form::kWhole, Form::kStreamed), formName);

}  // namespace
}  // namespace corvantix
