// A token kept from an earlier run becomes sendable once a challenge has
// shown its issuer to be the server's authorization server, whatever the
// server says to a request that carried no token; "invalid_token" to a
// request that did carry one still refreshes it. Against a scripted peer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvantix/mcp/oauth.h"
#include "tests/corvantix/mcp/oauth_scripted.h"

namespace corvantix::mcp {
namespace {

using base::Json;
using testing::ScriptedPeer;
using testing::Seen;
using ::testing::IsEmpty;

TEST(StoredToken, SentAfterDiscoveryWithoutABrowserOrARefresh) {
  struct Case {
    std::string name;
    std::string challenge;  // the WWW-Authenticate value of the 401
    std::string sent;       // the token the rejected request carried
    std::string want;       // the token Bearer gives afterwards
    int refreshes;          // token endpoint calls
  };
  const std::vector<Case> cases = {
      {"no error", "Bearer", "", "kept", 0},
      {"invalid_token to a request without a token", R"(Bearer error="invalid_token", error_description="Missing")", "",
       "kept", 0},
      {"invalid_token to the stored token itself", R"(Bearer error="invalid_token")", "kept", "fresh", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    std::string server = peer.url() + "/mcp";
    peer.OnJson("/.well-known/oauth-authorization-server",
                Json{{"issuer", peer.url()},
                     {"authorization_endpoint", peer.url() + "/authorize"},
                     {"token_endpoint", peer.url() + "/token"},
                     {"code_challenge_methods_supported", {"S256"}}});
    peer.OnJson("/.well-known/oauth-protected-resource/mcp",
                Json{{"resource", server}, {"authorization_servers", {peer.url()}}});
    peer.OnJson("/token", Json{{"access_token", "fresh"}, {"expires_in", 3600}});
    auto store = std::make_shared<MemoryTokenStore>();
    store->Save(server, std::make_shared<const Token>(
                            Token{.AccessToken = "kept", .RefreshToken = "rt", .Issuer = peer.url(), .Resource = server}));
    std::vector<std::string> opened;
    McpOAuth a({}, store, [&](const std::string& u) {
      opened.push_back(u);
      return base::Error::New("no browser here");
    }, nullptr);
    if (!c.sent.empty()) {
      // The token was sent: this process learnt its issuer before.
      ASSERT_FALSE(a.Challenge(base::Background(), server, 401, "Bearer", ""));
    }
    base::Error e = a.Challenge(base::Background(), server, 401, c.challenge, c.sent);
    ASSERT_FALSE(e) << e.message();
    EXPECT_THAT(opened, IsEmpty());
    EXPECT_EQ(a.Bearer(base::Background(), server), c.want);
    int refreshes = 0;
    for (const Seen& s : peer.seen()) refreshes += s.path == "/token";
    EXPECT_EQ(refreshes, c.refreshes);
  }
}

}  // namespace
}  // namespace corvantix::mcp
