/*
 * Sends requests to a server with an OAuth bearer token and deals with a 401 or 403 that carries a
 * challenge. DoAuthorized drives it: Authorize attaches the token Bearer finds, and a challenged
 * answer goes through OnUnauthorized to Challenge before the request is sent again. Tokens sit in
 * the store under the server URL and are used only with an issuer recorded for that URL in
 * issuer_, which mu_ guards. When one has expired, Bearer takes authMu_ and calls Refresh, which
 * finds the token endpoint with DiscoverAS and leaves the exchange to TokenRequest.
 */
#include "corvantix/mcp/oauth.h"

#include <utility>

#include "base/base64.h"
#include "base/http/http_server.h"
#include "base/strings.h"

namespace corvantix::mcp {

namespace {

// Metadata documents and token answers are read up to this many bytes.
constexpr size_t kBodyCap = size_t{1} << 20;

// Up to `cap` bytes of the body; a read error just ends it.
std::string readCapped(base::HttpStream& s, size_t cap) {
  std::string out;
  char buf[16384];
  // The read size shrinks near the cap, so the result never exceeds it: with a cap of 1048576 and
  // 1040384 bytes held, the next read asks for at most 8192.
  while (out.size() < cap) {
    base::Result<size_t> n = s.Read(buf, std::min(sizeof buf, cap - out.size()));
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// The HTTP client's failure without its outer link naming the URL.
base::Error innerCause(const base::Error& e) {
  base::Error c = e.cause();
  return c ? c : e;
}

// The origin ("scheme://host") and the path without one trailing "/".
struct originPath {
  std::string origin;  // scheme + "://" + host (with port)
  std::string path;    // the path, one trailing "/" removed
};
base::Result<originPath> splitOrigin(const std::string& url) {
  base::Result<OAuthURL> u = ParseURL(url);
  if (!u.ok()) return u.error();
  originPath o;
  o.origin = u->scheme + "://" + u->host;
  o.path = u->path;
  // "/mcp/" becomes "/mcp" and "/" becomes "", so the callers' test for an empty path covers a
  // bare host with or without the slash.
  if (!o.path.empty() && o.path.back() == '/') o.path.pop_back();
  return o;
}

// A JSON value in Go's generic %v form, as the mismatch errors show it.
std::string genericValue(const base::Json* v) {
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  return base::Marshal(*v);
}

}  // namespace

namespace {

// An OAuth client: 30 s for each whole exchange, no cookie jar.
std::shared_ptr<base::HttpClient> newOAuthClient(bool followRedirects) {
  base::HttpClientOptions o;
  o.Timeout = std::chrono::seconds(30);
  o.FollowRedirects = followRedirects;
  return std::make_shared<base::HttpClient>(o);
}

}  // namespace

std::shared_ptr<base::HttpClient> OAuthHttpClient() {
  static const std::shared_ptr<base::HttpClient> hc = newOAuthClient(true);
  return hc;
}

std::shared_ptr<base::HttpClient> OAuthTokenHttpClient() {
  // A 307 or 308 would resend the form, client secret included, wherever
  // the token endpoint points (plain http or another host): follow none.
  static const std::shared_ptr<base::HttpClient> hc = newOAuthClient(false);
  return hc;
}

bool TokenExpired(const Token& t, std::chrono::system_clock::time_point now) {
  // An unset ExpiresAt means the lifetime is unknown, and such a token never expires here.
  if (t.ExpiresAt == std::chrono::system_clock::time_point{}) return false;
  // The ten seconds keep a token from lapsing on its way to the server: one that ends at 12:00:00
  // still counts as good at 11:59:50 and as expired right after.
  return now > t.ExpiresAt - std::chrono::seconds(10);
}

// A given `hc` serves both roles, so its own redirect setting then applies to token requests too.
// tokenHc_ has to be initialized before hc_, which moves the pointer away; the declaration order
// in the class decides that, not the order written here.
McpOAuth::McpOAuth(McpAuthConfig cfg, std::shared_ptr<TokenStore> store, OpenURLFunc openURL, WaitForFunc waitFor,
                   std::shared_ptr<base::HttpClient> hc)
    : cfg_(std::move(cfg)),
      store_(store ? std::move(store) : std::make_shared<MemoryTokenStore>()),
      openURL_(std::move(openURL)),
      waitFor_(std::move(waitFor)),
      tokenHc_(hc ? hc : OAuthTokenHttpClient()),
      hc_(hc ? std::move(hc) : OAuthHttpClient()) {}

std::shared_ptr<McpOAuth> NewMcpOAuth(const McpAuthConfig* cfg, std::shared_ptr<TokenStore> store,
                                      OpenURLFunc openURL, WaitForFunc waitFor) {
  return std::make_shared<McpOAuth>(cfg ? *cfg : McpAuthConfig{}, std::move(store), std::move(openURL),
                                    std::move(waitFor));
}

std::string McpOAuth::recordedIssuer(const std::string& serverURL) {
  // The issuer is copied out under the lock, so mu_ is not held during the store and network work
  // that follows in Bearer.
  std::lock_guard<std::mutex> lk(mu_);
  auto it = issuer_.find(serverURL);
  return it == issuer_.end() ? std::string() : it->second;
}

std::string McpOAuth::Bearer(const base::Context& ctx, const std::string& serverURL) {
  if (!BearerAllowed(serverURL)) return "";
  std::string iss = recordedIssuer(serverURL);
  std::shared_ptr<const Token> tok = store_->Load(serverURL);
  // A stored token alone is not enough: without a recorded issuer, or with a different one, the
  // request goes out with no token.
  if (!tok || iss.empty() || tok->Issuer != iss) return "";
  if (expired(*tok)) {
    std::lock_guard<std::mutex> auth(authMu_);
    // Another call may have renewed the token while this one waited for authMu_, so it is loaded
    // and tested again. Without that, each waiting call would spend a refresh of its own, perhaps
    // with a refresh token that has already been replaced.
    tok = store_->Load(serverURL);
    if (!tok) return "";
    if (expired(*tok)) {
      if (Refresh(ctx, *tok)) return "";
      tok = store_->Load(serverURL);
      if (!tok) return "";
    }
  }
  return tok->AccessToken;
}

// Renews `t` and saves the result under t.Resource, while Bearer loads by server URL, so the two
// must be the same string for the new token to be found.
base::Error McpOAuth::Refresh(const base::Context& ctx, const Token& t) {
  if (t.RefreshToken.empty()) return base::Error::New("no refresh token");
  base::Result<base::Json> meta = DiscoverAS(ctx, t.Issuer);
  if (!meta.ok()) return meta.error();
  std::string endpoint = MetadataString(*meta, "token_endpoint");
  FormFields form{{"grant_type", {"refresh_token"}}, {"refresh_token", {t.RefreshToken}}, {"client_id", {t.ClientID}}};
  if (!cfg_.OmitRefreshResource) form["resource"] = {t.Resource};
  base::Result<Token> fresh = TokenRequest(ctx, endpoint, std::move(form), t.Issuer, t.Resource, t.ClientID, t.Scopes);
  if (!fresh.ok()) {
    // A failed exchange drops the token, so later calls find none instead of repeating the
    // refresh. The earlier failures in this method, such as missing metadata, leave it stored.
    store_->Delete(t.Resource);
    return fresh.error();
  }
  // The answer to a refresh may leave out the refresh token; the old one is kept then, or the next
  // expiry could not be renewed.
  if (fresh->RefreshToken.empty()) fresh->RefreshToken = t.RefreshToken;
  store_->Save(t.Resource, std::make_shared<const Token>(std::move(*fresh)));
  return {};
}

base::Result<Token> McpOAuth::TokenRequest(const base::Context& ctx, const std::string& endpoint, FormFields form,
                                           const std::string& issuer, const std::string& resource,
                                           const std::string& clientID, const std::vector<std::string>& scopes) {
  base::Result<OAuthURL> u = ParseURL(endpoint);
  if (!u.ok() || (u->scheme != "http" && u->scheme != "https")) return base::Error::New("token endpoint: bad URL");
  if (!SecureEndpoint(endpoint, cfg_.AllowHTTP)) return base::Error::New("token endpoint must use https");
  // With "none" the client is named only by "client_id" in the form. That applies when no secret
  // is configured, and also when the client ID is the metadata URL, even if a secret is set.
  std::string method = "none";
  if (clientID != cfg_.ClientMetadataURL && !cfg_.ClientSecret.empty()) {
    method = cfg_.TokenAuthMethod.empty() ? "client_secret_basic" : cfg_.TokenAuthMethod;
  }
  base::HttpRequest req;
  req.Method = "POST";
  req.URL = endpoint;
  if (method == "client_secret_post") {
    form["client_secret"] = {cfg_.ClientSecret};
  } else if (method == "client_secret_basic") {
    // The ID travels in the header here, so it leaves the form. Both parts are escaped before
    // joining because a colon separates them: an ID "a:b" becomes "a%3Ab" and cannot be split in
    // the wrong place.
    form.erase("client_id");
    std::string cred = base::QueryEscape(clientID) + ":" + base::QueryEscape(cfg_.ClientSecret);
    req.Headers.Set("Authorization", "Basic " + base::Base64Encode(cred));
  }
  req.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.Headers.Set("Accept", "application/json");
  req.Body = EncodeForm(form);
  base::Result<std::unique_ptr<base::HttpStream>> s = tokenHc_->Open(ctx, req);
  if (!s.ok()) return base::Error::Wrap("token endpoint", innerCause(s.error()));
  std::unique_ptr<base::HttpStream> stream = std::move(*s);
  std::string body = readCapped(*stream, kBodyCap);
  int status = stream->Status();
  std::string contentType = stream->Headers().Get("Content-Type");
  stream->Close();
  base::Result<TokenResponse> tr = ParseTokenResponse(body, contentType);
  // A 200 without an access token fails as well. The message carries the parsed error code, as in
  // "token endpoint: HTTP 400 invalid_grant", and ends after the status when the body did not
  // parse.
  if (!tr.ok() || status != 200 || tr->access_token.empty()) {
    return base::Error::Format("token endpoint: HTTP {} {}", status, tr.ok() ? tr->error : "");
  }
  Token t;
  t.AccessToken = tr->access_token;
  t.RefreshToken = tr->refresh_token;
  t.Issuer = issuer;
  t.Resource = resource;
  t.ClientID = clientID;
  t.Scopes = scopes;
  // Granted scopes replace the requested ones: "read write" gives two entries, and an empty value
  // keeps what was asked for.
  if (!tr->scope.empty()) t.Scopes = base::Fields(tr->scope);
  // A lifetime of zero or less leaves ExpiresAt unset, which TokenExpired takes as no expiry.
  if (tr->expires_in > 0) t.ExpiresAt = now() + std::chrono::seconds(tr->expires_in);
  return t;
}

// `target` is written only once a 200 answer has parsed, so it keeps its earlier value on an
// error.
base::Error McpOAuth::GetJSON(const base::Context& ctx, const std::string& url, base::Json* target) {
  base::HttpRequest req;
  req.URL = url;
  base::Result<std::unique_ptr<base::HttpStream>> s = hc_->Open(ctx, req);
  if (!s.ok()) return s.error();
  std::unique_ptr<base::HttpStream> stream = std::move(*s);
  int status = stream->Status();
  if (status != 200) {
    stream->Close();
    return base::Error::Format("GET {}: HTTP {}", url, status);
  }
  std::string body = readCapped(*stream, kBodyCap);
  stream->Close();
  base::Result<base::Json> j = base::Parse(body);
  if (!j.ok()) return j.error();
  *target = std::move(*j);
  return {};
}

base::Result<base::Json> McpOAuth::FetchPRM(const base::Context& ctx, const std::string& serverURL,
                                            const std::string& metadataURL) {
  std::vector<std::string> candidates;
  if (!metadataURL.empty()) {
    candidates.push_back(metadataURL);
  } else {
    base::Result<originPath> o = splitOrigin(serverURL);
    if (!o.ok()) return o.error();
    std::string base = o->origin + "/.well-known/oauth-protected-resource";
    // The path goes behind the well-known part: for "/mcp" the first try ends in
    // "oauth-protected-resource/mcp", the second in "oauth-protected-resource".
    if (!o->path.empty()) candidates.push_back(base + o->path);
    candidates.push_back(base);
  }
  base::Error last;
  for (const std::string& c : candidates) {
    base::Json doc;
    if (base::Error e = GetJSON(ctx, c, &doc)) {
      last = e;
      continue;
    }
    const base::Json* res = MetadataMember(doc, "resource");
    // The first document that can be fetched and parsed settles the matter: a mismatch is an
    // error, not a reason to try the next candidate. The comparison is exact, so "/mcp/" and
    // "/mcp" differ.
    if (res != nullptr && res->is_string() && res->get<std::string>() == serverURL) return doc;
    return base::Error::Format("PRM resource {} does not match {}", genericValue(res), serverURL);
  }
  return base::Error::Wrap("protected resource metadata", last);
}

base::Result<base::Json> McpOAuth::DiscoverAS(const base::Context& ctx, const std::string& issuer) {
  base::Result<originPath> o = splitOrigin(issuer);
  if (!o.ok()) return o.error();
  std::vector<std::string> candidates;
  if (o->path.empty()) {
    candidates = {o->origin + "/.well-known/oauth-authorization-server", o->origin + "/.well-known/openid-configuration"};
  } else {
    // The first two put the issuer's path behind the well-known part, the last one in front of it;
    // the order decides which document wins.
    candidates = {o->origin + "/.well-known/oauth-authorization-server" + o->path,
                  o->origin + "/.well-known/openid-configuration" + o->path,
                  o->origin + o->path + "/.well-known/openid-configuration"};
  }
  for (const std::string& c : candidates) {
    base::Json doc;
    if (GetJSON(ctx, c, &doc)) continue;
    const base::Json* iss = MetadataMember(doc, "issuer");
    // The document must name the very issuer that was asked for, or one issuer's metadata could
    // supply endpoints for another.
    if (iss != nullptr && iss->is_string() && iss->get<std::string>() == issuer) return doc;
    return base::Error::Format("AS metadata issuer {} != {}", genericValue(iss), issuer);
  }
  return base::Error::Format("no authorization server metadata for {}", issuer);
}

std::string McpOAuth::Authorize(const base::Context& ctx, const std::string& serverURL, base::HttpHeaders* headers) {
  std::string tok = Bearer(ctx, serverURL);
  if (!tok.empty()) headers->Set("Authorization", "Bearer " + tok);
  // The caller passes this value on as `sentToken`, so Challenge is told which token was refused;
  // "" means none was attached.
  return tok;
}

base::Result<bool> McpOAuth::OnUnauthorized(const base::Context& ctx, const std::string& serverURL, int status,
                                            const base::HttpHeaders& headers, const std::string& sentToken) {
  // False means there is no challenge to answer and the response stands; true means the request
  // may be sent again.
  if (status != 401 && status != 403) return false;
  std::string challenge = headers.Get("WWW-Authenticate");
  if (challenge.empty()) return false;
  if (base::Error e = Challenge(ctx, serverURL, status, challenge, sentToken)) return e;
  return true;
}

base::Result<base::HttpResponse> McpOAuth::DoAuthorized(const base::Context& ctx, base::HttpClient& http,
                                                        const std::string& serverURL, base::HttpRequest req) {
  constexpr int kChallenges = 3;
  const base::HttpHeaders configured = req.Headers;
  for (int attempt = 0;; attempt++) {
    // Each try starts from the configured headers. Authorize sets nothing when it has no token, so
    // a refused one from the try before would otherwise be sent again.
    req.Headers = configured;
    std::string sent = Authorize(ctx, serverURL, &req.Headers);
    base::Result<base::HttpResponse> r = http.Do(ctx, req);
    if (!r.ok()) return r.error();
    bool challenged = (r->Status == 401 || r->Status == 403) && !r->Headers.Get("WWW-Authenticate").empty();
    if (!challenged) return r;
    // Attempts 0 to 2 may each answer a challenge; a challenge on attempt 3, the fourth request,
    // ends the loop with an error.
    if (attempt == kChallenges) {
      return base::Error::Format("authorization failed: HTTP {} after {} attempts", r->Status, kChallenges + 1);
    }
    base::Result<bool> again = OnUnauthorized(ctx, serverURL, r->Status, r->Headers, sent);
    if (!again.ok()) return again.error();
  }
}

}  // namespace corvantix::mcp
