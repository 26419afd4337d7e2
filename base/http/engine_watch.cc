#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/http/engine_internal.h"

namespace base {

using namespace http_internal;

std::chrono::milliseconds HttpServer::Engine::SweepPeriod() const {
  auto shortest = std::min({opts_.IdleTimeout, opts_.HeaderTimeout, opts_.BodyGrace});
  return std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
}

// The serving thread's loop: new connections, peers that end, lingering
// sockets, and the sweep every SweepPeriod.
void HttpServer::Engine::WatchUntilStopped() {
  const int64_t period = Ns(SweepPeriod());
  // Out of descriptors or memory, accepting pauses this long (the backlog
  // holds new connections meanwhile) instead of spinning on the socket.
  constexpr int64_t kAcceptPause = 50 * 1000000;
  int64_t next = NowNs() + period;
  int64_t accept_again = 0;  // while accepting pauses, when it resumes
  epoll_event evs[64];
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) break;
    }
    int64_t now = NowNs();
    if (accept_again != 0 && now >= accept_again) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kListenKey;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, listen_fd_, &ev);
      accept_again = 0;
    }
    const int64_t until = accept_again != 0 ? std::min(next, accept_again) : next;
    int wait_ms = now >= until ? 0 : static_cast<int>((until - now + 999999) / 1000000);
    int n = ::epoll_wait(ep_, evs, 64, wait_ms);
    for (int i = 0; i < n; i++) {
      uint64_t key = evs[i].data.u64;
      if (key == kWakeKey) {
        uint64_t v;
        (void)!::read(wake_fd_, &v, sizeof v);
      } else if (key == kListenKey) {
        if (accept_again == 0 && !AcceptSome()) {
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, listen_fd_, nullptr);
          accept_again = NowNs() + kAcceptPause;
        }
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
void HttpServer::Engine::Sweep(int64_t now) {
  for (auto& [id, c] : conns_) {
    const int64_t since = c->since.load();
    int64_t age = now - since;
    bool cut = false;
    switch (c->phase.load()) {
      case kIdle: cut = age > Ns(opts_.IdleTimeout); break;
      case kHeaders: cut = age > Ns(opts_.HeaderTimeout); break;
      case kBody:
        if (c->win_body != since) {  // a new body: its first window starts with it
          c->win_body = since;
          c->win_since = since;
          c->win_got = 0;
        }
        cut = TooSlow(c->got.load(), now, &c->win_since, &c->win_got);
        break;
      default: break;
    }
    if (cut) ::shutdown(c->fd, SHUT_RDWR);
  }
  std::vector<uint64_t> ended;
  for (auto& [key, l] : lingering_) {
    if (now - l.last > Ns(opts_.IdleTimeout) || TooSlow(l.dropped, now, &l.win_since, &l.win_got)) ended.push_back(key);
  }
  for (uint64_t key : ended) EndLingerLocked(key);
}

bool HttpServer::Engine::TooSlow(uint64_t got, int64_t now, int64_t* since, uint64_t* at) const {
  const int64_t age = now - *since;
  if (age <= Ns(opts_.BodyGrace)) return false;
  double need = static_cast<double>(opts_.MinBodyRate) * static_cast<double>(age) / 1e9;
  if (static_cast<double>(got - *at) < need) return true;
  *since = now;
  *at = got;
  return false;
}

// The peer of connection `id` has ended its side (or the socket failed):
// the request under way is cancelled and its stream closed, unless its
// plain answer is queued already (MHD's completion notice then decides).
// MHD, which may not be looking at the connection now, closes it in its
// own time.
void HttpServer::Engine::PeerEnded(uint64_t id) {
  std::function<void()> cancel;
  std::shared_ptr<PushStream> push;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    std::lock_guard clk(it->second->mu);  // the connection stays while mu_ is held
    push = it->second->push;
    // A plain answer already queued ends the context through MHD's
    // completion notice: kept when it went out whole, cancelled if not.
    if (push || !it->second->answered) cancel = it->second->cancel;
  }
  if (cancel) cancel();
  if (push) push->Close();
}

// Reads and drops what a lingering socket has; ends the linger at the
// peer's end, an error, or past its byte limit.
void HttpServer::Engine::Drain(uint64_t key) {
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
void HttpServer::Engine::EndLingerLocked(uint64_t key) {
  auto it = lingering_.find(key);
  if (it == lingering_.end()) return;
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  ::close(it->second.fd);
  lingering_.erase(it);
}

// Under mu_, at a connection's CLOSED notice: keeps the socket open past
// MHD's close, our side ended, to drain the body that is still coming.
void HttpServer::Engine::StartLingerLocked(Conn* conn) {
  if (stopping_ || conn->fd < 0 || lingering_.size() >= opts_.MaxConnectionsPerClient) return;
  int fd = ::fcntl(conn->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  ::shutdown(fd, SHUT_WR);  // the answer is out: the client reads it, then our end
  Linger l;
  l.fd = fd;
  l.limit = conn->linger;
  l.start = l.last = l.win_since = NowNs();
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
uint64_t HttpServer::Engine::DropLimit(size_t limit) {
  constexpr uint64_t kFloor = uint64_t{1} << 20, kCeiling = uint64_t{64} << 20;
  uint64_t few = limit > kCeiling ? kCeiling : uint64_t{4} * limit;
  return std::clamp(few, kFloor, kCeiling);
}

}  // namespace base
