// The run loop: send the transcript and the tool declarations, run the
// tool calls the model asks for, feed the results back, and repeat until a
// final answer, the turn limit, a pending call or a failure. Everything the
// provider's protocol decides comes from the run's Wire (wire/wire.h); a
// streamed answer's reading from its streamStyle (wire/stream_turn.h).
//
// The loop itself is sequential; only the tool calls of one turn may run
// side by side (toolSched). Each call body writes only its own slot of the
// turn's lists; the transcript and the executed calls are changed only here,
// after every call of the turn has finished, in the model's call order.

#include "corvantix/run/loop.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/http/http_client.h"
#include "base/json/json.h"
#include "corvantix/client.h"
#include "corvantix/internal/client_core.h"
#include "corvantix/run/partial.h"
#include "corvantix/run/pending.h"
#include "corvantix/run/run.h"
#include "corvantix/run/run_end.h"
#include "corvantix/run/stop_recovery.h"
#include "corvantix/run/tool_sched.h"
#include "corvantix/toolkit/tool_tiers.h"
#include "corvantix/wire/provider_request.h"
#include "corvantix/wire/sse.h"
#include "corvantix/wire/stream_turn.h"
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

// The message {"role": role, "content": content}.
base::Json message(const char* role, base::Json content) {
  base::Json m = base::Json::object();
  m["role"] = role;
  m["content"] = std::move(content);
  return m;
}

// The user message of a plain text.
base::Json userMessage(const std::string& text) { return message("user", text); }

// The parts of a tool result that go back to the model: all of them, or
// only the images of a result from the media source.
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

// One call of a tool round: runs it (its arguments moved into *used) and
// settles a pending result it gives (a relay request stamped with the
// call's id first); `onPending`, when set, sees the request before it is
// settled. *still is what stays pending. The first failure, or the
// context's error once it has ended.
base::Error runAndSettle(const base::Context& ctx, const clientCore& c, const Toolkit* tk, WireCall& wc, int turn,
                         const std::function<void(const Request&)>& onPending, base::Json* used, ToolResult* res,
                         std::optional<Request>* still) {
  base::Error err = c.runTool(ctx, tk, wc.Name, std::move(wc.Args), wc.ID, turn, used, res);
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

// Runs the BeforeLLM hook of turn `t`, when there is one, and applies what
// it overrides: the messages, the tools (kept in *own, *decls then pointing
// there), the model. The hook's error, unchanged.
base::Error applyBeforeLLM(const base::Context& ctx, const ClientOptions& opts, int t,
                           std::vector<base::Json>& transcript, const std::vector<base::OrderedJson>** decls,
                           std::vector<base::OrderedJson>* own, std::string& model) {
  if (!opts.Hooks || !opts.Hooks->BeforeLLM) return {};
  base::Result<std::optional<LLMOverride>> ov =
      opts.Hooks->BeforeLLM(ctx, BeforeLLMEvent{transcript, **decls, model, t});
  if (!ov.ok()) return ov.error();
  if (ov->has_value()) {
    LLMOverride& o = **ov;
    if (o.Messages) transcript = std::move(*o.Messages);
    if (o.Tools) {
      *own = std::move(*o.Tools);
      *decls = own;
    }
    if (!o.Model.empty()) model = o.Model;
  }
  return {};
}

// The content of the last assistant message whose content is a text ("").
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

// Name, arguments and Via of a call as events and records show it: a
// "call_tool" call under tool tiers shows the inner call.
struct shownCall {
  std::string name;
  base::Json args;
  std::string via;
};

shownCall showCall(const ClientOptions& o, const std::string& name, base::Json args) {
  if (o.ToolTiers && name == "call_tool") {
    InnerCall in = unwrapCallTool(args);
    return {std::move(in.name), std::move(in.args), "call_tool"};
  }
  return {name, args.is_object() ? std::move(args) : base::Json::object(), ""};
}

}  // namespace

StreamEvent resultEvent(const ClientOptions& o, const std::string& callID, const std::string& name,
                        const base::Json& args, const ToolResult& r) {
  StreamEvent ev;
  ev.Type = "tool_result";
  ev.ID = callID;
  ev.Name = name;
  ev.Output = r.Output;
  ev.IsError = r.IsError;
  ev.Metadata = r.Metadata;
  if (o.ToolTiers && name == "call_tool") {
    ev.Name = unwrapCallTool(args).name;
    ev.Via = "call_tool";
  }
  return ev;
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

std::shared_ptr<const toolDecls> clientCore::runDeclarations(const Wire& wire, const Toolkit* tk) const {
  if (opts.ToolTiers) {
    return makeToolDecls(wire.declarations(requestTools(opts.ToolTiers.get(), planCache(*this)->plans, tk)));
  }
  static const std::shared_ptr<const toolDecls> kNone = makeToolDecls({});
  if (tk == nullptr) return kNone;
  // A client mostly runs one toolkit, a few at most: a short list, the
  // latest used at its end.
  constexpr size_t kKept = 8;
  const size_t size = tk->size();
  {
    std::lock_guard<std::mutex> lock(declsMu_);
    for (auto it = decls_.begin(); it != decls_.end(); ++it) {
      if (it->toolkit != tk->id() || it->size != size || *it->wire != typeid(wire)) continue;
      std::shared_ptr<const toolDecls> d = it->decls;
      std::rotate(it, it + 1, decls_.end());
      return d;
    }
  }
  // Made outside the lock. Tools are only added, so the list read now is
  // the state its own length names, whatever was added meanwhile.
  std::vector<Tool> tools = tk->Tools();
  declsEntry e{tk->id(), tools.size(), &typeid(wire), makeToolDecls(wire.declarations(tools))};
  std::lock_guard<std::mutex> lock(declsMu_);
  if (decls_.size() >= kKept) decls_.erase(decls_.begin());
  decls_.push_back(e);
  return e.decls;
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

clientCore::RunOutcome clientCore::runLoop(const base::Context& ctx, const Wire& wire, const streamStyle* streamed,
                                           const RunInput& input, const Toolkit* tk,
                                           const std::vector<base::Json>& history, runSink* sink) const {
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
    transcript.push_back(message("system", sys));
  }
  if (!isResume(input)) transcript.push_back(message("user", inputContent(input)));

  // The declarations as the wire sends them: the run's own, or what a
  // BeforeLLM hook put in their place (kept in `overridden`).
  toolsWire toolsCache{runDeclarations(wire, tk)};
  const std::vector<base::OrderedJson>* decls = &toolsCache.kept->list;
  std::vector<base::OrderedJson> overridden;
  const bool encoded = finalizeKeepsContent();
  // Whether every body is a kept frame with the turn's messages put in:
  // finishing does the same at each request (no stream, no cache markers).
  const bool framed = encoded && streamed == nullptr && !opts.PromptCache;
  std::vector<ToolCall> calls;
  Usage usage;
  int turns = 0;
  const Clock::time_point start = Clock::now();
  std::string reported = opts.Model;
  stopRecovery recovery;
  recovery.enabled = opts.StopRecovery;
  overflowState overflow;
  const int limit = maxTurns();

  auto send = [sink](StreamEvent ev) {
    if (sink != nullptr) sink->send(std::move(ev));
  };
  // A successful end: with a sink the result goes out as "done" (after
  // "usage" for a final answer, both pointing at one copy of the totals).
  auto finish = [&](RunResult r, bool final) -> RunOutcome {
    if (sink == nullptr) return RunOutcome(std::move(r), base::Error());
    auto u = std::make_shared<Usage>(usage);
    if (final) {
      StreamEvent uev;
      uev.Type = "usage";
      uev.Usage = u;
      send(std::move(uev));
    }
    withAgentFilesResult(ctx, &r);
    StreamEvent ev;
    ev.Type = "done";
    ev.Result = std::make_shared<RunResult>(std::move(r));
    ev.Usage = std::move(u);
    send(std::move(ev));
    return RunOutcome(RunResult{}, base::Error());
  };
  // The closing step of a failed run.
  auto fail = [&](const base::Error& err) -> RunOutcome {
    emitRunError(reported, start, calls, turns, usage, err);
    std::vector<base::Json> sealed = keepPartial(ctx, transcript);
    if (isRunTimeout(ctx, err)) return timedOutRun(reported, std::move(sealed), std::move(calls), turns, usage);
    return {RunResult{}, err};
  };
  RetryNotice onRetry;
  FallbackNotice onFallback;
  if (sink != nullptr) {
    onRetry = [&send](const RetryNoticeInfo& info) {
      StreamEvent ev;
      ev.Type = "retry";
      ev.Attempt = info.Attempt;
      ev.Max = info.Max;
      ev.DelayMs = info.DelayMs;
      ev.Status = info.Status;
      ev.Reason = info.Reason;
      send(std::move(ev));
    };
    onFallback = [&send](const std::string& from, const std::string& to) {
      StreamEvent ev;
      ev.Type = "fallback";
      ev.From = from;
      ev.To = to;
      send(std::move(ev));
    };
  }
  const streamTextFn onText = [&send](const std::string& fragment) {
    StreamEvent ev;
    ev.Type = "text";
    ev.Delta = fragment;
    send(std::move(ev));
  };

  for (int t = 0;; ++t) {
    if (t >= limit) {
      std::string text = sw.lastTextAtLimit ? lastAssistantText(transcript) : std::string();
      return finish(endRunExhausted(reported, start, text, turns, std::move(transcript), std::move(calls), usage), false);
    }
    ++turns;
    std::string model = opts.Model;

    if (base::Error e = applyBeforeLLM(ctx, opts, t, transcript, &decls, &overridden, model)) return fail(e);

    // The request, repeated while reactive compaction shortens the transcript.
    std::unique_ptr<base::HttpStream> st;
    Clock::time_point reqStart;
    for (;;) {
      // Also makes toolsCache.kept these declarations, which a frame is keyed on.
      const toolDecls& tools = toolsCache.of(*decls);
      std::string sent;
      base::Json body;  // the body as a value (not framed)
      BodyFor bodyFor;
      std::string msgs;  // the messages' text (framed)
      if (framed) {
        base::Result<std::string> emitted = wire.messagesJson(transcript);
        if (!emitted.ok()) return fail(emitted.error());
        msgs = std::move(emitted).value();
        // The body of `model` sent as `as` ("": as itself).
        bodyFor = [&](const std::string& as) -> base::Result<std::string> {
          base::Result<std::shared_ptr<const bodyFrame>> f = frameOf(wire, model, as, toolsCache.kept, bodySystem);
          if (!f.ok()) return f.error();
          std::string text;
          text.reserve((*f)->head.size() + msgs.size() + (*f)->tail.size());
          text.append((*f)->head).append(msgs).append((*f)->tail);
          return text;
        };
        base::Result<std::string> whole = bodyFor("");
        if (!whole.ok()) return fail(whole.error());
        sent = std::move(whole).value();
      } else {
        base::Result<base::Json> built = wire.body(model, transcript, tools, bodySystem, encoded);
        if (!built.ok()) return fail(built.error());
        body = std::move(built).value();
        if (streamed != nullptr) streamed->markStreaming(body);
        body = finalizeBody(std::move(body));
        if (!encoded) toolsCache.apply(body, *decls);
        sent = encodeBody(body);
        bodyFor = fallbackBodies(body);
      }

      reqStart = Clock::now();
      std::string answered = model;
      st.reset();
      base::Error err =
          llmFetchModels(ctx, endpoint, headers, bodyFor, model, sent, onRetry, onFallback, &st, &answered);
      model = answered;
      reported = answered;
      if (err) {
        emitLLM(model, "error", reqStart, 0, 0);
        return fail(err);  // no answer came: nothing to compact for
      }
      const int status = st->Status();
      if (status >= 200 && status <= 299) break;
      base::Result<std::string> bytes = st->ReadAll();
      std::string text = bytes.ok() ? std::move(*bytes) : std::string();
      std::string retryAfter = st->Headers().Get("Retry-After");
      st.reset();
      emitLLM(model, "error", reqStart, 0, 0);
      base::Error perr = NewProviderError(status, RedactProviderBody(status, text), retryAfter);
      bool compacted = false;
      base::Error final = reactOverflow(ctx, overflow, perr, &transcript, *decls, model, t, &compacted);
      if (!compacted) return fail(final);
    }
    ++overflow.successes;

    // The answer: whole, or assembled from the stream as it comes.
    WireAnswer ans;
    base::Json response;  // what AfterLLM sees
    if (streamed == nullptr) {
      base::Result<std::string> bytes = st->ReadAll();
      st.reset();
      base::Result<WireAnswer> decoded = bytes.ok() ? wire.decode(*bytes) : base::Result<WireAnswer>(bytes.error());
      if (!decoded.ok()) {
        emitLLM(model, "error", reqStart, 0, 0);
        return fail(decoded.error());
      }
      ans = std::move(decoded).value();
      auto [promptTok, completionTok] = wire.tokens(ans.Usage);
      emitLLM(model, "ok", reqStart, promptTok, completionTok);
      wire.addUsage(&usage, ans.Usage);
      if (opts.Hooks && opts.Hooks->AfterLLM) response = decodeResponse(*bytes);
    } else {
      const Usage before = usage;
      std::unique_ptr<streamReader> reader = streamed->newReader(&usage, onText);
      base::Error readErr = scanSSE(
          ctx, [&st](char* buf, size_t n) { return st->Read(buf, n); },
          [&reader](std::string_view line) -> base::Result<bool> { return reader->line(line); });
      // An end marker stops the reading: the connection is kept only when
      // the rest of the body is already in, and what follows is never read.
      if (!readErr) st->Finish();
      st.reset();
      if (readErr) {
        emitLLM(model, "error", reqStart, 0, 0);
        return fail(readErr);
      }
      ans = reader->finish();
      emitLLM(model, "ok", reqStart, usage.PromptTokens - before.PromptTokens,
              usage.CompletionTokens - before.CompletionTokens);
      response = base::Json{{"streamed", true}};
    }

    if (opts.Hooks && opts.Hooks->AfterLLM) {
      if (base::Error err = opts.Hooks->AfterLLM(ctx, AfterLLMEvent{std::move(response), model, t})) return fail(err);
    }
    if (ans.NoAnswer) return finish(endRun(reported, start, "", turns, std::move(transcript), std::move(calls), usage), true);

    const bool appended = ans.Assistant.has_value();
    if (appended) transcript.push_back(std::move(*ans.Assistant));

    auto [nudge, drop] = recovery.decide(t == limit - 1, !ans.Calls.empty(), ans.Malformed, ans.CutOff, ans.Text);
    if (!nudge.empty()) {
      if (appended) {
        if (drop) transcript.pop_back();
      } else if (ans.TextOnNudge && !drop) {
        transcript.push_back(message("assistant", ans.Text));
      }
      transcript.push_back(userMessage(nudge));
      continue;
    }

    if (!ans.ToolRound || ans.Calls.empty()) {
      if (ans.TextOnFinal) transcript.push_back(message("assistant", ans.Text));
      std::string text = recovery.prefix + ans.Text;
      bool injected = false;
      if (base::Error err = roundEnd(ctx, &transcript, t, true, text, &injected)) return fail(err);
      if (injected) {
        recovery.prefix.clear();
        continue;
      }
      return finish(endRun(reported, start, text, turns, std::move(transcript), std::move(calls), usage), true);
    }

    // A tool round.
    recovery.prefix.clear();
    if (ans.WithCalls) transcript.push_back(std::move(*ans.WithCalls));
    std::vector<WireCall>& wcalls = ans.Calls;
    if (sink != nullptr) {
      for (const WireCall& wc : wcalls) {
        shownCall shown = showCall(opts, wc.Name, wc.Args);
        StreamEvent ev;
        ev.Type = "tool_call";
        ev.ID = wc.ID;
        ev.Name = std::move(shown.name);
        ev.Args = std::move(shown.args);
        ev.Via = std::move(shown.via);
        send(std::move(ev));
      }
    }
    std::function<void(const Request&)> announce;
    if (sink != nullptr) {
      announce = [&send](const Request& req) {
        StreamEvent ev;
        ev.Type = "pending";
        ev.Request = std::make_shared<Request>(req);
        send(std::move(ev));
      };
    }

    const size_t n = wcalls.size();
    std::vector<std::optional<ToolCall>> callSlots(n);
    std::vector<std::optional<base::Json>> msgSlots(n);
    std::vector<std::optional<StreamEvent>> eventSlots(n);
    std::vector<std::optional<Request>> pendSlots(n);
    std::mutex errMu;
    base::Error firstErr;
    {
      toolSched sched(maxToolConcurrency());
      for (size_t j = 0; j < n; ++j) {
        bool safe = callSafe(tk, wcalls[j].Name, wcalls[j].Args);
        sched.Go(safe, [&, j] {
          WireCall& wc = wcalls[j];  // its arguments go on into `used`
          base::Json used;
          ToolResult res;
          std::optional<Request> still;
          base::Error err = runAndSettle(ctx, *this, tk, wc, t, announce, &used, &res, &still);
          if (err) {
            std::lock_guard<std::mutex> lock(errMu);
            if (!firstErr) firstErr = err;
            return;
          }
          // A call_tool call's arguments used name the inner tool as its own did.
          if (sink != nullptr) eventSlots[j] = resultEvent(opts, wc.ID, wc.Name, used, res);
          shownCall rec = showCall(opts, wc.Name, std::move(used));
          msgSlots[j] = wire.toolResult(wc, res, resultParts(res));
          callSlots[j] = ToolCall{std::move(rec.name), std::move(rec.args), std::move(res.Output), res.IsError,
                                  std::move(res.Metadata), std::move(res.Parts), wc.ID};
          pendSlots[j] = std::move(still);
        });
      }
      sched.Wait();
    }

    std::vector<base::Json> results;
    if (firstErr) {
      // The calls that finished stay in the partial transcript; no result
      // event goes out.
      for (size_t j = 0; j < n; ++j) {
        if (!msgSlots[j]) continue;
        if (sw.failedRoundKeepsCalls) calls.push_back(std::move(*callSlots[j]));
        results.push_back(std::move(*msgSlots[j]));
      }
      if (!results.empty()) wire.appendResults(&transcript, std::move(results));
      return fail(firstErr);
    }

    mergeRelayCalls(pendSlots);
    size_t shown = n;  // calls whose result events go out
    const Request* halted = nullptr;
    for (size_t j = 0; j < n; ++j) {
      calls.push_back(std::move(*callSlots[j]));
      results.push_back(std::move(*msgSlots[j]));
      if (pendSlots[j]) {
        halted = &*pendSlots[j];
        shown = j;
        break;
      }
    }
    wire.appendResults(&transcript, std::move(results));
    if (sink != nullptr) {
      for (size_t j = 0; j < shown; ++j) send(std::move(*eventSlots[j]));
    }
    if (halted != nullptr) {
      return finish(pendingRun(reported, start, std::move(transcript), *halted, std::move(calls), turns, usage), false);
    }

    bool injected = false;
    if (base::Error err = roundEnd(ctx, &transcript, t, false, "", &injected)) return fail(err);
  }
}

}  // namespace corvantix
