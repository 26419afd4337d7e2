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
// A wait for a person has no time limit of its own, but whoever waits may
// have to stop (a session or server closing): `askUntilDone` runs the wait
// on a thread of its own, so the waiter can give up at once and the late
// answer is dropped.
//
// Thread-safety: the counter is atomic; a bridge is immutable and its
// Elicit may run on several threads at once (each blocks in WaitFor).
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/threads.h"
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

// Runs `ask` on a thread of its own and waits for its result or the end of
// `ctx`, whichever comes first; the end gives the context's error at once.
// The thread ends when `ask` returns, whoever is still there.
template <typename T>
base::Result<T> askUntilDone(const base::Context& ctx, std::function<base::Result<T>()> ask) {
  // Shared with the thread, since the waiter may give up and go first.
  struct Slot {
    std::mutex mu;                        // guards out
    std::condition_variable cv;           // signalled once out is set
    std::optional<base::Result<T>> out;   // the result once in
  };
  auto slot = std::make_shared<Slot>();
  // The thread holds its own owner: whichever of the waiter and the thread
  // lets go last ends it, so an answer that comes late blocks nobody.
  auto owner = std::make_shared<base::Threads>("mcp-ask");
  base::Error started = owner->Go([owner, slot, ask = std::move(ask)](const base::Context&) {
    base::Result<T> r = ask();
    std::lock_guard<std::mutex> l(slot->mu);
    slot->out = std::move(r);
    slot->cv.notify_all();
  });
  if (started) return started;
  base::CancelRegistration wake = ctx.OnCancel([slot] {
    std::lock_guard<std::mutex> l(slot->mu);
    slot->cv.notify_all();
  });
  std::unique_lock<std::mutex> l(slot->mu);
  slot->cv.wait(l, [&] { return slot->out.has_value() || ctx.Done(); });
  if (slot->out.has_value()) return std::move(*slot->out);
  return ctx.Err();
}

// An elicitation handler for a session that asks through `waitFor`; an
// empty handler when `waitFor` is empty (the session then announces no
// elicitation capability).
ElicitationHandler elicitationHandler(WaitForFunc waitFor);

}  // namespace corvantix::mcp
