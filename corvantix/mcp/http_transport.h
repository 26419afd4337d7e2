// The HTTP transports of the older MCP revisions.
//
// Streamable HTTP (`StreamableHttpTransport`): every message is one POST to
// the server's URL with "Accept: application/json, text/event-stream"; the
// answer comes back as a JSON body or as an event stream that may carry
// the server's own requests and notifications first. The server's
// "Mcp-Session-Id" is sent back on every later request (a stateless server
// gives none), "MCP-Protocol-Version" once the handshake chose one; once
// the initialized notification went out, a GET opens the server's own event
// stream when it offers one (405 means it does not), and its answer is
// awaited for up to 1 s before the next message goes; closing DELETEs the
// session. An answer's
// event stream that closes before the answer, after naming an event id, is
// resumed by a GET with "Last-Event-ID" once the server's "retry:" time
// (1 s when it named none) has passed, at most 5 times per answer.
//
// HTTP+SSE (`SseTransport`, the 2024 transport): a GET opens the event
// stream, whose "endpoint" event names where to POST messages (it must be
// on the stream's own origin); every answer arrives on the stream as a
// "message" event.
//
// Every request carries the static headers and then those of the header
// function (the bearer token). A 401 fails with an error that tests as
// `ErrUnauthorized()`; any other non-2xx status with "HTTP <status>: <body
// start>". A body over the size cap fails "mcp: answer over <cap> bytes";
// an event over the cap fails the request it answers the same way and is
// skipped, so the stream (and the next request) goes on. Every exchange
// ends with its context.
//
// Thread-safety: as Transport (jsonrpc_session.h); one reader thread each
// (the GET stream).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/http/http_client.h"
#include "base/threads.h"
#include "corvantix/mcp/jsonrpc_session.h"
#include "base/http/event_stream.h"

namespace corvantix::mcp {

// Adds per-request headers (e.g. "Authorization") to an outgoing request.
using HeaderFunc = std::function<void(const base::Context& ctx, base::HttpHeaders* headers)>;

// What an event stream said about resuming it.
struct StreamResume {
  std::string lastEventID;      // the last "id:" value; "" when none came
  std::optional<int> retryMs;   // the last valid "retry:" value, in milliseconds
};

// Where and how to reach a remote server.
struct HttpTransportOptions {
  std::string url;                             // the server's endpoint (streamable) or event stream (SSE)
  std::map<std::string, std::string> headers;  // static headers, already expanded
  HeaderFunc headerFunc;                       // per-request headers; may be empty
  size_t cap = kMaxMessageBytes;               // largest body or event accepted
};

// What every HTTP exchange with one server shares, whatever the revision:
// the endpoint, the headers of every request (the static ones, then those
// the header function adds), and the client that keeps the connections.
class HttpChannel {
 public:
  // `http` null: a client of the channel's own.
  explicit HttpChannel(HttpTransportOptions o, std::shared_ptr<base::HttpClient> http = nullptr);

  const HttpTransportOptions& options() const { return o_; }
  // "mcp: server url %q is not http or https" for any other URL.
  base::Error CheckURL() const;
  // A request to `url` with the headers every request carries.
  base::HttpRequest Request(const base::Context& ctx, const std::string& method, const std::string& url) const;
  // A POST of one JSON-RPC message: those headers, then its JSON content
  // type and the two kinds of answer accepted.
  base::HttpRequest Post(const base::Context& ctx, const std::string& url, const std::string& body) const;
  // Sends a request; as base::HttpClient::Open.
  base::Result<std::unique_ptr<base::HttpStream>> Open(const base::Context& ctx, const base::HttpRequest& req) const;

 private:
  HttpTransportOptions o_;                  // read-only
  std::shared_ptr<base::HttpClient> http_;  // the connections
};

// How the JSON-RPC messages of an event stream are framed.
enum class StreamFraming {
  kEvents,        // the data of each event; one over the cap is skipped and reported
  kEachDataLine,  // each "data:" line by itself (as type "message"); a line over the cap is an error
};

// Whether an answer is an event stream.
bool IsEventStream(const base::HttpStream& s);

// Reads the messages of the event stream `s` with `cap` until its end, or
// until `deliver` (with the event's type and data) or `oversized` (told of
// a message skipped for being over the cap; may be empty) returns false.
// `resume` (may be null) gets what the stream said about resuming it.
base::Error ReadStreamMessages(base::HttpStream& s, StreamFraming framing, size_t cap,
                               const std::function<bool(std::string_view type, std::string_view data)>& deliver,
                               const std::function<bool(const OversizedMessage&)>& oversized = {},
                               StreamResume* resume = nullptr);

class StreamableHttpTransport : public Transport {
 public:
  explicit StreamableHttpTransport(HttpTransportOptions o);
  ~StreamableHttpTransport() override;

  base::Error Start(const base::Context& ctx, TransportSinks sinks) override;
  base::Error Send(const base::Context& ctx, const std::string& text, const std::function<bool()>& answered) override;
  void Initialized(const std::string& protocolVersion) override;
  bool HandshakeAtStart() const override { return true; }
  void Close() override;

  // The session id the server gave, "" for a stateless server.
  std::string SessionID() const;

 private:
  base::HttpRequest request(const base::Context& ctx, const std::string& method);
  // Signalled once the server stream's GET has its answer (or failed).
  struct Opened {
    std::mutex mu;               // guards done
    std::condition_variable cv;  // signalled when done is set
    bool done = false;           // the GET answered or failed
  };
  base::Error post(const base::Context& ctx, const std::string& text, const std::function<bool()>& answered);
  void openListener();
  void listen(const base::Context& ctx, const std::shared_ptr<Opened>& signal);
  base::Error readAnswers(base::HttpStream& s, const std::function<bool()>& answered, StreamResume* resume);
  base::Error resumeStream(const base::Context& ctx, StreamResume resume, const std::function<bool()>& answered);

  HttpChannel ch_;                          // the server and this transport's connections
  TransportSinks sinks_;                    // set by Start
  base::Context life_;                      // ends at Close
  std::function<void()> endLife_;           // cancels life_
  mutable std::mutex mu_;                   // guards the fields below
  std::string sessionID_;                   // "Mcp-Session-Id" once the server gave one
  std::string protocol_;                    // "MCP-Protocol-Version" after the handshake
  bool listenPending_ = false;              // the server stream opens after the next message
  bool closed_ = false;                     // Close was called
  base::Threads listener_{"mcp-http-get"};  // the GET stream's reader; declared last
};

class SseTransport : public Transport {
 public:
  explicit SseTransport(HttpTransportOptions o);
  ~SseTransport() override;

  base::Error Start(const base::Context& ctx, TransportSinks sinks) override;
  base::Error Send(const base::Context& ctx, const std::string& text, const std::function<bool()>& answered) override;
  void Close() override;

  // Where messages go, once the "endpoint" event came.
  std::string Endpoint() const;

 private:
  HttpChannel ch_;                          // the server and this transport's connections
  base::Context life_;                      // ends at Close; the event stream runs under it
  std::function<void()> endLife_;           // cancels life_
  mutable std::mutex mu_;                   // guards the fields below
  std::condition_variable cv_;              // signalled when the start is settled
  std::string endpoint_;                    // the POST address, "" until the event came
  base::Error startErr_;                    // why the stream could not start
  bool settled_ = false;                    // endpoint_ or startErr_ is set
  bool closed_ = false;                     // Close was called
  base::Threads reader_{"mcp-sse"};         // the event stream's reader; declared last
};

// The endpoint an "endpoint" event names, resolved against the stream's
// URL; fails when it lies on another origin (scheme, host and port).
base::Result<std::string> resolveEndpoint(const std::string& streamURL, const std::string& endpoint);

}  // namespace corvantix::mcp
