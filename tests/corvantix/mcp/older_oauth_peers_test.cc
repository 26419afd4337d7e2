// OAuth on the older-revision connection against a real third party: an MCP
// server on the official TypeScript SDK behind the SDK's bearer middleware,
// with the SDK's authorization router as its authorization server
// (peers/mcp_oauth_sdk_server.js, tests/peers installed by
// scripts/install-npm.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/http/http_client.h"
#include "base/os/process.h"
#include "corvantix/mcp/http_transport.h"
#include "corvantix/mcp/load.h"
#include "corvantix/mcp/oauth_remote.h"
#include "corvantix/mcp/token_store.h"
#include "tests/common/http_helpers.h"
#include "tests/corvantix/mcp/load_peers.h"

namespace corvantix::mcp {
namespace {

namespace fs = std::filesystem;
using base::Json;

const fs::path kModules = fs::path(VENDARA_SOURCE_DIR) / "tests" / "peers" / "node_modules";
const fs::path kServer = fs::path(VENDARA_SOURCE_DIR) / "tests" / "corvantix" / "mcp" / "peers" / "mcp_oauth_sdk_server.js";

// The SDK server, running until the peer goes.
struct SdkPeer {
  std::unique_ptr<base::Process> proc;  // killed with the peer
  std::string base;                     // "http://127.0.0.1:<port>"
  std::string url() const { return base + "/mcp"; }
  Json log() const {
    base::HttpClient http;
    return httptest::Fetch(http, httptest::Req("GET", base + "/_log")).body;
  }
};

SdkPeer startPeer(std::vector<std::string> extra = {}) {
  SdkPeer p;
  std::vector<std::string> argv = {"/usr/bin/node", kServer.string(), kModules.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::string line;
  p.proc = test::startPeerProcess(std::move(argv), &line);
  if (line.rfind("listening on ", 0) != 0) throw std::runtime_error("no listening line: " + line);
  p.base = line.substr(std::string("listening on ").size());
  return p;
}

// A browser that follows the authorization redirect back to the loopback
// listener, counting its visits.
struct Browser {
  std::shared_ptr<std::atomic<int>> visits = std::make_shared<std::atomic<int>>(0);  // pages opened
  OpenURLFunc opener() const {
    return [visits = visits](const std::string& url) -> base::Error {
      (*visits)++;
      base::HttpClient http;
      base::Result<base::HttpResponse> r = http.Do(base::Background(), httptest::Req("GET", url));
      if (!r.ok()) return r.error();
      if (r->Status != 200) return base::Error::Format("browser landed on HTTP {}", r->Status);
      return {};
    };
  }
};

class OlderOAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kModules / "@modelcontextprotocol" / "sdk" / "package.json") || !fs::exists("/usr/bin/node")) {
      GTEST_SKIP() << "node or the npm test peers are missing (scripts/install-npm.sh)";
    }
  }

  ServerConfig remote(const SdkPeer& p, Json auth) {
    ServerConfig c;
    c.Type = "remote";
    c.URL = p.url();
    c.Timeout = 20000;
    base::Result<McpAuthConfig> a = McpAuthConfigFromJson(auth);
    EXPECT_TRUE(a.ok()) << a.error().message();
    c.Auth = *a;
    return c;
  }
  McpConnectOpts opts(const Browser& b) {
    McpConnectOpts o;
    o.tokenStore = store;
    o.openURL = b.opener();
    return o;
  }

  std::shared_ptr<MemoryTokenStore> store = std::make_shared<MemoryTokenStore>();  // shared by a test's connections
};

std::string callText(Session& s, const std::string& tool) {
  base::Result<CallToolResult> r = s.CallTool(base::Background(), CallToolParams{tool, Json::object(), nullptr});
  if (!r.ok()) return "error: " + r.error().message();
  return r->Content.empty() ? "" : r->Content[0].Text;
}

TEST_F(OlderOAuth, A401OnConnectAuthorizesOnceAndEveryLaterRequestCarriesTheToken) {
  SdkPeer peer = startPeer();
  Browser browser;
  ServerConfig cfg = remote(peer, {{"clientId", "sdk-client"}});
  auto auth = RemoteAuthFor(cfg, opts(browser));
  base::Result<std::shared_ptr<Session>> s = connectServer(base::Background(), "sdk", cfg, nullptr, std::nullopt, auth);
  ASSERT_TRUE(s.ok()) << s.error().message();
  base::Result<std::vector<McpTool>> tools = listTools(base::Background(), **s, std::chrono::seconds(20));
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ(callText(**s, "whoami"), "sdk-client tools");
  (void)(*s)->Close();

  EXPECT_EQ(*browser.visits, 1);
  std::shared_ptr<const Token> t = store->Load(peer.url());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Issuer, peer.base + "/");
  EXPECT_EQ(t->Resource, peer.url());

  Json log = peer.log();
  ASSERT_EQ(log["grants"].size(), 1u) << log.dump();
  EXPECT_EQ(log["grants"][0]["resource"], peer.url());
  // Nothing carried a token before the authorization; everything after it
  // did, on every method the connection sent.
  std::vector<std::string> before, after;
  bool authorized = false;
  for (const Json& r : log["requests"]) {
    authorized = authorized || r.value("bearer", false);
    (authorized ? after : before).push_back(r.value("method", ""));
    if (authorized) {
      EXPECT_TRUE(r.value("bearer", false)) << r.dump();
    }
  }
  EXPECT_EQ(before, (std::vector<std::string>{"initialize", "server/discover"}));
  EXPECT_EQ(after, (std::vector<std::string>{"server/discover", "initialize", "notifications/initialized",
                                             "tools/list", "tools/call"}));
}

TEST_F(OlderOAuth, AStoredTokenIsSentOnceItsIssuerIsLearntWithoutANewAuthorization) {
  SdkPeer peer = startPeer();
  Browser browser;
  ServerConfig cfg = remote(peer, {{"clientId", "sdk-client"}});
  {
    auto first = connectServer(base::Background(), "sdk", cfg, nullptr, std::nullopt, RemoteAuthFor(cfg, opts(browser)));
    ASSERT_TRUE(first.ok()) << first.error().message();
    (void)(*first)->Close();
  }
  ASSERT_EQ(*browser.visits, 1);
  // A new connection state (a new process, say) with the same store.
  auto again = connectServer(base::Background(), "sdk", cfg, nullptr, std::nullopt, RemoteAuthFor(cfg, opts(browser)));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(callText(**again, "whoami"), "sdk-client tools");
  (void)(*again)->Close();
  EXPECT_EQ(*browser.visits, 1);
  EXPECT_EQ(peer.log()["grants"].size(), 1u);
}

TEST_F(OlderOAuth, ATokenAboutToExpireIsRefreshedBeforeTheRequestWithoutTheBrowser) {
  SdkPeer peer = startPeer({"5"});  // every token is within 10 s of its end at once
  Browser browser;
  ServerConfig cfg = remote(peer, {{"clientId", "sdk-client"}});
  auto s = connectServer(base::Background(), "sdk", cfg, nullptr, std::nullopt, RemoteAuthFor(cfg, opts(browser)));
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(callText(**s, "whoami"), "sdk-client tools");
  (void)(*s)->Close();
  EXPECT_EQ(*browser.visits, 1);
  Json grants = peer.log()["grants"];
  ASSERT_GE(grants.size(), 2u) << grants.dump();
  EXPECT_EQ(grants[0]["grant"], "authorization_code");
  for (size_t i = 1; i < grants.size(); i++) EXPECT_EQ(grants[i]["grant"], "refresh_token") << grants.dump();
}

TEST_F(OlderOAuth, AToolCallMeetingInsufficientScopeFailsWithoutANewAuthorization) {
  SdkPeer peer = startPeer();
  Browser browser;
  ServerConfig cfg = remote(peer, {{"clientId", "sdk-client"}});
  auto s = connectServer(base::Background(), "sdk", cfg, nullptr, std::nullopt, RemoteAuthFor(cfg, opts(browser)));
  ASSERT_TRUE(s.ok()) << s.error().message();
  std::string got = callText(**s, "admin");
  EXPECT_NE(got.find("HTTP 403"), std::string::npos) << got;
  EXPECT_EQ(callText(**s, "whoami"), "sdk-client tools");  // the connection itself is fine
  (void)(*s)->Close();
  EXPECT_EQ(*browser.visits, 1);
  EXPECT_EQ(peer.log()["grants"].size(), 1u);
}

// Through the loader, the way a host meets each failure: the server fails
// with why, and nothing else is affected.
TEST_F(OlderOAuth, TheLoaderReportsWhyAServerCouldNotBeAuthorized) {
  struct Case {
    std::string name;
    std::vector<std::string> peerArgs;
    Json auth;
    std::string want;  // the start of, or a piece of, the server's error
  };
  const std::vector<Case> cases = {
      {"tokens never accepted", {"3600", "reject"}, {{"clientId", "sdk-client"}}, "authorization failed: HTTP 401"},
      {"pause mode without a host to answer", {}, {{"clientId", "sdk-client"}, {"mode", "pause"},
                                                   {"redirectUri", "http://127.0.0.1:9/callback"}},
       "authorization pending"},
      {"no client identity", {}, Json::object(), "no client identity for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SdkPeer peer = startPeer(c.peerArgs);
    Browser browser;
    Json cfg = {{"mcpServers", {{"sdk", {{"url", peer.url()}, {"timeout", 20000}, {"auth", c.auth}}}}}};
    McpLoadOptions o;
    o.TokenStore = store;
    o.OpenURL = browser.opener();
    std::vector<McpServerResult> reports;
    o.OnServer = [&](const McpServerResult& r) { reports.push_back(r); };
    base::Result<std::shared_ptr<McpSource>> src = corvantix::mcp::LoadMcpWithOptions(base::Background(), cfg, o);
    ASSERT_TRUE(src.ok()) << src.error().message();
    EXPECT_EQ((*src)->Status["sdk"], "failed");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].Err.message().find(c.want), std::string::npos) << reports[0].Err.message();
    EXPECT_TRUE((*src)->Tools.empty());
    if ((*src)->close) (*src)->close();
  }
}

// Against the authorization server stand-in (tools/oauth_server), whose
// issuer has a path and which checks PKCE, state, iss and the resource
// indicator strictly; its protected resource is no MCP server, so the
// handshake that carries the token fails only for what it answers.
TEST(OlderOAuthStandIn, TheRetryAfterAnAuthorizationCarriesTheStandInsToken) {
  base::ProcessOptions o;
  o.Argv = {httptest::BinDir() + "/oauth_server", "--port", "0", "--issuer-path", "/tenant"};
  o.Stdout = base::Stdio::kPipe;
  o.Stderr = base::Stdio::kInherit;
  auto p = base::Process::Start(o);
  ASSERT_TRUE(p.ok()) << p.error().message();
  base::LineReader lines((*p)->Stdout(), 4096);
  std::string line;
  ASSERT_TRUE(lines.Next(&line));
  ASSERT_EQ(line.rfind("listening on ", 0), 0u) << line;
  std::string base = line.substr(std::string("listening on ").size());

  Browser browser;
  ServerConfig cfg;
  cfg.Type = "remote";
  cfg.URL = base + "/mcp";
  cfg.Timeout = 20000;
  cfg.Auth = McpAuthConfig{.ClientID = "vendara-test"};
  McpConnectOpts opts;
  opts.tokenStore = std::make_shared<MemoryTokenStore>();
  opts.openURL = browser.opener();
  auto s = connectServer(base::Background(), "stand-in", cfg, nullptr, std::nullopt, RemoteAuthFor(cfg, opts));
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(s.error().Is(ErrUnauthorized())) << s.error().message();
  EXPECT_EQ(*browser.visits, 1);
  std::shared_ptr<const Token> t = opts.tokenStore->Load(cfg.URL);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Issuer, base + "/tenant");

  base::HttpClient http;
  Json log = httptest::Fetch(http, httptest::Req("GET", base + "/_log")).body;
  ASSERT_EQ(log["authorize"].size(), 1u) << log.dump();
  // The POSTs: initialize, the discovery, the discovery again, initialize
  // again (each attempt also tries the event-stream GET, with the same
  // headers).
  std::vector<std::string> posts;
  for (const Json& r : log["resource"]) {
    if (r["method"] == "POST") posts.push_back(r["authorization"].get<std::string>());
  }
  const std::string bearer = "Bearer " + t->AccessToken;
  EXPECT_EQ(posts, (std::vector<std::string>{"", "", bearer, bearer})) << log["resource"].dump();
  EXPECT_EQ(log["resource"].back()["authorization"], bearer);
}

}  // namespace
}  // namespace corvantix::mcp
