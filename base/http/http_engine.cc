// HttpServer's engine: libmicrohttpd with one epoll thread, handlers on a
// bounded WorkerPool, and a watcher on the serving thread for what MHD does
// not do of its own: time-outs, clients that go while their connection is
// suspended, and the lingering close of a connection whose body was refused.
//
// A request's life: the request line arrives (UriStarted: the header clock
// starts), the headers are complete (first Access call: framing checks, the
// body limit, an early 413), the body arrives in pieces (kept up to the
// limit, its rate watched), the body is complete (the connection is
// suspended and the handler runs on the pool), the handler is done (the pool
// thread resumes the connection; Access queues the answer). A Push stream's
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
#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/http/http_server.h"
#include "base/pool.h"
#include "base/strings.h"

namespace base {

// ---- PushStream ----

bool PushStream::Write(std::string_view data) {
  std::unique_lock lk(mu_);
  if (closed_) return false;
  if (queue_.size() + data.size() > kMaxQueued) {
    CloseLocked(lk);
    return false;
  }
  if (data.empty()) return true;
  queue_.insert(queue_.end(), data.begin(), data.end());
  if (parked_ && wake_) {
    parked_ = false;
    wake_();
  }
  return true;
}

void PushStream::CloseLocked(std::unique_lock<std::mutex>& lk) {
  if (closed_) return;
  closed_ = true;
  if (parked_ && wake_) {
    parked_ = false;
    wake_();
  }
  room_.notify_all();
  std::function<void()> fn = std::move(on_close_);
  on_close_ = nullptr;
  lk.unlock();
  if (fn) fn();
  lk.lock();
}

void PushStream::Close() {
  std::unique_lock lk(mu_);
  CloseLocked(lk);
}

bool PushStream::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void PushStream::OnClose(std::function<void()> fn) {
  std::unique_lock lk(mu_);
  if (!closed_) {
    on_close_ = std::move(fn);
    return;
  }
  lk.unlock();
  if (fn) fn();
}

size_t PushStream::Queued() const {
  std::lock_guard lk(mu_);
  return queue_.size();
}

size_t PushStream::Take(char* out, size_t max, bool* ended, const std::function<void()>& park) {
  std::lock_guard lk(mu_);
  *ended = false;
  if (queue_.empty()) {
    if (closed_) {
      *ended = true;
      return 0;
    }
    parked_ = true;
    park();
    return 0;
  }
  size_t n = std::min(max, queue_.size());
  std::copy_n(queue_.begin(), n, out);
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  room_.notify_all();
  return n;
}

void PushStream::Attach(std::function<void()> wake) {
  std::lock_guard lk(mu_);
  wake_ = std::move(wake);
  if (!wake_) parked_ = false;
}

bool PushStream::WaitRoom(size_t bytes) {
  std::unique_lock lk(mu_);
  room_.wait(lk, [&] { return closed_ || queue_.size() < bytes; });
  return !closed_;
}

// ---- the engine ----

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int64_t Ns(std::chrono::milliseconds d) { return static_cast<int64_t>(d.count()) * 1000000; }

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

// A blocking writer over a PushStream, for Response::Stream functions.
class PushWriter : public StreamWriter {
 public:
  explicit PushWriter(std::shared_ptr<PushStream> p) : push_(std::move(p)) {}
  bool Write(std::string_view data) override {
    // Waits while the client is behind, so a fast producer cannot queue
    // past the stream's cap.
    if (!push_->WaitRoom(PushStream::kMaxQueued / 4)) return false;
    return push_->Write(data);
  }

 private:
  std::shared_ptr<PushStream> push_;
};

// Set on pool threads while they run a handler: Stop from there must not
// wait for the pool it runs on.
thread_local bool tInHandler = false;

std::string LowerErrno(int err) {
  std::string why = std::strerror(err);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return why;
}

}  // namespace

class HttpServer::Engine {
 public:
  // One request under way.
  struct Exchange {
    std::string target;                // request target as sent
    std::string method;                // request method
    std::string remote;                // "ip:port"
    Headers headers;                   // request headers
    std::string body;                  // body read so far
    size_t limit = 0;                  // body limit at header time
    bool started = false;              // the first Access call happened
    bool over = false;                 // the body went past the limit
    bool unread = false;               // the handler runs without the body
    size_t dropped = 0;                // bytes dropped after going over
    Context ctx;                       // the request's context, made at dispatch
    std::atomic<bool> ready{false};    // the handler is done, `res` is set
    std::atomic<int> turn{kRunning};   // who resumes the connection (see Turn)
    std::unique_ptr<Response> res;     // the handler's answer
  };

  // One open connection.
  struct Conn {
    uint64_t id = 0;                   // the watcher's key for it
    MHD_Connection* c = nullptr;       // MHD's connection
    int fd = -1;                       // its socket
    std::atomic<int> phase{kIdle};     // see Phase
    std::atomic<int64_t> since{0};     // when the phase began (steady ns)
    std::atomic<uint64_t> got{0};      // body bytes received in kBody
    std::unique_ptr<Exchange> ex;      // the current request
    uint64_t linger = 0;               // bytes to drop at its close (body left unread); MHD thread
    std::function<void()> cancel;      // cancels the request's context until it completes; under mu_
    std::shared_ptr<PushStream> push;  // the answer's stream while it is sent; under mu_
  };

  // A refused connection being drained before its close; the watcher's own.
  struct Linger {
    int fd = -1;                       // our copy of the socket (MHD has closed its own)
    uint64_t limit = 0;                // most bytes to drop
    uint64_t dropped = 0;              // bytes dropped so far
    int64_t start = 0;                 // when the linger began (steady ns)
    int64_t last = 0;                  // when bytes last came (steady ns)
  };

  // What a streamed MHD response reads from.
  struct StreamSource {
    std::shared_ptr<PushStream> push;  // the queue
    MHD_Connection* c;                 // the connection to park and wake
    Engine* engine;                    // for the stream registry
  };

  Engine(Handler& handler, const ServerOptions& opts)
      : handler_(handler),
        opts_(opts),
        pool_("vd-http", {.Workers = std::max<size_t>(opts.Threads, 1), .QueueLimit = std::max<size_t>(opts.QueueLimit, 1)}) {
    auto [ctx, cancel] = WithCancel(Background());
    ctx_ = ctx;
    cancel_ = cancel;
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ep_ >= 0 && wake_fd_ >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kWakeKey;
      if (::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
        ::close(ep_);
        ep_ = -1;
      }
    }
  }

  ~Engine() {
    Stop();
    if (ep_ >= 0) ::close(ep_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  Result<int> Bind(const std::string& host, int port) {
    std::string h = host.empty() ? "0.0.0.0" : host;
    auto fail = [&](int err) { return Error::Format("listen tcp {}:{}: {}", h, port, LowerErrno(err)); };
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    int gai = ::getaddrinfo(h.c_str(), service.c_str(), &hints, &res);
    if (gai != 0) return Error::Format("listen tcp {}:{}: {}", h, port, ::gai_strerror(gai));
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> hold(res, ::freeaddrinfo);
    int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, res->ai_protocol);
    if (fd < 0) return fail(errno);
    // Plain SO_REUSEADDR (no SO_REUSEPORT): a second copy of the program
    // must not bind the same port.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 4096) != 0) {
      int err = errno;
      ::close(fd);
      return fail(err);
    }
    sockaddr_storage local{};
    socklen_t n = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n);
    int got = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                          : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    std::lock_guard lk(mu_);
    listen_fd_ = fd;
    return got;
  }

  Error Serve() {
    MHD_socket lfd;
    {
      std::lock_guard lk(mu_);
      if (stopping_ || serving_) return {};
      if (listen_fd_ < 0) return Error::New("http: serve before bind");
      if (ep_ < 0 || wake_fd_ < 0) return Error::New("http: the event loop could not start");
      lfd = listen_fd_;
      serving_ = true;
    }
    const unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TURBO;
    // The total cap is ours (AcceptCb): at MHD's own it would stop accepting
    // and leave new connections waiting in the backlog instead of refusing
    // them; its cap, a little higher, stays as a backstop.
    daemon_ = MHD_start_daemon(
        flags, 0, &Engine::AcceptCb, this, &Engine::AccessCb, this,
        MHD_OPTION_LISTEN_SOCKET, lfd,
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(opts_.MaxConnections + 64),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(opts_.MaxConnectionsPerClient),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(std::max(opts_.WriteTimeoutSec, 1)),
        MHD_OPTION_NOTIFY_CONNECTION, &Engine::NotifyConnCb, this,
        MHD_OPTION_NOTIFY_COMPLETED, &Engine::CompletedCb, this,
        MHD_OPTION_URI_LOG_CALLBACK, &Engine::UriCb, this,
        MHD_OPTION_END);
    if (daemon_ == nullptr) {
      std::lock_guard lk(mu_);
      serving_ = false;
      done_.notify_all();
      return Error::New("http: the event loop could not start");
    }
    {
      std::lock_guard lk(mu_);
      listen_fd_ = -1;  // the loop has it now; MHD_stop_daemon closes it
    }
    WatchUntilStopped();
    Teardown();
    return {};
  }

  void Stop() {
    std::unique_lock lk(mu_);
    if (!stopping_) {
      stopping_ = true;
      lk.unlock();
      cancel_();
      lk.lock();
      if (wake_fd_ >= 0) {
        uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
      }
    }
    if (tInHandler) return;  // the serving thread finishes without us
    done_.wait(lk, [&] { return !serving_; });
    // Bound but never served (or the loop did not start): free the port now.
    if (listen_fd_ >= 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
    }
  }

 private:
  // ---- the watcher ----

  std::chrono::milliseconds SweepPeriod() const {
    auto shortest = std::min({opts_.IdleTimeout, opts_.HeaderTimeout, opts_.BodyGrace});
    return std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
  }

  // The serving thread's loop: peers that end, lingering sockets, and the
  // sweep every SweepPeriod.
  void WatchUntilStopped() {
    const int64_t period = Ns(SweepPeriod());
    int64_t next = NowNs() + period;
    epoll_event evs[64];
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (stopping_) break;
      }
      int64_t now = NowNs();
      int wait_ms = now >= next ? 0 : static_cast<int>((next - now + 999999) / 1000000);
      int n = ::epoll_wait(ep_, evs, 64, wait_ms);
      for (int i = 0; i < n; i++) {
        uint64_t key = evs[i].data.u64;
        if (key == kWakeKey) {
          uint64_t v;
          (void)!::read(wake_fd_, &v, sizeof v);
        } else if (key & kLingerBit) {
          Drain(key);
        } else {
          PeerEnded(key);
        }
      }
      now = NowNs();
      if (now >= next) {
        std::lock_guard lk(mu_);
        Sweep(now);
        next = now + period;
      }
    }
  }

  // Under mu_: a connection leaves conns_ (at its CLOSED notice) before MHD
  // closes its socket, so every fd here is still the connection's own.
  void Sweep(int64_t now) {
    for (auto& [id, c] : conns_) {
      int64_t age = now - c->since.load();
      bool cut = false;
      switch (c->phase.load()) {
        case kIdle: cut = age > Ns(opts_.IdleTimeout); break;
        case kHeaders: cut = age > Ns(opts_.HeaderTimeout); break;
        case kBody: cut = TooSlow(c->got.load(), age); break;
        default: break;
      }
      if (cut) ::shutdown(c->fd, SHUT_RDWR);
    }
    std::vector<uint64_t> ended;
    for (auto& [key, l] : lingering_) {
      if (now - l.last > Ns(opts_.IdleTimeout) || TooSlow(l.dropped, now - l.start)) ended.push_back(key);
    }
    for (uint64_t key : ended) EndLingerLocked(key);
  }

  // Whether `got` bytes in `age` ns fall short of MinBodyRate (after the grace).
  bool TooSlow(uint64_t got, int64_t age) const {
    if (age <= Ns(opts_.BodyGrace)) return false;
    double need = static_cast<double>(opts_.MinBodyRate) * static_cast<double>(age) / 1e9;
    return static_cast<double>(got) < need;
  }

  // The peer of connection `id` has ended its side (or the socket failed):
  // the request under way is cancelled and its stream closed. MHD, which
  // may not be looking at the connection now, closes it in its own time.
  void PeerEnded(uint64_t id) {
    std::function<void()> cancel;
    std::shared_ptr<PushStream> push;
    {
      std::lock_guard lk(mu_);
      auto it = conns_.find(id);
      if (it == conns_.end()) return;
      cancel = it->second->cancel;
      push = it->second->push;
    }
    if (cancel) cancel();
    if (push) push->Close();
  }

  // Reads and drops what a lingering socket has; ends the linger at the
  // peer's end, an error, or past its byte limit.
  void Drain(uint64_t key) {
    Linger* l;
    {
      std::lock_guard lk(mu_);
      auto it = lingering_.find(key);
      if (it == lingering_.end()) return;
      l = &it->second;  // only this thread erases entries; references survive inserts
    }
    bool end = false;
    // A bounded bite per wake-up, so one fast sender cannot hold the loop.
    for (int round = 0; round < 16; round++) {
      ssize_t n = ::recv(l->fd, scratch_.data(), scratch_.size(), 0);
      if (n > 0) {
        l->dropped += static_cast<uint64_t>(n);
        l->last = NowNs();
        if (l->dropped > l->limit) {
          end = true;
          break;
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      end = true;  // the peer's end, or the socket failed
      break;
    }
    if (end) {
      std::lock_guard lk(mu_);
      EndLingerLocked(key);
    }
  }

  // Under mu_: closes a lingering socket for good.
  void EndLingerLocked(uint64_t key) {
    auto it = lingering_.find(key);
    if (it == lingering_.end()) return;
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    ::close(it->second.fd);
    lingering_.erase(it);
  }

  // Under mu_, at a connection's CLOSED notice: keeps the socket open past
  // MHD's close, our side ended, to drain the body that is still coming.
  void StartLingerLocked(Conn* conn) {
    if (stopping_ || conn->fd < 0 || lingering_.size() >= opts_.MaxConnectionsPerClient) return;
    int fd = ::fcntl(conn->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return;
    ::shutdown(fd, SHUT_WR);  // the answer is out: the client reads it, then our end
    Linger l;
    l.fd = fd;
    l.limit = conn->linger;
    l.start = l.last = NowNs();
    const uint64_t key = conn->id | kLingerBit;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = key;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      return;
    }
    lingering_.emplace(key, l);
  }

  // The most a refused body may still bring before its connection is cut:
  // a few times its limit, at least 1 MiB, at most 64 MiB.
  static uint64_t DropLimit(size_t limit) {
    constexpr uint64_t kFloor = uint64_t{1} << 20, kCeiling = uint64_t{64} << 20;
    uint64_t few = limit > kCeiling ? kCeiling : uint64_t{4} * limit;
    return std::clamp(few, kFloor, kCeiling);
  }

  void Teardown() {
    // (MHD_quiesce_daemon is not used: at the connection cap the listening
    // socket is out of the epoll set and quiescing then aborts the process.
    // Requests that come during the shut-down are refused by the stopped
    // pool with 503.)
    // Every open stream ends (their connections wake), handlers see their
    // cancelled context and finish; each resumes its own connection.
    std::vector<std::shared_ptr<PushStream>> open;
    {
      std::lock_guard lk(mu_);
      open.assign(streams_.begin(), streams_.end());
    }
    for (auto& p : open) p->Close();
    pool_.Stop();
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
    std::lock_guard lk(mu_);
    while (!lingering_.empty()) EndLingerLocked(lingering_.begin()->first);
    serving_ = false;
    done_.notify_all();
  }

  // ---- MHD callbacks (on the epoll thread) ----

  static void NotifyConnCb(void* cls, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code) {
    auto* e = static_cast<Engine*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* conn = new Conn;
      conn->c = c;
      const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      conn->fd = info ? info->connect_fd : -1;
      conn->since = NowNs();
      // The answers go out in small writes (events, short bodies): no delay.
      int yes = 1;
      if (conn->fd >= 0) ::setsockopt(conn->fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      *socket_context = conn;
      std::lock_guard lk(e->mu_);
      conn->id = ++e->next_id_;
      e->conns_.emplace(conn->id, conn);
      e->open_.store(e->conns_.size());
      if (conn->fd >= 0) {
        epoll_event ev{};
        ev.events = EPOLLRDHUP | EPOLLET;
        ev.data.u64 = conn->id;
        ::epoll_ctl(e->ep_, EPOLL_CTL_ADD, conn->fd, &ev);  // without it only the disconnect notice is lost
      }
    } else {
      auto* conn = static_cast<Conn*>(*socket_context);
      if (conn == nullptr) return;
      std::function<void()> cancel;
      {
        std::lock_guard lk(e->mu_);
        e->conns_.erase(conn->id);
        e->open_.store(e->conns_.size());
        if (conn->fd >= 0) ::epoll_ctl(e->ep_, EPOLL_CTL_DEL, conn->fd, nullptr);
        if (conn->linger > 0) e->StartLingerLocked(conn);
        cancel = std::move(conn->cancel);
      }
      if (cancel) cancel();  // closed before its request completed
      delete conn;
      *socket_context = nullptr;
    }
  }

  static MHD_Result AcceptCb(void* cls, const sockaddr*, socklen_t) {
    auto* e = static_cast<Engine*>(cls);
    std::lock_guard lk(e->mu_);
    return e->conns_.size() + e->lingering_.size() >= e->opts_.MaxConnections ? MHD_NO : MHD_YES;
  }

  static Conn* ConnOf(MHD_Connection* c) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Conn*>(info->socket_context) : nullptr;
  }

  static void* UriCb(void*, const char* uri, MHD_Connection* c) {
    Conn* conn = ConnOf(c);
    if (conn == nullptr) return nullptr;
    conn->ex = std::make_unique<Exchange>();
    conn->ex->target = uri ? uri : "";
    conn->since = NowNs();
    conn->phase = kHeaders;
    return conn;
  }

  static void CompletedCb(void* cls, MHD_Connection* c, void** con_cls, MHD_RequestTerminationCode code) {
    auto* e = static_cast<Engine*>(cls);
    auto* conn = static_cast<Conn*>(*con_cls);
    if (conn == nullptr) conn = ConnOf(c);
    if (conn == nullptr) return;
    std::function<void()> cancel;
    {
      std::lock_guard lk(e->mu_);
      cancel = std::move(conn->cancel);
      conn->cancel = nullptr;
      conn->push.reset();
    }
    // A request answered in full keeps its context as it is; one whose
    // client went, or that failed or timed out, ends it.
    if (cancel && code != MHD_REQUEST_TERMINATED_COMPLETED_OK) cancel();
    conn->ex.reset();
    conn->got = 0;
    conn->since = NowNs();
    conn->phase = kIdle;
  }

  static MHD_Result AccessCb(void* cls, MHD_Connection* c, const char*, const char* method, const char*,
                             const char* upload_data, size_t* upload_data_size, void** con_cls) {
    auto* e = static_cast<Engine*>(cls);
    auto* conn = static_cast<Conn*>(*con_cls);
    if (conn == nullptr || !conn->ex) return MHD_NO;
    Exchange& ex = *conn->ex;
    if (!ex.started) {
      ex.started = true;
      ex.method = method ? method : "";
      return e->HeadersDone(c, conn, ex);
    }
    if (*upload_data_size > 0) {
      size_t n = *upload_data_size;
      *upload_data_size = 0;
      conn->got += n;
      if (!ex.over && ex.body.size() + n <= ex.limit) {
        ex.body.append(upload_data, n);
        return MHD_YES;
      }
      if (!ex.over) {
        ex.over = true;
        std::string().swap(ex.body);  // give the memory back at once
      }
      // MHD cannot answer in the middle of a body: the rest is dropped up
      // to a bound, so a client still sending gets its 413 and no reset; an
      // upload that goes on past it is cut with its connection.
      ex.dropped += n;
      return ex.dropped <= DropLimit(ex.limit) ? MHD_YES : MHD_NO;
    }
    if (ex.over) return e->Refuse(c, 413, ErrBodyTooLarge().message(), true);
    if (ex.ready) return e->Answer(c, conn, ex);
    return e->Dispatch(c, conn, ex);
  }

  // The first Access call: headers are complete.
  MHD_Result HeadersDone(MHD_Connection* c, Conn* conn, Exchange& ex) {
    conn->since = NowNs();
    conn->got = 0;
    conn->phase = kBody;
    MHD_get_connection_values(
        c, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
          static_cast<Headers*>(cls)->emplace(key ? key : "", value ? value : "");
          return MHD_YES;
        },
        &ex.headers);
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info && info->client_addr) ex.remote = AddrText(info->client_addr);

    // Framing a server in front of us could read differently: refuse it.
    std::set<std::string> lengths;
    auto [lo, hi] = ex.headers.equal_range("Content-Length");
    for (auto it = lo; it != hi; ++it) lengths.insert(std::string(TrimSpace(it->second)));
    int codings = 0;
    bool bad_coding = false;
    auto [tlo, thi] = ex.headers.equal_range("Transfer-Encoding");
    for (auto it = tlo; it != thi; ++it) {
      for (const std::string& piece : Split(it->second, ",")) {
        codings++;
        if (!EqualFoldAscii(TrimSpace(piece), "chunked")) bad_coding = true;
      }
    }
    if (lengths.size() > 1 || codings > 1 || bad_coding) return Refuse(c, 400, "Bad Request", true);
    std::optional<uint64_t> length;
    if (!lengths.empty()) {
      const std::string& v = *lengths.begin();
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return Refuse(c, 400, "Bad Request", true);
      length = n;
    }
    const bool has_body = codings > 0 || (length && *length > 0);

    if (opts_.BodyLimits != nullptr) {
      std::string_view t = ex.target;
      ex.limit = opts_.BodyLimits->BodyLimitFor(ex.method, t.substr(0, t.find('?')));
    } else {
      ex.limit = opts_.DefaultBodyLimit;
    }
    // A route without a limit of its own (its handler lowers it and answers
    // in its own words) still gets no more than the default read for it.
    const size_t route_limit = ex.limit;
    if (ex.limit == std::numeric_limits<size_t>::max()) ex.limit = opts_.DefaultBodyLimit;
    if (has_body && (ex.limit == 0 || (length && *length > ex.limit))) {
      // Too much to read (or no route takes a body): the handler answers
      // without it (404/405, the router's 413, its own error), before the
      // client sends it; the connection closes after that answer.
      ex.unread = true;
      conn->linger = DropLimit(ex.limit);
      ex.limit = route_limit;
      return Dispatch(c, conn, ex);
    }
    if (!has_body) return MHD_YES;  // MHD calls again at once with the (empty) body complete
    if (length) ex.body.reserve(static_cast<size_t>(*length));
    return MHD_YES;
  }

  static std::string AddrText(const sockaddr* sa) {
    char host[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (sa->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      port = ntohs(in->sin_port);
      return std::string(host) + ":" + std::to_string(port);
    }
    if (sa->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
      port = ntohs(in6->sin6_port);
      return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    return "";
  }

  // The body is complete (or not needed): the handler runs on the pool.
  MHD_Result Dispatch(MHD_Connection* c, Conn* conn, Exchange& ex) {
    conn->phase = kBusy;
    Result<WorkerPool::Slot> slot = pool_.Reserve();
    if (!slot.ok()) return Refuse(c, 503, "server busy, try again", false);
    auto [ctx, cancel] = WithCancel(ctx_);
    ex.ctx = std::move(ctx);
    {
      std::lock_guard lk(mu_);
      conn->cancel = std::move(cancel);
    }
    // Waiting keeps the event thread from reading any other connection:
    // only when there is none and no other handler runs.
    const bool alone = running_.fetch_add(1) == 0 && open_.load() == 1;
    Exchange* exp = &ex;
    pool_.Run(std::move(*slot), [this, c, exp] {
      tInHandler = true;
      Response::StreamFn fn;
      std::shared_ptr<PushStream> push;
      RunHandler(*exp, &fn, &push);
      tInHandler = false;
      exp->ready = true;
      running_.fetch_sub(1);
      int turn = kRunning;
      if (!exp->turn.compare_exchange_strong(turn, kFinished)) MHD_resume_connection(c);
      // `exp` may be gone from here on
      if (fn) {
        tInHandler = true;
        PushWriter w(push);
        fn(w);
        push->Close();
        tInHandler = false;
      }
    });
    if (alone && AwaitQuick(ex)) return Answer(c, conn, ex);
    MHD_suspend_connection(c);
    int turn = kRunning;
    if (!ex.turn.compare_exchange_strong(turn, kSuspended)) MHD_resume_connection(c);  // it finished meanwhile
    return MHD_YES;
  }

  // Waits a moment for the handler of `ex` to finish: whether it did. A
  // quick answer then goes out at once, saving the suspension, the
  // resumption and the event thread's wake-up, which on a busy machine cost
  // more than the handler itself.
  static bool AwaitQuick(const Exchange& ex) {
    const int64_t until = NowNs() + kQuickWaitNs;
    for (;;) {
      for (int i = 0; i < 32; i++) {
        if (ex.turn.load(std::memory_order_acquire) == kFinished) return true;
        __builtin_ia32_pause();
      }
      if (NowNs() >= until) return ex.turn.load(std::memory_order_acquire) == kFinished;
    }
  }

  void RunHandler(Exchange& ex, Response::StreamFn* fn, std::shared_ptr<PushStream>* push) {
    Request req(ex.method, ex.target, std::move(ex.headers), std::move(ex.body), ex.remote, ex.ctx,
                ex.limit == 0 ? opts_.DefaultBodyLimit : ex.limit);
    if (ex.unread) req.MarkBodyUnread();
    auto res = std::make_unique<Response>();
    try {
      handler_(req, *res);
    } catch (const std::exception&) {
      res = std::make_unique<Response>();
      res->Error(500, "Internal Server Error");
    }
    if (Response::StreamFn f = res->TakeStream()) {
      *fn = std::move(f);
      *push = std::make_shared<PushStream>();
      res->SetPushHandle(*push);
    }
    ex.res = std::move(res);
  }

  // Queues the handler's answer.
  MHD_Result Answer(MHD_Connection* c, Conn* conn, Exchange& ex) {
    Response& res = *ex.res;
    MHD_Response* r;
    std::shared_ptr<PushStream> push = res.PushHandle();
    std::string ctype = res.Header("Content-Type");
    if (push) {
      auto* src = new StreamSource{push, c, this};
      r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 32 * 1024, &Engine::ReadStream, src,
                                            &Engine::FreeStream);
      if (r == nullptr) {
        delete src;
        return MHD_NO;
      }
      push->Attach([c] { MHD_resume_connection(c); });
      bool stopping;
      {
        std::lock_guard lk(mu_);
        stopping = stopping_;
        if (!stopping) streams_.insert(push);
        conn->push = push;
      }
      if (stopping) push->Close();
      if (ctype.empty()) ctype = "text/plain; charset=utf-8";
    } else {
      const std::string& body = res.BodyText();
      r = MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
      if (r == nullptr) return MHD_NO;
      if (ctype.empty() && !body.empty()) ctype = SniffType(body);
    }
    for (const auto& [k, v] : res.AllHeaders()) {
      if (EqualFoldAscii(k, "Content-Type") || EqualFoldAscii(k, "Content-Length") ||
          EqualFoldAscii(k, "Transfer-Encoding")) {
        continue;
      }
      MHD_add_response_header(r, k.c_str(), v.c_str());
    }
    if (!ctype.empty()) MHD_add_response_header(r, "Content-Type", ctype.c_str());
    if (ex.unread) MHD_add_response_header(r, "Connection", "close");
    MHD_Result ok = MHD_queue_response(c, static_cast<unsigned>(res.Status()), r);
    MHD_destroy_response(r);
    return ok;
  }

  // An answer of the engine's own, the connection closed after it when
  // `close` (a body left unread, framing we do not trust).
  MHD_Result Refuse(MHD_Connection* c, unsigned status, std::string_view text, bool close) {
    std::string body = std::string(text) + "\n";
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, "Content-Type", "text/plain; charset=utf-8");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
    if (close) MHD_add_response_header(r, "Connection", "close");
    MHD_Result ok = MHD_queue_response(c, status, r);
    MHD_destroy_response(r);
    return ok;
  }

  static ssize_t ReadStream(void* cls, uint64_t, char* buf, size_t max) {
    auto* src = static_cast<StreamSource*>(cls);
    bool ended = false;
    MHD_Connection* c = src->c;
    size_t n = src->push->Take(buf, max, &ended, [c] { MHD_suspend_connection(c); });
    if (ended) return MHD_CONTENT_READER_END_OF_STREAM;
    return static_cast<ssize_t>(n);
  }

  static void FreeStream(void* cls) {
    auto* src = static_cast<StreamSource*>(cls);
    src->push->Attach(nullptr);
    src->push->Close();  // the client has gone, or the body ended
    {
      std::lock_guard lk(src->engine->mu_);
      src->engine->streams_.erase(src->push);
    }
    delete src;
  }

  // The watcher's keys: its own wake-up, and the tag of lingering sockets
  // (connection ids count up from 1 below it).
  static constexpr uint64_t kWakeKey = ~uint64_t{0};
  static constexpr uint64_t kLingerBit = uint64_t{1} << 63;
  // How long the event thread waits for a handler before suspending its
  // connection (see AwaitQuick).
  static constexpr int64_t kQuickWaitNs = 100000;

  // What to call a body that came without a Content-Type.
  static std::string SniffType(const std::string& body) {
    std::string_view head = TrimSpace(std::string_view(body).substr(0, 512));
    std::string low = ToLowerAscii(head.substr(0, 14));
    if (low.rfind("<!doctype html", 0) == 0 || low.rfind("<html", 0) == 0) return "text/html; charset=utf-8";
    for (unsigned char ch : std::string_view(body).substr(0, 512)) {
      if (ch < 0x20 && ch != '\n' && ch != '\r' && ch != '\t') return "application/octet-stream";
    }
    return ValidUtf8(std::string_view(body).substr(0, 512)) ? "text/plain; charset=utf-8"
                                                            : "application/octet-stream";
  }

  Handler& handler_;                 // the server's handler
  const ServerOptions opts_;         // settings
  Context ctx_;                      // every request's context
  std::function<void()> cancel_;     // cancels ctx_
  int listen_fd_ = -1;               // bound socket until MHD takes it
  MHD_Daemon* daemon_ = nullptr;     // the event loop while serving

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

  std::atomic<int> running_{0};      // handlers dispatched and not finished
  std::atomic<size_t> open_{0};      // conns_.size(), read without the lock
  WorkerPool pool_;                  // runs handlers; last, so stopped first
};

// ---- HttpServer ----

HttpServer::HttpServer(const Router& router, ServerOptions opts)
    : HttpServer([&router](Request& q, Response& s) { router.ServeHTTP(q, s); },
                 [&] {
                   if (opts.BodyLimits == nullptr) opts.BodyLimits = &router;
                   return opts;
                 }()) {}

HttpServer::HttpServer(Handler h, ServerOptions opts)
    : handler_(std::move(h)), opts_(opts), engine_(std::make_unique<Engine>(handler_, opts_)) {}

HttpServer::~HttpServer() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

Result<int> HttpServer::Bind(const std::string& host, int port) {
  if (port_ != 0) return Error::New("http: already bound");
  Result<int> got = engine_->Bind(host, port);
  if (got.ok()) port_ = *got;
  return got;
}

Error HttpServer::Serve() {
  if (port_ == 0) return Error::New("http: serve before bind");
  return engine_->Serve();
}

Result<int> HttpServer::Start(const std::string& host, int port) {
  Result<int> bound = Bind(host, port);
  if (!bound.ok()) return bound;
  // A loop that cannot start shows as a server that answers nothing;
  // Start's caller has nowhere to receive it once Start has returned.
  thread_ = std::thread([this] { (void)engine_->Serve(); });
  return bound;
}

void HttpServer::Stop() {
  engine_->Stop();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id() && !tInHandler) thread_.join();
}

}  // namespace base
