// Our OAuth client against a third party's authorization server: the
// official MCP TypeScript SDK's authorization router and bearer middleware
// (tests/peers, installed by scripts/install-npm.sh), run by node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/http/http_client.h"
#include "base/os/process.h"
#include "corvantix/mcp/oauth.h"
#include "tests/common/http_helpers.h"

namespace corvantix::mcp {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::ElementsAre;

// The SDK server runs as a node child process that prints its base URL on stdout. Two calls then
// go through DoAuthorized with one token store: the first starts with no token and has to go
// through the browser, the second meets a token the peer calls expired and has to succeed by a
// refresh. The peer's own grant log confirms which path each call took.
TEST(SdkAuthorizationServer, LoopbackFlowAndRefreshAgainstTheSdk) {
  fs::path modules = fs::path(VENDARA_SOURCE_DIR) / "tests" / "peers" / "node_modules";
  if (!fs::exists(modules / "@modelcontextprotocol" / "sdk" / "package.json") || !fs::exists("/usr/bin/node")) {
    GTEST_SKIP() << "node or the npm test peers are missing (scripts/install-npm.sh)";
  }
  base::ProcessOptions o;
  o.Argv = {"/usr/bin/node", std::string(VENDARA_SOURCE_DIR) + "/tests/corvantix/mcp/oauth_sdk_server.js",
            modules.string()};
  o.Stdout = base::Stdio::kPipe;
  o.Stderr = base::Stdio::kInherit;
  auto p = base::Process::Start(o);
  ASSERT_TRUE(p.ok()) << p.error().message();
  std::unique_ptr<base::Process> proc = std::move(*p);
  base::LineReader lines(proc->Stdout(), 4096);
  std::string line;
  ASSERT_TRUE(lines.Next(&line)) << "no listening line";
  // rfind from position 0 can match only at the start, so this is a prefix test; it has to pass
  // before the substr below cuts the prefix off.
  ASSERT_EQ(line.rfind("listening on ", 0), 0u) << line;
  std::string base = line.substr(std::string("listening on ").size());
  std::string server = base + "/mcp";

  std::atomic<int> visits{0};
  // The GET follows the redirect from the authorization endpoint, so one call carries the consent
  // step through. A final status other than 200 becomes an error instead of a silent success.
  auto opener = [&](const std::string& url) -> base::Error {
    visits++;
    base::HttpClient http;
    base::Result<base::HttpResponse> r = http.Do(base::Background(), httptest::Req("GET", url));
    if (!r.ok()) return r.error();
    if (r->Status != 200) return base::Error::Format("browser landed on HTTP {}: {}", r->Status, r->Body);
    return {};
  };
  McpAuthConfig cfg{.ClientID = "sdk-client", .ClientSecret = "sdk-secret", .TokenAuthMethod = "client_secret_post"};
  auto store = std::make_shared<MemoryTokenStore>();
  McpOAuth auth(cfg, store, opener, nullptr);
  base::HttpClient http;
  auto call = [&]() {
    base::HttpRequest r = httptest::Req("POST", server, "{}", "application/json");
    r.Timeout = std::chrono::seconds(30);
    return auth.DoAuthorized(base::Background(), http, server, r);
  };
  base::Result<base::HttpResponse> r = call();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Status, 200) << r->Body;
  EXPECT_EQ(base::Parse(r->Body).value_or(Json())["client"], "sdk-client");
  // The store's key is the same server string that was given to DoAuthorized.
  std::shared_ptr<const Token> t = store->Load(server);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Issuer, base + "/");  // the SDK names its issuer with a trailing slash
  EXPECT_EQ(t->Scopes, std::vector<std::string>{"tools"});
  EXPECT_EQ(visits, 1);

  // The SDK's middleware says the token has expired: refreshed, no browser.
  httptest::Answer ctl = httptest::Fetch(http, httptest::Req("POST", base + "/_control"));
  // If the switch did not take, the stored token would still be good, and the next call would
  // succeed with one visit and no refresh at all.
  ASSERT_EQ(ctl.status, 200);
  r = call();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Status, 200) << r->Body;
  EXPECT_EQ(visits, 1);
  Json log = httptest::Fetch(http, httptest::Req("GET", base + "/_log")).body;
  std::vector<std::string> grants;
  for (const Json& g : log["grants"]) {
    grants.push_back(g.value("grant", ""));
    EXPECT_EQ(g["resource"], server);
  }
  // Order and number both count: a second browser round or a repeated refresh would add an entry
  // and fail here.
  EXPECT_THAT(grants, ElementsAre("authorization_code", "refresh_token"));
  proc->Kill();
}

}  // namespace
}  // namespace corvantix::mcp
