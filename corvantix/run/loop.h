// The run loop, the same for every provider wire.
//
// `runLoop` of clientCore (client_internal.h, defined in loop.cc) runs one
// agent conversation over a Wire (corvantix/wire/wire.h): resolve the key,
// start the transcript (system message or system body key, by the wire's
// switch; the user message unless the input is the resume marker), then
// per turn: the turn limit, BeforeLLM, the request (with reactive
// compaction), the wire's reading of the answer, the "llm" metric and the
// usage, AfterLLM, stop recovery, and either the final answer (AfterRound
// may inject and go on) or one round of tool calls on the turn's scheduler
// (tool-tier meta tools unwrapped, pending results settled or ending the
// run, relay calls merged) followed by AfterRound. Every failure passes the
// closing step: the "run" metric with the error, the sealed partial
// transcript, and the time-out result when the run's deadline passed.
//
// `runAny` (run.cc) picks the wire from the client's Style; tests may hand
// the loop a wire of their own.
//
// Thread-safety: one call is one run; the loop's state belongs to the
// calling thread, and only the tool calls of one turn run beside it.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "corvantix/client_internal.h"
#include "corvantix/wire/wire.h"

namespace corvantix {

// The tools a run declares: all of the toolkit's, or the tiered selection
// (shared with the streaming loop).
std::vector<Tool> runTools(const clientCore& c, const Toolkit* tk);
// Runs the BeforeLLM hook of turn `t`, when there is one, and applies what
// it overrides: the messages, the tools, the model (shared with the
// streaming loop). The hook's error, unchanged.
base::Error applyBeforeLLM(const base::Context& ctx, const ClientOptions& opts, int t,
                           std::vector<base::Json>& transcript, std::vector<base::OrderedJson>& decls,
                           std::string& model);
// The user message of a plain text.
base::Json userMessage(const std::string& text);

// The parts of a tool result that go back to the model: all of them, or
// only the images of a result from the media source.
base::Json resultParts(const ToolResult& res);

// One call of a tool round: runs it and settles a pending result it gives
// (a relay request stamped with the call's id first); `onPending`, when
// set, sees the request before it is settled. *still is what stays
// pending. The first failure, or the context's error once it has ended.
base::Error runAndSettle(const base::Context& ctx, const clientCore& c, const Toolkit* tk, const WireCall& wc,
                         int turn, const std::function<void(const Request&)>& onPending, base::Json* used,
                         ToolResult* res, std::optional<Request>* still);

// The content of the last assistant message whose content is a text ("").
std::string lastAssistantText(const std::vector<base::Json>& transcript);

}  // namespace corvantix
