// Authorization of a revision-2026-07-28 server against our authorization
// server (tools/oauth_server, a real process) whose protected resource
// passes authorized requests on to the scripted 2026 peer: a server that
// refuses every token it issued ends after four requests, and a call
// paused for authorization is resumed by the host's answer.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "corvantix/mcp/load.h"
#include "corvantix/mcp/token_store.h"
#include "corvantix/run/pending.h"
#include "corvantix/toolkit/create_toolkit.h"
#include "tests/corvantix/mcp/load_peers.h"
#include "tests/corvantix/mcp/mcp26_peer.h"
#include "tests/corvantix/mcp/oauth_server_peer.h"

namespace corvantix::mcp {
namespace {

using base::Json;
using test::callTool;

std::shared_ptr<Toolkit> toolkitOf(const Json& servers, ToolkitOptions opts) {
  opts.Mcp = McpBytes{base::Marshal(Json{{"mcpServers", servers}})};
  opts.Builtins = Json(false);
  base::Result<std::shared_ptr<Toolkit>> tk = CreateToolkit(base::Background(), opts);
  EXPECT_TRUE(tk.ok()) << tk.error().message();
  return tk.ok() ? *tk : nullptr;
}

// The Authorization header of each request the resource got.
std::vector<std::string> resourceAuthorizations(test::OAuthServer& as) {
  std::vector<std::string> out;
  Json log = as.Log();
  for (const Json& r : log["resource"]) out.push_back(r.value("authorization", ""));
  return out;
}

TEST(Mcp26Auth, AServerRefusingEveryTokenFailsAfterFourRequests) {
  test::OAuthServer as({"--reject-tokens"});
  test::Browser browser;
  std::map<std::string, std::string> why;
  McpLoadOptions o;
  o.OpenURL = browser.Opener();
  o.OnServer = [&](const McpServerResult& r) { why[r.Name] = r.Err.message(); };
  Json cfg = {{"r", {{"url", as.resource()}, {"timeout", 20000}, {"auth", {{"clientId", "vendara-test"}}}}}};
  auto src = corvantix::mcp::LoadMcpWithOptions(base::Background(), McpBytes{base::Marshal(cfg)}, o);
  ASSERT_TRUE(src.ok()) << src.error().message();
  EXPECT_EQ((*src)->Status.at("r"), "failed");
  EXPECT_EQ(why["r"], "authorization failed: HTTP 401 after 4 attempts");
  // One authorization in the browser, then a refresh after each refusal.
  EXPECT_EQ(browser.calls, 1);
  EXPECT_EQ(as.Grants(), (std::vector<std::string>{"authorization_code", "refresh_token", "refresh_token"}));
  std::vector<std::string> sent = resourceAuthorizations(as);
  ASSERT_EQ(sent.size(), 4u) << "no fifth request, and no older connection after it";
  EXPECT_EQ(sent[0], "");
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].rfind("Bearer ", 0), 0u) << i;
  EXPECT_NE(sent[1], sent[2]) << "each refresh brought a new token";
  (*src)->close();
}

TEST(Mcp26Auth, AnOlderServerBehindAuthorizationFallsBackWithTheProbesToken) {
  if (!test::haveNodePeers()) GTEST_SKIP() << "node or the npm test peers are missing";
  test::ListeningPeer sdk = test::startListeningPeer(test::sdkServer("stateless"));
  test::OAuthServer as({"--upstream", sdk.url()});
  test::Browser browser;
  test::ServerReports why;
  McpLoadOptions o;
  o.OpenURL = browser.Opener();
  o.OnServer = why.callback();
  Json cfg = {{"p", {{"url", as.resource()}, {"timeout", 20000}, {"auth", {{"clientId", "vendara-test"}}}}}};
  auto src = corvantix::mcp::LoadMcpWithOptions(base::Background(), McpBytes{base::Marshal(cfg)}, o);
  ASSERT_TRUE(src.ok()) << src.error().message();
  ASSERT_EQ((*src)->Status.at("p"), "connected") << why["p"];
  EXPECT_EQ(callTool((*src)->Tools, "p_echo", Json{{"text", "hi"}}).Output, "echo: hi");
  // The probe authorized once; the older connection sends its token.
  EXPECT_EQ(browser.calls, 1);
  EXPECT_EQ(as.Grants(), (std::vector<std::string>{"authorization_code"}));
  std::vector<std::string> sent = resourceAuthorizations(as);
  ASSERT_GT(sent.size(), 3u);
  EXPECT_EQ(sent[0], "");
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i], sent[1]) << i;
  EXPECT_EQ(sent[1].rfind("Bearer ", 0), 0u);
  (*src)->close();
}

TEST(Mcp26Auth, APausedAuthorizationIsResumedByTheHost) {
  test::HttpPeer peer("ok");
  test::OAuthServer as({"--upstream", peer.url()});
  Json server = {{"url", as.resource()},
                 {"timeout", 20000},
                 {"auth", {{"clientId", "vendara-test"}, {"redirectUri", "http://127.0.0.1:9/cb"}, {"mode", "pause"}}}};
  auto store = std::make_shared<MemoryTokenStore>();

  // A host that waits for the person authorizes the probe at once: the
  // redirect comes back as its answer.
  std::vector<Request> asked;
  ToolkitOptions first;
  first.TokenStore = store;
  first.WaitFor = [&](const Request& r) -> base::Result<Answer> {
    asked.push_back(r);
    return Answer{.ID = r.ID, .Ok = true, .Data = Json{{"callbackUrl", test::RedirectOf(r.URL)}}};
  };
  std::shared_ptr<Toolkit> tk = toolkitOf(Json{{"p", server}}, first);
  ASSERT_NE(tk, nullptr);
  ASSERT_EQ(tk->McpStatus().at("p"), "connected");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].Kind, "authorization");
  EXPECT_EQ(callTool(tk->Tools(), "p_echo", Json{{"text", "one"}}).Output, "one");
  tk->Close();

  // A host that does not wait: the stored token carries the probe; once
  // it is revoked (and cannot be refreshed) the call pauses.
  ToolkitOptions second;
  second.TokenStore = store;
  tk = toolkitOf(Json{{"p", server}}, second);
  ASSERT_NE(tk, nullptr);
  ASSERT_EQ(tk->McpStatus().at("p"), "connected");
  std::vector<Tool> tools = tk->Tools();
  as.Control({{"revoke", true}, {"refuse_refresh", true}});
  ToolResult paused = callTool(tools, "p_echo", Json{{"text", "two"}});
  std::optional<Request> req = PendingOf(paused);
  ASSERT_TRUE(req.has_value()) << paused.Output;
  EXPECT_EQ(req->Kind, "authorization");
  EXPECT_EQ(req->ID.rfind("auth-", 0), 0u) << req->ID;
  EXPECT_EQ(req->Prompt, "Authorize access to " + as.resource());

  // An answer nobody waits for is refused; the right one resumes the call.
  Answer stray{.ID = "auth-stray", .Ok = true, .Data = Json{{"callbackUrl", "http://127.0.0.1:9/cb?code=x"}}};
  ToolResult refused = callTool(tools, "p_echo", Json{{"text", "two"}}, 0, &stray);
  EXPECT_TRUE(refused.IsError);
  EXPECT_EQ(refused.Output, "unknown pending authorization \"auth-stray\"");
  Answer yes{.ID = req->ID, .Ok = true, .Data = Json{{"callbackUrl", test::RedirectOf(req->URL)}}};
  ToolResult resumed = callTool(tools, "p_echo", Json{{"text", "two"}}, 0, &yes);
  EXPECT_FALSE(resumed.IsError) << resumed.Output;
  EXPECT_EQ(resumed.Output, "two");
  EXPECT_EQ(as.Grants(), (std::vector<std::string>{"authorization_code", "refresh_token", "authorization_code"}));
  // The call goes on with the new token.
  EXPECT_EQ(callTool(tools, "p_echo", Json{{"text", "three"}}).Output, "three");
  tk->Close();
}

}  // namespace
}  // namespace corvantix::mcp
