#include "base/log.h"

#include <time.h>

#include <cstdio>
#include <mutex>
#include <utility>

namespace base {

namespace {

struct Logger {
  std::mutex mu;
  std::unique_ptr<WritableFile> file;             // the log file; null: standard error
  bool prefix = true;                             // date and time prefix on
  std::function<void(std::string_view)> sink;     // replaces the file when set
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
  if (l.file) {
    (void)l.file->Append(line);  // nowhere to report a failed log line
    return;
  }
  // Standard error is unbuffered: the line goes out at once.
  (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

void SetLogFile(std::unique_ptr<WritableFile> file) {
  Logger& l = TheLogger();
  std::unique_ptr<WritableFile> old;
  {
    std::lock_guard<std::mutex> lock(l.mu);
    old = std::exchange(l.file, std::move(file));
  }
  // `old` closes here, outside the lock.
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

LogLimiter::LogLimiter(std::chrono::seconds every, Clock clock, size_t maxKeys)
    : every_(every), clock_(std::move(clock)), maxKeys_(maxKeys < 1 ? 1 : maxKeys) {}

bool LogLimiter::Line(std::string_view key, std::string_view text) {
  const auto t = clock_ ? clock_() : std::chrono::steady_clock::now();
  int64_t held = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Past the bound every new key counts as one shared key.
    std::string_view k = seen_.count(key) != 0 || seen_.size() < maxKeys_ ? key : std::string_view("\x01many");
    auto it = seen_.find(k);
    if (it != seen_.end() && t - it->second.last < every_) {
      it->second.held++;
      return false;
    }
    if (it == seen_.end()) it = seen_.emplace(std::string(k), Seen{}).first;
    held = it->second.held;
    it->second = Seen{t, 0};
  }
  if (held == 0) {
    LogLine(text);
  } else {
    LogLine(std::string(text) + " (and " + std::to_string(held) + " more like it)");
  }
  return true;
}

}  // namespace base
