/*
 * Turns bytes that arrive in chunks of any size into lines, and the lines into events handed to
 * the caller's callbacks. ReadEventStream passes each chunk to Feed, which appends it to the
 * splitter and takes out lines until none is ready. Each line updates the one event being built,
 * and a blank line or the end of the stream delivers it. A line's view points into the splitter's
 * buffer, so it is used up before the next append.
 */
#include "base/http/event_stream.h"

#include <fmt/format.h>

#include <cstring>
#include <string>
#include <utility>

#include "base/http/http_client.h"

namespace base {

// ---- LineSplitter ----

namespace {

LineSplitter::Piece piece(std::string_view text, bool over, bool first, bool last) {
  LineSplitter::Piece p;
  p.text = text;
  p.over = over;
  p.first = first;
  p.last = last;
  return p;
}

std::string_view withoutCR(std::string_view t) {
  if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
  return t;
}

}  // namespace

// Bytes already handed out are erased only once they fill at least half the buffer, so an erase
// never moves more than it frees: with 100 bytes held and pos_ at 60, 40 move.
void LineSplitter::Append(std::string_view bytes) {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);  // scanned_ counts from pos_, so it stays right
    pos_ = 0;
  }
  buf_.append(bytes);
}

std::optional<LineSplitter::Piece> LineSplitter::Next() {
  size_t have = buf_.size() - pos_;
  if (have == 0) return std::nullopt;
  const char* at = buf_.data() + pos_;
  const void* nl = scanned_ < have ? std::memchr(at + scanned_, '\n', have - scanned_) : nullptr;
  if (nl == nullptr) {
    // The wait lasts to one byte past the cap, since that byte may be the '\r' of a line end. With
    // a cap of 5, "hello\r" is held, but a seventh byte without a '\n' makes the line too long
    // whatever follows.
    scanned_ = have;
    // A line over the cap goes out as it comes, so it is never held whole.
    if (!inLong_ && (cap_ == 0 || have <= cap_ + 1)) return std::nullopt;
    bool first = !inLong_;
    inLong_ = true;
    pos_ = buf_.size();
    scanned_ = 0;
    return piece(std::string_view(at, have), true, first, false);
  }
  size_t len = static_cast<size_t>(static_cast<const char*>(nl) - at);
  std::string_view text = withoutCR(std::string_view(at, len));
  pos_ += len + 1;
  scanned_ = 0;
  if (inLong_) {
    inLong_ = false;
    return piece(text, true, false, true);
  }
  return piece(text, cap_ != 0 && text.size() > cap_, true, true);
}

// Takes all that is held as one line, so Next must have returned nullopt first. A long line gets
// its closing piece even when no bytes are left, so that `last` still arrives.
std::optional<LineSplitter::Piece> LineSplitter::Finish() {
  size_t have = buf_.size() - pos_;
  bool wasLong = inLong_;
  inLong_ = false;
  if (have == 0 && !wasLong) return std::nullopt;
  std::string_view text = withoutCR(std::string_view(buf_.data() + pos_, have));
  pos_ = buf_.size();
  scanned_ = 0;
  if (wasLong) return piece(text, true, false, true);
  return piece(text, cap_ != 0 && text.size() > cap_, true, true);
}

// ---- EventStreamReader ----

namespace {
constexpr size_t kFieldRoom = 64;  // a line may hold a field name and ": " beside data of the cap
}  // namespace

// lines_ is built from maxLine_, which must stay declared before it. A cap of 1000 with maxLine 0
// gives lines of up to 1064 bytes.
EventStreamReader::EventStreamReader(size_t cap, EventStreamSinks sinks, size_t maxLine)
    : cap_(cap), maxLine_(maxLine != 0 ? maxLine : cap + kFieldRoom), sinks_(std::move(sinks)), lines_(maxLine_) {}

Result<bool> EventStreamReader::Feed(std::string_view bytes) {
  lines_.Append(bytes);
  while (std::optional<LineSplitter::Piece> p = lines_.Next()) {
    Result<bool> more = piece(*p);
    if (!more.ok() || !*more) return more;
  }
  return true;
}

Result<bool> EventStreamReader::Finish() {
  if (std::optional<LineSplitter::Piece> p = lines_.Finish()) {
    Result<bool> more = piece(*p);
    if (!more.ok() || !*more) return more;
  }
  return endEvent();  // the end of the stream also ends an event still open
}

Result<bool> EventStreamReader::piece(const LineSplitter::Piece& p) {
  if (!p.over) {
    if (sinks_.line && !sinks_.line(p.text)) return false;
    return field(p.text);
  }
  if (!sinks_.oversized) return Error::New(fmt::format("event stream: line over {} bytes", maxLine_));
  if (p.first) {
    // The field's name leads the line; a long line of any other field (a
    // comment, an id) is skipped.
    size_t colon = p.text.find(':');
    longData_ = colon != std::string_view::npos && p.text.substr(0, colon) == "data";
    if (!longData_) return true;
    std::string_view value = p.text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    Result<bool> more = data(value);
    if (p.last) longData_ = false;
    return more;
  }
  // The first piece has already added any line feed between data lines, so the rest of the line is
  // appended without one.
  Result<bool> more = longData_ ? append(p.text, false) : Result<bool>(true);
  if (p.last) longData_ = false;
  return more;
}

Result<bool> EventStreamReader::field(std::string_view line) {
  if (line.empty()) return endEvent();
  if (line.front() == ':') return true;  // a comment (keep-alive)
  std::string_view name = line, value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (name == "data") return data(value);
  if (name == "event") {
    cur_.type = value.empty() ? "message" : std::string(value);
  } else if (name == "id") {
    // An id with a NUL is ignored, as the event-stream format says.
    if (value.find('\0') == std::string_view::npos) lastEventID_ = std::string(value);
  } else if (name == "retry") {
    // Nine digits reach 999999999 at most, which fits an int; a longer number could make stoi
    // throw.
    if (!value.empty() && value.size() <= 9 && value.find_first_not_of("0123456789") == std::string_view::npos) {
      retryMs_ = std::stoi(std::string(value));
    }
  }
  return true;
}

Result<bool> EventStreamReader::data(std::string_view value) {
  // An empty "data:" line counts too, so two of them give the data "\n".
  bool joined = hasData_;
  hasData_ = true;
  if (!sinks_.event && !sinks_.oversized) return true;  // lines only: no event is built
  return append(value, joined);
}

Result<bool> EventStreamReader::append(std::string_view bytes, bool join) {
  size_t grown = size_ + bytes.size() + (join ? 1 : 0);
  // The joining line feed counts: with a cap of 10 and 6 bytes so far, a joined line of 4 makes 11
  // and goes over.
  if (!over_ && grown > cap_) {
    if (!sinks_.oversized) return Error::New(fmt::format("event stream: event over {} bytes", cap_));
    over_ = true;
    sinks_.oversized(cur_.data);  // what came before it went over
    cur_.data = std::string();
  }
  size_ = grown;
  if (over_) {
    if (join) sinks_.oversized("\n");
    sinks_.oversized(bytes);
    return true;
  }
  if (join) cur_.data.push_back('\n');
  cur_.data.append(bytes);
  return true;
}

// An event without a "data:" line is dropped unannounced, and one over the cap goes to
// oversizedEnd instead of the event sink. The state is cleared even when a sink asks to stop.
Result<bool> EventStreamReader::endEvent() {
  bool more = true;
  if (over_) {
    if (sinks_.oversizedEnd) more = sinks_.oversizedEnd(cur_.type, size_);
  } else if (hasData_ && sinks_.event) {
    more = sinks_.event(cur_);
  }
  cur_ = StreamEvent{};
  size_ = 0;
  hasData_ = false;
  over_ = false;
  longData_ = false;
  return more;
}

Error ReadEventStream(HttpStream& s, EventStreamReader& r) {
  char buf[16 << 10];
  for (;;) {
    Result<size_t> n = s.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    // A read of 0 bytes is the end of the body: Finish runs once, and the loop then ends whatever
    // it returns.
    Result<bool> more = *n == 0 ? r.Finish() : r.Feed(std::string_view(buf, *n));
    if (!more.ok()) return more.error();
    if (!*more || *n == 0) return Error();
  }
}

}  // namespace base
