// The recorded streams that the stub serves, read by the official openai
// SDK's own stream accumulator (node, tests/corvantix/run/sdk_stream.mjs, over
// HTTP from the same stub) and by a streaming run: on complete streams both
// assemble the same text and tool calls (ids, names, argument bytes). Where
// the run differs by design (it ignores an error event inside the stream,
// and ends a cut stream normally, where the SDK throws), the run's result is
// checked beside the SDK's, compared up to the point where the SDK stops.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "corvantix/client.h"
#include "corvantix/stream.h"
#include "corvantix/toolkit.h"
#include "tests/common/files.h"
#include "tests/common/shell.h"
#include "tests/corvantix/run/run_test_util.h"
#include "tools/openai_stub/stub.h"

namespace corvantix {
namespace {

using openai_stub::OpenAIStub;
using openai_stub::StubAnswer;

const std::string kSource = VENDARA_SOURCE_DIR;

std::string recorded(const std::string& name) {
  return vendara_test::readFile(kSource + "/tests/corvantix/run/streams/" + name);
}

// What one side assembled.
struct assembled {
  std::vector<std::string> deltas;  // text fragments in order
  std::string text;                 // the answer's text
  base::Json calls = base::Json::array();  // [{"id","name","arguments"}]
  std::string error;                // why it stopped, "" when it did not fail
  base::Json usage;                 // the SDK's usage (Anthropic) or the run's totals
};

// A call with its argument text parsed: the Anthropic SDK hands back the
// parsed input only, so calls are compared as JSON values there.
base::Json parsedArgs(base::Json call) {
  base::Result<base::Json> a = base::Parse(call["arguments"].get<std::string>());
  call["arguments"] = a.ok() ? *a : base::Json();
  return call;
}

// A final Messages stream with no content and no tokens, for the turn after
// a tool round.
StubAnswer anthropicEnd() {
  return StubAnswer::SSE(
      "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":0,\"output_tokens\":0}}}\n\n"
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":0}}\n\n");
}

class StreamPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kSource + "/tests/peers/node_modules/openai/package.json"))
        << "npm test peers missing: run scripts/install-npm.sh";
    ASSERT_TRUE(stub.Start().ok());
    // The run's second turn after a tool round: an empty final answer.
    stub.SetDefault(StubAnswer::Events({R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"}));
  }

  static bool anthropic(const std::string& file) { return file.starts_with("anthropic_"); }

  assembled sdk(const std::string& file) {
    stub.Push(StubAnswer::SSE(recorded(file), 7));
    testshell::ShellResult r = testshell::RunShell("node " + kSource + "/tests/corvantix/run/sdk_stream.mjs " +
                                                       (anthropic(file) ? "anthropic " + stub.Origin()
                                                                        : "openai " + stub.BaseURL()),
                                                   testshell::ErrStream::kInherited);
    assembled a;
    EXPECT_EQ(r.status, 0) << r.output;
    base::Result<base::Json> j = base::Parse(r.output);
    EXPECT_TRUE(j.ok()) << r.output;
    if (!j.ok()) return a;
    for (const auto& d : (*j)["deltas"]) a.deltas.push_back(d);
    a.text = (*j)["text"];
    for (const base::Json& c : (*j)["calls"]) a.calls.push_back(anthropic(file) ? parsedArgs(c) : c);
    if (j->contains("error")) a.error = (*j)["error"];
    if (j->contains("usage")) a.usage = (*j)["usage"];
    return a;
  }

  // The first turn of a streaming run over the recording; the tool calls
  // come from its "tool_call" events and the assistant message.
  assembled ours(const std::string& file) {
    stub.Push(StubAnswer::SSE(recorded(file), 7));
    if (anthropic(file)) stub.SetDefault(anthropicEnd());
    Toolkit tk;
    for (const char* name : {"get_weather", "get_time", "hours"}) {
      tk.Register(runtest::fnTool(name, [](const base::Json&) { return "ok"; }));
    }
    ClientOptions o = runtest::stubOptions(stub);
    if (anthropic(file)) {
      o.Style = kStyleAnthropic;
      o.BaseURL = stub.Origin();
    }
    auto c = CreateClient(o);
    auto s = c->Stream(base::Background(), "hi", &tk);
    assembled a;
    EXPECT_TRUE(s.ok());
    if (!s.ok()) return a;
    while (std::optional<StreamEvent> ev = (*s)->Next()) {
      if (ev->Type == "text") a.deltas.push_back(ev->Delta);
      if (ev->Type == "error") a.error = ev->Err.message();
      if (ev->Type == "done" && anthropic(file)) {
        const RunResult& r = *ev->Result;
        const base::Json& first = r.Messages.at(1);
        for (const base::Json& b : first["content"]) {
          if (b["type"] == "text") a.text += b["text"].get<std::string>();
          if (b["type"] == "tool_use") a.calls.push_back({{"id", b["id"]}, {"name", b["name"]}, {"arguments", b["input"]}});
        }
        a.usage = {{"input_tokens", r.Usage.PromptTokens}, {"output_tokens", r.Usage.CompletionTokens}};
      } else if (ev->Type == "done") {
        const base::Json& first = ev->Result->Messages.at(1);
        if (first["content"].is_string()) a.text = first["content"];
        if (first.contains("tool_calls")) {
          for (const base::Json& tc : first["tool_calls"]) {
            a.calls.push_back({{"id", tc["id"]}, {"name", tc["function"]["name"]}, {"arguments", tc["function"]["arguments"]}});
          }
        }
      }
    }
    return a;
  }

  OpenAIStub stub;
};

TEST_F(StreamPeers, CompleteStreamsAssembleAlike) {
  for (const char* file : {"openai_text.sse", "openai_parallel_tools.sse", "openai_thinking.sse"}) {
    SCOPED_TRACE(file);
    assembled theirs = sdk(file);
    assembled mine = ours(file);
    ASSERT_EQ(theirs.error, "");
    ASSERT_EQ(mine.error, "");
    EXPECT_EQ(mine.deltas, theirs.deltas);
    EXPECT_EQ(mine.text, theirs.text);
    EXPECT_EQ(mine.calls, theirs.calls);
  }
  // The recordings are not trivial: text with multi-byte characters, and
  // two calls whose argument fragments interleave.
  EXPECT_EQ(ours("openai_text.sse").text, "Hello, world! Café ☕");
  base::Json calls = ours("openai_parallel_tools.sse").calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["arguments"], "{\"city\":\"Pune\"}");
  EXPECT_EQ(calls[1]["arguments"], "{\"tz\":\"Asia/Kolkata\"}");
}

TEST_F(StreamPeers, CutStreamTheSdkRefusesEndsNormallyHere) {
  assembled theirs = sdk("openai_cut.sse");
  assembled mine = ours("openai_cut.sse");
  EXPECT_EQ(theirs.error, "missing finish_reason for choice 0");
  EXPECT_EQ(mine.error, "");
  EXPECT_EQ(mine.deltas, theirs.deltas);  // the same fragments up to the cut
  EXPECT_EQ(mine.text, "The shop opens at 9");
  ASSERT_EQ(mine.calls.size(), 1u);  // the half-sent call is kept as it came
  EXPECT_EQ(mine.calls[0]["id"], "call_c3");
  EXPECT_EQ(mine.calls[0]["arguments"], "{\"day\":\"mon");
}

TEST_F(StreamPeers, ErrorEventTheSdkThrowsOnIsSkippedHere) {
  assembled theirs = sdk("openai_error_event.sse");
  assembled mine = ours("openai_error_event.sse");
  EXPECT_EQ(theirs.error, "upstream overloaded");
  EXPECT_EQ(theirs.deltas, std::vector<std::string>{"Partial answer"});
  EXPECT_EQ(mine.error, "");
  ASSERT_GE(mine.deltas.size(), theirs.deltas.size());
  EXPECT_EQ(std::vector<std::string>(mine.deltas.begin(), mine.deltas.begin() + theirs.deltas.size()), theirs.deltas);
  EXPECT_EQ(mine.text, "Partial answer continues");
}

TEST_F(StreamPeers, CompleteAnthropicStreamsAssembleAlike) {
  for (const char* file : {"anthropic_text.sse", "anthropic_parallel_tools.sse", "anthropic_thinking.sse"}) {
    SCOPED_TRACE(file);
    assembled theirs = sdk(file);
    assembled mine = ours(file);
    ASSERT_EQ(theirs.error, "");
    ASSERT_EQ(mine.error, "");
    EXPECT_EQ(mine.deltas, theirs.deltas);
    EXPECT_EQ(mine.text, theirs.text);
    EXPECT_EQ(mine.calls, theirs.calls);
    // Usage: the counts of "message_delta" are the message's totals and
    // replace those of "message_start", as the SDK takes them.
    EXPECT_EQ(mine.usage["input_tokens"], theirs.usage["input_tokens"]);
    EXPECT_EQ(mine.usage["output_tokens"], theirs.usage["output_tokens"]);
  }
  base::Json calls = ours("anthropic_parallel_tools.sse").calls;
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["arguments"], base::Json({{"city", "Pune"}}));
  EXPECT_EQ(calls[1]["arguments"], base::Json({{"tz", "Asia/Kolkata"}}));
}

TEST_F(StreamPeers, AnthropicCutAndErrorStreams) {
  assembled theirs = sdk("anthropic_cut.sse");
  assembled mine = ours("anthropic_cut.sse");
  EXPECT_EQ(theirs.error, "stream ended without producing a Message with role=assistant");
  EXPECT_EQ(mine.error, "");
  EXPECT_EQ(mine.deltas, theirs.deltas);
  // No stop reason came, so the half-sent tool use stays unrun and the text
  // is the answer.
  EXPECT_EQ(mine.text, "The shop opens at 9");
  ASSERT_EQ(mine.calls.size(), 1u);
  EXPECT_EQ(mine.calls[0]["arguments"], base::Json::object());

  theirs = sdk("anthropic_error_event.sse");
  mine = ours("anthropic_error_event.sse");
  EXPECT_NE(theirs.error.find("Overloaded"), std::string::npos) << theirs.error;
  EXPECT_EQ(theirs.deltas, std::vector<std::string>{"Partial answer"});
  EXPECT_EQ(mine.error, "");
  EXPECT_EQ(mine.deltas, (std::vector<std::string>{"Partial answer", " continues"}));
  EXPECT_EQ(mine.text, "Partial answer continues");
}


// A character whose surrogate halves come in two deltas: the SDKs join the
// halves in their own strings, and so does the run (a half with no partner
// reads as U+FFFD on both sides). The SDKs hand on each delta as it came,
// half and all; the run holds a first half back until the delta with its
// second half, so that every text event is whole text.
TEST_F(StreamPeers, SurrogateHalvesAcrossDeltasJoinAsTheSdksJoinThem) {
  const std::string want = "a\xF0\x9F\x98\x80" "b \xEF\xBF\xBD end\xEF\xBF\xBD";
  for (const char* file : {"openai_lone_surrogate.sse", "anthropic_lone_surrogate.sse"}) {
    SCOPED_TRACE(file);
    assembled theirs = sdk(file);
    assembled mine = ours(file);
    ASSERT_EQ(theirs.error, "");
    ASSERT_EQ(mine.error, "");
    EXPECT_EQ(theirs.text, want);
    EXPECT_EQ(mine.text, theirs.text);
    EXPECT_EQ(theirs.deltas.size(), 4u);
    EXPECT_EQ(mine.deltas, (std::vector<std::string>{"a", "\xF0\x9F\x98\x80" "b", " \xEF\xBF\xBD end", "\xEF\xBF\xBD"}));
  }
}

}  // namespace
}  // namespace corvantix
