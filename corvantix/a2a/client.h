// Remote A2A agents as tools: each skill on an agent's card becomes one
// tool that sends the model's task to the agent and waits for the answer.
//
//   Agent a{.Card = "http://127.0.0.1:9000/.well-known/agent-card.json"};
//   base::Result<std::vector<Tool>> tools = corvantix::AgentTools(ctx, a);
//
// corvantix::AgentTools (corvantix/toolkit/toolkit_sources.h) reaches
// a2a::AgentTools below once this library is linked in, and so do
// CreateToolkit's Agents and AddAgent.
//
// The card is fetched once, exactly at the given URL. A tool is named
// Sanitize(card name or "agent") + "_" + Sanitize(skill id or name), takes
// {"task": text}, and on each call: posts "SendMessage" (one text part,
// "blocking" false) to the card's "url" (else the card URL's origin), then
// polls "GetTask" every PollEvery until the task is "completed", "failed"
// or "canceled", the caller's context ends, or the time-out passes. A
// completed task answers with its text artifacts (else the last agent
// message of its history); every other outcome is an error-flagged result.
// Each result carries the metadata {"agent", "taskId", "state", "polls",
// "ms"}. A call never returns an error value.
//
// Header values are expanded (${NAME} from the environment) at every use.
//
// Thread-safety: a tool keeps only read-only values; calls may run on many
// threads at once, and all share the process's HTTP client.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "corvantix/a2a/records.h"
#include "corvantix/tool.h"
#include "corvantix/toolkit/toolkit_sources.h"

namespace corvantix::a2a {

// The call time-out of an agent: Timeout, or 300 s when 0 or less.
std::chrono::milliseconds timeout(const Agent& a);
// The pause before each poll: PollEvery, or 1 s when 0 or less.
std::chrono::milliseconds pollEvery(const Agent& a);

// Fetches the card and makes one tool per skill, in card order. The card
// fetch's error is returned unchanged ("HTTP <code>: <body>" for a status
// outside 200..299, the decoding error for a body that is no card).
base::Result<std::vector<Tool>> AgentTools(const base::Context& ctx, const Agent& agent);

// GET of the card under a deadline of `timeout`.
base::Result<AgentCard> fetchCard(const base::Context& ctx, const std::string& url,
                                  const std::map<std::string, std::string>& headers, std::chrono::milliseconds timeout);

// The tool of one skill.
Tool skillTool(const std::string& agentName, const std::string& endpoint, const Agent& agent, const A2ASkill& skill);
// {"type":"object","properties":{"task":{...}},"required":["task"],"additionalProperties":false}.
base::Json taskSchema();

// One JSON-RPC call: the reply's "result" (null when it has none, or when
// the body does not decode), or an error: the transport's, "HTTP <code>:
// <body>", or the reply's error message ("JSON-RPC error <code>" when the
// message is empty).
base::Result<base::Json> jsonRPC(const base::Context& ctx, const std::string& endpoint, const std::string& method,
                                 const base::Json& params, const std::map<std::string, std::string>& headers,
                                 std::chrono::milliseconds timeout);

// The "result" of a JSON-RPC reply body (null when the body does not decode
// or has none), or the error its "error" member names.
base::Result<base::Json> rpcReply(std::string_view body);

// The text parts of the artifacts joined by "\n", else the text of the last
// agent message of the history that has any, else "".
std::string extractOutput(const A2ATask& t);
// The text parts of the status message joined by "\n"; "" without one.
std::string statusMessageText(const A2ATask& t);
// scheme + "://" + host[:port] of a URL; the URL itself when it does not
// parse or lacks a scheme or a host.
std::string originOf(std::string_view url);
// True for "completed", "failed" and "canceled" exactly.
bool terminal(std::string_view state);
// True when the context has already ended; never waits.
bool aborted(const base::Context& ctx);
// Waits `d` or until the context ends.
void sleepCtx(const base::Context& ctx, std::chrono::milliseconds d);
// A header name in canonical form ("x-api-key" -> "X-Api-Key"); a name
// with characters outside the token set stays as it is.
std::string canonicalHeader(std::string_view name);

}  // namespace corvantix::a2a
