/*
 * Runs an OAuth authorization code flow with PKCE for a server that refused a request, from the
 * challenge to a stored token. Challenge leaves early when a stored or refreshed token will do;
 * otherwise it discovers the authorization server, builds the request and waits on a session for
 * the redirect. A paused session parks the flow in flows_ under the request's ID, where Resume
 * picks it up. Both paths end in Complete, which checks the redirect and trades the code for a
 * token. Challenge holds authMu_ throughout, but mu_ only briefly around issuer_ and flows_.
 */
#include "corvantix/mcp/auth_flow.h"

#include <time.h>

#include <algorithm>

#include "base/http/http_server.h"
#include "base/os/platform.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "corvantix/mcp/oauth.h"

namespace corvantix::mcp {

const base::Error& ErrAuthPaused() {
  // One static object for the whole process, because Challenge recognises a pause by identity; a
  // new error with the same text would not match.
  static const base::Error e = base::Error::New("authorization paused");
  return e;
}

base::Result<std::string> PauseSession::Wait(const base::Context&, const Request& req) {
  // With no host to ask, this error makes Challenge park the flow for a later Resume instead of
  // failing it.
  if (!waitFor_) return ErrAuthPaused();
  base::Result<Answer> a = waitFor_(req);
  if (!a.ok()) return a.error();
  return CallbackFromAnswer(*a);
}

base::Result<std::string> CallbackFromAnswer(const Answer& answer) {
  if (!answer.Ok) {
    return base::Error::Format("authorization denied: {}", answer.Reason.empty() ? "cancelled" : answer.Reason);
  }
  const base::Json* cb = MetadataMember(answer.Data, "callbackUrl");
  // The order matters: the pointer is tested before it is followed, and the type before the value
  // is read as a string.
  if (cb == nullptr || !cb->is_string() || cb->get<std::string>().empty()) {
    return base::Error::New("authorization answer has no callbackUrl");
  }
  return cb->get<std::string>();
}

bool OpenableURL(const std::string& url) {
  base::Result<OAuthURL> u = ParseURL(url);
  return u.ok() && (u->scheme == "http" || u->scheme == "https");
}

base::Error OpenBrowser(const std::string& url) {
  if (!OpenableURL(url)) return base::Error::New("refusing to open a URL that is not http(s)");
  return base::Platform::Default()->OpenURL(url);
}

namespace {

// RFC 3339 in UTC with whole seconds: 2026-11-21T10:10:00Z.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  tm utc{};
  gmtime_r(&secs, &utc);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// How long an authorization may take from its start.
constexpr std::chrono::minutes kFlowLife{10};

}  // namespace

base::Result<std::unique_ptr<McpAuthSession>> McpOAuth::Begin() {
  // Only the exact text "pause" selects the pause mode; any other value, the empty one included,
  // starts the loopback listener. A pause needs a configured URI because no listener exists to
  // supply one.
  if (cfg_.Mode == "pause") {
    if (cfg_.RedirectURI.empty()) return base::Error::New("auth.redirectUri is required for pause mode");
    return std::unique_ptr<McpAuthSession>(std::make_unique<PauseSession>(cfg_.RedirectURI, waitFor_));
  }
  base::Result<std::unique_ptr<LoopbackSession>> s = StartLoopback(cfg_.RedirectURI, openURL_, loopbackWait_);
  if (!s.ok()) return s.error();
  return std::unique_ptr<McpAuthSession>(std::move(*s));
}

base::Error McpOAuth::Challenge(const base::Context& ctx, const std::string& serverURL, int status,
                                const std::string& header, const std::string& sentToken) {
  // Held even while the user is being waited for, so challenges run one at a time and a later one
  // can use the token an earlier one obtained.
  std::lock_guard<std::mutex> auth(authMu_);
  if (!BearerAllowed(serverURL)) {
    return base::Error::Format("refusing to authorize {}: a bearer token must not cross the network over plain http",
                               serverURL);
  }
  std::map<std::string, std::string> ch = ParseBearerChallenge(header);
  auto param = [&](const char* name) {
    auto it = ch.find(name);
    return it == ch.end() ? std::string() : it->second;
  };
  std::shared_ptr<const Token> tok = store_->Load(serverURL);
  std::string iss = recordedIssuer(serverURL);

  // Example: two requests carrying token A are both refused. The first challenge stores B; the
  // second then finds B, which differs from A, and returns at once without a second browser
  // window.
  if (tok && !iss.empty() && tok->Issuer == iss && tok->AccessToken != sentToken && !expired(*tok)) return {};
  // "invalid_token" speaks of the token the request carried: one that
  // carried none (its issuer not yet learnt) says nothing about the stored
  // one, and refreshing it would not make it sendable.
  if (status == 401 && tok && !tok->RefreshToken.empty() && param("error") == "invalid_token" && !sentToken.empty()) {
    if (!Refresh(ctx, *tok)) return {};
    tok = nullptr;  // the refresh deleted it: go on as if none was stored
  }
  // A new token can only cure a 403 that asks for more scope; any other one, also one that names
  // no error, ends here.
  if (status == 403 && param("error") != "insufficient_scope") {
    return base::Error::Format("forbidden: {}", param("error"));
  }

  base::Result<base::Json> prm = FetchPRM(ctx, serverURL, param("resource_metadata"));
  if (!prm.ok()) return prm.error();
  ResourceMetadata rm = ReadResourceMetadata(*prm);
  if (!rm.listsServers) return base::Error::New("PRM lists no authorization_servers");
  std::string asURL = rm.authServer;
  if (!SecureEndpoint(asURL, cfg_.AllowHTTP)) return base::Error::New("authorization server must use https");

  base::Result<base::Json> meta = DiscoverAS(ctx, asURL);
  if (!meta.ok()) return meta.error();
  ServerMetadata sm = ReadServerMetadata(*meta);
  // Without S256 support there is no assurance that the server ties the code to the verifier, so
  // the flow stops before the user is involved.
  if (!sm.s256) return base::Error::New("authorization server does not advertise PKCE S256; refusing");
  {
    // The issuer is recorded before the flow has succeeded, since the early exits here and in
    // later challenges compare a stored token's issuer with it. The block drops mu_ before the
    // long wait below.
    std::lock_guard<std::mutex> lk(mu_);
    issuer_[serverURL] = asURL;
  }
  // A stored token of the discovered issuer may be sent now; servers that
  // answer a request without a token with "invalid_token" are no exception.
  if (status == 401 && tok && tok->Issuer == asURL && (param("error").empty() || sentToken.empty()) &&
      tok->AccessToken != sentToken) {
    return {};
  }

  // The challenge's scopes win over those of the resource metadata. On a 403 the old token's
  // scopes are added, so that the new token does not lose rights: a challenge for "write" with a
  // stored "read" requests "write read".
  std::vector<std::string> scopes = base::Fields(param("scope"));
  if (scopes.empty()) scopes = rm.scopes;
  if (status == 403 && tok) {
    for (const std::string& s : tok->Scopes) {
      if (std::find(scopes.begin(), scopes.end(), s) == scopes.end()) scopes.push_back(s);
    }
  }

  std::string clientID;
  bool cimdSupported = sm.clientMetadataDocs;
  // The id registered for this issuer comes first, then the general one, then the metadata URL if
  // the server supports it. An entry with an empty id still ends the search and leads to the error
  // below.
  if (auto it = cfg_.ClientIDs.find(asURL); it != cfg_.ClientIDs.end()) {
    clientID = it->second;
  } else if (!cfg_.ClientID.empty()) {
    clientID = cfg_.ClientID;
  } else if (!cfg_.ClientMetadataURL.empty() && cimdSupported) {
    clientID = cfg_.ClientMetadataURL;
  }
  if (clientID.empty()) {
    return base::Error::Format(
        "no client identity for {}: {} and no client id is configured — register an app with {} and set "
        "auth.clientId (dynamic client registration is not supported)",
        asURL, cimdSupported ? "auth.clientMetadataUrl is not set" : "it does not support Client ID Metadata Documents",
        asURL);
  }

  const std::string& authEndpoint = sm.authorizationEndpoint;
  const std::string& tokenEndpoint = sm.tokenEndpoint;
  // The endpoints come from the metadata and may lie on other hosts than the issuer, so its own
  // check does not cover them.
  if (!SecureEndpoint(authEndpoint, cfg_.AllowHTTP)) return base::Error::New("authorization endpoint must use https");
  if (!SecureEndpoint(tokenEndpoint, cfg_.AllowHTTP)) return base::Error::New("token endpoint must use https");

  // The session must begin before the request is built: a loopback session knows its redirect URI
  // only once its port is bound.
  base::Result<std::unique_ptr<McpAuthSession>> session = Begin();
  if (!session.ok()) return session.error();
  // 32 random bytes at 6 bits a character give 43 characters, the shortest verifier PKCE allows;
  // 16 bytes give the 22 of the state.
  base::Result<std::string> verifier = OAuthRand(32);
  base::Result<std::string> state = OAuthRand(16);
  base::Result<std::string> id = OAuthRand(12);
  if (!verifier.ok()) return verifier.error();
  if (!state.ok()) return state.error();
  if (!id.ok()) return id.error();
  // The flow carries all that Complete needs, because Resume may run long after this call and its
  // locals are gone.
  McpAuthFlow flow;
  flow.resource = serverURL;
  flow.issuer = asURL;
  flow.clientID = clientID;
  flow.redirect = (*session)->RedirectURI();
  flow.verifier = *verifier;
  flow.state = *state;
  flow.tokenEndpoint = tokenEndpoint;
  flow.issSupported = sm.issParameter;
  flow.scopes = scopes;
  flow.expires = now() + kFlowLife;

  // Only the hash of the verifier goes through the browser; the verifier itself stays in the flow
  // until the token request.
  FormFields q{{"client_id", {clientID}},
               {"code_challenge", {PkceChallenge(flow.verifier)}},
               {"code_challenge_method", {"S256"}},
               {"redirect_uri", {flow.redirect}},
               {"resource", {serverURL}},
               {"response_type", {"code"}},
               {"state", {flow.state}}};
  if (!scopes.empty()) q["scope"] = {base::Join(scopes, " ")};
  Request req;
  req.ID = "auth-" + *id;
  req.Kind = "authorization";
  req.Prompt = "Authorize access to " + serverURL;
  req.URL = authEndpoint + "?" + EncodeForm(q);
  req.ExpiresAt = rfc3339(flow.expires);

  base::Result<std::string> callback = (*session)->Wait(ctx, req);
  // Parking also sweeps out flows past their time, so abandoned ones do not pile up. The host gets
  // the request in the error and passes its ID to Resume. This path skips Close, which does
  // nothing for a PauseSession.
  if (!callback.ok() && callback.error().Is(ErrAuthPaused())) {
    std::lock_guard<std::mutex> lk(mu_);
    Clock::time_point t = now();
    for (auto it = flows_.begin(); it != flows_.end();) {
      it = t > it->second.expires ? flows_.erase(it) : std::next(it);
    }
    flows_[req.ID] = flow;
    return base::Error::Make<McpAuthPending>(req);
  }
  (*session)->Close();
  if (!callback.ok()) return callback.error();
  return Complete(ctx, flow, *callback);
}

base::Error McpOAuth::Resume(const base::Context& ctx, const std::string& id, const std::string& callbackURL) {
  McpAuthFlow flow;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = flows_.find(id);
    if (it == flows_.end()) return base::Error::Format("unknown pending authorization {}", base::Quote(id));
    // The flow is taken out before it is tried, so an ID works once: a second Resume finds
    // nothing, even if the first one failed.
    flow = std::move(it->second);
    flows_.erase(it);
  }
  // Expired flows are swept only when another is parked, so this one needs its own test: begun at
  // 10:00, it is refused at 10:11.
  if (now() > flow.expires) return base::Error::New("pending authorization expired");
  return Complete(ctx, flow, callbackURL);
}

base::Error McpOAuth::Complete(const base::Context& ctx, const McpAuthFlow& flow, const std::string& callbackURL) {
  base::Result<OAuthURL> u = ParseURL(callbackURL);
  if (!u.ok()) return base::Error::New("authorization callback URL is malformed");
  base::FormValues q = base::ParseQuery(u->rawQuery);
  // An issuer in the redirect is compared even if the server never announced one; a missing one is
  // an error only if it did. This comes before the code is sent anywhere, so a code from another
  // issuer never reaches this token endpoint.
  if (q.Has("iss")) {
    if (q.Get("iss") != flow.issuer) {
      return base::Error::New("authorization response iss mismatch (possible mix-up attack)");
    }
  } else if (flow.issSupported) {
    return base::Error::New("authorization response missing iss");
  }
  // The state ties the redirect to this flow, and is checked before the "error" parameter so that
  // a stray redirect is not reported as a denial.
  if (!base::ConstantTimeEqual(q.Get("state"), flow.state)) {
    return base::Error::New("authorization response state mismatch");
  }
  if (std::string err = q.Get("error"); !err.empty()) return base::Error::Format("authorization denied: {}", err);
  // The redirect URI and client id must repeat those of the authorization request, or the server
  // rejects the code; hence they come from the flow, not from the present configuration.
  FormFields form{{"grant_type", {"authorization_code"}}, {"code", {q.Get("code")}},
                  {"redirect_uri", {flow.redirect}},      {"client_id", {flow.clientID}},
                  {"code_verifier", {flow.verifier}},     {"resource", {flow.resource}}};
  base::Result<Token> t =
      TokenRequest(ctx, flow.tokenEndpoint, std::move(form), flow.issuer, flow.resource, flow.clientID, flow.scopes);
  if (!t.ok()) return t.error();
  // Saved under the server URL, the same key Challenge loads by.
  store_->Save(flow.resource, std::make_shared<const Token>(std::move(*t)));
  return {};
}

}  // namespace corvantix::mcp
