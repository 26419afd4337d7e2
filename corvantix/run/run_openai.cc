// The OpenAI-style run loop: send the transcript and the tool declarations,
// run the tool calls the model asks for, feed the results back, and repeat
// until a final answer, the turn limit, a pending call or a failure.
//
// The loop itself is sequential; only the tool calls of one turn may run
// side by side (toolSched). Each call body writes only its own slot of the
// turn's lists; the transcript and the executed calls are changed only here,
// after every call of the turn has finished, in the model's call order.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "corvantix/client.h"
#include "corvantix/wire/emit.h"
#include "corvantix/run/partial.h"
#include "corvantix/run/pending.h"
#include "corvantix/wire/provider_request.h"
#include "corvantix/run/run.h"
#include "corvantix/run/run_end.h"
#include "corvantix/run/stop_recovery.h"
#include "corvantix/run/tool_sched.h"
#include "corvantix/toolkit/tool_tiers.h"

namespace corvantix {

// The client's tool-plan cache (made on first use through Client::tiers).
struct tierCache {
  ToolTierCache plans;  // plans by toolkit
};

namespace {

// The tools a run declares: all of the toolkit's, or the tiered selection.
std::vector<Tool> runTools(const Client& c, const Toolkit* tk) {
  const ClientOptions& o = c.options();
  if (!o.ToolTiers) return Tools(tk);
  // The local shared_ptr keeps the cache alive while requestTools works on its plans.
  std::shared_ptr<tierCache> cache = c.tiers([] { return std::make_shared<tierCache>(); });
  return requestTools(o.ToolTiers.get(), cache->plans, tk);
}

// One tool call of a response.
struct wireCall {
  std::string id;         // the provider's call id
  std::string type;       // "function"
  std::string name;       // function name
  std::string arguments;  // raw argument text
};

// The parts of a response the loop reads.
struct wireResponse {
  bool hasChoice = false;       // the choices list was non-empty
  std::string content;          // first choice's message content
  std::vector<wireCall> calls;  // first choice's tool calls
  std::string finishReason;     // first choice's finish_reason
  base::Json usage;             // the usage object (null when absent)
};

base::Error decodeErr(const std::string& what) {
  return base::Error::New("corvantix: decode response: " + what);
}

// A string member: absent or null reads "", anything else but a string is
// an error.
base::Error readString(const base::Json& obj, const char* key, const std::string& path, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return decodeErr(path + "." + key + " is not a string");
  *out = it->get<std::string>();
  return {};
}

// An object member: absent or null reads as absent, anything else but an
// object is an error.
base::Error readObject(const base::Json& obj, const char* key, const std::string& path, const base::Json** out) {
  *out = nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return decodeErr(path + "." + key + " is not an object");
  *out = &*it;
  return {};
}

// Walks the body from the outside in and stops at the first member of the wrong type, naming its
// path in the error. Absent or null members are tolerated, so the result may be partly filled: a
// body of `{}` gives no choice, no calls and null usage.
base::Result<wireResponse> decodeChat(const std::string& bytes) {
  base::Result<base::Json> parsed = base::Parse(bytes);
  if (!parsed.ok()) return base::Error::Wrap("corvantix: decode response", parsed.error());
  const base::Json& j = *parsed;
  wireResponse r;
  if (j.is_null()) return r;
  if (!j.is_object()) return decodeErr("the body is not an object");
  auto u = j.find("usage");
  // Usage of another type is ignored instead of failing the decode, so an odd token report does
  // not cost the run its answer.
  if (u != j.end() && u->is_object()) r.usage = *u;
  auto choices = j.find("choices");
  if (choices == j.end() || choices->is_null()) return r;
  if (!choices->is_array()) return decodeErr("choices is not a list");
  if (choices->empty()) return r;
  const base::Json& ch = (*choices)[0];
  // A null choice still counts as a choice with empty content, so it reaches stop recovery as an
  // empty answer, unlike an empty choices list.
  if (ch.is_null()) {
    r.hasChoice = true;
    return r;
  }
  if (!ch.is_object()) return decodeErr("choices[0] is not an object");
  r.hasChoice = true;
  if (base::Error e = readString(ch, "finish_reason", "choices[0]", &r.finishReason)) return e;
  const base::Json* msg = nullptr;
  if (base::Error e = readObject(ch, "message", "choices[0]", &msg)) return e;
  if (msg == nullptr) return r;
  if (base::Error e = readString(*msg, "content", "choices[0].message", &r.content)) return e;
  auto tc = msg->find("tool_calls");
  if (tc == msg->end() || tc->is_null()) return r;
  if (!tc->is_array()) return decodeErr("choices[0].message.tool_calls is not a list");
  for (size_t i = 0; i < tc->size(); ++i) {
    const base::Json& c = (*tc)[i];
    std::string path = "choices[0].message.tool_calls[" + std::to_string(i) + "]";
    wireCall w;
    // A null entry becomes a call with empty fields instead of being skipped, which keeps the
    // positions in `calls` equal to those in the response.
    if (!c.is_null()) {
      if (!c.is_object()) return decodeErr(path + " is not an object");
      if (base::Error e = readString(c, "id", path, &w.id)) return e;
      if (base::Error e = readString(c, "type", path, &w.type)) return e;
      const base::Json* fn = nullptr;
      if (base::Error e = readObject(c, "function", path, &fn)) return e;
      if (fn != nullptr) {
        if (base::Error e = readString(*fn, "name", path + ".function", &w.name)) return e;
        if (base::Error e = readString(*fn, "arguments", path + ".function", &w.arguments)) return e;
      }
    }
    r.calls.push_back(std::move(w));
  }
  return r;
}

// The user message content of a run's input.
base::Json inputContent(const Client::RunInput& input) {
  if (const std::string* s = std::get_if<std::string>(&input)) return *s;
  base::Json list = base::Json::array();
  for (const ContentPart& p : std::get<std::vector<ContentPart>>(input)) list.push_back(PartToJson(p));
  return list;
}

bool isResume(const Client::RunInput& input) {
  const std::string* s = std::get_if<std::string>(&input);
  // The whole string is compared, NUL bytes included, so a user text that merely contains the
  // visible part of the marker stays an ordinary message. Part lists never match.
  return s != nullptr && *s == resumeMarker();
}

// The content of the last assistant message whose content is a text.
std::string lastAssistantText(const std::vector<base::Json>& transcript) {
  // Scans from the newest message back. An assistant message with a null or list content is passed
  // over, but an empty string is accepted and returned, so a tool request with content "" gives ""
  // even when older text exists.
  for (auto it = transcript.rbegin(); it != transcript.rend(); ++it) {
    if (!it->is_object()) continue;
    auto role = it->find("role");
    if (role == it->end() || !role->is_string() || role->get_ref<const std::string&>() != "assistant") continue;
    auto c = it->find("content");
    if (c != it->end() && c->is_string()) return c->get<std::string>();
  }
  return {};
}

base::Json userMessage(const std::string& text) { return {{"role", "user"}, {"content", text}}; }

}  // namespace

// Runs the AfterRound hook and appends its texts as user messages, in the order given. `injected`
// tells the caller whether at least one was added, which for a final answer decides between ending
// the run and taking another turn.
base::Error Client::roundEnd(const base::Context& ctx, std::vector<base::Json>* transcript, int turn, bool final,
                             const std::string& text, bool* injected) const {
  *injected = false;
  if (!opts.Hooks || !opts.Hooks->AfterRound) return {};
  // A final answer on the last turn skips the hook, since no turn is left to answer an injection:
  // with a limit of 5 that is turn 4, as 4 + 1 >= 5. A round of tool calls on that turn still
  // reaches the hook.
  if (final && turn + 1 >= maxTurns()) return {};
  AfterRoundEvent ev{turn, final, text, *transcript};
  base::Result<std::optional<RoundInjection>> inj = opts.Hooks->AfterRound(ctx, ev);
  if (!inj.ok()) return inj.error();
  if (!inj->has_value()) return {};
  for (const std::string& s : (*inj)->Inject) {
    // Empty texts add no message and do not count as an injection, so a hook returning only empty
    // strings lets the run end.
    if (s.empty()) continue;
    transcript->push_back(userMessage(s));
    *injected = true;
  }
  return {};
}

// Each pass of the outer loop is one turn, and the transcript is the state that carries over. The
// inner loop repeats a request after a compaction without using up a turn, while nudges and
// injected messages do use one. After the key is resolved, failures leave through `fail`, so they
// are reported with the turns, calls and tokens so far.
Client::RunOutcome Client::runOpenAI(const base::Context& ctx, const RunInput& input, const Toolkit* tk,
                                     const std::vector<base::Json>& history) const {
  base::Result<std::string> key = resolveKey();
  if (!key.ok()) return {RunResult{}, key.error()};

  // Trailing slashes are stripped so that the path joins with exactly one: a base ending in
  // `/v1//` gives `/v1/chat/completions`.
  std::string base = opts.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string endpoint = base + "/chat/completions";
  const std::map<std::string, std::string> headers{{"Authorization", "Bearer " + *key}};

  std::vector<base::Json> transcript;
  // A non-empty history is taken as it stands and the system prompt is not added, so a history
  // that needs one must already contain it.
  if (!history.empty()) {
    transcript = history;
  } else if (std::string sys = system(tk); !sys.empty()) {
    transcript.push_back({{"role", "system"}, {"content", sys}});
  }
  if (!isResume(input)) transcript.push_back({{"role", "user"}, {"content", inputContent(input)}});

  std::vector<base::OrderedJson> decls = ToOpenAI(runTools(*this, tk));
  toolsWire wire;
  std::vector<ToolCall> calls;
  Usage usage;
  int turns = 0;
  const Clock::time_point start = Clock::now();
  // Holds the model name from the latest request for metrics and results; the configured name
  // serves until a request has been made.
  std::string reported = opts.Model;
  stopRecovery recovery;
  recovery.enabled = opts.StopRecovery;
  overflowState overflow;
  const EmitOptions emitOpts{opts.Style, opts.MaxPartBytes, opts.OnUnsupportedPart};
  const int limit = maxTurns();

  // The closing step of a failed run.
  auto fail = [&](const base::Error& err) -> RunOutcome {
    emitRunError(reported, start, calls, turns, usage, err);
    // The sealed transcript is returned only for a timeout. Other failures give an empty result
    // with the error, yet keepPartial is called for them as well.
    std::vector<base::Json> sealed = keepPartial(ctx, transcript);
    if (isRunTimeout(ctx, err)) return timedOutRun(reported, std::move(sealed), calls, turns, usage);
    return {RunResult{}, err};
  };

  for (int t = 0;; ++t) {
    // Only a last turn that asked for tools leads here: on that turn stop recovery gives no nudge
    // and a final answer accepts no injection, so an answer without calls has already returned.
    if (t >= limit) {
      return {endRunExhausted(reported, start, lastAssistantText(transcript), turns, transcript, calls, usage), {}};
    }
    ++turns;
    // The model starts from the options again each turn, so a hook's model override lasts one
    // turn. Its message and tool overrides replace the run's own lists and stay in force
    // afterwards.
    std::string model = opts.Model;

    if (opts.Hooks && opts.Hooks->BeforeLLM) {
      base::Result<std::optional<LLMOverride>> ov =
          opts.Hooks->BeforeLLM(ctx, BeforeLLMEvent{transcript, decls, model, t});
      if (!ov.ok()) return fail(ov.error());
      if (ov->has_value()) {
        LLMOverride& o = **ov;
        if (o.Messages) transcript = std::move(*o.Messages);
        if (o.Tools) decls = std::move(*o.Tools);
        if (!o.Model.empty()) model = o.Model;
      }
    }

    std::string response;
    Clock::time_point reqStart;
    for (;;) {
      // The wire messages are rebuilt on every attempt because reactOverflow may have replaced the
      // transcript since the last one.
      base::Result<std::vector<base::Json>> wireMsgs = emitMessages(transcript, emitOpts);
      if (!wireMsgs.ok()) return fail(wireMsgs.error());
      base::Json body = base::Json::object();
      body["model"] = model;
      body["messages"] = std::move(wireMsgs).value();
      // Without declarations both keys are left out, so tool_choice is not sent without a tools
      // list.
      if (!decls.empty()) {
        base::Json list = base::Json::array();
        for (const base::OrderedJson& d : decls) list.push_back(base::Json(d));
        body["tools"] = std::move(list);
        body["tool_choice"] = "auto";
      }
      body = finalizeBody(std::move(body));
      wire.apply(*this, body, decls);

      // Reset for each attempt, so the metric times that request alone and not earlier attempts or
      // the compaction.
      reqStart = Clock::now();
      std::string answered = model;
      base::Error err = postJSONModels(ctx, endpoint, headers, body, model, &response, &answered);
      // If postJSONModels stores another name in `answered`, that name is used from here on in
      // this turn: for metrics, for hooks and for a resend after compaction.
      model = answered;
      reported = answered;
      if (!err) break;
      emitLLM(model, "error", reqStart, 0, 0);
      bool compacted = false;
      // On compaction the transcript is already replaced and the loop sends again. Otherwise
      // `final` is the error to end with: the provider's own, the compaction function's, or a
      // context overflow error.
      base::Error final = reactOverflow(ctx, overflow, err, &transcript, decls, model, t, &compacted);
      if (!compacted) return fail(final);
    }
    // Feeds reactOverflow, which starts a new count of compactions once two requests have
    // succeeded since the last one.
    ++overflow.successes;

    base::Result<wireResponse> decoded = decodeChat(response);
    if (!decoded.ok()) {
      emitLLM(model, "error", reqStart, 0, 0);
      return fail(decoded.error());
    }
    wireResponse& resp = decoded.value();
    auto [promptTok, completionTok] = perCall(resp.usage, "openai");
    emitLLM(model, "ok", reqStart, promptTok, completionTok);
    addUsage(&usage, resp.usage, "openai");

    if (opts.Hooks && opts.Hooks->AfterLLM) {
      // The answer's tokens were added above, so a run that fails in this hook still reports them.
      if (base::Error err = opts.Hooks->AfterLLM(ctx, AfterLLMEvent{decodeResponse(response), model, t})) {
        return fail(err);
      }
    }
    // Without a choice there is no message to add, so the run ends with empty text before stop
    // recovery is consulted.
    if (!resp.hasChoice) return {endRun(reported, start, "", turns, transcript, calls, usage), {}};

    base::Json asst = {{"role", "assistant"}, {"content", resp.content}};
    bool malformed = false;
    if (!resp.calls.empty()) {
      base::Json list = base::Json::array();
      for (const wireCall& c : resp.calls) {
        list.push_back({{"id", c.id}, {"type", "function"}, {"function", {{"name", c.name}, {"arguments", c.arguments}}}});
        // One malformed call marks the whole turn, because the calls share one assistant message
        // and can only be dropped together.
        malformed = malformed || malformedArgs(c.arguments);
      }
      asst["tool_calls"] = std::move(list);
    }
    // The request has to precede its results: the tool messages appended later refer to the call
    // ids in this message.
    transcript.push_back(std::move(asst));

    auto [nudge, drop] =
        recovery.decide(t == limit - 1, !resp.calls.empty(), malformed, resp.finishReason == "length", resp.content);
    if (!nudge.empty()) {
      // Dropping removes the message just pushed. For malformed calls this matters because the API
      // expects a tool result for each call in an assistant message, and these calls are not run.
      // A cut-off answer stays, so the model can see where to continue.
      if (drop) transcript.pop_back();
      transcript.push_back(userMessage(nudge));
      continue;
    }

    if (resp.calls.empty()) {
      // Joins the pieces of a cut-off answer: "The answ" held in prefix and "er is 4" in this
      // response give "The answer is 4". In the transcript they remain separate messages.
      std::string text = recovery.prefix + resp.content;
      bool injected = false;
      if (base::Error err = roundEnd(ctx, &transcript, t, true, text, &injected)) return fail(err);
      if (injected) {
        // The joined answer is complete and the injection asks for a new one, so keeping the
        // pieces would put old text in front of it.
        recovery.prefix.clear();
        continue;
      }
      return {endRun(reported, start, text, turns, transcript, calls, usage), {}};
    }

    // A tool round ends any continuation; text cut off before it is not joined to a later answer.
    recovery.prefix.clear();
    const size_t n = resp.calls.size();
    // The slots get their full size before any body starts, so concurrent bodies write separate
    // elements and no vector is resized under them. An empty slot after the wait means that call
    // failed.
    std::vector<std::optional<ToolCall>> callSlots(n);
    std::vector<std::optional<base::Json>> msgSlots(n);
    std::vector<std::optional<Request>> pendSlots(n);
    std::mutex errMu;
    base::Error firstErr;
    {
      toolSched sched(maxToolConcurrency());
      for (size_t j = 0; j < n; ++j) {
        const wireCall& wc = resp.calls[j];
        bool safe = callSafe(tk, wc.name, safeJSONArgs(wc.arguments));
        // `j` is captured by value because the loop moves on while a body may still be waiting to
        // run; the rest is captured by reference and has to outlive Wait.
        sched.Go(safe, [&, j] {
          const wireCall& c = resp.calls[j];
          // Malformed arguments can still reach a tool: when recovery is off, on the last turn, or
          // once the single nudge is spent. The value from safeJSONArgs is then what the tool
          // receives.
          base::Json args = safeJSONArgs(c.arguments);
          base::Json used;
          ToolResult res;
          std::optional<Request> still;
          base::Error err = runTool(ctx, tk, c.name, args, c.id, t, &used, &res);
          if (!err) {
            // A result may carry a request instead of an answer. resolvePending either settles it
            // or leaves it in `still`, and without an error its result replaces the first one in
            // both cases.
            if (std::optional<Request> req = PendingOf(res)) {
              if (req->Kind == "tool_call" && !req->Data.is_null()) stampRelayCallID(*req, c.id);
              ToolResult settled;
              err = resolvePending(ctx, tk, c.name, used, c.id, *req, t, &settled, &still);
              if (!err) res = std::move(settled);
            }
          }
          // A tool may return normally after the run was cancelled or timed out. Treating that as
          // an error leaves the slots empty and stops the loop before another request.
          if (!err && ctx.Done()) err = ctx.Err();
          if (err) {
            std::lock_guard<std::mutex> lock(errMu);
            // The first error in time is kept, not the first in call order, and the other calls of
            // the turn are not cancelled by it.
            if (!firstErr) firstErr = err;
            return;
          }
          std::string recName = c.name;
          base::Json recArgs = used;
          // With tiers, call_tool wraps the real call, so the record is unwrapped:
          // {"name":"search","arguments":{"q":"x"}} is recorded as search with {"q":"x"}. A
          // missing name is recorded as "" and arguments that are not an object as {}. The
          // transcript is not unwrapped.
          if (opts.ToolTiers && c.name == "call_tool") {
            recName.clear();
            recArgs = base::Json::object();
            if (used.is_object()) {
              auto nm = used.find("name");
              if (nm != used.end() && nm->is_string()) recName = nm->get<std::string>();
              auto a = used.find("arguments");
              if (a != used.end() && a->is_object()) recArgs = *a;
            }
          }
          base::Json msg = {{"role", "tool"}, {"tool_call_id", c.id}, {"content", res.Output}};
          // For results marked as media, only images go into the tool message. The call record
          // below still gets all the parts, so the others come back as files of the run.
          bool mediaOnly = res.Metadata.is_object() && res.Metadata.contains("source") &&
                           res.Metadata["source"].is_string() && res.Metadata["source"] == "media";
          base::Json parts = base::Json::array();
          for (const ContentPart& p : res.Parts) {
            if (mediaOnly && p.Type != "image") continue;
            parts.push_back(PartToJson(p));
          }
          if (!parts.empty()) {
            msg["parts"] = std::move(parts);
            msg["name"] = c.name;
          }
          // The slots are filled only on this success path and together, which is why the error
          // path below tests just the message slot.
          callSlots[j] = ToolCall{recName, recArgs, res.Output, res.IsError, res.Metadata, res.Parts, c.id};
          msgSlots[j] = std::move(msg);
          pendSlots[j] = std::move(still);
        });
      }
      // Nothing may read the slots or firstErr before this returns, since bodies may still be
      // writing them.
      sched.Wait();
    }

    if (firstErr) {
      // Calls that finished beside the failed one are kept, so they count in the error metric and
      // appear in a timed-out result.
      for (size_t j = 0; j < n; ++j) {
        if (!msgSlots[j]) continue;
        calls.push_back(std::move(*callSlots[j]));
        transcript.push_back(std::move(*msgSlots[j]));
      }
      return fail(firstErr);
    }

    mergeRelayCalls(pendSlots);
    // With no error each body reached its end, so the call and message slots can be dereferenced
    // unchecked; only the pending slot may be empty.
    for (size_t j = 0; j < n; ++j) {
      calls.push_back(std::move(*callSlots[j]));
      transcript.push_back(std::move(*msgSlots[j]));
      // The pending call's own record and message are added before returning, so pendingRun
      // receives them. AfterRound is not called for this round.
      if (pendSlots[j]) return {pendingRun(reported, start, transcript, *pendSlots[j], calls, turns, usage), {}};
    }

    bool injected = false;
    // The injected flag is not read here, because after a tool round the loop goes on to the next
    // turn check either way.
    if (base::Error err = roundEnd(ctx, &transcript, t, false, "", &injected)) return fail(err);
  }
}

}  // namespace corvantix
