// Our own client for the older MCP revisions: a JSON-RPC 2.0 core behind
// `Session`, over any `Transport` (stdio_transport, http_transport,
// sse_transport).
//
// The core numbers its requests 1, 2, ..., keeps one pending entry per
// request and matches answers by id; a request ends with its answer, a
// transport failure, the session's close or its context's end, whichever
// comes first. When the context ends first the server is told with
// "notifications/cancelled" (never for "initialize"). Server notifications
// go to the handlers on one receiving thread; server requests ("ping",
// "elicitation/create"; anything else is answered "method not found") on
// another, so an elicitation that waits for a person holds up neither the
// answers nor the progress notifications. Closing never waits for that
// person: the requests in flight fail with "mcp session closed", Close
// returns at once, and the host's late answer is dropped.
//
// The handshake announces "2025-11-25" and accepts "2025-11-25",
// "2025-06-18" and "2025-03-26" in the server's answer.
//
// Every message read from a peer goes through `DecodeMessages`: malformed
// JSON, a message that is not JSON-RPC 2.0, or one over the size cap is an
// error, never a crash.
//
// Thread-safety: a session's operations may be called from any thread.
// Transports call the sink from their own threads (and from inside Send).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/threads.h"
#include "corvantix/mcp/session.h"

namespace corvantix::mcp {

// The largest message (one line, one body, one event) a session accepts.
inline constexpr size_t kMaxMessageBytes = size_t{16} << 20;

// The revisions a server may choose in its "initialize" answer.
bool acceptedProtocolVersion(std::string_view v);

// One JSON-RPC 2.0 message as read from a peer.
struct RpcMessage {
  enum class Kind { kRequest, kNotification, kResponse };
  Kind kind = Kind::kNotification;  // what the message is
  base::Json id;                    // the id of a request or response (null for a notification)
  std::string method;               // the method of a request or notification
  base::Json params;                // the params of a request or notification, null when absent
  base::Json result;                // the result of a successful response
  bool isError = false;             // the response carries an error object
  int64_t errorCode = 0;            // the error's "code"
  std::string errorMessage;         // the error's "message"
};

// The messages of one text: one object, or a batch (an array of them).
// Fails with "malformed JSON-RPC message: <why>" for text that is no JSON,
// for a value that is no message ("jsonrpc" not "2.0", no method and no
// result or error, an id that is no string or number, ...), and with
// "JSON-RPC message over <cap> bytes" for text longer than `cap`.
base::Result<std::vector<RpcMessage>> DecodeMessages(std::string_view text, size_t cap = kMaxMessageBytes);

// The records of the answers and of an elicitation request, as the session
// reads them from a result object (or params); a member of the wrong type
// fails with its path ("mcp tools/list: bad answer: tools[0].name: want a
// string, got number").
base::Result<InitializeResult> decodeInitializeResult(const base::Json& v);
base::Result<ListToolsResult> decodeListToolsResult(const base::Json& v);
base::Result<CallToolResult> decodeCallToolResult(const base::Json& v);
base::Result<ListResourcesResult> decodeListResourcesResult(const base::Json& v);
base::Result<ReadResourceResult> decodeReadResourceResult(const base::Json& v);
base::Result<ElicitRequest> decodeElicitRequest(const base::Json& params);

// Where a transport hands every message text it receives.
using MessageSink = std::function<void(std::string_view text)>;
// Where a transport reports that it broke for good (the child ended, the
// stream is gone); every waiting request fails with this error.
using FailureSink = std::function<void(const base::Error& err)>;

// How messages travel to one server.
class Transport {
 public:
  virtual ~Transport() = default;
  // Opens the transport; messages from now on go to `sink`. `ctx` bounds
  // the opening only.
  virtual base::Error Start(const base::Context& ctx, MessageSink sink, FailureSink failed) = 0;
  // Sends one message. A transport that receives the answer on the same
  // exchange (HTTP) hands it to the sink before it returns; `answered`
  // says when the awaited answer has arrived, so it need not read further.
  // An error fails the request that sent the message.
  virtual base::Error Send(const base::Context& ctx, const std::string& text,
                           const std::function<bool()>& answered) = 0;
  // After the handshake: the revision the server chose (HTTP sends it on
  // every later request) and a chance to open a server-to-client stream.
  virtual void Initialized(const std::string& protocolVersion) { (void)protocolVersion; }
  // Whether the handshake belongs to Start (streamable HTTP, so a server
  // that does not speak it is found there).
  virtual bool HandshakeAtStart() const { return false; }
  // Ends the transport; idempotent; joins the transport's threads.
  virtual void Close() = 0;
};

// A session over one transport; see the top of this file.
class RpcSession : public Session, public std::enable_shared_from_this<RpcSession> {
 public:
  // `handshake` is what Start sends when the transport does the handshake
  // at start.
  static std::shared_ptr<RpcSession> New(std::unique_ptr<Transport> t, InitializeParams handshake = {});
  ~RpcSession() override;

  void AddNotificationHandler(NotificationHandler h) override;
  void SetElicitationHandler(ElicitationHandler h) override;
  base::Error Start(const base::Context& ctx) override;
  base::Result<InitializeResult> Initialize(const base::Context& ctx, const InitializeParams& p) override;
  base::Result<ListToolsResult> ListTools(const base::Context& ctx, const std::string& cursor) override;
  base::Result<CallToolResult> CallTool(const base::Context& ctx, const CallToolParams& p) override;
  base::Result<ListResourcesResult> ListResources(const base::Context& ctx, const std::string& cursor) override;
  base::Result<ReadResourceResult> ReadResource(const base::Context& ctx, const std::string& uri) override;
  base::Error Close() override;

  // One request and its result object; the error of a JSON-RPC error
  // answer reads "<method>: <message> (code <code>)".
  base::Result<base::Json> Request(const base::Context& ctx, const std::string& method, base::Json params);
  // One notification.
  base::Error Notify(const base::Context& ctx, const std::string& method, base::Json params);

  struct Pending;
  struct Queue;

 private:
  RpcSession(std::unique_ptr<Transport> t, InitializeParams handshake);
  void onMessage(std::string_view text);
  void onFailure(const base::Error& err);
  void answerServerRequest(const RpcMessage& m);
  base::Result<InitializeResult> handshake(const base::Context& ctx, const InitializeParams& p);

  std::unique_ptr<Transport> transport_;     // the way to the server
  InitializeParams startHandshake_;          // sent by Start when the transport wants it
  base::Context life_;                       // ends at Close; every request ends with it
  std::function<void()> endLife_;            // cancels life_
  std::mutex mu_;                            // guards everything below
  int64_t nextID_ = 1;                       // the next request id
  std::map<int64_t, std::shared_ptr<Pending>> pending_;  // waiting requests by id
  std::vector<NotificationHandler> handlers_;  // notification handlers in order
  ElicitationHandler elicit_;                // answers elicitations; may be empty
  std::optional<InitializeResult> init_;     // the handshake's result once done
  base::Error broken_;                       // set once the transport failed for good
  bool started_ = false;                     // Start succeeded
  bool closed_ = false;                      // Close was called
  std::shared_ptr<Queue> notices_;           // runs notification handlers
  std::shared_ptr<Queue> serverRequests_;    // answers server requests
  std::shared_ptr<Queue> outgoing_;          // sends cancellations
};

}  // namespace corvantix::mcp
