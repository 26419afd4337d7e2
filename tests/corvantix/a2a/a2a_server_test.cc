// The A2A server against a real HTTP client: the card, the JSON-RPC
// methods and their errors, a task's way through its states, the guards,
// the MCP route behind its token, and the address rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "base/log.h"
#include "corvantix/a2a/server.h"
#include "corvantix/mcpserver/local_server.h"
#include "tests/corvantix/a2a/a2a_test_util.h"

namespace corvantix::a2a {
namespace {

using a2atest::post;
using a2atest::Runner;
using a2atest::sendBody;
using httptest::Fetch;
using httptest::Req;

// Drives our server over HTTP and compares its replies, mostly as exact text. A Runner takes the
// place of the agent run: it records the text and context id of each call, and a test can queue
// outcomes or hold a run. The server answers a message before the run has ended, so tests wait
// with waitState or eventually before they read a task or an event. Data shared with server
// callbacks sits behind a mutex or in atomics and is declared before the handle, so it outlives
// the server. Card, address and message helpers are also called directly.
const std::regex kUUID("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

base::HttpClient& http() { return *base::HttpClient::Default(); }

TEST(A2AServer, CardDefaultsAndConfig) {
  Runner r;
  std::vector<SkillInfo> skills = {{"find", "Finds things", "", "", "", {}, ""}, {"sum", "Adds up", "", "", "", {}, ""}};
  // No config at all: the name and version on the card are defaults, and both skills are listed.
  auto h = a2atest::startServer(r, nullptr, nullptr, skills);
  auto a = Fetch(http(), Req("GET", h->URL() + "/.well-known/agent-card.json"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.raw, R"({"name":"corvantix-agent","description":"","version":"0.1.0","protocolVersion":"0.3.0",)"
                   R"("capabilities":{"streaming":false,"pushNotifications":false},"defaultInputModes":["text"],)"
                   R"("defaultOutputModes":["text"],"skills":[{"id":"find","name":"find","description":"Finds things"},)"
                   R"({"id":"sum","name":"sum","description":"Adds up"}],"url":")" +
                       h->URL() + "/\"}\n");

  // Named skills only (unknown names ignored), card texts and the provider.
  auto cfg = std::make_shared<A2AConfig>();
  cfg->Name = "Desk";
  cfg->Description = "Helps";
  cfg->Version = "2.0";
  cfg->Provider = {{"organization", "Vendara"}, {"url", "https://v.example"}};
  // The list filters the skills the server has. "nope" matches none and is passed over without an
  // error, which leaves "sum".
  cfg->Skills = std::vector<std::string>{"sum", "nope"};
  servedAgentCard c = BuildAgentCard(cfg.get(), skills, "http://x/");
  // The provider shows up only when it is set; the default card above ends with the url.
  EXPECT_EQ(base::Marshal(ServedAgentCardToJson(c)),
            R"({"name":"Desk","description":"Helps","version":"2.0","protocolVersion":"0.3.0",)"
            R"("capabilities":{"streaming":false,"pushNotifications":false},"defaultInputModes":["text"],)"
            R"("defaultOutputModes":["text"],"skills":[{"id":"sum","name":"sum","description":"Adds up"}],)"
            R"("url":"http://x/","provider":{"organization":"Vendara","url":"https://v.example"}})");
  // An empty list and no list are different settings: the empty one publishes no skill, the unset
  // one publishes both.
  cfg->Skills = std::vector<std::string>{};
  EXPECT_TRUE(ServedAgentCardToJson(BuildAgentCard(cfg.get(), skills, "u"))["skills"].empty());
  cfg->Skills.reset();
  EXPECT_EQ(BuildAgentCard(cfg.get(), skills, "u").Skills.size(), 2u);
}

TEST(A2AServer, Routes) {
  Runner r;
  auto h = a2atest::startServer(r);
  struct Case {
    std::string method, path, type, body;
    int status;
    std::string raw;  // "" : only the status is checked
  } cases[] = {
      {"GET", "/", "", "", 404, "not found"},
      {"GET", "/.well-known/agent-card.json/", "", "", 404, "not found"},
      {"PUT", "/.well-known/agent-card.json", "application/json", "{}", 404, "not found"},
      {"GET", "/mcp", "", "", 404, "not found"},  // no MCP settings: no route
      // A POST to any path, the card's included, is a JSON-RPC request.
      {"POST", "/.well-known/agent-card.json", "application/json", R"({"id":"a","method":"X"})", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"error\":{\"code\":-32601,\"message\":\"Method not found: X\"}}\n"},
      {"POST", "/deep/path", "application/json; charset=utf-8", R"({"id":7,"method":"GetTask","params":{"id":"zz"}})",
       200, "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32001,\"message\":\"Task not found: zz\"}}\n"},
  };
  // The card answers to GET on its exact path only: a trailing slash or a PUT gives 404. A POST is
  // taken as JSON-RPC whatever its path, so the body decides the answer there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto a = Fetch(http(), Req(c.method, h->URL() + c.path, c.body, c.type));
    EXPECT_EQ(a.status, c.status);
    if (!c.raw.empty()) {
      EXPECT_EQ(a.raw, c.raw);
    }
  }
}

TEST(A2AServer, JsonRpcErrors) {
  Runner r;
  auto h = a2atest::startServer(r);
  struct Case {
    std::string body, reply;
  } cases[] = {
      {"not json", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"([{"id":1,"method":"GetTask"}])", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"id":1,"method":5})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"("text")", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      // No id: answered all the same, with id null; jsonrpc is not checked.
      {R"({"jsonrpc":1,"method":"Other"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32601,"message":"Method not found: Other"}})"},
      {R"({"id":{"k":[1]},"method":""})",
       R"({"jsonrpc":"2.0","id":{"k":[1]},"error":{"code":-32601,"message":"Method not found: "}})"},
      // Params that do not decode leave the id empty.
      {R"({"id":3,"method":"GetTask","params":{"id":5}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32001,"message":"Task not found: "}})"},
      {R"({"id":4,"method":"GetTask"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32001,"message":"Task not found: "}})"},
  };
  // A body that is no valid request, such as one whose method is a number, gets the parse error
  // with id null even if it had an id. A valid request gets its id back unchanged, be it a number,
  // a string or an object like {"k":[1]}.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = post(h->URL() + "/", c.body);
    EXPECT_EQ(a.status, 200);
    // Each reply ends with a newline.
    EXPECT_EQ(a.raw, c.reply + "\n");
  }
}

TEST(A2AServer, TaskRunsThroughItsStates) {
  // The run is held so that "working" can be seen for sure; a free run might be done before the
  // first poll.
  Runner r(/*held=*/true);
  std::mutex mu;
  std::vector<OnTaskEvent> events;
  // The event comes from a server thread while the test goes on, so the list is locked on both
  // sides.
  auto h = a2atest::startServer(r, nullptr, [&](const OnTaskEvent& e) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(e);
  });
  base::Json body = base::Parse(sendBody({"Hel", "lo"}, "conv-1")).value();
  // A part of another kind that also has a text: it must not end up in the run's input, which is
  // checked as "Hello" below.
  body["params"]["message"]["parts"].push_back({{"kind", "data"}, {"text", "ignored"}});
  auto a = post(h->URL() + "/", base::Marshal(body));
  ASSERT_EQ(a.status, 200);
  base::Json task = a.body["result"];
  std::string id = task["id"];
  EXPECT_TRUE(std::regex_match(id, kUUID)) << id;
  // Even with a fast server the reply says "submitted", because it is made from the record stored
  // before the run begins.
  EXPECT_EQ(base::Marshal(task), R"({"contextId":"conv-1","id":")" + id + R"(","status":{"state":"submitted"}})");

  ASSERT_TRUE(a2atest::waitState(h->URL(), id, "working"));
  EXPECT_FALSE(a2atest::getTask(h->URL(), id).contains("contextId"));  // only the submitted record had it
  // Released only after "working" was seen, so the check above cannot be overtaken by the
  // completed state.
  r.Release();
  ASSERT_TRUE(a2atest::waitState(h->URL(), id, "completed"));
  base::Json done = a2atest::getTask(h->URL(), id);
  EXPECT_FALSE(done.contains("contextId"));
  EXPECT_FALSE(done["status"].contains("message"));
  ASSERT_EQ(done["artifacts"].size(), 1u);
  EXPECT_TRUE(std::regex_match(done["artifacts"][0]["artifactId"].get<std::string>(), kUUID));
  EXPECT_EQ(base::Marshal(done["artifacts"][0]["parts"]), R"([{"kind":"text","text":"done: Hello"}])");
  // The parts "Hel" and "lo" reach the run as one text, together with the context id, in a single
  // call.
  EXPECT_THAT(r.Calls(), testing::ElementsAre(std::make_pair(std::string("Hello"), std::string("conv-1"))));

  // The completed state may be visible over HTTP before the callback has run, so the event needs a
  // wait of its own.
  ASSERT_TRUE(vendara_test::eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return events.size() == 1;
  }));
  // Declared after the server handle, so the lock is given up before the handle is destroyed at
  // the end of the test.
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(events[0].ID, id);
  EXPECT_EQ(events[0].Skill, "");
  EXPECT_EQ(events[0].State, "completed");
  ASSERT_TRUE(events[0].Result.has_value());
  EXPECT_EQ(events[0].Result->Text, "done: Hello");
  EXPECT_EQ(events[0].Task.Status.State, "completed");
}

// How each kind of run ends, and what the host hears.
TEST(A2AServer, FinalStates) {
  struct Case {
    std::string name;
    Runner::Outcome outcome;
    std::string state;      // final state; "working" when the run raised
    std::string statusMsg;  // the status message's text
    bool event, result;     // an event came; it carried a result
  };
  RunResult pending;
  pending.Status = "pending";
  // The request's question becomes the text of the status message.
  pending.Pending = Request{"q1", "question", "Which size?", "", {}, ""};
  // Pending but with nothing to ask: there is no input to wait for, so the task is expected to
  // complete with the text it has.
  RunResult pendingWithoutRequest;
  pendingWithoutRequest.Status = "pending";
  pendingWithoutRequest.Text = "half";
  // An outcome is a result, an error and a flag that makes the run throw. A returned error ends
  // the task as failed; a thrown one leaves it in "working" and no event is sent.
  std::vector<Case> cases = {
      {"failed", {RunResult{}, base::Error::New("model: connection refused")}, "failed", "model: connection refused",
       true, false},
      {"input-required", {pending, {}}, "input-required", "Which size?", true, true},
      {"pending without a request completes", {pendingWithoutRequest, {}}, "completed", "", true, true},
      {"raised", {RunResult{}, {}, true}, "working", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Runner r;
    r.Queue(c.outcome);
    std::atomic<int> events{0};
    std::atomic<bool> withResult{false};
    auto h = a2atest::startServer(r, nullptr, [&](const OnTaskEvent& e) {
      // Stored before the counter goes up, so a test that has seen events == 1 reads the value
      // that belongs to that event.
      withResult = e.Result.has_value();
      events++;
      throw std::runtime_error("host callback failed");  // caught and dropped
    });
    auto a = post(h->URL() + "/", sendBody({"go"}));
    std::string id = a.body["result"]["id"];
    if (c.state == "working") {
      // A raised run reaches no final state to wait for, so the test waits until the run was
      // called.
      ASSERT_TRUE(vendara_test::eventually([&] { return r.Calls().size() == 1; }));
      ASSERT_TRUE(a2atest::waitState(h->URL(), id, "working"));
      h.reset();  // waits for the task thread: nothing more is coming
      EXPECT_EQ(events, 0);
      // The handle is gone, and the checks below would use it.
      continue;
    }
    ASSERT_TRUE(a2atest::waitState(h->URL(), id, c.state));
    base::Json t = a2atest::getTask(h->URL(), id);
    if (c.statusMsg.empty()) {
      EXPECT_FALSE(t["status"].contains("message"));
    } else {
      // Tasks that failed or need input carry their text in the status message and have no
      // artifacts.
      EXPECT_EQ(base::Marshal(t["status"]["message"]),
                R"({"parts":[{"kind":"text","text":")" + c.statusMsg + R"("}],"role":"agent"})");
      EXPECT_FALSE(t.contains("artifacts"));
    }
    // The callback throws after it has counted, so the count shows that it ran; the last check of
    // the loop then shows that the task kept its state.
    ASSERT_TRUE(vendara_test::eventually([&] { return events == 1; }));
    EXPECT_EQ(withResult.load(), c.result);
    EXPECT_EQ(a2atest::getTask(h->URL(), id)["status"]["state"], c.state);  // the failing callback changed nothing
  }
}

TEST(A2AServer, Guards) {
  Runner r;
  auto h = a2atest::startServer(r);
  // Searches from the end, since "http:" has a colon as well. The Host headers below need the real
  // port, so that only the host name decides.
  std::string port = h->URL().substr(h->URL().rfind(':') + 1);
  // A valid request, so a refusal in the cases below comes from the header or the type and not
  // from the body.
  std::string ok = sendBody({"x"});
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string type, body;
    int status;
  } cases[] = {
      {"foreign host", {{"Host", "evil.example:" + port}}, "application/json", ok, 403},
      {"localhost host", {{"Host", "localhost:" + port}}, "application/json", ok, 200},
      {"foreign origin", {{"Origin", "https://evil.example"}}, "application/json", ok, 403},
      {"local origin", {{"Origin", "http://127.0.0.1:9999"}}, "application/json", ok, 200},
      {"text body", {}, "text/plain", ok, 415},
      {"form body", {}, "application/x-www-form-urlencoded", ok, 415},
      {"no content type", {}, "", ok, 415},
      {"too large", {}, "application/json", std::string(kRpcBodyLimit + 1, ' '), 413},
  };
  // A Host or Origin header must name this computer; the port of the origin may differ, as 9999
  // does. Types other than JSON, and a missing one, get 415. The large body is just one byte over
  // the limit, which pins the limit itself.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::HttpRequest q = Req("POST", h->URL() + "/", c.body, c.type);
    // Set after the request was built, so a Host given here goes out in place of the one taken
    // from the URL.
    for (const auto& [k, v] : c.headers) q.Headers.Set(k, v);
    EXPECT_EQ(Fetch(http(), std::move(q)).status, c.status);
  }
  // Another loopback address is this computer when it is the one bound.
  startServerOptions o;
  o.addr = "127.0.0.2:0";
  o.a2a = std::make_shared<A2AConfig>();
  o.runTask = r.Fn();
  auto other = StartA2AServer(o);
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_EQ(Fetch(http(), Req("GET", (*other)->URL() + "/.well-known/agent-card.json")).status, 200);
  base::HttpRequest rebound = Req("GET", (*other)->URL() + "/.well-known/agent-card.json");
  rebound.Headers.Set("Host", "127.0.0.3:" + (*other)->URL().substr((*other)->URL().rfind(':') + 1));
  EXPECT_EQ(Fetch(http(), std::move(rebound)).status, 403);

  // The card is refused to a re-pointed name as well.
  base::HttpRequest q = Req("GET", h->URL() + "/.well-known/agent-card.json");
  q.Headers.Set("Host", "rebound.example");
  EXPECT_EQ(Fetch(http(), std::move(q)).status, 403);
}

TEST(A2AServer, ListeningBeyondLoopbackIsLoggedAndAnswersAnyHost) {
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink writes to locals of this test, from whichever thread logs, hence the lock.
  base::SetLogSink([&](std::string_view l) {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(l);
  });
  Runner r;
  startServerOptions o;
  o.addr = "0.0.0.0:0";
  o.a2a = std::make_shared<A2AConfig>();
  o.runTask = r.Fn();
  auto h = StartA2AServer(o);
  // Taken out before the first assertion, which may return early; otherwise a later log line would
  // reach destroyed locals.
  base::SetLogSink(nullptr);
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_THAT((*h)->URL(), testing::StartsWith("http://127.0.0.1:"));
  std::lock_guard<std::mutex> g(mu);
  // Exactly one line was logged during the start, the warning itself.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::HasSubstr("asks no one for credentials"));
  base::HttpRequest q = Req("GET", (*h)->URL() + "/.well-known/agent-card.json");
  // Neither the name nor the port fits the server's own URL. A loopback server answers 403 to such
  // a header, as the Guards test shows.
  q.Headers.Set("Host", "shop-pc.lan:8080");
  EXPECT_EQ(Fetch(http(), std::move(q)).status, 200);
}

TEST(A2AServer, AddressesAndStartErrors) {
  struct Split {
    std::string addr, host, port;
  } splits[] = {
      {"9000", "127.0.0.1", "9000"},   {"", "127.0.0.1", ""},          {":0", "127.0.0.1", "0"},
      {"0.0.0.0:8080", "0.0.0.0", "8080"}, {"[::1]:7", "::1", "7"}, {"host:1:2", "host:1", "2"},
  };
  for (const Split& s : splits) {
    EXPECT_EQ(splitAddr(s.addr), std::make_pair(s.host, s.port)) << s.addr;
  }
  EXPECT_EQ(baseURL("0.0.0.0", 8080), "http://127.0.0.1:8080");
  EXPECT_EQ(baseURL("::", 1), "http://127.0.0.1:1");
  EXPECT_EQ(baseURL("::1", 2), "http://[::1]:2");
  EXPECT_EQ(baseURL("localhost", 3), "http://localhost:3");

  Runner r;
  startServerOptions o;
  o.runTask = r.Fn();
  o.addr = ":0";
  auto any = StartA2AServer(o);
  ASSERT_TRUE(any.ok());
  // Port 0 lets the system choose a free port. The URL must show the chosen one, so the pattern
  // does not allow a leading 0.
  EXPECT_THAT((*any)->URL(), testing::MatchesRegex("http://127\\.0\\.0\\.1:[1-9][0-9]*"));
  // Without A2A settings there are no A2A routes.
  EXPECT_EQ(Fetch(http(), Req("GET", (*any)->URL() + "/.well-known/agent-card.json")).status, 404);
  EXPECT_EQ(post((*any)->URL() + "/", sendBody({"x"})).status, 404);

  // The port in use: the listen error, nothing else started.
  std::string busy = (*any)->URL().substr(std::string("http://").size());
  // The first server is still running, so its host and port are known to be taken.
  o.addr = busy;
  o.a2a = std::make_shared<A2AConfig>();
  auto taken = StartA2AServer(o);
  ASSERT_FALSE(taken.ok());
  EXPECT_THAT(taken.error().message(), testing::StartsWith("listen tcp 127.0.0.1:"));
  // The port has to be a number; a word is refused instead of being looked up.
  o.addr = "127.0.0.1:http-ish";
  EXPECT_FALSE(StartA2AServer(o).ok());

  // A bad store setting fails before anything listens.
  o.addr = ":0";
  o.a2a->Store = "s3://bucket";
  auto bad = StartA2AServer(o);
  ASSERT_FALSE(bad.ok());
  // The message quotes the bad value and names the two accepted forms.
  EXPECT_EQ(bad.error().message(), R"(unknown A2A store: "s3://bucket" (expected "memory" or "file:<dir>"))");

  // Stop twice gives the first result both times; the port is then free.
  EXPECT_FALSE((*any)->Stop());
  EXPECT_FALSE((*any)->Close());
  // A failed request shows that the listener is closed, not just that the handle was marked as
  // stopped.
  EXPECT_FALSE(http().Do(base::Background(), Req("GET", (*any)->URL() + "/")).ok());
}

TEST(A2AServer, McpRouteNeedsTheBearerToken) {
  Tool echo;
  echo.Name = "echo";
  echo.Description = "Echoes";
  echo.InputSchema = {{"type", "object"}};
  echo.Source = "native";
  // Puts its arguments into the output, so the reply shows that they came through whole.
  echo.Execute = [](const base::Json& args, const ToolContext*) -> base::Result<ToolResult> {
    ToolResult r;
    r.Output = "echo " + base::Marshal(args);
    return r;
  };
  // A copy that differs in name only. It is handed to the server but is not in the config's list,
  // so a filter that fails would show it in tools/list.
  Tool hidden = echo;
  hidden.Name = "hidden";
  // Declared outside the loop, so it adds up over both rounds.
  std::atomic<int> calls{0};
  // The second round leaves the A2A settings out, to show that the MCP route works on its own.
  for (bool withA2A : {true, false}) {
    SCOPED_TRACE(withA2A ? "with A2A" : "MCP only");
    Runner r;
    startServerOptions o;
    o.addr = "127.0.0.1:0";
    if (withA2A) o.a2a = std::make_shared<A2AConfig>();
    o.runTask = r.Fn();
    o.mcp = std::make_shared<MCPServeConfig>();
    o.mcp->Tools = std::vector<std::string>{"echo"};
    o.mcpTools = {echo, hidden};
    // Runs while the server handles a request, so the counter is atomic.
    o.onCall = [&](const OnCallEvent& e) {
      EXPECT_EQ(e.Name, "echo");
      calls++;
    };
    auto h = StartA2AServer(o);
    ASSERT_TRUE(h.ok()) << h.error().message();
    const std::string token = (*h)->MCPToken();
    // 64 hex digits stand for 32 bytes.
    EXPECT_THAT(token, testing::MatchesRegex("[0-9a-f]{64}"));
    std::string list = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
    // An empty body is sent without a content type, which suits the GET below.
    auto mcp = [&](const std::string& auth, const std::string& method = "POST", const std::string& body = "") {
      base::HttpRequest q = Req(method, (*h)->URL() + "/mcp", body, body.empty() ? "" : "application/json");
      q.Headers.Set("Accept", "application/json, text/event-stream");
      if (!auth.empty()) q.Headers.Set("Authorization", auth);
      return Fetch(http(), std::move(q));
    };
    EXPECT_EQ(mcp("", "POST", list).status, 401);
    // The scheme is matched with its capital letter, and a token with one more character at the
    // end is refused like a missing one.
    EXPECT_EQ(mcp("bearer " + token, "POST", list).status, 401);
    EXPECT_EQ(mcp("Bearer " + token + "x", "POST", list).status, 401);
    auto get = mcp("Bearer " + token, "GET");
    // With the right token a GET gets 405 and not 404: the route is there but does not take this
    // method.
    EXPECT_EQ(get.status, 405);
    auto listed = mcp("Bearer " + token, "POST", list);
    ASSERT_EQ(listed.status, 200) << listed.raw;
    EXPECT_THAT(listed.raw, testing::HasSubstr("\"echo\""));
    EXPECT_THAT(listed.raw, testing::Not(testing::HasSubstr("hidden")));
    auto called = mcp("Bearer " + token, "POST",
                      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"a":1}}})");
    // The tool's output is JSON inside a JSON string, so its quotes arrive with backslashes.
    EXPECT_THAT(called.raw, testing::HasSubstr(R"(echo {\"a\":1})"));
    // The other routes: A2A when on, else 404.
    EXPECT_EQ(Fetch(http(), Req("GET", (*h)->URL() + "/.well-known/agent-card.json")).status, withA2A ? 200 : 404);
  }
  // One tools/call per round; listing the tools and the refused requests do not count as calls.
  EXPECT_EQ(calls, 2);
}

TEST(A2AServer, BusyQueueRefusesNewTasks) {
  // Direct: the answer when the starter cannot queue the task.
  InMemoryTaskStore store;
  // The last argument starts the run; returning false says that no place was left for it. The
  // caller then gets -32603 instead of a task that would stay submitted.
  base::OrderedJson a = A2ARpcAnswer(sendBody({"x"}), store, [](const std::string&, const std::string&,
                                                                const std::string&) { return false; });
  EXPECT_EQ(base::Marshal(a),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Server busy: too many tasks waiting"}})");
  EXPECT_EQ(store.Size(), 1u);  // kept as a failed task, so no id dangles
}

TEST(A2AServer, MessageParams) {
  struct Case {
    std::string params, text, contextID;
  } cases[] = {
      {R"({"message":{"parts":[{"kind":"text","text":"a"},{"kind":"file","text":"b"},{"kind":"text","text":"c"}],"contextId":"k"}})",
       "ac", "k"},
      {R"({"message":{"parts":[{"kind":"text","text":null}]}})", "", ""},
      {R"({"message":{"parts":"nope"},"contextId":"k"})", "", ""},
      {R"({"message":{"parts":[{"kind":"text","text":1}],"contextId":"k"}})", "", ""},
      {R"([1])", "", ""},
      {R"(null)", "", ""},
  };
  // Only text parts count and they are joined directly, so "a", a file part and "c" give "ac". The
  // context id is read from inside the message, not from beside it. A part whose text is a number
  // spoils the whole message, so even its valid context id "k" is lost, while a null text merely
  // counts as empty.
  for (const Case& c : cases) {
    base::Json p = base::Parse(c.params).value();
    EXPECT_EQ(messageText(&p), c.text) << c.params;
    EXPECT_EQ(messageContextID(&p), c.contextID) << c.params;
  }
  // Stands for a request without params, which must give an empty text and not a crash.
  EXPECT_EQ(messageText(nullptr), "");
}

}  // namespace
}  // namespace corvantix::a2a
