/*
 * Decides which tool calls of a turn may overlap, and carries out each single call with its hooks
 * and metric. A run loop asks callSafe about a call and hands its body to the scheduler, which
 * either starts a thread or runs it in place. runTool takes care of the tier tools and passes the
 * rest to runToolDirect, which runs the hooks around the execution. The scheduler's counters are
 * shared under one mutex, while its thread list belongs to the driving thread.
 */
#include "corvantix/run/tool_sched.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corvantix/client.h"
#include "corvantix/internal/client_core.h"
#include "corvantix/run/pending.h"
#include "corvantix/toolkit/tool_tiers.h"

namespace corvantix {

toolSched::toolSched(int bound) : cap(bound < 1 ? 1 : bound) {}

// Destroying a std::thread that is still joinable ends the process, so leaving the scope early
// must join them too.
toolSched::~toolSched() { Wait(); }

// The caller must hold `mu` through `lock`; it is held again on return.
void toolSched::waitIdle(std::unique_lock<std::mutex>& lock) {
  cv.wait(lock, [&] { return running == 0; });
}

// With a bound of 2 and the calls safe, safe, safe, unsafe, the third waits for one of the first
// two to end and the fourth waits for all three.
void toolSched::Go(bool safe, std::function<void()> body) {
  std::unique_lock<std::mutex> lock(mu);
  if (!safe) {
    waitIdle(lock);
    // Unlocked so that the body does not run under the mutex. Nothing can start beside it, because
    // the thread that hands out calls is busy here.
    lock.unlock();
    body();
    return;
  }
  cv.wait(lock, [&] { return held < cap; });
  // Counted before the thread exists; otherwise a following Go or Wait could see zero running
  // calls and go ahead too soon.
  ++held;
  ++running;
  lock.unlock();
  threads.emplace_back([this, body = std::move(body)] {
    body();
    std::lock_guard<std::mutex> done(mu);
    --held;
    --running;
    cv.notify_all();
  });
}

void toolSched::Wait() {
  {
    std::unique_lock<std::mutex> lock(mu);
    waitIdle(lock);
  }
  // A count of zero shows that the bodies are done, but a thread may still be leaving its lambda.
  // Joining makes sure none touches `mu` or `cv` after the scheduler is gone.
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
}

int toolConcurrencyBound(int configured) {
  if (configured > 0) return configured;
  const char* env = std::getenv("CORVANTIX_MAX_TOOL_CONCURRENCY");
  if (env != nullptr) {
    // A whole decimal integer (an optional sign, then digits only).
    std::string_view s(env);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    bool digits = !s.empty() && s.size() <= 18;
    int64_t n = 0;
    for (char ch : s) {
      if (ch < '0' || ch > '9') {
        digits = false;
        break;
      }
      n = n * 10 + (ch - '0');
    }
    // "+8" gives 8 and 5000000000 is cut to INT_MAX; "-4", "0" and "8x" fall through to the
    // default.
    if (digits && !negative && n > 0) return n > INT_MAX ? INT_MAX : static_cast<int>(n);
  }
  return 10;
}

namespace {

// Static, so the reference runToolDirect keeps for an unknown tool stays valid.
const std::string& customSource() {
  static const std::string s(kSourceCustom);
  return s;
}

}  // namespace

int clientCore::maxToolConcurrency() const { return toolConcurrencyBound(opts.MaxToolConcurrency); }

// A tier call is judged by the tool it wraps. An unknown tool counts as unsafe and so runs alone,
// and a tool's own ConcurrencySafe check outranks its read-only hint.
bool clientCore::callSafe(const Toolkit* tk, const std::string& name, const base::Json& args) const {
  if (opts.ToolTiers) {
    if (name == "tool_search") return true;
    if (name == "call_tool") {
      InnerCall inner = unwrapCallTool(args);
      return callSafe(tk, inner.name, inner.args);
    }
  }
  std::shared_ptr<const Tool> t = Find(tk, name);
  if (!t) return false;
  if (t->ConcurrencySafe) return t->ConcurrencySafe(args);
  return t->Hints && t->Hints->ReadOnly;
}

void clientCore::emitTool(const std::string& name, const std::string& source, Clock::time_point start,
                      const ToolResult& r) const {
  MetricEvent ev;
  ev.Event = "tool";
  ev.Tool = name;
  ev.Source = source;
  ev.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // A pending call has no outcome yet, so its error flag is left unset.
  if (PendingOf(r)) {
    ev.Pending = true;
  } else {
    ev.IsError = r.IsError;
  }
  emit(ev);
}

base::Error clientCore::runTool(const base::Context& ctx, const Toolkit* tk, const std::string& name,
                            base::Json args, const std::string& callID, int turn, base::Json* argsUsed,
                            ToolResult* result) const {
  if (opts.ToolTiers && name == "tool_search") {
    Clock::time_point start = Clock::now();
    *result = toolSearch(tk, args);
    emitTool(name, kSourceBuiltin, start, *result);
    *argsUsed = std::move(args);
    return {};
  }
  if (opts.ToolTiers && name == "call_tool") {
    InnerCall inner = unwrapCallTool(args);
    // The used arguments are wrapped again in the "call_tool" shape, so a caller can unwrap them
    // just like the model's own.
    base::Json used;
    base::Error err = runToolDirect(ctx, tk, inner.name, std::move(inner.args), callID, turn, &used, result);
    *argsUsed = base::Json{{"name", std::move(inner.name)}, {"arguments", std::move(used)}};
    return err;
  }
  return runToolDirect(ctx, tk, name, std::move(args), callID, turn, argsUsed, result);
}

base::Error clientCore::runToolDirect(const base::Context& ctx, const Toolkit* tk, const std::string& name,
                                  base::Json args, const std::string& callID, int turn,
                                  base::Json* argsUsed, ToolResult* result) const {
  std::shared_ptr<const Tool> tool = Find(tk, name);
  const std::string& source = tool ? tool->Source : customSource();
  Clock::time_point start = Clock::now();
  // An alias of the caller's output: changes made by the hook show up there even when the call
  // then fails.
  base::Json& used = *argsUsed;
  used = args.is_null() ? base::Json::object() : std::move(args);
  *result = ToolResult{};

  if (opts.Hooks && opts.Hooks->BeforeTool) {
    BeforeToolEvent ev{name, used, callID, turn, tool ? tool->Hints : std::nullopt};
    base::Result<std::optional<ToolOverride>> ov = opts.Hooks->BeforeTool(ctx, ev);
    if (!ov.ok()) return ov.error();
    if (ov->has_value()) {
      const ToolOverride& o = **ov;
      // A result from the hook stands in for the execution: the tool does not run and AfterTool is
      // skipped, but the metric is still sent.
      if (o.Result) {
        *result = *o.Result;
        emitTool(name, source, start, *result);
        return {};
      }
      if (!o.Args.is_null()) used = o.Args;
    }
  }

  base::Result<ToolResult> r = executeCall(tk, ctx, name, used, callID, nullptr);
  if (!r.ok()) return r.error();
  *result = std::move(r).value();

  // AfterTool may replace the result, so the metric comes after it and reports the final error
  // flag. A pending result is not shown to the hook.
  if (opts.Hooks && opts.Hooks->AfterTool && !PendingOf(*result)) {
    AfterToolEvent ev{name, used, *result, callID, turn};
    base::Result<std::optional<ToolOverride>> ov = opts.Hooks->AfterTool(ctx, ev);
    if (!ov.ok()) return ov.error();
    if (ov->has_value() && (*ov)->Result) *result = *(*ov)->Result;
  }
  emitTool(name, source, start, *result);
  return {};
}

}  // namespace corvantix
