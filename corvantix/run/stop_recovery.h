// Stop recovery and reactive compaction: what a run loop consults when the
// model's output is unusable or the prompt no longer fits.
//
// Stop recovery (ClientOptions::StopRecovery) answers three kinds of
// unusable output with a corrective user message (a nudge) instead of
// ending the run: tool calls whose arguments are not a JSON object (once
// per run), an answer cut off at the output token limit (up to three times;
// the pieces are kept in `prefix` and joined into the final text), and an
// empty answer (once per run). Never on the last allowed turn. What counts
// as malformed or cut off is the wire's reading of the answer
// (corvantix/wire/wire.h).
//
// Reactive compaction (ClientOptions::CompactOnOverflow) reacts to a
// provider error that says the prompt is too long: `reactOverflow` of
// clientCore (declared in corvantix/internal/client_core.h, defined in
// stop_recovery.cc) asks the
// caller's function for a shorter transcript, at most three times in a row,
// and otherwise ends the run with a `ContextOverflowError`.
//
// Thread-safety: one `stopRecovery` and one `overflowState` per run, used by
// the run's own thread only; the free functions hold no state.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace corvantix {

// The nudge for tool calls whose arguments are not a JSON object.
inline constexpr const char* kMalformedArgsNudge =
    "Your previous tool call could not be used: its arguments were not a valid JSON object. "
    "Call the tool again with arguments that are a single valid JSON object matching its input schema.";
// The nudge for an answer cut off at the output token limit.
inline constexpr const char* kContinueNudge =
    "Your previous response was cut off at the output token limit. "
    "Continue exactly where it stopped, without repeating anything.";
// The nudge for an answer without content.
inline constexpr const char* kEmptyAnswerNudge =
    "Your previous response contained no answer. Continue and give your answer.";

// Per-run stop-recovery state.
struct stopRecovery {
  bool enabled = false;     // StopRecovery of the options
  int malformedNudges = 0;  // nudges for malformed tool arguments (at most 1)
  int continuations = 0;    // nudges for cut-off answers (at most 3)
  int emptyNudges = 0;      // nudges for empty answers (at most 1)
  std::string prefix;       // contents of the cut-off answers so far

  // The nudge for this answer ("" for none) and whether the loop drops the
  // assistant message it just added. A cut-off answer's content is added to
  // `prefix` when it is nudged.
  std::pair<std::string, bool> decide(bool lastTurn, bool hasToolCalls, bool malformed, bool cutOff,
                                      std::string_view content);
};

// Whether a provider error says the prompt does not fit: status 400 or 413
// and the lower-cased body holding one of the overflow phrases.
bool IsContextOverflow(int status, std::string_view body);

// Per-run overflow state.
struct overflowState {
  int successes = 0;    // successful requests since the last compaction
  int compactions = 0;  // compactions made in a row
};

// The run's error when compaction could not make the prompt fit. Text:
// "context overflow: %d reactive compaction(s) did not make the prompt fit";
// its cause (through Is/As/cause()) is the last ProviderError, when there
// was one.
class ContextOverflowError : public base::ErrorDetail {
 public:
  ContextOverflowError(int compactions, int status, std::string body);
  std::string Text() const override;
  int Compactions;   // compactions made before giving up
  int Status;        // the provider's HTTP status
  std::string Body;  // the provider's (redacted) error body
};

// Makes a ContextOverflowError error wrapping `last` (may be empty).
base::Error contextOverflowErr(int compactions, int status, std::string body, base::Error last);

}  // namespace corvantix
