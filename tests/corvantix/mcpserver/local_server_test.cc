// Tool results in their MCP form, the platform server, the private endpoint
// behind its bearer token, and a client that leaves during a long call.
#include "corvantix/mcpserver/local_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/http/http_client.h"
#include "corvantix/mcpserver/results.h"
#include "tests/common/http_helpers.h"
#include "tests/common/raw_http.h"
#include "tests/common/wait.h"

namespace corvantix {
namespace {

using base::Json;

// Text has no parameter, so a "text" part made here is still blank until the caller assigns Text
// itself.
ContentPart part(std::string type, std::string data, std::string mime = "", std::string name = "", std::string url = "") {
  ContentPart p;
  p.Type = std::move(type);
  p.Data = std::move(data);
  p.MimeType = std::move(mime);
  p.Name = std::move(name);
  p.URL = std::move(url);
  return p;
}

// Both sides are marshalled and parsed back to Json, so a row compares JSON values rather than
// bytes. The next test compares strings, because there the order of keys matters.
TEST(ToolResultToMcp, Table) {
  struct Case {
    ToolResult r;      // the result
    std::string want;  // its MCP JSON
  };
  std::vector<Case> cases;
  {
    ToolResult r;
    r.Output = "done";
    r.Parts = {part("image", "iVBO", "image/png")};
    // Metadata has no counterpart in the expected JSON: it stays out of what an MCP client
    // receives.
    r.Metadata = Json::parse(R"({"server":"x"})");
    cases.push_back({r, R"({"content":[{"type":"text","text":"done"},{"type":"image","data":"iVBO","mimeType":"image/png"}]})"});
  }
  // An empty result still gives one text item with empty text, so the content array is not empty.
  cases.push_back({ToolResult{}, R"({"content":[{"type":"text","text":""}]})"});
  {
    // With no Output, the marshalled Structured value stands in as the text: {"n":1} appears once
    // as a string and once as structuredContent. isError is written here because it is true; the
    // rows where it is false have no such key.
    ToolResult r;
    r.Structured = Json::parse(R"({"n":1})");
    r.IsError = true;
    cases.push_back({r, R"({"content":[{"type":"text","text":"{\"n\":1}"}],"structuredContent":{"n":1},"isError":true})"});
  }
  {
    ToolResult r;
    // The two file parts take different forms. The one with data becomes an embedded resource
    // whose uri is the Name, and the one with only a URL becomes a resource_link. The video part
    // yields nothing, so five parts give four items after the leading empty text.
    r.Parts = {part("file", "JVBE", "application/pdf", "report.pdf"), part("file", "", "application/pdf", "report.pdf", "https://x/r.pdf"),
               part("video", "AAAA", "video/mp4"), part("audio", "UklG", "audio/wav"), part("text", "", "", "", "")};
    r.Parts[4].Text = "more";
    cases.push_back({r, R"({"content":[{"type":"text","text":""},
      {"type":"resource","resource":{"uri":"report.pdf","mimeType":"application/pdf","blob":"JVBE"}},
      {"type":"resource_link","uri":"https://x/r.pdf","name":"report.pdf","description":"","mimeType":"application/pdf"},
      {"type":"audio","data":"UklG","mimeType":"audio/wav"},{"type":"text","text":"more"}]})"});
  }
  // The loop variable is not const because ToolResultToMcp can change its argument, as the next
  // test shows with Meta.
  for (Case& c : cases) EXPECT_EQ(Json(base::Marshal(ToolResultToMcp(c.r))), Json(base::Marshal(base::ParseOrdered(c.want).value()))) << c.want;
}

TEST(ToolResultToMcp, ProgressTokenLeadsTheMetaAndLeavesTheMap) {
  ToolResult r;
  r.Meta = Json::parse(R"({"a":1,"progressToken":"t"})");
  base::OrderedJson out = ToolResultToMcp(r);
  // "a" sorts before "progressToken", so this exact string holds only if the token is deliberately
  // put first.
  EXPECT_EQ(base::Marshal(out["_meta"]), R"({"progressToken":"t","a":1})");
  EXPECT_FALSE(r.Meta.contains("progressToken"));
}

// InputSchema and Description stay unset. A tool listed without further setup therefore shows an
// empty inputSchema object and no description key.
Tool tool(std::string name, std::function<base::Result<ToolResult>(const Json&, const ToolContext*)> fn) {
  Tool t;
  t.Name = std::move(name);
  t.Source = "native";
  t.Execute = std::move(fn);
  return t;
}

TEST(PlatformServer, ServesTheFixedListWithItsOwnDeclarations) {
  Tool a = tool("a", [](const Json& args, const ToolContext*) -> base::Result<ToolResult> {
    ToolResult r;
    // The output reports what the tool received, which lets the call below tell null arguments
    // from real ones.
    r.Output = args.is_null() ? "none" : base::Marshal(args);
    return r;
  });
  // These hints are set so that the list below can show they are not passed on: its annotations
  // are empty for both tools.
  a.Hints = ToolHints{true, false, false};
  Tool b = tool("b", [](const Json&, const ToolContext*) -> base::Result<ToolResult> { return base::Error::New("broken"); });
  b.Description = "bee";
  MCPServeConfig only;
  // Three cases of the filter: a list naming "b" exposes one tool, an empty list exposes none, and
  // a null config exposes both. An empty list is thus not the same as no list.
  only.Tools = std::vector<std::string>{"b"};
  EXPECT_EQ(ExposedMcpTools({a, b}, &only).size(), 1u);
  only.Tools = std::vector<std::string>{};
  EXPECT_TRUE(ExposedMcpTools({a, b}, &only).empty());
  EXPECT_EQ(ExposedMcpTools({a, b}, nullptr).size(), 2u);

  // Declared before the handler because the callback holds a reference to it and must not outlive
  // it.
  std::vector<OnCallEvent> events;
  auto h = BuildMcpServer({a, b}, nullptr, [&](const OnCallEvent& e) { events.push_back(e); });
  // Calls the handler in process, without a socket. No session header is ever sent, so the
  // requests after initialize also show that this server answers without one. The body is parsed
  // unconditionally, so each request must get a JSON reply.
  auto post = [&](const std::string& body) {
    base::Headers hd;
    hd.emplace("Host", "127.0.0.1");
    hd.emplace("Content-Type", "application/json");
    base::Request req("POST", "/mcp", hd, body, "127.0.0.1:1", base::Background());
    base::Response res;
    h->ServeHTTP(req, res);
    return Json::parse(res.BodyText());
  };
  Json init = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
  EXPECT_EQ(init["result"]["serverInfo"], Json::parse(R"({"name":"corvantix","version":"0.1.0"})"));
  EXPECT_EQ(init["result"]["capabilities"]["tools"]["listChanged"], false);
  Json list = post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(list["result"]["tools"], Json::parse(R"([{"name":"a","inputSchema":{},"annotations":{}},
      {"name":"b","description":"bee","inputSchema":{},"annotations":{}}])"));
  // The arguments are an array, not an object, and the tool sees null: it answers "none" instead
  // of "[1]".
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"a","arguments":[1]}})")["result"]["content"][0]["text"], "none");
  // An Error returned by the tool arrives as a normal result with isError and the message as text,
  // not as a JSON-RPC error.
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"b"}})")["result"],
            Json::parse(R"({"content":[{"type":"text","text":"broken"}],"isError":true})"));
  // Only the two tools/call requests are reported; initialize and tools/list add no event. The
  // assertion stops the test before events[1] is read out of range.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Name, "b");
  EXPECT_TRUE(events[1].IsError);
  EXPECT_EQ(events[1].Source, "native");
}

class Private : public ::testing::Test {
 protected:
  void SetUp() override {
    // Blocks with no timeout until released_ is set, so a test that calls this tool must set the
    // flag and notify, or the serving thread stays in the wait. It captures the fixture, which
    // must outlive the call.
    tk_.Register(tool("slow", [this](const Json&, const ToolContext* tc) -> base::Result<ToolResult> {
      std::unique_lock lk(mu_);
      started_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_; });
      ToolResult r;
      r.Output = tc && tc->Ctx.Done() ? "ended" : "finished";
      return r;
    }));
    tk_.Register(tool("quick", [](const Json&, const ToolContext*) -> base::Result<ToolResult> {
      ToolResult r;
      r.Output = "ok";
      return r;
    }));
  }
  base::HttpRequest post(const std::string& url, const std::string& body, const std::string& token) {
    base::HttpRequest r = httptest::Req("POST", url, body, "application/json");
    // An empty token leaves the header out altogether, which is a different request from one with
    // an empty bearer value.
    if (!token.empty()) r.Headers.Set("Authorization", "Bearer " + token);
    return r;
  }
  Toolkit tk_;
  // Guards started_ and released_. The one condition variable serves both directions: the tool
  // announces that it runs, and the test lets it go.
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool released_ = false;
};

TEST_F(Private, TheTokenGuardsTheEndpoint) {
  auto srv = AsMCPServer(tk_);
  ASSERT_TRUE(srv.ok()) << srv.error().message();
  auto& s = **srv;
  // 64 lowercase hex digits, which is 32 bytes of token.
  EXPECT_EQ(s.Token.size(), 64u);
  EXPECT_EQ(s.Token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(s.URL.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(s.URL.substr(s.URL.size() - 4), "/mcp");
  base::HttpClient http;
  std::string other = s.URL.substr(0, s.URL.size() - 4) + "/other";
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"quick"}})";
  // The wrong path gives 404 even without a token, so the path is checked before the
  // authorization.
  EXPECT_EQ(httptest::Fetch(http, post(other, call, "")).status, 404);
  auto no = httptest::Fetch(http, post(s.URL, call, ""));
  EXPECT_EQ(no.status, 401);
  EXPECT_EQ(no.raw, "unauthorized\n");
  // The scheme is compared with its case: "bearer" with the right token is still refused.
  base::HttpRequest lower = post(s.URL, call, "");
  lower.Headers.Set("Authorization", "bearer " + s.Token);
  EXPECT_EQ(httptest::Fetch(http, lower).status, 401);
  // The right token with one more character must fail, so a match on the prefix is not enough.
  EXPECT_EQ(httptest::Fetch(http, post(s.URL, call, s.Token + "0")).status, 401);
  base::HttpRequest get = httptest::Req("GET", s.URL);
  get.Headers.Set("Authorization", "Bearer " + s.Token);
  // With a valid token, GET passes the authorization and is refused for its method.
  EXPECT_EQ(httptest::Fetch(http, get).status, 405);
  auto ok = httptest::Fetch(http, post(s.URL, call, s.Token));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body["result"]["content"][0]["text"], "ok");
  // Close returns something that tests false on success, and a second call must do the same.
  EXPECT_FALSE(s.Close());
  EXPECT_FALSE(s.Close());
  int port = std::stoi(s.URL.substr(17, s.URL.size() - 21));
  EXPECT_EQ(httptest::rawExchange(port, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), "");  // nothing listens
}

TEST_F(Private, AClientLeavingALongCallLeavesNothingHeldOnceItEnds) {
  // Shared by the server's callback and the test, which reads its counters while a call is
  // running.
  auto h = MCPHandler(&tk_);
  base::HttpServer server([h](base::Request& q, base::Response& s) { h->ServeHTTP(q, s); });
  auto port = server.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  base::HttpClient http;
  std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/mcp";
  auto init = httptest::Fetch(http, httptest::Req("POST", url, R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", "application/json"));
  ASSERT_EQ(init.status, 200);
  std::string sid;
  // The session id comes in a header: open the call on a raw socket that
  // the test then closes, as a client that gives up would.
  const std::string initBody = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  auto head = httptest::rawExchange(*port, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                           "Content-Length: " + std::to_string(initBody.size()) +
                                           "\r\nConnection: close\r\n\r\n" + initBody);
  // The header name with its colon and space is 16 characters long, and the id after it is taken
  // as 32.
  size_t at = head.find("Mcp-Session-Id: ");
  ASSERT_NE(at, std::string::npos) << head;
  sid = head.substr(at + 16, 32);
  std::string body = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"slow"}})";
  std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nMcp-Session-Id: " + sid +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(*port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  {
    std::unique_lock lk(mu_);
    // Waits until the tool is really running; closing the socket earlier could end the connection
    // before the call began. The limit turns a call that never starts into a failure instead of a
    // hang.
    ASSERT_TRUE(cv_.wait_for(lk, std::chrono::seconds(10), [&] { return started_; }));
  }
  EXPECT_EQ(h->Stats().ActiveCalls, 1);
  ::close(fd);  // the client goes away mid-call
  {
    // Set only after the socket is closed, so the tool is certain to be still blocked when the
    // client leaves. Holding the mutex keeps the waiter from missing the change.
    std::lock_guard lk(mu_);
    released_ = true;
  }
  cv_.notify_all();
  // The call ends on a server thread at its own pace, so the counter is polled.
  EXPECT_TRUE(vendara_test::eventually([&] { return h->Stats().ActiveCalls == 0; }));
  MCPHandlerStats st = h->Stats();
  EXPECT_EQ(st.Pending, 0u);
  EXPECT_EQ(st.Streams, 0u);
  // The server goes on serving the session.
  base::HttpRequest ping = httptest::Req("POST", url, R"({"jsonrpc":"2.0","id":3,"method":"ping"})", "application/json");
  ping.Headers.Set("Mcp-Session-Id", sid);
  EXPECT_EQ(httptest::Fetch(http, ping).status, 200);
  server.Stop();
}

}  // namespace
}  // namespace corvantix
