/*
 * Turns text from servers and configuration into plain values for the authorization flow, and
 * builds the text that goes back out. The URL checks all rest on ParseURL: SecureEndpoint and
 * BearerAllowed share one helper, which parses the text, looks at the scheme and for plain http
 * asks IsLoopbackHost about the parsed hostname. Token answers are tried as JSON first and as a
 * form second. Metadata documents go through MetadataMember, so a missing member and one of the
 * wrong type both end as an empty or false field and not as an error.
 */
#include "corvantix/mcp/oauth_wire.h"

#include <arpa/inet.h>

#include <cctype>

#include "base/base64.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/strings.h"

namespace corvantix::mcp {

// Each round takes one name=value pair off the front of `s`. For `Bearer error="invalid_token",
// scope=a` the first round stores error and leaves `scope=a`, and the second stores scope and
// ends. Every round consumes at least the "=", so the loop ends on any input.
std::map<std::string, std::string> ParseBearerChallenge(std::string_view header) {
  std::map<std::string, std::string> out;
  std::string_view s = base::TrimSpace(header);
  if (s.substr(0, 6) == "Bearer") s.remove_prefix(6);
  s = base::TrimSpace(s);
  while (!s.empty()) {
    size_t eq = s.find('=');
    // Text without "=" ends the reading, and the pairs found so far are kept.
    if (eq == std::string_view::npos) break;
    std::string name = base::ToLowerAscii(base::TrimSpace(s.substr(0, eq)));
    std::string_view rest = base::TrimSpace(s.substr(eq + 1));
    std::string value;
    if (!rest.empty() && rest[0] == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); i++) {
        // The character after a backslash is skipped, so an escaped quote does not close the
        // value.
        if (rest[i] == '\\') {
          i++;
          continue;
        }
        if (rest[i] == '"') {
          closed = true;
          break;
        }
      }
      // `i` stands on the closing quote only when `closed` is set. After a trailing backslash it
      // can lie past the end, so the unclosed case must not use it.
      std::string_view inner = closed ? rest.substr(1, i - 1) : rest.substr(1);
      value = base::ReplaceAll(inner, "\\\"", "\"");
      rest = closed ? rest.substr(i + 1) : std::string_view();
    } else {
      size_t comma = rest.find(',');
      value = std::string(base::TrimSpace(rest.substr(0, comma)));
      // The comma stays at the front of `rest` here, because the shared step after both branches
      // removes it.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma);
    }
    out[name] = std::move(value);
    rest = base::TrimSpace(rest);
    if (!rest.empty() && rest[0] == ',') rest.remove_prefix(1);
    s = base::TrimSpace(rest);
  }
  return out;
}

base::Result<std::string> OAuthRand(size_t n) {
  base::Result<std::string> b = base::RandomBytes(n);
  if (!b.ok()) return b.error();
  return base::Base64UrlEncodeRaw(*b);
}

std::string PkceChallenge(std::string_view verifier) { return base::Base64UrlEncodeRaw(base::Sha256(verifier)); }

base::Result<OAuthURL> ParseURL(std::string_view url) {
  auto fail = [&](std::string_view why) {
    return base::Error::Format("parse {}: {}", base::Quote(url), why);
  };
  // The bytes are read as unsigned, so those from 0x80 up do not compare as negative and pass for
  // control characters.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
    if (c == ' ') return fail("invalid blank in URL");
  }
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("missing protocol scheme");
  std::string_view scheme = url.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return fail("first path segment in URL cannot contain colon");
  for (unsigned char c : scheme) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return fail("invalid scheme");
  }
  OAuthURL u;
  u.scheme = base::ToLowerAscii(scheme);
  std::string_view rest = url.substr(sep + 3);
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  // Browsers read a backslash as "/": "http://a.example\@127.0.0.1/" goes
  // to a.example there, while the "@" would make 127.0.0.1 the host here.
  if (authority.find('\\') != std::string_view::npos) return fail("invalid character \"\\\\\" in host name");
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return fail("missing host");
  u.host = std::string(authority);
  std::string_view port;
  if (authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    u.hostname = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("invalid character after host");
      port = after.substr(1);
    }
  } else {
    // The last colon splits off the port. An IPv6 address without brackets leaves a colon in the
    // hostname, as "::1" gives ":" and port "1", and the character check below then refuses it.
    size_t colon = authority.rfind(':');
    u.hostname = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.hostname.empty()) return fail("missing host");
  // Only the characters a host name or address may hold: anything else
  // could make another program see another host than this check does.
  for (unsigned char c : u.hostname) {
    bool ok = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%' ||
              (c == ':' && authority[0] == '[');
    if (!ok) {
      return fail(fmt::format("invalid character {} in host name", base::Quote(std::string(1, static_cast<char>(c)))));
    }
  }
  // An empty port passes: "h:" gives port "" while `host` keeps the colon.
  for (unsigned char c : port) {
    if (!std::isdigit(c)) return fail(fmt::format("invalid port {}", base::Quote(port)));
  }
  u.port = std::string(port);
  return u;
}

bool IsLoopbackHost(std::string_view hostname) {
  if (base::EqualFoldAscii(hostname, "localhost")) return true;
  std::string h(hostname);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

namespace {

// Whether `url` is https, or http to a loopback host.
bool secureOrLoopback(std::string_view url, bool anyHttp) {
  // A URL that cannot be parsed counts as not allowed. Schemes other than http and https are
  // refused even when `anyHttp` is set.
  base::Result<OAuthURL> u = ParseURL(url);
  if (!u.ok()) return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" && (anyHttp || IsLoopbackHost(u->hostname));
}

}  // namespace

bool SecureEndpoint(std::string_view url, bool allowHttp) { return secureOrLoopback(url, allowHttp); }

// The fixed false keeps the allowHttp setting out of this decision: it can permit an http
// endpoint, but not a bearer token sent over http to another host.
bool BearerAllowed(std::string_view url) { return secureOrLoopback(url, false); }

// A name with several values is repeated and one with an empty list writes nothing: {a: [1, 2], b:
// []} gives "a=1&a=2". Testing `out` is enough to place the "&", since each pair written adds at
// least "=".
std::string EncodeForm(const FormFields& form) {
  std::string out;
  for (const auto& [name, values] : form) {
    for (const std::string& v : values) {
      if (!out.empty()) out += '&';
      out += base::QueryEscape(name);
      out += '=';
      out += base::QueryEscape(v);
    }
  }
  return out;
}

namespace {

// A decimal integer, or 0 when the text is not one.
int64_t decimalOrZero(std::string_view s) {
  if (s.empty()) return 0;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return 0;
  int64_t v = 0;
  for (; i < s.size(); i++) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return 0;
    int d = s[i] - '0';
    // The test comes before the multiplication, so `v` cannot overflow. With v =
    // 922337203685477580 the digit 7 still fits and gives INT64_MAX, while the digit 8 makes the
    // whole result 0.
    if (v > (INT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return s[0] == '-' ? -v : v;
}

}  // namespace

// A successful result only means that the body was readable: an answer carrying "error" also comes
// back this way, so the caller has to look at that member.
base::Result<TokenResponse> ParseTokenResponse(std::string_view body, std::string_view contentType) {
  TokenResponse t;
  base::Error err;
  base::Result<base::Json> j = base::Parse(body);
  if (!j.ok()) {
    err = j.error();
  } else {
    base::RecordReader rd(*j);
    rd.Object();
    rd.String("access_token", &t.access_token);
    rd.String("refresh_token", &t.refresh_token);
    rd.Int("expires_in", &t.expires_in);
    rd.String("scope", &t.scope);
    rd.String("error", &t.error);
    if (rd.ok()) return t;
    err = rd.error();
  }
  // The 33 characters are the length of the media type, so parameters such as "; charset=utf-8"
  // may follow. For other content types the JSON error is the one reported.
  if (contentType.substr(0, 33) != "application/x-www-form-urlencoded") return err;
  base::FormValues f = base::ParseQuery(body);
  // A fresh record is used because the JSON attempt may have filled part of `t` before it failed.
  TokenResponse ft;
  ft.access_token = f.Get("access_token");
  ft.refresh_token = f.Get("refresh_token");
  ft.expires_in = decimalOrZero(f.Get("expires_in"));
  ft.scope = f.Get("scope");
  ft.error = f.Get("error");
  return ft;
}

// The pointer leads into `doc` and is valid only while that document lives unchanged.
const base::Json* MetadataMember(const base::Json& doc, const std::string& key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

std::string MetadataString(const base::Json& doc, const std::string& key) {
  const base::Json* v = MetadataMember(doc, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

namespace {

// Only a JSON true counts; the text "true" or the number 1 does not.
bool isTrue(const base::Json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

}  // namespace

ResourceMetadata ReadResourceMetadata(const base::Json& doc) {
  ResourceMetadata m;
  const base::Json* servers = MetadataMember(doc, "authorization_servers");
  if (servers != nullptr && servers->is_array() && !servers->empty()) {
    m.listsServers = true;
    if ((*servers)[0].is_string()) m.authServer = (*servers)[0].get<std::string>();
  }
  const base::Json* sup = MetadataMember(doc, "scopes_supported");
  if (sup != nullptr && sup->is_array()) {
    for (const base::Json& s : *sup) {
      if (s.is_string()) m.scopes.push_back(s.get<std::string>());
    }
  }
  return m;
}

ServerMetadata ReadServerMetadata(const base::Json& doc) {
  ServerMetadata m;
  const base::Json* methods = MetadataMember(doc, "code_challenge_methods_supported");
  if (methods != nullptr && methods->is_array()) {
    // The comparison is exact, so "s256" does not count.
    for (const base::Json& x : *methods) m.s256 = m.s256 || (x.is_string() && x.get<std::string>() == "S256");
  }
  m.clientMetadataDocs = isTrue(MetadataMember(doc, "client_id_metadata_document_supported"));
  m.issParameter = isTrue(MetadataMember(doc, "authorization_response_iss_parameter_supported"));
  m.authorizationEndpoint = MetadataString(doc, "authorization_endpoint");
  m.tokenEndpoint = MetadataString(doc, "token_endpoint");
  return m;
}

}  // namespace corvantix::mcp
