// The process-wide logger: one line per call, prefixed with the local date
// and time as "2006/01/02 15:04:05 ", written to standard error until
// SetLogFile or SetLogSink points it elsewhere. The logger opens no file
// itself: whoever chooses the log file opens it (through base::Env) and
// hands it over.
//
//   base::Logf("model: {} (customers are handed to you until the model starts)", err);
//
// Thread-safety: all functions may be called from any thread; lines never
// interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <memory>

#include "base/error.h"
#include "base/file.h"

namespace base {

// Writes one line (a newline is added when missing).
void LogLine(std::string_view text);

template <typename... A>
void Logf(fmt::format_string<A...> f, A&&... args) {
  LogLine(fmt::format(f, std::forward<A>(args)...));
}

// Appends log lines to `file` from now on; the logger owns it (a file set
// before is closed). A null file restores standard error. A line the file
// refuses is lost; the next line is tried again.
void SetLogFile(std::unique_ptr<WritableFile> file);
// Sends every line, prefix included, to `sink` instead of a file (tests);
// an empty function restores standard error.
void SetLogSink(std::function<void(std::string_view line)> sink);
// Turns the date and time prefix off or on (tests compare bare lines).
void SetLogPrefix(bool on);

// Log lines for failures that may repeat many times a second (a full disk
// fails every write): the first line of a key is written at once; the same
// key again within `every` is only counted, and the next line after that
// says how many were held back: "<text> (and 41 more like it)". At most
// `maxKeys` keys are remembered; beyond them lines share one count.
//
// Thread-safety: Line may be called from any thread.
class LogLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LogLimiter(std::chrono::seconds every = std::chrono::seconds(60), Clock clock = {},
                      size_t maxKeys = 64);
  // Writes `text` (through LogLine) unless `key` was written within
  // `every`; true when it was written.
  bool Line(std::string_view key, std::string_view text);

 private:
  struct Seen {
    std::chrono::steady_clock::time_point last;  // when the key was last written
    int64_t held = 0;                            // lines of the key held back since
  };
  const std::chrono::seconds every_;  // the least time between two lines of a key
  const Clock clock_;                 // the time; steady_clock when empty
  const size_t maxKeys_;              // keys remembered
  std::mutex mu_;                     // guards seen_
  std::map<std::string, Seen, std::less<>> seen_;  // by key
};

}  // namespace base
