// The client of MCP revision 2026-07-28: stateless JSON-RPC 2.0, one request
// and one response per call, over HTTP (one POST each, answered with a JSON
// body or an event stream) or over the standard input and output of a child
// process (one JSON object per line). There is no session and no handshake:
// every request carries the protocol version, the client's capabilities and
// identity in params "_meta", and the first request is "server/discover".
//
// A local server's reader stops after the first response ("parked") until
// the caller decides: `KeepReading` after a good probe, or `Handoff`, which
// gives the running child (and the bytes it wrote that nobody read yet) to
// the older-revision client instead of starting it again.
//
// Bodies and event-stream lines are capped at 16 MiB (a longer line is a
// clear error, a longer body reads as cut off); stdio lines have no length
// limit. Both transports, the event-stream reader and the table of waiting
// requests are the ones the older revisions use (jsonrpc_session.h).
//
// Thread-safety: `Call`/`CallRaw` may run from any number of threads at once
// (ids are atomic, stdio writes serialised, replies matched by id). Discover,
// KeepReading/Handoff/Kill and Close follow the calling order above.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http_client.h"
#include "base/json/json.h"
#include "base/threads.h"
#include "corvantix/mcp/config.h"
#include "corvantix/mcp/oauth.h"
#include "corvantix/mcp/http_transport.h"
#include "corvantix/mcp/stdio_transport.h"

namespace corvantix::mcp {

// The revision this client speaks.
inline constexpr const char* kMcp2026Revision = "2026-07-28";
// The longest body or event-stream line read.
inline constexpr size_t kMcp26MaxMessage = 16u << 20;

// A JSON-RPC error object sent by the server; its text is Message alone.
class McpRPCError : public base::ErrorDetail {
 public:
  McpRPCError(int64_t code, std::string message, base::Json data)
      : Code(code), Message(std::move(message)), Data(std::move(data)) {}
  std::string Text() const override { return Message; }
  int64_t Code;         // "code"
  std::string Message;  // "message"
  base::Json Data;      // "data"; null when not sent
};

// A non-2xx HTTP answer that carried no JSON-RPC error: "HTTP <status>".
class McpHTTPStatusError : public base::ErrorDetail {
 public:
  explicit McpHTTPStatusError(int status) : Status(status) {}
  std::string Text() const override { return "HTTP " + std::to_string(Status); }
  int Status;  // the HTTP status
};

// "response is not a JSON-RPC response" (test with Error::Is).
const base::Error& ErrNotJsonRpc();
// "stdio server did not reply to server/discover": a local server let the
// probe time pass (made by the probe's caller).
const base::Error& ErrStdioSilent();

// The header value encoding of the revision: unchanged when it is printable
// ASCII without outer white space and not itself in the encoded form, else
// "=?base64?" + base64(value) + "?=".
std::string encodeMcpHeader(std::string_view v);

// One decoded response.
struct RpcReply {
  std::optional<base::Json> Result;  // "result" when it is an object; unset when absent or null
  base::Error Err;                   // "error" as an McpRPCError; empty when none
  bool hasError = false;             // an "error" member was present
  std::string raw;                   // the exact bytes of "result"; "" with no result
};
// Decodes one response text: "invalid json: ..." for bad JSON, a decode
// error for a "result" that is no object or an "error" that is no object.
base::Result<RpcReply> decodeReply(std::string_view text);
// decodeReply of a text already parsed into `doc`.
base::Result<RpcReply> decodeParsedReply(const base::Json& doc, std::string_view text);

// A running child given over to the older-revision client: the record the
// older stdio transport adopts.
using mcpProbeHandoff = ProbeHandoff;

// Starts a local server for this revision: the configured command with its
// environment and folder, over the shared stdio transport with no line
// limit, its reader parked after the first answer (the probe's), and two
// seconds to end by itself at Close. "failed to start stdio server: %w".
base::Result<std::unique_ptr<StdioTransport>> startMcp26Stdio(const ServerConfig& cfg);

// The outcome of "server/discover".
struct Mcp26Discovery {
  base::Json serverInfo;  // the server's identity object; null when none
  bool skills = false;    // the server offers the skills extension
};

// The client of one server.
class Mcp26Client {
 public:
  // An HTTP client of `url` with the configured headers; `http` null: the
  // default client; `auth` may be null (no authorization).
  Mcp26Client(std::string url, std::map<std::string, std::string> headers, std::shared_ptr<base::HttpClient> http,
              std::shared_ptr<McpOAuth> auth);
  // A client over a child's standard streams (from startMcp26Stdio).
  explicit Mcp26Client(std::unique_ptr<StdioTransport> stdio);
  ~Mcp26Client();
  Mcp26Client(const Mcp26Client&) = delete;
  Mcp26Client& operator=(const Mcp26Client&) = delete;

  // One request; the result object (with "resultType" "complete" added when
  // missing) and its exact bytes. `params` is copied, its "_meta" replaced.
  base::Result<std::pair<base::Json, std::string>> CallRaw(const base::Context& ctx, const std::string& method,
                                                           const base::Json* params);
  // CallRaw without the bytes.
  base::Result<base::Json> Call(const base::Context& ctx, const std::string& method, const base::Json* params);
  // The probe "server/discover"; ErrNotJsonRpc when "supportedVersions"
  // lacks this revision.
  base::Result<Mcp26Discovery> Discover(const base::Context& ctx);
  // Ends a child (Close); nothing for HTTP. Requests after it fail with
  // "stdio server closed".
  void Close();

  // Headers set after the protocol ones and before "Authorization".
  std::map<std::string, std::string> headerOverride;
  // The stdio transport; null for HTTP.
  StdioTransport* stdio() const { return stdio_.get(); }
  // The authorization state; may be null.
  const std::shared_ptr<McpOAuth>& auth() const { return auth_; }

 private:
  base::Result<std::unique_ptr<base::HttpStream>> post(const base::Context& ctx, const std::string& method,
                                                       const base::Json& params, const std::string& body,
                                                       const std::string& token);
  base::Result<RpcReply> httpRoundTrip(const base::Context& ctx, const std::string& method, const base::Json& params,
                                       const std::string& body);
  base::Result<RpcAnswer> stdioRoundTrip(const base::Context& ctx, int64_t id, const std::string& body);
  // The reader's sink: a line that is a response goes to its request.
  bool onLine(std::string_view line);

  std::string url_;                                // endpoint; "" for a child
  std::optional<HttpChannel> ch_;                  // the server's headers and connections; unset for a child
  std::shared_ptr<McpOAuth> auth_;                 // may be null
  PendingRequests pending_;                        // stdio requests waiting for their lines
  std::unique_ptr<StdioTransport> stdio_;          // set for a child; declared after pending_, which it feeds
  std::atomic<int64_t> nextID_{0};                 // the last id used
};

// Whether a failed probe means the server speaks an older revision.
bool discoverFallback(const base::Error& err);

}  // namespace corvantix::mcp
