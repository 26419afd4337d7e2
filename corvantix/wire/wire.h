// The wire interface: everything one provider's protocol decides in a run,
// behind one abstract class, so that the run loop (corvantix/run/loop.h)
// holds no protocol of its own.
//
// The loop owns the order of steps: turn limit, hooks, stop recovery,
// reactive compaction, tool scheduling, pending calls, the unwrapping of
// the tool-tier meta tools, turn counting and every end of a run. It asks
// the wire for the endpoint and headers, the tool declarations, the body
// of one request, the reading of one answer, the token counts of a usage
// object and the transcript shape of tool results; and it reads a few
// switches for the places where the protocols order the same steps
// differently. Sending (retries, fallback models, body finishing,
// prompt caching, the tools-JSON cache) is shared: the loop does it with
// clientCore's request operations on what the wire built.
//
// An abstract class rather than a struct of functions: a wire is one
// value made per run from the client's options, and its pieces share that
// state (the emission options).
//
// How the Anthropic Messages protocol (anthropic_wire.h) fits, each
// difference from the chat-completions wire and where it lives:
//   - endpoint "/v1/messages" (or "/messages" after a trailing "/v1"),
//     headers "x-api-key" and "anthropic-version", no Authorization:
//     the wire's endpoint() and headers();
//   - body keys "max_tokens" 4096 and "system", no "tool_choice", tools as
//     {"name","description","input_schema"}: body() and declarations();
//   - the system text is a body key of every request, never a transcript
//     message: the switch Switches::systemMessage (false), with the loop
//     handing body() the system text;
//   - the answer is a list of content blocks, the text the join of the
//     non-empty text blocks, "stop_reason" "max_tokens" the cut-off mark:
//     decode() filling WireAnswer::Text and CutOff;
//   - the assistant message holds only the kept blocks and is written only
//     when one was kept; no answer gets the "no choices" end: decode()
//     leaving WireAnswer::Assistant empty and NoAnswer false (the loop then
//     appends nothing and drops nothing on a nudge);
//   - malformed arguments are a present, non-object "input": decode()
//     setting WireAnswer::Malformed and giving the call empty Args;
//   - tool results are "tool_result" blocks with "is_error", all of a turn
//     in one user message: toolResult() and appendResults();
//   - a failed tool round keeps the finished results in the transcript but
//     not in the run's call list: Switches::failedRoundKeepsCalls (false);
//   - at the turn limit the text is empty, not the last assistant text:
//     Switches::lastTextAtLimit (false);
//   - usage keys "input_tokens"/"output_tokens" and the cache counts:
//     tokens() and addUsage().
// A streaming run is the same loop on the same interface; what streaming
// adds per style (the stream fields of the body and a per-turn reader of
// the event stream) is a streamStyle beside the wire
// (corvantix/wire/stream_turn.h).
//
// Thread-safety: a wire is immutable after construction; the loop calls it
// from the run's thread and toolResult() from the tool-call threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "corvantix/records.h"
#include "corvantix/tool.h"

namespace corvantix::inline wire {

struct toolDecls;  // a run's tool declarations and their encodings (wire/provider_request.h)

// One tool call of an answer, as the loop runs it.
struct WireCall {
  std::string ID;    // the provider's call id
  std::string Name;  // the tool name the model used
  base::Json Args;   // the arguments as an object ({} when unusable or absent)
};

// What the loop reads of one answer, whole or assembled from a stream.
// Where the assistant message goes differs by protocol and by form, so
// the answer says it: `Assistant` is appended before the stop-recovery
// decision (and removed when a nudge drops the text), the others after it.
struct WireAnswer {
  bool NoAnswer = false;                // nothing to read: the run ends done with the empty text
  std::optional<base::Json> Assistant;  // appended before the decision; none: nothing then
  std::string Text;                     // the answer's text
  std::vector<WireCall> Calls;          // the tool calls, in the provider's order
  bool Malformed = false;               // some call's arguments were unusable
  bool CutOff = false;                  // the answer stopped at the output token limit
  bool ToolRound = true;                // the calls are to be run (a streamed stop condition may say no)
  std::optional<base::Json> WithCalls;  // appended before a tool round
  bool TextOnNudge = false;             // a nudge that keeps the text appends {"role":"assistant","content":Text}
  bool TextOnFinal = false;             // a final answer appends {"role":"assistant","content":Text}
  base::Json Usage;                     // a whole answer's usage object (null when absent)
};

// One provider protocol.
class Wire {
 public:
  // Where the loop's order of steps depends on the protocol.
  struct Switches {
    bool systemMessage = true;          // system text as a first message (no history); else body() gets it
    bool lastTextAtLimit = true;        // at the turn limit the text is the last assistant text; else ""
    bool failedRoundKeepsCalls = true;  // a failed tool round adds its finished calls to the run's calls
  };

  virtual ~Wire() = default;

  // The loop's switches for this protocol.
  virtual Switches switches() const = 0;
  // The request address for the client's base address.
  virtual std::string endpoint(std::string_view baseURL) const = 0;
  // The protocol's request headers for the API key (the request layer adds
  // Content-Type and the caller's extra headers).
  virtual std::map<std::string, std::string> headers(const std::string& key) const = 0;
  // The tool declarations of a run, in the protocol's form (made once per
  // toolkit version and kept, see clientCore::runDeclarations).
  virtual std::vector<base::OrderedJson> declarations(const std::vector<Tool>& tools) const = 0;
  // The body of one request before finishing: the transcript emitted for
  // the protocol, the declarations and, with systemMessage off, the system
  // text. With `encoded` the messages and the declarations go in as their
  // JSON text (raw members, written as they are by encodeBody), for a body
  // whose finishing leaves both alone; else as values. An emission error
  // fails the run. Every member but "messages" depends on the model, the
  // declarations and the system text alone: an encoded body is kept
  // around its "messages" and used again (clientCore::bodyFrame).
  virtual base::Result<base::Json> body(const std::string& model, const std::vector<base::Json>& transcript,
                                        const toolDecls& tools, const std::string& system,
                                        bool encoded) const = 0;
  // The JSON text of the "messages" member body() makes of `transcript`;
  // an emission error fails the run.
  virtual base::Result<std::string> messagesJson(const std::vector<base::Json>& transcript) const = 0;
  // Reads one answer's bytes; an error fails the run.
  virtual base::Result<WireAnswer> decode(const std::string& bytes) const = 0;
  // The prompt and completion tokens of one usage object.
  virtual std::pair<int64_t, int64_t> tokens(const base::Json& usage) const = 0;
  // Adds one usage object to a run's totals.
  virtual void addUsage(Usage* u, const base::Json& usage) const = 0;
  // The transcript value of one finished call: its result and the content
  // parts to carry (already filtered; empty: none).
  virtual base::Json toolResult(const WireCall& call, const ToolResult& result, base::Json parts) const = 0;
  // Appends the results of one tool round, in call order, to the transcript.
  virtual void appendResults(std::vector<base::Json>* transcript, std::vector<base::Json> results) const = 0;
};

}  // namespace corvantix::wire
