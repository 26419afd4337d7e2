// What a streaming run loop needs of a wire besides the Wire interface
// (wire.h): the request fields that ask for an event stream and a reader
// that assembles one turn's answer from the stream's data lines.
//
// Each wire style brings its own reader (openai_stream.h for chat
// completions). A reader adds the usage a chunk reports to the run's
// totals as it arrives and hands each text fragment to the loop at once, so
// the loop can send it on before the answer is complete.
//
// The reader's answer is a WireAnswer (wire.h), which says where the
// assistant message goes.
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

namespace corvantix::inline wire {

// Reads one turn's stream, one line at a time.
class streamReader {
 public:
  virtual ~streamReader() = default;
  // One line of the body; false stops reading (an end marker).
  virtual bool line(std::string_view line) = 0;
  // The turn as read so far (Usage stays null: the reader added it to
  // the totals as it came). A fragment held back for the next one is sent
  // now.
  virtual WireAnswer finish() = 0;
};

// Told about each text fragment as it arrives.
using streamTextFn = std::function<void(const std::string& fragment)>;

// The streaming side of one wire style (the run's Wire does the rest).
struct streamStyle {
  std::function<void(base::Json& body)> markStreaming;             // adds the stream fields to a body
  std::function<std::unique_ptr<streamReader>(Usage* totals, streamTextFn text)> newReader;  // one per turn
};

}  // namespace corvantix::wire
