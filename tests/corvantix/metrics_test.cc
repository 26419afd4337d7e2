/*
 * Feeds hand-built events to a metrics registry and compares the text that render() returns with
 * exact strings. The small builders make the three kinds of event the registry counts, record()
 * adds them to its series, and linesWith cuts the rendered text down to the lines a case is about.
 * Counts add up for as long as a registry lives, so each test builds its own. The last two tests
 * send rendered text through the shell to outside Prometheus tools, and are skipped where the
 * tool's program is absent.
 */
#include "corvantix/metrics.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/shell.h"
#include "tests/common/temp_dir.h"

namespace corvantix {
namespace {

// The whole text of a registry that has recorded nothing: a HELP and a TYPE line for each family
// and no samples. Comparisons are on the full string, so the order of the families is part of what
// is expected.
const char* kEmpty =
    "# HELP corvantix_llm_requests_total Total LLM requests.\n"
    "# TYPE corvantix_llm_requests_total counter\n"
    "# HELP corvantix_llm_tokens_total Total tokens, by type.\n"
    "# TYPE corvantix_llm_tokens_total counter\n"
    "# HELP corvantix_llm_request_duration_seconds LLM request duration in seconds.\n"
    "# TYPE corvantix_llm_request_duration_seconds histogram\n"
    "# HELP corvantix_tool_calls_total Total tool calls.\n"
    "# TYPE corvantix_tool_calls_total counter\n"
    "# HELP corvantix_tool_duration_seconds Tool execution duration in seconds.\n"
    "# TYPE corvantix_tool_duration_seconds histogram\n"
    "# HELP corvantix_run_errors_total Total run errors.\n"
    "# TYPE corvantix_run_errors_total counter\n";

// The token counts default to zero, so a case about requests or durations can leave them out.
// Durations go in as milliseconds but are rendered in seconds, so 1200 comes out as 1.2.
MetricEvent llm(std::string model, std::string status, int64_t ms, int p = 0, int c = 0) {
  MetricEvent e;
  e.Event = "llm";
  e.Model = std::move(model);
  e.Status = std::move(status);
  e.Ms = ms;
  e.PromptTokens = p;
  e.CompletionTokens = c;
  return e;
}

// The two flags sit side by side and swap without a compile error: isError comes first, then
// pending. Each ends up as its own label with the text true or false.
MetricEvent tool(std::string name, std::string source, int64_t ms, bool isError, bool pending) {
  MetricEvent e;
  e.Event = "tool";
  e.Tool = std::move(name);
  e.Source = std::move(source);
  e.Ms = ms;
  e.IsError = isError;
  e.Pending = pending;
  return e;
}

// An empty error stands for a run that went well, which adds no series. A non-empty one adds one
// to the error count of its model.
MetricEvent run(std::string model, std::string error) {
  MetricEvent e;
  e.Event = "run";
  e.Model = std::move(model);
  e.Error = std::move(error);
  // These values must leave no trace in the output. In the scripted test the token series stay at
  // 10 and 3 although two runs carry a total of 99.
  e.Turns = 3;
  e.ToolCalls = 2;
  e.TotalTokens = 99;
  return e;
}

// The lines of `text` that start with `prefix`, joined with newlines.
std::string linesWith(const std::string& text, const std::string& prefix) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Searching backwards from position 0 can only match at the very start, so this is a
    // starts-with test. The newline is put back on each kept line, so a non-empty result ends in
    // one.
    if (line.rfind(prefix, 0) == 0) out += line + "\n";
    // Steps over the newline. After an unterminated last line this lands past the end, which stops
    // the loop.
    start = end + 1;
  }
  return out;
}

using Ran = testshell::ShellResult;

// Runs `cmd` through the shell with `input` on its standard input.
Ran runWithInput(const std::string& cmd, const std::string& input) {
  // Declared outside the inner block so that the folder object is still alive while the command
  // reads from it.
  vendara_test::TempDir folder;
  const std::string path = folder.str("input");
  {
    // The inner block destroys the stream, which flushes and closes the file before the shell
    // opens it. Without that the command could read short or empty input.
    std::ofstream f(path, std::ios::binary);
    f << input;
  }
  // The redirection goes at the end, so it binds to the last command in `cmd`.
  Ran r = testshell::RunShell(cmd + " < " + path);
  // An ASSERT macro returns without a value and would not compile in a function that returns one,
  // so a failure is only recorded here and the caller goes on to check the status.
  EXPECT_TRUE(r.ran);
  return r;
}

TEST(Metrics, NewRegistryRendersTheSixHeadersOnly) {
  auto reg = newMetricsRegistry();
  EXPECT_EQ(reg->render(), kEmpty);
}

// Compares the complete output for a mix of events, which fixes what the narrower tests leave
// open: family order, label order and the sorting of series. Here "error" is listed before "ok"
// and "lookup" before "search", although they were recorded the other way round.
TEST(Metrics, ScriptedEventsRenderExactly) {
  metricsRegistry reg;
  reg.record(llm("local", "ok", 1200, 10, 3));
  // Its 50 ms still enter the histogram, which is why the sum is 1.2 + 0.05 = 1.25 and the count
  // is 2.
  reg.record(llm("local", "error", 50, 7, 7));  // failed: no tokens
  // One millisecond above the largest finite bound of 60 seconds, so only the +Inf bucket counts
  // it.
  reg.record(tool("search", "builtin", 60001, false, false));
  // Exactly on the 0.25 bound, which already counts it.
  reg.record(tool("lookup", "custom", 250, true, false));
  reg.record(run("local", ""));  // no error: nothing
  reg.record(run("local", "corvantix: boom"));
  // The model is set to show that an unknown kind leaves no series behind, not even one labelled
  // "x".
  MetricEvent other;
  other.Event = "bogus";
  other.Model = "x";
  reg.record(other);  // unknown events are ignored

  // Buckets are cumulative, each holding all the durations up to its bound. For "local" the 50 ms
  // request counts from 0.05 on and the 1200 ms one joins at 2.5, so the values are 1 up to the
  // bound 1 and 2 after it. The +Inf bucket equals the count line.
  const std::string want =
      "# HELP corvantix_llm_requests_total Total LLM requests.\n"
      "# TYPE corvantix_llm_requests_total counter\n"
      "corvantix_llm_requests_total{model=\"local\",status=\"error\"} 1\n"
      "corvantix_llm_requests_total{model=\"local\",status=\"ok\"} 1\n"
      "# HELP corvantix_llm_tokens_total Total tokens, by type.\n"
      "# TYPE corvantix_llm_tokens_total counter\n"
      "corvantix_llm_tokens_total{type=\"completion\"} 3\n"
      "corvantix_llm_tokens_total{type=\"prompt\"} 10\n"
      "# HELP corvantix_llm_request_duration_seconds LLM request duration in seconds.\n"
      "# TYPE corvantix_llm_request_duration_seconds histogram\n"
      "corvantix_llm_request_duration_seconds_bucket{model=\"local\",le=\"0.05\"} 1\n"
      "corvantix_llm_request_duration_seconds_bucket{model=\"local\",le=\"0.1\"} 1\n"
      "corvantix_llm_request_duration_seconds_bucket{model=\"local\",le=\"0.25\"} 1\n"
      "corvantix_llm_request_duration_seconds_bucket{model=\"local\",le=\"0.5\"} 1\n"
      "corvantix_llm_request_duration_seconds_bucket{model=\"local\",le=\"1\"} 1\n"
      "corvantix_llm_request_duration_seconds_bucket{model=\"local\",le=\"2.5\"} 2\n"
      "corvantix_llm_request_duration_seconds_bucket{model=\"local\",le=\"5\"} 2\n"
      "corvantix_llm_request_duration_seconds_bucket{model=\"local\",le=\"10\"} 2\n"
      "corvantix_llm_request_duration_seconds_bucket{model=\"local\",le=\"30\"} 2\n"
      "corvantix_llm_request_duration_seconds_bucket{model=\"local\",le=\"60\"} 2\n"
      "corvantix_llm_request_duration_seconds_bucket{model=\"local\",le=\"+Inf\"} 2\n"
      "corvantix_llm_request_duration_seconds_sum{model=\"local\"} 1.25\n"
      "corvantix_llm_request_duration_seconds_count{model=\"local\"} 2\n"
      "# HELP corvantix_tool_calls_total Total tool calls.\n"
      "# TYPE corvantix_tool_calls_total counter\n"
      "corvantix_tool_calls_total{tool=\"lookup\",source=\"custom\",is_error=\"true\",pending=\"false\"} 1\n"
      "corvantix_tool_calls_total{tool=\"search\",source=\"builtin\",is_error=\"false\",pending=\"false\"} 1\n"
      "# HELP corvantix_tool_duration_seconds Tool execution duration in seconds.\n"
      "# TYPE corvantix_tool_duration_seconds histogram\n"
      "corvantix_tool_duration_seconds_bucket{tool=\"lookup\",le=\"0.05\"} 0\n"
      "corvantix_tool_duration_seconds_bucket{tool=\"lookup\",le=\"0.1\"} 0\n"
      "corvantix_tool_duration_seconds_bucket{tool=\"lookup\",le=\"0.25\"} 1\n"
      "corvantix_tool_duration_seconds_bucket{tool=\"lookup\",le=\"0.5\"} 1\n"
      "corvantix_tool_duration_seconds_bucket{tool=\"lookup\",le=\"1\"} 1\n"
      "corvantix_tool_duration_seconds_bucket{tool=\"lookup\",le=\"2.5\"} 1\n"
      "corvantix_tool_duration_seconds_bucket{tool=\"lookup\",le=\"5\"} 1\n"
      "corvantix_tool_duration_seconds_bucket{tool=\"lookup\",le=\"10\"} 1\n"
      "corvantix_tool_duration_seconds_bucket{tool=\"lookup\",le=\"30\"} 1\n"
      "corvantix_tool_duration_seconds_bucket{tool=\"lookup\",le=\"60\"} 1\n"
      "corvantix_tool_duration_seconds_bucket{tool=\"lookup\",le=\"+Inf\"} 1\n"
      "corvantix_tool_duration_seconds_sum{tool=\"lookup\"} 0.25\n"
      "corvantix_tool_duration_seconds_count{tool=\"lookup\"} 1\n"
      "corvantix_tool_duration_seconds_bucket{tool=\"search\",le=\"0.05\"} 0\n"
      "corvantix_tool_duration_seconds_bucket{tool=\"search\",le=\"0.1\"} 0\n"
      "corvantix_tool_duration_seconds_bucket{tool=\"search\",le=\"0.25\"} 0\n"
      "corvantix_tool_duration_seconds_bucket{tool=\"search\",le=\"0.5\"} 0\n"
      "corvantix_tool_duration_seconds_bucket{tool=\"search\",le=\"1\"} 0\n"
      "corvantix_tool_duration_seconds_bucket{tool=\"search\",le=\"2.5\"} 0\n"
      "corvantix_tool_duration_seconds_bucket{tool=\"search\",le=\"5\"} 0\n"
      "corvantix_tool_duration_seconds_bucket{tool=\"search\",le=\"10\"} 0\n"
      "corvantix_tool_duration_seconds_bucket{tool=\"search\",le=\"30\"} 0\n"
      "corvantix_tool_duration_seconds_bucket{tool=\"search\",le=\"60\"} 0\n"
      "corvantix_tool_duration_seconds_bucket{tool=\"search\",le=\"+Inf\"} 1\n"
      "corvantix_tool_duration_seconds_sum{tool=\"search\"} 60.001\n"
      "corvantix_tool_duration_seconds_count{tool=\"search\"} 1\n"
      "# HELP corvantix_run_errors_total Total run errors.\n"
      "# TYPE corvantix_run_errors_total counter\n"
      "corvantix_run_errors_total{model=\"local\"} 1\n";
  EXPECT_EQ(reg.render(), want);
}

// With a single duration the step is easy to see: 1.2 seconds is above the bound 1 and below 2.5,
// so the values turn from 0 to 1 there and stay 1.
TEST(Metrics, OneOkRequestFillsTheBucketsFromItsDuration) {
  metricsRegistry reg;
  reg.record(llm("local", "ok", 1200, 10, 3));
  const std::string name = "corvantix_llm_request_duration_seconds";
  // The HELP and TYPE lines start with a hash sign, so this prefix leaves just the bucket, sum and
  // count lines.
  EXPECT_EQ(linesWith(reg.render(), name + "_"),
            name + "_bucket{model=\"local\",le=\"0.05\"} 0\n" +
            name + "_bucket{model=\"local\",le=\"0.1\"} 0\n" +
            name + "_bucket{model=\"local\",le=\"0.25\"} 0\n" +
            name + "_bucket{model=\"local\",le=\"0.5\"} 0\n" +
            name + "_bucket{model=\"local\",le=\"1\"} 0\n" +
            name + "_bucket{model=\"local\",le=\"2.5\"} 1\n" +
            name + "_bucket{model=\"local\",le=\"5\"} 1\n" +
            name + "_bucket{model=\"local\",le=\"10\"} 1\n" +
            name + "_bucket{model=\"local\",le=\"30\"} 1\n" +
            name + "_bucket{model=\"local\",le=\"60\"} 1\n" +
            name + "_bucket{model=\"local\",le=\"+Inf\"} 1\n" +
            name + "_sum{model=\"local\"} 1.2\n" +
            name + "_count{model=\"local\"} 1\n");
}

// Tests values on a bound and one millisecond above it: 50 ms still belongs to 0.05, while 51 ms
// first counts in 0.1.
TEST(Metrics, BucketBoundariesAreInclusive) {
  struct Case {
    int64_t ms;
    std::string firstBucket;  // the smallest bound that counts it
  };
  const std::vector<Case> cases = {
      {0, "0.05"},    {50, "0.05"}, {51, "0.1"}, {100, "0.1"}, {1000, "1"},
      {1001, "2.5"},  {60000, "60"}, {60001, "+Inf"},
  };
  for (const auto& c : cases) {
    // A fresh registry for each case holds one duration, so a bucket can only be 0 or 1 and the
    // last character of its line is the whole value.
    metricsRegistry reg;
    reg.record(tool("t", "custom", c.ms, false, false));
    std::string text = reg.render();
    std::string buckets = linesWith(text, "corvantix_tool_duration_seconds_bucket");
    // Every bucket line before the first counting one holds 0, the rest 1.
    bool reached = false;
    size_t start = 0;
    while (start < buckets.size()) {
      // linesWith ends each line with a newline, so this search finds one as long as the loop
      // runs.
      size_t end = buckets.find('\n', start);
      std::string line = buckets.substr(start, end - start);
      // The label name and both quotes make this a match on the whole bound, so "1" is not found
      // inside "0.1" or "10".
      if (line.find("le=\"" + c.firstBucket + "\"") != std::string::npos) reached = true;
      // The flag is updated before this check, so the line of the first counting bucket must
      // itself show 1. It is never cleared, so the later ones must too.
      EXPECT_EQ(line.back(), reached ? '1' : '0') << c.ms << " ms: " << line;
      start = end + 1;
    }
    // Catches empty output or a missing bound, where the loop alone would pass on zeros or on no
    // lines.
    EXPECT_TRUE(reached) << c.ms;
  }
}

// The sum is expected with the fewest digits that read back as the same double, and in exponent
// form once it is large: 123456 seconds is written plainly, a million seconds as 1e+06.
TEST(Metrics, SumIsWrittenAsShortestFloat) {
  struct Case {
    std::vector<int64_t> ms;
    std::string sum;
  };
  // The pair 100 and 200 shows the order of the arithmetic. Each duration becomes seconds before
  // it is added, and 0.1 + 0.2 in doubles gives 0.30000000000000004. Adding the milliseconds first
  // and dividing 300 by 1000 would give 0.3.
  const std::vector<Case> cases = {
      {{350}, "0.35"},
      {{1200}, "1.2"},
      {{123456000}, "123456"},
      {{1000000000}, "1e+06"},
      {{100, 200}, "0.30000000000000004"},
      {{0}, "0"},
  };
  for (const auto& c : cases) {
    metricsRegistry reg;
    for (auto ms : c.ms) reg.record(tool("t", "custom", ms, false, false));
    EXPECT_EQ(linesWith(reg.render(), "corvantix_tool_duration_seconds_sum"),
              "corvantix_tool_duration_seconds_sum{tool=\"t\"} " + c.sum + "\n");
  }
}

TEST(Metrics, FailedRequestCountsButAddsNoTokens) {
  metricsRegistry reg;
  reg.record(llm("m", "error", 10, 100, 200));
  std::string text = reg.render();
  EXPECT_EQ(linesWith(text, "corvantix_llm_requests_total{"),
            "corvantix_llm_requests_total{model=\"m\",status=\"error\"} 1\n");
  // The token lines are absent, not zero: a failed request does not even create the series.
  EXPECT_EQ(linesWith(text, "corvantix_llm_tokens_total{"), "");
  EXPECT_EQ(linesWith(text, "corvantix_llm_request_duration_seconds_count"),
            "corvantix_llm_request_duration_seconds_count{model=\"m\"} 1\n");
}

// Each event differs from the one before it in one label only, and the
// round is made twice: every series counts exactly its own events.
TEST(Metrics, EventsDifferingInOneLabelCountApart) {
  metricsRegistry reg;
  for (int round = 0; round < 2; ++round) {
    reg.record(llm("m", "ok", 10, 1, 1));
    reg.record(llm("m", "error", 20));
    reg.record(llm("n", "error", 30));
    reg.record(tool("t", "custom", 1, false, false));
    reg.record(tool("t", "builtin", 1, false, false));
    reg.record(tool("t", "builtin", 1, true, false));
    reg.record(tool("t", "builtin", 1, true, true));
    reg.record(tool("u", "builtin", 1, true, true));
  }
  std::string text = reg.render();
  // Series are sorted by their labels, so both "m" lines come before "n", and "error" before "ok".
  EXPECT_EQ(linesWith(text, "corvantix_llm_requests_total{"),
            "corvantix_llm_requests_total{model=\"m\",status=\"error\"} 2\n"
            "corvantix_llm_requests_total{model=\"m\",status=\"ok\"} 2\n"
            "corvantix_llm_requests_total{model=\"n\",status=\"error\"} 2\n");
  // The duration histogram is keyed by model alone, so the ok and error requests of "m" share one:
  // 2 events in 2 rounds make 4.
  EXPECT_EQ(linesWith(text, "corvantix_llm_request_duration_seconds_count"),
            "corvantix_llm_request_duration_seconds_count{model=\"m\"} 4\n"
            "corvantix_llm_request_duration_seconds_count{model=\"n\"} 2\n");
  // Only the first event of a round is ok and carries tokens, so each type gains 1 per round.
  EXPECT_EQ(linesWith(text, "corvantix_llm_tokens_total{"),
            "corvantix_llm_tokens_total{type=\"completion\"} 2\n"
            "corvantix_llm_tokens_total{type=\"prompt\"} 2\n");
  EXPECT_EQ(linesWith(text, "corvantix_tool_calls_total{"),
            "corvantix_tool_calls_total{tool=\"t\",source=\"builtin\",is_error=\"false\",pending=\"false\"} 2\n"
            "corvantix_tool_calls_total{tool=\"t\",source=\"builtin\",is_error=\"true\",pending=\"false\"} 2\n"
            "corvantix_tool_calls_total{tool=\"t\",source=\"builtin\",is_error=\"true\",pending=\"true\"} 2\n"
            "corvantix_tool_calls_total{tool=\"t\",source=\"custom\",is_error=\"false\",pending=\"false\"} 2\n"
            "corvantix_tool_calls_total{tool=\"u\",source=\"builtin\",is_error=\"true\",pending=\"true\"} 2\n");
  // The tool histogram ignores source and both flags. Four events per round name "t", which makes
  // 8, and one names "u", which makes 2.
  EXPECT_EQ(linesWith(text, "corvantix_tool_duration_seconds_count"),
            "corvantix_tool_duration_seconds_count{tool=\"t\"} 8\n"
            "corvantix_tool_duration_seconds_count{tool=\"u\"} 2\n");
}

TEST(Metrics, CountsAccumulateAcrossEvents) {
  metricsRegistry reg;
  reg.record(llm("m", "ok", 10, 5, 1));
  reg.record(llm("m", "ok", 10, 7, 2));
  reg.record(llm("n", "ok", 10, 1, 1));
  reg.record(tool("t", "custom", 1, false, true));
  reg.record(tool("t", "custom", 1, false, true));
  // The error texts differ but share one series, because the text is not a label.
  reg.record(run("m", "e1"));
  reg.record(run("m", "e2"));
  std::string text = reg.render();
  EXPECT_EQ(linesWith(text, "corvantix_llm_requests_total{"),
            "corvantix_llm_requests_total{model=\"m\",status=\"ok\"} 2\n"
            "corvantix_llm_requests_total{model=\"n\",status=\"ok\"} 1\n");
  // Tokens have no model label, so "m" and "n" are added together: prompt 5 + 7 + 1 = 13,
  // completion 1 + 2 + 1 = 4.
  EXPECT_EQ(linesWith(text, "corvantix_llm_tokens_total{"),
            "corvantix_llm_tokens_total{type=\"completion\"} 4\n"
            "corvantix_llm_tokens_total{type=\"prompt\"} 13\n");
  EXPECT_EQ(linesWith(text, "corvantix_tool_calls_total{"),
            "corvantix_tool_calls_total{tool=\"t\",source=\"custom\",is_error=\"false\","
            "pending=\"true\"} 2\n");
  EXPECT_EQ(linesWith(text, "corvantix_run_errors_total{"),
            "corvantix_run_errors_total{model=\"m\"} 2\n");
}

TEST(Metrics, NegativeTokenCountsDoNotWrapTheCounter) {
  metricsRegistry reg;
  // A negative count adds nothing. The prompt series still appears with 0, since the request was
  // ok, and the valid completion count in the same event is kept.
  reg.record(llm("m", "ok", 10, -5, 4));
  EXPECT_EQ(linesWith(reg.render(), "corvantix_llm_tokens_total{"),
            "corvantix_llm_tokens_total{type=\"completion\"} 4\n"
            "corvantix_llm_tokens_total{type=\"prompt\"} 0\n");
}

TEST(Metrics, LabelValuesAreEscaped) {
  // The input holds one backslash, one quote and one real newline. Each comes out as two
  // characters: a backslash followed by a backslash, a quote or the letter n.
  EXPECT_EQ(escapeLabel("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
  EXPECT_EQ(escapeLabel("plain"), "plain");
  // Pairs keep the order they are given in, are joined by commas without a trailing one, and have
  // their values escaped.
  EXPECT_EQ(labelStr({{"a", "x"}, {"b", "y\"z"}}), "a=\"x\",b=\"y\\\"z\"");
  EXPECT_EQ(labelStr({}), "");

  metricsRegistry reg;
  // The three names differ in a single special character and must remain three separate series.
  reg.record(llm("q\"m", "ok", 10, 1, 1));
  reg.record(llm("q\\m", "ok", 10, 1, 1));
  reg.record(llm("q\nm", "ok", 10, 1, 1));
  reg.record(run("q\"m", "x"));
  std::string text = reg.render();
  // The order is that of the escaped text, where the character after the backslash decides: quote,
  // backslash, then n. Sorting the raw names would put the newline first.
  EXPECT_EQ(linesWith(text, "corvantix_llm_requests_total{"),
            "corvantix_llm_requests_total{model=\"q\\\"m\",status=\"ok\"} 1\n"
            "corvantix_llm_requests_total{model=\"q\\\\m\",status=\"ok\"} 1\n"
            "corvantix_llm_requests_total{model=\"q\\nm\",status=\"ok\"} 1\n");
  EXPECT_EQ(linesWith(text, "corvantix_llm_request_duration_seconds_count"),
            "corvantix_llm_request_duration_seconds_count{model=\"q\\\"m\"} 1\n"
            "corvantix_llm_request_duration_seconds_count{model=\"q\\\\m\"} 1\n"
            "corvantix_llm_request_duration_seconds_count{model=\"q\\nm\"} 1\n");
  EXPECT_EQ(linesWith(text, "corvantix_run_errors_total{"),
            "corvantix_run_errors_total{model=\"q\\\"m\"} 1\n");
  // No raw newline leaks into the text: every line is a header or a series.
  EXPECT_EQ(text.find("\nm"), std::string::npos);
}

// Eight threads write to the same series, so a lost update shows up as a total below 8 x 500 =
// 4000.
TEST(Metrics, ConcurrentRecordsAreAllCounted) {
  metricsRegistry reg;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&reg] {
      for (int i = 0; i < 500; i++) {
        reg.record(llm("m", "ok", 1, 1, 2));
        // Rendering five times per thread mixes reads with the writes of the others. The text is
        // dropped, since its counts depend on timing.
        if (i % 100 == 0) (void)reg.render();
      }
    });
  }
  // All threads must finish before the final render, or the totals would be incomplete. Destroying
  // a thread that was not joined would also end the program.
  for (auto& th : threads) th.join();
  std::string text = reg.render();
  EXPECT_EQ(linesWith(text, "corvantix_llm_requests_total{"),
            "corvantix_llm_requests_total{model=\"m\",status=\"ok\"} 4000\n");
  EXPECT_EQ(linesWith(text, "corvantix_llm_tokens_total{"),
            "corvantix_llm_tokens_total{type=\"completion\"} 8000\n"
            "corvantix_llm_tokens_total{type=\"prompt\"} 4000\n");
}

// A registry with every kind of series, names needing escapes included.
std::string richText() {
  // The Python test below lists the samples of these events one by one, so a change here needs the
  // same change there.
  metricsRegistry reg;
  reg.record(llm("local", "ok", 1200, 10, 3));
  // This name contains a quote, a backslash and a newline, the three characters that get escaped.
  reg.record(llm("we\"ird\\mo\ndel", "error", 40));
  reg.record(tool("search", "builtin", 60001, false, false));
  reg.record(tool("ask", "custom", 5, true, true));
  reg.record(run("local", "failed"));
  return reg.render();
}

TEST(Metrics, PromtoolAcceptsTheText) {
  // The path checked is the one run later, so the search path plays no part. The skip also returns
  // from the test.
  if (access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool not installed";
  // The two extremes: headers without samples, and series of every family. The explicit
  // std::string gives both list elements the same type.
  for (const std::string& text : {std::string(kEmpty), richText()}) {
    Ran r = runWithInput("/usr/bin/promtool check metrics", text);
    EXPECT_EQ(r.status, 0) << r.output << "\n" << text;
  }
}

// Reads the text back with an independent parser, which shows that the escaping can be undone and
// not merely that it looks right.
TEST(Metrics, PythonClientParsesTheSeriesBack) {
  // Only the interpreter is looked for. The script also needs the prometheus_client package, and a
  // failed import ends in a non-zero status below.
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 not installed";
  // Single quotes keep the shell from changing the script, so the Python code may contain only
  // double quotes. Labels are sorted by key, which puts is_error first and tool last, and bucket
  // samples are left out to keep the list short.
  const char* script =
      "/usr/bin/python3 -c '\n"
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for f in text_string_to_metric_families(sys.stdin.read()):\n"
      "    for s in f.samples:\n"
      "        if s.name.endswith(\"_bucket\"): continue\n"
      "        labels = \",\".join(k + \"=\" + repr(v) for k, v in sorted(s.labels.items()))\n"
      "        print(f.type, s.name, labels, repr(float(s.value)))\n"
      "'";
  Ran r = runWithInput(script, richText());
  ASSERT_EQ(r.status, 0) << r.output;
  // Python's repr shows the parsed name with its backslash doubled and its newline as \n, so the
  // parser got back the original characters. The 40 ms of that request read as 0.04.
  const std::string want =
      "counter corvantix_llm_requests_total model='local',status='ok' 1.0\n"
      "counter corvantix_llm_requests_total model='we\"ird\\\\mo\\ndel',status='error' 1.0\n"
      "counter corvantix_llm_tokens_total type='completion' 3.0\n"
      "counter corvantix_llm_tokens_total type='prompt' 10.0\n"
      "histogram corvantix_llm_request_duration_seconds_sum model='local' 1.2\n"
      "histogram corvantix_llm_request_duration_seconds_count model='local' 1.0\n"
      "histogram corvantix_llm_request_duration_seconds_sum model='we\"ird\\\\mo\\ndel' 0.04\n"
      "histogram corvantix_llm_request_duration_seconds_count model='we\"ird\\\\mo\\ndel' 1.0\n"
      "counter corvantix_tool_calls_total is_error='true',pending='true',source='custom',"
      "tool='ask' 1.0\n"
      "counter corvantix_tool_calls_total is_error='false',pending='false',source='builtin',"
      "tool='search' 1.0\n"
      "histogram corvantix_tool_duration_seconds_sum tool='ask' 0.005\n"
      "histogram corvantix_tool_duration_seconds_count tool='ask' 1.0\n"
      "histogram corvantix_tool_duration_seconds_sum tool='search' 60.001\n"
      "histogram corvantix_tool_duration_seconds_count tool='search' 1.0\n"
      "counter corvantix_run_errors_total model='local' 1.0\n";
  EXPECT_EQ(r.output, want);
}

}  // namespace
}  // namespace corvantix
