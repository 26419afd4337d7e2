/*
 * Copies one JSON record, key by key, into a settings struct, with errors gathered in the reader
 * rather than tested at each key.
 */
#include "corvantix/mcp/auth_config.h"

#include "base/json/record.h"

namespace corvantix::mcp {

base::Result<McpAuthConfig> McpAuthConfigFromJson(const base::Json& j) {
  McpAuthConfig c;
  if (j.is_null()) return c;
  base::RecordReader rd(j);
  rd.Object();
  rd.String("clientId", &c.ClientID);
  rd.String("clientSecret", &c.ClientSecret);
  rd.String("tokenAuthMethod", &c.TokenAuthMethod);
  base::RecordReader ids = rd.Object("clientIds");
  if (ids.present() && ids.value()->is_object()) {
    for (const auto& [issuer, v] : ids.value()->items()) {
      std::string id;
      if (ids.Member(issuer).String(&id)) c.ClientIDs[issuer] = std::move(id);
    }
  }
  rd.String("clientMetadataUrl", &c.ClientMetadataURL);
  rd.String("redirectUri", &c.RedirectURI);
  rd.String("mode", &c.Mode);
  rd.Bool("omitRefreshResource", &c.OmitRefreshResource);
  rd.Bool("allowHttp", &c.AllowHTTP);
  // The one check for the reads above: after a failure the half-filled `c` is dropped and the
  // caller gets only the error.
  if (!rd.ok()) return rd.error();
  return c;
}

}  // namespace corvantix::mcp
