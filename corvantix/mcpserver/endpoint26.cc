// Revision 2026-07-28 on the wire: its exchange (which POSTs belong to it,
// what a body that is not one message gets), the header checks, and where
// its credential check runs.
#include <fmt/format.h>

#include <algorithm>

#include "base/base64.h"
#include "base/json/jsonrpc.h"
#include "base/strings.h"
#include "corvantix/mcpserver/endpoint.h"
#include "corvantix/mcpserver/internal.h"
#include "corvantix/mcpserver/mcp26.h"

namespace corvantix::inline mcpserver {

namespace {

// Decides which POSTed messages belong to the stateless revision and vets those it takes.
// route2026 makes the choice from the method, the headers and the params' "_meta"; server2026
// plugs it into the core's configuration as Take, next to the Admit step, which runs mcp26Validate
// and then the credential check. Nothing is remembered between requests, so each message must
// prove by itself that its headers agree with its body.
constexpr std::string_view kEncodedStart = "=?base64?";
constexpr std::string_view kEncodedEnd = "?=";

// A member as text: "" when absent or not a string.
std::string textMember(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

RpcError mismatch(std::string detail) { return RpcError{kHeaderMismatch, "Header mismatch: " + detail, {}, 400}; }

}  // namespace

std::optional<std::string> mcpDecodeHeaderValue(std::string_view v) {
  if (v.empty()) return std::nullopt;
  // The length test keeps the two markers from sharing a character: "=?base64?=" (10 characters)
  // starts and ends correctly, but 10 - 9 - 2 would wrap around in the length below. Such a value
  // falls through and is returned as plain text.
  if (v.size() >= kEncodedStart.size() + kEncodedEnd.size() && v.substr(0, kEncodedStart.size()) == kEncodedStart &&
      v.substr(v.size() - kEncodedEnd.size()) == kEncodedEnd) {
    std::string_view mid = v.substr(kEncodedStart.size(), v.size() - kEncodedStart.size() - kEncodedEnd.size());
    // Only the standard alphabet with padding; the decoder would skip line ends.
    for (char c : mid) {
      if (c == '\r' || c == '\n') return std::nullopt;
    }
    base::Result<std::string> raw = base::Base64Decode(mid);
    if (!raw.ok()) return std::nullopt;
    return *raw;
  }
  return std::string(v);
}

// Returns the first disagreement found, or nullopt when the request may proceed. Header and
// "_meta" versions are compared before support is tested, so a client naming "2027-01-01" in both
// learns the supported revision, while one naming it in the header alone gets a mismatch.
std::optional<RpcError> mcp26Validate(const base::Request& req, const std::string& method, const base::Json& params,
                                      const base::Json& meta) {
  const std::string version = req.Header("MCP-Protocol-Version");
  if (version.empty()) return mismatch("MCP-Protocol-Version header missing");
  const std::string headerMethod = req.Header("Mcp-Method");
  if (headerMethod != method) {
    return mismatch(fmt::format("Mcp-Method header value '{}' does not match body value '{}'", headerMethod, method));
  }
  const char* nameKey = method == "tools/call" || method == "prompts/get" ? "name"
                        : method == "resources/read"                       ? "uri"
                                                                           : nullptr;
  if (nameKey != nullptr) {
    const std::string body = textMember(params, nameKey);
    // A missing or undecodable header fails even when the body's value is also absent and reads as
    // "".
    std::optional<std::string> header = mcpDecodeHeaderValue(req.Header("Mcp-Name"));
    if (!header || *header != body) {
      return mismatch(
          fmt::format("Mcp-Name header value '{}' does not match body value '{}'", header.value_or(""), body));
    }
  }
  const std::string metaVersion = textMember(meta, kMeta26Version);
  if (metaVersion != version) {
    return mismatch(
        fmt::format("MCP-Protocol-Version header value '{}' does not match _meta value '{}'", version, metaVersion));
  }
  if (version != kMcpRevision2026) {
    base::Json data = {{"supported", {kMcpRevision2026}}, {"requested", version}};
    return RpcError{kUnsupportedVersion, "Unsupported protocol version", std::move(data), 400};
  }
  return std::nullopt;
}

base::mcp::ServerConfig Parts::server2026(MCPHTTPHandler& h) {
  base::mcp::ServerConfig c;
  c.Utf8Only = true;
  c.MaxBody = static_cast<size_t>(h.cfg_.MaxBodyBytes);
  // What this revision cannot read is the session revisions' to answer
  // (415, 413, ...), unless it is served alone: then a body that is not one
  // message is its own to refuse.
  if (h.legacy_.empty()) {
    c.Refuse.Batch = {400, rpc::kInvalidRequest, "batch requests are not supported"};
    c.Refuse.Malformed = {400, rpc::kParseError, "Parse error"};
  }
  // The lambdas hold the handler by reference, so this configuration must not outlive it.
  c.Take = [&h](Exchange& ex) {
    return route2026(h, ex.req, ex.msg.Method, paramsMeta(ex.Params())) ? base::mcp::Step::kGo
                                                                         : base::mcp::Step::kLeave;
  };
  // Notifications and responses have nothing to answer on this revision:
  // the core takes them (202) before the checks below.
  c.Admit = [&h](Exchange& ex) {
    static const base::Json none = base::Json::object();
    const base::Json& params = ex.Params().is_object() ? ex.Params() : none;
    const base::Json& meta = paramsMeta(ex.Params());
    // Headers are checked before credentials, so a mismatched request is answered without running
    // the host's hook. Returning false means the response has already been written.
    if (std::optional<RpcError> bad = mcp26Validate(ex.req, ex.msg.Method, params, meta)) {
      base::mcp::WriteReply(ex.res, ex.msg.ID, base::mcp::Reply::Error(std::move(*bad)));
      return false;
    }
    if (!base::mcp::Authenticate(h.parts_->auth, ex.req, ex.res, &ex.ctx)) return false;
    // Added after authentication, which may itself update ex.ctx; the copy frees the context from
    // the message's lifetime.
    if (meta.is_object()) ex.ctx = base::WithValue(ex.ctx, kCtxMeta, base::Json(meta));
    return true;
  };
  c.Methods = methods2026(h);
  c.Unknown = [](const std::string& method) {
    return RpcError{rpc::kMethodNotFound, "Method not found: " + method, {}, 404};
  };
  return c;
}

// Order matters: served alone, this revision takes everything, even initialize. Otherwise a header
// naming a served session revision wins over Mcp-Method, so "2025-11-25" with Mcp-Method stays
// with the sessions, while an unknown version with Mcp-Method is taken here and refused by
// mcp26Validate.
bool Parts::route2026(const MCPHTTPHandler& h, const base::Request& req, const std::string& method,
                      const base::Json& meta) {
  if (std::find(h.versions_.begin(), h.versions_.end(), kMcpRevision2026) == h.versions_.end()) return false;
  if (h.legacy_.empty()) return true;
  if (method == "initialize") return false;
  const std::string version = req.Header("MCP-Protocol-Version");
  if (!version.empty() && std::find(h.legacy_.begin(), h.legacy_.end(), version) != h.legacy_.end()) return false;
  if (method == "server/discover" || !req.Header("Mcp-Method").empty()) return true;
  return meta.is_object() && meta.contains(kMeta26Version);
}

}  // namespace corvantix::mcpserver
