// The one way a served "tools/call" goes, whatever the revision or the
// tools: every MCP server of the project answers its tool calls with
// ServeToolCall and the steps of its configuration (CallSteps), generic
// over the tool type T of its table and the result type R of its tools.
//
// The steps, in order:
//   1. Read: the tool's name (and whatever else the call takes from its
//      params); a failure answers with its JSON-RPC error.
//   2. Find: the tool in the table; none (or none that can run) answers
//      -32602 with Unknown and the name, a table that cannot be listed
//      -32603 with the error's text.
//   3. Arguments: what the tool runs with; the step may answer a JSON-RPC
//      error, or settle the call with a result of its own, told to the host
//      or not.
//   4. The call begins: its clock starts and it counts among those under
//      way (Active).
//   5. Decide: the host's policy. An error denies with its text; an empty
//      kind allows; "deny" settles with the decision's result, else its
//      message, else "denied"; "confirm" goes to step 6; any other kind runs.
//   6. Confirm: a "confirm" is confirmed (the tool runs), declined
//      ("declined"), failed ("confirmation failed: " and why), impossible
//      (the decision's result, else "confirmation required: " and its
//      message), paused (an input request the client answers in its next
//      round), or asked of the client while the answer waits: the reply is
//      then deferred and the caller goes on with Resume, asking through its
//      own Asker. The question is the decision's message, or "Confirm this
//      action?".
//   7. Run: the tool under the request's context; an error of its own makes
//      the result of its text (and is kept for the event), a pause answers
//      with its input request, a JSON-RPC error answers as such (and the host
//      hears nothing).
//   8. Encode: the result or the pause in the wire's form.
//   9. Tell: the host hears of the call, with its whole milliseconds from
//      step 4, its error flag and the bytes of the result's JSON; an
//      exception it throws is dropped.
// A result settled at steps 3 to 6 is encoded and told like a run's (the
// step-3 result without Tell only encoded).
//
// Thread-safety: the steps are read-only once made and called from many
// requests at once; a deferred call's Resume runs on whichever thread the
// caller chooses, once. The steps must outlive a Resume.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "base/json/jsonrpc.h"
#include "base/mcp/exchange.h"

namespace base::mcp {

// The kinds of a policy's decision.
inline constexpr const char* kAllow = "allow";
inline constexpr const char* kDeny = "deny";
inline constexpr const char* kConfirm = "confirm";

// What a host's policy decides for one call.
template <class R>
struct Decision {
  std::string Kind;          // "allow" (or empty), "deny", "confirm"; any other runs as "allow"
  std::string Message;       // deny: the refusal; confirm: the question
  std::optional<R> Result;   // deny, or a confirm that cannot be asked: the result instead
};

// An input request: what a paused call asks of the client's user.
struct Pause {
  std::string Key;      // its key among the input requests
  OrderedJson Request;  // the request
};

// How a "confirm" was settled.
struct Confirmation {
  enum Kind {
    kConfirmed,   // the tool runs
    kDeclined,    // "declined"
    kFailed,      // "confirmation failed: " + Why
    kImpossible,  // the decision's result, else "confirmation required: " + its message
    kPaused,      // answered with Pause
    kAsk,         // asked of the client while the answer waits (deferred)
  };
  Kind kind = kImpossible;     // the outcome
  std::string Why;             // kFailed: what went wrong
  std::optional<Pause> Paused;  // kPaused: the input request
};

// What a tool's run gave: a result, its own error, a pause or a JSON-RPC error.
template <class R>
struct Ran {
  std::optional<R> Result;       // the result
  Error Err;                     // the run's error: the result becomes its text
  std::optional<Pause> Paused;   // the tool waits for the client's input
  std::optional<RpcError> Rpc;   // the call is answered with this error
};

// What the arguments step decided.
template <class R>
struct ArgsOutcome {
  std::optional<RpcError> Rpc;     // answered with this error
  std::optional<R> Settled;        // answered with this result; the tool does not run
  bool Tell = true;                // a settled call is told to the host
};

// A result in the wire's form.
struct Encoded {
  OrderedJson Wire;      // the "tools/call" result object
  bool IsError = false;  // its error flag
};

// What the host is told of a call.
struct Told {
  int64_t Ms = 0;           // whole milliseconds from the call's beginning (step 4)
  bool IsError = false;     // the sent result's error flag
  int64_t ResultBytes = 0;  // bytes of the result's JSON
};

// No state of a configuration's own.
struct NoExtra {};

// One call under way, as the steps see it.
template <class T, class R, class X = NoExtra>
struct ToolCall {
  std::string Name;              // the tool asked for
  T Tool{};                      // the tool found
  Json Args = Json::object();    // the arguments it runs with
  std::string ArgsText = "{}";   // their JSON text, for the policy
  Decision<R> Policy{kAllow, {}, std::nullopt};  // the policy's decision
  Error Err;                     // the error the run returned
  X Extra{};                     // the configuration's own state of the call
};

// How a deferred call asks the client: whether the user confirmed `question`.
using Asker = std::function<Result<bool>(const Context& ctx, const std::string& question)>;
// A deferred call's rest: asks, runs, and gives the reply.
using Resume = std::function<Reply(const Asker& ask)>;

// The steps of one configuration.
template <class T, class R, class X = NoExtra>
struct CallSteps {
  using Call = ToolCall<T, R, X>;
  // 1. Reads the name (and the rest the call needs) from the params.
  std::function<std::optional<RpcError>(const Exchange&, Call&)> Read;
  // 2. The runnable tool called `name`; nullopt when there is none.
  std::function<Result<std::optional<T>>(const Exchange&, const std::string& name)> Find;
  std::string Unknown;  // the message of a tool not found, before its name
  // 3. Sets Args and ArgsText; absent: they stay as Read left them.
  std::function<ArgsOutcome<R>(const Exchange&, Call&)> Arguments;
  // 5. The policy; absent: every call runs.
  std::function<Result<Decision<R>>(const Context&, const Call&)> Decide;
  // 6. How a "confirm" is settled; absent: it cannot be asked.
  std::function<Confirmation(const Context&, Call&, const std::string& question)> Confirm;
  // 7. Runs the tool.
  std::function<Ran<R>(const Context&, Call&)> Run;
  // A result of the pipeline's own making: `text`, flagged as an error.
  std::function<R(std::string text)> Failed;
  // 8. The wire form of a result, and of a pause (needed when a step pauses).
  std::function<Encoded(const Context&, Call&, R&)> Encode;
  std::function<Encoded(const Context&, Call&, const Pause&)> EncodePause;
  // 9. Tells the host; may be absent.
  std::function<void(const Context&, const Call&, const Told&)> Tell;
  // Counts the calls under way; may be null.
  std::shared_ptr<std::atomic<int64_t>> Active;
};

namespace internal {

// A call from its beginning (step 4) to its end: counted while it lasts,
// until it ends or is dropped unfinished.
template <class T, class R, class X>
struct Begun {
  using Clock = std::chrono::steady_clock;
  const CallSteps<T, R, X>* steps;  // whose
  ToolCall<T, R, X> call;           // the call
  Context ctx;                      // the request's context
  Clock::time_point start = Clock::now();
  bool counted = false;             // still in Active

  Begun(const CallSteps<T, R, X>* s, ToolCall<T, R, X> c, Context x)
      : steps(s), call(std::move(c)), ctx(std::move(x)) {
    if (steps->Active) {
      ++*steps->Active;
      counted = true;
    }
  }
  ~Begun() { done(); }
  Begun(const Begun&) = delete;
  Begun& operator=(const Begun&) = delete;

  void done() {
    if (counted) --*steps->Active;
    counted = false;
  }

  // Steps 8 and 9 for what is sent.
  Reply finish(Encoded e) {
    std::string text = Marshal(e.Wire);
    if (steps->Tell) {
      Told t;
      t.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      t.IsError = e.IsError;
      t.ResultBytes = static_cast<int64_t>(text.size());
      try {
        steps->Tell(ctx, call, t);
      } catch (...) {
        // A failing host callback must not change the call's answer.
      }
    }
    done();
    return Reply::Text(std::move(text));
  }
  Reply settle(R r) { return finish(steps->Encode(ctx, call, r)); }
  Reply pause(const Pause& p) { return finish(steps->EncodePause(ctx, call, p)); }

  // Step 7 and the end.
  Reply run() {
    Ran<R> ran = steps->Run(ctx, call);
    if (ran.Rpc) {
      done();
      return Reply::Error(std::move(*ran.Rpc));
    }
    if (ran.Paused) return pause(*ran.Paused);
    if (!ran.Result) {
      call.Err = ran.Err;
      return settle(steps->Failed(ran.Err.message()));
    }
    return settle(std::move(*ran.Result));
  }

  // Step 6 once settled, but for kAsk.
  Reply confirmed(const Confirmation& c) {
    switch (c.kind) {
      case Confirmation::kConfirmed:
        return run();
      case Confirmation::kDeclined:
        return settle(steps->Failed("declined"));
      case Confirmation::kFailed:
        return settle(steps->Failed("confirmation failed: " + c.Why));
      case Confirmation::kPaused:
        return pause(*c.Paused);
      default:
        if (call.Policy.Result) return settle(*call.Policy.Result);
        return settle(steps->Failed("confirmation required: " + call.Policy.Message));
    }
  }
};

}  // namespace internal

// Serves one "tools/call" of `ex` through `steps`. When the confirmation
// is to be asked while the answer waits (Confirmation::kAsk) and `resume`
// is given, the reply is deferred and `*resume` set to the call's rest;
// without `resume` such a confirmation counts as impossible.
template <class T, class R, class X>
Reply ServeToolCall(const CallSteps<T, R, X>& steps, Exchange& ex, Resume* resume = nullptr) {
  ToolCall<T, R, X> call;
  if (std::optional<RpcError> e = steps.Read(ex, call)) return Reply::Error(std::move(*e));
  Result<std::optional<T>> found = steps.Find(ex, call.Name);
  if (!found.ok()) return Reply::Error(jsonrpc::kInternalError, found.error().message());
  if (!*found) return Reply::Error(jsonrpc::kInvalidParams, steps.Unknown + call.Name);
  call.Tool = std::move(**found);
  std::optional<R> settled;
  if (steps.Arguments) {
    ArgsOutcome<R> a = steps.Arguments(ex, call);
    if (a.Rpc) return Reply::Error(std::move(*a.Rpc));
    if (a.Settled && !a.Tell) return Reply::Of(steps.Encode(ex.ctx, call, *a.Settled).Wire);
    settled = std::move(a.Settled);
  }

  // From here on every way out sends one result and tells the host once.
  auto b = std::make_shared<internal::Begun<T, R, X>>(&steps, std::move(call), ex.ctx);
  if (settled) return b->settle(std::move(*settled));
  if (steps.Decide) {
    Result<Decision<R>> d = steps.Decide(b->ctx, b->call);
    Decision<R> dec = d.ok() ? std::move(*d) : Decision<R>{kDeny, d.error().message(), std::nullopt};
    if (dec.Kind.empty()) dec.Kind = kAllow;
    b->call.Policy = std::move(dec);
  }
  const Decision<R>& dec = b->call.Policy;
  if (dec.Kind == kDeny) {
    if (dec.Result) return b->settle(*dec.Result);
    return b->settle(steps.Failed(dec.Message.empty() ? "denied" : dec.Message));
  }
  if (dec.Kind != kConfirm) return b->run();

  const std::string question = dec.Message.empty() ? "Confirm this action?" : dec.Message;
  Confirmation c = steps.Confirm ? steps.Confirm(b->ctx, b->call, question) : Confirmation{};
  if (c.kind != Confirmation::kAsk) return b->confirmed(c);
  if (resume == nullptr) return b->confirmed(Confirmation{});
  *resume = [b, question](const Asker& ask) {
    Result<bool> yes = ask(b->ctx, question);
    Confirmation got;
    if (!yes.ok()) {
      got = Confirmation{Confirmation::kFailed, yes.error().message(), std::nullopt};
    } else {
      got.kind = *yes ? Confirmation::kConfirmed : Confirmation::kDeclined;
    }
    return b->confirmed(got);
  };
  return Reply::Deferred();
}

}  // namespace base::mcp
