// Server-sent events as the MCP HTTP transports receive them: lines in,
// whole events out ("event:" names it, "data:" lines are joined with line
// feeds, a blank line ends it; comments are skipped). The decoder also
// keeps the stream's last event id ("id:", kept across events as the
// event-stream format says) and its reconnection time ("retry:"), which a
// client needs to resume a stream that closed before its answer came.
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
  // What a stream said about resuming it.
  struct Resume {
    std::string lastEventID;    // the last "id:" value; "" when none came (or it was cleared)
    std::optional<int> retryMs; // the last valid "retry:" value, in milliseconds
  };

  explicit SseDecoder(size_t cap) : cap_(cap) {}
  // Takes one line; an event when the line ended one that carried data.
  // Fails with "event over <cap> bytes" once the data outgrows the cap.
  base::Result<std::optional<SseEvent>> Line(std::string_view line);
  // The resume state so far.
  const Resume& resume() const { return resume_; }

 private:
  Resume resume_;       // last event id and reconnection time
  size_t cap_;          // most data bytes of one event
  SseEvent cur_;        // the event being read
  bool hasData_ = false;  // a "data:" line was seen in it
};

// Reads lines with `next` (nullopt at the end) and hands every event to
// `fn` until the end, a failure, or `fn` returning false; `resume` (may be
// null) gets the stream's resume state on every way out.
base::Error ReadSseEvents(size_t cap, const std::function<base::Result<std::optional<std::string>>()>& next,
                          const std::function<bool(const SseEvent&)>& fn, SseDecoder::Resume* resume = nullptr);

}  // namespace corvantix::mcp
