// Revision 2026-07-28 on the wire: which POSTs belong to it, the header
// checks, authentication on this path, the reply envelope, and the answer
// to a failed authentication (which the session revisions share).
#include <fmt/format.h>

#include <algorithm>

#include "base/base64.h"
#include "base/json/jsonrpc.h"
#include "base/json/record.h"
#include "base/strings.h"
#include "corvantix/mcpserver/endpoint.h"
#include "corvantix/mcpserver/internal.h"
#include "corvantix/mcpserver/mcp26.h"

namespace corvantix {

namespace rpc = base::jsonrpc;

namespace {

constexpr std::string_view kEncodedStart = "=?base64?";
constexpr std::string_view kEncodedEnd = "?=";

// A member as text: "" when absent or not a string.
std::string textMember(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Mcp26Err mismatch(std::string detail) { return Mcp26Err{400, kHeaderMismatch, "Header mismatch: " + detail, {}}; }

}  // namespace

std::optional<std::string> mcpDecodeHeaderValue(std::string_view v) {
  if (v.empty()) return std::nullopt;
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

std::optional<Mcp26Err> mcp26Validate(const base::Request& req, const std::string& method, const base::Json& params,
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
    return Mcp26Err{400, kUnsupportedVersion, "Unsupported protocol version", std::move(data)};
  }
  return std::nullopt;
}

void writeMcp26(base::Response& res, int status, const base::Json& id, const base::OrderedJson* result,
                const Mcp26Err* err) {
  base::OrderedJson out = base::OrderedJson::object();
  out["jsonrpc"] = "2.0";
  out["id"] = base::OrderedCopy(id);
  if (err != nullptr) {
    base::OrderedJson e = base::OrderedJson::object();
    e["code"] = err->code;
    e["message"] = err->msg;
    if (err->data) e["data"] = base::OrderedCopy(*err->data);
    out["error"] = std::move(e);
  } else {
    out["result"] = result != nullptr ? *result : base::OrderedJson::object();
  }
  res.Json(status, out);
}

bool MCPHTTPHandler::handlePost2026(const base::Context& ctx, base::Request& req, base::Response& res) {
  if (!IsJSONMediaType(req.Header("Content-Type"))) return false;
  // The body stays with the request, so the session path reads the same
  // bytes again when this path does not take them.
  base::Result<std::string> body = req.Body();
  if (!body.ok()) return false;
  if (body->size() > static_cast<size_t>(cfg_.MaxBodyBytes)) return false;

  const std::string_view text = base::TrimSpace(*body);
  const bool batch = !text.empty() && text.front() == '[';
  std::optional<rpc::Message> msg;
  if (!batch && base::ValidUtf8(*body)) {
    base::Result<rpc::Message> m = rpc::ParseMessage(*body);
    if (m.ok()) msg = std::move(*m);
  }
  if (msg) {
    base::Json meta;
    if (msg->Params && msg->Params->is_object()) {
      auto it = msg->Params->find("_meta");
      if (it != msg->Params->end() && it->is_object()) meta = *it;
    }
    if (!mcp2026Route(req, msg->Method, meta)) return false;
    serve2026(ctx, res, req, *msg, meta);
    return true;
  }
  if (!legacy_.empty()) return false;
  const Mcp26Err err = batch ? Mcp26Err{400, rpc::kInvalidRequest, "batch requests are not supported", {}}
                             : Mcp26Err{400, rpc::kParseError, "Parse error", {}};
  writeMcp26(res, err.status, nullptr, nullptr, &err);
  return true;
}

bool MCPHTTPHandler::mcp2026Route(const base::Request& req, const std::string& method, const base::Json& meta) const {
  if (std::find(versions_.begin(), versions_.end(), kMcpRevision2026) == versions_.end()) return false;
  if (legacy_.empty()) return true;
  if (method == "initialize") return false;
  const std::string version = req.Header("MCP-Protocol-Version");
  if (!version.empty() && std::find(legacy_.begin(), legacy_.end(), version) != legacy_.end()) return false;
  if (method == "server/discover" || !req.Header("Mcp-Method").empty()) return true;
  return meta.is_object() && meta.contains(kMeta26Version);
}

void MCPHTTPHandler::serve2026(base::Context ctx, base::Response& res, const base::Request& req,
                               const rpc::Message& m, const base::Json& meta) {
  // Notifications and responses have nothing to answer on this revision.
  if (m.Method.empty() || m.NoID()) return res.SetStatus(202);
  const base::Json& id = *m.ID;
  const base::Json params = m.Params && m.Params->is_object() ? *m.Params : base::Json::object();
  if (std::optional<Mcp26Err> bad = mcp26Validate(req, m.Method, params, meta)) {
    return writeMcp26(res, bad->status, id, nullptr, &*bad);
  }
  if (cfg_.Authenticate) {
    base::Result<std::any> who = cfg_.Authenticate(req);
    if (!who.ok()) return writeAuthFailure(res, req, who.error());
    ctx = base::WithValue(ctx, kCtxIdentity, *who);
  }
  if (meta.is_object()) ctx = base::WithValue(ctx, kCtxMeta, meta);
  Reply26 r = dispatch2026(ctx, m.Method, m.Params ? *m.Params : base::Json(), params, meta);
  if (r.err) return writeMcp26(res, r.err->status == 0 ? 200 : r.err->status, id, nullptr, &*r.err);
  writeMcp26(res, 200, id, r.result ? &*r.result : nullptr, nullptr);
}

void MCPHTTPHandler::writeAuthFailure(base::Response& res, const base::Request& req, const base::Error& err) {
  std::string challenge = cfg_.WWWAuthenticate ? cfg_.WWWAuthenticate(req, err) : std::string();
  if (const MCPAuthError* ae = err.As<MCPAuthError>()) {
    if (challenge.empty()) challenge = ae->Challenge;
    if (!challenge.empty()) res.SetHeader("WWW-Authenticate", challenge);
    res.Bytes(ae->Status == 0 ? 401 : ae->Status, "application/json", R"({"error":"unauthorized"})");
    return;
  }
  if (!challenge.empty()) res.SetHeader("WWW-Authenticate", challenge);
  res.Error(401, "Unauthorized");
}

}  // namespace corvantix
