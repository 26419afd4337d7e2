// The streaming run loop. The loop itself is sequential; only the tool
// calls of one turn run side by side (toolSched), each writing only its own
// slots; the transcript and the run's calls change here alone, after every
// call of the turn has finished, in the model's call order.

#include "corvantix/run/stream_loop.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http/http_client.h"
#include "corvantix/client.h"
#include "corvantix/run/loop.h"
#include "corvantix/run/partial.h"
#include "corvantix/run/pending.h"
#include "corvantix/run/run.h"
#include "corvantix/run/run_end.h"
#include "corvantix/run/stop_recovery.h"
#include "corvantix/run/tool_sched.h"
#include "corvantix/toolkit/tool_tiers.h"
#include "corvantix/wire/provider_request.h"
#include "corvantix/wire/sse.h"

namespace corvantix {

namespace {

// Name, arguments and Via of a call as events and records show it: a
// "call_tool" call under tool tiers shows the inner call.
struct shownCall {
  std::string name;
  base::Json args;
  std::string via;
};

// Serves both the "tool_call" event, built from the model's arguments, and the stored record,
// built from the arguments reported as used, so a tier call is unwrapped alike in the two.
shownCall showCall(const ClientOptions& o, const std::string& name, const base::Json& args) {
  if (o.ToolTiers && name == "call_tool") {
    InnerCall in = unwrapCallTool(args);
    return {in.name, in.args, "call_tool"};
  }
  // Arguments that are no object, such as null or a list, are shown as {} so that Args is an
  // object for every direct call.
  return {name, args.is_object() ? args : base::Json::object(), ""};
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
  // `args` must still be the wrapper the model sent: the inner name is read out of it, and
  // arguments already unwrapped would no longer hold it.
  if (o.ToolTiers && name == "call_tool") {
    ev.Name = unwrapCallTool(args).name;
    ev.Via = "call_tool";
  }
  return ev;
}

base::Error streamLoop(const clientCore& c, const base::Context& ctx, const streamStyle& style,
                       const std::string& input, const Toolkit* tk, const std::vector<base::Json>& history,
                       EventQueue& queue) {
  using Clock = clientCore::Clock;
  const ClientOptions& opts = c.options();
  const Wire& wire = *style.wire;

  // A run without a key ends here, before any event, metric or partial transcript.
  base::Result<std::string> key = c.resolveKey();
  if (!key.ok()) return key.error();

  const Wire::Switches sw = wire.switches();
  const std::string endpoint = wire.endpoint(opts.BaseURL);
  const std::map<std::string, std::string> headers = wire.headers(*key);

  std::vector<base::Json> transcript;
  std::string bodySystem;  // the system text of every body, when it is no message
  // A style without system messages gets the system text with each body, so its transcript is
  // history alone. Otherwise a non-empty history is taken as it stands, which keeps a continued
  // conversation from gaining a second system message, and a new one starts with the system text
  // if there is any.
  if (!sw.systemMessage) {
    bodySystem = c.system(tk);
    transcript = history;
  } else if (!history.empty()) {
    transcript = history;
  } else if (std::string sys = c.system(tk); !sys.empty()) {
    transcript.push_back({{"role", "system"}, {"content", sys}});
  }
  // The resume marker is not something the user said: such a run goes on from the history without
  // a new user message.
  if (input != resumeMarker()) transcript.push_back(userMessage(input));

  std::vector<base::OrderedJson> decls = wire.declarations(runTools(c, tk));
  toolsWire toolsCache;
  std::vector<ToolCall> calls;
  Usage usage;
  int turns = 0;
  const Clock::time_point start = Clock::now();
  std::string reported = opts.Model;
  stopRecovery recovery;
  recovery.enabled = opts.StopRecovery;
  overflowState overflow;
  const int limit = c.maxTurns();

  auto send = [&queue](StreamEvent ev) { (void)queue.Send(std::move(ev)); };  // closed only after the loop
  // With no `u` the event gets its own copy of the totals so far; the final answer passes `u` so
  // that "usage" and "done" share one object.
  auto sendDone = [&](RunResult r, std::shared_ptr<Usage> u) {
    withAgentFilesResult(ctx, &r);
    StreamEvent ev;
    ev.Type = "done";
    ev.Result = std::make_shared<RunResult>(std::move(r));
    ev.Usage = u ? std::move(u) : std::make_shared<Usage>(usage);
    send(std::move(ev));
  };
  // The closing step of a failed run.
  auto fail = [&](const base::Error& err) -> base::Error {
    // Everything is captured by reference, so the metric shows the calls, turns and usage as they
    // stand at the failure. It also gets the original error, while the caller may get the time-out
    // error instead.
    c.emitRunError(reported, start, calls, turns, usage, err);
    (void)keepPartial(ctx, transcript);  // the sink keeps its own copy
    if (c.isRunTimeout(ctx, err)) return NewRunTimeoutError(opts.TimeoutMs);
    return err;
  };
  const RetryNotice onRetry = [&send](const RetryNoticeInfo& info) {
    StreamEvent ev;
    ev.Type = "retry";
    ev.Attempt = info.Attempt;
    ev.Max = info.Max;
    ev.DelayMs = info.DelayMs;
    ev.Status = info.Status;
    ev.Reason = info.Reason;
    send(std::move(ev));
  };
  const FallbackNotice onFallback = [&send](const std::string& from, const std::string& to) {
    StreamEvent ev;
    ev.Type = "fallback";
    ev.From = from;
    ev.To = to;
    send(std::move(ev));
  };

  // `t` also advances for nudged and injected rounds, so these use up the limit too. With a limit
  // of 3, turns 0, 1 and 2 ask the model and t = 3 ends the run with "done", not with an error.
  for (int t = 0;; ++t) {
    if (t >= limit) {
      std::string text = sw.lastTextAtLimit ? lastAssistantText(transcript) : std::string();
      sendDone(c.endRunExhausted(reported, start, text, turns, transcript, calls, usage), nullptr);
      return {};
    }
    ++turns;
    // Each turn starts again from the configured model, so a fallback taken in one turn does not
    // carry over to the next. A retry after compaction within the turn does keep the model that
    // answered.
    std::string model = opts.Model;

    if (base::Error e = applyBeforeLLM(ctx, opts, t, transcript, decls, model)) return fail(e);

    std::unique_ptr<base::HttpStream> st;
    Clock::time_point reqStart;
    // Repeats only after a compaction. The body has to be rebuilt each time because it is made
    // from the transcript that reactOverflow has just changed.
    for (;;) {
      base::Result<base::Json> built = wire.body(model, transcript, decls, bodySystem);
      if (!built.ok()) return fail(built.error());
      base::Json body = std::move(built).value();
      style.markStreaming(body);
      body = c.finalizeBody(std::move(body));
      toolsCache.apply(body, decls);
      // Encoding comes last: the streaming mark, the finishing step and the tool declarations all
      // have to be in the body before its text is taken.
      const std::string encoded = encodeBody(body);

      reqStart = Clock::now();
      std::string answered = model;
      st.reset();
      base::Error err =
          c.llmFetchModels(ctx, endpoint, headers, body, model, encoded, onRetry, onFallback, &st, &answered);
      // Set before the error check so that the error metric and the closing step name the model
      // last tried, not the one first asked for.
      model = answered;
      reported = answered;
      if (err) {
        c.emitLLM(model, "error", reqStart, 0, 0);
        return fail(err);
      }
      const int status = st->Status();
      if (status >= 200 && status <= 299) break;
      // A body that cannot be read counts as empty text, so the status still decides the error.
      // Retry-After is taken before the stream is released, since the headers are reached through
      // it.
      base::Result<std::string> bytes = st->ReadAll();
      std::string text = bytes.ok() ? std::move(*bytes) : std::string();
      std::string retryAfter = st->Headers().Get("Retry-After");
      st.reset();
      c.emitLLM(model, "error", reqStart, 0, 0);
      base::Error perr = NewProviderError(status, RedactProviderBody(status, text), retryAfter);
      bool compacted = false;
      base::Error final = c.reactOverflow(ctx, overflow, perr, &transcript, decls, model, t, &compacted);
      if (!compacted) return fail(final);
    }
    ++overflow.successes;

    // `usage` sums over the whole run, so the metric needs the difference: 900 prompt tokens
    // before the turn and 2100 after it are reported as 1200.
    const Usage before = usage;
    // The reader writes into `usage` and calls back for text while scanSSE runs, so fragments
    // reach the queue before the answer is complete.
    std::unique_ptr<streamReader> reader = style.newReader(&usage, [&send](const std::string& fragment) {
      StreamEvent ev;
      ev.Type = "text";
      ev.Delta = fragment;
      send(std::move(ev));
    });
    base::Error readErr = scanSSE(
        ctx, [&st](char* buf, size_t n) { return st->Read(buf, n); },
        [&reader](std::string_view line) -> base::Result<bool> { return reader->line(line); });
    st.reset();
    // Fragments already sent stay sent, but nothing of the broken answer has reached the
    // transcript yet, so the partial transcript ends before it.
    if (readErr) {
      c.emitLLM(model, "error", reqStart, 0, 0);
      return fail(readErr);
    }
    c.emitLLM(model, "ok", reqStart, usage.PromptTokens - before.PromptTokens,
              usage.CompletionTokens - before.CompletionTokens);

    // The answer was read piece by piece, so the hook gets a marker object in place of a raw
    // response. Its error fails the run.
    if (opts.Hooks && opts.Hooks->AfterLLM) {
      if (base::Error err = opts.Hooks->AfterLLM(ctx, AfterLLMEvent{base::Json{{"streamed", true}}, model, t})) {
        return fail(err);
      }
    }

    streamAnswer ans = reader->finish();
    reader.reset();
    const bool early = ans.Early.has_value();
    // Added before the recovery decision; a dropped answer must therefore be popped again below,
    // and only when it was added here.
    if (early) transcript.push_back(std::move(*ans.Early));

    // The first argument marks the last turn, t = 2 with a limit of 3, after which a nudge could
    // no longer be answered.
    auto [nudge, drop] = recovery.decide(t == limit - 1, !ans.Calls.empty(), ans.Malformed, ans.CutOff, ans.Text);
    if (!nudge.empty()) {
      if (early) {
        if (drop) transcript.pop_back();
      } else if (ans.TextOnNudge && !drop) {
        transcript.push_back({{"role", "assistant"}, {"content", ans.Text}});
      }
      transcript.push_back(userMessage(nudge));
      continue;
    }

    // A tool round needs both the flag and at least one call; a flagged round with an empty list
    // ends as a final answer.
    if (!ans.ToolRound || ans.Calls.empty()) {
      if (ans.TextOnFinal) transcript.push_back({{"role", "assistant"}, {"content", ans.Text}});
      // The result joins the text kept from earlier rounds with this one, while the transcript
      // entry holds this round's text alone: prefix "Hel" and text "lo" give the result "Hello"
      // and the entry "lo".
      std::string text = recovery.prefix + ans.Text;
      bool injected = false;
      if (base::Error err = c.roundEnd(ctx, &transcript, t, true, text, &injected)) return fail(err);
      // Injected messages call for another turn, so no "done" is sent and the kept prefix is
      // dropped.
      if (injected) {
        recovery.prefix.clear();
        continue;
      }
      auto u = std::make_shared<Usage>(usage);
      StreamEvent uev;
      uev.Type = "usage";
      uev.Usage = u;
      send(std::move(uev));
      sendDone(c.endRun(reported, start, text, turns, transcript, calls, usage), u);
      return {};
    }

    // A tool round.
    recovery.prefix.clear();
    if (ans.WithCalls) transcript.push_back(std::move(*ans.WithCalls));
    const std::vector<WireCall>& wcalls = ans.Calls;
    // Every call is announced, in the model's order, before the first one starts.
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

    // The slots are sized before any thread starts, so no vector moves while calls write to it. A
    // slot left empty marks a call that failed.
    const size_t n = wcalls.size();
    std::vector<std::optional<ToolCall>> callSlots(n);
    std::vector<std::optional<base::Json>> msgSlots(n);
    std::vector<std::optional<StreamEvent>> eventSlots(n);
    std::vector<std::optional<Request>> pendSlots(n);
    std::mutex errMu;
    base::Error firstErr;
    {
      toolSched sched(c.maxToolConcurrency());
      for (size_t j = 0; j < n; ++j) {
        bool safe = c.callSafe(tk, wcalls[j].Name, wcalls[j].Args);
        // `j` is captured by value because the loop moves on while earlier bodies still run; the
        // references stay valid because the scheduler is waited for inside this block.
        sched.Go(safe, [&, j] {
          const WireCall& wc = wcalls[j];
          base::Json used;
          ToolResult res;
          std::optional<Request> still;
          auto announce = [&](const Request& req) {
            StreamEvent pev;
            pev.Type = "pending";
            pev.Request = std::make_shared<Request>(req);
            send(std::move(pev));
          };
          base::Error err = runAndSettle(ctx, c, tk, wc, t, announce, &used, &res, &still);
          if (err) {
            // Keeps the first error in time, which need not be that of the first call in order.
            std::lock_guard<std::mutex> lock(errMu);
            if (!firstErr) firstErr = err;
            return;
          }
          // The record takes the arguments from `used`, so it can differ from the "tool_call"
          // event, which showed what the model sent.
          shownCall rec = showCall(opts, wc.Name, used);
          msgSlots[j] = wire.toolResult(wc, res, resultParts(res));
          eventSlots[j] = resultEvent(opts, wc.ID, wc.Name, wc.Args, res);
          callSlots[j] = ToolCall{rec.name, rec.args, res.Output, res.IsError, res.Metadata, res.Parts, wc.ID};
          pendSlots[j] = std::move(still);
        });
      }
      sched.Wait();
    }

    std::vector<base::Json> results;
    // Finished results are saved before failing so that the partial transcript holds them: if the
    // second of three calls fails, the first and third are kept, in call order. No "tool_result"
    // events go out for such a round. The lock is not needed here, as all call threads have been
    // joined.
    if (firstErr) {
      for (size_t j = 0; j < n; ++j) {
        if (!msgSlots[j]) continue;
        if (sw.failedRoundKeepsCalls) calls.push_back(std::move(*callSlots[j]));
        results.push_back(std::move(*msgSlots[j]));
      }
      if (!results.empty()) wire.appendResults(&transcript, std::move(results));
      return fail(firstErr);
    }

    mergeRelayCalls(pendSlots);
    size_t shown = n;  // calls whose results go into the transcript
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
    for (size_t j = 0; j < shown; ++j) send(std::move(*eventSlots[j]));
    if (halted != nullptr) {
      sendDone(c.pendingRun(reported, start, transcript, *halted, calls, turns, usage), nullptr);
      return {};
    }

    bool injected = false;
    // `injected` is not looked at after a tool round, since the loop goes on to the next turn
    // either way.
    if (base::Error err = c.roundEnd(ctx, &transcript, t, false, "", &injected)) return fail(err);
  }
}

}  // namespace corvantix
