// The run loop: send the transcript and the tool declarations, run the
// tool calls the model asks for, feed the results back, and repeat until a
// final answer, the turn limit, a pending call or a failure. Everything the
// provider's protocol decides comes from the run's Wire (wire/wire.h).
//
// The loop itself is sequential; only the tool calls of one turn may run
// side by side (toolSched). Each call body writes only its own slot of the
// turn's lists; the transcript and the executed calls are changed only here,
// after every call of the turn has finished, in the model's call order.

#include "corvantix/run/loop.h"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "corvantix/client.h"
#include "corvantix/client_internal.h"
#include "corvantix/run/partial.h"
#include "corvantix/run/pending.h"
#include "corvantix/run/run.h"
#include "corvantix/run/run_end.h"
#include "corvantix/run/stop_recovery.h"
#include "corvantix/run/tool_sched.h"
#include "corvantix/toolkit/tool_tiers.h"
#include "corvantix/wire/provider_request.h"
#include "corvantix/wire/wire.h"

namespace corvantix {

// The client's tool-plan cache (made on first use through clientCore::tiers).
struct tierCache {
  ToolTierCache plans;  // plans by toolkit
};

namespace {

// The client's plan cache, made on first use.
std::shared_ptr<tierCache> planCache(const clientCore& c) {
  return c.tiers([] { return std::make_shared<tierCache>(); });
}

// The user message content of a run's input.
base::Json inputContent(const clientCore::RunInput& input) {
  if (const std::string* s = std::get_if<std::string>(&input)) return *s;
  base::Json list = base::Json::array();
  for (const ContentPart& p : std::get<std::vector<ContentPart>>(input)) list.push_back(PartToJson(p));
  return list;
}

bool isResume(const clientCore::RunInput& input) {
  const std::string* s = std::get_if<std::string>(&input);
  return s != nullptr && *s == resumeMarker();
}

}  // namespace

base::Json userMessage(const std::string& text) { return {{"role", "user"}, {"content", text}}; }

base::Json resultParts(const ToolResult& res) {
  const bool mediaOnly = res.Metadata.is_object() && res.Metadata.contains("source") &&
                         res.Metadata["source"].is_string() && res.Metadata["source"] == "media";
  base::Json parts = base::Json::array();
  for (const ContentPart& p : res.Parts) {
    if (mediaOnly && p.Type != "image") continue;
    parts.push_back(PartToJson(p));
  }
  return parts;
}

base::Error runAndSettle(const base::Context& ctx, const clientCore& c, const Toolkit* tk, const WireCall& wc,
                         int turn, const std::function<void(const Request&)>& onPending, base::Json* used,
                         ToolResult* res, std::optional<Request>* still) {
  base::Error err = c.runTool(ctx, tk, wc.Name, wc.Args, wc.ID, turn, used, res);
  if (!err) {
    if (std::optional<Request> req = PendingOf(*res)) {
      if (req->Kind == "tool_call" && !req->Data.is_null()) stampRelayCallID(*req, wc.ID);
      if (onPending) onPending(*req);
      ToolResult settled;
      err = c.resolvePending(ctx, tk, wc.Name, *used, wc.ID, *req, turn, &settled, still);
      if (!err) *res = std::move(settled);
    }
  }
  if (!err && ctx.Done()) err = ctx.Err();
  return err;
}

std::vector<Tool> runTools(const clientCore& c, const Toolkit* tk) {
  const ClientOptions& o = c.options();
  if (!o.ToolTiers) return Tools(tk);
  return requestTools(o.ToolTiers.get(), planCache(c)->plans, tk);
}

base::Error applyBeforeLLM(const base::Context& ctx, const ClientOptions& opts, int t,
                           std::vector<base::Json>& transcript, std::vector<base::OrderedJson>& decls,
                           std::string& model) {
  if (!opts.Hooks || !opts.Hooks->BeforeLLM) return {};
  base::Result<std::optional<LLMOverride>> ov = opts.Hooks->BeforeLLM(ctx, BeforeLLMEvent{transcript, decls, model, t});
  if (!ov.ok()) return ov.error();
  if (ov->has_value()) {
    LLMOverride& o = **ov;
    if (o.Messages) transcript = std::move(*o.Messages);
    if (o.Tools) decls = std::move(*o.Tools);
    if (!o.Model.empty()) model = o.Model;
  }
  return {};
}

std::string lastAssistantText(const std::vector<base::Json>& transcript) {
  for (auto it = transcript.rbegin(); it != transcript.rend(); ++it) {
    if (!it->is_object()) continue;
    auto role = it->find("role");
    if (role == it->end() || !role->is_string() || role->get_ref<const std::string&>() != "assistant") continue;
    auto c = it->find("content");
    if (c != it->end() && c->is_string()) return c->get<std::string>();
  }
  return {};
}

std::optional<std::map<std::string, ToolTier>> Client::ToolTierPlan(const Toolkit* tk) const {
  const ClientOptions& o = core_->options();
  if (!o.ToolTiers || tk == nullptr) return std::nullopt;
  return planCache(*core_)->plans.ToolTierPlan(o.ToolTiers.get(), tk);
}

void Client::ResetToolTiers(const Toolkit* tk) const {
  // No cache yet means no plan to drop; do not make one for that.
  if (std::shared_ptr<tierCache> cache = core_->tiers(nullptr)) cache->plans.ResetToolTiers(tk);
}

base::Error clientCore::roundEnd(const base::Context& ctx, std::vector<base::Json>* transcript, int turn, bool final,
                             const std::string& text, bool* injected) const {
  *injected = false;
  if (!opts.Hooks || !opts.Hooks->AfterRound) return {};
  if (final && turn + 1 >= maxTurns()) return {};
  AfterRoundEvent ev{turn, final, text, *transcript};
  base::Result<std::optional<RoundInjection>> inj = opts.Hooks->AfterRound(ctx, ev);
  if (!inj.ok()) return inj.error();
  if (!inj->has_value()) return {};
  for (const std::string& s : (*inj)->Inject) {
    if (s.empty()) continue;
    transcript->push_back(userMessage(s));
    *injected = true;
  }
  return {};
}

clientCore::RunOutcome clientCore::runLoop(const base::Context& ctx, const Wire& wire, const RunInput& input,
                                           const Toolkit* tk, const std::vector<base::Json>& history) const {
  base::Result<std::string> key = resolveKey();
  if (!key.ok()) return {RunResult{}, key.error()};

  const Wire::Switches sw = wire.switches();
  const std::string endpoint = wire.endpoint(opts.BaseURL);
  const std::map<std::string, std::string> headers = wire.headers(*key);

  std::vector<base::Json> transcript;
  std::string bodySystem;  // the system text of every body, when it is no message
  if (!sw.systemMessage) {
    bodySystem = system(tk);
    transcript = history;
  } else if (!history.empty()) {
    transcript = history;
  } else if (std::string sys = system(tk); !sys.empty()) {
    transcript.push_back({{"role", "system"}, {"content", sys}});
  }
  if (!isResume(input)) transcript.push_back({{"role", "user"}, {"content", inputContent(input)}});

  std::vector<base::OrderedJson> decls = wire.declarations(runTools(*this, tk));
  toolsWire toolsCache;
  std::vector<ToolCall> calls;
  Usage usage;
  int turns = 0;
  const Clock::time_point start = Clock::now();
  std::string reported = opts.Model;
  stopRecovery recovery;
  recovery.enabled = opts.StopRecovery;
  overflowState overflow;
  const int limit = maxTurns();

  // The closing step of a failed run.
  auto fail = [&](const base::Error& err) -> RunOutcome {
    emitRunError(reported, start, calls, turns, usage, err);
    std::vector<base::Json> sealed = keepPartial(ctx, transcript);
    if (isRunTimeout(ctx, err)) return timedOutRun(reported, std::move(sealed), calls, turns, usage);
    return {RunResult{}, err};
  };

  for (int t = 0;; ++t) {
    if (t >= limit) {
      std::string text = sw.lastTextAtLimit ? lastAssistantText(transcript) : std::string();
      return {endRunExhausted(reported, start, text, turns, transcript, calls, usage), {}};
    }
    ++turns;
    std::string model = opts.Model;

    if (base::Error e = applyBeforeLLM(ctx, opts, t, transcript, decls, model)) return fail(e);

    std::string response;
    Clock::time_point reqStart;
    for (;;) {
      base::Result<base::Json> built = wire.body(model, transcript, decls, bodySystem);
      if (!built.ok()) return fail(built.error());
      base::Json body = finalizeBody(std::move(built).value());
      toolsCache.apply(body, decls);

      reqStart = Clock::now();
      std::string answered = model;
      base::Error err = postJSONModels(ctx, endpoint, headers, body, model, &response, &answered);
      model = answered;
      reported = answered;
      if (!err) break;
      emitLLM(model, "error", reqStart, 0, 0);
      bool compacted = false;
      base::Error final = reactOverflow(ctx, overflow, err, &transcript, decls, model, t, &compacted);
      if (!compacted) return fail(final);
    }
    ++overflow.successes;

    base::Result<WireAnswer> decoded = wire.decode(response);
    if (!decoded.ok()) {
      emitLLM(model, "error", reqStart, 0, 0);
      return fail(decoded.error());
    }
    WireAnswer& ans = decoded.value();
    auto [promptTok, completionTok] = wire.tokens(ans.Usage);
    emitLLM(model, "ok", reqStart, promptTok, completionTok);
    wire.addUsage(&usage, ans.Usage);

    if (opts.Hooks && opts.Hooks->AfterLLM) {
      if (base::Error err = opts.Hooks->AfterLLM(ctx, AfterLLMEvent{decodeResponse(response), model, t})) {
        return fail(err);
      }
    }
    if (ans.NoAnswer) return {endRun(reported, start, "", turns, transcript, calls, usage), {}};

    const bool appended = ans.Assistant.has_value();
    if (appended) transcript.push_back(std::move(*ans.Assistant));

    auto [nudge, drop] = recovery.decide(t == limit - 1, !ans.Calls.empty(), ans.Malformed, ans.CutOff, ans.Text);
    if (!nudge.empty()) {
      if (drop && appended) transcript.pop_back();
      transcript.push_back(userMessage(nudge));
      continue;
    }

    if (ans.Calls.empty()) {
      std::string text = recovery.prefix + ans.Text;
      bool injected = false;
      if (base::Error err = roundEnd(ctx, &transcript, t, true, text, &injected)) return fail(err);
      if (injected) {
        recovery.prefix.clear();
        continue;
      }
      return {endRun(reported, start, text, turns, transcript, calls, usage), {}};
    }

    recovery.prefix.clear();
    const std::vector<WireCall>& wcalls = ans.Calls;
    const size_t n = wcalls.size();
    std::vector<std::optional<ToolCall>> callSlots(n);
    std::vector<std::optional<base::Json>> msgSlots(n);
    std::vector<std::optional<Request>> pendSlots(n);
    std::mutex errMu;
    base::Error firstErr;
    {
      toolSched sched(maxToolConcurrency());
      for (size_t j = 0; j < n; ++j) {
        const WireCall& wc = wcalls[j];
        bool safe = callSafe(tk, wc.Name, wc.Args);
        sched.Go(safe, [&, j] {
          const WireCall& c = wcalls[j];
          base::Json used;
          ToolResult res;
          std::optional<Request> still;
          base::Error err = runAndSettle(ctx, *this, tk, c, t, nullptr, &used, &res, &still);
          if (err) {
            std::lock_guard<std::mutex> lock(errMu);
            if (!firstErr) firstErr = err;
            return;
          }
          std::string recName = c.Name;
          base::Json recArgs = used;
          if (opts.ToolTiers && c.Name == "call_tool") {
            recName.clear();
            recArgs = base::Json::object();
            if (used.is_object()) {
              auto nm = used.find("name");
              if (nm != used.end() && nm->is_string()) recName = nm->get<std::string>();
              auto a = used.find("arguments");
              if (a != used.end() && a->is_object()) recArgs = *a;
            }
          }
          msgSlots[j] = wire.toolResult(c, res, resultParts(res));
          callSlots[j] = ToolCall{recName, recArgs, res.Output, res.IsError, res.Metadata, res.Parts, c.ID};
          pendSlots[j] = std::move(still);
        });
      }
      sched.Wait();
    }

    std::vector<base::Json> results;
    if (firstErr) {
      for (size_t j = 0; j < n; ++j) {
        if (!msgSlots[j]) continue;
        if (sw.failedRoundKeepsCalls) calls.push_back(std::move(*callSlots[j]));
        results.push_back(std::move(*msgSlots[j]));
      }
      wire.appendResults(&transcript, std::move(results));
      return fail(firstErr);
    }

    mergeRelayCalls(pendSlots);
    const Request* halted = nullptr;
    for (size_t j = 0; j < n && halted == nullptr; ++j) {
      calls.push_back(std::move(*callSlots[j]));
      results.push_back(std::move(*msgSlots[j]));
      if (pendSlots[j]) halted = &*pendSlots[j];
    }
    wire.appendResults(&transcript, std::move(results));
    if (halted != nullptr) return {pendingRun(reported, start, transcript, *halted, calls, turns, usage), {}};

    bool injected = false;
    if (base::Error err = roundEnd(ctx, &transcript, t, false, "", &injected)) return fail(err);
  }
}

}  // namespace corvantix
