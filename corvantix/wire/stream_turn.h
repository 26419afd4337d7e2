// What a streaming run loop needs of a wire besides the Wire interface
// (wire.h): the request fields that ask for an event stream and a reader
// that assembles one turn's answer from the stream's data lines.
//
// Each wire style brings its own reader (openai_stream.h for chat
// completions). A reader adds the usage a chunk reports to the run's
// totals as it arrives and hands each text fragment to the loop at once, so
// the loop can send it on before the answer is complete.
//
// Where the assistant message goes differs by style, so the reader says it:
// `early` is appended before the stop-recovery decision (and removed when a
// nudge drops the text), the others after it.
//
// Thread-safety: a reader belongs to the run's thread, one per turn.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "corvantix/records.h"
#include "corvantix/wire/wire.h"

namespace corvantix {

// One streamed turn, assembled.
struct streamAnswer {
  std::string Text;                    // the turn's text, fragments joined
  std::vector<WireCall> Calls;         // the tool calls in first-seen order (Args parsed, {} when unusable)
  bool Malformed = false;              // some call's argument text is not blank and not one JSON object
  bool CutOff = false;                 // the answer stopped at the output token limit
  bool ToolRound = false;              // the calls are to be run (the style's stop condition holds)
  std::optional<base::Json> Early;     // appended before the decision; none: nothing then
  std::optional<base::Json> WithCalls;  // appended before a tool round
  bool TextOnNudge = false;            // a nudge that keeps the text appends {"role":"assistant","content":Text}
  bool TextOnFinal = false;            // a final answer appends {"role":"assistant","content":Text}
};

// Reads one turn's stream, one line at a time.
class streamReader {
 public:
  virtual ~streamReader() = default;
  // One line of the body; false stops reading (an end marker).
  virtual bool line(std::string_view line) = 0;
  // The turn as read so far.
  virtual streamAnswer finish() = 0;
};

// Told about each text fragment as it arrives.
using streamTextFn = std::function<void(const std::string& fragment)>;

// The streaming side of one wire style.
struct streamStyle {
  const Wire* wire = nullptr;                                       // everything else of the protocol
  std::function<void(base::Json& body)> markStreaming;             // adds the stream fields to a body
  std::function<std::unique_ptr<streamReader>(Usage* totals, streamTextFn text)> newReader;  // one per turn
};

}  // namespace corvantix
