// Relay tools and resuming a halted turn.
//
// A relay tool is declared to the model but carried out by the host: its
// calls return a pending result whose request has Kind "tool_call" and
// lists the calls under Data "calls" ({"id","name","input" or
// "arguments"}). The run then ends with Status "pending"; the host runs the
// calls itself and hands the outcome back with `RunWithAnswer` (the halted
// run's transcript) or `AskWithAnswer` (a stored conversation) of Client.
// The same two resume a run halted by any other pending request when the
// host supplies the tool outputs.
//
// Resuming runs nothing again: it finds the halted assistant turn (the last
// assistant message with tool calls), cuts the transcript after it, writes
// one tool result per call of that turn from the answer, in the turn's own
// shape (OpenAI tool messages or one Anthropic user message of tool_result
// blocks), and starts a new run on that transcript with the resume marker
// (run.h) as input, so no user message is added. A call the answer does not
// cover gets an error-flagged result the model sees; a malformed answer
// fails before any request is made.
//
// Thread-safety: free functions on their arguments; the Client operations
// are as safe as Client's runs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "corvantix/records.h"
#include "corvantix/tool.h"

namespace corvantix {

// One call the host must carry out. It carries either Input or Arguments.
struct RelayCall {
  std::string ID;         // "id": the model's call id
  std::string Name;       // "name": the tool called
  base::Json Input;       // "input": arguments as an object; null when not given as one
  std::string Arguments;  // "arguments": arguments as JSON text
};

// The outcome of one relayed call.
struct RelayResult {
  std::string ID;        // "id": the call id it answers
  std::string Output;    // "output": what the model sees
  bool IsError = false;  // "isError": the call failed
};

// Whether `req` is non-null and its Kind is "tool_call".
bool IsRelayRequest(const Request* req);

// The calls listed under Data "calls" of a relay request, in list order:
// ID, Name and Arguments from their text members (else empty), Input from
// an object "input" (else null); elements that are no objects are skipped.
// Empty for anything that is no relay request or has no such list.
std::vector<RelayCall> RelayCallsOf(const Request* req);

// A relay tool: declared like any tool (Source "relay"); each call yields
// the pending relay request {Kind "tool_call", Prompt "relay " + name, Data
// {"calls":[{"name","input"}]}} (the run loop stamps the call id in).
Tool RelayTool(std::string name, std::string description, base::Json inputSchema);

// An approving answer to request `id` with one output for the halted
// turn's first call: Data {"output": output}.
Answer AnswerOutput(const std::string& id, const std::string& output);
// An approving answer to request `id` with one result per call id:
// Data {"results": [{"id","output","isError"}...]}.
Answer RelayAnswer(const std::string& id, const std::vector<RelayResult>& results);

// What an answer supplies: results by call id, or one single output.
struct relayResults {
  std::map<std::string, RelayResult> byID;  // from Data "results"
  std::optional<RelayResult> single;        // from Data "output" (ID empty)
};

// Reads Data of an answer ("results" first, then "output"), whatever its
// Ok says; a malformed entry fails with "corvantix: cannot resume — ...".
base::Result<relayResults> relayResultsOf(const Answer& answer);

// The halted turn of a transcript.
struct haltedTurnInfo {
  int position = -1;             // index of the assistant message; -1 when none
  std::vector<std::string> ids;  // its call ids, in order
  bool anthropic = false;        // tool_use blocks rather than "tool_calls"
};

// The last assistant message that has tool calls ("tool_calls" non-empty,
// or "tool_use" blocks in its content list).
haltedTurnInfo haltedTurn(const std::vector<base::Json>& messages);

// The transcript up to and including the halted turn, followed by one
// result per call of that turn taken from `answer` (declined answers give
// "relay declined for <name>: <reason>" errors). Fails when there is no
// halted turn, the answer data is malformed, or an approving answer carries
// nothing readable.
base::Result<std::vector<base::Json>> repairHaltedTurn(const std::vector<base::Json>& messages,
                                                       const Answer& answer, const Request& req);

}  // namespace corvantix
