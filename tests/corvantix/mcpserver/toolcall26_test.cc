// "tools/call" on revision 2026-07-28: arguments, the host's policy, the
// confirmation exchange through input requests, paused tools answered in a
// later round, the signed state token, and the call events.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "base/base64.h"
#include "corvantix/mcpserver/mcp26.h"
#include "corvantix/toolkit.h"
#include "tests/corvantix/mcpserver/mcp26_helpers.h"

namespace corvantix {
namespace {

using base::Json;
using namespace test26;

// A token of the unsigned form a client could make up on its own.
std::string madeUp(const std::string& payload) { return base::Base64UrlEncodeRaw(payload); }

// Holds the tools and the records that the tests compare. A test sets decisions_ if it needs a
// policy, makes a handler, sends calls through it and then reads runs_, events_, decided_ and
// rawArgs_. All handlers made in a test share these fields, so loops reset what they count.
class ToolCall26 : public ::testing::Test {
 protected:
  void SetUp() override {
    // "echo" and "rm" share one run counter. Their output repeats the arguments they got, so a
    // result text proves both that the tool ran and with what.
    tk_.Register(echoTool("echo", &runs_));
    tk_.Register(echoTool("rm", &runs_));
    tk_.Register(askTool("ask"));
    Tool login = echoTool("login");
    // Pauses on every call, whatever is sent back, so "login" shows only how the request for
    // authorization is put to the client.
    login.Execute = [](const Json&, const ToolContext*) -> base::Result<ToolResult> {
      Request r;
      r.ID = "auth-1";
      r.Kind = "authorization";
      r.Prompt = "Sign in";
      r.URL = "https://idp.example/authorize?x=1";
      r.ExpiresAt = "2030-01-01T00:00:00Z";
      return Pending(r);
    };
    tk_.Register(login);
    Tool fail = echoTool("fail");
    // Returns an error and not a result with an error flag, to test how the handler turns one into
    // the other.
    fail.Execute = [](const Json&, const ToolContext*) -> base::Result<ToolResult> {
      return base::Error::New("disk on fire");
    };
    tk_.Register(fail);
  }

  // A handler whose policy is `decisions` by tool name (allow otherwise),
  // recording every call event.
  std::shared_ptr<MCPHTTPHandler> make(MCPHandlerConfig c = {}) {
    c.ProtocolVersions = {kMcpRevision2026};
    // The default hooks are set only where the test gave none. A test with its own BeforeCall
    // bypasses decisions_, decided_ and rawArgs_, and one with its own OnCall leaves events_
    // untouched.
    if (!c.BeforeCall) {
      c.BeforeCall = [this](const base::Context&, const Tool& t, const std::string& raw) -> base::Result<MCPDecision> {
        std::lock_guard lk(mu_);
        ++decided_;
        rawArgs_ = raw;
        auto it = decisions_.find(t.Name);
        // A tool without an entry gets the default decision, whose empty kind counts as "allow".
        return it == decisions_.end() ? MCPDecision{} : it->second;
      };
    }
    if (!c.OnCall) {
      c.OnCall = [this](const MCPCallEvent& e) {
        std::lock_guard lk(mu_);
        events_.push_back(e);
      };
    }
    // The handler points to tk_ and its default hooks capture the fixture, so it must not outlive
    // the test.
    return MCPHandler(&tk_, std::move(c));
  }

  // The confirmation's first reply for `tool` with `args`: its token.
  std::string askConfirm(MCPHTTPHandler& h, const std::string& tool, const Json& args) {
    // Sent without a token or responses, so this is the first round, in which the policy has to
    // answer "confirm" for the tool.
    Ans a = call26(h, tool, args);
    EXPECT_EQ(a.result()["resultType"], "input_required") << a.body;
    EXPECT_TRUE(a.result()["inputRequests"].contains("confirm")) << a.body;
    // A reply without a token gives "" and does not throw, so the checks above are what reports
    // the failure.
    return a.result().value("requestState", "");
  }

  Toolkit tk_;
  // Counts runs of "echo" and "rm" only; the other tools are registered without it.
  std::atomic<int> runs_{0};
  // Taken by the default hooks while they write the records; the tests read those after the call
  // has returned.
  std::mutex mu_;
  std::map<std::string, MCPDecision> decisions_;
  int decided_ = 0;
  // The argument text of the latest call the policy was asked about, not of the latest call
  // received.
  std::string rawArgs_;
  std::vector<MCPCallEvent> events_;
};

// The outer "confirm" is the key of the input request being answered, the inner one the field of
// its form.
const Json kAccept = {{"confirm", {{"action", "accept"}, {"content", {{"confirm", true}}}}}};

TEST_F(ToolCall26, ArgumentsAreAnObject) {
  auto h = make();
  // Absent and null arguments both reach the tool as {}. Arguments of another type give a tool
  // result with the error flag set, not a protocol error, so the HTTP status is 200 in all cases.
  struct Case {
    const char* what;    // the arguments
    Json params;         // the call's params
    std::string output;  // expected result text
    bool isError;        // expected error flag
  } cases[] = {
      {"absent", {{"name", "echo"}}, "echo:{}", false},
      {"null", {{"name", "echo"}, {"arguments", nullptr}}, "echo:{}", false},
      {"an object", {{"name", "echo"}, {"arguments", {{"text", "hi"}}}}, R"(echo:{"text":"hi"})", false},
      {"an array", {{"name", "echo"}, {"arguments", {1}}}, "invalid arguments: must be an object", true},
      {"a text", {{"name", "echo"}, {"arguments", "x"}}, "invalid arguments: must be an object", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so the size of 1 below counts this call alone.
    events_.clear();
    Ans a = post26(*h, "tools/call", c.params);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(text(a), c.output);
    EXPECT_EQ(a.result().value("isError", false), c.isError);
    EXPECT_EQ(a.result()["resultType"], "complete");
    EXPECT_TRUE(a.result()["_meta"].contains("io.modelcontextprotocol/serverInfo"));
    ASSERT_EQ(events_.size(), 1u);
    // The decision and the outcome are recorded apart: a call with bad arguments still reads
    // "allow", with IsError set.
    EXPECT_EQ(events_[0].Decision, "allow");
    EXPECT_EQ(events_[0].IsError, c.isError);
  }
  // This is the third case's text although two calls followed it: arguments that are not an object
  // are refused before the policy is asked.
  EXPECT_EQ(rawArgs_, R"({"text":"hi"})");
}

TEST_F(ToolCall26, UnknownToolsAreErrorsWithoutAnEvent) {
  auto h = make();
  Ans a = call26(*h, "nope");
  // An unknown tool is a protocol error inside an HTTP 200 reply, not a tool result.
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.json["error"]["code"], -32602);
  EXPECT_EQ(a.json["error"]["message"], "Unknown tool: nope");
  // Registered with a name and nothing to execute, which is answered as if the tool did not exist.
  Tool bare;
  bare.Name = "bare";
  tk_.Register(bare);
  EXPECT_EQ(call26(*h, "bare").json["error"]["message"], "Unknown tool: bare");
  EXPECT_TRUE(events_.empty());

  // When the list of tools cannot be had, the host's error is passed on as -32603, so the client
  // is not told that "echo" is unknown.
  auto failing = make({.ListTools = [](const base::Context&) -> base::Result<std::vector<Tool>> {
    return base::Error::New("tool store down");
  }});
  Ans f = call26(*failing, "echo");
  EXPECT_EQ(f.json["error"]["code"], -32603);
  EXPECT_EQ(f.json["error"]["message"], "tool store down");
}

TEST_F(ToolCall26, DecisionsOfThePolicy) {
  ToolResult custom;
  custom.Output = "not today";
  custom.IsError = true;
  // A result supplied with the decision wins over its message, and the message over the default
  // text. An error from the hook acts as "deny". A kind that is not recognised lets the tool run
  // and appears unchanged in the event. "confirm" is tried only with a client that cannot be
  // asked, where the call ends at once; with one that can, it would pause instead.
  struct Case {
    const char* what;                  // the decision
    base::Result<MCPDecision> dec;     // what BeforeCall returns
    bool elicit;                       // the client declared elicitation
    std::string output;                // expected result text
    bool isError;                      // expected error flag
    std::string decision;              // expected event decision
    bool ran;                          // the tool ran
  } cases[] = {
      {"hook error", base::Error::New("no"), true, "no", true, "deny", false},
      {"deny", MCPDecision{"deny", "", {}}, true, "denied", true, "deny", false},
      {"deny with message", MCPDecision{"deny", "not you", {}}, true, "not you", true, "deny", false},
      {"deny with result", MCPDecision{"deny", "x", custom}, true, "not today", true, "deny", false},
      {"confirm, cannot ask", MCPDecision{"confirm", "", {}}, false, "confirmation required: ", true, "confirm",
       false},
      {"confirm, cannot ask, message", MCPDecision{"confirm", "Delete?", {}}, false, "confirmation required: Delete?",
       true, "confirm", false},
      {"confirm, cannot ask, result", MCPDecision{"confirm", "Delete?", custom}, false, "not today", true, "confirm",
       false},
      {"empty kind", MCPDecision{}, true, "echo:{}", false, "allow", true},
      {"other kind", MCPDecision{"maybe", "", {}}, true, "echo:{}", false, "maybe", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The hook refers to this iteration's case, which is fine because the handler is gone before
    // the next one starts.
    auto h = make({.BeforeCall = [&](const base::Context&, const Tool&, const std::string&) { return c.dec; }});
    events_.clear();
    runs_ = 0;
    Ans a = call26(*h, "rm", Json::object(), nullptr, nullptr, c.elicit);
    EXPECT_EQ(a.result()["resultType"], "complete") << a.body;
    EXPECT_EQ(text(a), c.output);
    EXPECT_EQ(a.result().value("isError", false), c.isError);
    // Every refusal must come before the tool runs; an error text alone would not prove that.
    EXPECT_EQ(runs_, c.ran ? 1 : 0);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].Decision, c.decision);
  }
}

TEST_F(ToolCall26, ConfirmationExchange) {
  // The message is left empty, so the default question "Confirm this action?" is expected below.
  decisions_["rm"] = {"confirm", "", {}};
  auto h = make();
  Ans first = call26(*h, "rm", {{"path", "/a"}});
  ASSERT_EQ(first.status, 200);
  const Json& r = first.result();
  EXPECT_EQ(r["resultType"], "input_required");
  // The question appears twice, as the message of the request and as the description of its only
  // field.
  EXPECT_EQ(r["inputRequests"], Json::parse(R"({"confirm":{"method":"elicitation/create","params":{
      "mode":"form","message":"Confirm this action?","requestedSchema":{"type":"object","properties":{
      "confirm":{"type":"boolean","title":"Confirm","description":"Confirm this action?"}}}}}})"));
  // Stops the test if there is no token, since the string conversion below needs one.
  ASSERT_TRUE(r["requestState"].is_string());
  EXPECT_FALSE(r.contains("content"));
  const std::string token = r["requestState"];
  EXPECT_EQ(runs_, 0);

  // Accepting without content counts as a yes; only an explicit false turns an accepted form into
  // "declined". A refusal is a complete result and the tool does not run. All cases send the same
  // token, so verifying a token does not use it up.
  struct Case {
    const char* what;    // the answer
    Json responses;      // the input responses sent back
    std::string output;  // expected result text
    int runs;            // the tool's runs after it
  } cases[] = {
      {"accepted", kAccept, R"(echo:{"path":"/a"})", 1},
      {"accepted without content", {{"confirm", {{"action", "accept"}}}}, R"(echo:{"path":"/a"})", 1},
      {"declined", {{"confirm", {{"action", "decline"}}}}, "declined", 0},
      {"cancelled", {{"confirm", {{"action", "cancel"}}}}, "declined", 0},
      {"accepted with confirm false", {{"confirm", {{"action", "accept"}, {"content", {{"confirm", false}}}}}},
       "declined", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runs_ = 0;
    Ans a = call26(*h, "rm", {{"path", "/a"}}, token, c.responses);
    EXPECT_EQ(a.result()["resultType"], "complete") << a.body;
    EXPECT_EQ(text(a), c.output);
    EXPECT_EQ(runs_, c.runs);
  }
  // A confirmation answer without the token is asked for again.
  Ans again = call26(*h, "rm", {{"path", "/a"}}, nullptr, kAccept);
  // Without the token nothing links the acceptance to a question that was put for these arguments,
  // so the exchange starts over.
  EXPECT_EQ(again.result()["resultType"], "input_required");
  EXPECT_EQ(runs_, 0);
}

TEST_F(ToolCall26, TokensThatDoNotBelongAreIgnored) {
  // The two questions differ, so the message checked in the loop shows that the new question is
  // the one for "rm".
  decisions_["rm"] = {"confirm", "Delete /a?", {}};
  decisions_["echo"] = {"confirm", "Echo?", {}};
  auto h = make();
  const Json args = {{"path", "/a"}};
  const std::string token = askConfirm(*h, "rm", args);
  // Keeps the leading dot, so a payload followed by sig has the full "payload.signature" form.
  const std::string sig = token.substr(token.find('.'));
  // Made for the same arguments, so the tool is the only thing that differs from a matching token.
  const std::string echoToken = askConfirm(*h, "echo", args);
  // Each case sends kAccept with a token that must not count. The altered signature replaces the
  // last two characters with "AA", or with "BB" when the token ends in "A", so the last character
  // is sure to change.
  struct Case {
    const char* what;  // the token sent back with an accepted confirmation
    Json state;        // it
    Json args;         // the arguments of the repeated call
  } cases[] = {
      {"made up, claiming a confirmation", madeUp(R"({"tool":"rm","confirmed":true})"), args},
      {"made up, unconfirmed", madeUp(R"({"tool":"rm"})"), args},
      {"our payload changed to confirmed", madeUp(R"({"tool":"rm","confirmed":true})") + sig, args},
      {"signature altered", token.substr(0, token.size() - 2) + (token.back() == 'A' ? "BB" : "AA"), args},
      {"carried to other arguments", token, {{"path", "/etc"}}},
      {"carried to added arguments", token, {{"path", "/a"}, {"force", true}}},
      {"made for another tool", echoToken, args},
      {"not a string", Json{{"tool", "rm"}, {"confirmed", true}}, args},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runs_ = 0;
    Ans a = call26(*h, "rm", c.args, c.state, kAccept);
    // A token that does not count is no error: the call is treated as a first round and asked
    // again.
    EXPECT_EQ(a.result()["resultType"], "input_required") << a.body;
    EXPECT_EQ(a.result()["inputRequests"]["confirm"]["params"]["message"], "Delete /a?");
    EXPECT_EQ(runs_, 0);
  }
  // The same arguments sent anew keep their token.
  Ans same = call26(*h, "rm", Json::parse(R"({"path":"/a"})"), token, kAccept);
  // The control for the table: with the intact token the same acceptance runs the tool, so the
  // cases above failed because of their tokens.
  EXPECT_EQ(text(same), R"(echo:{"path":"/a"})");
  // Another handler has another key: its tokens are foreign here.
  auto other = make();
  // The policy, tools and arguments are the same as before, so the key is all that can make the
  // difference.
  EXPECT_EQ(call26(*other, "rm", args, token, kAccept).result()["resultType"], "input_required");
}

TEST_F(ToolCall26, PausedToolIsAnsweredInALaterRound) {
  auto h = make();
  Ans first = call26(*h, "ask", {{"n", 1}});
  const Json& r = first.result();
  EXPECT_EQ(r["resultType"], "input_required");
  // The key "q1" is the tool's own request ID and the schema is the tool's as well; the client has
  // to answer under that key.
  EXPECT_EQ(r["inputRequests"], Json::parse(R"({"q1":{"method":"elicitation/create","params":{
      "mode":"form","message":"Colour?","requestedSchema":{"type":"object","properties":{"colour":{"type":"string"}}}}}})"));
  EXPECT_FALSE(r.contains("content"));
  const std::string token = r["requestState"];
  // A round that pauses has its own event, and pausing is not an error.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_FALSE(events_[0].IsError);

  // A complete round prints the answer's ID, its ok flag, the data and the reason, so an accepted
  // answer ends in a space before an empty reason. An action other than accept or decline counts
  // as cancelled. Two responses at once, a missing token or one made for n = 2 mean that the tool
  // gets no answer and pauses again.
  struct Case {
    const char* what;    // the round
    Json state;          // token sent back
    Json responses;      // input responses
    std::string output;  // expected result text; "" when the tool pauses again
  } cases[] = {
      {"accepted", token, {{"q1", {{"action", "accept"}, {"content", {{"colour", "red"}}}}}},
       R"(answer q1 ok=1 {"colour":"red"} )"},
      {"declined", token, {{"q1", {{"action", "decline"}}}}, "answer q1 ok=0 null declined"},
      {"something else", token, {{"q1", {{"action", "later"}, {"content", "x"}}}}, "answer q1 ok=0 null cancelled"},
      {"two responses", token, {{"q1", {{"action", "accept"}}}, {"q2", {{"action", "accept"}}}}, ""},
      {"no token", nullptr, {{"q1", {{"action", "accept"}}}}, ""},
      {"token of other arguments", call26(*h, "ask", {{"n", 2}}).result()["requestState"],
       {{"q1", {{"action", "accept"}}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ans a = call26(*h, "ask", {{"n", 1}}, c.state, c.responses);
    if (c.output.empty()) {
      EXPECT_EQ(a.result()["resultType"], "input_required") << a.body;
    } else {
      EXPECT_EQ(a.result()["resultType"], "complete") << a.body;
      EXPECT_EQ(text(a), c.output);
    }
  }
}

TEST_F(ToolCall26, AConfirmedCallThatPausesIsNotConfirmedAgain) {
  // Two pauses follow each other here: first the policy's confirmation, then the tool's own
  // question.
  decisions_["ask"] = {"confirm", "Ask?", {}};
  auto h = make();
  const Json args = {{"n", 1}};
  const std::string token = askConfirm(*h, "ask", args);
  // The acceptance lets the tool run, and the tool pauses in turn, so the reply now asks "q1" and
  // no longer "confirm".
  Ans paused = call26(*h, "ask", args, token, kAccept);
  ASSERT_EQ(paused.result()["resultType"], "input_required") << paused.body;
  ASSERT_TRUE(paused.result()["inputRequests"].contains("q1"));
  const std::string confirmed = paused.result()["requestState"];
  // The new token differs because it also carries the confirmation, which the next round relies
  // on.
  EXPECT_NE(confirmed, token);

  // Only "q1" is answered in this round; that the call was confirmed is known from the token
  // alone.
  Ans done = call26(*h, "ask", args, confirmed, {{"q1", {{"action", "accept"}, {"content", {{"c", "b"}}}}}});
  EXPECT_EQ(text(done), R"(answer q1 ok=1 {"c":"b"} )") << done.body;
  // The three are the first call, the acceptance and the answer to "q1". The policy says "confirm"
  // each time, and the token satisfies it in the last.
  EXPECT_EQ(decided_, 3);  // the policy decides every round afresh
  // That confirmation holds for these arguments only.
  Ans moved = call26(*h, "ask", {{"n", 2}}, confirmed, {{"q1", {{"action", "accept"}}}});
  // With n = 2 the confirmation itself is asked again, not merely the tool's question.
  EXPECT_TRUE(moved.result()["inputRequests"].contains("confirm")) << moved.body;
}

TEST_F(ToolCall26, AuthorizationIsAskedInUrlModeEvenWithoutElicitation) {
  auto h = make();
  // A policy confirmation becomes an error when the client has not declared elicitation, but an
  // authorization request is sent either way.
  for (bool elicit : {true, false}) {
    Ans a = call26(*h, "login", Json::object(), nullptr, nullptr, elicit);
    // The request ID serves both as the key and as the elicitationId; the expiry set by the tool
    // is not passed on.
    EXPECT_EQ(a.result()["inputRequests"], Json::parse(R"({"auth-1":{"method":"elicitation/create","params":{
        "mode":"url","message":"Sign in","url":"https://idp.example/authorize?x=1","elicitationId":"auth-1"}}})"));
  }
}

TEST_F(ToolCall26, CallEvents) {
  // What Authenticate returns is handed on to the event as its Identity.
  auto h = make({.Authenticate = [](const base::Request&) -> base::Result<std::any> { return std::any(std::string("ana")); }});
  Ans ok = call26(*h, "echo", {{"text", "x"}});
  Ans bad = call26(*h, "fail");
  ASSERT_EQ(events_.size(), 2u);
  const MCPCallEvent& e = events_[0];
  EXPECT_EQ(e.Name, "echo");
  EXPECT_EQ(e.Source, "native");
  EXPECT_FALSE(e.IsError);
  // The cast needs the exact type the hook stored, a std::string; a stored char pointer would make
  // it throw.
  EXPECT_EQ(std::any_cast<std::string>(e.Identity), "ana");
  EXPECT_EQ(e.SessionID, "");
  // Counts the bytes of the whole result object as sent, with resultType and _meta, not just those
  // of the text.
  EXPECT_EQ(e.ResultBytes, static_cast<int64_t>(base::Marshal(ok.json["result"]).size()));
  EXPECT_FALSE(e.Err);
  // The tool's error reaches the client as the text of a result, and the host also gets it as Err
  // in the event.
  EXPECT_EQ(text(bad), "disk on fire");
  EXPECT_TRUE(events_[1].IsError);
  EXPECT_EQ(events_[1].Err.message(), "disk on fire");

  // A host callback that throws changes nothing of the answer.
  auto throwing = make({.OnCall = [](const MCPCallEvent&) { throw std::runtime_error("boom"); }});
  EXPECT_EQ(text(call26(*throwing, "echo")), "echo:{}");
  // The count of running calls has to return to 0 even though the callback threw.
  EXPECT_EQ(throwing->Stats().ActiveCalls, 0);
}

// Only "accept" gives an ok answer, and only content that is an object is kept as data: with the
// content "text" the answer is ok but its data is null. A response that is not an object, such as
// 3, counts as cancelled.
TEST(Mcp26InputResponses, BecomeAnswers) {
  struct Case {
    Json response;       // the input response
    bool ok;             // expected Ok
    Json data;           // expected Data
    std::string reason;  // expected Reason
  } cases[] = {
      {{{"action", "accept"}, {"content", {{"a", 1}}}}, true, {{"a", 1}}, ""},
      {{{"action", "accept"}, {"content", "text"}}, true, nullptr, ""},
      {{{"action", "decline"}}, false, nullptr, "declined"},
      {{{"action", "cancel"}}, false, nullptr, "cancelled"},
      {Json(3), false, nullptr, "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response.dump());
    Answer a = inputResponse26("k", c.response);
    // The ID comes from the key the response was sent under, since the response itself holds none.
    EXPECT_EQ(a.ID, "k");
    EXPECT_EQ(a.Ok, c.ok);
    EXPECT_EQ(a.Data, c.data);
    EXPECT_EQ(a.Reason, c.reason);
  }
  // Declaring the key is enough, even with a null value. It has to be a key of an object, so a
  // list that contains the word does not count.
  EXPECT_TRUE(mcp26CanElicit(Json::parse(R"({"io.modelcontextprotocol/clientCapabilities":{"elicitation":null}})")));
  EXPECT_FALSE(mcp26CanElicit(Json::parse(R"({"io.modelcontextprotocol/clientCapabilities":{"sampling":{}}})")));
  EXPECT_FALSE(mcp26CanElicit(Json::parse(R"({"io.modelcontextprotocol/clientCapabilities":["elicitation"]})")));
}

}  // namespace
}  // namespace corvantix
