// The MCP core's one tool-call pipeline, over a small table of its own:
// the steps' answers, the policy's decisions, every way a confirmation is
// settled (a deferred one included), and what the host is told.
#include "base/mcp/tool_call.h"

#include <gtest/gtest.h>

#include <vector>

namespace base::mcp {
namespace {

// A result of the test table's tools, and a tool.
struct Res {
  std::string text;
  bool isError = false;
};
struct Tool {
  std::string name;
  // A run ends in one of three ways: a Result, an Err that becomes an error result, or an Rpc
  // error that becomes the reply's error.
  std::function<Ran<Res>(const Json& args)> run;
};

using Steps = CallSteps<Tool, Res>;

// The steps are lambdas over this fixture's fields, so a test changes decision or confirmation
// between calls without building the steps again. The told and ran lists gather across calls and
// need clearing between the rows of a table.
struct ToolCallPipeline : ::testing::Test {
  Steps steps;
  std::vector<std::string> told;  // "<text-of-decision> <isError> <err>"
  // A default decision has an empty kind, which the pipeline treats as "allow".
  Result<Decision<Res>> decision = Decision<Res>{};
  Confirmation confirmation;
  // The argument text of each run; an empty list shows that the tool was not reached.
  std::vector<std::string> ran;

  void SetUp() override {
    // Returning an error ends the call before a tool is looked up. A missing name is read as an
    // empty string.
    steps.Read = [](const Exchange& ex, Steps::Call& call) -> std::optional<RpcError> {
      if (!ex.Params().is_object()) return RpcError{-32602, "invalid params"};
      call.Name = ex.Params().value("name", "");
      return std::nullopt;
    };
    // Three outcomes: an error becomes -32603 with its message, an empty optional becomes -32602
    // with the Unknown text and the name, and otherwise the tool is used.
    steps.Find = [this](const Exchange&, const std::string& name) -> Result<std::optional<Tool>> {
      if (name == "broken-table") return Error::New("table down");
      if (name != "t" && name != "fails" && name != "rpc") return std::optional<Tool>();
      // The name is captured by value because the tool may run after this lookup has returned.
      Tool t{name, [this, name](const Json& args) {
               ran.push_back(Marshal(args));
               Ran<Res> r;
               if (name == "fails") r.Err = Error::New("disk full");
               else if (name == "rpc") r.Rpc = RpcError{-32000, "slow down"};
               else r.Result = Res{"ran " + Marshal(args)};
               return r;
             }};
      return std::optional<Tool>(t);
    };
    steps.Unknown = "no tool: ";
    steps.Arguments = [](const Exchange& ex, Steps::Call& call) -> ArgsOutcome<Res> {
      // Missing arguments become an empty object, which is why such a call answers "ran {}". The
      // const reference keeps the returned temporary alive until the lambda ends.
      const Json& a = ex.Params().value("arguments", Json::object());
      // The last field says whether the host hears of the refusal. It matters only for a refusal
      // with a result: an RpcError is not told even with the flag set, as the "rpc" value shows.
      if (a == "silent") return {std::nullopt, Res{"silent refusal", true}, false};
      if (a == "told") return {std::nullopt, Res{"told refusal", true}, true};
      if (a == "rpc") return {RpcError{-32602, "arguments must be an object"}, std::nullopt, true};
      call.Args = a;
      call.ArgsText = Marshal(a);
      return {};
    };
    steps.Decide = [this](const Context&, const Steps::Call&) { return decision; };
    steps.Confirm = [this](const Context&, Steps::Call&, const std::string& question) {
      Confirmation c = confirmation;
      // Works on a copy, so the question written into the pause does not stay in the fixture.
      // Putting it there lets a test read from the answer what was asked.
      if (c.Paused) c.Paused->Request = {{"asked", question}};
      return c;
    };
    steps.Run = [](const Context&, Steps::Call& call) { return call.Tool.run(call.Args); };
    steps.Failed = [](std::string text) { return Res{std::move(text), true}; };
    steps.Encode = [](const Context&, Steps::Call&, Res& r) {
      // The ordered type keeps "text" before "isError", which the exact comparisons rely on; the
      // flag is written only when true.
      OrderedJson w = {{"text", r.text}};
      if (r.isError) w["isError"] = true;
      return Encoded{w, r.isError};
    };
    steps.EncodePause = [](const Context&, Steps::Call&, const Pause& p) {
      return Encoded{{{"paused", p.Key}, {"request", p.Request}}, false};
    };
    steps.Tell = [this](const Context&, const Steps::Call& call, const Told& t) {
      // For the failing tool this gives "allow E disk full 35", where 35 is the length of the
      // result text sent. An empty error message leaves two spaces in a row, as in "allow E  38".
      told.push_back(call.Policy.Kind + " " + (t.IsError ? "E" : "-") + " " + call.Err.message() + " " +
                     std::to_string(t.ResultBytes));
    };
    // Counts the calls under way. Held through a shared pointer, so the rest of a deferred call
    // can still reach it.
    steps.Active = std::make_shared<std::atomic<int64_t>>(0);
  }

  // One tools/call with `params`.
  Reply call(const std::string& params, Resume* resume = nullptr) {
    Request req("POST", "/mcp", {}, "", "127.0.0.1:1", Background());
    Response res;
    // The params are spliced in as raw text and must be valid JSON.
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}";
    // Built by hand, without ServePost, so the pipeline is tested alone. The exchange, request and
    // response end with this function, so a deferred rest must not use them.
    Exchange ex{Background(), req, res, "", jsonrpc::Parse(body).value()};
    return ServeToolCall(steps, ex, resume);
  }
};

TEST_F(ToolCallPipeline, TheStepsBeforeTheCallBeginsAnswerErrors) {
  struct Case {
    std::string params;  // the call's params
    int code;            // the error
    std::string text;    // its message
  } cases[] = {
      {"[1]", -32602, "invalid params"},
      {R"({"name":"nope"})", -32602, "no tool: nope"},
      {R"({"name":"broken-table"})", -32603, "table down"},
      {R"({"name":"t","arguments":"rpc"})", -32602, "arguments must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    Reply r = call(c.params);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, c.code);
    EXPECT_EQ(r.error->message, c.text);
  }
  // The two refusals differ only in the flag: both are sent as results, but only the second is
  // told. In neither case does the tool run.
  Reply silent = call(R"({"name":"t","arguments":"silent"})");
  EXPECT_EQ(silent.result, R"({"text":"silent refusal","isError":true})");
  EXPECT_TRUE(told.empty());
  EXPECT_TRUE(ran.empty());
  Reply loud = call(R"({"name":"t","arguments":"told"})");
  EXPECT_EQ(loud.result, R"({"text":"told refusal","isError":true})");
  EXPECT_EQ(told, std::vector<std::string>{"allow E  " + std::to_string(loud.result.size())});
  EXPECT_TRUE(ran.empty());
}

TEST_F(ToolCallPipeline, ThePolicyDecides) {
  // For a denial the policy's own result comes first, then its text, then the plain "denied". A
  // policy that fails is treated as a denial carrying the error's message. An empty kind is told
  // as "allow".
  struct Case {
    Result<Decision<Res>> decision;  // what the policy says
    std::string text;                // the result's text
    std::string kind;                // the decision told
    bool runs;                       // the tool ran
  } cases[] = {
      {Error::New("policy down"), "policy down", "deny", false},
      {Decision<Res>{"deny", "", std::nullopt}, "denied", "deny", false},
      {Decision<Res>{"deny", "not today", std::nullopt}, "not today", "deny", false},
      {Decision<Res>{"deny", "x", Res{"own answer", true}}, "own answer", "deny", false},
      {Decision<Res>{"", "", std::nullopt}, R"(ran {"a":1})", "allow", true},
      {Decision<Res>{"maybe", "", std::nullopt}, R"(ran {"a":1})", "maybe", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.text);
    told.clear();
    ran.clear();
    decision = c.decision;
    Reply r = call(R"({"name":"t","arguments":{"a":1}})");
    EXPECT_EQ(Parse(r.result).value()["text"], c.text);
    ASSERT_EQ(told.size(), 1u);
    // The kind is what stands before the first space of the entry.
    EXPECT_EQ(told[0].substr(0, told[0].find(' ')), c.kind);
    EXPECT_EQ(ran.size(), c.runs ? 1u : 0u);
  }
}

TEST_F(ToolCallPipeline, ConfirmationsAreSettledEveryWay) {
  using C = Confirmation;
  struct Case {
    Confirmation c;      // how the step settles it
    std::string result;  // the result sent
    bool runs;           // the tool ran
  } cases[] = {
      {C{C::kConfirmed, "", std::nullopt}, R"({"text":"ran {}"})", true},
      {C{C::kDeclined, "", std::nullopt}, R"({"text":"declined","isError":true})", false},
      {C{C::kFailed, "timed out", std::nullopt}, R"({"text":"confirmation failed: timed out","isError":true})", false},
      {C{C::kImpossible, "", std::nullopt}, R"({"text":"confirmation required: Send?","isError":true})", false},
      {C{C::kPaused, "", Pause{"confirm", {}}}, R"({"paused":"confirm","request":{"asked":"Send?"}})", false},
      // Asked while the answer waits, but nobody can go on with it.
      {C{C::kAsk, "", std::nullopt}, R"({"text":"confirmation required: Send?","isError":true})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    told.clear();
    ran.clear();
    decision = Decision<Res>{"confirm", "Send?", std::nullopt};
    confirmation = c.c;
    // No Resume is passed, so kAsk has nobody to go on with it and ends like kImpossible, with the
    // question in the text.
    Reply r = call(R"({"name":"t"})");
    EXPECT_FALSE(r.deferred);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(ran.size(), c.runs ? 1u : 0u);
    ASSERT_EQ(told.size(), 1u);
    // Eight characters cover "confirm" and its space. The host is told once for each outcome, a
    // pause included.
    EXPECT_EQ(told[0].substr(0, 8), "confirm ");
  }
  // An impossible confirmation with a result of the policy's own, and the
  // question when the policy has none.
  decision = Decision<Res>{"confirm", "", Res{"ask the owner", true}};
  // The policy's own result replaces the "confirmation required" text.
  confirmation = C{C::kImpossible, "", std::nullopt};
  EXPECT_EQ(call(R"({"name":"t"})").result, R"({"text":"ask the owner","isError":true})");
  decision = Decision<Res>{"confirm", "", std::nullopt};
  confirmation = C{C::kPaused, "", Pause{"confirm", {}}};
  EXPECT_EQ(call(R"({"name":"t"})").result, R"({"paused":"confirm","request":{"asked":"Confirm this action?"}})");
}

TEST_F(ToolCallPipeline, ADeferredConfirmationGoesOnWhereTheCallerAsks) {
  // With kAsk and a Resume to fill, the call stops at the question and returns a deferred reply.
  // Nothing is told yet; the rest runs when the caller invokes the resume with a function that
  // puts the question.
  decision = Decision<Res>{"confirm", "Send?", std::nullopt};
  confirmation = Confirmation{Confirmation::kAsk, "", std::nullopt};
  struct Case {
    Result<bool> answer;  // what the asker hears
    std::string text;     // the final result's text
  } cases[] = {
      {true, "ran {}"},
      {false, "declined"},
      {Error::New("client gone"), "confirmation failed: client gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    told.clear();
    Resume resume;
    Reply r = call(R"({"name":"t"})", &resume);
    ASSERT_TRUE(r.deferred);
    ASSERT_TRUE(resume);
    EXPECT_EQ(*steps.Active, 1);  // under way until the rest has run
    EXPECT_TRUE(told.empty());
    std::string asked;
    // The asker's answer settles the call as a direct confirmation would: true runs the tool,
    // false declines, and an error becomes a failed confirmation with its message.
    Reply done = resume([&](const Context&, const std::string& q) {
      asked = q;
      return c.answer;
    });
    EXPECT_EQ(asked, "Send?");
    EXPECT_EQ(Parse(done.result).value()["text"], c.text);
    EXPECT_EQ(told.size(), 1u);
    EXPECT_EQ(*steps.Active, 0);
  }
  // A rest that never runs counts out once dropped.
  {
    // Leaving this block destroys the resume without running it, which must lower the count just
    // as finishing would. Otherwise an abandoned call would count as under way for good.
    Resume dropped;
    call(R"({"name":"t"})", &dropped);
    EXPECT_EQ(*steps.Active, 1);
  }
  EXPECT_EQ(*steps.Active, 0);
}

TEST_F(ToolCallPipeline, WhatTheRunGivesAndWhatTheHostHears) {
  // An ordinary failure is still a result, marked isError, and the host hears its message.
  Reply failed = call(R"({"name":"fails"})");
  EXPECT_EQ(failed.result, R"({"text":"disk full","isError":true})");
  EXPECT_EQ(told, std::vector<std::string>{"allow E disk full " + std::to_string(failed.result.size())});
  told.clear();
  // An Rpc error replaces the result altogether, and the host is not told of the call.
  Reply rpc = call(R"({"name":"rpc"})");
  ASSERT_TRUE(rpc.error);
  EXPECT_EQ(rpc.error->code, -32000);
  EXPECT_EQ(rpc.error->message, "slow down");
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(*steps.Active, 0);
  // A host that throws changes nothing of the answer.
  steps.Tell = [](const Context&, const Steps::Call&, const Told&) { throw std::runtime_error("boom"); };
  EXPECT_EQ(call(R"({"name":"t","arguments":{"a":1}})").result, R"({"text":"ran {\"a\":1}"})");
  // The count returns to zero even though Tell threw, so it must not depend on that step
  // finishing.
  EXPECT_EQ(*steps.Active, 0);
}

}  // namespace
}  // namespace base::mcp
