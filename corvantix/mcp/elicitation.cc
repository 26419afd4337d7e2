/*
 * Carries a server's question to the host and brings the host's answer back. elicitationHandler
 * wraps the host's function in a bridge, whose Elicit converts the request, blocks in that
 * function and converts the answer. Calls share just the id counter and the immutable bridge.
 */
#include "corvantix/mcp/elicitation.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace corvantix::mcp {
namespace {

std::atomic<uint64_t> elicitationCounter{0};

// Puts each digit in front of the last: 71 gives "z" (35), then "1", so "1z". The loop runs at
// least once, so 0 gives "0".
std::string inBase36(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  } while (v > 0);
  return out;
}

}  // namespace

std::string nextElicitationID() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // The counter keeps ids apart when several are made in the same millisecond.
  uint64_t n = elicitationCounter.fetch_add(1) + 1;
  return "elc-" + inBase36(static_cast<uint64_t>(ms.count())) + "-" + std::to_string(n);
}

Request ElicitationToRequest(const ElicitRequest& e) {
  Request r;
  r.ID = nextElicitationID();
  r.Prompt = e.Message;
  if (e.Mode == "url") {
    r.Kind = "authorization";
    r.URL = e.URL;
  } else {
    r.Kind = "input";
    if (!e.RequestedSchema.is_null()) r.Data = base::Json{{"schema", e.RequestedSchema}};
  }
  return r;
}

ElicitResult AnswerToElicitResult(const Answer& a) {
  ElicitResult r;
  if (a.Ok) {
    r.Action = "accept";
    r.Content = a.Data.is_null() ? base::Json::object() : a.Data;
  } else {
    // An empty or unknown reason counts as "cancel".
    r.Action = a.Reason == "declined" ? "decline" : "cancel";
  }
  return r;
}

base::Result<ElicitResult> elicitationBridge::Elicit(const base::Context& ctx, const ElicitRequest& e) const {
  (void)ctx;  // a person answers in their own time; the host's WaitFor bounds it
  base::Result<Answer> a = waitFor_(ElicitationToRequest(e));
  if (!a.ok()) return a.error();
  return AnswerToElicitResult(*a);
}

ElicitationHandler elicitationHandler(WaitForFunc waitFor) {
  if (!waitFor) return nullptr;
  auto bridge = std::make_shared<const elicitationBridge>(std::move(waitFor));
  return [bridge](const base::Context& ctx, const ElicitRequest& e) { return bridge->Elicit(ctx, e); };
}

}  // namespace corvantix::mcp
