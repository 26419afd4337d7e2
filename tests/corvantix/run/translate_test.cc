// One-shot translation on both wires against the stub: endpoints, headers,
// bodies, answers in OpenAI terms, hooks and metrics.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "corvantix/client.h"
#include "corvantix/toolkit.h"
#include "corvantix/translate.h"
#include "tests/corvantix/anthropic_answers.h"
#include "tests/corvantix/run/run_test_util.h"
#include "tools/openai_stub/stub.h"

namespace corvantix {
namespace {

using anthtest::Text;
using anthtest::ToolUse;
using base::Json;
using runtest::fnTool;
using runtest::Recorder;
using openai_stub::OpenAIStub;
using openai_stub::StubAnswer;

// Content is taken as Json, so callers can pass a string literal and still hand over structured
// content; the value is moved into the new object.
Json msg(const std::string& role, Json content) { return {{"role", role}, {"content", std::move(content)}}; }

class Translation : public ::testing::Test {
 protected:
  // The assertion is fatal, so when the stub cannot start, gtest skips the test body and no client
  // runs against a missing server.
  void SetUp() override { ASSERT_TRUE(stub.Start().ok()); }
  // Returns a fresh ClientOptions by value, so a test can change the address, prompt, key or hooks
  // for one client only. The metric callback writes into the fixture's recorder, so events from
  // several clients in one test add up there.
  ClientOptions options(bool anthropic) {
    ClientOptions o = runtest::stubOptions(stub);
    if (anthropic) o.Style = kStyleAnthropic;
    o.APIKey = "k-123";
    o.OnMetric = rec.fn();
    return o;
  }
  // Reads the newest recorded request, so it must follow a Translate call that reached the stub:
  // back() on an empty list is undefined. A later call changes what it returns, which is why the
  // tests keep a copy in a local.
  Json lastBody() { return stub.Requests().back().JsonBody(); }
  OpenAIStub stub;
  Recorder rec;
};

TEST_F(Translation, Endpoints) {
  struct Case {
    bool anthropic;
    std::string suffix, path;
  };
  // On the OpenAI wire an empty path or a lone slash gets /v1, while another path is kept and only
  // chat/completions is added: /api/chat/x becomes /api/chat/x/chat/completions. The Anthropic
  // wire adds /v1/messages unless the path already ends in /v1, so /proxy becomes
  // /proxy/v1/messages and /v1 is not doubled. A trailing slash makes no difference in either
  // style.
  const std::vector<Case> cases = {
      {false, "/v1", "/v1/chat/completions"},   {false, "/v1/", "/v1/chat/completions"},
      {false, "", "/v1/chat/completions"},      {false, "/", "/v1/chat/completions"},
      {false, "/api/chat/x", "/api/chat/x/chat/completions"},
      {true, "/v1", "/v1/messages"},            {true, "/v1/", "/v1/messages"},
      {true, "", "/v1/messages"},               {true, "/proxy", "/proxy/v1/messages"},
  };
  for (const Case& c : cases) {
    // The answer is queued before the call and must have the shape of the wire in use, since the
    // client parses it by its own style.
    stub.Push(c.anthropic ? anthtest::Answer(Json::array({Text("x")})) : StubAnswer::Chat("x"));
    ClientOptions o = options(c.anthropic);
    o.BaseURL = stub.Origin() + c.suffix;
    TranslateRequest req;
    req.Messages = {msg("user", "hi")};
    auto got = CreateClient(o)->Translate(base::Background(), req);
    // The assertion is fatal because the next line takes the last request, which may not exist if
    // the call failed early.
    ASSERT_TRUE(got.ok()) << got.error().message();
    auto r = stub.Requests().back();
    EXPECT_EQ(r.Path, c.path) << c.suffix;
    if (c.anthropic) {
      EXPECT_EQ(r.Header("x-api-key"), "k-123");
      EXPECT_EQ(r.Header("anthropic-version"), "2023-06-01");
      // The empty value shows that the key travels in x-api-key alone on this wire and is not
      // repeated as a bearer token.
      EXPECT_EQ(r.Header("authorization"), "");
    } else {
      EXPECT_EQ(r.Header("authorization"), "Bearer k-123");
    }
  }
}

TEST_F(Translation, SystemTextAndMaxTokens) {
  TranslateRequest req;
  req.Messages = {msg("system", "from messages"), msg("user", "hi")};
  // The system text now has two sources, the message list and this field. The same request goes
  // over both wires to show that they settle the conflict differently.
  req.System = "explicit";
  // OpenAI: messages as given, no second system message, no max_tokens.
  stub.Push(StubAnswer::Chat("x"));
  ASSERT_TRUE(CreateClient(options(false))->Translate(base::Background(), req).ok());
  Json b = lastBody();
  EXPECT_EQ(b["messages"], Json::array({msg("system", "from messages"), msg("user", "hi")}));
  EXPECT_FALSE(b.contains("max_tokens"));
  // Anthropic: the explicit text replaces the gathered one; 4096 by default.
  stub.Push(anthtest::Answer(Json::array({Text("x")})));
  ASSERT_TRUE(CreateClient(options(true))->Translate(base::Background(), req).ok());
  b = lastBody();
  EXPECT_EQ(b["system"], "explicit");
  // The system message has left the list because this wire carries system text in a top-level
  // field; leaving it in both places would send it twice.
  EXPECT_EQ(b["messages"], Json::array({msg("user", "hi")}));
  EXPECT_EQ(b["max_tokens"], 4096);

  // Without System: the client's prompt first, then the gathered text.
  TranslateRequest plain;
  // This request has no system message of its own, so the client's prompt is inserted at index 0,
  // ahead of the user message.
  plain.Messages = {msg("user", "hi")};
  plain.MaxTokens = 100;
  ClientOptions o = options(false);
  o.SystemPrompt = "client prompt";
  stub.Push(StubAnswer::Chat("x"));
  ASSERT_TRUE(CreateClient(o)->Translate(base::Background(), plain).ok());
  b = lastBody();
  EXPECT_EQ(b["messages"][0], msg("system", "client prompt"));
  // A limit set on the request is sent as it is, whereas the earlier request without one left the
  // key out on this wire.
  EXPECT_EQ(b["max_tokens"], 100);
  // With the explicit text gone, the system message in the list is the only source left, so its
  // text must now fill the top-level field.
  req.System.clear();
  stub.Push(anthtest::Answer(Json::array({Text("x")})));
  ASSERT_TRUE(CreateClient(options(true))->Translate(base::Background(), req).ok());
  EXPECT_EQ(lastBody()["system"], "from messages");
}

TEST_F(Translation, AnthropicAnswerInOpenAITerms) {
  // The tool block sits between two text blocks to show that text is gathered across it: "part
  // one, " and "part two" join in order with nothing added between them, while the tool block goes
  // to ToolCalls.
  stub.Push(anthtest::Answer(Json::array({Text("part one, "), ToolUse("tu1", "look", {{"q", "x"}}), Text("part two")}),
                             "tool_use", {{"input_tokens", 9}, {"output_tokens", 4}, {"cache_read_input_tokens", 2}}));
  TranslateRequest req;
  req.Messages = {msg("user", "hi")};
  auto got = CreateClient(options(true))->Translate(base::Background(), req);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Text, "part one, part two");
  // This must be fatal, since the lines below index the first call.
  ASSERT_EQ(got->ToolCalls.size(), 1u);
  EXPECT_EQ(got->ToolCalls[0].ID, "tu1");
  EXPECT_EQ(got->ToolCalls[0].Name, "look");
  // OpenAI terms carry arguments as JSON text, so the input object is serialized to a string
  // instead of being kept as an object.
  EXPECT_EQ(got->ToolCalls[0].Arguments, R"({"q":"x"})");
  EXPECT_EQ(got->FinishReason, "tool_calls");
  EXPECT_EQ(got->Usage.PromptTokens, 9);
  EXPECT_EQ(got->Usage.CompletionTokens, 4);
  // The answer holds no total, so it is computed as 9 + 4 = 13. The 2 cached tokens are reported
  // in their own field and are not added.
  EXPECT_EQ(got->Usage.TotalTokens, 13);
  EXPECT_EQ(got->Usage.CacheReadTokens, 2);
  EXPECT_EQ(got->Model, "m");
  EXPECT_EQ(got->Raw["id"], "msg_01");
  // The calls are wrapped again in the OpenAI message form, with name and arguments under
  // "function" and the arguments still a string.
  EXPECT_EQ(got->ToolCallsJSON(),
            std::vector<Json>({{{"id", "tu1"}, {"type", "function"},
                                {"function", {{"name", "look"}, {"arguments", R"({"q":"x"})"}}}}}));
  // One translation must give exactly one event of this kind, and its prompt count must agree with
  // the usage in the result.
  auto llm = rec.of("llm");
  ASSERT_EQ(llm.size(), 1u);
  EXPECT_EQ(llm[0].Status, "ok");
  EXPECT_EQ(llm[0].PromptTokens, 9);
}

TEST_F(Translation, FinishReasons) {
  struct Case {
    bool anthropic;
    StubAnswer answer;
    std::string want;
  };
  // Builds a raw one-choice answer, so a case can give a null, empty or unknown finish reason
  // along with the message it wants.
  auto chat = [](Json choice) {
    return StubAnswer::Json(200, Json{{"choices", Json::array({choice})}});
  };
  Json call = {{"id", "c1"}, {"type", "function"}, {"function", {{"name", "t"}, {"arguments", "{}"}}}};
  // Anthropic stop reasons are mapped to OpenAI ones, and names already in OpenAI form are
  // accepted too. A tool call outranks the reported reason: "max_tokens" with a tool block gives
  // "tool_calls", not "length". On the OpenAI wire an empty or null reason is filled in from the
  // content, an unknown one such as "weird" passes through unchanged, and an empty choices list
  // still succeeds with "stop".
  const std::vector<Case> cases = {
      {true, anthtest::Answer(Json::array({Text("x")}), "max_tokens"), "length"},
      {true, anthtest::Answer(Json::array({Text("x")}), "length"), "length"},
      {true, anthtest::Answer(Json::array({Text("x")}), "refusal"), "content_filter"},
      {true, anthtest::Answer(Json::array({Text("x")}), "content_filter"), "content_filter"},
      {true, anthtest::Answer(Json::array({Text("x")}), "end_turn"), "stop"},
      {true, anthtest::Answer(Json::array({Text("x")}), "stop_sequence"), "stop"},
      {true, anthtest::Answer(Json::array({Text("x")}), ""), "stop"},
      {true, anthtest::Answer(Json::array({ToolUse("t", "t", nullptr)}), "max_tokens"), "tool_calls"},
      {false, chat({{"message", {{"content", ""}, {"tool_calls", Json::array({call})}}}, {"finish_reason", ""}}),
       "tool_calls"},
      {false, chat({{"message", {{"content", "x"}}}, {"finish_reason", nullptr}}), "stop"},
      {false, chat({{"message", {{"content", "x"}}}, {"finish_reason", "content_filter"}}), "content_filter"},
      {false, chat({{"message", {{"content", "x"}}}, {"finish_reason", "weird"}}), "weird"},
      {false, StubAnswer::Json(200, Json{{"choices", Json::array()}}), "stop"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    stub.Push(cases[i].answer);
    TranslateRequest req;
    req.Messages = {msg("user", "hi")};
    auto got = CreateClient(options(cases[i].anthropic))->Translate(base::Background(), req);
    ASSERT_TRUE(got.ok()) << i << ": " << got.error().message();
    // The index is printed because the cases carry no label and several of them expect the same
    // reason.
    EXPECT_EQ(got->FinishReason, cases[i].want) << "case " << i;
  }
  // A missing input is written as the empty object.
  stub.Push(anthtest::Answer(Json::array({ToolUse("t", "t", nullptr)})));
  TranslateRequest req;
  req.Messages = {msg("user", "hi")};
  auto got = CreateClient(options(true))->Translate(base::Background(), req);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->ToolCalls[0].Arguments, "{}");
}

TEST_F(Translation, ToolsAndToolChoice) {
  Toolkit tk;
  // Tools reach a request by two routes, this toolkit and the request's own list. The two names
  // differ so that the order in the sent body can be checked.
  tk.Register(fnTool("kit_tool", [](const Json&) { return ""; }));
  Json fnDecl = {{"type", "function"},
                 {"function", {{"name", "given"}, {"description", "d"}, {"parameters", {{"type", "object"}}}}}};
  struct Case {
    bool anthropic;
    Json choice;
    // An empty optional means the key must be absent from the body, which is not the same as being
    // sent as null.
    std::optional<Json> sent;
  };
  // The OpenAI wire forwards the choice untouched and leaves out a null one. The Anthropic wire
  // translates it: "required" becomes type "any", a named function becomes type "tool" with the
  // bare name, and "auto" is left out altogether.
  const std::vector<Case> cases = {
      {false, "auto", Json("auto")},
      {false, nullptr, std::nullopt},
      {false, {{"type", "function"}, {"function", {{"name", "given"}}}},
       Json{{"type", "function"}, {"function", {{"name", "given"}}}}},
      {true, "auto", std::nullopt},
      {true, "required", Json{{"type", "any"}}},
      {true, "none", Json{{"type", "none"}}},
      {true, {{"type", "function"}, {"function", {{"name", "given"}}}}, Json{{"type", "tool"}, {"name", "given"}}},
  };
  for (const Case& c : cases) {
    stub.Push(c.anthropic ? anthtest::Answer(Json::array({Text("x")})) : StubAnswer::Chat("x"));
    TranslateRequest req;
    req.Messages = {msg("user", "hi")};
    req.Tools = {fnDecl};
    // The request holds only a pointer, so the toolkit must stay alive until Translate returns;
    // here it outlives the loop.
    req.Toolkit = &tk;
    req.ToolChoice = c.choice;
    ASSERT_TRUE(CreateClient(options(c.anthropic))->Translate(base::Background(), req).ok());
    Json b = lastBody();
    if (c.sent) {
      EXPECT_EQ(b["tool_choice"], *c.sent) << c.choice.dump();
    } else {
      EXPECT_FALSE(b.contains("tool_choice")) << c.choice.dump();
    }
    // Toolkit tools come first and the request's own follow. The size is checked fatally because
    // both positions are indexed below.
    ASSERT_EQ(b["tools"].size(), 2u);
    if (c.anthropic) {
      EXPECT_EQ(b["tools"][0]["name"], "kit_tool");
      // The "function" wrapper is dropped and "parameters" is renamed to "input_schema". The extra
      // parentheses keep the commas inside the braces from splitting the macro's arguments.
      EXPECT_EQ(b["tools"][1], (Json{{"name", "given"}, {"description", "d"}, {"input_schema", {{"type", "object"}}}}));
    } else {
      EXPECT_EQ(b["tools"][0]["function"]["name"], "kit_tool");
      EXPECT_EQ(b["tools"][1], fnDecl);
    }
  }
}

TEST_F(Translation, HooksAndFailures) {
  auto hooks = std::make_shared<Hooks>();
  std::vector<BeforeLLMEvent> seen;
  int after = 0;
  // Records the event and then overrides the model alone. The fields left unset must not wipe the
  // request, which the checks on the sent tools and messages confirm.
  hooks->BeforeLLM = [&](const base::Context&, const BeforeLLMEvent& ev) -> base::Result<std::optional<LLMOverride>> {
    seen.push_back(ev);
    LLMOverride o;
    o.Model = "other-model";
    return std::optional<LLMOverride>(o);
  };
  // Runs after the override has been applied, so it sees the replaced model; a one-shot
  // translation counts as turn 0.
  hooks->AfterLLM = [&](const base::Context&, const AfterLLMEvent& ev) -> base::Error {
    ++after;
    EXPECT_EQ(ev.Model, "other-model");
    EXPECT_EQ(ev.Turn, 0);
    return base::Error::New("observer failed");  // ignored
  };
  for (bool anthropic : {false, true}) {
    // Cleared for each wire so that a size of one means one hook call per translation. The after
    // counter is left running and must reach 2 over both rounds.
    seen.clear();
    ClientOptions o = options(anthropic);
    o.Hooks = hooks;
    stub.Push(anthropic ? anthtest::Answer(Json::array({Text("x")})) : StubAnswer::Chat("x"));
    TranslateRequest req;
    req.Messages = {msg("user", "hi")};
    req.Tools = {{{"type", "function"}, {"function", {{"name", "t"}}}}};
    auto got = CreateClient(o)->Translate(base::Background(), req);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Model, "other-model");
    ASSERT_EQ(seen.size(), 1u);
    // The hook is shown the model as configured, before its own override takes effect; the result
    // and the sent body carry the new one.
    EXPECT_EQ(seen[0].Model, "m");
    EXPECT_EQ(seen[0].Messages.size(), 1u);
    Json b = lastBody();
    EXPECT_EQ(b["model"], "other-model");
    EXPECT_EQ(b["tools"].size(), 1u);
    EXPECT_EQ(b["messages"].size(), 1u);
  }
  EXPECT_EQ(after, 2);

  // A hook error ends it before any request or metric.
  size_t requests = stub.RequestCount();
  // Both counts are taken after the loop above, because the stub and the recorder keep what
  // earlier calls left in them.
  size_t metrics = rec.events().size();
  hooks->BeforeLLM = [](const base::Context&, const BeforeLLMEvent&) -> base::Result<std::optional<LLMOverride>> {
    return base::Error::New("not now");
  };
  ClientOptions o = options(true);
  o.Hooks = hooks;
  TranslateRequest req;
  req.Messages = {msg("user", "hi")};
  // No answer is queued for this call, since the hook's error must end it before the stub is
  // contacted.
  auto refused = CreateClient(o)->Translate(base::Background(), req);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "not now");
  EXPECT_EQ(stub.RequestCount(), requests);
  EXPECT_EQ(rec.events().size(), metrics);

  // A provider error and an unreadable answer each give one "llm" error event.
  for (StubAnswer a : {StubAnswer::Error(400, "bad"), StubAnswer::Json(200, Json{{"content", 5}})}) {
    stub.Push(a);
    size_t before = rec.of("llm").size();
    // These options carry no hooks, so the refusing hook set above plays no part. The first answer
    // fails by its HTTP status; the second arrives with status 200 but has the number 5 where the
    // content blocks belong, so it fails while being read.
    auto failed = CreateClient(options(true))->Translate(base::Background(), req);
    ASSERT_FALSE(failed.ok());
    auto llm = rec.of("llm");
    ASSERT_EQ(llm.size(), before + 1);
    EXPECT_EQ(llm.back().Status, "error");
  }
  ClientOptions noKey = options(false);
  // The client can still be created with an empty key; the failure shows up as the result of
  // Translate.
  noKey.APIKey.clear();
  EXPECT_FALSE(CreateClient(noKey)->Translate(base::Background(), req).ok());
}

TEST(TranslatedToolCall, StringCutsLongArguments) {
  // Exactly 64 characters is the longest argument text printed whole. The 70-character one below
  // is cut to its first 64, and the ellipsis comes on top of that number.
  TranslatedToolCall c{"id1", "f", std::string(64, 'a')};
  EXPECT_EQ(c.String(), "f(" + std::string(64, 'a') + ") id=id1");
  c.Arguments = std::string(70, 'b');
  EXPECT_EQ(c.String(), "f(" + std::string(64, 'b') + "\u2026) id=id1");
}

}  // namespace
}  // namespace corvantix
