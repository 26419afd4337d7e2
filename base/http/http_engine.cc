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
  // them; its cap, a little higher, stays as a backstop. MHD splits its cap
  // among its event threads, so each gets the whole.
  const unsigned threads = static_cast<unsigned>(std::clamp<size_t>(opts_.EventThreads, 1, 64));
  daemon_ = MHD_start_daemon(
      flags, 0, &Engine::AcceptCb, this, &Engine::AccessCb, this,
      MHD_OPTION_LISTEN_SOCKET, lfd,
      MHD_OPTION_THREAD_POOL_SIZE, threads,
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(opts_.MaxConnections + 64) * threads,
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

void HttpServer::Engine::NotifyConnCb(void* cls, MHD_Connection* c, void** socket_context, MHD_ConnectionNotificationCode code) {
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

MHD_Result HttpServer::Engine::AcceptCb(void* cls, const sockaddr*, socklen_t) {
  auto* e = static_cast<Engine*>(cls);
  std::lock_guard lk(e->mu_);
  return e->conns_.size() + e->lingering_.size() >= e->opts_.MaxConnections ? MHD_NO : MHD_YES;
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
  conn->since = NowNs();
  conn->phase = kHeaders;
  return conn;
}

void HttpServer::Engine::CompletedCb(void* cls, MHD_Connection* c, void** con_cls, MHD_RequestTerminationCode code) {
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

}  // namespace base
