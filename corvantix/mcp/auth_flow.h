// The interactive part of MCP authorization: one authorization in progress
// (`McpAuthFlow`), the two ways the browser's redirect comes back
// (`McpAuthSession`: the loopback listener of auth_loopback.h, or
// `PauseSession`, where the host answers a paused `Request`), and the error
// that carries a paused authorization to the host (`McpAuthPending`).
//
// The flow itself (challenge, resume, code exchange) is run by `McpOAuth`
// (corvantix/mcp/oauth.h).
//
// Thread-safety: a session belongs to the one challenge that began it; the
// records are plain values.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "corvantix/records.h"

namespace corvantix::mcp {

// Opens an authorization URL for the user (a browser); may be empty.
using OpenURLFunc = std::function<base::Error(const std::string& url)>;
// Asks the host to answer a pending request; may be empty.
using WaitForFunc = std::function<base::Result<Answer>(const Request&)>;

// One authorization in progress.
struct McpAuthFlow {
  std::string resource;                           // the MCP server URL, as configured
  std::string issuer;                             // the authorization server's issuer URL
  std::string clientID;                           // the client id chosen for this issuer
  std::string redirect;                           // the redirect URI sent in the authorization request
  std::string verifier;                           // PKCE code verifier, 43 characters
  std::string state;                              // 22 characters
  std::string tokenEndpoint;                      // the metadata's "token_endpoint"
  bool issSupported = false;                      // the server sends "iss" in its redirect
  std::vector<std::string> scopes;                // the scopes requested
  std::chrono::system_clock::time_point expires;  // creation plus 10 minutes
};

// A redirect mode: how the browser's redirect comes back.
class McpAuthSession {
 public:
  virtual ~McpAuthSession() = default;
  // Releases what the session holds (idempotent).
  virtual void Close() = 0;
  // The redirect URI to send in the authorization request.
  virtual std::string RedirectURI() const = 0;
  // Shows `req` to the user and waits for the full URL the browser was
  // redirected to, query included.
  virtual base::Result<std::string> Wait(const base::Context& ctx, const Request& req) = 0;
};

// The error a pause session's Wait returns when nobody waits for the host:
// "authorization paused". Recognised by identity (Is).
const base::Error& ErrAuthPaused();

// The pause mode: the host receives the redirect at its own URI and hands
// it back as the Answer to the authorization Request.
class PauseSession : public McpAuthSession {
 public:
  PauseSession(std::string redirect, WaitForFunc waitFor)
      : redirect_(std::move(redirect)), waitFor_(std::move(waitFor)) {}
  void Close() override {}
  std::string RedirectURI() const override { return redirect_; }
  // Without waitFor: ErrAuthPaused(). With it: waits for the host's answer
  // (no time limit of its own) and reads the callback URL from it.
  base::Result<std::string> Wait(const base::Context& ctx, const Request& req) override;

 private:
  std::string redirect_;  // the configured redirect URI
  WaitForFunc waitFor_;   // asks the host; may be empty
};

// The typed detail of a paused authorization; its text is
// "authorization pending: " + the request's Prompt. Find it with
// `err.As<McpAuthPending>()` anywhere in a chain.
class McpAuthPending : public base::ErrorDetail {
 public:
  explicit McpAuthPending(Request r) : request(std::move(r)) {}
  std::string Text() const override { return "authorization pending: " + request.Prompt; }

  Request request;  // the pending authorization request for the host
};

// The callback URL of a host's answer: Data "callbackUrl" when Ok ("authorization
// answer has no callbackUrl" when it is missing, not a text or empty);
// "authorization denied: <Reason or cancelled>" when not Ok.
base::Result<std::string> CallbackFromAnswer(const Answer& answer);

// Opens `url` in the system's browser through the platform (an argument
// list, never a shell); refuses anything but an http(s) URL.
base::Error OpenBrowser(const std::string& url);

// Whether `url` is one a browser opener may be given: http:// or https://.
bool OpenableURL(const std::string& url);

}  // namespace corvantix::mcp
