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
// error, never a crash. A message over the cap fails the request it
// answers ("mcp: answer over <cap> bytes"); the transport skips the rest of
// it, so the next request works.
//
// The parts below the session are shared with the revision-2026-07-28
// client (mcp26_client.h): the transports, their sinks and the table of
// waiting requests.
//
// Thread-safety: a session's operations may be called from any thread.
// Transports call the sink from their own threads (and from inside Send).
#pragma once

#include <condition_variable>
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

// What a transport knows of a message it skipped for being over the cap:
// enough to fail the request it answered.
struct OversizedMessage {
  std::string id;          // the text of its top-level "id" ("" when none was found)
  bool hasMethod = false;  // it had a top-level "method": a request or notification
  size_t bytes = 0;        // its length
  size_t cap = 0;          // the cap it went over
};

// Finds the top-level "id" and "method" of a JSON-RPC message that passes
// by in pieces, holding only a few bytes, so a message too long to keep
// can still be matched to its request.
class RpcEnvelopeScanner {
 public:
  void Feed(std::string_view bytes);
  // The text of the top-level "id" when it is a plain value (a number, a
  // string with its quotes); "" otherwise.
  const std::string& id() const { return id_; }
  bool hasMethod() const { return method_; }

 private:
  enum class Want { kKey, kColon, kValue, kNext };
  int depth_ = 0;            // nesting: 1 inside the top-level object
  bool inString_ = false;    // inside a string
  bool escaped_ = false;     // after a backslash in a string
  Want want_ = Want::kKey;   // what comes next at the top level
  bool inKey_ = false;       // reading a top-level key
  std::string key_;          // the key read (its first bytes)
  bool inID_ = false;        // reading the value of "id"
  std::string value_;        // that value's text so far
  std::string id_;           // the id found
  bool method_ = false;      // a "method" key was seen
};

// Where a transport hands what it receives; each may be empty.
struct TransportSinks {
  // Every message text; returns whether it answered a request (a stdio
  // transport may pause after the first answer).
  std::function<bool(std::string_view text)> message;
  // A message skipped for being over the cap.
  std::function<void(const OversizedMessage& m)> oversized;
  // The transport broke for good (the child ended, the stream is gone);
  // every waiting request fails with this error.
  std::function<void(const base::Error& err)> failed;
};

// What a waiting request receives.
struct RpcAnswer {
  base::Json result;  // the result of a decoded answer (older revisions)
  std::string text;   // the whole answer as it came (revision 2026-07-28)
};

// The requests of one connection that wait for their answers, by the text
// of their ids (a number in decimal). Once broken, every waiting request
// and every later one fails with the error the transport broke with.
//
// Thread-safety: every operation may be called from any thread.
class PendingRequests {
 public:
  // One waiting request.
  class Waiter {
   public:
    // Waits for the outcome, or for `ctx` to end (nullopt then).
    std::optional<base::Result<RpcAnswer>> Wait(const base::Context& ctx);
    // Whether the outcome is in.
    bool done();

   private:
    friend class PendingRequests;
    void finish(base::Result<RpcAnswer> r);
    std::mutex mu_;                                 // guards out_
    std::condition_variable cv_;                    // signalled when out_ is set
    std::optional<base::Result<RpcAnswer>> out_;    // the outcome once in
  };

  // Registers a request; the broken error once broken.
  base::Result<std::shared_ptr<Waiter>> Add(const std::string& id);
  // Forgets a request (it ended without its answer).
  void Remove(const std::string& id);
  // Hands the outcome to the request `id`; false when none waits.
  bool Finish(const std::string& id, base::Result<RpcAnswer> r);
  // Fails every request that waits now.
  void FailAll(const base::Error& err);
  // Fails every request that waits now and every later one; the first
  // error stays.
  void Break(const base::Error& err);
  // The error it broke with; empty while it has not.
  base::Error broken() const;

 private:
  mutable std::mutex mu_;                                  // guards the members below
  std::map<std::string, std::shared_ptr<Waiter>> waiting_;  // by id text
  base::Error broken_;                                     // set once
};

// How messages travel to one server.
class Transport {
 public:
  virtual ~Transport() = default;
  // Opens the transport; what arrives from now on goes to `sinks`. `ctx`
  // bounds the opening only.
  virtual base::Error Start(const base::Context& ctx, TransportSinks sinks) = 0;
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

// The error a request answered by a message over the cap fails with:
// "mcp: answer over <cap> bytes".
base::Error answerOverCap(size_t cap);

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

  struct Queue;

 private:
  RpcSession(std::unique_ptr<Transport> t, InitializeParams handshake);
  bool onMessage(std::string_view text);
  void onOversized(const OversizedMessage& m);
  void answerServerRequest(const RpcMessage& m);
  base::Result<InitializeResult> handshake(const base::Context& ctx, const InitializeParams& p);

  std::unique_ptr<Transport> transport_;     // the way to the server
  InitializeParams startHandshake_;          // sent by Start when the transport wants it
  base::Context life_;                       // ends at Close; every request ends with it
  std::function<void()> endLife_;            // cancels life_
  PendingRequests pending_;                  // requests waiting for their answers
  std::mutex mu_;                            // guards everything below
  int64_t nextID_ = 1;                       // the next request id
  std::vector<NotificationHandler> handlers_;  // notification handlers in order
  ElicitationHandler elicit_;                // answers elicitations; may be empty
  std::optional<InitializeResult> init_;     // the handshake's result once done
  bool started_ = false;                     // Start succeeded
  bool closed_ = false;                      // Close was called
  std::shared_ptr<Queue> notices_;           // runs notification handlers
  std::shared_ptr<Queue> serverRequests_;    // answers server requests
  std::shared_ptr<Queue> outgoing_;          // sends cancellations
};

}  // namespace corvantix::mcp
