#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/http/engine_internal.h"

namespace base {

using namespace http_internal;

thread_local bool http_internal::tInHandler = false;

namespace {

std::string LowerErrno(int err) {
  std::string why = std::strerror(err);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return why;
}

}  // namespace

HttpServer::Engine::Engine(Handler& handler, const ServerOptions& opts)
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

HttpServer::Engine::~Engine() {
  Stop();
  if (ep_ >= 0) ::close(ep_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Result<int> HttpServer::Engine::Bind(const std::string& host, int port) {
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

Error HttpServer::Engine::Serve() {
  {
    std::lock_guard lk(mu_);
    if (stopping_ || serving_) return {};
    if (listen_fd_ < 0) return Error::New("http: serve before bind");
    if (ep_ < 0 || wake_fd_ < 0) return Error::New("http: the event loop could not start");
    serving_ = true;
  }
  // The loops take connections from the watcher only (AcceptSome), which
  // applies both caps; MHD's own cap, a little higher, stays as a backstop.
  const unsigned flags =
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TURBO | MHD_USE_NO_LISTEN_SOCKET;
  const size_t count = std::clamp<size_t>(opts_.EventThreads, 1, 64);
  loop_count_ = count;
  bool started = true;
  for (size_t i = 0; i < count && started; i++) {
    auto loop = std::make_unique<Loop>();
    loop->engine = this;
    loop->ctx = WithCancel(ctx_).first;  // ends with ctx_, at Stop
    loop->daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Engine::AccessCb, this,
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(opts_.MaxConnections + 64),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(std::max(opts_.WriteTimeoutSec, 1)),
        MHD_OPTION_NOTIFY_CONNECTION, &Engine::NotifyConnCb, loop.get(),
        MHD_OPTION_NOTIFY_COMPLETED, &Engine::CompletedCb, this,
        MHD_OPTION_URI_LOG_CALLBACK, &Engine::UriCb, this,
        MHD_OPTION_END);
    started = loop->daemon != nullptr;
    if (started) loops_.push_back(std::move(loop));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kListenKey;
  if (!started || ::epoll_ctl(ep_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) {
    for (auto& loop : loops_) MHD_stop_daemon(loop->daemon);
    loops_.clear();
    std::lock_guard lk(mu_);
    serving_ = false;
    done_.notify_all();
    return Error::New("http: the event loop could not start");
  }
  WatchUntilStopped();
  Teardown();
  return {};
}

void HttpServer::Engine::Stop() {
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

void HttpServer::Engine::Teardown() {
  // Nothing is accepted from here on: new clients are refused at once
  // instead of waiting in the backlog for a loop that is going.
  {
    std::lock_guard lk(mu_);
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, listen_fd_, nullptr);
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  // Every open stream ends (their connections wake), handlers see their
  // cancelled context and finish; each resumes its own connection.
  std::vector<std::shared_ptr<PushStream>> open;
  {
    std::lock_guard lk(mu_);
    open.assign(streams_.begin(), streams_.end());
  }
  for (auto& p : open) p->Close();
  pool_.Stop();
  for (auto& loop : loops_) MHD_stop_daemon(loop->daemon);
  loops_.clear();
  std::lock_guard lk(mu_);
  while (!lingering_.empty()) EndLingerLocked(lingering_.begin()->first);
  serving_ = false;
  done_.notify_all();
}

void HttpServer::Engine::NotifyConnCb(void* cls, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code) {
  auto* loop = static_cast<Loop*>(cls);
  Engine* e = loop->engine;
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* conn = new Conn;
    conn->c = c;
    conn->loop = loop;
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
    if (auto it = e->placed_.find(conn->fd); it != e->placed_.end()) {
      conn->client = std::move(it->second.client);
      conn->placed = true;
      e->placed_.erase(it);
    }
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
      if (conn->placed) e->UnplaceLocked(conn->client, conn->loop);
      if (conn->fd >= 0) ::epoll_ctl(e->ep_, EPOLL_CTL_DEL, conn->fd, nullptr);
      if (conn->linger > 0) e->StartLingerLocked(conn);
    }
    {
      std::lock_guard lk(conn->mu);
      cancel = std::move(conn->cancel);
    }
    if (cancel) cancel();  // closed before its request completed
    delete conn;
    *socket_context = nullptr;
  }
}

bool HttpServer::Engine::AcceptSome() {
  // A bounded bite, so a flood of connections cannot hold the watcher from
  // its sweep; the socket is level-triggered, so the rest wakes it again.
  for (int i = 0; i < 64; i++) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      Place(fd, sa, len);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;  // else out of descriptors or memory
  }
  return true;
}

void HttpServer::Engine::Place(int fd, const sockaddr_storage& sa, socklen_t len) {
  std::string client;
  if (sa.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(sa).sin_addr;
    client.assign(reinterpret_cast<const char*>(&in), sizeof in);
  } else if (sa.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr;
    client.assign(reinterpret_cast<const char*>(&in6), sizeof in6);
  }
  Loop* loop = nullptr;
  {
    std::lock_guard lk(mu_);
    // A socket number still listed was handed over once and closed by MHD
    // before it started: what it counted against is free.
    if (auto it = placed_.find(fd); it != placed_.end()) {
      UnplaceLocked(it->second.client, it->second.loop);
      placed_.erase(it);
    }
    auto have = clients_.find(client);
    const bool full = conns_.size() + placed_.size() + lingering_.size() >= opts_.MaxConnections ||
                      (have != clients_.end() && have->second >= opts_.MaxConnectionsPerClient);
    if (stopping_ || full) {
      ::close(fd);  // refused at once: the client sees its connection end
      return;
    }
    loop = PickLoopLocked();
    clients_[client]++;
    placed_[fd] = Placed{client, loop};
  }
  if (MHD_add_connection(loop->daemon, fd, reinterpret_cast<const sockaddr*>(&sa), len) != MHD_YES) {
    // MHD has closed the socket; unless its start notice came first, the
    // counts are still held for it.
    std::lock_guard lk(mu_);
    if (auto it = placed_.find(fd); it != placed_.end()) {
      UnplaceLocked(it->second.client, it->second.loop);
      placed_.erase(it);
    }
  }
}

// The loop holding the fewest among those not running a handler (all of
// them if every one is); among equals the search start moves on, so a burst
// is dealt round. A loop that began a handler after it was chosen gives
// the connection back and the search runs again (see RunHere).
HttpServer::Engine::Loop* HttpServer::Engine::PickLoopLocked() {
  const size_t n = loops_.size();
  for (int round = 0;; round++) {
    Loop* loop = loops_[next_loop_ % n].get();
    bool free = !loop->handling.load();
    for (size_t k = 1; k < n; k++) {
      Loop* l = loops_[(next_loop_ + k) % n].get();
      const bool lfree = !l->handling.load();
      if ((lfree && !free) || (lfree == free && l->conns.load() < loop->conns.load())) {
        loop = l;
        free = lfree;
      }
    }
    next_loop_ = (next_loop_ + 1) % n;
    loop->conns.fetch_add(1);
    // A few rounds settle it; a loop taken after that waits for its handler.
    if (!free || !loop->handling.load() || round == 3) return loop;
    loop->conns.fetch_sub(1);
  }
}

void HttpServer::Engine::UnplaceLocked(const std::string& client, Loop* loop) {
  if (loop != nullptr) loop->conns.fetch_sub(1);
  auto it = clients_.find(client);
  if (it != clients_.end() && --it->second == 0) clients_.erase(it);
}

HttpServer::Engine::Conn* HttpServer::Engine::ConnOf(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<Conn*>(info->socket_context) : nullptr;
}

void* HttpServer::Engine::UriCb(void*, const char* uri, MHD_Connection* c) {
  Conn* conn = ConnOf(c);
  if (conn == nullptr) return nullptr;
  conn->ex = std::make_unique<Exchange>();
  conn->ex->target = uri ? uri : "";
  conn->answered = false;
  conn->since = NowNs();
  conn->phase = kHeaders;
  return conn;
}

void HttpServer::Engine::CompletedCb(void*, MHD_Connection* c, void** con_cls, MHD_RequestTerminationCode code) {
  auto* conn = static_cast<Conn*>(*con_cls);
  if (conn == nullptr) conn = ConnOf(c);
  if (conn == nullptr) return;
  std::function<void()> cancel;
  {
    std::lock_guard lk(conn->mu);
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

}  // namespace base
