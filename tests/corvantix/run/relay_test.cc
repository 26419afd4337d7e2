// Relay tools and resuming a halted turn: the answer readers, the repair of
// a halted transcript on both shapes, and whole resumes against the stub.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "corvantix/client.h"
#include "corvantix/conversation_store.h"
#include "corvantix/run/relay.h"
#include "corvantix/toolkit.h"
#include "tests/corvantix/anthropic_answers.h"
#include "tests/corvantix/run/run_test_util.h"
#include "tools/openai_stub/stub.h"

namespace corvantix {
namespace {

using base::Json;
using runtest::fnTool;
using openai_stub::OpenAIStub;
using openai_stub::StubAnswer;

// Covers calls that the host carries out itself: reading them from a "tool_call" request, checking
// the host's answer, and repairing the halted transcript so that the model can continue. The first
// tests use hand-built requests and transcripts, and RelayRun then halts and resumes through a
// real client. There the messages and the pending request returned by the first run are the inputs
// of the resume, so they must be passed on together. Both message shapes are tested, because
// OpenAI wants one tool message per result while Anthropic wants the results as blocks of one user
// message.
Answer answer(const std::string& id, bool ok, Json data, const std::string& reason = "") {
  Answer a;
  a.ID = id;
  a.Ok = ok;
  a.Data = std::move(data);
  a.Reason = reason;
  return a;
}

// Sets just the id, the kind and the calls. The kind is what makes it a relay request: with
// another one the same calls are ignored.
Request relayReq(const std::string& id, Json calls) {
  Request r;
  r.ID = id;
  r.Kind = "tool_call";
  r.Data = {{"calls", std::move(calls)}};
  return r;
}

// An OpenAI-style transcript halted on two calls, with the pending results after it.
std::vector<Json> openAIHalted() {
  // In this shape the arguments are JSON text, not an object, so no arguments is written as "{}".
  Json calls = Json::array({{{"id", "c1"}, {"type", "function"}, {"function", {{"name", "ship"}, {"arguments", "{}"}}}},
                            {{"id", "c2"}, {"type", "function"}, {"function", {{"name", "bill"}, {"arguments", "{}"}}}}});
  return {Json{{"role", "user"}, {"content", "go"}},
          Json{{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}},
          Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "relay ship"}},
          Json{{"role", "tool"}, {"tool_call_id", "c2"}, {"content", "relay bill"}}};
}

TEST(RelayCalls, ReadFromTheRequest) {
  // One good entry, one that is no object, and one whose id and input have the wrong type.
  Request r = relayReq("r1", Json::array({{{"id", "a"}, {"name", "ship"}, {"input", {{"x", 1}}}},
                                          "not an object",
                                          {{"id", 7}, {"name", "bill"}, {"arguments", "{\"y\":2}"}, {"input", "s"}}}));
  std::vector<RelayCall> calls = RelayCallsOf(&r);
  // The text entry is dropped without an error, which moves the third entry to index 1.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].ID, "a");
  EXPECT_EQ(calls[0].Input, (Json{{"x", 1}}));
  // The numeric id 7 is not converted to text; it reads as an empty id.
  EXPECT_EQ(calls[1].ID, "");
  EXPECT_EQ(calls[1].Name, "bill");
  // Arguments given as text stay raw text and are not parsed into Input. The input "s" is not an
  // object, so Input stays null.
  EXPECT_EQ(calls[1].Arguments, "{\"y\":2}");
  EXPECT_TRUE(calls[1].Input.is_null());
  r.Kind = "question";
  EXPECT_TRUE(RelayCallsOf(&r).empty());
  EXPECT_FALSE(IsRelayRequest(nullptr));
  EXPECT_TRUE(RelayCallsOf(nullptr).empty());
}

TEST(RelayResults, MalformedAnswerData) {
  struct Case {
    const char* name;
    Json data;
    bool ok;
    std::string err;  // "" when accepted
  };
  // The errors name the bad member by its path, with indexes from 0: the second entry of "results"
  // has no output, so the text says ["results"][1].output and reports the missing value as null.
  // In the last row the presence of "results" means that the wrongly typed "output" is not looked
  // at.
  const std::vector<Case> cases = {
      {"result not an object", {{"results", Json::array({"x"})}}, true,
       "corvantix: cannot resume — answer data[\"results\"][0] is string, want an object {id, output, isError}"},
      {"result without output", {{"results", Json::array({{{"id", "c1"}, {"output", "ok"}}, {{"id", "c2"}}})}}, true,
       "corvantix: cannot resume — answer data[\"results\"][1].output is null, want a string"},
      {"output of wrong type", {{"output", 3}}, true,
       "corvantix: cannot resume — answer data[\"output\"] is number, want a string (build it with "
       "AnswerOutput(id, output))"},
      {"declined answers are checked too", {{"output", Json::array()}}, false,
       "corvantix: cannot resume — answer data[\"output\"] is array, want a string (build it with "
       "AnswerOutput(id, output))"},
      {"results win over output", {{"results", Json::array()}, {"output", 3}}, false, ""},
  };
  for (const Case& c : cases) {
    auto got = relayResultsOf(answer("r", c.ok, c.data));
    if (c.err.empty()) {
      EXPECT_TRUE(got.ok()) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    }
  }
}

TEST(RelayResults, LaterSameIdReplacesAndDefaults) {
  // Two entries share the id "c1", and the third has no id and a text where a boolean belongs.
  auto got = relayResultsOf(answer("r", true, {{"results", Json::array({{{"id", "c1"}, {"output", "old"}},
                                                                        {{"id", "c1"}, {"output", "new"}, {"isError", true}},
                                                                        {{"output", "anon"}, {"isError", "yes"}}})}}));
  ASSERT_TRUE(got.ok());
  // Three entries leave two keys, "c1" and the empty one.
  ASSERT_EQ(got->byID.size(), 2u);
  EXPECT_EQ(got->byID["c1"].Output, "new");
  // The later entry replaces the whole earlier one, its error flag included.
  EXPECT_TRUE(got->byID["c1"].IsError);
  EXPECT_EQ(got->byID[""].Output, "anon");
  // The text "yes" is not a boolean, so the flag falls back to false.
  EXPECT_FALSE(got->byID[""].IsError);
  EXPECT_FALSE(got->single);
}

TEST(HaltedTurn, LastAssistantWithCallsWherePassedOver) {
  std::vector<Json> msgs = openAIHalted();
  msgs.push_back(Json{{"role", "assistant"}, {"content", "a later word"}});
  msgs.push_back(Json{{"role", "user"}, {"content", "more"}});
  haltedTurnInfo h = haltedTurn(msgs);
  // The search goes by calls and not by role alone: the assistant message at index 4 has no tool
  // calls, so the turn at index 1 is found.
  EXPECT_EQ(h.position, 1);
  EXPECT_EQ(h.ids, (std::vector<std::string>{"c1", "c2"}));
  EXPECT_FALSE(h.anthropic);

  // Anthropic calls are blocks inside the content, mixed with text. The last block is a call
  // without an id.
  std::vector<Json> anth = {Json{{"role", "user"}, {"content", "go"}},
                            Json{{"role", "assistant"}, {"content", Json::array({anthtest::Text("hm"),
                                                                                anthtest::ToolUse("t1", "ship", Json::object()),
                                                                                {{"type", "tool_use"}}})}}};
  h = haltedTurn(anth);
  EXPECT_EQ(h.position, 1);
  // The text block gives no id, while the call without one keeps its place as an empty string.
  EXPECT_EQ(h.ids, (std::vector<std::string>{"t1", ""}));
  EXPECT_TRUE(h.anthropic);
  // With no calls anywhere the position is -1, and a message that is not an object is passed over.
  EXPECT_EQ(haltedTurn({Json{{"role", "assistant"}, {"content", "no calls"}}, Json("junk")}).position, -1);
}

TEST(RepairHaltedTurn, OpenAIShapeOutputOnlyAndEarlierTurn) {
  std::vector<Json> msgs = openAIHalted();
  // This later message has to disappear, since the repaired transcript ends with the results of
  // the halted turn.
  msgs.push_back(Json{{"role", "assistant"}, {"content", "no calls here"}});
  Request req = relayReq("r1", Json::array({{{"id", "c1"}, {"name", "ship"}}, {{"id", "c2"}, {"name", "bill"}}}));
  // A plain output names no call, so it goes to the first one, c1.
  auto got = repairHaltedTurn(msgs, AnswerOutput("r1", "shipped"), req);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Of the five messages the first two are kept, and two new results replace the other three. The
  // call c2 gets a filler text, because the model API expects a result for each call of the turn.
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[1], msgs[1]);
  EXPECT_EQ((*got)[2], (Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "shipped"}}));
  EXPECT_EQ((*got)[3],
            (Json{{"role", "tool"}, {"tool_call_id", "c2"}, {"content", "no result supplied on resume for bill"}}));
}

TEST(RepairHaltedTurn, AnthropicShapeDeclinedAndByID) {
  // The old user message holds a result for t1 alone. It is replaced by one message that covers
  // both calls, not added to.
  std::vector<Json> msgs = {
      Json{{"role", "user"}, {"content", "go"}},
      Json{{"role", "assistant"}, {"content", Json::array({anthtest::ToolUse("t1", "ship", Json::object()),
                                                          anthtest::ToolUse("t2", "bill", Json::object())})}},
      Json{{"role", "user"}, {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"}}})}}};
  Request req = relayReq("r1", Json::array({{{"id", "t1"}, {"name", "ship"}}}));  // t2 is not listed
  auto declined = repairHaltedTurn(msgs, answer("r1", false, nullptr), req);
  ASSERT_TRUE(declined.ok()) << declined.error().message();
  ASSERT_EQ(declined->size(), 3u);
  // The text uses the tool name from the request. Since t2 is not listed there, its id stands in
  // for the name. With no reason given, "declined" fills that place.
  Json want = {{"role", "user"},
               {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "t1"},
                                         {"content", "relay declined for ship: declined"}, {"is_error", true}},
                                        {{"type", "tool_result"}, {"tool_use_id", "t2"},
                                         {"content", "relay declined for t2: declined"}, {"is_error", true}}})}};
  EXPECT_EQ((*declined)[2], want);

  // The results are handed over as t2, t1 on purpose: they are matched by id, and the blocks keep
  // the order of the calls.
  auto byID = repairHaltedTurn(msgs, RelayAnswer("r1", {{"t2", "billed", false}, {"t1", "lost", true}}), req);
  ASSERT_TRUE(byID.ok());
  const Json& blocks = (*byID)[2]["content"];
  EXPECT_EQ(blocks[0]["content"], "lost");
  EXPECT_EQ(blocks[0]["is_error"], true);
  EXPECT_EQ(blocks[1]["content"], "billed");
  EXPECT_EQ(blocks[1]["is_error"], false);

  // A reason from the host takes the place of the default word.
  auto reason = repairHaltedTurn(msgs, answer("r1", false, nullptr, "owner said no"), req);
  ASSERT_TRUE(reason.ok());
  EXPECT_EQ((*reason)[2]["content"][0]["content"], "relay declined for ship: owner said no");
}

TEST(RepairHaltedTurn, Failures) {
  const std::string noResult =
      "corvantix: cannot resume — answer.Ok is true but its data carries no result the engine can read (expected "
      "data[\"output\"] as a string, or data[\"results\"] as an array of {id, output, isError}); build it with "
      "AnswerOutput(id, output) or RelayAnswer(id, results). Keys seen: ";
  Request req = relayReq("r1", Json::array());
  // The halted turn itself is in order, so the failure comes from the answer's data.
  auto foo = repairHaltedTurn(openAIHalted(), answer("r1", true, {{"foo", 1}}), req);
  ASSERT_FALSE(foo.ok());
  EXPECT_EQ(foo.error().message(), noResult + "[foo]");
  auto none = repairHaltedTurn(openAIHalted(), answer("r1", true, nullptr), req);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), noResult + "[]");
  // An empty list has the right key and type but holds no result, so an accepted answer with it
  // still fails.
  auto emptyList = repairHaltedTurn(openAIHalted(), answer("r1", true, {{"results", Json::array()}}), req);
  ASSERT_FALSE(emptyList.ok());
  EXPECT_EQ(emptyList.error().message(), noResult + "[results]");
  // The same empty list passes with a refusal, which needs no result because the text for each
  // call is made from the reason.
  EXPECT_TRUE(repairHaltedTurn(openAIHalted(), answer("r1", false, {{"results", Json::array()}}), req).ok());
  auto noTurn = repairHaltedTurn({Json{{"role", "user"}, {"content", "x"}}}, AnswerOutput("r1", "y"), req);
  ASSERT_FALSE(noTurn.ok());
  EXPECT_EQ(noTurn.error().message(),
            "corvantix: cannot resume — the transcript has no halted assistant turn with tool calls");
}

// The relay tool is registered without a handler: calling it halts the run with a request for the
// host.
class RelayRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stub.Start().ok());
    tk.Register(RelayTool("ship", "ships an order", {{"type", "object"}}));
  }
  ClientOptions options(bool anthropic) {
    ClientOptions o = runtest::stubOptions(stub);
    if (anthropic) o.Style = kStyleAnthropic;
    return o;
  }
  // Queues the same call on either wire. Anthropic carries the input as an object, OpenAI as JSON
  // text, so later checks can expect equal values.
  void pushHalt(bool anthropic) {
    if (anthropic) {
      stub.Push(anthtest::Answer(Json::array({anthtest::ToolUse("t1", "ship", {{"order", 5}})}), "tool_use"));
    } else {
      stub.Push(StubAnswer::ToolCalls({{"t1", "ship", R"({"order":5})"}}));
    }
  }
  void pushFinal(bool anthropic, const std::string& text) {
    stub.Push(anthropic ? anthtest::Answer(Json::array({anthtest::Text(text)})) : StubAnswer::Chat(text));
  }
  OpenAIStub stub;
  Toolkit tk;
};

TEST_F(RelayRun, HaltThenResumeOnBothWires) {
  for (bool anthropic : {false, true}) {
    SCOPED_TRACE(anthropic ? "anthropic" : "openai");
    // Both passes share one stub whose count keeps growing. Each pass makes two requests, so
    // before is 0 and then 2, and the resumed request sits at index 1 and then 3.
    size_t before = stub.RequestCount();
    pushHalt(anthropic);
    pushFinal(anthropic, "order 5 is on its way");
    auto c = CreateClient(options(anthropic));
    auto [halted, err] = c->Run(base::Background(), "ship order 5", &tk);
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(halted.Status, "pending");
    ASSERT_TRUE(halted.Pending);
    std::vector<RelayCall> calls = RelayCallsOf(&*halted.Pending);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].ID, "t1");
    EXPECT_EQ(calls[0].Name, "ship");
    // Input is an object on both wires, although OpenAI sent the arguments as text.
    EXPECT_EQ(calls[0].Input, (Json{{"order", 5}}));

    // The messages go in as the halted run returned them, and the resume puts the supplied result
    // in the place of the pending one.
    auto [res, err2] = c->RunWithAnswer(base::Background(), &tk, halted.Messages, *halted.Pending,
                                        RelayAnswer(halted.Pending->ID, {{"t1", "shipped by courier", false}}));
    ASSERT_FALSE(err2) << err2.message();
    EXPECT_EQ(res.Status, "done");
    EXPECT_EQ(res.Text, "order 5 is on its way");
    EXPECT_EQ(res.Turns, 1);  // counters start afresh
    // The resumed request: the transcript up to the halted turn, the supplied
    // result, and no new user message.
    Json sent = stub.Requests()[before + 1].JsonBody()["messages"];
    const Json& last = sent.back();
    if (anthropic) {
      // Anthropic has no tool role, so the result travels as the first block of a user message.
      EXPECT_EQ(last["role"], "user");
      EXPECT_EQ(last["content"][0]["content"], "shipped by courier");
      EXPECT_EQ(sent.size(), 3u);
    } else {
      EXPECT_EQ(last, (Json{{"role", "tool"}, {"tool_call_id", "t1"}, {"content", "shipped by courier"}}));
      EXPECT_EQ(sent.size(), 3u);
    }
    // The marker text must not appear in the content sent to the model.
    for (const Json& m : sent) EXPECT_EQ(m["content"].dump().find("corvantix:resume"), std::string::npos);
  }
}

// The keys seen are the answer data's own, in byte order, and nothing else.
TEST_F(RelayRun, UnreadableAnswerListsTheKeysOfItsDataAlone) {
  // One halted run serves the four cases, because a refused resume sends no request and leaves
  // these messages as they are.
  pushHalt(false);
  auto c = CreateClient(options(false));
  auto [halted, err] = c->Run(base::Background(), "ship order 5", &tk);
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(halted.Pending);
  struct Case {
    Json data;
    const char* keys;
  };
  // The third case is given as b, a, Z, _x and must come out by byte value: Z is 90, the
  // underscore 95, a 97 and b 98.
  for (const Case& k : {Case{{{"foo", 1}}, "[foo]"}, Case{{{"results", Json::array()}}, "[results]"},
                        Case{{{"b", 1}, {"a", 2}, {"Z", 3}, {"_x", 4}}, "[Z _x a b]"}, Case{nullptr, "[]"}}) {
    SCOPED_TRACE(k.keys);
    auto [res, rerr] =
        c->RunWithAnswer(base::Background(), &tk, halted.Messages, *halted.Pending, answer(halted.Pending->ID, true, k.data));
    ASSERT_TRUE(rerr);
    const std::string msg = rerr.message();
    // Cutting from the last "Keys seen: " to the end of the message also proves that nothing
    // follows the list.
    EXPECT_EQ(msg.substr(msg.rfind("Keys seen: ")), std::string("Keys seen: ") + k.keys);
  }
  EXPECT_EQ(stub.RequestCount(), 1u);  // only the halted run's request
}

TEST_F(RelayRun, ResumeRefusalsComeBeforeAnyRequest) {
  auto c = CreateClient(options(false));
  Request req = relayReq("r1", Json::array());
  // Both the id and the empty transcript are wrong here, and the id error wins, so the echo is
  // checked first.
  auto [r1, e1] = c->RunWithAnswer(base::Background(), &tk, {}, req, AnswerOutput("other", "x"));
  EXPECT_EQ(e1.message(), "corvantix: cannot resume — answer id \"other\" does not echo the pending request id \"r1\"");
  auto [r2, e2] = c->RunWithAnswer(base::Background(), &tk, {}, req, AnswerOutput("r1", "x"));
  EXPECT_EQ(e2.message(), "corvantix: cannot resume — no transcript supplied");
  auto [r3, e3] = c->AskWithAnswer(base::Background(), &tk, "", req, AnswerOutput("r1", "x"));
  EXPECT_EQ(e3.message(), "corvantix: AskWithAnswer needs a conversation id");
  // An unknown conversation reads as an empty transcript and ends in the same refusal as passing
  // none.
  auto [r4, e4] = c->AskWithAnswer(base::Background(), &tk, "never-seen", req, AnswerOutput("r1", "x"));
  EXPECT_EQ(e4.message(), "corvantix: cannot resume — no transcript supplied");
  EXPECT_EQ(stub.RequestCount(), 0u);
  EXPECT_TRUE(r4.Messages.empty());
}

TEST_F(RelayRun, AskWithAnswerResumesAStoredConversation) {
  for (bool anthropic : {false, true}) {
    SCOPED_TRACE(anthropic ? "anthropic" : "openai");
    // The three answers are used in order by the first Ask, the good resume and the follow-up
    // question. The bad answer in between must not use one up, or the later texts would shift.
    pushHalt(anthropic);
    pushFinal(anthropic, "done shipping");
    pushFinal(anthropic, "you asked about order 5");
    // A new store for each wire lets both passes use the id "conv" without mixing message shapes.
    auto store = NewInMemoryConversationStore();
    ClientOptions o = options(anthropic);
    o.Store = store;
    auto c = CreateClient(o);
    auto [halted, err] = c->Ask(base::Background(), "ship order 5", &tk, "conv");
    ASSERT_FALSE(err) << err.message();
    ASSERT_EQ(halted.Status, "pending");

    // A bad answer stores nothing.
    auto [bad, badErr] = c->AskWithAnswer(base::Background(), &tk, "conv", *halted.Pending,
                                          answer(halted.Pending->ID, true, {{"foo", 1}}));
    ASSERT_TRUE(badErr);
    // The halted turn is already stored, and the refused resume leaves its length unchanged.
    EXPECT_EQ(store->Get("conv")->size(), halted.Messages.size());

    auto [res, err2] = c->AskWithAnswer(base::Background(), &tk, "conv", *halted.Pending,
                                        AnswerOutput(halted.Pending->ID, "shipped"));
    ASSERT_FALSE(err2) << err2.message();
    EXPECT_EQ(res.Text, "done shipping");
    // After a good resume the repaired and continued transcript takes the place of the halted one.
    EXPECT_EQ(*store->Get("conv"), res.Messages);

    // The conversation goes on from the resumed transcript.
    auto [next, err3] = c->Ask(base::Background(), "what did I ask?", &tk, "conv");
    ASSERT_FALSE(err3) << err3.message();
    // The two added messages are the new question and the model's reply, so no leftover from the
    // halt is added again.
    EXPECT_EQ(next.Messages.size(), res.Messages.size() + 2);
  }
}

}  // namespace
}  // namespace corvantix
