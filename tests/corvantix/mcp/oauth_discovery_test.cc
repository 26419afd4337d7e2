// Discovery, the token endpoint, refresh and the bearer choice of one
// server's McpOAuth, against a scripted peer on 127.0.0.1 that records what
// it was asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/http/http_server.h"
#include "corvantix/mcp/oauth.h"
#include "tests/common/free_port.h"
#include "tests/corvantix/mcp/oauth_scripted.h"

namespace corvantix::mcp {
namespace {

using base::Json;
using testing::Reply;
using testing::ScriptedPeer;
using testing::Seen;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Each test scripts the peer by path, calls one step of McpOAuth and then checks the result
// together with the requests the peer saw. FetchPRM, DiscoverAS and TokenRequest are tested alone
// first. Refresh then combines discovery with a token request, and Challenge runs the chain from
// the resource's metadata to the authorization URL. The token store is shared by the McpOAuth
// objects of a test, while the issuers an object has learnt are its own. That is why Bearer needs
// a Challenge on the same object before it sends a stored token.
class Discovery : public ::testing::Test {
 protected:
  // Built without the browser callback that Opened passes below, for tests that stop short of the
  // authorization step.
  McpOAuth Auth(McpAuthConfig cfg = {}) { return McpOAuth(cfg, store_, nullptr, nullptr); }
  // The form a token request sent.
  static base::FormValues Form(const Seen& s) { return base::ParseQuery(s.body); }
  // AS metadata at the root of the peer with its token endpoint.
  void ServeAS() {
    // The issuer has to equal the URL that discovery starts from, character for character, so it
    // is taken from the peer and not written out. S256 has to be listed or Challenge refuses the
    // server.
    peer_.OnJson("/.well-known/oauth-authorization-server",
                 Json{{"issuer", peer_.url()},
                      {"authorization_endpoint", peer_.url() + "/authorize"},
                      {"token_endpoint", peer_.url() + "/token"},
                      {"code_challenge_methods_supported", {"S256"}}});
  }

  ScriptedPeer peer_;
  std::shared_ptr<MemoryTokenStore> store_ = std::make_shared<MemoryTokenStore>();
};

TEST_F(Discovery, ProtectedResourceMetadataTriesThePathThenTheRoot) {
  McpOAuth a = Auth();
  // The slash at the end is dropped when the metadata path is built, giving "/mcp", but it counts
  // when the document's resource is compared.
  std::string server = peer_.url() + "/mcp/";
  peer_.OnJson("/.well-known/oauth-protected-resource", Json{{"resource", server}, {"authorization_servers", {"x"}}});
  base::Result<Json> prm = a.FetchPRM(base::Background(), server, "");
  ASSERT_TRUE(prm.ok()) << prm.error().message();
  EXPECT_EQ((*prm)["authorization_servers"][0], "x");
  // Nothing is scripted at the first location, so the peer's 404 there leads on to the root.
  EXPECT_THAT(peer_.paths(), ElementsAre("/.well-known/oauth-protected-resource/mcp", "/.well-known/oauth-protected-resource"));

  // Without a path both locations are the same, and it is asked only once.
  for (std::string s : {peer_.url() + "/", peer_.url()}) {
    peer_.clear();
    peer_.OnJson("/.well-known/oauth-protected-resource", Json{{"resource", s}});
    EXPECT_TRUE(a.FetchPRM(base::Background(), s, "").ok()) << s;
    EXPECT_THAT(peer_.paths(), ElementsAre("/.well-known/oauth-protected-resource")) << s;
  }
}

// The first document found decides. The root document here would match, but a wrong one at the
// path ends the search with an error.
TEST_F(Discovery, ProtectedResourceMetadataMustNameTheServerExactly) {
  McpOAuth a = Auth();
  std::string server = peer_.url() + "/mcp/";
  // Differs from the server only by the slash at the end, which is enough to be refused.
  peer_.OnJson("/.well-known/oauth-protected-resource/mcp", Json{{"resource", peer_.url() + "/mcp"}});
  peer_.OnJson("/.well-known/oauth-protected-resource", Json{{"resource", server}});
  base::Result<Json> prm = a.FetchPRM(base::Background(), server, "");
  ASSERT_FALSE(prm.ok());
  EXPECT_EQ(prm.error().message(), "PRM resource " + peer_.url() + "/mcp does not match " + server);
  EXPECT_THAT(peer_.paths(), ElementsAre("/.well-known/oauth-protected-resource/mcp"));  // no second try

  // Scripting a path again replaces its earlier answer. A document without a resource fails the
  // same comparison, with "<nil>" in place of the missing value.
  peer_.OnJson("/.well-known/oauth-protected-resource/mcp", Json{{"name", "no resource"}});
  EXPECT_EQ(a.FetchPRM(base::Background(), server, "").error().message(),
            "PRM resource <nil> does not match " + server);
}

TEST_F(Discovery, ProtectedResourceMetadataFromTheChallengeAloneAndFailures) {
  McpOAuth a = Auth();
  std::string server = peer_.url() + "/mcp";
  peer_.OnJson("/meta", Json{{"resource", server}});
  // A metadata URL from the challenge is the only one asked; the well-known locations are not
  // tried.
  EXPECT_TRUE(a.FetchPRM(base::Background(), server, peer_.url() + "/meta").ok());
  EXPECT_THAT(peer_.paths(), ElementsAre("/meta"));

  // Both locations answer 404, and the error names the last one tried.
  base::Result<Json> none = a.FetchPRM(base::Background(), peer_.url() + "/other", "");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "protected resource metadata: GET " + peer_.url() +
                                        "/.well-known/oauth-protected-resource: HTTP 404");
  // The server URL has no path here, so this root document is the only candidate and its parse
  // error is the one reported.
  peer_.On("/.well-known/oauth-protected-resource", Reply{200, "{not json"});
  EXPECT_THAT(a.FetchPRM(base::Background(), peer_.url(), "").error().message(),
              StartsWith("protected resource metadata: invalid json"));
  EXPECT_FALSE(a.FetchPRM(base::Background(), "not a url", "").ok());
}

TEST_F(Discovery, AuthorizationServerMetadataCandidatesInOrder) {
  McpOAuth a = Auth();
  // An issuer with a path has three candidates: two with the path after the well-known part and
  // one with it before. The slash at the end is dropped in the requests but kept in the error
  // message.
  base::Result<Json> m = a.DiscoverAS(base::Background(), peer_.url() + "/tenant/");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "no authorization server metadata for " + peer_.url() + "/tenant/");
  EXPECT_THAT(peer_.paths(), ElementsAre("/.well-known/oauth-authorization-server/tenant",
                                         "/.well-known/openid-configuration/tenant",
                                         "/tenant/.well-known/openid-configuration"));
  peer_.clear();
  (void)a.DiscoverAS(base::Background(), peer_.url() + "/");
  // Without a path the two OpenID forms are the same URL, which leaves two requests.
  EXPECT_THAT(peer_.paths(),
              ElementsAre("/.well-known/oauth-authorization-server", "/.well-known/openid-configuration"));

  // The OpenID location answers when the first does not.
  peer_.clear();
  // No slash at the end this time, as the scripted issuer has to equal the one asked for.
  std::string issuer = peer_.url() + "/tenant";
  peer_.OnJson("/.well-known/openid-configuration/tenant", Json{{"issuer", issuer}, {"token_endpoint", "t"}});
  m = a.DiscoverAS(base::Background(), issuer);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ((*m)["token_endpoint"], "t");
  // The first location answered 404 and the second was accepted, so the third was not asked.
  EXPECT_EQ(peer_.paths().size(), 2u);

  // The first document read decides: a wrong issuer fails at once.
  peer_.clear();
  peer_.OnJson("/.well-known/oauth-authorization-server/tenant", Json{{"issuer", issuer + "/"}});
  m = a.DiscoverAS(base::Background(), issuer);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "AS metadata issuer " + issuer + "/ != " + issuer);
  EXPECT_EQ(peer_.paths().size(), 1u);
  // An issuer that is not a string is a mismatch as well, printed as its JSON value.
  peer_.OnJson("/.well-known/oauth-authorization-server/tenant", Json{{"issuer", 7}});
  EXPECT_EQ(a.DiscoverAS(base::Background(), issuer).error().message(), "AS metadata issuer 7 != " + issuer);
}

// The configured method, the secret and the kind of client id together decide whether the client
// identifies itself in the header, in the form or by its id alone.
TEST_F(Discovery, TokenRequestClientAuthentication) {
  peer_.OnJson("/token", Json{{"access_token", "at"}});
  struct Case {
    std::string name, secret, method, clientID, metadataURL;
    bool basic;              // Basic credentials sent
    bool formID;             // client_id in the form
    std::string formSecret;  // client_secret in the form
  } cases[] = {
      {"basic by default", "s&cret", "", "my client:1", "", true, false, ""},
      {"basic named", "s&cret", "client_secret_basic", "my client:1", "", true, false, ""},
      {"post", "pw", "client_secret_post", "c1", "", false, true, "pw"},
      {"unknown method sends no secret", "pw", "private_key_jwt", "c1", "", false, true, ""},
      {"no secret: none", "", "client_secret_basic", "c1", "", false, true, ""},
      {"metadata document id: none", "pw", "", "https://app.example/client.json", "https://app.example/client.json",
       false, true, ""},
  };
  for (const Case& c : cases) {
    // Forgets the recorded requests but not the scripted answers: "/token", set before the loop,
    // still replies, and each row sees exactly one request.
    peer_.clear();
    McpAuthConfig cfg;
    cfg.ClientSecret = c.secret;
    cfg.TokenAuthMethod = c.method;
    cfg.ClientMetadataURL = c.metadataURL;
    McpOAuth a = Auth(cfg);
    // The client id is given in each row, so its absence from the body under Basic shows that
    // TokenRequest takes it out. The fields are not in order here, while the body has to be, which
    // the last check of the loop relies on.
    FormFields form{{"grant_type", {"authorization_code"}}, {"client_id", {c.clientID}}, {"code", {"x"}}};
    base::Result<Token> t = a.TokenRequest(base::Background(), peer_.url() + "/token", form, "iss", "res", c.clientID,
                                           {"s1"});
    ASSERT_TRUE(t.ok()) << c.name << ": " << t.error().message();
    ASSERT_EQ(peer_.seen().size(), 1u);
    Seen s = peer_.seen()[0];
    base::FormValues f = Form(s);
    EXPECT_EQ(f.Has("client_id"), c.formID) << c.name;
    EXPECT_EQ(f.Get("client_secret"), c.formSecret) << c.name;
    if (c.basic) {
      // Id and secret are form-encoded before they are joined by a colon and put in Base64. "my
      // client:1" becomes "my+client%3A1" and "s&cret" becomes "s%26cret", so the colon within the
      // id cannot be taken for the separator.
      EXPECT_EQ(s.authorization, "Basic " + base::Base64Encode("my+client%3A1:s%26cret")) << c.name;
    } else {
      EXPECT_EQ(s.authorization, "") << c.name;
    }
    // Names in ascending order.
    EXPECT_THAT(s.body, StartsWith(c.formID ? "client_id=" : "code=")) << c.name;
  }
}

TEST_F(Discovery, TokenRequestAnswers) {
  McpOAuth a = Auth();
  // The issuer, resource and client id passed here are not sent by the server; they are copied
  // into the Token so that later calls know where it belongs.
  auto ask = [&](std::vector<std::string> scopes = {"asked"}) {
    return a.TokenRequest(base::Background(), peer_.url() + "/token", {}, "https://iss", "https://res", "cid", scopes);
  };
  peer_.OnJson("/token", Json{{"access_token", "at"}, {"refresh_token", "rt"}, {"expires_in", 120}});
  // Taken before the request so that the expiry is bounded on both sides: no earlier than this
  // plus 120 s, and no later than the time after the answer plus 120 s.
  auto before = std::chrono::system_clock::now();
  base::Result<Token> t = ask();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->AccessToken, "at");
  EXPECT_EQ(t->RefreshToken, "rt");
  EXPECT_EQ(t->Issuer, "https://iss");
  EXPECT_EQ(t->Resource, "https://res");
  EXPECT_EQ(t->ClientID, "cid");
  // The answer names no scope, so the ones asked for are recorded.
  EXPECT_EQ(t->Scopes, std::vector<std::string>{"asked"});
  EXPECT_GE(t->ExpiresAt, before + std::chrono::seconds(120));
  EXPECT_LE(t->ExpiresAt, std::chrono::system_clock::now() + std::chrono::seconds(120));
  Seen s = peer_.seen().back();
  EXPECT_EQ(s.method, "POST");

  // A scope in the answer replaces the ones asked for. It is split at runs of blanks, so the
  // double blank in "a  b" makes no empty scope.
  peer_.OnJson("/token", Json{{"access_token", "at"}, {"scope", "a  b"}});
  t = ask();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->Scopes, (std::vector<std::string>{"a", "b"}));
  // Without expires_in the expiry stays at the default time point, which stands for "not known".
  EXPECT_EQ(t->ExpiresAt, std::chrono::system_clock::time_point{});

  // A form-encoded answer is read as well as JSON, here told apart by its content type.
  peer_.On("/token", Reply{200, "access_token=ft&expires_in=60&token_type=bearer", "application/x-www-form-urlencoded"});
  t = ask();
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->AccessToken, "ft");

  // Only status 200 with a token counts: the 201 row fails although it has one. The server's error
  // code ends the message when the body gives one; otherwise the text stops after the status and a
  // blank.
  struct Bad {
    Reply reply;
    std::string want;
  } bad[] = {
      {Reply{200, R"({"access_token":""})"}, "token endpoint: HTTP 200 "},
      {Reply{400, R"({"error":"invalid_grant"})"}, "token endpoint: HTTP 400 invalid_grant"},
      {Reply{201, R"({"access_token":"x"})"}, "token endpoint: HTTP 201 "},
      {Reply{200, "<html>"}, "token endpoint: HTTP 200 "},
      {Reply{500, "oops", "text/plain"}, "token endpoint: HTTP 500 "},
  };
  for (const Bad& b : bad) {
    peer_.On("/token", b.reply);
    base::Result<Token> e = ask();
    ASSERT_FALSE(e.ok()) << b.want;
    EXPECT_EQ(e.error().message(), b.want);
  }
}

TEST_F(Discovery, TokenRequestFollowsNoRedirect) {
  // A 307 or 308 would carry the form, secret included, to wherever it
  // points; the answer fails as its status and nothing reaches the target.
  McpAuthConfig cfg;
  // With the post method the secret is in the request body, the part that a 307 or 308 asks a
  // client to send again.
  cfg.ClientSecret = "s3cret";
  cfg.TokenAuthMethod = "client_secret_post";
  McpOAuth a = Auth(cfg);
  for (int status : {307, 308, 302}) {
    peer_.On("/token", Reply{status, "", "text/plain", {{"Location", peer_.url() + "/elsewhere"}}});
    // The target would give a valid token, so following the redirect would turn the expected
    // failure into a success.
    peer_.OnJson("/elsewhere", Json{{"access_token", "stolen"}});
    base::Result<Token> t = a.TokenRequest(base::Background(), peer_.url() + "/token", {}, "i", "r", "c", {});
    ASSERT_FALSE(t.ok()) << status;
    EXPECT_EQ(t.error().message(), "token endpoint: HTTP " + std::to_string(status) + " ");
  }
  // The record is not cleared between the statuses, so this covers all three.
  for (const Seen& s : peer_.seen()) EXPECT_NE(s.path, "/elsewhere");
}

TEST_F(Discovery, TokenRequestRefusesBadAndPlainEndpoints) {
  McpOAuth a = Auth();
  // Reads the error without testing ok() first, so it is only for endpoints that have to fail.
  auto ask = [&](const std::string& url) {
    return a.TokenRequest(base::Background(), url, {}, "i", "r", "c", {}).error().message();
  };
  EXPECT_EQ(ask(""), "token endpoint: bad URL");
  EXPECT_EQ(ask("not a url"), "token endpoint: bad URL");
  EXPECT_EQ(ask("ftp://as.example/token"), "token endpoint: bad URL");
  EXPECT_EQ(ask("http://as.example/token"), "token endpoint must use https");
  // A transport failure carries its cause without the client's URL prefix.
  const vendara_test::ClosedPort nobody;
  // A loopback address passes the https rule, so the failure comes from the connection itself.
  std::string down = ask("http://127.0.0.1:" + std::to_string(nobody.port()) + "/token");
  EXPECT_THAT(down, StartsWith("token endpoint: "));
  EXPECT_THAT(down, ::testing::Not(HasSubstr("http post")));
  // A cancelled context stays recognisable.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the request starts, so the outcome does not depend on timing.
  cancel();
  base::Result<Token> c = a.TokenRequest(ctx, peer_.url() + "/token", {}, "i", "r", "c", {});
  ASSERT_FALSE(c.ok());
  // Is() looks for the cause, so a caller can tell a cancelled call from a failing endpoint
  // without reading the message.
  EXPECT_TRUE(c.error().Is(base::Canceled())) << c.error().message();
}

TEST_F(Discovery, RefreshKeepsTheRefreshTokenAndTakesNewScopes) {
  // Refresh has only the token's issuer to go by and finds the token endpoint through its
  // metadata, so that has to be served first.
  ServeAS();
  peer_.OnJson("/token", Json{{"access_token", "new"}, {"scope", "wide"}, {"expires_in", 600}});
  std::string server = "https://mcp.example/mcp";
  // Resource matters twice: it is sent as the resource parameter, and it is the key under which
  // the new token is saved.
  Token old{.AccessToken = "old", .RefreshToken = "rt-old", .Scopes = {"narrow"}, .Issuer = peer_.url(),
            .ClientID = "cid", .Resource = server};
  McpOAuth a = Auth();
  // An Error converts to true when it holds one, so this asserts success.
  ASSERT_FALSE(a.Refresh(base::Background(), old));
  // The old token was never saved here, so whatever is loaded was written by Refresh.
  std::shared_ptr<const Token> t = store_->Load(server);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->AccessToken, "new");
  // The answer brought no refresh token, so the old one is carried over; losing it would make this
  // the last refresh. The scope was in the answer and replaces "narrow".
  EXPECT_EQ(t->RefreshToken, "rt-old");
  EXPECT_EQ(t->Scopes, std::vector<std::string>{"wide"});
  base::FormValues f = Form(peer_.seen().back());
  EXPECT_EQ(f.Get("grant_type"), "refresh_token");
  EXPECT_EQ(f.Get("refresh_token"), "rt-old");
  EXPECT_EQ(f.Get("client_id"), "cid");
  EXPECT_EQ(f.Get("resource"), server);

  McpAuthConfig omit;
  omit.OmitRefreshResource = true;
  McpOAuth b = Auth(omit);
  // Uses the same old token with the option set, so the only difference to the request above is
  // the missing resource.
  ASSERT_FALSE(b.Refresh(base::Background(), old));
  EXPECT_FALSE(Form(peer_.seen().back()).Has("resource"));
}

TEST_F(Discovery, AFailedRefreshForgetsTheToken) {
  ServeAS();
  peer_.On("/token", Reply{400, R"({"error":"invalid_grant"})"});
  std::string server = "https://mcp.example/mcp";
  Token old{.AccessToken = "old", .RefreshToken = "rt", .Issuer = peer_.url(), .Resource = server};
  // Saved first, so that the empty store afterwards shows a removal and not a token that was never
  // there.
  store_->Save(server, std::make_shared<const Token>(old));
  McpOAuth a = Auth();
  base::Error e = a.Refresh(base::Background(), old);
  EXPECT_EQ(e.message(), "token endpoint: HTTP 400 invalid_grant");
  // A failed refresh removes the entry, so later calls do not repeat it with the same refused
  // token.
  EXPECT_EQ(store_->Load(server), nullptr);

  Token none{.AccessToken = "x", .Issuer = peer_.url(), .Resource = server};
  EXPECT_EQ(a.Refresh(base::Background(), none).message(), "no refresh token");
}

// A protected resource at /mcp of the peer, with its metadata and the AS.
class Challenged : public Discovery {
 protected:
  // RefusalsBeforeAnyBrowserOpens calls this again for each row to restore the scripts, so it
  // should only do what can be repeated.
  void SetUp() override {
    ServeAS();
    server_ = peer_.url() + "/mcp";
    peer_.OnJson("/.well-known/oauth-protected-resource/mcp",
                 Json{{"resource", server_}, {"authorization_servers", {peer_.url()}}, {"scopes_supported", {"a", "b"}}});
  }
  McpOAuth Opened(McpAuthConfig cfg = {}) {
    // The callback records the URL and then fails, so a flow that gets as far as the browser ends
    // at once and leaves a trace in opened_. It refers to the fixture, which has to outlive the
    // McpOAuth.
    return McpOAuth(cfg, store_, [this](const std::string& u) {
      opened_.push_back(u);
      return base::Error::New("no browser here");
    }, nullptr);
  }
  std::string server_;
  std::vector<std::string> opened_;
};

TEST_F(Challenged, AStoredTokenIsSentOnlyOnceItsIssuerIsKnown) {
  store_->Save(server_, std::make_shared<const Token>(Token{.AccessToken = "kept", .Issuer = peer_.url(),
                                                           .Resource = server_}));
  McpOAuth a = Opened();
  EXPECT_EQ(a.Bearer(base::Background(), server_), "");  // nothing learnt yet
  // The challenge leads to the resource's metadata, which names the issuer. A stored token from
  // that issuer settles it without an error.
  ASSERT_FALSE(a.Challenge(base::Background(), server_, 401, "Bearer", ""));
  EXPECT_THAT(opened_, IsEmpty());  // no browser: the stored token is now eligible
  EXPECT_EQ(a.Bearer(base::Background(), server_), "kept");
  base::HttpHeaders h;
  // Set in lower case to show that the name is matched regardless of case. The learnt token
  // replaces the configured value, and the single element below rules out a second header next to
  // it.
  h.Set("authorization", "Bearer configured");
  EXPECT_EQ(a.Authorize(base::Background(), server_, &h), "kept");
  EXPECT_THAT(h.Values("Authorization"), ElementsAre("Bearer kept"));

  // A token of another issuer is never sent.
  store_->Save(server_, std::make_shared<const Token>(Token{.AccessToken = "other", .Issuer = "https://elsewhere",
                                                           .Resource = server_}));
  // This object already knows the peer as issuer, so the token is held back for its own issuer and
  // not for lack of a challenge.
  EXPECT_EQ(a.Bearer(base::Background(), server_), "");
  base::HttpHeaders none;
  EXPECT_EQ(a.Authorize(base::Background(), server_, &none), "");
  // With nothing to send, the headers are left without an entry, not given an empty one.
  EXPECT_FALSE(none.Has("Authorization"));
}

TEST_F(Challenged, BearerRefreshesATokenAboutToExpire) {
  peer_.OnJson("/token", Json{{"access_token", "fresh"}, {"expires_in", 3600}});
  // Nine seconds of life left are too few to send the token, so it is refreshed ahead of its
  // expiry. The new one lasts 3600 s and is used as it is by the next call.
  store_->Save(server_, std::make_shared<const Token>(Token{.AccessToken = "stale", .RefreshToken = "rt",
                                                           .ExpiresAt = std::chrono::system_clock::now() +
                                                                        std::chrono::seconds(9),
                                                           .Issuer = peer_.url(), .Resource = server_}));
  McpOAuth a = Opened();
  // Needed before Bearer, which sends nothing until the issuer is known.
  ASSERT_FALSE(a.Challenge(base::Background(), server_, 401, "Bearer", ""));
  EXPECT_EQ(a.Bearer(base::Background(), server_), "fresh");
  EXPECT_EQ(store_->Load(server_)->RefreshToken, "rt");
  EXPECT_EQ(a.Bearer(base::Background(), server_), "fresh");  // no second refresh
  int refreshes = 0;
  // Adds one for each request to "/token", over the whole test so far.
  for (const Seen& s : peer_.seen()) refreshes += s.path == "/token";
  EXPECT_EQ(refreshes, 1);

  // A refresh that fails sends nothing and forgets the token.
  peer_.On("/token", Reply{400, R"({"error":"invalid_grant"})"});
  // Moves only this object's clock. Two hours is past the 3600 s of the fresh token, so the next
  // Bearer has to refresh and meets the scripted refusal.
  a.SetClock([] { return std::chrono::system_clock::now() + std::chrono::hours(2); });
  EXPECT_EQ(a.Bearer(base::Background(), server_), "");
  EXPECT_EQ(store_->Load(server_), nullptr);
}

// Each row breaks one condition of the flow and expects its message, which also fixes the order of
// the checks: a row has to satisfy the ones before its own.
TEST_F(Challenged, RefusalsBeforeAnyBrowserOpens) {
  struct Case {
    std::string name;
    // Changes the peer for one row. It runs after SetUp, which would otherwise overwrite it.
    std::function<void()> script;
    int status;
    std::string header;
    McpAuthConfig cfg;
    std::string want;
  } cases[] = {
      {"forbidden", [] {}, 403, R"(Bearer error="invalid_request")", {}, "forbidden: invalid_request"},
      {"forbidden without error", [] {}, 403, "Bearer", {}, "forbidden: "},
      {"no authorization servers",
       [&] { peer_.OnJson("/.well-known/oauth-protected-resource/mcp", Json{{"resource", server_}}); }, 401, "Bearer",
       {}, "PRM lists no authorization_servers"},
      {"plain http authorization server",
       [&] {
         peer_.OnJson("/.well-known/oauth-protected-resource/mcp",
                      Json{{"resource", server_}, {"authorization_servers", {"http://as.example"}}});
       },
       401, "Bearer", {}, "authorization server must use https"},
      {"no S256",
       [&] {
         // Replaces the whole document. The endpoints can be left out because the flow is refused
         // before it needs them.
         peer_.OnJson("/.well-known/oauth-authorization-server",
                      Json{{"issuer", peer_.url()}, {"code_challenge_methods_supported", {"plain"}}});
       },
       401, "Bearer", {}, "authorization server does not advertise PKCE S256; refusing"},
      {"no client id, metadata documents supported",
       [&] {
         // S256 is listed so that the flow gets as far as the client identity. Support for
         // metadata documents changes the advice in the message: it then names the setting for the
         // document's URL as well.
         peer_.OnJson("/.well-known/oauth-authorization-server",
                      Json{{"issuer", peer_.url()},
                           {"code_challenge_methods_supported", {"S256"}},
                           {"client_id_metadata_document_supported", true}});
       },
       401, "Bearer", {},
       "no client identity for " + peer_.url() + ": auth.clientMetadataUrl is not set and no client id is configured — "
       "register an app with " + peer_.url() + " and set auth.clientId (dynamic client registration is not supported)"},
      {"no client id", [] {}, 401, "Bearer", {},
       "no client identity for " + peer_.url() + ": it does not support Client ID Metadata Documents and no client id "
       "is configured — register an app with " + peer_.url() +
       " and set auth.clientId (dynamic client registration is not supported)"},
      {"plain http authorization endpoint",
       [&] {
         // A client id is configured in this row, so the flow gets past the identity check and
         // reaches the endpoint check.
         peer_.OnJson("/.well-known/oauth-authorization-server",
                      Json{{"issuer", peer_.url()},
                           {"authorization_endpoint", "http://as.example/authorize"},
                           {"token_endpoint", peer_.url() + "/token"},
                           {"code_challenge_methods_supported", {"S256"}}});
       },
       401, "Bearer", McpAuthConfig{.ClientID = "c"}, "authorization endpoint must use https"},
      {"pause mode without a redirect", [] {}, 401, "Bearer", McpAuthConfig{.ClientID = "c", .Mode = "pause"},
       "auth.redirectUri is required for pause mode"},
      {"redirect on another host", [] {}, 401, "Bearer",
       McpAuthConfig{.ClientID = "c", .RedirectURI = "http://192.0.2.1:8765/cb"},
       "auth.redirectUri host \"192.0.2.1\" is not a loopback address"},
  };
  for (Case& c : cases) {
    // Restores the default scripts, as the row before may have replaced them.
    SetUp();
    c.script();
    // A new object for each row, so no issuer or pending flow carries over.
    McpOAuth a = Opened(c.cfg);
    base::Error e = a.Challenge(base::Background(), server_, c.status, c.header, "");
    EXPECT_EQ(e.message(), c.want) << c.name;
    // The list is never cleared, so it also covers the rows before.
    EXPECT_THAT(opened_, IsEmpty()) << c.name;
  }
  // No token ever goes to a plain http server elsewhere.
  McpOAuth a = Opened(McpAuthConfig{.ClientID = "c", .AllowHTTP = true});
  // AllowHTTP is set and the refusal still comes, so the option does not open up plain http to a
  // host other than loopback.
  EXPECT_THAT(a.Challenge(base::Background(), "http://mcp.example/mcp", 401, "Bearer", "").message(),
              HasSubstr("plain http"));
  store_->Save("http://mcp.example/mcp", std::make_shared<const Token>(Token{.AccessToken = "t"}));
  EXPECT_EQ(a.Bearer(base::Background(), "http://mcp.example/mcp"), "");
}

TEST_F(Challenged, PausedRequestCarriesTheAuthorizationURL) {
  // In pause mode the host receives the callback, so a redirect to another host is accepted here,
  // while the table above refuses one without that mode. No browser callback is needed either.
  McpOAuth a(McpAuthConfig{.ClientID = "my app", .RedirectURI = "https://host.example/cb", .Mode = "pause"}, store_,
             nullptr, nullptr);
  auto t0 = std::chrono::system_clock::now();
  base::Error e = a.Challenge(base::Background(), server_, 401, R"(Bearer scope="read  write")", "");
  // The pending flow is returned as an error of its own type, so that one return value serves
  // refusal and pause. The pointer refers into e, which has to stay alive while p and r are used.
  const McpAuthPending* p = e.As<McpAuthPending>();
  ASSERT_NE(p, nullptr) << e.message();
  EXPECT_EQ(e.message(), "authorization pending: Authorize access to " + server_);
  const Request& r = p->request;
  EXPECT_EQ(r.Kind, "authorization");
  EXPECT_THAT(r.ID, StartsWith("auth-"));
  // "auth-" takes 5 characters and the random part 16.
  EXPECT_EQ(r.ID.size(), 21u);
  EXPECT_EQ(r.Prompt, "Authorize access to " + server_);
  ASSERT_THAT(r.URL, StartsWith(peer_.url() + "/authorize?"));
  std::string query = r.URL.substr(r.URL.find('?') + 1);
  std::vector<std::string> names;
  for (const auto& [k, v] : base::ParseQuery(query).Items) names.push_back(k);
  // Fixes the order and also that no further parameter is sent.
  EXPECT_THAT(names, ElementsAre("client_id", "code_challenge", "code_challenge_method", "redirect_uri", "resource",
                                 "response_type", "scope", "state"));
  EXPECT_THAT(query, HasSubstr("client_id=my+app&"));
  // The double blank in the challenge's scope is reduced to one, and blanks are written as plus
  // signs. The ampersands on both sides pin the whole value.
  EXPECT_THAT(query, HasSubstr("&scope=read+write&"));
  base::FormValues q = base::ParseQuery(query);
  EXPECT_EQ(q.Get("code_challenge_method"), "S256");
  // A SHA-256 digest has 32 bytes, which take 43 characters in Base64url without padding.
  EXPECT_EQ(q.Get("code_challenge").size(), 43u);
  // 22 characters are what 16 bytes take in the same encoding.
  EXPECT_EQ(q.Get("state").size(), 22u);
  EXPECT_EQ(q.Get("redirect_uri"), "https://host.example/cb");
  EXPECT_EQ(q.Get("resource"), server_);
  // Expires in ten minutes, RFC 3339 in UTC with whole seconds.
  ASSERT_EQ(r.ExpiresAt.size(), 20u);
  EXPECT_EQ(r.ExpiresAt.back(), 'Z');
  // Zeroed because strptime sets only the fields it reads. timegm then takes them as UTC, where
  // mktime would apply the local time zone.
  tm parsed{};
  ASSERT_NE(strptime(r.ExpiresAt.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parsed), nullptr);
  auto at = std::chrono::system_clock::from_time_t(timegm(&parsed));
  // Two seconds of slack cover the dropped fraction of a second and the time the challenge itself
  // took.
  EXPECT_NEAR(std::chrono::duration_cast<std::chrono::seconds>(at - t0).count(), 600, 2);

  // Without a challenge scope the metadata's scopes are asked for.
  base::Error e2 = a.Challenge(base::Background(), server_, 401, "Bearer", "");
  ASSERT_NE(e2.As<McpAuthPending>(), nullptr);
  // The metadata lists "a" and "b", which become "a+b" in the query.
  EXPECT_THAT(e2.As<McpAuthPending>()->request.URL, HasSubstr("&scope=a+b&"));

  // Eleven minutes on, the next paused flow purges both expired ones.
  a.SetClock([] { return std::chrono::system_clock::now() + std::chrono::minutes(11); });
  std::string id2 = e2.As<McpAuthPending>()->request.ID;
  // Expired flows are removed when a new one is added, so this call has to come before the two
  // Resume checks below.
  base::Error e3 = a.Challenge(base::Background(), server_, 401, "Bearer", "");
  ASSERT_NE(e3.As<McpAuthPending>(), nullptr);
  // The ID is looked up before the callback URL is examined, so a removed flow is reported as
  // unknown whatever state the URL carries.
  EXPECT_EQ(a.Resume(base::Background(), r.ID, "http://x/?state=s").message(),
            "unknown pending authorization \"" + r.ID + "\"");
  EXPECT_EQ(a.Resume(base::Background(), id2, "http://x/").message(), "unknown pending authorization \"" + id2 + "\"");
  // The fresh one is still there, and checks its callback.
  EXPECT_EQ(a.Resume(base::Background(), e3.As<McpAuthPending>()->request.ID, "http://x/?state=wrong").message(),
            "authorization response state mismatch");
}

}  // namespace
}  // namespace corvantix::mcp
