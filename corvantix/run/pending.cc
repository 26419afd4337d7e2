/*
 * Turns a tool call that needs an outside answer into an ordinary result carrying its request, and
 * settles that result later. The request travels as JSON in the metadata, where it is recognised
 * again by its three text members. A configured wait function obtains an answer and the tool runs
 * once more with it; otherwise the request is handed back so that the run can end as pending.
 * Relay requests of one turn can be completed with call ids and gathered into the first of them.
 */
#include "corvantix/run/pending.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "corvantix/client.h"
#include "corvantix/internal/client_core.h"
#include "corvantix/run/run_end.h"

namespace corvantix {
namespace {

std::atomic<uint64_t> pendingCounter{0};

// Digits come out lowest first, so each is inserted at the front: 71 gives "z" (35), then "1",
// hence "1z". Zero needs its own case because the loop would return an empty string.
std::string base36(uint64_t v) {
  if (v == 0) return "0";
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), kDigits[v % 36]);
    v /= 36;
  }
  return out;
}

// Id, kind and prompt are written even when empty, since PendingOf rejects a request lacking one
// of them. The other members appear only when they hold something.
base::Json requestJson(const Request& r) {
  base::Json j = base::Json::object();
  j["id"] = r.ID;
  j["kind"] = r.Kind;
  j["prompt"] = r.Prompt;
  if (!r.URL.empty()) j["url"] = r.URL;
  if (r.Data.is_object() && !r.Data.empty()) j["data"] = r.Data;
  if (!r.ExpiresAt.empty()) j["expiresAt"] = r.ExpiresAt;
  return j;
}

}  // namespace

ToolResult Pending(Request req) {
  if (req.ID.empty()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // fetch_add returns the value before the addition, so 1 is added to start at 1. The counter
    // keeps ids apart when two requests fall in the same millisecond.
    uint64_t n = pendingCounter.fetch_add(1) + 1;
    req.ID = "pnd-" + base36(static_cast<uint64_t>(ms)) + "-" + std::to_string(n);
  }
  ToolResult r;
  r.Output = req.Prompt;
  if (!req.URL.empty()) r.Output += "\n" + req.URL;
  r.IsError = true;
  r.Metadata = base::Json::object();
  r.Metadata["pending"] = requestJson(req);
  return r;
}

std::optional<Request> PendingOf(const ToolResult& r) {
  if (!r.Metadata.is_object()) return std::nullopt;
  auto it = r.Metadata.find("pending");
  if (it == r.Metadata.end() || !it->is_object()) return std::nullopt;
  // Only the form Pending writes counts: the three members a request always has.
  for (const char* key : {"id", "kind", "prompt"}) {
    auto m = it->find(key);
    if (m == it->end() || !m->is_string()) return std::nullopt;
  }
  // A request that fails to parse is treated like no request, so the caller sees a plain tool
  // result rather than an error.
  base::Result<Request> req = RequestFromJson(*it);
  if (!req.ok()) return std::nullopt;
  return std::move(req).value();
}

bool isRelayRequest(const Request* req) { return req != nullptr && req->Kind == "tool_call"; }

// Ids already present are kept, so stamping twice changes nothing after the first time, given a
// non-empty callID.
void stampRelayCallID(Request& req, const std::string& callID) {
  if (!isRelayRequest(&req) || !req.Data.is_object()) return;
  auto calls = req.Data.find("calls");
  if (calls == req.Data.end() || !calls->is_array()) return;
  for (base::Json& c : *calls) {
    if (!c.is_object()) continue;
    auto id = c.find("id");
    if (id != c.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) continue;
    c["id"] = callID;
  }
}

// Stamp ids before merging: afterwards the first request holds calls from several tool calls, and
// one callID could no longer tell them apart. Later requests keep their own lists, since the calls
// are copied. With lists [a], [b], [c], the first becomes [a, b, c].
void mergeRelayCalls(std::vector<std::optional<Request>>& pending) {
  Request* first = nullptr;
  for (std::optional<Request>& p : pending) {
    if (!p || !isRelayRequest(&*p)) continue;
    if (first == nullptr) {
      first = &*p;
      continue;
    }
    if (!p->Data.is_object()) continue;
    auto calls = p->Data.find("calls");
    if (calls == p->Data.end() || !calls->is_array()) continue;
    // A first relay request without data gets a map to hold the gathered calls.
    if (!first->Data.is_object()) first->Data = base::Json::object();
    base::Json& into = first->Data["calls"];
    if (!into.is_array()) into = base::Json::array();
    for (const base::Json& c : *calls) into.push_back(c);
  }
}

}  // namespace corvantix

// ---- clientCore: settling a pending call and the pending end of a run ----

namespace corvantix {

// Has three kinds of outcome. A returned error means the wait, the tool or the hook failed; a
// filled `still` means nobody could be asked; otherwise `result` is final, whether it holds the
// tool's output, a refusal or an unresolved notice. Both outputs are reset before asking, so no
// value from an earlier call survives.
base::Error clientCore::resolvePending(const base::Context& ctx, const Toolkit* tk, const std::string& name,
                                   const base::Json& args, const std::string& callID, const Request& req, int turn,
                                   ToolResult* result, std::optional<Request>* still) const {
  std::string callName = name;
  base::Json callArgs = args;
  // With tool tiers, "call_tool" wraps the real call. Arguments {"name":"x","arguments":{"k":1}}
  // become a call of x with {"k":1}, so the tool, the hook and the emitted event see the inner
  // name. A missing name becomes empty, missing arguments an empty object.
  if (opts.ToolTiers && name == "call_tool") {
    callName.clear();
    callArgs = base::Json::object();
    if (args.is_object()) {
      auto n = args.find("name");
      if (n != args.end() && n->is_string()) callName = n->get<std::string>();
      auto a = args.find("arguments");
      if (a != args.end() && a->is_object()) callArgs = *a;
    }
  }
  *result = ToolResult{};
  still->reset();

  if (!opts.WaitForCtx && !opts.WaitFor) {
    result->Output = req.Prompt;
    result->IsError = true;
    *still = req;
    return {};
  }

  // The context-aware wait function wins when both are set. The check above guarantees that at
  // least one exists.
  base::Result<Answer> ans = opts.WaitForCtx ? opts.WaitForCtx(ctx, req) : opts.WaitFor(req);
  if (!ans.ok()) return ans.error();
  // A refusal is no run error: the model gets it as an error result and the tool is not executed
  // again.
  if (!ans->Ok) {
    result->Output = "declined/expired: " + req.Prompt;
    result->IsError = true;
    return {};
  }

  // The clock starts after the wait, so the time the host took to answer is not counted as tool
  // time.
  Clock::time_point start = Clock::now();
  base::Result<ToolResult> r = executeCall(tk, ctx, callName, callArgs, callID, &ans.value());
  if (!r.ok()) return r.error();
  ToolResult out = std::move(r).value();

  if (opts.Hooks && opts.Hooks->AfterTool) {
    AfterToolEvent ev{callName, callArgs, out, callID, turn};
    base::Result<std::optional<ToolOverride>> ov = opts.Hooks->AfterTool(ctx, ev);
    if (!ov.ok()) return ov.error();
    // An override replaces the whole result, and it happens before emitTool, which therefore
    // receives the replaced one.
    if (ov->has_value() && (*ov)->Result) out = *(*ov)->Result;
  }

  std::optional<Tool> tool = Get(tk, callName);
  emitTool(callName, tool ? tool->Source : std::string(kSourceCustom), start, out);

  // A tool that is still pending after its answer is not asked about again; this bounds the
  // exchange to one question per call. The check follows the hook, so a pending override is caught
  // too.
  if (PendingOf(out)) {
    out = ToolResult{};
    out.Output = "unresolved: " + req.Prompt;
    out.IsError = true;
  }
  *result = std::move(out);
  return {};
}

RunResult clientCore::pendingRun(const std::string& model, Clock::time_point start, std::vector<base::Json> messages,
                             const Request& req, std::vector<ToolCall> calls, int turns, const Usage& usage) const {
  // Ends like a finished run (same metric event), with the question as its text.
  RunResult r = endRun(model, start, req.Prompt, turns, std::move(messages), std::move(calls), usage);
  // Status and request are set on the result endRun has built, so they must come after that call.
  r.Status = "pending";
  r.Pending = req;
  return r;
}

}  // namespace corvantix
