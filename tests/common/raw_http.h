// One HTTP exchange over a plain socket on 127.0.0.1, for tests that must
// send what a client library would not (no Host, a false Content-Length,
// a body cut short), and requests held back by their last byte so that
// many reach the server at the same moment.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace httptest {

namespace detail {

// A connection to 127.0.0.1:port, or -1.
inline int dialLocal(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads an answer until its Content-Length is complete or the server closes.
inline std::string readAnswer(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    size_t head = out.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t cl = out.find("Content-Length: ");
      if (cl != std::string::npos && cl < head &&
          out.size() >= head + 4 + std::stoul(out.substr(cl + 16, out.find("\r\n", cl) - cl - 16)))
        break;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace detail

// A request sent whole but for its last byte: the server holds it, parsed
// up to there, until Release sends that byte and reads the answer. Make
// several, then release them from several threads at once.
class HeldRequest {
 public:
  HeldRequest(int port, std::string request) : fd_(detail::dialLocal(port)), last_(request.substr(request.size() - 1)) {
    request.pop_back();
    if (fd_ >= 0) (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  HeldRequest(const HeldRequest&) = delete;
  HeldRequest& operator=(const HeldRequest&) = delete;
  ~HeldRequest() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Sends the last byte; the answer's head and body ("" when nothing listened).
  std::string Release() {
    if (fd_ < 0) return "";
    (void)::send(fd_, last_.data(), last_.size(), MSG_NOSIGNAL);
    return detail::readAnswer(fd_);
  }

 private:
  int fd_;            // the connection, or -1
  std::string last_;  // the byte held back
};

// Sends `request` as it stands on a fresh connection to `port`; returns the
// answer's head and body, read until its Content-Length is complete or the
// server closes. "" when nothing listens there.
inline std::string rawExchange(int port, const std::string& request) {
  int fd = detail::dialLocal(port);
  if (fd < 0) return "";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);  // a short send shows in the answer
  std::string out = detail::readAnswer(fd);
  ::close(fd);
  return out;
}

}  // namespace httptest
