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
// Bodies, event-stream lines and stdio lines are capped at 16 MiB; a longer
// one is a clear error, never a hang.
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
#include "base/os/process.h"
#include "base/threads.h"
#include "corvantix/mcp/config.h"
#include "corvantix/mcp/oauth.h"
#include "corvantix/mcp/stdio_transport.h"

namespace corvantix::mcp {

// The revision this client speaks.
inline constexpr const char* kMcp2026Revision = "2026-07-28";
// The longest body, event-stream line or stdio line read.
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

// The exact text of the last member `key` of the JSON object `text` (which
// must be valid JSON); nullopt when absent or when `text` is no object.
std::optional<std::string_view> rawMember(std::string_view text, std::string_view key);
// The exact texts of the elements of the JSON array `text` (valid JSON);
// empty when it is no array.
std::vector<std::string_view> rawElements(std::string_view text);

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

// A running child given over to the older-revision client: the record the
// older stdio transport adopts.
using mcpProbeHandoff = ProbeHandoff;

// The stdio transport of one child process.
class Mcp26Stdio {
 public:
  // Starts the configured command with its environment and folder, and the
  // reader thread. "failed to start stdio server: %w".
  static base::Result<std::unique_ptr<Mcp26Stdio>> Start(const ServerConfig& cfg);
  // Ends the process (Close) unless it was handed over.
  ~Mcp26Stdio();
  Mcp26Stdio(const Mcp26Stdio&) = delete;
  Mcp26Stdio& operator=(const Mcp26Stdio&) = delete;

  // Writes `body` and waits for the line whose id is `id`; returns that
  // line. Fails with the reader's error, a write error or the context's.
  base::Result<std::string> RoundTrip(const base::Context& ctx, int64_t id, const std::string& body);
  // Lets a parked reader go on reading (after a good probe).
  void KeepReading();
  // Stops a parked reader for good and gives the child away; nullopt when
  // the reader did not park within 1 s or stopped.
  std::optional<mcpProbeHandoff> Handoff();
  // Closes the child's input, waits up to 2 s for it to close its output,
  // kills it otherwise, and waits for it. Only the first end has effect.
  void Close();
  // Kills the child and waits for it.
  void Kill();
  // The child's pid; -1 once handed over.
  pid_t Pid() const;

 private:
  Mcp26Stdio() = default;
  void read(const base::Context& ctx);
  void stopReader();

  std::unique_ptr<base::Process> proc_;           // the child; null once handed over
  std::unique_ptr<base::LineReader> lines_;        // the reader over its output
  std::mutex wmu_;                                 // one write at a time
  std::mutex mu_;                                  // guards everything below
  std::condition_variable cv_;                     // any change below
  std::map<std::string, std::optional<std::string>> pending_;  // id text -> reply line once in
  base::Error err_;                                // set once the reader stopped on a read error
  bool done_ = false;                              // the reader stopped for good
  bool parked_ = false;                            // the reader waits for a decision
  std::optional<bool> resume_;                     // the decision: true read on, false hand over
  bool ended_ = false;                             // Close, Kill or Handoff ran
  base::Threads reader_{"mcp26-stdio"};            // declared last: joined first
};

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
  // A client over a child's standard streams.
  explicit Mcp26Client(std::unique_ptr<Mcp26Stdio> stdio);

  // One request; the result object (with "resultType" "complete" added when
  // missing) and its exact bytes. `params` is copied, its "_meta" replaced.
  base::Result<std::pair<base::Json, std::string>> CallRaw(const base::Context& ctx, const std::string& method,
                                                           const base::Json* params);
  // CallRaw without the bytes.
  base::Result<base::Json> Call(const base::Context& ctx, const std::string& method, const base::Json* params);
  // The probe "server/discover"; ErrNotJsonRpc when "supportedVersions"
  // lacks this revision.
  base::Result<Mcp26Discovery> Discover(const base::Context& ctx);
  // Ends a child (Close); nothing for HTTP.
  void Close();

  // Headers set after the protocol ones and before "Authorization".
  std::map<std::string, std::string> headerOverride;
  // The stdio transport; null for HTTP.
  Mcp26Stdio* stdio() const { return stdio_.get(); }
  // The authorization state; may be null.
  const std::shared_ptr<McpOAuth>& auth() const { return auth_; }

 private:
  base::Result<std::unique_ptr<base::HttpStream>> post(const base::Context& ctx, const std::string& method,
                                                       const base::Json& params, const std::string& body,
                                                       const std::string& token);
  base::Result<RpcReply> httpRoundTrip(const base::Context& ctx, const std::string& method, const base::Json& params,
                                       const std::string& body);

  std::string url_;                                // endpoint; "" for a child
  std::map<std::string, std::string> headers_;     // configured headers, expanded per request
  std::shared_ptr<base::HttpClient> http_;         // never null for HTTP
  std::shared_ptr<McpOAuth> auth_;                 // may be null
  std::unique_ptr<Mcp26Stdio> stdio_;              // set for a child
  std::atomic<int64_t> nextID_{0};                 // the last id used
};

// Whether a failed probe means the server speaks an older revision.
bool discoverFallback(const base::Error& err);

}  // namespace corvantix::mcp
