// The OAuth texts of the MCP client that come from outside or go out on the
// wire: the bearer challenge of a WWW-Authenticate header, the token
// endpoint's answer, URLs, form bodies, and the random values of the flow.
//
// Every reader here takes bytes from a peer and never throws; a malformed
// input gives an error value or an empty result, never a crash.
//
// Thread-safety: free functions without shared state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace corvantix::mcp {

// The parameters of the first bearer challenge in a WWW-Authenticate value,
// names lower-cased ("error", "scope", "resource_metadata", ...). A leading
// case-sensitive "Bearer" is dropped; quoted values lose their quotes and
// each \" becomes "; an unterminated quote takes the rest; a later repeat
// of a name wins. The parameters of a second scheme run into the values.
std::map<std::string, std::string> ParseBearerChallenge(std::string_view header);

// `n` bytes of the cryptographic random source as base64url without "="
// (32 bytes: 43 characters). Fails only when the random source does.
base::Result<std::string> OAuthRand(size_t n);

// The S256 code challenge of a PKCE verifier: base64url without "=" of the
// SHA-256 of its characters.
std::string PkceChallenge(std::string_view verifier);

// The parts of an absolute URL. `host` keeps its port ("127.0.0.1:8080",
// "[::1]:9"); `hostname` is the host without port and brackets.
struct OAuthURL {
  std::string scheme;    // lower-cased, without "://"
  std::string host;      // host and port as written
  std::string hostname;  // host without port or brackets
  std::string port;      // the port digits, "" when none
  std::string path;      // as written, "" when none
  std::string rawQuery;  // after "?", without it
};

// Reads "scheme://[userinfo@]host[:port][/path][?query][#fragment]".
// Fails with `parse "<url>": <reason>` on a missing scheme or host, a
// control character or blank, or a port that is not digits.
base::Result<OAuthURL> ParseURL(std::string_view url);

// Whether `hostname` (no port, no brackets) is this computer: "localhost",
// an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1.
bool IsLoopbackHost(std::string_view hostname);

// Whether an authorization-server URL may be used: https, or plain http to
// a loopback host, or any http(s) URL when `allowHttp` is set.
bool SecureEndpoint(std::string_view url, bool allowHttp);

// Whether a token may be sent to `url`: https, or plain http to a loopback
// host. Plain http elsewhere would show the token to the network.
bool BearerAllowed(std::string_view url);

// Form fields: name -> values. Names are written in ascending order.
using FormFields = std::map<std::string, std::vector<std::string>>;

// "a=1&b=x+y" with the names in ascending order, each value
// form-urlencoded (RFC 6749 appendix B).
std::string EncodeForm(const FormFields& form);

// The token endpoint's answer, read into its five members.
struct TokenResponse {
  std::string access_token;   // "access_token"
  std::string refresh_token;  // "refresh_token"
  int64_t expires_in = 0;     // "expires_in", seconds
  std::string scope;          // "scope": scopes separated by blanks
  std::string error;          // "error"
};

// Reads a token endpoint body: JSON (members matched exactly, then without
// regard to case; a member of another type fails with its name), or, when
// that fails and `contentType` begins with
// "application/x-www-form-urlencoded", form fields ("expires_in" as decimal
// digits, 0 when it is not).
base::Result<TokenResponse> ParseTokenResponse(std::string_view body, std::string_view contentType);

// The member `key` of a metadata document, matched exactly (the standards
// name them so); null when the document is no object or lacks it.
const base::Json* MetadataMember(const base::Json& doc, const std::string& key);
// That member when it is a text, else "".
std::string MetadataString(const base::Json& doc, const std::string& key);

// What the flow reads of protected resource metadata (RFC 9728).
struct ResourceMetadata {
  bool listsServers = false;        // "authorization_servers" is a non-empty list
  std::string authServer;           // its first entry when that is a text, else ""
  std::vector<std::string> scopes;  // the text entries of "scopes_supported", in order
};
ResourceMetadata ReadResourceMetadata(const base::Json& doc);

// What the flow reads of authorization server metadata (RFC 8414).
struct ServerMetadata {
  bool s256 = false;                   // "code_challenge_methods_supported" lists "S256"
  bool clientMetadataDocs = false;     // "client_id_metadata_document_supported" is true
  bool issParameter = false;           // "authorization_response_iss_parameter_supported" is true
  std::string authorizationEndpoint;   // "authorization_endpoint" when a text
  std::string tokenEndpoint;           // "token_endpoint" when a text
};
ServerMetadata ReadServerMetadata(const base::Json& doc);

}  // namespace corvantix::mcp
