// Ports on 127.0.0.1 for tests and benchmarks that start real listeners.
// A listener is given port 0 and the test reads the port it really got
// (from the server object, from a peer's first line such as "ready 41234",
// or from the shop's "Vendara AI is running: open http://localhost:%d"
// line): a port probed and released first could be taken by another
// process in between. `ClosedPort` is a port where nothing listens, held
// so; `freePort` is only for the start that must choose its port itself.
// Needs no test framework; every function is safe from any thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

namespace vendara_test {

// The port in a peer's announcement "<word> <port>" (as a peer given port
// 0 prints once it listens); 0 when `line` is no such announcement.
inline int announcedPort(std::string_view line, std::string_view word) {
  if (line.size() <= word.size() + 1 || line.substr(0, word.size()) != word || line[word.size()] != ' ') return 0;
  std::string_view digits = line.substr(word.size() + 1);
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535) return 0;
  return port;
}

// A port on 127.0.0.1 where nothing listens while this object lives: a
// socket is bound to it and never listens, so a connection is refused and
// no other process can take the port meanwhile. port() is 0 when no socket
// could be bound.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;   // bound, never listening
  int port_ = 0;  // its port
};

// A port the system just gave a listener on 127.0.0.1, free again now (a
// later listener can take it, and so can another process). Only for the
// double-click start, which takes its port from a setting where 0 means
// 2007; everything else listens on port 0 or uses ClosedPort.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t n = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Whether something accepts a connection on 127.0.0.1:`port` now.
inline bool portAnswers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace vendara_test
