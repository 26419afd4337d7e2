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

#include <functional>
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

}  // namespace base
