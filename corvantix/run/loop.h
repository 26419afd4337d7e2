// The run loop, the same for every provider wire and for both forms of a
// run: the plain run and the streaming run are this one loop.
//
// `runLoop` of clientCore (internal/client_core.h, defined in loop.cc) runs one
// agent conversation over a Wire (corvantix/wire/wire.h): resolve the key,
// start the transcript (system message or system body key, by the wire's
// switch; the user message unless the input is the resume marker), then
// per turn: the turn limit, BeforeLLM, the request (with reactive
// compaction), the reading of the answer, the "llm" metric and the usage,
// AfterLLM, stop recovery, and either the final answer (AfterRound may
// inject and go on) or one round of tool calls on the turn's scheduler
// (tool-tier meta tools unwrapped, pending results settled or ending the
// run, relay calls merged) followed by AfterRound. Every failure passes the
// closing step: the "run" metric with the error, the sealed partial
// transcript, and the time-out result when the run's deadline passed.
//
// Two things make the forms differ, and the loop takes both per run:
//   - the source of each turn's answer: the whole body decoded by the wire
//     (no streamStyle), or the body's server-sent events read as they come
//     by the style's reader (corvantix/wire/stream_turn.h), each text
//     fragment handed on at once;
//   - the sink of the run's events (runSink below): none for a plain run;
//     a streaming run's sink gets "retry" and "fallback" from the request,
//     "text" per fragment, "tool_call" per call before the calls run,
//     "pending" from the call threads, "tool_result" per call once all
//     have finished, and "usage" + "done" or "done" alone at the end
//     (corvantix/stream.h). The loop sends no "error": a failed run's error
//     is returned for the caller to send.
//
// `runAny` (run.cc) and the stream entry points (stream.cc) pick the wire
// and the style from the client's Style; tests may hand the loop a wire and
// a style of their own.
//
// Thread-safety: one call is one run; the loop's state belongs to the
// calling thread, and only the tool calls of one turn run beside it (they
// send "pending" into the sink themselves).
#pragma once

#include <string>

#include "corvantix/internal/client_core.h"
#include "corvantix/stream.h"
#include "corvantix/wire/wire.h"

namespace corvantix {

// Where a run's events go. Send may be called from the run's thread and
// from its tool-call threads at once.
class runSink {
 public:
  virtual ~runSink() = default;
  // Takes one event; waits while the receiver has no room.
  virtual void send(StreamEvent ev) = 0;
};

// The "tool_result" event of one call: id, name, output, error flag and
// metadata; under tool tiers a "call_tool" call names the inner tool (the
// text under "name" of `args`, "" when none) and has Via "call_tool".
StreamEvent resultEvent(const ClientOptions& o, const std::string& callID, const std::string& name,
                        const base::Json& args, const ToolResult& r);

}  // namespace corvantix
