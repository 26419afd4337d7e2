// A small OAuth 2.1 authorization server with a protected resource beside
// it, written from the standards for the MCP client's tests: the
// authorization code grant with PKCE S256 only, refresh tokens, RFC 8414
// authorization server metadata, RFC 9728 protected resource metadata and
// RFC 8707 resource indicators. Consent is automatic: /authorize redirects
// straight back with a code.
//
//   oauth_server [--port N] [--issuer-path /tenant] [--resource-path /mcp]
//                [--client ID] [--secret S] [--auth-method basic|post|none]
//                [--scopes "a b"] [--expires-in N] [--upstream URL]
//
// Prints "listening on http://127.0.0.1:<port>" once it serves.
//
// Routes (B is the listening URL, I = B + issuer path):
//   GET  /.well-known/oauth-authorization-server<issuer path>  AS metadata
//   GET  /.well-known/oauth-protected-resource<resource path>  PRM
//   GET  <issuer path>/authorize      code with state and iss, by redirect
//   POST <issuer path>/token          authorization_code, refresh_token
//   any  <resource path>              200 with a valid bearer token, else
//                                     401 (403 for a missing scope) with a
//                                     bearer challenge; with --upstream, a
//                                     request with a valid token is passed
//                                     on (body, media types) to that URL and
//                                     its answer comes back as it is
//   POST /_control                    switches as a JSON object (below)
//   GET  /_log                        what was asked of it, as JSON
//
// Switches (command line --name [value], or /_control {"name": value}):
//   wrong_iss, wrong_state, no_iss (neither sends nor advertises iss),
//   drop_iss (advertises iss but leaves it out of the redirect),
//   expired_code (codes are born expired), refuse_refresh (invalid_grant),
//   keep_refresh (refresh answers carry no new refresh token), form_answers
//   (token answers as form fields), no_s256 (advertises only "plain"),
//   deny (the redirect carries error=access_denied), cimd (advertises client
//   ID metadata documents), expires_in (seconds), require_scope (a scope the
//   resource demands), challenge_scope (scope named in its challenges),
//   revoke (forget every access token now), reject_tokens (the resource
//   answers every bearer token 401 invalid_token, though it was issued).
//
// It shares no code with the client: it uses only the base libraries.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "base/os/signals.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/strings.h"

namespace {

using base::Json;
using Clock = std::chrono::system_clock;

struct Switches {
  bool wrong_iss = false;
  bool wrong_state = false;
  bool no_iss = false;
  bool drop_iss = false;
  bool expired_code = false;
  bool refuse_refresh = false;
  bool keep_refresh = false;
  bool form_answers = false;
  bool no_s256 = false;
  bool deny = false;
  bool cimd = false;
  bool reject_tokens = false;
  int64_t expires_in = 3600;
  std::string require_scope;
  std::string challenge_scope;
};

struct Code {
  std::string client, redirect, challenge, resource, scope;
  Clock::time_point expires;
};
struct Grant {
  std::string client, resource, scope;
  Clock::time_point expires;
};

std::string randomToken() {
  base::Result<std::string> b = base::RandomBytes(24);
  return b.ok() ? base::Base64UrlEncodeRaw(*b) : std::string();
}

bool loopbackRedirect(const std::string& uri) {
  for (const char* p : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
    if (uri.rfind(p, 0) == 0) return true;
  }
  return uri.rfind("https://", 0) == 0;
}

class Server {
 public:
  std::string base, issuerPath, resourcePath = "/mcp", clientID = "vendara-test", secret, method = "none";
  std::vector<std::string> scopes{"mcp:tools"};
  std::string upstream;  // where requests with a valid token go on to; "" for none
  Switches sw;

  std::string issuer() const { return base + issuerPath; }
  std::string resource() const { return base + resourcePath; }
  std::string prmURL() const { return base + "/.well-known/oauth-protected-resource" + resourcePath; }

  bool SetSwitch(const std::string& name, const Json& v) {
    auto flag = [&](bool* b) { *b = v.is_boolean() ? v.get<bool>() : true; return true; };
    if (name == "wrong_iss") return flag(&sw.wrong_iss);
    if (name == "wrong_state") return flag(&sw.wrong_state);
    if (name == "no_iss") return flag(&sw.no_iss);
    if (name == "drop_iss") return flag(&sw.drop_iss);
    if (name == "expired_code") return flag(&sw.expired_code);
    if (name == "refuse_refresh") return flag(&sw.refuse_refresh);
    if (name == "keep_refresh") return flag(&sw.keep_refresh);
    if (name == "form_answers") return flag(&sw.form_answers);
    if (name == "no_s256") return flag(&sw.no_s256);
    if (name == "deny") return flag(&sw.deny);
    if (name == "cimd") return flag(&sw.cimd);
    if (name == "reject_tokens") return flag(&sw.reject_tokens);
    if (name == "revoke") {
      access_.clear();
      return true;
    }
    if (name == "expires_in" && v.is_number_integer()) {
      sw.expires_in = v.get<int64_t>();
      return true;
    }
    if (name == "require_scope" && v.is_string()) {
      sw.require_scope = v.get<std::string>();
      return true;
    }
    if (name == "challenge_scope" && v.is_string()) {
      sw.challenge_scope = v.get<std::string>();
      return true;
    }
    return false;
  }

  void Register(base::Router& r) {
    auto must = [](base::Error e) {
      if (e) {
        std::fprintf(stderr, "oauth_server: %s\n", e.message().c_str());
        std::exit(1);
      }
    };
    must(r.Handle("GET /.well-known/oauth-authorization-server" + issuerPath, [this](base::Request&, base::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      Json m = {{"issuer", issuer()},
                {"authorization_endpoint", issuer() + "/authorize"},
                {"token_endpoint", issuer() + "/token"},
                {"response_types_supported", {"code"}},
                {"grant_types_supported", {"authorization_code", "refresh_token"}},
                {"code_challenge_methods_supported", sw.no_s256 ? Json{"plain"} : Json{"S256"}},
                {"token_endpoint_auth_methods_supported", {"client_secret_basic", "client_secret_post", "none"}},
                {"scopes_supported", scopes}};
      if (!sw.no_iss) m["authorization_response_iss_parameter_supported"] = true;
      if (sw.cimd) m["client_id_metadata_document_supported"] = true;
      res.Json(200, m);
    }));
    must(r.Handle("GET /.well-known/oauth-protected-resource" + resourcePath, [this](base::Request&, base::Response& res) {
      res.Json(200, Json{{"resource", resource()}, {"authorization_servers", {issuer()}}, {"scopes_supported", scopes}});
    }));
    must(r.Handle("GET " + issuerPath + "/authorize", [this](base::Request& req, base::Response& res) { Authorize(req, res); }));
    must(r.Handle("POST " + issuerPath + "/token", [this](base::Request& req, base::Response& res) { TokenEndpoint(req, res); }));
    must(r.Handle(resourcePath, [this](base::Request& req, base::Response& res) { Resource(req, res); }));
    must(r.Handle("POST /_control", [this](base::Request& req, base::Response& res) {
      base::Result<Json> j = req.JsonBody();
      if (!j.ok() || !j->is_object()) return res.Error(400, "want a JSON object");
      std::lock_guard<std::mutex> lk(mu_);
      for (const auto& [k, v] : j->items()) {
        if (!SetSwitch(k, v)) return res.Error(400, "unknown switch " + k);
      }
      res.Json(200, Json{{"ok", true}});
    }));
    must(r.Handle("GET /_log", [this](base::Request&, base::Response& res) {
      std::lock_guard<std::mutex> lk(mu_);
      res.Json(200, log_);
    }));
  }

 private:
  void Authorize(base::Request& req, base::Response& res) {
    std::lock_guard<std::mutex> lk(mu_);
    Json entry = Json::object();
    for (const auto& [k, v] : req.QueryValues().Items) entry[k] = v;
    log_["authorize"].push_back(entry);
    std::string redirect = req.Query("redirect_uri");
    if (req.Query("client_id") != clientID) return res.Error(400, "unknown client_id");
    if (!loopbackRedirect(redirect)) return res.Error(400, "redirect_uri must be a loopback or https URI");
    std::string sep = redirect.find('?') == std::string::npos ? "?" : "&";
    std::string iss = sw.wrong_iss ? "https://other-issuer.invalid" : issuer();
    auto back = [&](std::string query) {
      query += "&state=" + base::QueryEscape(req.Query("state") + (sw.wrong_state ? "x" : ""));
      if (!sw.no_iss && !sw.drop_iss) query += "&iss=" + base::QueryEscape(iss);
      res.Redirect(redirect + sep + query, 302);
    };
    if (req.Query("response_type") != "code") return back("error=unsupported_response_type");
    if (req.Query("code_challenge_method") != "S256" || req.Query("code_challenge").empty()) {
      return back("error=invalid_request");
    }
    if (req.Query("resource") != resource()) return back("error=invalid_target");
    if (sw.deny) return back("error=access_denied");
    std::string code = randomToken();
    Code c{clientID, redirect, req.Query("code_challenge"), req.Query("resource"), req.Query("scope"),
           Clock::now() + (sw.expired_code ? std::chrono::seconds(-1) : std::chrono::seconds(60))};
    codes_[code] = c;
    back("code=" + base::QueryEscape(code));
  }

  // The client the request authenticates as; "" with *err set when it fails.
  std::string clientOf(base::Request& req, std::string* how, std::string* err) {
    std::string id, sec;
    std::string auth = req.Header("Authorization");
    if (auth.rfind("Basic ", 0) == 0) {
      base::Result<std::string> dec = base::Base64Decode(auth.substr(6));
      size_t colon = dec.ok() ? dec->find(':') : std::string::npos;
      if (colon == std::string::npos) {
        *err = "invalid_client";
        return "";
      }
      base::FormValues f = base::ParseQuery("i=" + dec->substr(0, colon) + "&s=" + dec->substr(colon + 1));
      id = f.Get("i");
      sec = f.Get("s");
      *how = "basic";
      if (req.PostForm().Has("client_id") && req.PostFormValue("client_id") != id) {
        *err = "invalid_request";
        return "";
      }
    } else if (req.PostForm().Has("client_secret")) {
      id = req.PostFormValue("client_id");
      sec = req.PostFormValue("client_secret");
      *how = "post";
    } else {
      id = req.PostFormValue("client_id");
      *how = "none";
    }
    bool ok = id == clientID && *how == method && base::ConstantTimeEqual(sec, secret);
    if (!ok) *err = "invalid_client";
    return ok ? id : "";
  }

  void Answer(base::Response& res, int status, const Json& body) {
    res.SetHeader("Cache-Control", "no-store");
    if (!sw.form_answers) return res.Json(status, body);
    base::FormValues f;
    std::string out;
    for (const auto& [k, v] : body.items()) {
      if (!out.empty()) out += "&";
      out += k + "=" + base::QueryEscape(v.is_string() ? v.get<std::string>() : base::Marshal(v));
    }
    res.Bytes(status, "application/x-www-form-urlencoded", out);
  }

  void TokenEndpoint(base::Request& req, base::Response& res) {
    std::lock_guard<std::mutex> lk(mu_);
    if (base::Error e = req.ParseForm()) return Answer(res, 400, Json{{"error", "invalid_request"}});
    Json entry = Json::object();
    for (const auto& [k, v] : req.PostForm().Items) entry[k] = v;
    entry["_authorization"] = req.Header("Authorization");
    log_["token"].push_back(entry);
    std::string how, err;
    std::string client = clientOf(req, &how, &err);
    if (client.empty()) return Answer(res, err == "invalid_client" ? 401 : 400, Json{{"error", err}});
    std::string grant = req.PostFormValue("grant_type");
    std::string scope;
    std::string res_uri;
    if (grant == "authorization_code") {
      auto it = codes_.find(req.PostFormValue("code"));
      if (it == codes_.end()) return Answer(res, 400, Json{{"error", "invalid_grant"}});
      Code c = it->second;
      codes_.erase(it);  // one use only
      if (Clock::now() > c.expires || c.client != client || c.redirect != req.PostFormValue("redirect_uri")) {
        return Answer(res, 400, Json{{"error", "invalid_grant"}});
      }
      if (base::Base64UrlEncodeRaw(base::Sha256(req.PostFormValue("code_verifier"))) != c.challenge) {
        return Answer(res, 400, Json{{"error", "invalid_grant"}, {"error_description", "PKCE verification failed"}});
      }
      if (req.PostForm().Has("resource") && req.PostFormValue("resource") != c.resource) {
        return Answer(res, 400, Json{{"error", "invalid_target"}});
      }
      scope = c.scope;
      res_uri = c.resource;
    } else if (grant == "refresh_token") {
      if (sw.refuse_refresh) return Answer(res, 400, Json{{"error", "invalid_grant"}});
      auto it = refresh_.find(req.PostFormValue("refresh_token"));
      if (it == refresh_.end() || it->second.client != client) return Answer(res, 400, Json{{"error", "invalid_grant"}});
      if (req.PostForm().Has("resource") && req.PostFormValue("resource") != it->second.resource) {
        return Answer(res, 400, Json{{"error", "invalid_target"}});
      }
      scope = it->second.scope;
      res_uri = it->second.resource;
      if (!sw.keep_refresh) refresh_.erase(it);  // rotated
    } else {
      return Answer(res, 400, Json{{"error", "unsupported_grant_type"}});
    }
    std::string access = randomToken();
    access_[access] = Grant{client, res_uri, scope, Clock::now() + std::chrono::seconds(sw.expires_in)};
    Json out = {{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", sw.expires_in}};
    if (!scope.empty()) out["scope"] = scope;
    if (grant == "authorization_code" || !sw.keep_refresh) {
      std::string rt = randomToken();
      refresh_[rt] = Grant{client, res_uri, scope, {}};
      out["refresh_token"] = rt;
    }
    Answer(res, 200, out);
  }

  void Resource(base::Request& req, base::Response& res) {
    if (Admit(req, res) && !upstream.empty()) Forward(req, res);
  }

  // Passes a request that carries a valid token on to the upstream server.
  void Forward(base::Request& req, base::Response& res) {
    base::HttpRequest out;
    out.Method = req.Method();
    out.URL = upstream;
    out.Body = req.Body().value_or("");
    for (const char* h : {"Content-Type", "Accept", "Mcp-Method", "Mcp-Name", "MCP-Protocol-Version"}) {
      if (!req.Header(h).empty()) out.Headers.Set(h, req.Header(h));
    }
    out.Timeout = std::chrono::seconds(60);
    base::Result<base::HttpResponse> got = upstream_.Do(base::Background(), out);
    if (!got.ok()) return res.Error(502, "upstream: " + got.error().message());
    res.Bytes(got->Status, got->Headers.Get("Content-Type"), got->Body);
  }

  // Answers a request without a valid token (or with one that lacks the
  // required scope); true when it has one and the answer is still to come
  // (from the upstream; without one it is answered here).
  bool Admit(base::Request& req, base::Response& res) {
    std::lock_guard<std::mutex> lk(mu_);
    std::string auth = req.Header("Authorization");
    log_["resource"].push_back(Json{{"authorization", auth}, {"method", req.Method()}});
    std::string challenge = "Bearer resource_metadata=\"" + prmURL() + "\"";
    if (!sw.challenge_scope.empty()) challenge += ", scope=\"" + sw.challenge_scope + "\"";
    if (auth.rfind("Bearer ", 0) != 0) {
      res.SetHeader("WWW-Authenticate", challenge);
      res.Json(401, Json{{"error", "unauthorized"}});
      return false;
    }
    auto it = access_.find(auth.substr(7));
    if (sw.reject_tokens || it == access_.end() || Clock::now() > it->second.expires ||
        it->second.resource != resource()) {
      res.SetHeader("WWW-Authenticate", "Bearer error=\"invalid_token\", " + challenge.substr(7));
      res.Json(401, Json{{"error", "invalid_token"}});
      return false;
    }
    if (!sw.require_scope.empty()) {
      std::vector<std::string> granted = base::Fields(it->second.scope);
      if (std::find(granted.begin(), granted.end(), sw.require_scope) == granted.end()) {
        res.SetHeader("WWW-Authenticate", "Bearer error=\"insufficient_scope\", scope=\"" + sw.require_scope +
                                              "\", resource_metadata=\"" + prmURL() + "\"");
        res.Json(403, Json{{"error", "insufficient_scope"}});
        return false;
      }
    }
    if (upstream.empty()) res.Json(200, Json{{"ok", true}, {"scope", it->second.scope}});
    return true;
  }

  std::mutex mu_;                         // guards everything below and sw
  std::map<std::string, Code> codes_;     // authorization code -> its grant
  std::map<std::string, Grant> access_;   // access token -> grant
  std::map<std::string, Grant> refresh_;  // refresh token -> grant
  Json log_ = {{"authorize", Json::array()}, {"token", Json::array()}, {"resource", Json::array()}};
  base::HttpClient upstream_;             // passes requests on to the upstream
};

int Usage() {
  std::fprintf(stderr,
               "usage: oauth_server [--port N] [--issuer-path P] [--resource-path P] [--client ID] [--secret S]\n"
               "                    [--auth-method basic|post|none] [--scopes LIST] [--upstream URL]\n"
               "                    [--SWITCH [VALUE]]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  base::BlockShutdownSignals();
  Server s;
  int port = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) return Usage();
    std::string name = a.substr(2);
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (name == "port" || name == "issuer-path" || name == "resource-path" || name == "client" || name == "secret" ||
        name == "auth-method" || name == "scopes" || name == "upstream") {
      std::optional<std::string> v = value();
      if (!v) return Usage();
      if (name == "port") port = std::atoi(v->c_str());
      if (name == "issuer-path") s.issuerPath = *v;
      if (name == "resource-path") s.resourcePath = *v;
      if (name == "client") s.clientID = *v;
      if (name == "secret") s.secret = *v;
      if (name == "auth-method") s.method = *v;
      if (name == "scopes") s.scopes = base::Fields(*v);
      if (name == "upstream") s.upstream = *v;
      continue;
    }
    std::string sw = base::ReplaceAll(name, "-", "_");
    Json v = true;
    if (sw == "expires_in" || sw == "require_scope" || sw == "challenge_scope") {
      std::optional<std::string> t = value();
      if (!t) return Usage();
      v = sw == "expires_in" ? Json(std::atoll(t->c_str())) : Json(*t);
    }
    if (!s.SetSwitch(sw, v)) return Usage();
  }
  if (!s.secret.empty() && s.method == "none") s.method = "basic";
  base::Router router;
  s.Register(router);
  base::HttpServer server(router);
  // The base URL is set before the listening line goes out, and no request
  // can come before a client has read it.
  base::Result<int> bound = server.Start("127.0.0.1", port);
  if (!bound.ok()) {
    std::fprintf(stderr, "oauth_server: %s\n", bound.error().message().c_str());
    return 1;
  }
  s.base = "http://127.0.0.1:" + std::to_string(*bound);
  auto waiter = base::SignalWaiter::Start({});
  if (!waiter.ok()) {
    std::fprintf(stderr, "oauth_server: %s\n", waiter.error().message().c_str());
    server.Stop();
    return 1;
  }
  std::printf("listening on %s\n", s.base.c_str());
  std::fflush(stdout);
  (*waiter)->Ctx().Wait();
  server.Stop();
  return 0;
}
