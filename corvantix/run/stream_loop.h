// The streaming run loop, the same for every wire style.
//
// `streamLoop` runs one agent conversation like the run loop (loop.h), but
// the answer of each turn arrives as server-sent events read by the
// style's stream reader (corvantix/wire/stream_turn.h), and every step
// sends its event into the run's queue (corvantix/stream.h): "retry" and
// "fallback" from the request, "text" per fragment, "tool_call" per call
// before the calls run, "pending" from the call threads, "tool_result" per
// call once all have finished, and "usage" + "done" or "done" alone at the
// end. It sends no "error" event itself: a failure passes the closing step
// (the "run" metric, the sealed partial transcript, the time-out error)
// and is returned for the caller to send.
//
// Thread-safety: one call is one run on the calling thread; the tool calls
// of a turn run on the scheduler's threads and send "pending" themselves.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "corvantix/client_internal.h"
#include "corvantix/stream.h"
#include "corvantix/tool.h"
#include "corvantix/wire/stream_turn.h"

namespace corvantix {

// Runs the streaming loop of `style` and sends its events into `queue`;
// the error of a failed run (none when "done" was sent).
base::Error streamLoop(const clientCore& c, const base::Context& ctx, const streamStyle& style,
                       const std::string& input, const Toolkit* tk, const std::vector<base::Json>& history,
                       EventQueue& queue);

// The "tool_result" event of one call: id, name, output, error flag and
// metadata; under tool tiers a "call_tool" call names the inner tool (the
// text under "name" of `args`, "" when none) and has Via "call_tool".
StreamEvent resultEvent(const ClientOptions& o, const std::string& callID, const std::string& name,
                        const base::Json& args, const ToolResult& r);

}  // namespace corvantix
