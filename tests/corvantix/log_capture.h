// Captures the process log for the tests: while a LogCapture lives, every
// line goes to it instead of stderr, without the date prefix. Safe to log
// from several threads while the test reads lines().
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace corvantix::testlog {

class LogCapture {
 public:
  // How a captured line ends.
  enum class Newline {
    kDrop,  // trailing newlines removed
    kKeep,  // as the logger wrote it, newline included
  };

  explicit LogCapture(Newline nl = Newline::kDrop) {
    base::SetLogPrefix(false);
    base::SetLogSink([this, nl](std::string_view l) {
      std::string s(l);
      if (nl == Newline::kDrop) {
        while (!s.empty() && s.back() == '\n') s.pop_back();
      }
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(std::move(s));
    });
  }
  ~LogCapture() {
    base::SetLogSink(nullptr);
    base::SetLogPrefix(true);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines captured so far, oldest first.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // what was logged, in order
};

}  // namespace corvantix::testlog
