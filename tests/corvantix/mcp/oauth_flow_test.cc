// The whole authorization of a remote MCP server against our own
// authorization server and protected resource (tools/oauth_server, a real
// process): the loopback redirect with a browser stand-in that follows the
// authorization URL, one flow for concurrent 401s, refresh before expiry and
// after a 401, the refused callbacks, the pause mode, and the host's store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "base/http/http_client.h"
#include "base/os/process.h"
#include "corvantix/mcp/oauth.h"
#include "tests/common/http_helpers.h"
#include "tests/common/wait.h"
#include "tests/corvantix/mcp/oauth_server_peer.h"
#include "tests/corvantix/log_capture.h"

namespace corvantix::mcp {
namespace {

using base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using test::Browser;
using test::OAuthServer;
using test::RedirectOf;

class Flow : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args = {}) { as_ = std::make_unique<OAuthServer>(std::move(args)); }

  std::shared_ptr<McpOAuth> Auth(McpAuthConfig cfg = McpAuthConfig{.ClientID = "vendara-test"}) {
    return std::make_shared<McpOAuth>(cfg, store_, browser_.Opener(), nullptr);
  }
  // One request to the protected resource through DoAuthorized.
  base::Result<base::HttpResponse> Call(McpOAuth& a, const base::Context& ctx = base::Background()) {
    base::HttpRequest r;
    r.Method = "POST";
    r.URL = as_->resource();
    r.Body = "{}";
    r.Timeout = std::chrono::seconds(30);
    return a.DoAuthorized(ctx, http_, as_->resource(), r);
  }
  void ExpectOk(McpOAuth& a) {
    base::Result<base::HttpResponse> r = Call(a);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Status, 200) << r->Body;
  }

  std::unique_ptr<OAuthServer> as_;
  std::shared_ptr<MemoryTokenStore> store_ = std::make_shared<MemoryTokenStore>();
  Browser browser_;
  base::HttpClient http_;
};

TEST_F(Flow, LoopbackRedirectGetsATokenForTheResource) {
  Start();
  auto a = Auth();
  ExpectOk(*a);
  EXPECT_EQ(browser_.calls, 1);
  std::shared_ptr<const Token> t = store_->Load(as_->resource());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Issuer, as_->url());
  EXPECT_EQ(t->Resource, as_->resource());
  EXPECT_EQ(t->ClientID, "vendara-test");
  EXPECT_FALSE(t->RefreshToken.empty());
  EXPECT_EQ(t->Scopes, std::vector<std::string>{"mcp:tools"});

  Json log = as_->Log();
  ASSERT_EQ(log["authorize"].size(), 1u);
  const Json& az = log["authorize"][0];
  EXPECT_TRUE(std::regex_match(az.value("redirect_uri", ""), std::regex(R"(http://127\.0\.0\.1:\d+/callback)")))
      << az.dump();
  EXPECT_EQ(az["resource"], as_->resource());
  EXPECT_EQ(az["code_challenge_method"], "S256");
  ASSERT_EQ(log["token"].size(), 1u);
  const Json& tk = log["token"][0];
  EXPECT_EQ(tk["grant_type"], "authorization_code");
  EXPECT_EQ(tk["resource"], as_->resource());
  EXPECT_EQ(tk["redirect_uri"], az["redirect_uri"]);
  EXPECT_EQ(tk.value("code_verifier", "").size(), 43u);
  // The first request went without a token, the second with the new one.
  ASSERT_EQ(log["resource"].size(), 2u);
  EXPECT_EQ(log["resource"][0]["authorization"], "");
  EXPECT_EQ(log["resource"][1]["authorization"], "Bearer " + t->AccessToken);

  // Later requests carry it at once; the listener is gone.
  ExpectOk(*a);
  EXPECT_EQ(as_->Log()["resource"].size(), 3u);
  EXPECT_EQ(browser_.calls, 1);
}

TEST_F(Flow, TwoConcurrentUnauthorizedRequestsStartOneFlow) {
  Start();
  auto a = Auth();
  // The browser waits until both requests have met their 401.
  browser_.before = [this] {
    EXPECT_TRUE(vendara_test::eventually([&] { return as_->Log()["resource"].size() >= 2; }));
  };
  base::Result<base::HttpResponse> r1 = base::Error::New("unset"), r2 = base::Error::New("unset");
  std::thread t1([&] { r1 = Call(*a); });
  std::thread t2([&] { r2 = Call(*a); });
  t1.join();
  t2.join();
  ASSERT_TRUE(r1.ok()) << r1.error().message();
  ASSERT_TRUE(r2.ok()) << r2.error().message();
  EXPECT_EQ(r1->Status, 200);
  EXPECT_EQ(r2->Status, 200);
  EXPECT_EQ(browser_.calls, 1);
  Json log = as_->Log();
  EXPECT_EQ(log["authorize"].size(), 1u);
  EXPECT_EQ(log["token"].size(), 1u);
}

TEST_F(Flow, RefreshBeforeExpiryAndAfterAnUnauthorizedAnswer) {
  Start();
  auto a = Auth();
  ExpectOk(*a);
  std::string first = store_->Load(as_->resource())->AccessToken;
  // Five seconds before the token's expiry (inside the 10 s margin) the next
  // request refreshes first and goes with the new token at once.
  a->SetClock([] { return std::chrono::system_clock::now() + std::chrono::seconds(3595); });
  ExpectOk(*a);
  EXPECT_THAT(as_->Grants(), ElementsAre("authorization_code", "refresh_token"));
  std::shared_ptr<const Token> t = store_->Load(as_->resource());
  EXPECT_NE(t->AccessToken, first);
  Json log = as_->Log();
  ASSERT_EQ(log["resource"].size(), 3u);  // no 401 before the refreshed request
  EXPECT_EQ(log["resource"][2]["authorization"], "Bearer " + t->AccessToken);
  EXPECT_EQ(log["token"][1]["resource"], as_->resource());
  EXPECT_EQ(log["token"][1]["client_id"], "vendara-test");

  // The server forgets every token: its 401 with invalid_token is met by a
  // refresh, without the browser.
  as_->Control({{"revoke", true}});
  ExpectOk(*a);
  EXPECT_THAT(as_->Grants(), ElementsAre("authorization_code", "refresh_token", "refresh_token"));
  EXPECT_EQ(browser_.calls, 1);
  EXPECT_EQ(as_->Log()["authorize"].size(), 1u);
}

TEST_F(Flow, ARefusedRefreshStartsANewAuthorization) {
  Start();
  auto a = Auth();
  ExpectOk(*a);
  as_->Control({{"revoke", true}, {"refuse_refresh", true}});
  ExpectOk(*a);
  EXPECT_THAT(as_->Grants(), ElementsAre("authorization_code", "refresh_token", "authorization_code"));
  EXPECT_EQ(browser_.calls, 2);
}

TEST_F(Flow, RefusedCallbacksNeverReachTheTokenEndpoint) {
  struct Case {
    std::string sw;
    std::string want;
    bool tokenRequest;  // the code is exchanged (and refused there)
  } cases[] = {
      {"wrong_iss", "authorization response iss mismatch (possible mix-up attack)", false},
      {"wrong_state", "authorization response state mismatch", false},
      {"drop_iss", "authorization response missing iss", false},
      {"deny", "authorization denied: access_denied", false},
      {"expired_code", "token endpoint: HTTP 400 invalid_grant", true},
  };
  for (const Case& c : cases) {
    Start({"--" + c.sw});
    auto a = Auth();
    base::Result<base::HttpResponse> r = Call(*a);
    ASSERT_FALSE(r.ok()) << c.sw;
    EXPECT_EQ(r.error().message(), c.want) << c.sw;
    EXPECT_EQ(as_->Log()["token"].size(), c.tokenRequest ? 1u : 0u) << c.sw;
    EXPECT_EQ(store_->Load(as_->resource()), nullptr) << c.sw;
  }
  // A server that does not advertise iss may leave it out.
  Start({"--no-iss"});
  ExpectOk(*Auth());
}

TEST_F(Flow, InsufficientScopeAsksForTheNewScopeAndTheGrantedOnes) {
  Start({"--require-scope", "admin"});
  auto a = Auth();
  ExpectOk(*a);
  Json log = as_->Log();
  ASSERT_EQ(log["authorize"].size(), 2u);
  EXPECT_EQ(log["authorize"][0]["scope"], "mcp:tools");
  EXPECT_EQ(log["authorize"][1]["scope"], "admin mcp:tools");
  EXPECT_EQ(store_->Load(as_->resource())->Scopes, (std::vector<std::string>{"admin", "mcp:tools"}));
}

TEST_F(Flow, PauseModeResumesWithTheHostsCallbackAndExpires) {
  Start();
  McpAuthConfig cfg{.ClientID = "vendara-test", .RedirectURI = "http://127.0.0.1:9/host-callback", .Mode = "pause"};
  auto a = Auth(cfg);
  base::Result<base::HttpResponse> r = Call(*a);
  ASSERT_FALSE(r.ok());
  const McpAuthPending* p = r.error().As<McpAuthPending>();
  ASSERT_NE(p, nullptr) << r.error().message();
  Request req = p->request;
  EXPECT_EQ(browser_.calls, 0);  // the host shows it, not us
  std::string callback = RedirectOf(req.URL);
  ASSERT_EQ(callback.rfind("http://127.0.0.1:9/host-callback?", 0), 0u) << callback;

  Answer ans{.ID = req.ID, .Ok = true, .Data = Json{{"callbackUrl", callback}}};
  base::Result<std::string> cb = CallbackFromAnswer(ans);
  ASSERT_TRUE(cb.ok());
  ASSERT_FALSE(a->Resume(base::Background(), req.ID, *cb));
  ExpectOk(*a);
  EXPECT_EQ(a->Resume(base::Background(), req.ID, *cb).message(), "unknown pending authorization \"" + req.ID + "\"");

  // A second paused authorization, answered eleven minutes later.
  as_->Control({{"revoke", true}, {"refuse_refresh", true}});
  r = Call(*a);
  ASSERT_NE(r.error().As<McpAuthPending>(), nullptr) << r.error().message();
  Request late = r.error().As<McpAuthPending>()->request;
  a->SetClock([] { return std::chrono::system_clock::now() + std::chrono::minutes(11); });
  EXPECT_EQ(a->Resume(base::Background(), late.ID, RedirectOf(late.URL)).message(), "pending authorization expired");
  EXPECT_EQ(a->Resume(base::Background(), late.ID, "x").message(), "unknown pending authorization \"" + late.ID + "\"");
}

TEST_F(Flow, PauseModeWithAWaitingHost) {
  Start();
  McpAuthConfig cfg{.ClientID = "vendara-test", .RedirectURI = "http://127.0.0.1:9/cb", .Mode = "pause"};
  std::vector<Request> asked;
  auto a = std::make_shared<McpOAuth>(cfg, store_, nullptr, [&](const Request& r) -> base::Result<Answer> {
    asked.push_back(r);
    return Answer{.ID = r.ID, .Ok = true, .Data = Json{{"callbackUrl", RedirectOf(r.URL)}}};
  });
  ExpectOk(*a);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Kind, "authorization");

  // A host that declines.
  auto no = std::make_shared<McpOAuth>(cfg, std::make_shared<MemoryTokenStore>(), nullptr,
                                       [](const Request& r) -> base::Result<Answer> { return Answer{.ID = r.ID}; });
  base::Result<base::HttpResponse> r = Call(*no);
  EXPECT_EQ(r.error().message(), "authorization denied: cancelled");
  auto noURL = std::make_shared<McpOAuth>(cfg, std::make_shared<MemoryTokenStore>(), nullptr,
                                          [](const Request& r) -> base::Result<Answer> {
                                            return Answer{.ID = r.ID, .Ok = true, .Data = Json{{"callbackUrl", 5}}};
                                          });
  EXPECT_EQ(Call(*noURL).error().message(), "authorization answer has no callbackUrl");
}

TEST_F(Flow, AHostAnswerAfterTheCallersTimeOutFailsTheExchange) {
  Start();
  McpAuthConfig cfg{.ClientID = "vendara-test", .RedirectURI = "http://127.0.0.1:9/cb", .Mode = "pause"};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(300));
  base::Context caller = ctx;
  auto a = std::make_shared<McpOAuth>(cfg, store_, nullptr, [caller](const Request& r) -> base::Result<Answer> {
    std::string cb = RedirectOf(r.URL);
    caller.Wait();  // the host answers late
    return Answer{.ID = r.ID, .Ok = true, .Data = Json{{"callbackUrl", cb}}};
  });
  base::Result<base::HttpResponse> r = Call(*a, ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::DeadlineExceeded())) << r.error().message();
  EXPECT_EQ(r.error().message().rfind("token endpoint: ", 0), 0u) << r.error().message();
  EXPECT_EQ(store_->Load(as_->resource()), nullptr);
  cancel();
}

// A host's own store, as a persistent one would be used.
class CountingStore : public TokenStore {
 public:
  void Delete(const std::string& key) override {
    std::lock_guard<std::mutex> lk(mu_);
    calls.push_back("delete " + key);
    m_.erase(key);
  }
  std::shared_ptr<const Token> Load(const std::string& key) override {
    std::lock_guard<std::mutex> lk(mu_);
    loads++;
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : it->second;
  }
  void Save(const std::string& key, std::shared_ptr<const Token> t) override {
    std::lock_guard<std::mutex> lk(mu_);
    calls.push_back("save " + key);
    m_[key] = std::move(t);
  }
  std::vector<std::string> calls;  // saves and deletes in order
  int loads = 0;                   // Load calls

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Token>> m_;
};

TEST_F(Flow, TheHostsTokenStoreKeepsTokensAcrossConnections) {
  Start();
  auto host = std::make_shared<CountingStore>();
  McpAuthConfig cfg{.ClientID = "vendara-test"};
  auto first = std::make_shared<McpOAuth>(cfg, host, browser_.Opener(), nullptr);
  ExpectOk(*first);
  EXPECT_THAT(host->calls, ElementsAre("save " + as_->resource()));
  EXPECT_GT(host->loads, 0);

  // A new connection (another run of the host) with the same store: the
  // first request goes without the token, the 401 names the token's issuer,
  // and the stored token is sent without any browser.
  auto second = std::make_shared<McpOAuth>(cfg, host, browser_.Opener(), nullptr);
  ExpectOk(*second);
  EXPECT_EQ(browser_.calls, 1);
  EXPECT_EQ(as_->Log()["authorize"].size(), 1u);
  EXPECT_THAT(host->calls, ElementsAre("save " + as_->resource()));

  // A refused refresh deletes it from the host's store.
  as_->Control({{"revoke", true}, {"refuse_refresh", true}});
  ExpectOk(*second);
  EXPECT_THAT(host->calls,
              ElementsAre("save " + as_->resource(), "delete " + as_->resource(), "save " + as_->resource()));
}

TEST_F(Flow, NoSecretReachesTheLogOrAnError) {
  Start({"--client", "confidential", "--secret", "top-secret-value", "--auth-method", "post", "--expires-in", "5"});
  testlog::LogCapture cap;
  auto a = Auth(McpAuthConfig{.ClientID = "confidential", .ClientSecret = "top-secret-value",
                              .TokenAuthMethod = "client_secret_post"});
  ExpectOk(*a);
  ExpectOk(*a);  // refreshed
  as_->Control({{"refuse_refresh", true}, {"wrong_state", true}, {"revoke", true}});
  base::Result<base::HttpResponse> r = Call(*a);
  ASSERT_FALSE(r.ok());
  std::vector<std::string> secrets = {"top-secret-value"};
  Json log = as_->Log();
  for (const Json& t : log["token"]) {
    for (const char* k : {"code", "code_verifier", "refresh_token"}) {
      if (t.contains(k)) secrets.push_back(t[k]);
    }
  }
  for (const Json& x : log["resource"]) {
    std::string h = x.value("authorization", "");
    if (!h.empty()) secrets.push_back(h.substr(7));
  }
  ASSERT_GE(secrets.size(), 5u);
  std::vector<std::string> texts = cap.lines();
  texts.push_back(r.error().message());
  for (const std::string& text : texts) {
    for (const std::string& s : secrets) EXPECT_THAT(text, Not(HasSubstr(s)));
  }
}

TEST(Loopback, ListensOnLoopbackAndTakesOneCallback) {
  auto s = StartLoopback("", [](const std::string&) { return base::Error(); });
  ASSERT_TRUE(s.ok()) << s.error().message();
  std::string redirect = (*s)->RedirectURI();
  ASSERT_TRUE(std::regex_match(redirect, std::regex(R"(http://127\.0\.0\.1:\d+/callback)"))) << redirect;
  std::string origin = redirect.substr(0, redirect.size() - std::string("/callback").size());
  base::HttpClient http;
  httptest::Answer other = httptest::Fetch(http, httptest::Req("GET", origin + "/other?code=x"));
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.raw, "404 page not found\n");
  httptest::Answer one = httptest::Fetch(http, httptest::Req("GET", redirect + "?code=first&state=s"));
  httptest::Answer two = httptest::Fetch(http, httptest::Req("GET", redirect + "?code=second&state=s"));
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.raw, "Authorization received. You can close this window.");
  EXPECT_EQ(two.status, 200);
  EXPECT_EQ(two.raw, one.raw);
  base::Result<std::string> got = (*s)->Wait(base::Background(), Request{.URL = "https://as.example/authorize"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, redirect + "?code=first&state=s");
  (*s)->Close();
  EXPECT_FALSE(http.Do(base::Background(), httptest::Req("GET", redirect)).ok());  // the listener is gone
}

TEST(Loopback, ConfiguredAddressAndItsRefusals) {
  int port = 0;
  {
    auto probe = StartLoopback("", nullptr);
    ASSERT_TRUE(probe.ok());
    std::string r = (*probe)->RedirectURI();
    port = std::stoi(r.substr(r.rfind(':') + 1));
  }
  auto s = StartLoopback("http://localhost:" + std::to_string(port) + "/oauth/cb", nullptr);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ((*s)->RedirectURI(), "http://127.0.0.1:" + std::to_string(port) + "/oauth/cb");
  // The port is taken now.
  EXPECT_FALSE(StartLoopback("http://127.0.0.1:" + std::to_string(port) + "/x", nullptr).ok());

  struct Bad {
    std::string uri, want;
  } bad[] = {
      {"http://example.com:8080/cb", "auth.redirectUri host \"example.com\" is not a loopback address"},
      {"http://0.0.0.0:8080/cb", "auth.redirectUri host \"0.0.0.0\" is not a loopback address"},
      {"http://127.0.0.1/cb", "listen tcp 127.0.0.1: missing port in address"},
      {"not a uri", "parse \"not a uri\": invalid blank in URL"},
  };
  for (const Bad& b : bad) {
    auto e = StartLoopback(b.uri, nullptr);
    ASSERT_FALSE(e.ok()) << b.uri;
    EXPECT_EQ(e.error().message(), b.want);
  }
}

TEST(Loopback, WaitEndsOnOpenerFailureTimeoutAndCancel) {
  std::vector<std::string> opened;
  auto failing = StartLoopback("", [&](const std::string& u) {
    opened.push_back(u);
    return base::Error::New("no display");
  });
  ASSERT_TRUE(failing.ok());
  EXPECT_EQ((*failing)->Wait(base::Background(), Request{.URL = "https://as.example/a"}).error().message(),
            "open authorization URL: no display");
  // Only http(s) URLs reach the opener.
  for (const char* u : {"file:///etc/passwd", "javascript:alert(1)", "", "-help"}) {
    auto s = StartLoopback("", [&](const std::string& x) {
      opened.push_back(x);
      return base::Error();
    });
    ASSERT_TRUE(s.ok());
    EXPECT_THAT((*s)->Wait(base::Background(), Request{.URL = u}).error().message(),
                HasSubstr("open authorization URL")) << u;
  }
  EXPECT_THAT(opened, ElementsAre("https://as.example/a"));
  EXPECT_FALSE(OpenBrowser("file:///etc/passwd").ok());

  auto quiet = StartLoopback("", [](const std::string&) { return base::Error(); }, std::chrono::milliseconds(50));
  ASSERT_TRUE(quiet.ok());
  EXPECT_EQ((*quiet)->Wait(base::Background(), Request{.URL = "https://as.example/a"}).error().message(),
            "authorization timed out");
  auto cancelled = StartLoopback("", [](const std::string&) { return base::Error(); });
  ASSERT_TRUE(cancelled.ok());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(30));
  base::Result<std::string> r = (*cancelled)->Wait(ctx, Request{.URL = "https://as.example/a"});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::DeadlineExceeded())) << r.error().message();
  cancel();
}

}  // namespace
}  // namespace corvantix::mcp
