// The ends of a run: token counting, files, results and their events.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "corvantix/client.h"
#include "corvantix/internal/client_core.h"
#include "corvantix/wire/provider_request.h"
#include "corvantix/run/run_end.h"
#include "tests/corvantix/run/run_test_util.h"

namespace corvantix {
namespace {

using runtest::Recorder;

TEST(RunEnd, UsagePerStyle) {
  struct Case {
    const char* name;
    std::string style;
    base::Json usage;
    int64_t prompt, completion, total, cacheRead, cacheWrite;
  };
  const std::vector<Case> cases = {
      {"openai without total", "openai", {{"prompt_tokens", 10}, {"completion_tokens", 5}}, 10, 5, 15, 0, 0},
      {"openai total 0 counts the sum", "", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 0}}, 10, 5, 15, 0, 0},
      {"openai total as sent", "openai", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 40}}, 10, 5, 40, 0, 0},
      {"openai cached tokens", "openai",
       {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"prompt_tokens_details", {{"cached_tokens", 7}}}}, 10, 5, 15, 7, 0},
      {"floats are cut", "openai", {{"prompt_tokens", 10.9}, {"completion_tokens", 2.2}}, 10, 2, 12, 0, 0},
      {"non-numbers count 0", "openai", {{"prompt_tokens", "10"}, {"completion_tokens", nullptr}}, 0, 0, 0, 0, 0},
      {"anthropic", "anthropic",
       {{"input_tokens", 8}, {"output_tokens", 3}, {"cache_read_input_tokens", 4}, {"cache_creation_input_tokens", 2},
        {"total_tokens", 99}},
       8, 3, 11, 4, 2},
      {"anthropic names only for anthropic", "openai", {{"input_tokens", 8}, {"output_tokens", 3}}, 0, 0, 0, 0, 0},
      {"no usage object", "openai", nullptr, 0, 0, 0, 0, 0},
      {"usage not an object", "openai", base::Json::array({1, 2}), 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [p, cpl] = perCall(c.usage, c.style);
    EXPECT_EQ(p, c.prompt);
    EXPECT_EQ(cpl, c.completion);
    Usage u{1, 1, 1, 1, 1};  // adds to what is there
    addUsage(&u, c.usage, c.style);
    EXPECT_EQ(u.PromptTokens, 1 + c.prompt);
    EXPECT_EQ(u.CompletionTokens, 1 + c.completion);
    EXPECT_EQ(u.TotalTokens, 1 + c.total);
    EXPECT_EQ(u.CacheReadTokens, 1 + c.cacheRead);
    EXPECT_EQ(u.CacheWriteTokens, 1 + c.cacheWrite);
  }
}

TEST(RunEnd, UsageBeyondInt64IsHeldAtItsEnds) {
  // A service may send any number; neither reading nor adding may overflow.
  const int64_t top = std::numeric_limits<int64_t>::max();
  auto [p, c] = perCall({{"input_tokens", 7.7e77}, {"output_tokens", -7.7e77}}, "anthropic");
  EXPECT_EQ(p, top);
  EXPECT_EQ(c, std::numeric_limits<int64_t>::min());
  Usage u{top - 1, 0, top - 1, top - 1, 0};
  addUsage(&u, {{"input_tokens", 5}, {"output_tokens", 1}, {"cache_read_input_tokens", 9.9e30}}, "anthropic");
  EXPECT_EQ(u.PromptTokens, top);
  EXPECT_EQ(u.TotalTokens, top);
  EXPECT_EQ(u.CacheReadTokens, top);
  Usage o{0, 0, top, 0, 0};
  addUsage(&o, {{"prompt_tokens", top}, {"completion_tokens", top}}, "openai");
  EXPECT_EQ(o.TotalTokens, top) << "the sum of the two is held too";
}

ToolCall callWithParts() {
  ToolCall c;
  c.Name = "render";
  c.callID = "call-9";
  ContentPart img{"image", "", "image/png", "iVBORw0KGgo=", "", "chart.png", {}, "/tmp/chart.png"};
  c.Parts = {corvantix::Text("a chart"), img};
  return c;
}

TEST(RunEnd, FilesComeFromNonTextParts) {
  ToolCall plain;
  plain.Name = "t";
  std::vector<RunFile> files = runFiles({plain, callWithParts()});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].Type, "image");
  EXPECT_EQ(files[0].MimeType, "image/png");
  EXPECT_EQ(files[0].Data, "iVBORw0KGgo=");
  EXPECT_EQ(files[0].Name, "chart.png");
  EXPECT_EQ(files[0].Path, "/tmp/chart.png");
  EXPECT_EQ(files[0].From, "render");
  EXPECT_EQ(files[0].CallID, "call-9");
}

TEST(RunEnd, ResultsOfTheEnds) {
  Recorder rec;
  ClientOptions o;
  o.OnMetric = rec.fn();
  o.TimeoutMs = 250;
  auto c = CreateClient(o);
  auto start = clientCore::Clock::now();
  std::vector<base::Json> msgs = {{{"role", "user"}, {"content", "q"}}};
  Usage u{3, 4, 7, 0, 0};

  RunResult done = coreOf(*c).endRun("m1", start, "answer", 2, msgs, {callWithParts()}, u);
  EXPECT_EQ(done.Status, "done");
  EXPECT_EQ(done.Limit, "");
  EXPECT_EQ(done.Text, "answer");
  EXPECT_EQ(done.Turns, 2);
  EXPECT_EQ(done.ToolCallCount, 1);
  EXPECT_EQ(done.Files.size(), 1u);
  EXPECT_EQ(done.Model, "m1");
  EXPECT_EQ(done.Messages, msgs);

  EXPECT_EQ(coreOf(*c).endRunExhausted("m1", start, "", 10, msgs, {}, u).Status, "incomplete");
  EXPECT_EQ(coreOf(*c).endRunExhausted("m1", start, "", 10, msgs, {}, u).Limit, "maxTurns");
  RunResult withText = coreOf(*c).endRunExhausted("m1", start, "last words", 10, msgs, {}, u);
  EXPECT_EQ(withText.Status, "done");
  EXPECT_EQ(withText.Limit, "");

  size_t before = rec.events().size();
  auto [timedOut, err] = coreOf(*c).timedOutRun("m2", msgs, {callWithParts()}, 1, u);
  EXPECT_EQ(rec.events().size(), before);  // the error event was emitted before
  EXPECT_EQ(timedOut.Status, "incomplete");
  EXPECT_EQ(timedOut.Limit, "timeout");
  EXPECT_EQ(timedOut.Text, "");
  EXPECT_EQ(timedOut.Files.size(), 1u);
  EXPECT_EQ(timedOut.Usage.TotalTokens, 7);
  EXPECT_EQ(err.message(), "run timeout after 250ms");
  ASSERT_NE(err.As<RunTimeoutError>(), nullptr);

  auto runs = rec.of("run");
  ASSERT_EQ(runs.size(), 4u);  // endRun and three endRunExhausted
  EXPECT_EQ(runs[0].Model, "m1");
  EXPECT_EQ(runs[0].Turns, 2);
  EXPECT_EQ(runs[0].ToolCalls, 1);
  EXPECT_EQ(runs[0].TotalTokens, 7);
  EXPECT_EQ(runs[0].Error, "");
}

TEST(RunEnd, EventsReachTheRegistryThenOnMetric) {
  Recorder rec;
  ClientOptions o;
  o.OnMetric = rec.fn();
  auto c = CreateClient(o);
  auto start = clientCore::Clock::now();
  coreOf(*c).emitLLM("gpt", "ok", start, 12, 3);
  coreOf(*c).emitRunError("gpt", start, {}, 1, Usage{0, 0, 9, 0, 0}, base::Error::New("boom"));
  auto ev = rec.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].Event, "llm");
  EXPECT_EQ(ev[0].Status, "ok");
  EXPECT_EQ(ev[0].PromptTokens, 12);
  EXPECT_EQ(ev[0].CompletionTokens, 3);
  EXPECT_EQ(ev[1].Event, "run");
  EXPECT_EQ(ev[1].Error, "boom");
  EXPECT_EQ(ev[1].TotalTokens, 9);
  std::string text = c->Metrics();
  EXPECT_NE(text.find(R"(corvantix_llm_requests_total{model="gpt",status="ok"} 1)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(corvantix_run_errors_total{model="gpt"} 1)"), std::string::npos) << text;
  EXPECT_NE(c->ConversationStore(), nullptr);
}

TEST(RunEnd, DeadlineAndTimeout) {
  struct Case {
    const char* name;
    int timeoutMs;
    bool expire;
    bool withErr;
    bool want;
  };
  const Case cases[] = {
      {"past the deadline with an error", 20, true, true, true},
      {"past the deadline without an error", 20, true, false, false},
      {"error before the deadline", 10000, false, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ClientOptions o;
    o.TimeoutMs = k.timeoutMs;
    auto c = CreateClient(o);
    auto [ctx, release] = coreOf(*c).withDeadline(base::Background());
    ASSERT_TRUE(ctx.Deadline().has_value());
    if (k.expire) ctx.Wait();
    EXPECT_EQ(coreOf(*c).isRunTimeout(ctx, k.withErr ? base::Error::New("x") : base::Error()), k.want);
    release();
  }
  // Without TimeoutMs there is no deadline, and a cancelled context is no time-out.
  auto c = CreateClient(ClientOptions{});
  auto [ctx, release] = coreOf(*c).withDeadline(base::Background());
  EXPECT_FALSE(ctx.Deadline().has_value());
  release();
  auto [cctx, cancel] = base::WithCancel(base::Background());
  cancel();
  ClientOptions o;
  o.TimeoutMs = 50;
  EXPECT_FALSE(coreOf(*CreateClient(o)).isRunTimeout(cctx, base::Error::New("x")));
}

}  // namespace
}  // namespace corvantix
