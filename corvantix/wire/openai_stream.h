// Chat-completions streaming: the body fields that ask for a stream and
// the chunk reader of one streamed turn.
//
// Each "data:" line holds one chunk; "[DONE]" ends the stream. A chunk's
// "usage" is added to the run's totals; of its first choice, a non-empty
// "finish_reason" becomes the turn's (a later one wins), a non-empty
// "delta"."content" is one text fragment, and each map of
// "delta"."tool_calls" is a fragment of the call at its "index" (0 when
// absent or not a number): the first fragment of an index starts the call,
// a non-empty "id" replaces its id, and "function"."name" and
// "function"."arguments" are appended. Lines that are not one JSON object
// are skipped; so is a chunk without choices (an error the service reports
// inside the stream does not end the turn).
//
// A character whose UTF-16 surrogate halves come in two fragments is
// joined: a fragment ending in the first half sends its text without it,
// and the half goes out with the next fragment (or as U+FFFD when the
// next does not begin with the second half, or at the end of the turn).
// So a fragment that is one such half alone sends no text event until the
// next one.
//
// Thread-safety: a reader belongs to one thread.
#pragma once

#include <memory>

#include "corvantix/client.h"
#include "corvantix/wire/stream_turn.h"

namespace corvantix::inline wire {

// Adds "stream": true and "stream_options": {"include_usage": true}.
void markOpenAIStreaming(base::Json& body);
// A reader for one chat-completions turn, adding usage to *totals.
std::unique_ptr<streamReader> newOpenAIStreamReader(Usage* totals, streamTextFn text);

}  // namespace corvantix::wire
