// The OAuth texts the MCP client reads from peers and writes to them, the
// token record's printed forms, expiry, and the in-memory token store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "corvantix/mcp/oauth.h"
#include "corvantix/mcp/oauth_wire.h"
#include "corvantix/mcp/token_store.h"

namespace corvantix::mcp {
namespace {

using Map = std::map<std::string, std::string>;
using ::testing::HasSubstr;
using ::testing::Not;

// Whole maps are compared, so an extra parameter fails a case as surely as a missing one. Names
// come out in lower case while values keep theirs, and a repeated name keeps its last value. A
// backslash is dropped before a quote but kept before an ordinary letter. Only a leading "Bearer"
// is stripped; any other scheme word stays glued to the name after it, which is how "basic realm"
// becomes a key.
TEST(ParseBearerChallenge, ReadsTheFirstChallengesParameters) {
  struct Case {
    std::string header;
    Map want;
  } cases[] = {
      {R"(Bearer error="invalid_token", resource_metadata="https://a.example/.well-known/oauth-protected-resource")",
       {{"error", "invalid_token"}, {"resource_metadata", "https://a.example/.well-known/oauth-protected-resource"}}},
      {R"(Bearer realm="a \"quoted\" realm")", {{"realm", "a \"quoted\" realm"}}},
      {R"(Bearer realm="back\slash")", {{"realm", "back\\slash"}}},
      {"Bearer  scope = read write ,error=x", {{"scope", "read write"}, {"error", "x"}}},
      {"Bearer ERROR=Invalid_Token", {{"error", "Invalid_Token"}}},
      {"bearer error=x", {{"bearer error", "x"}}},  // the scheme is case-sensitive
      {R"(Bearer realm="unterminated, error=x)", {{"realm", "unterminated, error=x"}}},
      {"Bearer a=1, a=2", {{"a", "2"}}},
      {"Bearer", {}},
      {"", {}},
      {"Bearer noequals", {}},
      {R"(Bearer error="e", Basic realm="r")", {{"error", "e"}, {"basic realm", "r"}}},
      {R"(Bearer x="")", {{"x", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseBearerChallenge(c.header), c.want) << c.header;
}

TEST(OAuthRand, IsUnpaddedBase64UrlOfTheRightLength) {
  std::set<std::string> seen;
  // Unpadded base64 needs 4n/3 characters for n bytes, rounded up: 32 bytes give 43, 16 give 22
  // and 12 give exactly 16.
  for (auto [n, len] : {std::pair<size_t, size_t>{32, 43}, {16, 22}, {12, 16}}) {
    base::Result<std::string> r = OAuthRand(n);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), len);
    EXPECT_EQ(r->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
    seen.insert(*r);
  }
  EXPECT_EQ(seen.size(), 3u);
  // The three values above already differ by length; this pair has equal length, so only fresh
  // random bytes can make it differ.
  EXPECT_NE(*OAuthRand(32), *OAuthRand(32));
}

TEST(PkceChallenge, IsTheS256OfTheVerifier) {
  // The expected value is Python's hashlib and base64.urlsafe_b64encode of
  // the same text, with the padding dropped.
  EXPECT_EQ(PkceChallenge("dBjftJeZ4CVP-mJ92K1sh7aeHcZEfbl3t0NKaAqvf2o"), "8-i5wic7frtqkCaMDKPA3pS_sNB4O1uJY7o-Nnlhsi8");
}

TEST(ParseURL, SplitsAbsoluteURLsAndRefusesTheRest) {
  // The scheme is lowered but the host keeps its case. host includes the port and, for IPv6, the
  // brackets; hostname has neither.
  base::Result<OAuthURL> u = ParseURL("HTTPS://user:pw@Example.com:8443/a/b/?x=1&y=2#frag");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "Example.com:8443");
  EXPECT_EQ(u->hostname, "Example.com");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a/b/");
  EXPECT_EQ(u->rawQuery, "x=1&y=2");
  u = ParseURL("http://[::1]:9/cb");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->hostname, "::1");
  EXPECT_EQ(u->host, "[::1]:9");
  // The backslash case is ambiguous: a parser that reads a backslash as a slash sees evil.example
  // as the host, while one that takes everything before the @ as user info sees 127.0.0.1.
  // Refusing the text avoids having to choose.
  for (const char* bad : {"", "example.com/x", "://x", "http://", "http://:80/", "http://a b/", "http://a\n/",
                          "http://a:8x/", "http://[::1/", "http://evil.example\\@127.0.0.1/",
                          "http://a<b/", "http://a:b:1/"}) {
    EXPECT_FALSE(ParseURL(bad).ok()) << bad;
  }
}

TEST(IsLoopbackHost, KnowsThisComputer) {
  for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "::1"}) EXPECT_TRUE(IsLoopbackHost(h)) << h;
  for (const char* h : {"", "example.com", "128.0.0.1", "10.0.0.1", "::2", "127.0.0.1.example.com", "localhost."}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

// allowHttp widens the rule to plain http on other hosts and to nothing else: ftp, javascript and
// the empty text stay refused with it set.
TEST(SecureEndpoint, WantsHttpsExceptOnLoopbackOrWhenAllowed) {
  struct Case {
    const char* url;
    bool allowHttp, want;
  } cases[] = {
      {"https://as.example", false, true},     {"http://as.example", false, false},
      {"http://as.example", true, true},       {"http://127.0.0.1:9/", false, true},
      {"http://localhost/x", false, true},     {"ftp://as.example", true, false},
      {"javascript:alert(1)", true, false},    {"", true, false},
      {"http://[::1]:8/", false, true},        {"http://evil.example\\@127.0.0.1/", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(SecureEndpoint(c.url, c.allowHttp), c.want) << c.url;
  // BearerAllowed takes no override, so plain http passes only for a loopback host.
  EXPECT_TRUE(BearerAllowed("https://mcp.example/mcp"));
  EXPECT_TRUE(BearerAllowed("http://127.0.0.1:5/mcp"));
  EXPECT_FALSE(BearerAllowed("http://mcp.example/mcp"));
}

TEST(EncodeForm, SortsNamesAndEscapesValues) {
  // The fields are listed out of order on purpose to show the sorting; a name with several values
  // gives one pair per value, in the order of the values.
  FormFields f{{"scope", {"a b"}}, {"client_id", {"x:y"}}, {"state", {"s&t=u"}}, {"multi", {"1", "2"}}};
  EXPECT_EQ(EncodeForm(f), "client_id=x%3Ay&multi=1&multi=2&scope=a+b&state=s%26t%3Du");
  EXPECT_EQ(EncodeForm({}), "");
}

TEST(ParseTokenResponse, ReadsJsonAndFormAnswers) {
  base::Result<TokenResponse> r = ParseTokenResponse(
      R"({"access_token":"at","refresh_token":"rt","expires_in":3600,"scope":"a b","token_type":"Bearer"})",
      "application/json");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->access_token, "at");
  EXPECT_EQ(r->refresh_token, "rt");
  EXPECT_EQ(r->expires_in, 3600);
  EXPECT_EQ(r->scope, "a b");
  // Member names without regard to case, as the decoder reads records.
  r = ParseTokenResponse(R"({"Access_Token":"at2","expires_in":1e2})", "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->access_token, "at2");
  // An exponent is fine as long as the number is whole: 1e2 reads as 100, while 1.5 is among the
  // failures below.
  EXPECT_EQ(r->expires_in, 100);
  r = ParseTokenResponse(R"({"error":"invalid_grant"})", "application/json");
  // An OAuth error answer still parses successfully, so a caller has to look at the error field as
  // well as at ok().
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->error, "invalid_grant");

  // The charset parameter must not hide the form type. Both %20 and + decode to a space.
  r = ParseTokenResponse("access_token=f%20t&expires_in=12&scope=x+y&refresh_token=r",
                         "application/x-www-form-urlencoded; charset=utf-8");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->access_token, "f t");
  EXPECT_EQ(r->expires_in, 12);
  EXPECT_EQ(r->scope, "x y");
  r = ParseTokenResponse("access_token=a&expires_in=soon", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r.ok());
  // In a form answer an unreadable lifetime becomes 0 and the token is kept, whereas the JSON
  // reader fails on a lifetime of the wrong type.
  EXPECT_EQ(r->expires_in, 0);

  struct Bad {
    const char* body;
    const char* type;
    const char* want;
  } bad[] = {
      {R"({"access_token":5})", "application/json", "access_token: want a string, got number"},
      {R"({"expires_in":"60"})", "application/json", "expires_in"},
      {R"({"expires_in":1.5})", "application/json", "expires_in"},
      {"access_token=a", "text/plain", "invalid json"},
      {"[1]", "application/json", "want an object"},
      {"", "", "invalid json"},
  };
  // Without the form content type a body is read as JSON, which is why access_token=a sent as
  // text/plain ends in "invalid json".
  for (const Bad& b : bad) {
    base::Result<TokenResponse> e = ParseTokenResponse(b.body, b.type);
    ASSERT_FALSE(e.ok()) << b.body;
    EXPECT_THAT(e.error().message(), HasSubstr(b.want)) << b.body;
  }
}

TEST(Token, PrintsRedacted) {
  Token t;
  t.AccessToken = "secret-access";
  t.RefreshToken = "secret-refresh";
  t.Issuer = "https://as.example";
  std::ostringstream os;
  os << t;
  // The three ways to print a token must agree; comparing the full text also proves that neither
  // secret appears in it.
  for (const std::string& s : {t.String(), os.str(), fmt::format("{}", t)}) {
    EXPECT_EQ(s, "Token{issuer=https://as.example, redacted}");
  }
}

TEST(TokenExpired, CountsTheLastTenSecondsAsExpired) {
  auto now = std::chrono::system_clock::now();
  Token t;
  EXPECT_FALSE(TokenExpired(t, now));  // no known expiry
  EXPECT_FALSE(TokenExpired(t, now + std::chrono::hours(24 * 365 * 100)));
  // 9 and 11 seconds sit on either side of the ten-second margin: with 9 left the token already
  // counts as expired, with 11 it does not.
  t.ExpiresAt = now + std::chrono::seconds(9);
  EXPECT_TRUE(TokenExpired(t, now));
  t.ExpiresAt = now + std::chrono::seconds(11);
  EXPECT_FALSE(TokenExpired(t, now));
  t.ExpiresAt = now - std::chrono::seconds(1);
  EXPECT_TRUE(TokenExpired(t, now));
}

TEST(MemoryTokenStore, KeepsTheSavedReferencePerKey) {
  MemoryTokenStore s;
  EXPECT_EQ(s.Load("https://a/mcp"), nullptr);
  auto t = std::make_shared<const Token>(Token{.AccessToken = "a1", .Resource = "https://a/mcp"});
  s.Save("https://a/mcp", t);
  EXPECT_EQ(s.Load("https://a/mcp"), t);  // the stored reference, not a copy
  // Keys are compared exactly, so a trailing slash names a different entry.
  EXPECT_EQ(s.Load("https://a/mcp/"), nullptr);
  auto t2 = std::make_shared<const Token>(Token{.AccessToken = "a2"});
  s.Save("https://a/mcp", t2);
  EXPECT_EQ(s.Load("https://a/mcp"), t2);
  s.Delete("https://a/mcp");
  EXPECT_EQ(s.Load("https://a/mcp"), nullptr);
  // Deleting a key that was never saved has to be harmless.
  s.Delete("never-there");
}

TEST(MemoryTokenStore, IsSafeFromManyThreads) {
  MemoryTokenStore s;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    ts.emplace_back([&s, i] {
      // Each thread owns one key, so it must read back exactly what it just saved however the
      // others interleave.
      std::string own = "k" + std::to_string(i);
      for (int j = 0; j < 500; j++) {
        s.Save(own, std::make_shared<const Token>(Token{.AccessToken = std::to_string(j)}));
        std::shared_ptr<const Token> got = s.Load(own);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->AccessToken, std::to_string(j));
        // All eight threads replace, read and delete this one entry. What a load finds here
        // depends on timing, so its result is not checked.
        s.Save("shared", got);
        (void)s.Load("shared");
        if (j % 7 == 0) s.Delete("shared");
      }
    });
  }
  // The threads hold a reference to s, and destroying an unjoined thread ends the program, so all
  // are joined before the test returns.
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace corvantix::mcp
