// The question tool (pending, resumed, and a model run against the scripted
// server that asks the host and goes on with the answer) and the todowrite
// tool's answers.
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvantix/builtin/builtin.h"
#include "corvantix/builtin/question_todo.h"
#include "corvantix/client.h"
#include "corvantix/run/pending.h"
#include "corvantix/toolkit/create_toolkit.h"
#include "tests/corvantix/run/run_test_util.h"
#include "tools/openai_stub/stub.h"

namespace corvantix {
namespace {

using ::testing::StartsWith;
using openai_stub::OpenAIStub;
using openai_stub::StubAnswer;

ToolResult Call(const Tool& t, const base::Json& args, const ToolContext* tc = nullptr) {
  auto r = t.Execute(args, tc);
  EXPECT_TRUE(r.ok()) << "a built-in tool returned an error value";
  return r.ok() ? *r : ToolResult{};
}

TEST(Question, PromptLines) {
  struct Case {
    const char* label;
    const char* questions;  // JSON
    std::string prompt;
  };
  const Case cases[] = {
      {"options", R"([{"question": "Deploy now?", "options": ["yes", "no"]}])", "Deploy now? (options: yes, no)"},
      {"two items, one without question", R"([{"question": "First?"}, {"header": "h"}])", "First?\n"},
      {"mixed option types", R"([{"question": "Pick", "options": [1, true, "x", 2.5, null, {"a": 1}]}])",
       R"(Pick (options: 1, true, x, 2.5, null, {"a":1}))"},
      {"empty or odd options", R"([{"question": "A", "options": []}, {"question": "B", "options": "yes"}])", "A\nB"},
      {"items that are no objects", R"(["text", 3, {"question": 7}])", "\n\n"},
      {"no items", "[]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(RenderQuestionPrompt(base::Json::parse(c.questions)), c.prompt);
  }
  EXPECT_THAT(QuestionOptions(base::Json::parse(R"([1e21, -0.5, false])")),
              ::testing::ElementsAre("1e+21", "-0.5", "false"));
}

TEST(Question, PendsThenReturnsTheAnswer) {
  Tool q = QuestionTool();
  base::Json items = base::Json::parse(R"([{"question": "Deploy now?", "options": ["yes", "no"], "multiple": false}])");
  ToolResult first = Call(q, {{"questions", items}});
  EXPECT_TRUE(first.IsError);
  EXPECT_EQ(first.Output, "Deploy now? (options: yes, no)");
  std::optional<Request> req = PendingOf(first);
  ASSERT_TRUE(req);
  EXPECT_THAT(req->ID, StartsWith("pnd-"));
  EXPECT_EQ(req->Kind, "question");
  EXPECT_EQ(req->Prompt, "Deploy now? (options: yes, no)");
  EXPECT_EQ(req->Data, (base::Json{{"questions", items}}));  // the list travels unchanged
  EXPECT_NE(PendingOf(Call(q, {{"questions", items}}))->ID, req->ID);  // each call a new id

  // Missing or mistyped questions still pend, with an empty list.
  for (const base::Json& args : {base::Json::object(), base::Json{{"questions", "what?"}}}) {
    ToolResult r = Call(q, args);
    ASSERT_TRUE(PendingOf(r));
    EXPECT_EQ(PendingOf(r)->Data, (base::Json{{"questions", base::Json::array()}}));
    EXPECT_EQ(r.Output, "");
  }

  struct Resume {
    const char* label;
    Answer answer;
    std::string out;
  };
  const Resume resumes[] = {
      {"sorted keys", Answer{"x", true, base::Json{{"b", 2}, {"a", "yes"}}, ""}, R"({"a":"yes","b":2})"},
      {"no data", Answer{"x", true, nullptr, ""}, "{}"},
      {"declined, no data", Answer{"x", false, nullptr, "declined"}, "{}"},
      {"declined with data", Answer{"x", false, base::Json{{"why", "<later>"}}, "declined"},
       R"({"why":"\u003clater\u003e"})"},
  };
  for (const Resume& c : resumes) {
    SCOPED_TRACE(c.label);
    ToolContext tc;
    tc.Answer = &c.answer;
    ToolResult r = Call(q, {{"questions", items}}, &tc);
    EXPECT_FALSE(r.IsError);
    EXPECT_EQ(r.Output, c.out);
    EXPECT_TRUE(r.Metadata.is_null());
    EXPECT_FALSE(PendingOf(r));
  }
}

TEST(Question, SchemasOfBothTools) {
  EXPECT_EQ(QuestionTool().InputSchema, base::Json::parse(R"js({
    "type": "object",
    "properties": {"questions": {"type": "array", "description": "Questions to ask", "items": {
      "type": "object",
      "properties": {"question": {"type": "string"}, "header": {"type": "string"},
                     "options": {"type": "array", "items": {"type": "string"}}, "multiple": {"type": "boolean"}},
      "required": ["question"]}}},
    "required": ["questions"],
    "additionalProperties": false})js"));
  EXPECT_EQ(TodowriteTool().InputSchema, base::Json::parse(R"js({
    "type": "object",
    "properties": {"todos": {"type": "array", "description": "The full todo list to store", "items": {
      "type": "object",
      "properties": {"id": {"type": "string"}, "text": {"type": "string"}, "completed": {"type": "boolean"}},
      "required": ["id", "text", "completed"]}}},
    "required": ["todos"],
    "additionalProperties": false})js"));
  std::vector<Tool> set = BuiltinTools(base::Json{{"shell", {"sh", "-c"}}});
  ASSERT_GE(set.size(), 10u);
  EXPECT_EQ(set[7].Name, "question");
  EXPECT_EQ(set[7].Description,
            "Ask the host one or more questions. Suspends via a kind:\"question\" Request (§10); the host's waitFor "
            "resolves it and the answer is returned to the model.");
  EXPECT_EQ(set[7].Hints, (ToolHints{true, false, false}));
  EXPECT_EQ(set[9].Name, "todowrite");
  EXPECT_EQ(set[9].Description, "Replace the session todo list. Returns the rendered list.");
  EXPECT_EQ(set[9].Hints, (ToolHints{true, false, false}));
}

TEST(Todowrite, RendersTheListItIsGiven) {
  Tool t = TodowriteTool();
  struct Case {
    const char* label;
    base::Json args;
    std::string out;
  };
  const Case cases[] = {
      {"two items",
       {{"todos", base::Json::parse(R"([{"id": "1", "text": "write tests", "completed": true},
                                        {"id": "2", "text": "ship", "completed": false}])")}},
       "[x] write tests\n[ ] ship"},
      {"empty list", {{"todos", base::Json::array()}}, "(no todos)"},
      {"missing list", base::Json::object(), "(no todos)"},
      {"no list", {{"todos", {{"text", "x"}}}}, "(no todos)"},
      {"mistyped members",
       {{"todos", base::Json::parse(R"([{"text": "a", "completed": "true"}, {"text": 5, "completed": 1}, "plain", {}])")}},
       "[ ] a\n[ ] \n[ ] \n[ ] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ToolResult r = Call(t, c.args);
    EXPECT_FALSE(r.IsError);
    EXPECT_EQ(r.Output, c.out);
    auto it = c.args.find("todos");
    base::Json kept = it != c.args.end() && it->is_array() ? *it : base::Json::array();
    EXPECT_EQ(r.Metadata, (base::Json{{"todos", kept}}));  // the list comes back whole
  }
  // Keeping nothing: each call answers for its own list only.
  EXPECT_EQ(Call(t, {{"todos", base::Json::parse(R"([{"text": "later"}])")}}).Output, "[ ] later");
  EXPECT_EQ(Call(t, base::Json::object()).Output, "(no todos)");
}

class QuestionRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(stub_.Start());
    ToolkitOptions to;
    to.Builtins = base::Json{{"shell", {"sh", "-c"}}};
    auto tk = CreateToolkit(base::Background(), to);
    ASSERT_TRUE(tk.ok()) << tk.error().message();
    tk_ = std::move(*tk);
  }
  ClientOptions Options() { return runtest::stubOptions(stub_); }
  static constexpr char kArgs[] = R"({"questions":[{"question":"Which size?","options":["S","M"]}]})";
  OpenAIStub stub_;
  std::shared_ptr<Toolkit> tk_;
};

TEST_F(QuestionRun, HostAnswersAndTheModelSeesIt) {
  stub_.Push(StubAnswer::ToolCalls({{"c1", "question", kArgs}}));
  stub_.Push(StubAnswer::Chat("size M it is"));
  std::mutex mu;
  std::vector<Request> asked;
  ClientOptions o = Options();
  o.WaitFor = [&](const Request& r) -> base::Result<Answer> {
    std::lock_guard<std::mutex> lock(mu);
    asked.push_back(r);
    return Answer{r.ID, true, base::Json{{"size", "M"}}, ""};
  };
  auto c = CreateClient(o);
  auto [res, err] = c->Run(base::Background(), "order a shirt", tk_.get());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Status, "done");
  EXPECT_EQ(res.Text, "size M it is");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Kind, "question");
  EXPECT_EQ(asked[0].Prompt, "Which size? (options: S, M)");
  EXPECT_EQ(asked[0].Data, base::Json::parse(R"({"questions":[{"question":"Which size?","options":["S","M"]}]})"));
  ASSERT_EQ(res.ToolCalls.size(), 1u);
  EXPECT_EQ(res.ToolCalls[0].Name, "question");
  EXPECT_FALSE(res.ToolCalls[0].IsError);
  EXPECT_EQ(res.ToolCalls[0].Output, R"({"size":"M"})");
  // The model's second request carries the answer as the call's result.
  ASSERT_EQ(stub_.Requests().size(), 2u);
  base::Json body = stub_.Requests()[1].JsonBody();
  bool seen = false;
  for (const base::Json& m : body["messages"]) {
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "c1") {
      EXPECT_EQ(m["content"], R"({"size":"M"})");
      seen = true;
    }
  }
  EXPECT_TRUE(seen) << body.dump();
}

TEST_F(QuestionRun, WithoutAHostTheRunEndsPending) {
  stub_.Push(StubAnswer::ToolCalls({{"c1", "question", kArgs}}));
  auto c = CreateClient(Options());
  auto [res, err] = c->Run(base::Background(), "order a shirt", tk_.get());
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Status, "pending");
  ASSERT_TRUE(res.Pending);
  EXPECT_EQ(res.Pending->Kind, "question");
  EXPECT_EQ(res.Pending->Prompt, "Which size? (options: S, M)");
  EXPECT_THAT(res.Pending->ID, StartsWith("pnd-"));
  EXPECT_EQ(stub_.Requests().size(), 1u);  // the model was not asked again
}

}  // namespace
}  // namespace corvantix
