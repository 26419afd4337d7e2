// Reading line-framed streams: server-sent events, and the newline-framed
// messages of a child process.
//
// `LineSplitter` cuts bytes into lines ("\n" or "\r\n" ends one). A line
// within the cap comes out whole; a longer one comes out in pieces (its
// head, then the rest as it arrives), so a reader can skip it, or look
// through it, without holding it. Nothing is lost at the end of a line: the
// splitter resumes with the next one.
//
// `EventStreamReader` reads the event-stream format on top of it: every
// line goes to the line sink (for readers that take each "data:" line by
// itself), and lines are framed into events ("event:" names one, "data:"
// lines are joined with line feeds, a blank line ends one, ":" comments are
// skipped). It keeps the stream's last event id ("id:", which outlives its
// event) and reconnection time ("retry:"), which a client needs to resume
// the stream. An event whose data outgrows the cap is an error, or, with an
// oversized sink, handed out in pieces and skipped, and reading goes on
// with the next event.
//
//   base::EventStreamReader r(16 << 20, {.event = [&](const base::StreamEvent& e) { ...; return true; }});
//   base::Error e = base::ReadEventStream(*stream, r);
//
// Thread-safety: a splitter or reader belongs to one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class HttpStream;

// Cuts a byte stream into lines; see the top of this file.
class LineSplitter {
 public:
  // One whole line, or one piece of a line over the cap.
  struct Piece {
    std::string_view text;  // the bytes, without the line end
    bool over = false;      // part of a line over the cap
    bool first = true;      // the line's first piece
    bool last = true;       // the line's last piece
  };

  // `cap` 0: lines of any length come out whole.
  explicit LineSplitter(size_t cap) : cap_(cap) {}

  // Takes the next bytes of the stream. Views from Next are invalid after it.
  void Append(std::string_view bytes);
  // The next line or piece held; nullopt when more bytes are needed.
  std::optional<Piece> Next();
  // At the end of the stream: the last line when it had no line end.
  std::optional<Piece> Finish();
  // The bytes held and not yet handed out, in order.
  std::string_view Unread() const { return std::string_view(buf_).substr(pos_); }

 private:
  size_t cap_;           // longest whole line; 0: none
  std::string buf_;      // bytes held; those before pos_ are handed out
  size_t pos_ = 0;       // first byte not handed out
  size_t scanned_ = 0;   // bytes after pos_ known to hold no line feed
  bool inLong_ = false;  // inside a line over the cap
};

// One whole event.
struct StreamEvent {
  std::string type = "message";  // "event:" value; "message" when none
  std::string data;              // the "data:" lines joined with "\n"
};

// What an event-stream reader hands out; every sink may be empty.
struct EventStreamSinks {
  // Every line, before it is read as a field; false stops the reading.
  std::function<bool(std::string_view line)> line;
  // Every whole event that carried data; false stops the reading.
  std::function<bool(const StreamEvent& event)> event;
  // The data of an event over the cap, piece by piece in order (lines
  // joined with "\n" as for a whole event). Unset: such an event, or a
  // line over the cap, is an error.
  std::function<void(std::string_view piece)> oversized;
  // The end of such an event (its "event:" type, its data's length),
  // which is dropped; false stops the reading.
  std::function<bool(std::string_view type, size_t bytes)> oversizedEnd;
};

// Reads one event stream; see the top of this file.
class EventStreamReader {
 public:
  // `cap`: most data bytes of one event; `maxLine`: the longest line (0:
  // the cap and room for a field name).
  EventStreamReader(size_t cap, EventStreamSinks sinks, size_t maxLine = 0);

  // Takes the next bytes. False when a sink stopped the reading; an error
  // for an event or line over the cap without an oversized sink ("event
  // stream: event over <cap> bytes", "event stream: line over <cap>
  // bytes").
  Result<bool> Feed(std::string_view bytes);
  // The end of the stream: a last line without its end, and an event still
  // open, are taken as ended.
  Result<bool> Finish();

  // The last "id:" value; "" when none came (or an empty one cleared it).
  const std::string& lastEventID() const { return lastEventID_; }
  // The last valid "retry:" value, in milliseconds.
  std::optional<int> retryMs() const { return retryMs_; }

 private:
  Result<bool> piece(const LineSplitter::Piece& p);
  Result<bool> field(std::string_view line);
  Result<bool> data(std::string_view value);
  Result<bool> append(std::string_view bytes, bool join);
  Result<bool> endEvent();

  size_t cap_;                  // most data bytes of one event
  size_t maxLine_;              // the longest line
  EventStreamSinks sinks_;      // where it goes
  LineSplitter lines_;          // the framing
  std::string lastEventID_;     // see lastEventID
  std::optional<int> retryMs_;  // see retryMs
  StreamEvent cur_;             // the event being read
  size_t size_ = 0;             // its data bytes so far
  bool hasData_ = false;        // a "data:" line was seen in it
  bool over_ = false;           // its data outgrew the cap
  bool longData_ = false;       // inside a "data:" line over the cap
};

// Feeds the rest of the body of `s` to `r`, then its end. Stops early, with
// no error, when a sink says so.
Error ReadEventStream(HttpStream& s, EventStreamReader& r);

}  // namespace base
