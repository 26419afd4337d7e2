// HTTP server: our own router and request/response API (request.h,
// response.h, router.h) on an event-driven engine (libmicrohttpd with a few
// epoll threads).
//
// The engine reads headers and bodies, keeps idle keep-alive connections and
// feeds long streams without holding a thread for any of them; a handler runs
// on a bounded worker pool once its request's body has arrived in full, or
// at once on the event thread for a quick route (RouteOptions::Quick) and
// for a connection alone on its event thread (new connections go to the
// other event threads while that handler runs; one always stays free).
// Everything a handler sees goes through `Request` and `Response`.
//
// A request's headers are judged before any of its body is read: the
// framing rules (framing.h; 400 and close), then, when the server serves a
// Router, its route's header check (the Host, Origin and content-type
// guards), its limits and the memory budget for bodies (BodyMemory). A
// request refused there is answered at once and its body is never kept.
//
// Request bodies are never kept past the body limit: the route's limit
// (RouteOptions), which a wrapper may lower with SetBodyLimit. A
// Content-Length above the route's limit is answered 413 before any of the
// body is read; a chunked body that grows past it is answered 413 once it
// ends. Either way nothing of it reaches a handler and the connection closes
// after the answer, but only once the rest of the body has been read and
// dropped, so a client still sending it reads the 413 instead of a reset.
// That drain is bounded: at most four times the limit (no less than 1 MiB,
// no more than 64 MiB), at no less than MinBodyRate, with no pause longer
// than IdleTimeout; past any of these the connection is cut.
//
// Connections are bounded in number (in total and per client address) and
// in time (ServerOptions): headers must arrive within HeaderTimeout, a body
// at no less than MinBodyRate, and an idle kept-alive connection closes after
// IdleTimeout. Requests framed in a way a trusting server could misread (two
// differing Content-Length headers, a repeated or unknown Transfer-Encoding,
// a malformed chunk size) are answered 400 and the connection is closed.
//
// Each request has a context of its own (Request::Ctx), cancelled when its
// client goes before the answer is complete and when the server stops.
//
// Thread-safety: HttpServer's Start/Stop may be called from any thread; Stop
// is idempotent and joins the engine thread and the workers.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/http/router.h"

namespace base {

// Server settings.
struct ServerOptions {
  // Pool threads running handlers (and Stream functions, which hold one
  // each while they run); reading, idle connections and Push streams take
  // none.
  size_t Threads = 64;
  // Requests whose body has arrived and that wait for a pool thread; past
  // it a request is answered 503 at once.
  size_t QueueLimit = 1024;
  // The caps on open connections: in total, and from one client address.
  // Past either the engine closes a new connection at once instead of
  // queueing it. Everything local comes from 127.0.0.1, so the per-address
  // cap is most of the total; both leave room for 2,000+ connections (the
  // process may open 20,000 files here).
  size_t MaxConnections = 4096;
  size_t MaxConnectionsPerClient = 3072;
  // A request's headers must be complete this long after its request line
  // (which itself must come within IdleTimeout of the connection or of the
  // previous answer).
  std::chrono::milliseconds HeaderTimeout{10000};
  // A body must arrive at no less than MinBodyRate bytes a second in every
  // window of BodyGrace from its headers on (5 KiB in each 5 s), so a client
  // that sends much at once cannot trickle the rest.
  size_t MinBodyRate = 1024;
  std::chrono::milliseconds BodyGrace{5000};
  // A kept-alive connection with no request under way closes after this;
  // so does a new connection that sends no request line in that time.
  std::chrono::milliseconds IdleTimeout{5000};
  // An answer the client takes nothing of for this many seconds is dropped
  // with its connection.
  int WriteTimeoutSec = 60;
  // The body limit when the handler is no Router and no BodyLimits are set.
  size_t DefaultBodyLimit = kDefaultBodyLimit;
  // The router whose routes' body limits apply before a body is read, when
  // the server's handler wraps one (HttpServer(const Router&) sets it).
  // Must outlive the server. With it set, the server's handler is also
  // called for each request in its header phase (Request::HeaderPhase),
  // before any of the body is read, so the route's header check and limits
  // answer from the headers alone; a wrapper around the router must pass
  // such a request on to it (and do nothing in it that it must not do
  // twice).
  const Router* BodyLimits = nullptr;
  // The memory that bodies being read may hold in all (each counts its
  // declared length, or what has come of a chunked one). A body that would
  // pass it is answered 503 "server busy, try again" from its headers (a
  // chunked one once it ends) and its connection closed, so many large
  // uploads at once cannot grow the server's memory past it.
  size_t BodyMemory = size_t{48} << 20;
  // Threads reading and writing connections (each with its own epoll set).
  // Quick routes run on them, and so does the handler of a connection alone
  // on one while another stays free; more than one keeps one busy
  // connection from delaying the others.
  size_t EventThreads = 8;
};

// The HTTP server: serves one handler (usually a Router's ServeHTTP).
class HttpServer {
 public:
  explicit HttpServer(Handler h, ServerOptions opts = {});
  // Serves `router`, which must outlive the server.
  explicit HttpServer(const Router& router, ServerOptions opts = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (port 0 picks a free one) and returns the bound port.
  // Fails with "listen tcp HOST:PORT: reason" when the address is in use or
  // cannot be had.
  Result<int> Bind(const std::string& host, int port);
  // Serves on the bound socket until Stop; returns an error when serving
  // failed for another reason.
  base::Error Serve();
  // Bind, then Serve on a thread of the server's own; returns the port.
  Result<int> Start(const std::string& host, int port);
  // The bound port (0 before Bind).
  int Port() const { return port_; }
  // Stops accepting, cancels every request context, closes every Push
  // stream, waits for the handlers, then closes every connection.
  void Stop();

  class Engine;

 private:
  Handler handler_;                 // what every request runs
  ServerOptions opts_;              // settings
  std::unique_ptr<Engine> engine_;  // the event loop and its state
  std::thread thread_;              // Start's serving thread
  int port_ = 0;                    // bound port, 0 before Bind
};

}  // namespace base
