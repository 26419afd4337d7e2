// HttpServer's engine: a few libmicrohttpd event loops (each an epoll thread
// of its own), handlers on a bounded WorkerPool, and a watcher on the
// serving thread that accepts every connection and does what MHD does not
// do of its own: time-outs, clients that go while their connection is
// suspended, and the lingering close of a connection whose body was refused.
//
// The watcher accepts and places each connection on the loop holding the
// fewest. MHD's own accept would let whichever loop wakes first take every
// connection waiting (up to ten at a time), so a burst of clients lands on
// one or two loops and, on a busy machine, shares their few time slices
// while the other loops sleep. Accepting here also applies the caps (in
// total and per client address) before a connection costs a loop anything.
//
// A request's life: the request line arrives (UriStarted: the header clock
// starts), the headers are complete (first Access call: framing checks, the
// body limit, an early 413), the body arrives in pieces (kept up to the
// limit, its rate watched), the body is complete (the connection is
// suspended and the handler runs on the pool, or it runs at once on the
// event thread: a quick route, or a connection alone on its loop), the
// handler is done (the pool thread resumes the connection; Access queues
// the answer). A Push stream's
// connection is suspended whenever its queue is empty and resumed by the
// next Write, so an open stream holds no thread.
//
// MHD's own connection time-out counts inactivity only, so the sweep closes
// connections whose request line, headers or body come too slowly, or that
// stay idle, by shutting their socket down; MHD then sees the end of the
// stream on its own thread and closes the connection as usual.
//
// MHD looks at no suspended connection, so a client that goes while its
// handler runs or its stream waits would go unnoticed: every connection is
// also in the watcher's epoll set for its peer's end (EPOLLRDHUP, edge
// triggered, so ordinary traffic never wakes the watcher), which cancels the
// request's context and closes its stream.
//
// A connection answered before its body was read would, when MHD closes it
// with the body still coming, make the kernel reset it, and the reset can
// beat the answer to the client. So at its close the watcher takes a copy of
// the socket, ends our side of it and reads and drops what still comes
// (bounded in bytes and time) before closing it for good.
//
// The engine's parts: http_engine.cc (start, stop, accepting and MHD's
// connection notices), engine_exchange.cc (one request from its headers to
// its answer) and engine_watch.cc (time-outs, peers that go, lingering
// closes).
// For base/http only.
#pragma once

#include <microhttpd.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/http/framing.h"
#include "base/http/http_server.h"
#include "base/pool.h"

namespace base {

namespace http_internal {

using Clock = std::chrono::steady_clock;

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

inline int64_t Ns(std::chrono::milliseconds d) { return static_cast<int64_t>(d.count()) * 1000000; }

// Where a connection is in its current request, for the sweep.
enum Phase : int {
  kIdle,       // no request line yet (new or kept alive)
  kHeaders,    // request line seen, headers not complete
  kBody,       // headers complete, body arriving
  kBusy,       // handler running, answer going out, or streaming: MHD's own time-out
};

// Between the event thread and the pool thread of one dispatched request:
// whoever comes second resumes the connection, if it was suspended at all.
enum Turn : int {
  kRunning,    // the handler runs, the connection is not suspended yet
  kFinished,   // the handler finished first: the event thread answers
  kSuspended,  // the connection was suspended first: the pool thread resumes it
};

// Set on pool threads while they run a handler: Stop from there must not
// wait for the pool it runs on.
extern thread_local bool tInHandler;

// Marks the current thread as running a handler while it lives.
class InHandler {
 public:
  InHandler() : was_(tInHandler) { tInHandler = true; }
  ~InHandler() { tInHandler = was_; }
  InHandler(const InHandler&) = delete;
  InHandler& operator=(const InHandler&) = delete;

 private:
  bool was_;
};

}  // namespace http_internal

class HttpServer::Engine {
 public:
  // One request under way.
  struct Exchange {
    std::string target;                // request target as sent
    std::string method;                // request method
    BodyFraming framing;               // how its body comes, from the headers
    std::unique_ptr<Request> req;      // built from the headers; the handler's until it returns
    std::string body;                  // body read so far
    size_t limit = 0;                  // body limit at header time
    bool started = false;              // the first Access call happened
    bool over = false;                 // the body went past the limit (or the memory budget)
    bool over_budget = false;          // ... the memory budget, within the limit
    bool unread = false;               // the handler runs without the body; closed after the answer
    size_t dropped = 0;                // bytes dropped after going over
    size_t held = 0;                   // bytes of the memory budget this body holds
    Engine* engine = nullptr;          // whose budget, once it holds any
    std::atomic<bool> ready{false};    // the handler is done, `res` is set
    std::atomic<int> turn{http_internal::kRunning};   // who resumes the connection (see Turn)
    std::unique_ptr<Response> res;     // the handler's answer
    std::unique_ptr<Response> pre;     // the header phase's response of an admitted request
    ~Exchange();                       // gives back the budget held
  };

  struct Loop;

  // One open connection.
  struct Conn {
    uint64_t id = 0;                   // the watcher's key for it
    Loop* loop = nullptr;              // the event loop it was placed on
    std::string client;                // its client's address (bytes), for the per-client cap
    bool placed = false;               // counted in its loop and its client's total
    MHD_Connection* c = nullptr;       // MHD's connection
    int fd = -1;                       // its socket
    std::atomic<int> phase{http_internal::kIdle};       // see Phase
    std::atomic<int64_t> since{0};     // when the phase began (steady ns)
    std::atomic<uint64_t> got{0};      // body bytes received in kBody
    int64_t win_body = 0;              // the body (its `since`) the window below is of; the watcher's
    int64_t win_since = 0;             // when the current rate window began; the watcher's
    uint64_t win_got = 0;              // `got` at that time; the watcher's
    std::unique_ptr<Exchange> ex;      // the current request
    uint64_t linger = 0;               // bytes to drop at its close (body left unread); MHD thread
    std::mutex mu;                     // guards cancel and push (taken after the engine's mu_)
    std::function<void()> cancel;      // cancels the request's context until it completes; under mu
    std::atomic<bool> answered{false}; // the handler's answer is queued: a peer that goes now was answered
    std::shared_ptr<PushStream> push;  // the answer's stream while it is sent; under mu
  };

  // One MHD event loop and its thread.
  struct Loop {
    Engine* engine = nullptr;          // whose
    MHD_Daemon* daemon = nullptr;      // the loop while serving
    Context ctx;                       // the parent of its requests' contexts, a child of the engine's
    std::atomic<size_t> conns{0};      // connections placed on it and not yet closed
    std::atomic<bool> handling{false}; // its thread runs a handler itself (see RunHere)
  };

  // A connection accepted and handed to a loop whose start notice has not
  // come yet: what it counts against.
  struct Placed {
    std::string client;                // its client's address (bytes)
    Loop* loop = nullptr;              // the loop it was handed to
  };

  // A refused connection being drained before its close; the watcher's own.
  struct Linger {
    int fd = -1;                       // our copy of the socket (MHD has closed its own)
    uint64_t limit = 0;                // most bytes to drop
    uint64_t dropped = 0;              // bytes dropped so far
    int64_t start = 0;                 // when the linger began (steady ns)
    int64_t last = 0;                  // when bytes last came (steady ns)
    int64_t win_since = 0;             // when the current rate window began
    uint64_t win_got = 0;              // `dropped` at that time
  };

  // What a streamed MHD response reads from.
  struct StreamSource {
    std::shared_ptr<PushStream> push;  // the queue
    MHD_Connection* c;                 // the connection to park and wake
    Engine* engine;                    // for the stream registry
  };

  Engine(Handler& handler, const ServerOptions& opts);

  ~Engine();

  Result<int> Bind(const std::string& host, int port);

  Error Serve();

  void Stop();

 private:
  // ---- the watcher ----

  std::chrono::milliseconds SweepPeriod() const;

  // The serving thread's loop: new connections, peers that end, lingering
  // sockets, and the sweep every SweepPeriod.
  void WatchUntilStopped();

  // Accepts what waits on the listening socket (a bounded number per call)
  // and places each connection; false when accepting must pause (out of
  // descriptors or memory: the backlog keeps the rest).
  bool AcceptSome();

  // Refuses `fd` past a cap, or hands it to the loop holding the fewest
  // connections.
  void Place(int fd, const sockaddr_storage& sa, socklen_t len);

  // Under mu_: what a connection counted against is free again.
  void UnplaceLocked(const std::string& client, Loop* loop);

  // Under mu_: a connection leaves conns_ (at its CLOSED notice) before MHD
  // closes its socket, so every fd here is still the connection's own.
  void Sweep(int64_t now);

  // Whether a transfer falls short of MinBodyRate in its current window
  // (`got` bytes so far, the window begun at `*since` with `*at` bytes):
  // every window of BodyGrace must bring its share, not only the average
  // from the start. A window that does starts the next.
  bool TooSlow(uint64_t got, int64_t now, int64_t* since, uint64_t* at) const;

  // The peer of connection `id` has ended its side (or the socket failed):
  // the request under way is cancelled and its stream closed, unless its
  // plain answer is queued already (MHD's completion notice then decides).
  // MHD, which may not be looking at the connection now, closes it in its
  // own time.
  void PeerEnded(uint64_t id);

  // Reads and drops what a lingering socket has; ends the linger at the
  // peer's end, an error, or past its byte limit.
  void Drain(uint64_t key);

  // Under mu_: closes a lingering socket for good.
  void EndLingerLocked(uint64_t key);

  // Under mu_, at a connection's CLOSED notice: keeps the socket open past
  // MHD's close, our side ended, to drain the body that is still coming.
  void StartLingerLocked(Conn* conn);

  // The most a refused body may still bring before its connection is cut:
  // a few times its limit, at least 1 MiB, at most 64 MiB.
  static uint64_t DropLimit(size_t limit);

  void Teardown();

  // ---- MHD callbacks (on the epoll thread) ----

  static void NotifyConnCb(void* cls, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code);

  static Conn* ConnOf(MHD_Connection* c);

  static void* UriCb(void*, const char* uri, MHD_Connection* c);

  static void CompletedCb(void* cls, MHD_Connection* c, void** con_cls, MHD_RequestTerminationCode code);

  static MHD_Result AccessCb(void* cls, MHD_Connection* c, const char*, const char* method, const char*, const char* upload_data, size_t* upload_data_size, void** con_cls);

  // The first Access call: headers are complete.
  MHD_Result HeadersDone(MHD_Connection* c, Conn* conn, Exchange& ex);

  static std::string AddrText(const sockaddr* sa);

  // The body is complete (or not needed): the handler runs on the pool, or
  // on the event thread (a quick route, or RunHere).
  MHD_Result Dispatch(MHD_Connection* c, Conn* conn, Exchange& ex);

  // Whether the event thread of `loop` may run a handler itself, and if so
  // marks it as doing so (DoneHere ends that): only while the loop holds no
  // other connection, and never on the last loop left free, since new
  // connections are placed off a loop that is running a handler.
  bool RunHere(Loop* loop);
  void DoneHere(Loop* loop);

  // Under mu_: the loop a new connection goes to, counted in it.
  Loop* PickLoopLocked();

  void RunHandler(Exchange& ex, Response::StreamFn* fn, std::shared_ptr<PushStream>* push);

  // See engine_exchange.cc.
  bool HoldBody(Exchange& ex, size_t total);
  static size_t BodyCapacity(const Exchange& ex, size_t need);

  // Queues the handler's answer.
  MHD_Result Answer(MHD_Connection* c, Conn* conn, Exchange& ex);

  // An answer of the engine's own, the connection closed after it when
  // `close` (a body left unread, framing we do not trust).
  MHD_Result Refuse(MHD_Connection* c, unsigned status, std::string_view text, bool close);

  static ssize_t ReadStream(void* cls, uint64_t, char* buf, size_t max);

  static void FreeStream(void* cls);

  // The watcher's keys: its own wake-up, the listening socket, and the tag
  // of lingering sockets (connection ids count up from 1 below them).
  static constexpr uint64_t kWakeKey = ~uint64_t{0};
  static constexpr uint64_t kListenKey = ~uint64_t{0} - 1;
  static constexpr uint64_t kLingerBit = uint64_t{1} << 63;
  // What to call a body that came without a Content-Type.
  static std::string SniffType(const std::string& body);

  Handler& handler_;                 // the server's handler
  const ServerOptions opts_;         // settings
  Context ctx_;                      // every request's context
  std::function<void()> cancel_;     // cancels ctx_
  int listen_fd_ = -1;               // the bound socket, accepted on by the watcher
  std::vector<std::unique_ptr<Loop>> loops_;  // the event loops while serving
  size_t loop_count_ = 0;            // how many loops Serve starts; set before the first
  std::atomic<size_t> handling_{0}; // loops whose thread runs a handler now

  int ep_ = -1;                      // the watcher's epoll set
  int wake_fd_ = -1;                 // wakes the watcher on Stop
  std::array<char, 64 * 1024> scratch_{};  // where the watcher drops lingering bytes

  std::mutex mu_;                    // guards what follows
  std::condition_variable done_;     // signalled when Serve has torn down
  bool stopping_ = false;            // Stop was called
  bool serving_ = false;             // Serve runs (or tears down)
  uint64_t next_id_ = 0;             // the last connection id given
  std::unordered_map<uint64_t, Conn*> conns_;       // open connections by id
  std::unordered_map<uint64_t, Linger> lingering_;  // lingering sockets by key
  std::set<std::shared_ptr<PushStream>> streams_;  // streams being sent
  std::unordered_map<int, Placed> placed_;          // handed to a loop, not yet started, by socket
  std::unordered_map<std::string, size_t> clients_;  // connections per client address
  size_t next_loop_ = 0;             // where the search for the emptiest loop starts

  std::atomic<size_t> body_bytes_{0};  // memory held by bodies in flight (ServerOptions::BodyMemory)
  WorkerPool pool_;                  // runs handlers; last, so stopped first
};

}  // namespace base
