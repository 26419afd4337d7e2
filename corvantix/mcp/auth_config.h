// The OAuth settings of one remote MCP server: the "auth" record of its
// entry in the MCP configuration document.
//
// The configuration reader fills this record; the authorization code
// (tokens, discovery and the interactive flow) decides what each field
// does. Every key is optional; an absent one leaves its zero value.
//
// Thread-safety: plain values.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "base/json/json.h"

namespace corvantix::mcp {

// The "auth" record of a remote server.
struct McpAuthConfig {
  std::string ClientID;                          // "clientId": client id for issuers ClientIDs does not name
  std::string ClientSecret;                      // "clientSecret": empty: the method "none"
  std::string TokenAuthMethod;                   // "tokenAuthMethod": client_secret_basic (also empty) or _post
  std::map<std::string, std::string> ClientIDs;  // "clientIds": issuer URL -> client id; wins over ClientID
  std::string ClientMetadataURL;                 // "clientMetadataUrl": client id metadata document URL
  std::string RedirectURI;                       // "redirectUri": loopback address or the pause-mode redirect
  std::string Mode;                              // "mode": "pause", else the loopback mode
  bool OmitRefreshResource = false;              // "omitRefreshResource": no "resource" in refresh requests
  bool AllowHTTP = false;                        // "allowHttp": accept authorization servers not on https
};

// Reads an "auth" record. Unknown keys are ignored; a member of the wrong
// type fails with its path ("clientIds.x: want a string, got number"), as
// does a value that is no object. JSON null gives the empty record.
base::Result<McpAuthConfig> McpAuthConfigFromJson(const base::Json& j);

}  // namespace corvantix::mcp
