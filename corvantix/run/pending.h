// Pending tool results: a tool call that cannot finish by itself (a
// question to a person, an input or authorization an MCP server asks for,
// a relay call the host carries out) returns a `ToolResult` carrying a
// `Request` under its metadata key "pending".
//
// The run loops notice it after the call. With a wait function
// (WaitForCtx or WaitFor of the options) `resolvePending` of clientCore asks
// the host at once and runs the tool again with the answer; otherwise the
// turn is closed and the run ends with Status "pending" (`pendingRun` of
// clientCore). Both are declared in internal/client_core.h and defined in
// pending.cc.
//
// In a result's Metadata the request is kept in its JSON form
// (RequestToJson); `PendingOf` reads it back.
//
// Thread-safety: `Pending` may run on many threads at once (its id counter
// is atomic); the other functions work on their arguments only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvantix/records.h"
#include "corvantix/tool.h"

namespace corvantix {

// A pending result for `req`: Output the prompt (plus "\n" and the URL when
// one is set), IsError true, Metadata {"pending": req}. An empty ID becomes
// "pnd-" + Unix milliseconds in base 36 + "-" + a process-wide counter
// (1 for the first id made).
ToolResult Pending(Request req);

// The request a result carries under Metadata "pending", or nullopt (also
// for a null metadata map or a value that is no request).
std::optional<Request> PendingOf(const ToolResult& r);

// Whether `req` is a relay request (Kind "tool_call").
bool isRelayRequest(const Request* req);

// For a relay request whose Data holds a "calls" list: every map in it
// without a non-empty text "id" gets "id" = callID.
void stampRelayCallID(Request& req, const std::string& callID);

// Gathers the relay calls of one turn into its first relay request: the
// "calls" of every later relay request are appended, in order, to the first
// one's "calls" (a new list when that is not a list). Null entries are
// calls without a pending request.
void mergeRelayCalls(std::vector<std::optional<Request>>& pending);

}  // namespace corvantix
