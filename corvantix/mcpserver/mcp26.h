// Revision 2026-07-28 of the endpoint: what its two source files share
// (endpoint26.cc takes a POST and checks its headers; dispatch26.cc serves
// the methods and tool calls), and the helpers that tests and fuzz targets
// drive directly.
//
// Thread-safety: free functions over values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/http/http_server.h"
#include "base/json/json.h"
#include "base/mcp/exchange.h"
#include "corvantix/mcpserver/endpoint.h"
#include "corvantix/records.h"

namespace corvantix::inline mcpserver {

// The "_meta" keys and the extension key of the revision.
inline constexpr const char* kMeta26Version = "io.modelcontextprotocol/protocolVersion";
inline constexpr const char* kMeta26ServerInfo = "io.modelcontextprotocol/serverInfo";
inline constexpr const char* kMeta26ClientCaps = "io.modelcontextprotocol/clientCapabilities";
inline constexpr const char* kSkillsExtension = "io.modelcontextprotocol/skills";

// Error codes of the revision beside the standard JSON-RPC ones.
inline constexpr int kHeaderMismatch = -32020;
inline constexpr int kUnsupportedVersion = -32022;
inline constexpr int kResourceError = -32002;

// The header checks of one request, in their fixed order; nullopt when all
// pass. Every failure has status 400.
std::optional<base::mcp::RpcError> mcp26Validate(const base::Request& req, const std::string& method,
                                                 const base::Json& params, const base::Json& meta);

// A header value as the client meant it: "=?base64?...?=" decoded, any other
// value unchanged; nullopt for an empty value or one that fails to decode.
std::optional<std::string> mcpDecodeHeaderValue(std::string_view value);

// The input request that asks the client for what `req` needs: URL mode for
// an authorization with a URL, else form mode with Data "schema" (an empty
// object schema when there is none).
base::OrderedJson mcp26InputRequest(const Request& req);

// One input response as the Answer a resumed tool gets: Ok for "accept",
// Data its "content" object, Reason "" / "declined" / "cancelled".
Answer inputResponse26(const std::string& key, const base::Json& response);

// Whether the request's "_meta" declares the client's elicitation capability.
bool mcp26CanElicit(const base::Json& meta);

}  // namespace corvantix::mcpserver
