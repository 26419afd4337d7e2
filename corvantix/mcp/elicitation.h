// Elicitation: an MCP server on the older revisions asks the host's user
// for input, and the host answers through the toolkit's `WaitFor`.
//
//   form elicitation  -> Request{Kind "input", Data {"schema": requested schema}}
//   url elicitation   -> Request{Kind "authorization", URL the url}
//   Answer Ok         -> "accept" with the answer's Data ({} when none)
//   Answer "declined" -> "decline";  any other refusal -> "cancel"
//
// Request ids are "elc-", the Unix time in milliseconds in base 36, "-" and
// a process-wide counter starting at 1.
//
// Thread-safety: the counter is atomic; a bridge is immutable and its
// Elicit may run on several threads at once (each blocks in WaitFor).
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "corvantix/mcp/session.h"
#include "corvantix/records.h"

namespace corvantix::mcp {

// The host's answering function (McpLoadOptions::WaitFor).
using WaitForFunc = std::function<base::Result<Answer>(const Request&)>;

// A new elicitation request id: "elc-<ms base 36>-<n>".
std::string nextElicitationID();

// The host's request for an elicitation (table above); the elicitation id
// is not used and ExpiresAt stays empty.
Request ElicitationToRequest(const ElicitRequest& e);

// The elicitation's result for the host's answer (table above).
ElicitResult AnswerToElicitResult(const Answer& a);

// The elicitation handler of one session: asks the host through WaitFor.
class elicitationBridge {
 public:
  explicit elicitationBridge(WaitForFunc waitFor) : waitFor_(std::move(waitFor)) {}
  // Blocks until the host answers; the context is not consulted (the host
  // decides how long a person may take). WaitFor's error is returned.
  base::Result<ElicitResult> Elicit(const base::Context& ctx, const ElicitRequest& e) const;

 private:
  WaitForFunc waitFor_;  // the host's answering function; set
};

// An elicitation handler for a session that asks through `waitFor`; an
// empty handler when `waitFor` is empty (the session then announces no
// elicitation capability).
ElicitationHandler elicitationHandler(WaitForFunc waitFor);

}  // namespace corvantix::mcp
