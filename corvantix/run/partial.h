// Interrupted tool calls and partial transcripts.
//
// A run that fails part-way may leave an assistant message whose tool calls
// never got a result. Neither wire accepts such a transcript again, so
// `sealInterrupted` adds a synthetic, error-like result for every
// unanswered call. The run loops seal the transcript of every failed run
// and hand it, through `keepPartial`, to a `partialTranscript` sink that
// the caller put into the run's context (`withPartialSink`). `savePartial`
// of clientCore (internal/client_core.h, defined in partial.cc) stores what a
// failed conversation turn leaves behind.
//
// Thread-safety: a sink may be read by its owner while a run on another
// thread fills it; its lock covers both sides.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/json/json.h"

namespace corvantix {

// The text of every synthetic result.
inline constexpr const char* kInterruptedText =
    "interrupted: the turn ended before this tool returned. Whether its side effects happened is unknown. "
    "Do not re-run it automatically; check first.";

// The context key under which a run finds its partial-transcript sink.
inline constexpr const char* partialSinkKey = "corvantix.partialSink";

// Where a failed run leaves its sealed transcript.
struct partialTranscript {
  mutable std::mutex mu;             // guards set and messages
  bool set = false;                  // a transcript was captured
  std::vector<base::Json> messages;  // the sealed transcript

  // Copies of the fields, under the lock.
  bool isSet() const;
  std::vector<base::Json> snapshot() const;
};

// `parent` carrying `sink` under partialSinkKey.
base::Context withPartialSink(const base::Context& parent, std::shared_ptr<partialTranscript> sink);
// The sink in `ctx`, or null.
std::shared_ptr<partialTranscript> partialSinkOf(const base::Context& ctx);

// `messages` with a synthetic result for every tool call of the last
// assistant message that has none (OpenAI form: tool messages appended at
// the end; Anthropic form: tool_result blocks added to the following user
// message, or a new user message appended). Unchanged when nothing is
// missing or there is no assistant message.
std::vector<base::Json> sealInterrupted(const std::vector<base::Json>& messages);

// Seals `messages`; when `ctx` carries a sink, marks it set and stores a
// copy of the sealed list there. Returns the sealed list.
std::vector<base::Json> keepPartial(const base::Context& ctx, const std::vector<base::Json>& messages);

}  // namespace corvantix
