// Revision 2026-07-28 of the endpoint on a real 127.0.0.1 listener: our own
// 2026 client (connect2026 and its source) discovers, lists and calls, goes
// through confirmations accepted and declined and a paused question; raw
// HTTP drives the header rules; state tokens that are made up or carried
// to other arguments are refused over the wire; a client that goes away
// mid-call leaves nothing held once the call ends.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/base64.h"
#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "corvantix/mcp/mcp26_source.h"
#include "corvantix/mcpserver/endpoint.h"
#include "corvantix/run/pending.h"
#include "corvantix/toolkit.h"
#include "tests/common/raw_http.h"
#include "tests/common/wait.h"
#include "tests/corvantix/mcpserver/mcp26_helpers.h"

namespace corvantix {
namespace {

using base::Json;
using namespace test26;

// The endpoint of `tk` on a free port, confirming "rm" and "ask" calls.
class Served26 : public ::testing::Test {
 protected:
  // Four tools cover the ways a call can go: "echo" runs at once, "rm" needs a confirmation, "ask"
  // pauses with a question of its own, and "quiz" needs both. Only "rm" counts its runs in runs_.
  void SetUp() override {
    tk_.Register(echoTool("echo"));
    tk_.Register(echoTool("rm", &runs_));
    tk_.Register(askTool("ask"));
    tk_.Register(askTool("quiz"));
    MCPHandlerConfig cfg;
    cfg.Name = "shop-tools";
    cfg.Version = "2.1";
    // With both revisions offered, the session path is live beside the 2026 one, so the tests also
    // show that 2026 requests find their own path.
    cfg.ProtocolVersions = {kMcpRevision2026, kMcpRevision20251125};
    // The gate goes by tool name alone: "rm" yields the prompt "Really rm?" and "quiz" yields
    // "Really quiz?". The default decision for the others does not hold them up.
    cfg.BeforeCall = [](const base::Context&, const Tool& t, const std::string&) -> base::Result<MCPDecision> {
      if (t.Name == "rm" || t.Name == "quiz") return MCPDecision{"confirm", "Really " + t.Name + "?", {}};
      return MCPDecision{};
    };
    h_ = MCPHandler(&tk_, cfg);
    // The server's callback holds its own shared pointer, so the handler lives as long as the
    // server can still call it.
    auto h = h_;
    server_ = std::make_unique<base::HttpServer>([h](base::Request& q, base::Response& s) { h->ServeHTTP(q, s); });
    // Port 0 lets the system pick a free port. The number comes back in the result, so url_ can
    // only be built after Start.
    auto port = server_->Start("127.0.0.1", 0);
    ASSERT_TRUE(port.ok()) << port.error().message();
    port_ = *port;
    url_ = "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
  }
  void TearDown() override { server_->Stop(); }

  // Without a waitFor function a question comes back inside the tool result and the call stays
  // paused. With one, the source asks it and finishes the call in one execute. The returned
  // pointer can be null after a failure, hence the ASSERT_NE in the tests.
  std::shared_ptr<mcp::Mcp26Source> connect(mcp::WaitForFunc waitFor = nullptr) {
    mcp::ServerConfig sc;
    sc.Type = "remote";
    sc.URL = url_;
    mcp::mcpConnectOpts opts;
    opts.waitFor = std::move(waitFor);
    mcp::Mcp26Connect c = mcp::connect2026(base::Background(), "shop", opts, sc);
    EXPECT_FALSE(c.err) << c.err.message();
    // The handler serves an older revision too, so this shows that the 2026 one was really settled
    // on.
    EXPECT_FALSE(c.fallBack);
    return c.server;
  }

  // One POST of `body` with `headers` over the wire.
  Ans post(const std::string& body, const base::Headers& headers) {
    base::HttpRequest req{.Method = "POST", .URL = url_, .Body = body};
    for (const auto& [k, v] : headers) {
      // Host is left to the HTTP client, since the port is only known at run time.
      if (k != "Host") req.Headers.Set(k, v);
    }
    base::Result<base::HttpResponse> r = http_.Do(base::Background(), req);
    EXPECT_TRUE(r.ok()) << r.error().message();
    Ans a;
    // The EXPECT above does not stop the test, so a failed exchange must return here before r is
    // read. The caller then sees a default Ans.
    if (!r.ok()) return a;
    a.status = r->Status;
    a.body = r->Body;
    auto p = base::Parse(a.body);
    // A body that is not JSON is no failure here: json keeps its default and the text stays in
    // body.
    if (p.ok()) a.json = *p;
    return a;
  }
  // One round of an "rm" call. A null state or null responses is left out of the params, not sent
  // as null, so call(args, nullptr, nullptr) is a first round and a later one adds the token and
  // the answers.
  Ans call(const Json& args, const Json& state, const Json& responses) {
    Json params = {{"name", "rm"}, {"arguments", args}};
    if (!state.is_null()) params["requestState"] = state;
    if (!responses.is_null()) params["inputResponses"] = responses;
    return post(body26("tools/call", params), headers26("tools/call", "rm"));
  }

  Toolkit tk_;
  // Atomic because the tool runs on a server thread while the test thread reads and resets it.
  std::atomic<int> runs_{0};
  std::shared_ptr<MCPHTTPHandler> h_;
  std::unique_ptr<base::HttpServer> server_;
  int port_ = 0;
  std::string url_;
  base::HttpClient http_;
};

// `a` answers a question that an earlier call with the same tool and arguments left paused; null
// makes a fresh call. The context lives on this stack frame, which is enough because execute
// returns the finished result.
ToolResult run(mcp::Mcp26Source& s, const std::string& tool, const Json& args, const Answer* a = nullptr) {
  ToolContext tc;
  tc.Answer = a;
  return s.execute(tool, args, &tc);
}

TEST_F(Served26, OurClientDiscoversListsAndCalls) {
  auto s = connect();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->discovery().serverInfo, Json::parse(R"({"name":"shop-tools","version":"2.1"})"));
  EXPECT_FALSE(s->discovery().skills);
  base::Result<std::vector<Tool>> tools = s->tools(base::Background());
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  std::vector<std::string> names;
  for (const Tool& t : *tools) names.push_back(t.Name);
  // The listed names carry the "shop" given to connect2026, not the server's own "shop-tools", and
  // are sorted although registered as echo, rm, ask, quiz. Execution below takes the bare name
  // "echo".
  EXPECT_EQ(names, (std::vector<std::string>{"shop_ask", "shop_echo", "shop_quiz", "shop_rm"}));
  // The two UTF-8 bytes of the accented letter must survive the request and the reply unescaped,
  // as the tool echoes its arguments as JSON text.
  ToolResult r = run(*s, "echo", {{"text", "h\xc3\xa9"}});
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, "echo:{\"text\":\"h\xc3\xa9\"}");
  s->close();
}

TEST_F(Served26, ConfirmationsThroughOurClient) {
  // The last two rows tell a refused form from an accepted one with confirm false. Both must end
  // as "declined" without a run, so accepting alone is not enough.
  struct Case {
    const char* what;    // the user's answer
    bool ok;             // accepted
    Json data;           // its content
    std::string output;  // expected result
    int runs;            // the tool's runs
  } cases[] = {
      {"accepted", true, {{"confirm", true}}, R"(echo:{"path":"/a"})", 1},
      {"declined", false, nullptr, "declined", 0},
      {"accepted, unticked", true, {{"confirm", false}}, "declined", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> asked;
    // The callback holds `asked` and `c` by reference. Both outlive the source, which is closed at
    // the end of the same pass.
    auto s = connect([&](const Request& r) -> base::Result<Answer> {
      asked.push_back(r.Prompt);
      return Answer{.ID = r.ID, .Ok = c.ok, .Data = c.data, .Reason = c.ok ? "" : "declined"};
    });
    ASSERT_NE(s, nullptr);
    // The fixture is shared by the rows, so the run of the accepted row would otherwise still
    // count in the declined ones.
    runs_ = 0;
    ToolResult r = run(*s, "rm", {{"path", "/a"}});
    EXPECT_EQ(r.Output, c.output);
    EXPECT_EQ(r.IsError, c.runs == 0);
    // Comparing the whole list also catches a prompt that is asked twice.
    EXPECT_EQ(asked, std::vector<std::string>{"Really rm?"});
    EXPECT_EQ(runs_, c.runs);
    s->close();
  }
}

TEST_F(Served26, PausedQuestionAnsweredLaterThroughOurClient) {
  auto s = connect();
  ASSERT_NE(s, nullptr);
  ToolResult first = run(*s, "ask", {{"n", 1}});
  // This source has no waitFor, so the question travels in the result and PendingOf takes it out.
  std::optional<Request> q = PendingOf(first);
  ASSERT_TRUE(q.has_value()) << first.Output;
  EXPECT_EQ(q->Prompt, "Colour?");
  EXPECT_EQ(q->Data["schema"]["properties"]["colour"]["type"], "string");
  // The source remembers the paused call until its answer arrives; the count falls back to 0 once
  // the second run completes.
  EXPECT_EQ(s->pausedCalls(), 1u);
  // The answer must carry the ID of the pending question so that it can be matched to it.
  Answer a{.ID = q->ID, .Ok = true, .Data = {{"colour", "red"}}};
  ToolResult done = run(*s, "ask", {{"n", 1}}, &a);
  EXPECT_FALSE(done.IsError) << done.Output;
  EXPECT_EQ(done.Output, R"(answer q1 ok=1 {"colour":"red"} )");
  EXPECT_EQ(s->pausedCalls(), 0u);

  // Confirmed first, then paused: the confirmation is not asked again.
  int asked = 0;
  auto w = connect([&](const Request& r) -> base::Result<Answer> {
    ++asked;
    if (r.Prompt == "Really quiz?") return Answer{.ID = r.ID, .Ok = true, .Data = {{"confirm", true}}};
    return Answer{.ID = r.ID, .Ok = true, .Data = {{"colour", "blue"}}};
  });
  ASSERT_NE(w, nullptr);
  ToolResult quiz = run(*w, "quiz", Json::object());
  EXPECT_EQ(quiz.Output, R"(answer q1 ok=1 {"colour":"blue"} )");
  // One confirmation and one colour question make 2; asking for the confirmation again on the last
  // round would make 3.
  EXPECT_EQ(asked, 2);
  s->close();
  w->close();
}

TEST_F(Served26, HeaderRulesOverRawHttp) {
  // The request is written by hand so that a header can be missing or oddly spelled. Connection:
  // close ends the exchange after one reply, and Content-Length is counted from the body.
  auto rawPost = [&](const std::string& body, const std::string& headers) {
    std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nContent-Type: application/json\r\nConnection: close\r\n" + headers +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return httptest::rawExchange(port_, req);
  };
  const std::string good = "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\nMcp-Name: echo\r\n";
  const std::string call = body26("tools/call", {{"name", "echo"}});
  // This body names another version in _meta. Beside the 2026 header it is a mismatch, -32020;
  // when the header names the same old version the two agree, and the refusal becomes -32022.
  const std::string oldMeta =
      body26("tools/call", {{"name", "echo"}, {"_meta", {{"io.modelcontextprotocol/protocolVersion", "2025-01-01"}}}});
  struct Case {
    const char* what;     // the rule
    std::string body;     // request body
    std::string headers;  // request headers beside Host and Content-Type
    int status;           // expected status
    int code;             // expected error code; 0 for a result
  } cases[] = {
      {"all headers right", call, good, 200, 0},
      {"lower-case header names", call, "mcp-protocol-version: 2026-07-28\r\nmcp-method: tools/call\r\nmcp-name: echo\r\n",
       200, 0},
      {"version missing", call, "Mcp-Method: tools/call\r\nMcp-Name: echo\r\n", 400, -32020},
      {"method differs", call, "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: ping\r\nMcp-Name: echo\r\n", 400,
       -32020},
      {"name differs", call, "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\nMcp-Name: rm\r\n", 400,
       -32020},
      {"name base64", call,
       "MCP-Protocol-Version: 2026-07-28\r\nMcp-Method: tools/call\r\nMcp-Name: =?base64?ZWNobw==?=\r\n", 200, 0},
      {"_meta differs", oldMeta, good, 400, -32020},
      {"unknown version", oldMeta,
       "MCP-Protocol-Version: 2025-01-01\r\nMcp-Method: tools/call\r\nMcp-Name: echo\r\n", 400, -32022},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string answer = rawPost(c.body, c.headers);
    ASSERT_FALSE(answer.empty());
    // "HTTP/1.1 " is 9 characters and the status 3, so the first 12 hold exactly the part
    // compared.
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << answer;
    size_t head = answer.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    // The 4 skips the blank line's two CRLFs. All that follows must parse as one JSON value.
    base::Result<Json> body = base::Parse(answer.substr(head + 4));
    ASSERT_TRUE(body.ok()) << answer;
    if (c.code == 0) {
      EXPECT_EQ((*body)["result"]["content"][0]["text"], "echo:{}") << answer;
    } else {
      EXPECT_EQ((*body)["error"]["code"], c.code) << answer;
    }
  }
}

TEST_F(Served26, MadeUpOrCarriedTokensAreRefusedOverTheWire) {
  const Json args = {{"path", "/a"}};
  const Json accept = {{"confirm", {{"action", "accept"}, {"content", {{"confirm", true}}}}}};
  Ans first = call(args, nullptr, nullptr);
  ASSERT_EQ(first.result()["resultType"], "input_required") << first.body;
  const Json token = first.result()["requestState"];

  // A readable claim of confirmation, encoded but not issued by the server.
  const Json made = base::Base64UrlEncodeRaw(R"({"tool":"rm","confirmed":true})");
  // The rows are a made-up token with the right arguments, the same with none, and a real token
  // for "/a" sent with "/". Each comes with an accepting answer, yet the server must ask again and
  // run nothing.
  for (const auto& [state, callArgs] : std::vector<std::pair<Json, Json>>{
           {made, args}, {made, Json::object()}, {token, {{"path", "/"}}}}) {
    SCOPED_TRACE(base::Marshal(state) + " " + base::Marshal(callArgs));
    Ans a = call(callArgs, state, accept);
    EXPECT_EQ(a.result()["resultType"], "input_required") << a.body;
    EXPECT_EQ(runs_, 0);
  }
  // The real token still works after its misuse above: with its own arguments the call runs, once.
  Ans ok = call(args, token, accept);
  EXPECT_EQ(ok.result()["content"][0]["text"], R"(echo:{"path":"/a"})") << ok.body;
  EXPECT_EQ(runs_, 1);
}

TEST_F(Served26, AClientThatGoesAwayMidCallLeavesNothingHeld) {
  std::promise<void> started, release;
  // A shared future can be copied, which the tool's function object needs; a plain future can only
  // be moved.
  std::shared_future<void> released = release.get_future().share();
  Tool slow = echoTool("slow");
  slow.Execute = [&started, released](const Json&, const ToolContext*) -> base::Result<ToolResult> {
    started.set_value();
    // The limit keeps the server thread from hanging for good if the test stops before the
    // release.
    released.wait_for(std::chrono::seconds(10));
    ToolResult r;
    r.Output = "late";
    return r;
  };
  tk_.Register(slow);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::HttpRequest req{.Method = "POST", .URL = url_, .Body = body26("tools/call", {{"name", "slow"}})};
  for (const auto& [k, v] : headers26("tools/call", "slow")) {
    if (k != "Host") req.Headers.Set(k, v);
  }
  // The init capture gives the thread its own copy of the context. The request must fail, because
  // it is cancelled while the tool is still waiting.
  std::thread client([&, ctx = ctx] {
    base::Result<base::HttpResponse> r = http_.Do(ctx, req);
    EXPECT_FALSE(r.ok());
  });
  // Waiting until the tool has begun makes the count of 1 below certain and not a matter of
  // timing.
  started.get_future().wait();
  EXPECT_EQ(h_->Stats().ActiveCalls, 1);
  cancel();
  client.join();
  // The release comes after the join, so the client is gone before the tool produces "late" and no
  // reply can reach it in time.
  release.set_value();
  // The call ends on a server thread some time after the release, so the count is polled. The
  // other figures are read only once it is 0.
  EXPECT_TRUE(vendara_test::eventually([&] { return h_->Stats().ActiveCalls == 0; }));
  MCPHandlerStats st = h_->Stats();
  EXPECT_EQ(st.Pending, 0u);
  EXPECT_EQ(st.Streams, 0u);
  EXPECT_EQ(st.Sessions, 0u);
}

}  // namespace
}  // namespace corvantix
