// Server-sent events as the MCP HTTP transports receive them: lines in,
// whole events out ("event:" names it, "data:" lines are joined with line
// feeds, a blank line ends it; "id:", "retry:" and comments are skipped).
//
// The data of one event is capped: an event over the cap is an error, so a
// server cannot make us hold unbounded memory.
//
// Thread-safety: a decoder belongs to one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvantix::mcp {

// One whole event.
struct SseEvent {
  std::string type = "message";  // "event:" value; "message" when none
  std::string data;              // the "data:" lines joined with "\n"
};

// Turns lines (without their line ends) into events.
class SseDecoder {
 public:
  explicit SseDecoder(size_t cap) : cap_(cap) {}
  // Takes one line; an event when the line ended one that carried data.
  // Fails with "event over <cap> bytes" once the data outgrows the cap.
  base::Result<std::optional<SseEvent>> Line(std::string_view line);

 private:
  size_t cap_;          // most data bytes of one event
  SseEvent cur_;        // the event being read
  bool hasData_ = false;  // a "data:" line was seen in it
};

// Reads lines with `next` (nullopt at the end) and hands every event to
// `fn` until the end, a failure, or `fn` returning false.
base::Error ReadSseEvents(size_t cap, const std::function<base::Result<std::optional<std::string>>()>& next,
                          const std::function<bool(const SseEvent&)>& fn);

}  // namespace corvantix::mcp
