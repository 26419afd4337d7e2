// The A2A skill tools: against our own server (completed, failed,
// input-required polled to the time-out, cancellation) and against the
// scripted peer, which answers the exchanges byte for byte and keeps what
// our client sent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "corvantix/a2a/client.h"
#include "corvantix/a2a/server.h"
#include "corvantix/toolkit/create_toolkit.h"
#include "tests/common/temp_dir.h"
#include "tests/corvantix/a2a/a2a_test_util.h"

namespace corvantix::a2a {
namespace {

using a2atest::Runner;

// Tests the tools that AgentTools makes from an agent card: each test runs them through call and
// compares the output, the error flag and the metadata. OwnPair puts our own server and a Runner
// behind the tools, so a test can queue the outcome of a run or hold it back. Peer instead starts
// a Python child that answers from a JSON script and hands back the requests it got, so exact
// request bodies can be checked. Scripted replies are used up in order, the first for the sent
// message and later ones for polls. The last test calls the small URL, state, duration and header
// helpers directly.
const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Errors of the remote task are read from IsError, not from the Result. A Result without a value
// is recorded as a test failure and replaced by an empty ToolResult, so the caller can go on
// without reading a missing value.
ToolResult call(const Tool& t, const std::string& task, const ToolContext* tc = nullptr) {
  auto r = t.Execute(base::Json{{"task", task}}, tc);
  EXPECT_TRUE(r.ok());  // the tools never return an error value
  return r.ok() ? *r : ToolResult{};
}

// Our server with skills, and the tools our client makes of its card.
struct OwnPair {
  // Members are destroyed in reverse order, so the runner has to stand before the server that
  // calls it: the server is gone before the runner is.
  Runner runner;
  std::shared_ptr<ServeHandle> server;
  std::vector<Tool> tools;

  // With held set, a run waits in the Runner until Release is called, which keeps its task in the
  // working state for as long as a test needs.
  explicit OwnPair(bool held = false, int64_t timeoutMs = 0) : runner(held) {
    auto cfg = std::make_shared<A2AConfig>();
    cfg->Name = "Shop Desk";
    // The two skills differ on purpose: "find.item" has a dot that a tool name cannot keep, and
    // "sum" has no description, so its name has to stand in.
    server = a2atest::startServer(runner, cfg, nullptr,
                                  {{"find.item", "Finds an item", "", "", "", {}, ""}, {"sum", "", "", "", "", {}, ""}});
    Agent a;
    a.Card = server->URL() + "/.well-known/agent-card.json";
    // In milliseconds; the default is a whole second, which would slow down each test that polls.
    a.PollEvery = 10;
    a.Timeout = timeoutMs;
    auto t = a2a::AgentTools(base::Background(), a);
    // A constructor cannot use the ASSERT macros, since they return from the function. Throwing
    // ends the test as failed instead of going on with an empty tool list.
    if (!t.ok()) throw std::runtime_error(t.error().message());
    tools = *t;
  }
};

TEST(A2AClient, ToolsOfOurCard) {
  OwnPair p;
  ASSERT_EQ(p.tools.size(), 2u);
  // The name is the card's name, an underscore and the skill id, with the space and the dot turned
  // into underscores: "Shop Desk" and "find.item" give "Shop_Desk_find_item".
  EXPECT_EQ(p.tools[0].Name, "Shop_Desk_find_item");
  EXPECT_EQ(p.tools[0].Description, "Finds an item");
  EXPECT_EQ(p.tools[1].Name, "Shop_Desk_sum");
  EXPECT_EQ(p.tools[1].Description, "sum");  // no description: the name
  EXPECT_EQ(p.tools[0].Source, "a2a");
  EXPECT_FALSE(p.tools[0].Hints.has_value());
  // The schema is compared as one string, so an added, missing or renamed property fails here.
  // Marshal writes the keys in sorted order, which keeps the text stable.
  EXPECT_EQ(base::Marshal(p.tools[0].InputSchema),
            R"({"additionalProperties":false,"properties":{"task":{"description":"The task to send to the agent, )"
            R"(in natural language.","type":"string"}},"required":["task"],"type":"object"})");
}

// AddAgent and the toolkit's constructor reach this module through the plug.
TEST(A2AClient, AddAgentAndCreateToolkitRegisterTheSkills) {
  OwnPair p;
  Toolkit tk;
  Agent opts;
  opts.PollEvery = 10;
  // The card goes in as std::any holding its URL. AddAgent returns an error that tests false on
  // success, hence ASSERT_FALSE.
  ASSERT_FALSE(AddAgent(tk, base::Background(), std::any(p.server->URL() + "/.well-known/agent-card.json"), &opts));
  std::vector<Tool> got = tk.Tools();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Name, "Shop_Desk_sum");
  ToolResult r = call(got[1], "1+1");
  EXPECT_EQ(r.Output, "done: 1+1");
  EXPECT_EQ(base::Marshal(r.Metadata["polls"]), "1");
  // The server's 404 body, "not found", ends up in the message after the status. A null options
  // pointer is accepted.
  base::Error bad = AddAgent(tk, base::Background(), std::any(p.server->URL() + "/nowhere"), nullptr);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.message(), "HTTP 404: not found");

  ToolkitOptions to;
  // Without the built-in tools, the count of 2 below can come only from the two skills.
  to.Builtins = base::Json(false);
  Agent a;
  a.Card = p.server->URL() + "/.well-known/agent-card.json";
  Agent gone;
  gone.Card = p.server->URL() + "/missing-card";  // logged and left out
  // The agent with the missing card goes first, so the test also shows that its failure does not
  // keep the next agent from being loaded.
  to.Agents = {gone, a};
  auto made = CreateToolkit(base::Background(), to);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ((*made)->Tools().size(), 2u);
}

TEST(A2AClient, CompletedAgainstOurServer) {
  OwnPair p;
  ToolResult r = call(p.tools[0], "find a red cap");
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, "done: find a red cap");
  EXPECT_EQ(r.Metadata["agent"], "Shop Desk");
  EXPECT_EQ(r.Metadata["state"], "completed");
  EXPECT_TRUE(std::regex_match(r.Metadata["taskId"].get<std::string>(), kUUID));
  EXPECT_GE(r.Metadata["polls"].get<int64_t>(), 1);  // the reply is always "submitted" first
  EXPECT_GE(r.Metadata["ms"].get<int64_t>(), 0);
  // Calls holds one pair per run, the task text and the context id. The empty second string shows
  // that the client sent no context id.
  EXPECT_THAT(p.runner.Calls(), testing::ElementsAre(std::make_pair(std::string("find a red cap"), std::string())));
}

TEST(A2AClient, FailedRunCarriesItsError) {
  OwnPair p;
  // The outcome must be queued before the call, because the run starts as soon as the server has
  // taken the message. The error's text comes back after "failed: " in the output.
  p.runner.Queue({RunResult{}, base::Error::New("model: out of tokens")});
  ToolResult r = call(p.tools[0], "x");
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "A2A task " + r.Metadata["taskId"].get<std::string>() + " failed: model: out of tokens");
  EXPECT_EQ(r.Metadata["state"], "failed");
}

TEST(A2AClient, InputRequiredIsPolledToTheTimeOut) {
  OwnPair p(false, 300);
  RunResult pending;
  // A pending result that carries a Request is reported as input-required. The question gets no
  // answer and the client does not count that state as final, so it goes on polling until the
  // time-out.
  pending.Status = "pending";
  pending.Pending = Request{"q", "question", "Which colour?", "", {}, ""};
  p.runner.Queue({pending, {}});
  auto start = std::chrono::steady_clock::now();
  ToolResult r = call(p.tools[0], "x");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "A2A task " + r.Metadata["taskId"].get<std::string>() +
                          " timed out after 300ms (state=input-required)");
  EXPECT_EQ(r.Metadata["state"], "input-required");
  EXPECT_GE(r.Metadata["polls"].get<int64_t>(), 2);
  // The lower bound shows that the client did not give up at the first input-required reply. The
  // upper bound is far below the 300-second default, so the agent's own 300 ms must have been
  // used.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::seconds(5));

  // A call's own time-out overrides the agent's.
  p.runner.Queue({pending, {}});
  ToolContext tc;
  tc.Timeout = 100;
  ToolResult shorter = call(p.tools[0], "y", &tc);
  // The message names the limit that was in force, so 100ms instead of 300ms tells which of the
  // two won.
  EXPECT_THAT(shorter.Output, testing::EndsWith("timed out after 100ms (state=input-required)"));
}

TEST(A2AClient, CancelledCallEndsCanceled) {
  // The held run cannot complete, so the cancellation is what ends the call.
  OwnPair p(/*held=*/true);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ToolContext tc;
  tc.Ctx = ctx;
  // The call blocks this thread, so another one has to cancel it. The result of the wait is
  // dropped on purpose: cancel() is reached even if the run never shows up, and the call still
  // ends.
  std::thread stopper([&] {
    (void)vendara_test::eventually([&] { return p.runner.Calls().size() == 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a poll or two
    cancel();
  });
  ToolResult r = call(p.tools[0], "x", &tc);
  // A std::thread that is still joinable when destroyed terminates the program, and this one uses
  // locals by reference.
  stopper.join();
  // Lets the held run finish, since destroying the server handle waits for its task thread.
  p.runner.Release();
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "A2A task " + r.Metadata["taskId"].get<std::string>() + " canceled");
  EXPECT_EQ(r.Metadata["state"], "canceled");
  EXPECT_FALSE(r.Metadata["taskId"].get<std::string>().empty());

  // Cancelled before anything was sent: no task id.
  auto [done, stop] = base::WithCancel(base::Background());
  stop();
  tc.Ctx = done;
  ToolResult early = call(p.tools[0], "x", &tc);
  // The two spaces are right: the empty task id stands between them.
  EXPECT_EQ(early.Output, "A2A task  canceled");
}

// The scripted peer, serving `script` (JSON) on a free port.
class Peer {
 public:
  explicit Peer(const base::Json& script) {
    path_ = (dir_.path() / "script.json").string();
    // The stream is a temporary, closed at the end of this statement, so the whole script is on
    // disk before the child starts and reads it.
    std::ofstream(path_) << base::Marshal(script);
    child_ = std::make_unique<a2atest::Child>(std::vector<std::string>{"/usr/bin/python3", a2atest::kPeer, "server", path_});
  }
  const std::string& url() const { return child_->url(); }
  // What the peer received.
  base::Json requests() const {
    // The peer lists its requests on a route of its own. This fetch is not part of the list, so
    // the counts in the tests cover just the client's traffic.
    auto a = httptest::Fetch(*base::HttpClient::Default(), httptest::Req("GET", url() + "/_peer/requests"));
    return a.body;
  }

 private:
  // Declared before the child so that it is destroyed after it; the folder with the script stays
  // in place while the child runs.
  vendara_test::TempDir dir_;
  std::string path_;
  std::unique_ptr<a2atest::Child> child_;
};

// One scripted HTTP answer, in the form the peer's script expects for the card and for each entry
// of "rpc".
base::Json reply(const std::string& body, int status = 200) { return {{"status", status}, {"body", body}}; }

// `extra` is pasted into the status object right after the state. Text starting with a comma adds
// a field to the status. Text starting with "}," closes the status and adds fields to the result,
// and must then leave one object open for the closing braces, which is why such callers end with
// "x":{ and the reply gets a harmless "x":{} at its end.
std::string task(const std::string& state, const std::string& extra = "") {
  return R"({"jsonrpc":"2.0","id":"x","result":{"id":"T1","status":{"state":")" + state + "\"" + extra + "}}}";
}

TEST(A2AClient, WireAgainstThePeer) {
  ::setenv("A2A_CLIENT_TEST_KEY", "first", 1);
  // Three replies serve two calls: the first call uses "working" and "completed", the second gets
  // the last one and needs no poll.
  Peer peer({{"card", reply(R"({"name":"Shop Desk","skills":[{"id":"find.item","name":"Find"},{"name":"lookup up"}]})")},
             {"rpc", {reply(task("working")), reply(task("completed", R"(},"artifacts":[{"parts":[{"kind":"text","text":"one"},{"kind":"data","text":"skip"}]},{"parts":[{"kind":"text","text":"two"}]}],"x":{)")),
                      reply(task("completed", R"(},"artifacts":[{"parts":[{"kind":"text","text":"again"}]}],"x":{)"))}}});
  Agent a;
  a.Card = peer.url() + "/agents/desk/card.json";  // no "url" on the card: the origin, no path
  // The charset makes this Content-Type differ from a plain "application/json", so the check below
  // can tell whose value was sent.
  a.Headers = {{"x-api-key", "k-${A2A_CLIENT_TEST_KEY}"}, {"Content-Type", "application/json; charset=utf-8"}};
  a.PollEvery = 5;
  auto tools = a2a::AgentTools(base::Background(), a);
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[0].Name, "Shop_Desk_find_item");
  EXPECT_EQ((*tools)[1].Name, "Shop_Desk_lookup_up");  // no id: the name
  EXPECT_EQ((*tools)[1].Description, "lookup up");

  ToolResult r = call((*tools)[0], "find caps");
  EXPECT_FALSE(r.IsError);
  // Text parts of all artifacts are joined with newlines and the data part is left out: "one",
  // "skip" (data) and "two" give "one\ntwo".
  EXPECT_EQ(r.Output, "one\ntwo");
  EXPECT_EQ(base::Marshal(r.Metadata["polls"]), "1");
  EXPECT_EQ(r.Metadata["taskId"], "T1");

  ::setenv("A2A_CLIENT_TEST_KEY", "second", 1);  // expanded again at every call
  ToolResult again = call((*tools)[1], "more");
  EXPECT_EQ(again.Output, "again");
  EXPECT_EQ(base::Marshal(again.Metadata["polls"]), "0");  // completed at once
  ::unsetenv("A2A_CLIENT_TEST_KEY");

  base::Json reqs = peer.requests();
  // The card, then SendMessage and GetTask of the first call, then SendMessage of the second. The
  // checks below rely on this order.
  ASSERT_EQ(reqs.size(), 4u) << reqs;
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["path"], "/agents/desk/card.json");
  // The card fetch carries the agent's headers too, with the variable already expanded.
  EXPECT_EQ(reqs[0]["headers"]["X-Api-Key"], "k-first");
  for (size_t i = 1; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i]["method"], "POST");
    EXPECT_EQ(reqs[i]["path"], "/");
    EXPECT_EQ(reqs[i]["headers"]["Content-Type"], "application/json; charset=utf-8");  // the agent's header wins
    base::Json body = base::Parse(reqs[i]["body"].get<std::string>()).value();
    EXPECT_EQ(body["jsonrpc"], "2.0");
    EXPECT_TRUE(std::regex_match(body["id"].get<std::string>(), kUUID));
  }
  EXPECT_EQ(reqs[1]["headers"]["X-Api-Key"], "k-first");
  EXPECT_EQ(reqs[3]["headers"]["X-Api-Key"], "k-second");
  base::Json send = base::Parse(reqs[1]["body"].get<std::string>()).value();
  EXPECT_EQ(send["method"], "SendMessage");
  std::string mid = send["params"]["message"]["messageId"];
  EXPECT_TRUE(std::regex_match(mid, kUUID));
  EXPECT_NE(mid, send["id"]);
  // The message id is random, so it is checked on its own and taken out; the rest can then be
  // compared as exact text.
  send["params"]["message"].erase("messageId");
  EXPECT_EQ(base::Marshal(send["params"]),
            R"({"configuration":{"blocking":false},"message":{"parts":[{"kind":"text","text":"find caps"}],"role":"user"}})");
  base::Json poll = base::Parse(reqs[2]["body"].get<std::string>()).value();
  EXPECT_EQ(poll["method"], "GetTask");
  // The poll sends nothing but the id from the first reply, "T1".
  EXPECT_EQ(base::Marshal(poll["params"]), R"({"id":"T1"})");
}

TEST(A2AClient, RepliesOfThePeer) {
  struct Case {
    std::string name;
    // The first reply answers SendMessage, the following ones answer the polls.
    std::vector<base::Json> rpc;
    std::string output;
    bool isError;
    // The last state the client knew. It is "submitted" when the very first reply is an error, and
    // "working" when one good reply came before the error.
    std::string state;
  };
  // Without artifacts the output comes from the last agent message in the history: "a\nb", not
  // "older" and not the user's "later". Final states are matched by exact spelling, so "Failed"
  // and "cancelled" are polled past until "completed" arrives.
  std::vector<Case> cases = {
      {"history fallback", {reply(task("completed", R"(},"history":[{"role":"agent","parts":[{"kind":"text","text":"older"}]},{"role":"agent","parts":[{"kind":"text","text":"a"},{"kind":"text","text":"b"}]},{"role":"user","parts":[{"kind":"text","text":"later"}]}],"x":{)"))},
       "a\nb", false, "completed"},
      {"completed without text", {reply(task("completed"))}, "", false, "completed"},
      {"canceled with a message", {reply(task("canceled", R"(,"message":{"role":"agent","parts":[{"kind":"text","text":"stopped"}]})"))},
       "A2A task T1 canceled: stopped", true, "canceled"},
      {"failed without a message", {reply(task("working")), reply(task("failed"))}, "A2A task T1 failed", true, "failed"},
      {"an empty state keeps the previous one", {reply(task("working")), reply(task("")), reply(task("completed"))}, "", false, "completed"},
      {"error without a message", {reply(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":""}})")},
       "JSON-RPC error -32001", true, "submitted"},
      {"error without a code", {reply(R"({"jsonrpc":"2.0","id":1,"error":{}})")}, "JSON-RPC error", true, "submitted"},
      {"error with a message", {reply(task("working")), reply(R"({"error":{"code":-32001,"message":"Task not found: T1"}})")},
       "Task not found: T1", true, "working"},
      {"status outside 2xx", {reply("upstream down", 502)}, "HTTP 502: upstream down", true, "submitted"},
      {"Failed is no final state", {reply(task("Failed")), reply(task("cancelled")), reply(task("completed"))}, "", false, "completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The card has no name, so "agent" takes its place in the tool name ("agent_s") and in the
    // metadata.
    Peer peer({{"card", reply(R"({"skills":[{"id":"s"}]})")}, {"rpc", c.rpc}});
    Agent a;
    a.Card = peer.url() + "/card";
    a.PollEvery = 5;
    auto tools = a2a::AgentTools(base::Background(), a);
    ASSERT_TRUE(tools.ok()) << tools.error().message();
    ASSERT_EQ(tools->size(), 1u);
    EXPECT_EQ((*tools)[0].Name, "agent_s");  // a card without a name
    ToolResult r = call((*tools)[0], "t");
    EXPECT_EQ(r.Output, c.output);
    EXPECT_EQ(r.IsError, c.isError);
    EXPECT_EQ(r.Metadata["state"], c.state);
    EXPECT_EQ(r.Metadata["agent"], "agent");
  }
}

TEST(A2AClient, BodyThatIsNoJsonIsAnEmptyResult) {
  Peer peer({{"card", reply(R"({"name":"N","skills":[{"id":"s"}]})")},
             {"rpc", {reply("this is not json"), reply(task("completed"))}}});
  Agent a;
  a.Card = peer.url() + "/c";
  a.PollEvery = 5;
  auto tools = a2a::AgentTools(base::Background(), a);
  ASSERT_TRUE(tools.ok());
  ToolResult r = call((*tools)[0], "t");
  EXPECT_FALSE(r.IsError);
  base::Json reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The unreadable first reply gave no task id and no final state, so the client polled with an
  // empty id instead of reporting an error; the second reply then completed the call.
  EXPECT_EQ(base::Marshal(base::Parse(reqs[2]["body"].get<std::string>()).value()["params"]), R"({"id":""})");
}

TEST(A2AClient, CardErrors) {
  struct Case {
    base::Json card;
    std::string err;
  } cases[] = {
      {reply("no card here", 404), "HTTP 404: no card here"},
      {reply(R"({"name":5})"), "name: want a string, got number"},
      {reply("<html>"), "invalid json"},
  };
  for (const Case& c : cases) {
    Peer peer(base::Json{{"card", c.card}});
    Agent a;
    a.Card = peer.url() + "/card";
    auto tools = a2a::AgentTools(base::Background(), a);
    ASSERT_FALSE(tools.ok());
    // Compared as a substring, since the message may have more text around the expected part.
    EXPECT_THAT(tools.error().message(), testing::HasSubstr(c.err));
  }
  Peer empty(base::Json{{"card", reply(R"({"name":"N"})")}});
  Agent a;
  a.Card = empty.url() + "/card";
  auto none = a2a::AgentTools(base::Background(), a);
  ASSERT_TRUE(none.ok());
  // A card without skills is no error; it just yields no tools.
  EXPECT_TRUE(none->empty());

  // Nothing listening: the transport's error.
  const vendara_test::ClosedPort nobody;
  a.Card = "http://127.0.0.1:" + std::to_string(nobody.port()) + "/card";
  EXPECT_FALSE(a2a::AgentTools(base::Background(), a).ok());
}

TEST(A2AClient, Helpers) {
  struct Origin {
    std::string url, origin;
  } origins[] = {
      {"http://127.0.0.1:9000/.well-known/agent-card.json", "http://127.0.0.1:9000"},
      {"https://user:pw@agents.example/a/b?q=1", "https://agents.example"},
      {"http://[::1]:8/x", "http://[::1]:8"},
      {"agents.example/card", "agents.example/card"},
      {"http:///card", "http:///card"},
      {"mailto:x@y", "mailto:x@y"},
      {"http://bad host\n/x", "http://bad host\n/x"},
  };
  for (const Origin& o : origins) EXPECT_EQ(a2a::originOf(o.url), o.origin) << o.url;
  for (std::string s : {"completed", "failed", "canceled"}) EXPECT_TRUE(a2a::terminal(s)) << s;
  for (std::string s : {"Completed", "cancelled", "input-required", "working", ""}) EXPECT_FALSE(a2a::terminal(s)) << s;
  Agent a;
  // An agent that sets nothing gets 300 seconds and a poll each second; a negative time-out falls
  // back to the same default.
  EXPECT_EQ(a2a::timeout(a), std::chrono::seconds(300));
  EXPECT_EQ(a2a::pollEvery(a), std::chrono::seconds(1));
  a.Timeout = -5;
  a.PollEvery = 250;
  EXPECT_EQ(a2a::timeout(a), std::chrono::seconds(300));
  EXPECT_EQ(a2a::pollEvery(a), std::chrono::milliseconds(250));
  // Each part between hyphens gets a capital and the rest goes to lower case. A name with a space
  // is no valid header name and is left as it is.
  EXPECT_EQ(a2a::canonicalHeader("x-api-KEY"), "X-Api-Key");
  EXPECT_EQ(a2a::canonicalHeader("bad header"), "bad header");
}

}  // namespace
}  // namespace corvantix::a2a
