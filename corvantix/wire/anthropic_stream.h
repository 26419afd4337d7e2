// Messages streaming: the reader of one streamed Anthropic-style turn.
//
// The stream has no end marker; every "data:" line holding one JSON object
// is read by its "type":
//   - "message_start": the usage under "message" is the turn's usage;
//   - "content_block_start": a new block at "index" (0 when absent or not a
//     number), replacing any block there, with "type", "id" and "name" of
//     "content_block";
//   - "content_block_delta": for the block at "index" (skipped when none
//     started there), a "text_delta" appends its "text" (and is one text
//     fragment, also when empty), an "input_json_delta" appends its
//     "partial_json" to the block's input text;
//   - "message_delta": a non-empty "stop_reason" becomes the turn's (a later
//     one wins); each count of its "usage" is the message's total so far
//     and replaces that count of the turn's usage;
//   - anything else (pings, block and message stops, errors reported inside
//     the stream) is ignored.
// Text and input deltas join a character whose surrogate halves come in
// two deltas, as the chat-completions reader does (openai_stream.h).
//
// The run's totals hold the turn's usage as known at each moment (the
// service's own counting: "message_delta" repeats the output count of
// "message_start" in its cumulative one, so the two are never added).
//
// The assembled blocks, in the order they started, go through the wire's
// own answer reading (anthropicAnswer): a tool-use block's input is its
// input text parsed as one JSON object ({} when blank or not an object;
// the call is malformed when the text is not blank and not one object), and
// any other block with a non-empty text is a text block. The assistant
// message is appended before the stop-recovery decision, and the calls run
// only when the stop reason is "tool_use".
//
// Thread-safety: a reader belongs to one thread.
#pragma once

#include <memory>

#include "corvantix/client.h"
#include "corvantix/wire/stream_turn.h"

namespace corvantix::inline wire {

// Adds "stream": true.
void markAnthropicStreaming(base::Json& body);
// A reader for one Messages turn, adding usage to *totals.
std::unique_ptr<streamReader> newAnthropicStreamReader(Usage* totals, streamTextFn text);

}  // namespace corvantix::wire
