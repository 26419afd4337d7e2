// The OAuth 2.1 authorization state of one remote MCP server (`McpOAuth`)
// and what the MCP HTTP clients use of it.
//
// A client asks `Authorize` for the Authorization header before every
// request, and hands every 401 or 403 answer to `OnUnauthorized`, which
// runs the server's challenge (refresh, discovery, or a whole PKCE
// authorization through the browser) and says whether to send the request
// again; `DoAuthorized` is that loop around one request:
//
//   auto auth = NewMcpOAuth(cfg.auth ? &*cfg.auth : nullptr, store, openURL, waitFor);
//   base::Result<base::HttpResponse> r = auth->DoAuthorized(ctx, *http, serverURL, req);
//
// Tokens live in the server's TokenStore under the server URL as
// configured. A stored token is sent only once this process has learnt the
// server's authorization server from a challenge and found it to be the
// token's issuer, and never over plain http to a host that is not this
// computer. Authorization-server URLs, authorization and token endpoints
// must be https (plain http to a loopback host excepted) unless the
// configuration's allowHttp says otherwise.
//
// No text this module makes (errors, the Request shown to the host) holds a
// token, a refresh token, an authorization code, a verifier or a secret.
//
// Thread-safety: every operation may be called from any thread. Per server,
// `authMu` serialises the challenges and the refreshes before expiry (a
// challenge holds it through the user's wait); `mu` guards the issuer and
// flow maps and is never held across the store, the network or a wait.
// Lock order: authMu before mu.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http_client.h"
#include "base/json/json.h"
#include "corvantix/mcp/auth_config.h"
#include "corvantix/mcp/auth_flow.h"
#include "corvantix/mcp/auth_loopback.h"
#include "corvantix/mcp/oauth_wire.h"
#include "corvantix/mcp/token_store.h"

namespace corvantix::mcp {

// The OAuth HTTP client shared by every McpOAuth of the process: 30 s for
// each whole exchange, no cookie jar.
std::shared_ptr<base::HttpClient> OAuthHttpClient();
// The client of token requests: as OAuthHttpClient, but it follows no
// redirect, so the form (with a client secret) goes to the configured
// endpoint only; a redirect answer fails as an HTTP status.
std::shared_ptr<base::HttpClient> OAuthTokenHttpClient();

// True when the token expires within 10 s of `now` (never for the zero
// ExpiresAt).
bool TokenExpired(const Token& t, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The authorization state of one remote server connection.
class McpOAuth {
 public:
  using Clock = std::chrono::system_clock;

  // `cfg` copied; `store` null: a MemoryTokenStore of its own; `hc` null:
  // OAuthHttpClient().
  McpOAuth(McpAuthConfig cfg, std::shared_ptr<TokenStore> store, OpenURLFunc openURL, WaitForFunc waitFor,
           std::shared_ptr<base::HttpClient> hc = nullptr);
  McpOAuth(const McpOAuth&) = delete;
  McpOAuth& operator=(const McpOAuth&) = delete;

  // ---- for the HTTP clients ----

  // Sets "Authorization: Bearer <token>" on `headers` (replacing any such
  // header already there) when Bearer gives a token; returns the token sent,
  // "" when none.
  std::string Authorize(const base::Context& ctx, const std::string& serverURL, base::HttpHeaders* headers);
  // For an answer to a request to `serverURL` that carried `sentToken`:
  // false when it is no challenge (a status other than 401/403, or no
  // WWW-Authenticate header): handle it as an ordinary answer; true when
  // the challenge is settled and the request should be sent again; the
  // challenge's error otherwise (an McpAuthPending one when the host must
  // answer a paused authorization).
  base::Result<bool> OnUnauthorized(const base::Context& ctx, const std::string& serverURL, int status,
                                    const base::HttpHeaders& headers, const std::string& sentToken);
  // Sends `req` to `serverURL` with Authorize, settling at most 3
  // challenges; a fourth 401 or 403 with a challenge fails with
  // "authorization failed: HTTP <status> after 4 attempts".
  base::Result<base::HttpResponse> DoAuthorized(const base::Context& ctx, base::HttpClient& http,
                                                const std::string& serverURL, base::HttpRequest req);

  // ---- tokens and discovery ----

  // The access token to send to `serverURL`, "" for none (no token, no
  // issuer learnt yet or another one, a failed refresh, plain http to a
  // host that is not loopback). Refreshes under authMu when it is about to
  // expire. Never fails.
  std::string Bearer(const base::Context& ctx, const std::string& serverURL);
  // Refreshes `t` at its issuer's token endpoint and saves the new token
  // (keeping the old refresh token when none comes back); on failure the
  // stored token is deleted.
  base::Error Refresh(const base::Context& ctx, const Token& t);
  // POSTs `form` (changed as the client authentication needs) to the token
  // endpoint and reads the new token.
  base::Result<Token> TokenRequest(const base::Context& ctx, const std::string& endpoint, FormFields form,
                                   const std::string& issuer, const std::string& resource,
                                   const std::string& clientID, const std::vector<std::string>& scopes);
  // The protected resource metadata of `serverURL` (RFC 9728): from
  // `metadataURL` when given, else from the well-known locations; its
  // "resource" must equal serverURL byte for byte.
  base::Result<base::Json> FetchPRM(const base::Context& ctx, const std::string& serverURL,
                                    const std::string& metadataURL);
  // The authorization server metadata of `issuer` (RFC 8414, then OpenID
  // Connect discovery); its "issuer" must equal `issuer` byte for byte.
  base::Result<base::Json> DiscoverAS(const base::Context& ctx, const std::string& issuer);
  // GETs `url` and reads one JSON value of at most 1 MiB into *target;
  // a status other than 200 fails with "GET <url>: HTTP <status>".
  base::Error GetJSON(const base::Context& ctx, const std::string& url, base::Json* target);

  // ---- the authorization flow (auth_flow.cc) ----

  // Settles a 401/403 answer whose WWW-Authenticate value is `header`:
  // no error means send the request again; McpAuthPending means the host
  // must answer; anything else is final for the request.
  base::Error Challenge(const base::Context& ctx, const std::string& serverURL, int status,
                        const std::string& header, const std::string& sentToken);
  // The redirect mode of the configuration: pause ("auth.redirectUri is
  // required for pause mode") or a loopback listener.
  base::Result<std::unique_ptr<McpAuthSession>> Begin();
  // Finishes the paused authorization `id` with the browser's callback URL.
  base::Error Resume(const base::Context& ctx, const std::string& id, const std::string& callbackURL);
  // Checks the callback (iss, state, error), exchanges the code and saves
  // the token.
  base::Error Complete(const base::Context& ctx, const McpAuthFlow& flow, const std::string& callbackURL);

  // The configuration copy and the store in use.
  const McpAuthConfig& Config() const { return cfg_; }
  std::shared_ptr<TokenStore> Store() const { return store_; }

  // For tests: the clock that expiry is measured with, and the loopback
  // wait limit.
  void SetClock(std::function<Clock::time_point()> now) { now_ = std::move(now); }
  void SetLoopbackWait(std::chrono::milliseconds d) { loopbackWait_ = d; }

 private:
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  std::string recordedIssuer(const std::string& serverURL);
  bool expired(const Token& t) const { return TokenExpired(t, now()); }

  McpAuthConfig cfg_;                          // the server's auth record (or all empty)
  std::shared_ptr<TokenStore> store_;          // where tokens live
  OpenURLFunc openURL_;                        // browser opener; may be empty
  WaitForFunc waitFor_;                        // the host's answerer; may be empty
  std::shared_ptr<base::HttpClient> tokenHc_;  // token requests: follows no redirect
  std::shared_ptr<base::HttpClient> hc_;       // metadata requests
  std::mutex mu_;                              // guards issuer_ and flows_
  std::mutex authMu_;                          // serialises challenges and expiry refreshes
  std::map<std::string, std::string> issuer_;  // server URL -> issuer learnt in this process
  std::map<std::string, McpAuthFlow> flows_;   // pending authorization id -> paused flow
  std::function<Clock::time_point()> now_;     // test clock; empty: the system clock
  std::chrono::milliseconds loopbackWait_{kLoopbackWait};  // loopback Wait limit
};

// The state of one remote server: `cfg` may be null (no auth record);
// `store` null makes a MemoryTokenStore of its own.
std::shared_ptr<McpOAuth> NewMcpOAuth(const McpAuthConfig* cfg, std::shared_ptr<TokenStore> store,
                                      OpenURLFunc openURL, WaitForFunc waitFor);

}  // namespace corvantix::mcp
