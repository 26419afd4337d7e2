#include "base/log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace base {

namespace {

struct Logger {
  std::mutex mu;
  int fd = 2;                                     // output descriptor
  bool prefix = true;                             // date and time prefix on
  std::function<void(std::string_view)> sink;     // replaces fd when set
};

Logger& TheLogger() {
  static Logger* l = new Logger();  // lives for the process, used from any thread
  return *l;
}

std::string Prefix() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace

void LogLine(std::string_view text) {
  Logger& l = TheLogger();
  std::string line;
  {
    std::lock_guard<std::mutex> lock(l.mu);
    if (l.prefix) line = Prefix();
  }
  line.append(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard<std::mutex> lock(l.mu);
  if (l.sink) {
    l.sink(line);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(l.fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

Error SetLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Format("log file {}: {}", path, std::strerror(errno));
  Logger& l = TheLogger();
  std::lock_guard<std::mutex> lock(l.mu);
  if (l.fd > 2) ::close(l.fd);
  l.fd = fd;
  return Error();
}

void SetLogSink(std::function<void(std::string_view line)> sink) {
  Logger& l = TheLogger();
  std::lock_guard<std::mutex> lock(l.mu);
  l.sink = std::move(sink);
}

void SetLogPrefix(bool on) {
  Logger& l = TheLogger();
  std::lock_guard<std::mutex> lock(l.mu);
  l.prefix = on;
}

}  // namespace base
