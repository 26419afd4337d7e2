// Server-sent events as the model services send them: a line reader over a
// response body and the JSON payload of one "data:" line.
//
// `scanSSE` reads the body line by line through the one event-stream reader
// (base/http/event_stream.h: reads of 64 KiB, one line held up to 1 MiB; a
// longer line fails), cuts trailing carriage returns and hands each line to
// the handler, checking the context before every line. The handler decides which lines count; both wire styles take
// only "data:" lines (`ssePayload`), one line at a time: data spread over
// several lines is not joined, so a JSON value split across lines is lost.
//
// Thread-safety: free functions on their arguments only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"

namespace corvantix::inline wire {

// The size of one read of the body.
inline constexpr size_t kSSEInitialBuffer = 64 * 1024;
// The longest line accepted.
inline constexpr size_t kSSEMaxLine = 1024 * 1024;

// Reads up to `n` bytes into `buf`, waiting for at least one; 0 at the end.
using SSEReader = std::function<base::Result<size_t>(char* buf, size_t n)>;
// Takes one line (without its line end); returns whether to go on, or an
// error that ends the scan.
using SSELineHandler = std::function<base::Result<bool>(std::string_view line)>;

// Reads the body to its end or until the handler says stop (no error
// then). A handler error is returned at once. A failed read (a line over
// 1 MiB, a broken connection) returns the context's error when it is done,
// else the read error; a done context stops the scan before the next line.
base::Error scanSSE(const base::Context& ctx, const SSEReader& read, const SSELineHandler& handle);

// The payload of a data line: the text after "data:" with white space
// trimmed at both ends; nullopt for a line shorter than 5 bytes or one not
// starting with "data:" (event names, ids, retry hints, comments, blanks).
std::optional<std::string_view> ssePayload(std::string_view line);

// The text as one JSON object; nullopt for invalid JSON, null or any other
// value. Readers of a payload take any number kind (integer or not) as a
// number. Lone surrogates are read as `lone` says (base/json/json.h).
std::optional<base::Json> safeParseMap(std::string_view text,
                                       base::Surrogates lone = base::Surrogates::kReplace);

// Joins the pieces of one text that a stream sends in fragments, each
// parsed with lone surrogates kept: a first half of a surrogate pair at
// the end of one piece waits for the second half at the start of the next
// and the two make one character; any other lone half is read as U+FFFD.
// The result is valid UTF-8 wherever the pieces were.
class pieceJoiner {
 public:
  // A whole text (not a piece): every lone half as U+FFFD.
  static std::string whole(std::string_view text);
  // The text of `piece` that can go on now (without a half held back).
  std::string take(std::string_view piece);
  // What is still held back, as U+FFFD ("" when nothing is); clears it.
  std::string flush();

 private:
  uint32_t held_ = 0;  // a first half waiting for its second; 0: none
};

}  // namespace corvantix::wire
