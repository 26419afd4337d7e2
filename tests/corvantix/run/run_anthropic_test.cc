// The run loop on the Anthropic Messages wire against the scripted stub on
// 127.0.0.1: request form, answer reading, tool rounds and run ends.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "corvantix/client.h"
#include "corvantix/run/partial.h"
#include "corvantix/toolkit.h"
#include "corvantix/wire/anthropic_wire.h"
#include "tests/corvantix/anthropic_answers.h"
#include "tests/corvantix/run/run_test_util.h"
#include "tools/openai_stub/stub.h"

namespace corvantix {
namespace {

using anthtest::Answer;
using anthtest::Text;
using anthtest::Thinking;
using anthtest::ToolUse;
using base::Json;
using runtest::fnTool;
using runtest::rawTool;
using runtest::Recorder;
using openai_stub::OpenAIStub;

class AnthropicRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stub.Start().ok()); }
  ClientOptions options() {
    ClientOptions o = runtest::stubOptions(stub);
    o.Style = kStyleAnthropic;
    o.APIKey = "sk-ant-test";
    o.OnMetric = rec.fn();
    return o;
  }
  OpenAIStub stub;
  Recorder rec;
};

TEST(AnthropicWire, EndpointForms) {
  struct Case {
    const char* base;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"http://h:1/v1", "http://h:1/v1/messages"},
           {"http://h:1/v1/", "http://h:1/v1/messages"},
           {"http://h:1/v1//", "http://h:1/v1/messages"},
           {"http://h:1", "http://h:1/v1/messages"},
           {"http://h:1/", "http://h:1/v1/messages"},
           {"http://h:1/api", "http://h:1/api/v1/messages"},
           {"http://h:1/v10", "http://h:1/v10/v1/messages"},
       }) {
    EXPECT_EQ(anthropicEndpoint(c.base), c.want) << c.base;
  }
}

TEST_F(AnthropicRun, RequestFormAndToolRound) {
  stub.Push(Answer(Json::array({Text("let me add"), ToolUse("tu1", "add", {{"a", 1}, {"b", 2}})}), "tool_use",
                   {{"input_tokens", 10}, {"output_tokens", 4}, {"cache_read_input_tokens", 3},
                    {"cache_creation_input_tokens", 2}}));
  stub.Push(Answer(Json::array({Text("sum is "), Text("3")})));
  Toolkit tk;
  tk.Register(fnTool("add", [](const Json& a) { return std::to_string(a["a"].get<int>() + a["b"].get<int>()); }));
  ClientOptions o = options();
  o.SystemPrompt = "be brief";
  auto [res, err] = CreateClient(o)->Run(base::Background(), "add 1 and 2", &tk);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Status, "done");
  EXPECT_EQ(res.Text, "sum is 3");
  EXPECT_EQ(res.Turns, 2);
  ASSERT_EQ(res.ToolCalls.size(), 1u);
  EXPECT_EQ(res.ToolCalls[0].Output, "3");
  EXPECT_EQ(res.Usage.PromptTokens, 21);
  EXPECT_EQ(res.Usage.CompletionTokens, 11);
  EXPECT_EQ(res.Usage.TotalTokens, 32);
  EXPECT_EQ(res.Usage.CacheReadTokens, 3);
  EXPECT_EQ(res.Usage.CacheWriteTokens, 2);

  // No system message in the transcript: user, assistant, tool results, answer.
  ASSERT_EQ(res.Messages.size(), 4u);
  EXPECT_EQ(res.Messages[0], (Json{{"role", "user"}, {"content", "add 1 and 2"}}));
  EXPECT_EQ(res.Messages[1], (Json{{"role", "assistant"},
                                   {"content", Json::array({Text("let me add"),
                                                            ToolUse("tu1", "add", {{"a", 1}, {"b", 2}})})}}));
  Json result = {{"type", "tool_result"}, {"tool_use_id", "tu1"}, {"content", "3"}, {"is_error", false}};
  EXPECT_EQ(res.Messages[2], (Json{{"role", "user"}, {"content", Json::array({result})}}));
  EXPECT_EQ(res.Messages[3], (Json{{"role", "assistant"}, {"content", Json::array({Text("sum is "), Text("3")})}}));

  auto reqs = stub.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Path, "/v1/messages");
    EXPECT_EQ(r.Header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(r.Header("x-api-key"), "sk-ant-test");
    EXPECT_EQ(r.Header("Authorization"), "");
    Json b = r.JsonBody();
    EXPECT_EQ(b["model"], "m");
    EXPECT_EQ(b["max_tokens"], 4096);
    EXPECT_EQ(b["system"], "be brief");
    EXPECT_FALSE(b.contains("tool_choice"));
    ASSERT_EQ(b["tools"].size(), 1u);
    EXPECT_EQ(b["tools"][0], (Json{{"name", "add"}, {"description", "test tool add"},
                                   {"input_schema", {{"type", "object"}}}}));
    // The tool declaration keeps its own field order on the wire.
    EXPECT_NE(r.Body.find(R"({"name":"add","description":"test tool add","input_schema")"), std::string::npos)
        << r.Body;
  }
  EXPECT_EQ(reqs[1].JsonBody()["messages"][2], res.Messages[2]);

  auto llm = rec.of("llm");
  ASSERT_EQ(llm.size(), 2u);
  EXPECT_EQ(llm[0].PromptTokens, 10);
  EXPECT_EQ(llm[0].CompletionTokens, 4);
}

TEST_F(AnthropicRun, SystemTextRidesEveryBodyAlsoWithHistory) {
  stub.Push(Answer(Json::array({Text("again")})));
  ClientOptions o = options();
  o.SystemPrompt = "sys";
  std::vector<Json> history = {Json{{"role", "user"}, {"content", "earlier"}},
                               Json{{"role", "assistant"}, {"content", Json::array({Text("hello")})}}};
  auto [res, err] = CreateClient(o)->RunWithHistory(base::Background(), "next", nullptr, history);
  ASSERT_FALSE(err) << err.message();
  Json b = stub.Requests()[0].JsonBody();
  EXPECT_EQ(b["system"], "sys");
  ASSERT_EQ(b["messages"].size(), 3u);
  EXPECT_EQ(b["messages"][0]["content"], "earlier");
  EXPECT_FALSE(b.contains("tools"));
  ASSERT_EQ(res.Messages.size(), 4u);
  for (const Json& m : res.Messages) EXPECT_NE(m["role"], "system");
}

TEST_F(AnthropicRun, NoSystemKeyWithoutSystemText) {
  stub.Push(Answer(Json::array({Text("hi")})));
  auto [res, err] = CreateClient(options())->Run(base::Background(), "hello", nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(stub.Requests()[0].JsonBody().contains("system"));
}

TEST_F(AnthropicRun, RequestParamsReplaceMaxTokens) {
  stub.Push(Answer(Json::array({Text("hi")})));
  ClientOptions o = options();
  o.RequestParams = {{"max_tokens", 512}, {"temperature", 0}};
  auto [res, err] = CreateClient(o)->Run(base::Background(), "hello", nullptr);
  ASSERT_FALSE(err) << err.message();
  Json b = stub.Requests()[0].JsonBody();
  EXPECT_EQ(b["max_tokens"], 512);
  EXPECT_EQ(b["temperature"], 0);
}

TEST_F(AnthropicRun, ThinkingAndEmptyTextBlocksAreDropped) {
  stub.Push(Answer(Json::array({Thinking("hmm"), Text("the answer"), Text("")})));
  auto [res, err] = CreateClient(options())->Run(base::Background(), "q", nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Text, "the answer");
  ASSERT_EQ(res.Messages.size(), 2u);
  EXPECT_EQ(res.Messages[1], (Json{{"role", "assistant"}, {"content", Json::array({Text("the answer")})}}));
}

TEST_F(AnthropicRun, OnlyEmptyTextAppendsNoAssistantMessage) {
  stub.Push(Answer(Json::array({Text(""), Text("")})));
  auto [res, err] = CreateClient(options())->Run(base::Background(), "q", nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Status, "done");
  EXPECT_EQ(res.Text, "");
  ASSERT_EQ(res.Messages.size(), 1u);
  EXPECT_EQ(res.Messages[0]["role"], "user");
}

TEST_F(AnthropicRun, EmptyAnswerIsNudgedWithStopRecovery) {
  stub.Push(Answer(Json::array()));
  stub.Push(Answer(Json::array({Text("here it is")})));
  ClientOptions o = options();
  o.StopRecovery = true;
  auto [res, err] = CreateClient(o)->Run(base::Background(), "q", nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Text, "here it is");
  EXPECT_EQ(res.Turns, 2);
  ASSERT_EQ(res.Messages.size(), 3u);
  EXPECT_EQ(res.Messages[1]["role"], "user");  // the nudge; no assistant message before it
}

TEST_F(AnthropicRun, CutOffAnswerIsContinued) {
  stub.Push(Answer(Json::array({Text("first half, ")}), "max_tokens"));
  stub.Push(Answer(Json::array({Text("second half")})));
  ClientOptions o = options();
  o.StopRecovery = true;
  auto [res, err] = CreateClient(o)->Run(base::Background(), "q", nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Text, "first half, second half");
  EXPECT_EQ(res.Turns, 2);
}

TEST_F(AnthropicRun, NonObjectInputIsMalformedAndRunsWithoutArguments) {
  stub.Push(Answer(Json::array({ToolUse("tu1", "probe", "not an object")}), "tool_use"));
  stub.Push(Answer(Json::array({Text("ok")})));
  Json seen;
  Toolkit tk;
  tk.Register(fnTool("probe", [&](const Json& a) {
    seen = a;
    return "probed";
  }));
  auto [res, err] = CreateClient(options())->Run(base::Background(), "go", &tk);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(seen, Json::object());
  EXPECT_TRUE(res.Messages[1]["content"][0]["input"].is_null());
  ASSERT_EQ(res.ToolCalls.size(), 1u);
  EXPECT_EQ(res.ToolCalls[0].Args, Json::object());
}

TEST_F(AnthropicRun, MalformedInputGetsTheNudgeWithStopRecovery) {
  stub.Push(Answer(Json::array({ToolUse("tu1", "probe", Json::array({1}))}), "tool_use"));
  stub.Push(Answer(Json::array({Text("ok")})));
  Toolkit tk;
  int runs = 0;
  tk.Register(fnTool("probe", [&](const Json&) {
    ++runs;
    return "probed";
  }));
  ClientOptions o = options();
  o.StopRecovery = true;
  auto [res, err] = CreateClient(o)->Run(base::Background(), "go", &tk);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(res.Text, "ok");
  // The malformed assistant turn is dropped and the nudge stands in its place.
  ASSERT_EQ(res.Messages.size(), 3u);
  EXPECT_EQ(res.Messages[1]["role"], "user");
  EXPECT_EQ(res.Messages[2]["role"], "assistant");
}

TEST_F(AnthropicRun, FailedCallKeepsFinishedResultsButNotTheCalls) {
  stub.Push(Answer(Json::array({ToolUse("tu1", "ok", Json::object()), ToolUse("tu2", "bad", Json::object())}),
                   "tool_use"));
  Toolkit tk;
  tk.Register(fnTool("ok", [](const Json&) { return "fine"; }));
  tk.Register(rawTool("bad", [](const Json&, const ToolContext*) -> base::Result<ToolResult> {
    return base::Error::New("disk on fire");
  }));
  auto sink = std::make_shared<partialTranscript>();
  auto [res, err] = CreateClient(options())->Run(withPartialSink(base::Background(), sink), "go", &tk);
  EXPECT_EQ(err.message(), "disk on fire");
  EXPECT_TRUE(res.Messages.empty());
  EXPECT_TRUE(res.ToolCalls.empty());
  std::vector<Json> p = sink->snapshot();
  ASSERT_EQ(p.size(), 3u);
  Json ok = {{"type", "tool_result"}, {"tool_use_id", "tu1"}, {"content", "fine"}, {"is_error", false}};
  ASSERT_EQ(p[2]["role"], "user");
  ASSERT_EQ(p[2]["content"].size(), 2u);
  EXPECT_EQ(p[2]["content"][0], ok);
  EXPECT_EQ(p[2]["content"][1]["tool_use_id"], "tu2");  // sealed as interrupted
  EXPECT_EQ(p[2]["content"][1]["content"], kInterruptedText);
  auto runs = rec.of("run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].ToolCalls, 0);
}

TEST_F(AnthropicRun, TurnLimitGivesEmptyTextAndIncomplete) {
  stub.Push(Answer(Json::array({Text("checking"), ToolUse("tu1", "t", Json::object())}), "tool_use"));
  Toolkit tk;
  tk.Register(fnTool("t", [](const Json&) { return "r"; }));
  ClientOptions o = options();
  o.MaxTurns = 1;
  auto [res, err] = CreateClient(o)->Run(base::Background(), "go", &tk);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Status, "incomplete");
  EXPECT_EQ(res.Limit, "maxTurns");
  EXPECT_EQ(res.Text, "");
  EXPECT_EQ(res.ToolCalls.size(), 1u);
  EXPECT_EQ(stub.RequestCount(), 1u);
}

TEST_F(AnthropicRun, ToolErrorFlagAndPartsReachTheWire) {
  stub.Push(Answer(Json::array({ToolUse("tu1", "snap", Json::object())}), "tool_use"));
  stub.Push(Answer(Json::array({Text("a red dot")})));
  Toolkit tk;
  tk.Register(rawTool("snap", [](const Json&, const ToolContext*) -> base::Result<ToolResult> {
    ToolResult r;
    r.Output = "took a picture";
    r.IsError = true;
    ContentPart p;
    p.Type = "image";
    p.MimeType = "image/png";
    p.Data = "iVBORw0KGgo=";
    r.Parts.push_back(p);
    return r;
  }));
  auto [res, err] = CreateClient(options())->Run(base::Background(), "look", &tk);
  ASSERT_FALSE(err) << err.message();
  const Json& block = res.Messages[2]["content"][0];
  EXPECT_EQ(block["is_error"], true);
  EXPECT_EQ(block["name"], "snap");
  ASSERT_EQ(block["parts"].size(), 1u);
  // On the wire the part is an image block of the tool result, no private keys.
  Json sent = stub.Requests()[1].JsonBody()["messages"][2]["content"][0];
  EXPECT_EQ(sent["type"], "tool_result");
  EXPECT_FALSE(sent.contains("parts"));
  EXPECT_NE(sent.dump().find("\"image\""), std::string::npos) << sent.dump();
}

TEST_F(AnthropicRun, PromptCacheMarksTheLastToolAndItStaysMarked) {
  stub.Push(Answer(Json::array({ToolUse("tu1", "b", Json::object())}), "tool_use"));
  stub.Push(Answer(Json::array({Text("done")})));
  Toolkit tk;
  tk.Register(fnTool("a", [](const Json&) { return "x"; }));
  tk.Register(fnTool("b", [](const Json&) { return "y"; }));
  ClientOptions o = options();
  o.SystemPrompt = "sys";
  o.PromptCache = std::make_shared<PromptCacheOptions>();
  auto [res, err] = CreateClient(o)->Run(base::Background(), "go", &tk);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(stub.RequestCount(), 2u);
  for (const auto& r : stub.Requests()) {
    Json b = r.JsonBody();
    ASSERT_EQ(b["tools"].size(), 2u);
    EXPECT_FALSE(b["tools"][0].contains("cache_control"));
    EXPECT_EQ(b["tools"][1]["cache_control"], (Json{{"type", "ephemeral"}}));
    EXPECT_NE(b["system"].dump().find("cache_control"), std::string::npos) << b["system"].dump();
  }
}

TEST_F(AnthropicRun, UndecodableAnswerFailsTheRun) {
  stub.Push(openai_stub::StubAnswer::Json(200, Json{{"content", "not a list"}}));
  auto [res, err] = CreateClient(options())->Run(base::Background(), "q", nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("corvantix: decode response"), std::string::npos) << err.message();
  auto llm = rec.of("llm");
  ASSERT_EQ(llm.size(), 1u);
  EXPECT_EQ(llm[0].Status, "error");
}

}  // namespace
}  // namespace corvantix
