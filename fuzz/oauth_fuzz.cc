// Feeds any bytes to the MCP client's readers of OAuth peers: the bearer
// challenge of a WWW-Authenticate header, a token endpoint body (as JSON
// and as form fields), a URL, and a metadata document as both kinds the
// flow reads (protected resource and authorization server metadata).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "corvantix/mcp/oauth_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  using namespace corvantix::mcp;
  (void)ParseBearerChallenge(in);
  (void)ParseTokenResponse(in, "application/json");
  (void)ParseTokenResponse(in, "application/x-www-form-urlencoded");
  base::Result<OAuthURL> u = ParseURL(in);
  if (u.ok()) {
    (void)IsLoopbackHost(u->hostname);
    (void)SecureEndpoint(in, false);
    (void)BearerAllowed(in);
  }
  base::Result<base::Json> j = base::Parse(in);
  if (j.ok()) {
    ResourceMetadata rm = ReadResourceMetadata(*j);
    ServerMetadata sm = ReadServerMetadata(*j);
    (void)SecureEndpoint(rm.authServer, false);
    (void)SecureEndpoint(sm.tokenEndpoint, true);
    (void)MetadataString(*j, "issuer");
  }
  return 0;
}
