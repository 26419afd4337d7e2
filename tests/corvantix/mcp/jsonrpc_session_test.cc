// The session's readers of outside input (JSON-RPC messages, the envelope
// of a message over the cap, the SSE endpoint), and the seams of the loader: the revision
// 2026-07-28 probe's outcomes and the authorization retry on a 401.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/os/process.h"
#include "corvantix/mcp/http_transport.h"
#include "corvantix/mcp/jsonrpc_session.h"
#include "corvantix/mcp/load.h"
#include "corvantix/mcp/resource_tools.h"
#include "tests/common/free_port.h"

namespace corvantix::mcp {
namespace {

namespace fs = std::filesystem;
using base::Json;
using Kind = RpcMessage::Kind;

// Built from the source directory given at compile time, so the helper servers are found whatever
// directory the test runs in.
const fs::path kPeers = fs::path(VENDARA_SOURCE_DIR) / "tests" / "corvantix" / "mcp" / "peers";
const fs::path kModules = fs::path(VENDARA_SOURCE_DIR) / "tests" / "peers" / "node_modules";

TEST(DecodeMessagesTest, Kinds) {
  struct Case {
    const char* text;
    Kind kind;
    const char* method;
  };
  // An id with a result or error is a response, an id with a method is a request, and a method
  // alone is a notification. A null id counts as no id, so the last case is a notification too.
  for (const Case& c : {Case{R"({"jsonrpc":"2.0","id":1,"result":{}})", Kind::kResponse, ""},
                        Case{R"({"jsonrpc":"2.0","id":"a","error":{"code":-1,"message":"no"}})", Kind::kResponse, ""},
                        Case{R"({"jsonrpc":"2.0","id":7,"method":"ping"})", Kind::kRequest, "ping"},
                        Case{R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})",
                             Kind::kNotification, "notifications/progress"},
                        Case{R"({"jsonrpc":"2.0","id":null,"method":"x"})", Kind::kNotification, "x"}}) {
    SCOPED_TRACE(c.text);
    auto m = DecodeMessages(c.text);
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_EQ(m->size(), 1u);
    EXPECT_EQ((*m)[0].kind, c.kind);
    EXPECT_EQ((*m)[0].method, c.method);
  }
  auto err = DecodeMessages(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"nope"}})");
  ASSERT_TRUE(err.ok());
  EXPECT_TRUE((*err)[0].isError);
  EXPECT_EQ((*err)[0].errorCode, -32601);
  EXPECT_EQ((*err)[0].errorMessage, "nope");
  // A batch decodes to one entry per member, in a single call.
  auto batch = DecodeMessages(R"([{"jsonrpc":"2.0","method":"a"},{"jsonrpc":"2.0","id":2,"result":1}])");
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(batch->size(), 2u);
}

TEST(DecodeMessagesTest, MalformedIsAClearError) {
  // Covers broken JSON, an empty batch, a missing or wrong version, and members of the wrong type.
  // In the last text one bad member makes the whole batch fail, although the member before it is
  // valid.
  for (const char* text : {"", "nope", "[]", "3", R"({"id":1,"result":{}})", R"({"jsonrpc":"1.0","id":1,"result":1})",
                           R"({"jsonrpc":"2.0","id":1})", R"({"jsonrpc":"2.0","id":{},"method":"x"})",
                           R"({"jsonrpc":"2.0","method":""})", R"({"jsonrpc":"2.0","method":"x","params":3})",
                           R"({"jsonrpc":"2.0","result":{}})", R"({"jsonrpc":"2.0","id":1,"error":"bad"})",
                           R"({"jsonrpc":"2.0","id":1,"error":{"code":"x"}})", R"([{"jsonrpc":"2.0","method":"a"},1])"}) {
    SCOPED_TRACE(text);
    auto m = DecodeMessages(text);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message().rfind("malformed JSON-RPC message: ", 0), 0u) << m.error().message();
  }
  // The second argument caps the size in bytes: 20 spaces exceed 10. The error names the cap and
  // lacks the "malformed" prefix, so the two causes can be told apart.
  auto big = DecodeMessages(std::string(20, ' '), 10);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "JSON-RPC message over 10 bytes");
}

// The id of a message too long to hold, found as it passes in pieces of
// any size, wherever the id stands and whatever it holds before it.
TEST(RpcEnvelopeScannerTest, FindsTheTopLevelIdAcrossPieces) {
  struct Case {
    std::string text;
    std::string id;  // "" : none of ours
    bool method;
  };
  // A long string value whose text contains an escaped "id":9. A scanner that lost track of the
  // escapes would leave the string early and take 9 as the id.
  const std::string pad = "\"pad\":\"" + std::string(300, 'x') + "\\\"id\\\":9,\",";
  // Only an id at the top level counts: those inside result or params are passed over, and a key
  // that merely begins with "id" does not match. An object as id is reported as none.
  const std::vector<Case> cases = {
      {R"({"result":{"id":7,"x":[1,{"id":8}]},"jsonrpc":"2.0","id":12})", "12", false},  // the SDK's order
      {R"({"jsonrpc":"2.0","id":3,"result":{"content":[]}})", "3", false},
      {"{ \"id\" : \"a\\\"b\" , " + pad + "\"result\":{}}", "\"a\\\"b\"", false},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"id":4}})", "", true},
      {R"({"jsonrpc":"2.0","id":{"n":1},"result":{}})", "", false},  // no id of ours
      {R"({"jsonrpc":"2.0","result":{"id":5}})", "", false},
      {R"({"idx":1,"result":{}})", "", false},
  };
  for (const Case& c : cases) {
    // Pieces of one byte split every key, escape and number; seven cuts at uneven places; the full
    // size feeds the text at once. All must give the same answer, so state has to survive between
    // Feed calls.
    for (size_t step : {size_t{1}, size_t{7}, c.text.size()}) {
      SCOPED_TRACE(c.text + " in pieces of " + std::to_string(step));
      RpcEnvelopeScanner scan;
      for (size_t at = 0; at < c.text.size(); at += step) scan.Feed(std::string_view(c.text).substr(at, step));
      // The id is kept as raw JSON text, with quotes and escapes for a string, so the string "1"
      // and the number 1 stay distinct.
      EXPECT_EQ(scan.id(), c.id);
      EXPECT_EQ(scan.hasMethod(), c.method);
    }
  }
}

TEST(ResolveEndpointTest, StaysOnTheStreamsOrigin) {
  struct Case {
    const char* endpoint;
    const char* want;  // "" : refused
  };
  // A path with a leading slash replaces the whole path of the stream's URL, while a bare name
  // replaces only the last segment: /a/sse becomes /a/messages. A change of host, port or scheme
  // is refused, even when just one of them differs.
  for (const Case& c : {Case{"/messages?sessionId=1", "http://127.0.0.1:9/messages?sessionId=1"},
                        Case{"messages", "http://127.0.0.1:9/a/messages"},
                        Case{"http://127.0.0.1:9/m", "http://127.0.0.1:9/m"},
                        Case{"http://evil.example/m", ""}, Case{"http://127.0.0.1:10/m", ""},
                        Case{"https://127.0.0.1:9/m", ""}}) {
    SCOPED_TRACE(c.endpoint);
    auto r = resolveEndpoint("http://127.0.0.1:9/a/sse", c.endpoint);
    if (*c.want == '\0') {
      EXPECT_FALSE(r.ok());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// ---------------------------------------------------------------------------
// The revision 2026-07-28 seam.

// A 2026 server that answers resources/list from a fixed list.
class fake26 : public Mcp26Server {
 public:
  base::Result<std::vector<Tool>> Tools(const base::Context&) override {
    Tool t;
    t.Name = "v26_tool";
    return std::vector<Tool>{t};
  }
  std::string SkillDir(const base::Context&) override { return "/skills/v26"; }
  base::Result<Json> Call(const base::Context&, const std::string& method, const Json&) override {
    if (method != "resources/list") return base::Error::New("unexpected " + method);
    // Deliberately untidy: a name that is a number and an entry that is no object, to show further
    // down how the resource tools read them.
    return Json{{"resources", {Json{{"uri", "u://1"}, {"name", 5}}, "junk"}}};
  }
  void Close() override { closed = true; }
  bool closed = false;  // Close was called
};

// Plugs hooks in for one test and takes them out again.
struct HooksFor {
  // SetMcp2026Hooks hands back the hooks it replaces. Keeping them here lets the destructor
  // restore them even when an ASSERT leaves the test early.
  explicit HooksFor(Mcp2026Hooks h) : old(SetMcp2026Hooks(std::move(h))) {}
  ~HooksFor() { (void)SetMcp2026Hooks(old); }
  Mcp2026Hooks old;  // restored at the end
};

TEST(Mcp2026SeamTest, ConnectedPendingAndHandedOverServers) {
  // The handed-over server needs both the node program and the SDK modules, so that part is left
  // out where either is absent.
  bool haveNode = fs::exists(kModules / "@modelcontextprotocol" / "sdk") && fs::exists("/usr/bin/node");
  auto server = std::make_shared<fake26>();
  // Static, so the capture-less isAuthPending function below can name it.
  static const base::Error pending = base::Error::New("authorization pending: open the page");
  Mcp2026Hooks h;
  h.connect = [&](const base::Context&, const std::string& name, const ServerConfig&, const McpConnectOpts& o) {
    Probe2026 p;
    // Checks inside the hook show that the loader passes a token store and the disabled tool names
    // on to the probe.
    EXPECT_NE(o.tokenStore, nullptr);
    EXPECT_EQ(o.disabled, (std::set<std::string>{"x_y"}));
    if (name == "new") {
      p.outcome = Probe2026::Outcome::kConnected;
      p.server = server;
    } else if (name == "auth") {
      p.outcome = Probe2026::Outcome::kError;
      p.err = pending;
    } else if (name == "old") {
      // The probe's child goes on with the older client.
      base::ProcessOptions po;
      po.Argv = {"/usr/bin/node", (kPeers / "mcp_sdk_server.js").string(), kModules.string(), "stdio"};
      po.Stdin = base::Stdio::kPipe;
      po.Stdout = base::Stdio::kPipe;
      auto proc = base::Process::Start(po);
      EXPECT_TRUE(proc.ok());
      // Moves the running child into the result, so the loader takes it over with its pipes
      // instead of starting the configured command.
      if (proc.ok()) p.handoff = ProbeHandoff{std::move(*proc), ""};
    }
    return p;
  };
  h.isAuthPending = [](const base::Error& e) { return e.Is(pending); };
  // Declared after everything the hooks refer to, so it is destroyed first and the hooks are out
  // before those locals go away.
  HooksFor plugged(h);

  Json cfg = {{"new", {{"command", "unused"}}}, {"auth", {{"url", "http://127.0.0.1:1/"}}}};
  if (haveNode) cfg["old"] = Json{{"command", "unused"}};
  McpLoadOptions o;
  o.DisableTools = {"x_y"};
  std::map<std::string, std::string> why;
  // Keeps the map whole if the loader reports servers from more than one thread.
  std::mutex mu;
  o.OnServer = [&](const McpServerResult& r) {
    std::lock_guard<std::mutex> l(mu);
    why[r.Name] = r.Err.message();
  };
  auto src = corvantix::mcp::LoadMcpWithOptions(base::Background(), McpBytes{base::Marshal(cfg)}, o);
  ASSERT_TRUE(src.ok());
  EXPECT_EQ((*src)->Status.at("new"), "connected");
  EXPECT_EQ((*src)->Status.at("auth"), "failed");
  // The loader asks isAuthPending about the error and reports a short fixed text, without the
  // "open the page" detail of the original.
  EXPECT_EQ(why["auth"], "authorization pending");
  EXPECT_EQ((*src)->SkillDirs, (std::vector<std::string>{"/skills/v26"}));
  if (haveNode) {
    EXPECT_EQ((*src)->Status.at("old"), "connected") << why["old"];
    EXPECT_EQ((*src)->Tools.size(), 8u);
  }

  // The resource tools reach the 2026 server through its Call, reading
  // non-string members as empty and a non-object entry as an empty one.
  std::vector<Tool> rt = ResourceTools(*src);
  auto listed = rt[0].Execute(Json{{"server", "new"}}, nullptr);
  ASSERT_TRUE(listed.ok());
  // Each line is the server name and the URI. The numeric name is read as empty and adds nothing;
  // "junk" becomes an entry with no URI, which leaves "new " with its trailing space. Both count,
  // hence 2.
  EXPECT_EQ(listed->Output, "new u://1\nnew ");
  EXPECT_EQ(listed->Metadata["count"], 2);
  (*src)->close();
  EXPECT_TRUE(server->closed);
}

TEST(Mcp2026SeamTest, A401IsAuthorizedThroughDiscoveryAndTriedOnce) {
  base::ProcessOptions po;
  po.Argv = {"/usr/bin/python3", (kPeers / "mcp_bad_server.py").string(), "auth", "0"};
  po.Stdout = base::Stdio::kPipe;
  auto proc = base::Process::Start(po);
  ASSERT_TRUE(proc.ok());
  base::LineReader lines((*proc)->Stdout(), 100);
  std::string line;
  // Blocks until the helper server prints its first line, which announces the port, so no request
  // is sent before it is ready.
  ASSERT_TRUE(lines.Next(&line));
  const int port = vendara_test::announcedPort(line, "ready");
  ASSERT_NE(port, 0) << line;

  ServerConfig cfg;
  cfg.URL = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  cfg.Timeout = 3000;
  // Shared between the authorize function, which reads it for the request headers, and the
  // discover function, which fills it.
  auto token = std::make_shared<std::string>();
  int discoveries = 0;
  auto auth = std::make_shared<RemoteAuth>();
  // With an empty token no header is set, so the first request goes out without authorization and
  // is met with a 401.
  auth->authorize = [token](const base::Context&, base::HttpHeaders* h) {
    if (!token->empty()) h->Set("Authorization", "Bearer " + *token);
  };
  auth->discover = [&](const base::Context&) {
    ++discoveries;
    *token = "good";
    return base::Error();
  };
  auto s = connectServer(base::Background(), "auth", cfg, nullptr, std::nullopt, auth);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // Exactly one discovery: the 401 triggers it, and the retry then carries the token it obtained.
  EXPECT_EQ(discoveries, 1);
  (void)(*s)->Close();

  // Without a token to be had, the second 401 fails the server.
  *token = "";
  // Reports success but leaves the token empty, so the retry is refused just like the first
  // attempt.
  auth->discover = [&](const base::Context&) {
    ++discoveries;
    return base::Error();
  };
  auto again = connectServer(base::Background(), "auth", cfg, nullptr, std::nullopt, auth);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(ErrUnauthorized())) << again.error().message();
  // The count runs on from the first connection, so this second one discovered only once: another
  // 401 after the retry ends in ErrUnauthorized rather than a loop.
  EXPECT_EQ(discoveries, 2);
}

}  // namespace
}  // namespace corvantix::mcp
