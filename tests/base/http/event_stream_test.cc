// The line splitter and the event-stream reader: framing, the resume state,
// and lines and events over the cap, fed in pieces of every size so no
// framing depends on where the bytes were cut.
#include "base/http/event_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// What one reader handed out, as text.
struct Seen {
  std::vector<std::string> lines;   // every line, when the line sink is set
  std::vector<std::string> events;  // "<type>|<data>"
  std::vector<std::string> over;    // "<type>|<bytes>|<data>" of each oversized event
  std::string piece;                // the oversized data so far
};

// What feeding a text gave: the outcome and the reader, for its resume state.
struct Fed {
  base::Result<bool> r = true;                    // the last Feed or Finish
  std::unique_ptr<base::EventStreamReader> reader;  // the reader it went to
};

// Feeds `text` in pieces of `step` bytes (0: whole) to a reader with `cap`;
// `skipOver`: with an oversized sink; `lines`: with a line sink.
Fed feed(const std::string& text, size_t step, size_t cap, Seen* seen, bool skipOver, bool lines = false) {
  base::EventStreamSinks sinks;
  if (lines) {
    sinks.line = [seen](std::string_view l) {
      seen->lines.emplace_back(l);
      return true;
    };
  }
  sinks.event = [seen](const base::StreamEvent& e) {
    seen->events.push_back(e.type + "|" + e.data);
    return true;
  };
  if (skipOver) {
    sinks.oversized = [seen](std::string_view p) { seen->piece.append(p); };
    sinks.oversizedEnd = [seen](std::string_view type, size_t bytes) {
      seen->over.push_back(std::string(type) + "|" + std::to_string(bytes) + "|" + seen->piece);
      seen->piece.clear();
      return true;
    };
  }
  Fed out;
  out.reader = std::make_unique<base::EventStreamReader>(cap, std::move(sinks));
  if (step == 0) step = text.size() + 1;
  for (size_t at = 0; at < text.size(); at += step) {
    out.r = out.reader->Feed(std::string_view(text).substr(at, step));
    if (!out.r.ok() || !*out.r) return out;
  }
  out.r = out.reader->Finish();
  return out;
}

const std::vector<size_t> kSteps = {1, 2, 5, 64, 0};

TEST(EventStreamReader, FramesEventsWhereverTheBytesAreCut) {
  const std::string text =
      ": keep-alive\nevent: endpoint\ndata: /messages?s=1\n\nid: 4\nretry: 10\n"
      "data:{\"a\":\ndata: 1}\r\n\r\n\ndata\n\ndata: last";
  for (size_t step : kSteps) {
    SCOPED_TRACE(step);
    Seen seen;
    Fed f = feed(text, step, 64, &seen, false);
    ASSERT_TRUE(f.r.ok());
    const base::EventStreamReader* r = f.reader.get();
    EXPECT_EQ(seen.events, (std::vector<std::string>{"endpoint|/messages?s=1", "message|{\"a\":\n1}", "message|",
                                                     "message|last"}));
    EXPECT_EQ(r->lastEventID(), "4");
    EXPECT_EQ(r->retryMs().value_or(-1), 10);
  }
}

TEST(EventStreamReader, KeepsTheLastIdAndAValidRetry) {
  struct Case {
    std::string text;
    std::string id;  // the last event id after the text
    int retry;       // -1: none
  };
  const std::vector<Case> cases = {
      {"id: a\ndata: x\n\n", "a", -1},
      {"id: a\ndata: x\n\ndata: y\n\n", "a", -1},  // the id outlives its event
      {"id: a\n\nid\n\n", "", -1},                 // an empty id clears it
      {"retry: 250\nretry: x1\nretry: -3\nretry:\nretry: 9999999999\n", "", 250},  // only digits count
      {std::string("id: a\0b\n", 8), "", -1},      // an id with a NUL is ignored
  };
  for (const Case& c : cases) {
    Seen seen;
    Fed f = feed(c.text, 0, 64, &seen, false);
    ASSERT_TRUE(f.r.ok());
    const base::EventStreamReader* r = f.reader.get();
    EXPECT_EQ(r->lastEventID(), c.id);
    EXPECT_EQ(r->retryMs().value_or(-1), c.retry);
  }
}

TEST(EventStreamReader, AnEventOverTheCapIsAnErrorWithoutAnOversizedSink) {
  Seen seen;
  base::Result<bool> r = feed("data: 12345\ndata: 6789\n\n", 0, 8, &seen, false).r;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "event stream: event over 8 bytes");
  base::Result<bool> line = feed(": " + std::string(100, 'x') + "\n\n", 3, 8, &seen, false).r;  // room for a field name: 64
  ASSERT_FALSE(line.ok());
  EXPECT_EQ(line.error().message(), "event stream: line over 72 bytes");
}

// An event over the cap (by one long line or by many lines) is handed out
// in pieces and skipped; the events around it arrive whole.
TEST(EventStreamReader, SkipsAnEventOverTheCapAndReadsOn) {
  const std::string longLine = std::string(150, 'L');
  const std::string text = "data: small\n\nevent: message\ndata: " + longLine + "\n\n" +
                           "data: 1234567890\ndata: abcdefghij\ndata: more\n\n: " + std::string(140, 'c') +
                           "\nid: 7\ndata: after\n\n";
  for (size_t step : kSteps) {
    SCOPED_TRACE(step);
    Seen seen;
    Fed f = feed(text, step, 16, &seen, true);
    ASSERT_TRUE(f.r.ok());
    const base::EventStreamReader* r = f.reader.get();
    EXPECT_EQ(seen.events, (std::vector<std::string>{"message|small", "message|after"}));
    EXPECT_EQ(seen.over, (std::vector<std::string>{"message|150|" + longLine,
                                                   "message|26|1234567890\nabcdefghij\nmore"}));
    EXPECT_EQ(r->lastEventID(), "7");
  }
}

TEST(EventStreamReader, LineSinkSeesEveryLineAndALongOneFails) {
  for (size_t step : kSteps) {
    SCOPED_TRACE(step);
    Seen seen;
    ASSERT_TRUE(feed("data: {\"a\":1}\r\n: c\n\nevent: x\ndata: 2", step, 32, &seen, false, true).r.ok());
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"data: {\"a\":1}", ": c", "", "event: x", "data: 2"}));
  }
  Seen seen;
  base::Result<bool> r = feed("data: ok\n" + std::string(200, 'x') + "\n", 4, 32, &seen, false, true).r;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "event stream: line over 96 bytes");
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"data: ok"}));
}

// The splitter hands a long line out in pieces that add up to it, resumes
// with the next line, and keeps what it did not hand out.
TEST(LineSplitter, LongLinesComeInPiecesAndNothingIsLost) {
  base::LineSplitter s(4);
  std::string whole;
  std::vector<std::string> lines;
  auto drain = [&] {
    while (auto p = s.Next()) {
      if (!p->over) {
        lines.emplace_back(p->text);
        continue;
      }
      if (p->first) whole.clear();
      whole.append(p->text);
      if (p->last) lines.push_back("<" + whole + ">");
    }
  };
  for (std::string_view chunk : {"ab\r\nlong", "erline", "-here\nok\npart"}) {
    s.Append(chunk);
    drain();
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"ab", "<longerline-here>", "ok"}));
  EXPECT_EQ(s.Unread(), "part");
  auto last = s.Finish();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->text, "part");
  EXPECT_FALSE(s.Finish().has_value());

  base::LineSplitter any(0);  // no cap: a line of any length comes whole
  any.Append(std::string(1 << 20, 'y'));
  EXPECT_FALSE(any.Next().has_value());
  any.Append("\n");
  auto big = any.Next();
  ASSERT_TRUE(big.has_value());
  EXPECT_FALSE(big->over);
  EXPECT_EQ(big->text.size(), size_t{1} << 20);
}

}  // namespace
