// The MCP endpoint driven request by request through ServeHTTP: the guard,
// the transport's answers, sessions, streams, methods, tool calls under the
// host's policy and confirmations answered by a client.
#include "corvantix/mcpserver/endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json/json.h"
#include "corvantix/toolkit.h"
#include "tests/common/wait.h"

namespace corvantix {
namespace {

using base::Json;

// Snapshot of one response, so a test can check it after the Response itself is gone. A plain
// answer fills body and perhaps json, a confirmed tool call fills stream, and a GET event stream
// fills push.
struct Ans {
  int status = 0;              // HTTP status
  std::string body;            // body bytes
  Json json;                   // parsed body, null when not JSON
  base::Headers headers;       // response headers
  base::Response::StreamFn stream;  // a deferred stream body
  std::shared_ptr<base::PushStream> push;  // a push body
};

// Builds headers from a braced list of pairs, so that a test can write them inline as an argument.
base::Headers hdrs(std::initializer_list<std::pair<std::string, std::string>> kv) {
  base::Headers h;
  for (auto& [k, v] : kv) h.emplace(k, v);
  return h;
}

// Sends one request straight into ServeHTTP, with no socket, and collects what came out. It fills
// in a loopback Host and, for POST, a JSON Content-Type, so a test names just the headers it is
// about. Passing json as false leaves the Content-Type out.
Ans serve(MCPHTTPHandler& h, const std::string& method, const std::string& body, base::Headers extra = {},
          bool json = true) {
  base::Headers hd = extra;
  // The default goes in only when the test gave no Host of its own, which lets the guard tests
  // send foreign ones.
  if (hd.find("Host") == hd.end()) hd.emplace("Host", "127.0.0.1:9");
  if (json && method == "POST" && hd.find("Content-Type") == hd.end()) hd.emplace("Content-Type", "application/json");
  base::Request req(method, "/mcp", hd, body, "127.0.0.1:5", base::Background());
  base::Response res;
  h.ServeHTTP(req, res);
  Ans a;
  a.status = res.Status();
  a.body = res.BodyText();
  // Plain text answers such as "Session not found\n" do not parse, so json stays null and the test
  // compares body instead.
  auto p = base::Parse(a.body);
  if (p.ok()) a.json = *p;
  a.headers = res.AllHeaders();
  // The stream function has to be taken out of the local Response before it is destroyed. It has
  // not run yet: the test calls it later, on a thread of its own.
  a.stream = res.TakeStream();
  a.push = res.PushHandle();
  return a;
}

// Returns an empty string for an absent header, so comparing with "" also serves as the check that
// a header was not sent.
std::string hdr(const Ans& a, const std::string& k) {
  auto it = a.headers.find(k);
  return it == a.headers.end() ? "" : it->second;
}

// Glues the parts together as raw JSON text without quoting or escaping them. A caller must pass
// valid JSON for params and id, so a string id brings its own quotes, and the id goes out byte for
// byte. For example, rpcBody("ping") gives {"jsonrpc":"2.0","id":1,"method":"ping","params":{}}.
std::string rpcBody(const std::string& method, const std::string& params = "{}", const std::string& id = "1") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":)" + params + "}";
}

// Opens a session; returns its id.
std::string initSession(MCPHTTPHandler& h, const std::string& caps = "{}", const std::string& version = "2025-06-18") {
  // caps is spliced in as raw JSON, while version gets its quotes here. Tests pass
  // {"elicitation":{}} as caps to be a client that can be asked for confirmation.
  Ans a = serve(h, "POST", rpcBody("initialize", R"({"protocolVersion":")" + version + R"(","capabilities":)" + caps + "}"));
  // EXPECT is used because an ASSERT macro cannot return from a function with a result. After a
  // failure the caller goes on with whatever header came back, possibly an empty id.
  EXPECT_EQ(a.status, 200) << a.body;
  return hdr(a, "Mcp-Session-Id");
}

// Sends one request with id 1 inside an open session. Host and Content-Type are still filled in by
// serve unless extra has them.
Ans rpc(MCPHTTPHandler& h, const std::string& sid, const std::string& method, const std::string& params = "{}",
        base::Headers extra = {}) {
  extra.emplace("Mcp-Session-Id", sid);
  return serve(h, "POST", rpcBody(method, params), extra);
}

// A tool whose output shows both that it ran and with what: the arguments {"text":"hi"} come back
// as echo:{"text":"hi"}. Tests that expect a refusal look for some other text in its place.
Tool echoTool(std::string name = "echo") {
  Tool t;
  t.Name = std::move(name);
  t.Description = "echoes";
  t.Source = "native";
  t.InputSchema = Json::parse(R"({"type":"object","properties":{"text":{"type":"string"}}})");
  t.Execute = [](const Json& args, const ToolContext*) -> base::Result<ToolResult> {
    ToolResult r;
    r.Output = "echo:" + base::Marshal(args);
    return r;
  };
  return t;
}

// Fixture with a toolkit holding the echo tool. Each test builds its own handlers through make,
// since most of them differ in configuration, and the handlers are locals that end before the
// fixture does.
class Endpoint : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a tool that one test adds to tk_ does not
  // show up in another.
  void SetUp() override { tk_.Register(echoTool()); }
  std::shared_ptr<MCPHTTPHandler> make(MCPHandlerConfig c = {}) { return MCPHandler(&tk_, std::move(c)); }
  // Handlers from make are given this object's address, not a copy, so it has to stay alive for as
  // long as they are used. Tools registered after a handler was configured but before it is built
  // are seen too.
  Toolkit tk_;
};

// ---- versions, guard, methods ----

TEST_F(Endpoint, DefaultServesOnlyTheOlderSessionRevision) {
  auto h = make();
  // The client asks for a newer revision than the default set has. The request is not refused; the
  // answer names the revision that is served, and the client may go on with it.
  Ans a = serve(*h, "POST", rpcBody("initialize", R"({"protocolVersion":"2025-11-25"})"));
  EXPECT_EQ(a.json["result"]["protocolVersion"], "2025-06-18");
  std::string sid = hdr(a, "Mcp-Session-Id");
  EXPECT_EQ(sid.size(), 32u);
  // After the handshake the header is checked strictly: a revision that is not served gets 400
  // even though the session id is good. The same call with the served revision passes below.
  Ans b = rpc(*h, sid, "ping", "{}", hdrs({{"MCP-Protocol-Version", "2025-11-25"}}));
  EXPECT_EQ(b.status, 400);
  EXPECT_EQ(b.body, "Bad Request: unsupported MCP-Protocol-Version\n");
  EXPECT_EQ(rpc(*h, sid, "ping", "{}", hdrs({{"MCP-Protocol-Version", "2025-06-18"}})).status, 200);
}

TEST_F(Endpoint, ConfiguredRevisionsAreFilteredInOrder) {
  // Four entries shrink to two: the unknown 1999-01-01 and the repeated 2025-11-25 fall out, and
  // the rest keep the order given.
  auto h = make({.ProtocolVersions = {"2025-11-25", "1999-01-01", "2025-06-18", "2025-11-25"}});
  EXPECT_EQ(h->Versions(), (std::vector<std::string>{"2025-11-25", "2025-06-18"}));
  // A revision that is not in the list is answered with the first configured one, so the order of
  // the list is a preference. The next request asks for the second entry and gets it, because a
  // served revision is honoured wherever it stands.
  Ans a = serve(*h, "POST", rpcBody("initialize", R"({"protocolVersion":"2024-11-05"})"));
  EXPECT_EQ(a.json["result"]["protocolVersion"], "2025-11-25");
  Ans b = serve(*h, "POST", rpcBody("initialize", R"({"protocolVersion":"2025-06-18"})"));
  EXPECT_EQ(b.json["result"]["protocolVersion"], "2025-06-18");
}

TEST_F(Endpoint, WithoutAuthenticationOnlyThisComputerIsServed) {
  auto h = make();
  // Without an Authenticate hook, Host and Origin must both be local when present. The second case
  // has a good Host and fails on its Origin alone; the last two show that a name and an IPv6
  // loopback address count as local.
  struct Case {
    base::Headers headers;  // request headers
    int status;             // expected answer
  } cases[] = {
      {hdrs({{"Host", "evil.example.com"}}), 403},
      {hdrs({{"Host", "127.0.0.1:9"}, {"Origin", "http://evil.example.com"}}), 403},
      {hdrs({{"Host", "localhost:9"}, {"Origin", "http://localhost:9"}}), 200},
      {hdrs({{"Host", "[::1]:9"}}), 200},
  };
  for (const Case& c : cases) {
    Ans a = serve(*h, "POST", rpcBody("initialize"), c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
  }
  // With a hook, the host decides: a foreign Host passes, its refusal is 401.
  auto authed = make({.Authenticate = [](const base::Request& r) -> base::Result<std::any> {
                        if (r.Header("Authorization") != "Bearer ok") return base::Error::New("no");
                        return std::any(std::string("ana"));
                      },
                      .WWWAuthenticate = [](const base::Request&, const base::Error&) { return std::string("Bearer"); }});
  Ans ok = serve(*authed, "POST", rpcBody("initialize"), hdrs({{"Host", "shop.example.com"}, {"Authorization", "Bearer ok"}}));
  EXPECT_EQ(ok.status, 200);
  // Differs from the request above just by the missing Authorization header, so the 401 comes from
  // the hook's refusal and not from the Host.
  Ans no = serve(*authed, "POST", rpcBody("initialize"), hdrs({{"Host", "shop.example.com"}}));
  EXPECT_EQ(no.status, 401);
  EXPECT_EQ(hdr(no, "WWW-Authenticate"), "Bearer");
}

TEST_F(Endpoint, MethodsOutsideTheTransportAre405) {
  // Counts hook calls, which shows whether a method was refused before or after authentication.
  std::atomic<int> auths{0};
  auto reject = [&](const base::Request&) -> base::Result<std::any> {
    auths++;
    return base::Error::New("no");
  };
  // With this revision alone, GET and DELETE have no use and the endpoint allows just POST. The
  // hook rejects everybody, so a 401 here would mean that authentication had come first.
  auto only = make({.ProtocolVersions = {"2026-07-28"}, .Authenticate = reject});
  for (const char* m : {"GET", "DELETE"}) {
    Ans a = serve(*only, m, "");
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(hdr(a, "Allow"), "POST");
  }
  // Still zero after both requests: the 405 was given without asking the hook.
  EXPECT_EQ(auths, 0);
  auto h = make({.Authenticate = [&](const base::Request&) -> base::Result<std::any> {
    auths++;
    return std::any();
  }});
  // With the default revisions the order is different: PUT is authenticated first and then
  // refused. The counter was 0 before this request, so the 1 checked below is this one call.
  Ans put = serve(*h, "PUT", "");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(hdr(put, "Allow"), "GET, POST, DELETE");
  EXPECT_EQ(auths, 1);
}

TEST_F(Endpoint, PostBodiesAreCheckedBeforeAnyMethodRuns) {
  // The limit must leave room for the initialize request as well, which is 106 bytes long here.
  auto h = make({.MaxBodyBytes = 200});
  std::string sid = initSession(*h);
  // Pads a ping to exactly the limit. The ping is 52 bytes, so 148 spaces are added, and JSON
  // allows white space after the value. One more space makes 201 bytes and turns the answer into
  // 413, which pins the limit as inclusive.
  std::string exact = rpcBody("ping");
  exact += std::string(200 - exact.size(), ' ');
  // A code other than 0 means that text is the message of a JSON-RPC error. With code 0, text is
  // the plain body, and an empty text means that just the status is checked.
  struct Case {
    std::string type;    // Content-Type
    std::string body;    // the body
    int status;          // HTTP status
    int code;            // JSON-RPC error code, 0 for none
    std::string text;    // plain body or error message
  } cases[] = {
      {"text/plain", rpcBody("ping"), 415, 0, "Unsupported Media Type: must be application/json\n"},
      {"application/json; charset=utf-8", rpcBody("ping"), 200, 0, ""},
      {"application/json", exact, 200, 0, ""},
      {"application/json", exact + " ", 413, 0, "Request Entity Too Large\n"},
      {"application/json", "  [" + rpcBody("ping") + "]", 400, -32600, "batch requests are not supported"},
      {"application/json", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 400, -32700, "parse error"},
      {"application/json", "{nope", 400, -32700, "parse error"},
  };
  for (const Case& c : cases) {
    // The type is given explicitly, so serve does not add its default and the text/plain case
    // reaches the handler unchanged.
    Ans a = serve(*h, "POST", c.body, hdrs({{"Content-Type", c.type}, {"Mcp-Session-Id", sid}}));
    EXPECT_EQ(a.status, c.status) << c.body;
    if (c.code != 0) {
      EXPECT_EQ(a.json["error"]["code"], c.code);
      EXPECT_EQ(a.json["error"]["message"], c.text);
      // The id is null in each of these errors, even for the "1.0" body, which did carry the id 1.
      EXPECT_TRUE(a.json["id"].is_null());
    } else if (!c.text.empty()) {
      EXPECT_EQ(a.body, c.text);
    }
  }
}

TEST_F(Endpoint, NotificationsAndResponsesAreTakenWithoutAnAnswer) {
  // Shows that the hook behind tools/list is not reached when the message has no id or a null one.
  // The 202 alone would not prove that.
  std::atomic<int> listed{0};
  auto h = make({.ListTools = [&](const base::Context&) -> base::Result<std::vector<Tool>> {
    listed++;
    return std::vector<Tool>{};
  }});
  std::string sid = initSession(*h);
  // Two notifications in the shape of a request, one ordinary notification, and a response to an
  // id that nobody asked about. All four are accepted with an empty body.
  for (std::string body : {std::string(R"({"jsonrpc":"2.0","method":"tools/list"})"),
                           std::string(R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})"),
                           std::string(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
                           std::string(R"({"jsonrpc":"2.0","id":"x","result":{}})")}) {
    Ans a = serve(*h, "POST", body, hdrs({{"Mcp-Session-Id", sid}}));
    EXPECT_EQ(a.status, 202) << body;
    EXPECT_EQ(a.body, "");
  }
  EXPECT_EQ(listed, 0);
}

// ---- sessions ----

TEST_F(Endpoint, SessionsAreNeededKnownAndEndedByDelete) {
  auto h = make();
  Ans missing = serve(*h, "POST", rpcBody("ping"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "Bad Request: missing Mcp-Session-Id\n");
  // An id of the right shape that was never issued gives 404, while a missing header gave 400. A
  // client can tell "start a new session" from "you forgot the header".
  EXPECT_EQ(rpc(*h, "0123456789abcdef0123456789abcdef", "ping").status, 404);
  std::string sid = initSession(*h);
  // A second session on the same handler, there to show that DELETE ends just the one it names.
  std::string other = initSession(*h);
  EXPECT_NE(sid, other);
  EXPECT_EQ(rpc(*h, sid, "ping").json["result"], Json::object());
  EXPECT_EQ(h->Stats().Sessions, 2u);
  EXPECT_EQ(serve(*h, "DELETE", "", hdrs({{"Mcp-Session-Id", sid}})).status, 200);
  EXPECT_EQ(h->Stats().Sessions, 1u);
  Ans gone = rpc(*h, sid, "ping");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "Session not found\n");
  // Once ended, the id is unknown to GET and DELETE too, so a repeated DELETE gets 404 and not a
  // second 200.
  EXPECT_EQ(serve(*h, "GET", "", hdrs({{"Mcp-Session-Id", sid}, {"Accept", "text/event-stream"}})).status, 404);
  EXPECT_EQ(serve(*h, "DELETE", "", hdrs({{"Mcp-Session-Id", sid}})).status, 404);
  EXPECT_EQ(rpc(*h, other, "ping").status, 200);
}

TEST(MemorySessions, CappedAndExpiredWhenIdle) {
  // A hand-driven clock. The store reads it by reference, so adding to now ages the sessions
  // without any waiting.
  auto now = std::chrono::steady_clock::time_point{};
  // Room for two sessions, each dropped after ten idle minutes. The handler and the test share the
  // store, which lets the test count the live sessions directly at the end.
  auto store = std::make_shared<MemorySessionIDs>(2, std::chrono::minutes(10), [&] { return now; });
  // No toolkit is needed, as this test sends nothing but initialize and ping.
  auto h = MCPHandler(nullptr, {.SessionIDs = store});
  std::string a = initSession(*h);
  now += std::chrono::minutes(6);
  std::string b = initSession(*h);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // At minute 6 the first session is 6 minutes idle and the second is new, so both are live and
  // the cap of two refuses a third. The refusal is a JSON-RPC error under HTTP 400.
  Ans full = serve(*h, "POST", rpcBody("initialize"));
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(full.json["error"]["code"], -32603);
  EXPECT_EQ(full.json["error"]["message"], "cannot create session");
  now += std::chrono::minutes(5);  // a idle for 11 minutes, b for 5
  EXPECT_EQ(rpc(*h, a, "ping").status, 404);
  EXPECT_EQ(rpc(*h, b, "ping").status, 200);  // and b's clock starts again
  // The expired session no longer counts against the cap, so there is room for a new one; the two
  // live ones are then b and this one.
  EXPECT_FALSE(initSession(*h).empty());
  EXPECT_EQ(store->Live(), 2u);
}

TEST_F(Endpoint, StatelessModeHasNoSessions) {
  auto h = make({.Stateless = true});
  // In this mode no id is handed out, and tools/list below works without one. DELETE has nothing
  // to end and gets 405.
  Ans init = serve(*h, "POST", rpcBody("initialize"));
  EXPECT_EQ(hdr(init, "Mcp-Session-Id"), "");
  EXPECT_EQ(serve(*h, "POST", rpcBody("tools/list")).json["result"]["tools"][0]["name"], "echo");
  EXPECT_EQ(serve(*h, "DELETE", "").status, 405);
  // A configured id is still sent in the header, although no session stands behind it.
  auto named = make({.Stateless = true, .StatelessSessionID = "fixed"});
  EXPECT_EQ(hdr(serve(*named, "POST", rpcBody("initialize")), "Mcp-Session-Id"), "fixed");
}

TEST_F(Endpoint, InitializeAnnouncesWhatIsServed) {
  auto plain = make();
  Ans a = serve(*plain, "POST", rpcBody("initialize"));
  // With just a toolkit, tools is the one capability announced, and the server name and version
  // come from built-in defaults.
  EXPECT_EQ(a.json["result"]["capabilities"], Json::parse(R"({"tools":{"listChanged":true}})"));
  EXPECT_EQ(a.json["result"]["serverInfo"], Json::parse(R"({"name":"corvantix","version":"0.1.0"})"));
  EXPECT_FALSE(a.json["result"].contains("instructions"));
  std::string seen;
  // The empty name and version fall back to the defaults, while the title and the instructions are
  // taken over. In the answer the instructions stand beside serverInfo, not inside it.
  auto full = make({.ServerInfo = [&](const base::Context& c) {
                      seen = SessionIDFrom(c);
                      return MCPServerInfo{"", "T", "", "Be kind"};
                    },
                    .ListResources = [](const base::Context&) -> base::Result<std::vector<MCPResource>> { return std::vector<MCPResource>{}; },
                    .ListPrompts = [](const base::Context&) -> base::Result<std::vector<MCPPrompt>> { return std::vector<MCPPrompt>{}; }});
  Ans b = serve(*full, "POST", rpcBody("initialize"));
  // Having the list hooks is enough to announce resources and prompts, even though both hooks
  // return nothing.
  EXPECT_EQ(b.json["result"]["capabilities"],
            Json::parse(R"({"tools":{"listChanged":true},"resources":{},"prompts":{}})"));
  EXPECT_EQ(b.json["result"]["serverInfo"], Json::parse(R"({"name":"corvantix","title":"T","version":"0.1.0"})"));
  EXPECT_EQ(b.json["result"]["instructions"], "Be kind");
  // The new session id is already in the context when the ServerInfo hook runs, so a host can tie
  // its answer to the session.
  EXPECT_EQ(seen, hdr(b, "Mcp-Session-Id"));
}

// ---- GET streams ----

TEST_F(Endpoint, StreamsCarryToolListChangesAndDropPastSixteenUnsent) {
  auto h = make();
  std::string sid = initSession(*h);
  // A GET that does not accept text/event-stream gets no stream but 405, even with a valid
  // session.
  EXPECT_EQ(serve(*h, "GET", "", hdrs({{"Mcp-Session-Id", sid}})).status, 405);
  Ans s1 = serve(*h, "GET", "", hdrs({{"Mcp-Session-Id", sid}, {"Accept", "text/event-stream"}}));
  // Must be an ASSERT, because the lines below dereference push.
  ASSERT_TRUE(s1.push);
  EXPECT_EQ(s1.status, 200);
  EXPECT_EQ(hdr(s1, "Cache-Control"), "no-cache");
  EXPECT_EQ(h->Stats().Streams, 1u);
  // The whole event as it goes over the wire, with the blank line that ends it. Its size is the
  // unit in which the queue is measured below.
  const std::string ev = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\n";
  h->NotifyToolsChanged();
  EXPECT_EQ(s1.push->Queued(), ev.size());
  for (int i = 0; i < 16; ++i) h->NotifyToolsChanged();
  // Nothing was taken by a client: 16 wait, the 17th was dropped.
  EXPECT_EQ(s1.push->Queued(), 16 * ev.size());
  // Opened while the first stream is full. It gets the next notification, so a stuck client does
  // not hold back another stream, even one of the same session.
  Ans s2 = serve(*h, "GET", "", hdrs({{"Mcp-Session-Id", sid}, {"Accept", "text/event-stream"}}));
  h->NotifyToolsChanged();
  EXPECT_EQ(s2.push->Queued(), ev.size());
  // Closing the push side is what takes a stream out of the count; the session itself stays open.
  s1.push->Close();
  s2.push->Close();
  EXPECT_EQ(h->Stats().Streams, 0u);
}

// ---- methods ----

TEST_F(Endpoint, ToolsAreListedInTheirWireForm) {
  // A toolkit of its own, without the fixture's echo tool, so the list holds exactly these four.
  // The checks go by index and rely on tools being listed in the order they were registered.
  Toolkit tk;
  // A null schema goes out as {"type":"object"}, and an empty description is sent as an empty
  // string, not left out.
  Tool bare = echoTool("bare");
  bare.InputSchema = nullptr;
  bare.Description = "";
  // Hints alone become annotations with all three flags written out, even when they are false.
  Tool hinted = echoTool("hinted");
  hinted.Hints = ToolHints{};
  // Annotations that are set win over hints, even when they are empty. The three true hints are
  // therefore not sent, and the empty annotations leave no key at all.
  Tool annotated = echoTool("annotated");
  annotated.Annotations = ToolAnnotations{};
  annotated.Hints = ToolHints{true, true, true};
  // Unset annotation fields are left out, while an explicit false is kept. The title stays inside
  // annotations and does not become a field of the tool.
  Tool titled = echoTool("titled");
  titled.Annotations = ToolAnnotations{"Title", std::nullopt, false, true, std::nullopt};
  titled.OutputSchema = Json::parse(R"({"type":"object"})");
  for (Tool* t : {&bare, &hinted, &annotated, &titled}) tk.Register(*t);
  auto h = MCPHandler(&tk);
  Json tools = rpc(*h, initSession(*h), "tools/list").json["result"]["tools"];
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0], Json::parse(R"({"name":"bare","description":"","inputSchema":{"type":"object"}})"));
  EXPECT_EQ(tools[1]["annotations"],
            Json::parse(R"({"readOnlyHint":false,"destructiveHint":false,"openWorldHint":false})"));
  EXPECT_FALSE(tools[2].contains("annotations"));
  EXPECT_EQ(tools[3]["annotations"], Json::parse(R"({"title":"Title","destructiveHint":false,"idempotentHint":true})"));
  EXPECT_EQ(tools[3]["outputSchema"], Json::parse(R"({"type":"object"})"));
  EXPECT_FALSE(tools[3].contains("title"));
}

TEST_F(Endpoint, ResourcesAndPromptsFollowTheirHooks) {
  MCPHandlerConfig c;
  // The first item has both a text and a blob: the blob is sent and "ignored" is not. The second
  // has neither, so it goes out with an empty text, and its empty type is dropped.
  c.ReadResource = [](const base::Context&, const std::string& uri) -> base::Result<std::vector<MCPResourceContent>> {
    if (uri == "bad") return base::Error::New("no such resource");
    return std::vector<MCPResourceContent>{{uri, "image/png", "ignored", "AAAA"}, {"u2", "", "", ""}};
  };
  // The output holds the prompt name and argument a, which shows that the arguments arrived: q
  // with a set to 1 gives "q:1".
  c.GetPrompt = [](const base::Context&, const std::string& name,
                   const std::map<std::string, std::string>& args) -> base::Result<MCPPromptResult> {
    if (name == "bad") return base::Error::New("unknown prompt");
    return MCPPromptResult{"", {{"user", name + ":" + (args.count("a") ? args.at("a") : "")}}};
  };
  // Built before the list hooks are set. Reading a resource and getting a prompt are then unknown
  // methods, although their own hooks are present. The handler gets a copy of c, so the changes
  // below do not reach it.
  auto half = make(c);
  std::string s0 = initSession(*half);
  EXPECT_EQ(rpc(*half, s0, "resources/read", R"({"uri":"x"})").json["error"]["message"], "method not found: resources/read");
  EXPECT_EQ(rpc(*half, s0, "prompts/get", R"({"name":"x"})").json["error"]["code"], -32601);

  c.ListResources = [](const base::Context&) -> base::Result<std::vector<MCPResource>> {
    return std::vector<MCPResource>{{"test://a", "a", "", "first", "text/plain"}};
  };
  c.ListPrompts = [](const base::Context&) -> base::Result<std::vector<MCPPrompt>> {
    // Empty titles and descriptions are left out of the answer, and so is required when it is
    // false, as for b.
    return std::vector<MCPPrompt>{{"p", "", "plain", {}}, {"q", "", "args", {{"a", "", true}, {"b", "opt", false}}}};
  };
  auto h = make(c);
  std::string sid = initSession(*h);
  EXPECT_EQ(rpc(*h, sid, "resources/list").json["result"],
            Json::parse(R"({"resources":[{"uri":"test://a","name":"a","description":"first","mimeType":"text/plain"}]})"));
  EXPECT_EQ(rpc(*h, sid, "resources/read", R"({"uri":"test://a"})").json["result"],
            Json::parse(R"({"contents":[{"uri":"test://a","mimeType":"image/png","blob":"AAAA"},{"uri":"u2","text":""}]})"));
  // A hook's error travels in the JSON-RPC error under HTTP 200, with the hook's own message.
  // Resources use the code -32002, while a failing prompt further down uses -32602.
  Ans bad = rpc(*h, sid, "resources/read", R"({"uri":"bad"})");
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.json["error"], Json::parse(R"({"code":-32002,"message":"no such resource"})"));
  EXPECT_EQ(rpc(*h, sid, "prompts/list").json["result"],
            Json::parse(R"({"prompts":[{"name":"p","description":"plain"},{"name":"q","description":"args",
              "arguments":[{"name":"a","required":true},{"name":"b","description":"opt"}]}]})"));
  EXPECT_EQ(rpc(*h, sid, "prompts/get", R"({"name":"q","arguments":{"a":"1"}})").json["result"],
            Json::parse(R"({"messages":[{"role":"user","content":{"type":"text","text":"q:1"}}]})"));
  // Prompt arguments have to be strings. The number 1 is refused as invalid params and is not
  // turned into "1".
  EXPECT_EQ(rpc(*h, sid, "prompts/get", R"({"name":"q","arguments":{"a":1}})").json["error"],
            Json::parse(R"({"code":-32602,"message":"invalid params"})"));
  EXPECT_EQ(rpc(*h, sid, "prompts/get", R"({"name":"bad"})").json["error"],
            Json::parse(R"({"code":-32602,"message":"unknown prompt"})"));
  // Parameters that a method does not use do no harm: ping answers even when they are an array.
  EXPECT_EQ(rpc(*h, sid, "ping", R"([1,2])").json["result"], Json::object());
  EXPECT_EQ(rpc(*h, sid, "sampling/createMessage").json["error"]["message"], "method not found: sampling/createMessage");
}

// ---- tool calls ----

class Calls : public Endpoint {
 protected:
  // Adds an OnCall hook that records events in this fixture. The hook keeps a pointer to the
  // fixture, and it replaces an OnCall already in c; other hooks are kept and can also be set
  // afterwards.
  MCPHandlerConfig withEvents(MCPHandlerConfig c = {}) {
    c.OnCall = [this](const MCPCallEvent& e) {
      std::lock_guard lk(mu_);
      events_.push_back(e);
    };
    return c;
  }
  // Returns a copy made under the lock, so the caller can look at it while another thread might
  // still add to the list.
  std::vector<MCPCallEvent> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Guards events_, because a confirmed call finishes on the thread that runs its stream and not
  // on the test's own. Tests clear the list without the lock just where no such thread is running.
  std::mutex mu_;
  std::vector<MCPCallEvent> events_;
};

TEST_F(Calls, ArgumentsAreAnObjectOrNothing) {
  // Keeps the argument text that BeforeCall is given. A null reaches the hook as "{}", the same
  // form that the tool gets, so a policy sees what will be run.
  std::vector<std::string> raw;
  MCPHandlerConfig c = withEvents();
  c.BeforeCall = [&](const base::Context&, const Tool&, const std::string& r) -> base::Result<MCPDecision> {
    raw.push_back(r);
    return MCPDecision{};
  };
  auto h = make(c);
  std::string sid = initSession(*h);
  Ans nul = rpc(*h, sid, "tools/call", R"({"name":"echo","arguments":null})");
  EXPECT_EQ(nul.json["result"]["content"][0]["text"], "echo:{}");
  Ans obj = rpc(*h, sid, "tools/call", R"({"name":"echo","arguments":{"text":"hi"}})");
  EXPECT_EQ(obj.json["result"]["content"][0]["text"], R"(echo:{"text":"hi"})");
  EXPECT_EQ(raw, (std::vector<std::string>{"{}", R"({"text":"hi"})"}));

  Ans arr = rpc(*h, sid, "tools/call", R"({"name":"echo","arguments":[1]})");
  EXPECT_EQ(arr.json["error"], Json::parse(R"({"code":-32602,"message":"arguments must be an object"})"));
  // The same mistake is reported differently by revision. A 2025-06-18 session gets a JSON-RPC
  // error, and a 2025-11-25 session gets a normal result with isError set.
  auto h2 = make(withEvents({.ProtocolVersions = {"2025-11-25"}}));
  std::string sid2 = initSession(*h2, "{}", "2025-11-25");
  Ans arr2 = rpc(*h2, sid2, "tools/call", R"({"name":"echo","arguments":"x"})", hdrs({{"MCP-Protocol-Version", "2025-11-25"}}));
  EXPECT_EQ(arr2.json["result"],
            Json::parse(R"({"content":[{"type":"text","text":"invalid arguments: must be an object"}],"isError":true})"));
  EXPECT_EQ(rpc(*h, sid, "tools/call", R"({"name":"nope"})").json["error"],
            Json::parse(R"({"code":-32602,"message":"tool not found: nope"})"));
  EXPECT_EQ(rpc(*h, sid, "tools/call", R"({"name":5})").json["error"]["message"], "invalid params");
  EXPECT_EQ(events().size(), 2u);  // only the two calls that ran their course
}

TEST_F(Calls, PolicyOutcomesBecomeErrorResultsAndEvents) {
  struct Case {
    base::Result<MCPDecision> decision;  // what the hook answers
    std::string text;                    // the result text
    bool isError;                        // the result flag
    std::string kind;                    // the event's decision
  };
  // A result supplied by the hook itself. Where it is present, it replaces the text otherwise made
  // from the reason, for deny as well as for confirm.
  ToolResult own;
  own.Output = "kept out";
  own.IsError = true;
  std::vector<Case> cases;
  cases.push_back({base::Error::New("policy store down"), "policy store down", true, "deny"});
  cases.push_back({MCPDecision{"deny", "", std::nullopt}, "denied", true, "deny"});
  cases.push_back({MCPDecision{"deny", "not today", std::nullopt}, "not today", true, "deny"});
  cases.push_back({MCPDecision{"deny", "x", own}, "kept out", true, "deny"});
  cases.push_back({MCPDecision{"confirm", "Send it?", std::nullopt}, "confirmation required: Send it?", true, "confirm"});
  cases.push_back({MCPDecision{"confirm", "x", own}, "kept out", true, "confirm"});
  // A decision left empty lets the tool run and is recorded as "allow", which is why a default
  // MCPDecision is enough for a hook that has no objection.
  cases.push_back({MCPDecision{"", "", std::nullopt}, R"(echo:{})", false, "allow"});
  cases.push_back({MCPDecision{"maybe", "", std::nullopt}, R"(echo:{})", false, "maybe"});
  for (const Case& c : cases) {
    events_.clear();
    MCPHandlerConfig cfg = withEvents();
    cfg.BeforeCall = [&](const base::Context&, const Tool&, const std::string&) { return c.decision; };
    auto h = make(cfg);
    std::string sid = initSession(*h);  // no elicitation declared
    Json r = rpc(*h, sid, "tools/call", R"({"name":"echo"})").json["result"];
    EXPECT_EQ(r["content"][0]["text"], c.text);
    // The field is left out of a successful result, so a missing isError is read as false.
    EXPECT_EQ(r.value("isError", false), c.isError);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].Decision, c.kind);
    // Err stays empty even when the hook itself failed. That failure shows up as a "deny" decision
    // and in the result text.
    EXPECT_FALSE(events()[0].Err);
    EXPECT_EQ(events()[0].SessionID, sid);
    // The recorded size is that of the serialized result object alone, without the JSON-RPC
    // envelope around it.
    EXPECT_EQ(events()[0].ResultBytes, static_cast<int64_t>(base::Marshal(r).size()));
  }
}

TEST_F(Calls, ExecuteErrorsAndThrowingCallbacks) {
  Tool bad = echoTool("bad");
  // An error from Execute reaches the client as a result with isError, not as a JSON-RPC error.
  // The event carries the same message in Err, which a refusal by policy does not.
  bad.Execute = [](const Json&, const ToolContext*) -> base::Result<ToolResult> { return base::Error::New("disk full"); };
  tk_.Register(bad);
  MCPHandlerConfig c = withEvents();
  auto h = make(c);
  std::string sid = initSession(*h);
  Json r = rpc(*h, sid, "tools/call", R"({"name":"bad"})").json["result"];
  EXPECT_EQ(r, Json::parse(R"({"content":[{"type":"text","text":"disk full"}],"isError":true})"));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].Err.message(), "disk full");
  EXPECT_TRUE(events()[0].IsError);
  EXPECT_EQ(events()[0].Source, "native");

  // The event hook throws after the tool has done its work. The exception must not cost the client
  // its answer, so the normal result is still expected.
  auto thrower = make({.OnCall = [](const MCPCallEvent&) { throw std::runtime_error("boom"); }});
  std::string s2 = initSession(*thrower);
  EXPECT_EQ(rpc(*thrower, s2, "tools/call", R"({"name":"echo"})").json["result"]["content"][0]["text"], "echo:{}");
}

TEST_F(Calls, TheToolSeesTheRequestInItsContext) {
  Tool who = echoTool("who");
  // Joins identity, header and metadata with bars, so one string shows all three:
  // ana|yes|{"progressToken":7}. The cast throws unless the identity is a std::string, so it has
  // to match what the Authenticate hook below returns.
  who.Execute = [](const Json&, const ToolContext* tc) -> base::Result<ToolResult> {
    ToolResult r;
    auto req = RequestFrom(tc->Ctx);
    r.Output = std::any_cast<std::string>(IdentityFrom(tc->Ctx)) + "|" + (req ? req->Header("X-Test") : "none") + "|" +
               base::Marshal(MetaFrom(tc->Ctx));
    return r;
  };
  tk_.Register(who);
  auto h = make({.Authenticate = [](const base::Request&) -> base::Result<std::any> { return std::any(std::string("ana")); }});
  std::string sid = initSession(*h);
  Ans a = rpc(*h, sid, "tools/call", R"({"name":"who","_meta":{"progressToken":7}})", hdrs({{"X-Test", "yes"}}));
  EXPECT_EQ(a.json["result"]["content"][0]["text"], R"(ana|yes|{"progressToken":7})");
}

// ---- confirmations ----

// A client side for one confirmed call: runs the deferred stream, reads the
// elicitation request from it and answers through the session.
struct StreamSink : base::StreamWriter {
  // Guards events, which the stream's thread fills through Write and the test's thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  // Copies the data, since the view need not stay valid after the call. One Write is stored as one
  // entry, so the index used in event counts writes. Returning true tells the stream to go on.
  bool Write(std::string_view data) override {
    std::lock_guard lk(mu);
    events.emplace_back(data);
    cv.notify_all();
    return true;
  }
  // Waits up to ten seconds for entry i and returns the JSON after "data: ". The blank line at the
  // end is white space to the parser. It gives null on timeout or when the JSON is bad, so a
  // stalled stream fails the checks and does not hang the test.
  Json event(size_t i) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return events.size() > i; });
    if (events.size() <= i) return nullptr;
    std::string e = events[i];
    auto p = base::Parse(e.substr(e.find("data: ") + 6));
    return p.ok() ? *p : Json();
  }
};

class Confirm : public Calls {
 protected:
  // Runs one confirmed call of "echo"; `answer` is the client's response
  // body to the elicitation request with its id put in place of ID (empty:
  // no answer). Returns the final result.
  Json confirmed(const std::string& answer, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                 bool twice = false) {
    MCPHandlerConfig c = withEvents();
    c.ConfirmTimeout = timeout;
    c.BeforeCall = [](const base::Context&, const Tool&, const std::string&) -> base::Result<MCPDecision> {
      return MCPDecision{"confirm", "Send the mail?", std::nullopt};
    };
    auto h = make(c);
    // The client has to declare elicitation here; otherwise the call ends at once with an error
    // result and there is no stream to run.
    std::string sid = initSession(*h, R"({"elicitation":{}})");
    Ans a = rpc(*h, sid, "tools/call", R"({"name":"echo","arguments":{"to":"ana"}})");
    EXPECT_TRUE(a.stream);
    // Calling an empty function on the thread below would throw there and end the whole program,
    // so the helper stops here.
    if (!a.stream) return nullptr;
    EXPECT_EQ(hdr(a, "Content-Type"), "text/event-stream");
    StreamSink sink;
    // The thread uses a and sink by reference, so it must be joined before this function returns.
    // It is needed because the stream waits for an answer that has to come in through a separate
    // POST.
    std::thread t([&] { a.stream(sink); });
    Json ask = sink.event(0);
    EXPECT_EQ(ask["method"], "elicitation/create");
    // The number is 1 on each run because each run builds a new handler.
    EXPECT_EQ(ask["id"], "corvantix-confirm-1");
    EXPECT_EQ(ask["params"]["message"], "Send the mail?");
    EXPECT_EQ(ask["params"]["requestedSchema"]["properties"]["confirm"]["type"], "boolean");
    EXPECT_EQ(h->Stats().Pending, 1u);
    EXPECT_EQ(h->Stats().ActiveCalls, 1);
    if (!answer.empty()) {
      std::string body = answer;
      // Puts the quoted id in place of the first "ID", so "id":ID becomes
      // "id":"corvantix-confirm-1". The answer has to contain that marker, or replace throws.
      body.replace(body.find("ID"), 2, "\"" + ask["id"].get<std::string>() + "\"");
      EXPECT_EQ(serve(*h, "POST", body, hdrs({{"Mcp-Session-Id", sid}})).status, 202);
      if (twice) {
        // The second answer is accepted with the same 202, as the sender is not told that nobody
        // waits for it any more.
        EXPECT_EQ(serve(*h, "POST", body, hdrs({{"Mcp-Session-Id", sid}})).status, 202);
      }
    }
    // Event 0 was the question and event 1 is the final answer, which has the id 1 of the original
    // tools/call and not that of the question.
    Json fin = sink.event(1);
    // Joining comes before the counters are read, because the last event can be visible before the
    // stream function has cleaned up and returned.
    t.join();
    EXPECT_EQ(h->Stats().Pending, 0u);
    EXPECT_EQ(h->Stats().ActiveCalls, 0);
    EXPECT_EQ(fin["id"], 1);
    return fin["result"];
  }
};

TEST_F(Confirm, AnswersDecideWhetherTheToolRuns) {
  // Accepting with empty content is enough to run the tool, while an explicit false for confirm
  // declines even though the action says accept. An error from the client counts as a failed
  // confirmation, not as a refusal.
  struct Case {
    std::string answer;  // the client's response
    std::string text;    // the final result text
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":ID,"result":{"action":"accept","content":{}}})", R"(echo:{"to":"ana"})"},
      {R"({"jsonrpc":"2.0","id":ID,"result":{"action":"accept","content":{"confirm":true}}})", R"(echo:{"to":"ana"})"},
      {R"({"jsonrpc":"2.0","id":ID,"result":{"action":"accept","content":{"confirm":"no"}}})", R"(echo:{"to":"ana"})"},
      {R"({"jsonrpc":"2.0","id":ID,"result":{"action":"accept","content":{"confirm":false}}})", "declined"},
      {R"({"jsonrpc":"2.0","id":ID,"result":{"action":"decline"}})", "declined"},
      {R"({"jsonrpc":"2.0","id":ID,"result":{"action":"cancel"}})", "declined"},
      {R"({"jsonrpc":"2.0","id":ID,"error":{"code":-1,"message":"x"}})", "confirmation failed: client returned an error"},
  };
  for (const Case& c : cases) {
    // Needs no lock: the stream thread of the previous round was joined inside confirmed.
    events_.clear();
    Json r = confirmed(c.answer);
    EXPECT_EQ(r["content"][0]["text"], c.text) << c.answer;
    ASSERT_EQ(events().size(), 1u);
    // The event says "confirm" whatever the client answered. Whether the tool ran shows in
    // IsError, which is expected to be false just when the text starts with "echo:".
    EXPECT_EQ(events()[0].Decision, "confirm");
    EXPECT_EQ(events()[0].IsError, c.text.rfind("echo:", 0) != 0);
  }
}

TEST_F(Confirm, UnansweredTimesOutAndASecondAnswerIsDropped) {
  // No answer is sent, so the 50 millisecond limit ends the wait and its error becomes the result
  // text.
  Json r = confirmed("", std::chrono::milliseconds(50));
  EXPECT_EQ(r["content"][0]["text"], "confirmation failed: context deadline exceeded");
  Json twice = confirmed(R"({"jsonrpc":"2.0","id":ID,"result":{"action":"accept","content":{}}})",
                         std::chrono::seconds(30), true);
  EXPECT_EQ(twice["content"][0]["text"], R"(echo:{"to":"ana"})");
}

// Whatever id a client chose comes back as the bytes it sent, on a plain
// answer, an error and the last event of a confirmed call's stream.
TEST_F(Confirm, IdsComeBackAsTheyWereSent) {
  MCPHandlerConfig c;
  c.BeforeCall = [](const base::Context&, const Tool&, const std::string& raw) -> base::Result<MCPDecision> {
    // Looks for "ask" in the raw argument text, so one handler can serve calls that need
    // confirmation and calls that do not.
    if (raw.find("ask") != std::string::npos) return MCPDecision{"confirm", "ok?", std::nullopt};
    return MCPDecision{};
  };
  auto h = make(c);
  std::string sid = initSession(*h, R"({"elicitation":{}})");
  // Most of these would change if the id were parsed and printed again: the first is too large for
  // a 64-bit integer, 1e2 could turn into 100.0, and {"a": 1} would lose its space.
  for (const std::string& id : std::vector<std::string>{"123456789012345678901234567890", "1e2", "-0", R"("x")",
                                                        R"({"a": 1})"}) {
    SCOPED_TRACE(id);
    Ans ping = serve(*h, "POST", rpcBody("ping", "{}", id), hdrs({{"Mcp-Session-Id", sid}}));
    // Compares the raw body, including its final newline. Comparing parsed JSON would hide a
    // change in how the id is written.
    EXPECT_EQ(ping.body, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})" "\n");
    Ans nope = serve(*h, "POST", rpcBody("nope", "{}", id), hdrs({{"Mcp-Session-Id", sid}}));
    EXPECT_EQ(nope.body, R"({"jsonrpc":"2.0","id":)" + id +
                             R"(,"error":{"code":-32601,"message":"method not found: nope"}})" "\n");

    Ans a = serve(*h, "POST", rpcBody("tools/call", R"({"name":"echo","arguments":{"ask":1}})", id),
                  hdrs({{"Mcp-Session-Id", sid}}));
    ASSERT_TRUE(a.stream);
    StreamSink sink;
    std::thread t([&] { a.stream(sink); });
    Json ask = sink.event(0);
    ASSERT_TRUE(ask.is_object());
    // The question's id is a string, and get returns it without quotes, so they are added here by
    // hand.
    const std::string answer = R"({"jsonrpc":"2.0","id":")" + ask["id"].get<std::string>() +
                               R"(","result":{"action":"accept","content":{}}})";
    EXPECT_EQ(serve(*h, "POST", answer, hdrs({{"Mcp-Session-Id", sid}})).status, 202);
    // Called just to wait for the last event. Its parsed value is dropped, because the id has to
    // be compared as bytes further down.
    sink.event(1);
    t.join();
    std::lock_guard lk(sink.mu);
    ASSERT_EQ(sink.events.size(), 2u);
    // Searching backwards from position 0 can match just at the start, so this checks the prefix
    // up to the result and leaves the rest of the event open.
    EXPECT_EQ(sink.events[1].rfind("event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":", 0), 0u)
        << sink.events[1];
  }
}

TEST_F(Confirm, ElicitationDeclaredNullCannotBeAsked) {
  MCPHandlerConfig c;
  c.BeforeCall = [](const base::Context&, const Tool&, const std::string&) -> base::Result<MCPDecision> {
    return MCPDecision{"confirm", "ok?", std::nullopt};
  };
  auto h = make(c);
  // A null value counts as not declared. The call therefore falls back to the plain "confirmation
  // required" result that a client without elicitation gets.
  std::string sid = initSession(*h, R"({"elicitation":null})");
  Ans a = rpc(*h, sid, "tools/call", R"({"name":"echo"})");
  EXPECT_FALSE(a.stream);
  EXPECT_EQ(a.json["result"]["content"][0]["text"], "confirmation required: ok?");
}

}  // namespace
}  // namespace corvantix
