/*
 * Turns a stream of lines into events. The decoder gathers fields in the current event until a
 * blank line hands it over and resets it, while the resume state sits outside the event and
 * survives that reset. The reading loop feeds it line by line and passes on each finished event.
 */
#include "corvantix/mcp/sse_events.h"

#include <fmt/format.h>

namespace corvantix::mcp {

base::Result<std::optional<SseEvent>> SseDecoder::Line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    std::optional<SseEvent> out;
    // The flag, not the length, decides: a bare "data:" yields an event with empty data, while an
    // "event:" line alone yields none.
    if (hasData_) out = std::move(cur_);
    cur_ = SseEvent{};
    hasData_ = false;
    return out;
  }
  if (line.front() == ':') return std::optional<SseEvent>();  // a comment (keep-alive)
  std::string_view field = line, value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    cur_.type = value.empty() ? "message" : std::string(value);
  } else if (field == "id") {
    // An id with a NUL is ignored, as the event-stream format says.
    if (value.find('\0') == std::string_view::npos) resume_.lastEventID = std::string(value);
  } else if (field == "retry") {
    // At most nine digits, so the largest value, 999999999, fits an int and stoi cannot throw.
    if (!value.empty() && value.size() <= 9 && value.find_first_not_of("0123456789") == std::string_view::npos) {
      resume_.retryMs = std::stoi(std::string(value));
    }
  } else if (field == "data") {
    // Counts the joining line feed too: with a cap of 5, "ab" then "cd" makes exactly 5 and
    // passes.
    size_t grown = cur_.data.size() + value.size() + (hasData_ ? 1 : 0);
    if (grown > cap_) return base::Error::New(fmt::format("event over {} bytes", cap_));
    if (hasData_) cur_.data.push_back('\n');
    cur_.data.append(value);
    hasData_ = true;
  }
  return std::optional<SseEvent>();
}

base::Error ReadSseEvents(size_t cap, const std::function<base::Result<std::optional<std::string>>()>& next,
                          const std::function<bool(const SseEvent&)>& fn, SseDecoder::Resume* resume) {
  SseDecoder d(cap);
  // The destructor copies the resume state on every return below; declared after the decoder, it
  // runs while that still exists.
  struct Report {
    const SseDecoder& d;
    SseDecoder::Resume* out;
    ~Report() {
      if (out != nullptr) *out = d.resume();
    }
  } report{d, resume};
  while (true) {
    base::Result<std::optional<std::string>> line = next();
    if (!line.ok()) return line.error();
    // The end of the stream also ends an event still open.
    base::Result<std::optional<SseEvent>> ev = d.Line(line->has_value() ? std::string_view(**line) : "");
    if (!ev.ok()) return ev.error();
    if (ev->has_value() && !fn(**ev)) return {};
    if (!line->has_value()) return {};
  }
}

}  // namespace corvantix::mcp
