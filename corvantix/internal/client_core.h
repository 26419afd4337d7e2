// The library's side of a client: what the run loops and the wires share.
//
// A `Client` (client.h) shows only its API; everything else it holds lives
// in one `clientCore`: the options as copied at construction, the three
// shared services (HTTP client, conversation store, metrics registry), the
// tool-plan cache and the operations the loops are built from. The folders
// that implement it (corvantix, corvantix/run, corvantix/wire) and the
// library's tests reach it with `coreOf(client)`; no other folder may
// include this header (cmake/layers.cmake, vendara_internal), and a program
// using the library never needs it.
//
// The operations are declared here once and defined where they belong:
//   corvantix/client.cc                 construction, key, system text, limits
//   corvantix/wire/provider_request.cc  finalizeBody, postJSONModels and the
//                                       retry and fallback machinery
//   corvantix/run/run.cc                runAny (deadline, files, wire choice)
//   corvantix/run/loop.cc               runLoop, roundEnd
//   corvantix/run/run_end.cc            run ends and metric events
//   corvantix/run/tool_sched.cc         runTool, runToolDirect, callSafe
//   corvantix/run/pending.cc            resolvePending, pendingRun
//   corvantix/run/stop_recovery.cc      reactOverflow
//   corvantix/run/partial.cc            savePartial
//
// Thread-safety: as Client: the options are only read after construction;
// the store, the registry and the tier cache lock themselves; every
// operation may run on several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http_client.h"
#include "base/json/json.h"
#include "base/pool.h"
#include "corvantix/client.h"
#include "corvantix/content.h"
#include "corvantix/conversation_store.h"
#include "corvantix/metrics.h"
#include "corvantix/provider.h"
#include "corvantix/records.h"
#include "corvantix/tool.h"
#include "corvantix/toolkit.h"

namespace corvantix::inline wire {
class Wire;                // one provider wire (wire/wire.h)
struct streamStyle;        // the streaming side of a wire (wire/stream_turn.h)
struct toolDecls;          // a run's tool declarations and their encodings (wire/provider_request.h)
}  // namespace corvantix::wire

namespace corvantix {

struct tierCache;          // the tool-plan cache of tool tiers (run/loop.cc)
struct overflowState;      // runs: reactive compaction state (run/stop_recovery.h)
struct partialTranscript;  // runs: sink of a failed run's transcript (run/partial.h)
class runSink;             // where a run's events go (run/loop.h)

class clientCore {
 public:
  using Clock = std::chrono::steady_clock;
  using RunOutcome = Client::RunOutcome;
  // Waits for a retry delay; returns the context's error when it ends first.
  using Sleeper = std::function<base::Error(const base::Context&, std::chrono::milliseconds)>;
  // Run input: a text or the parts of a parts run.
  using RunInput = std::variant<std::string, std::vector<ContentPart>>;

  explicit clientCore(ClientOptions o);
  clientCore(const clientCore&) = delete;
  clientCore& operator=(const clientCore&) = delete;

  // The options as copied at construction.
  const ClientOptions& options() const { return opts; }

  // The API key: APIKey, else the value of APIKeyEnv or of the variable the
  // base address implies; an error naming what to set otherwise.
  base::Result<std::string> resolveKey() const;
  // The system text of a run: SystemPrompt and the toolkit's skills
  // section joined by a blank line (either alone; "" when both are empty).
  std::string system(const Toolkit* tk) const;
  // Model requests allowed in one run (MaxTurns, or 10 below 1).
  int maxTurns() const;
  // Retries after the first attempt (-1: 0; 0 and other negatives: 2).
  int retries() const;
  // Base of the retry back-off in ms (RetryBaseMs, or 500 below 1).
  int retryBaseMs() const;

  // The services.
  base::HttpClient& http() const { return *http_; }
  corvantix::ConversationStore& store() const { return *store_; }
  std::shared_ptr<corvantix::ConversationStore> storePtr() const { return store_; }
  metricsRegistry& registry() const { return *registry_; }
  // The workers streaming runs run on: kept between runs for a while, so a
  // stream starts without a thread start; joined when the client goes.
  base::WorkerPool& streamWorkers() const { return *streamWorkers_; }
  // The tool-plan cache of tool tiers: made by `make` on first use, the same
  // cache afterwards.
  std::shared_ptr<tierCache> tiers(const std::function<std::shared_ptr<tierCache>()>& make) const;

  // ---- Provider requests (wire/provider_request.cc) ----

  // Completes a request body: prompt-cache markers, RequestParams, then
  // BodyTransform. A RequestParams key it may not set is logged and left
  // out, at each request.
  base::Json finalizeBody(base::Json body) const;
  // Whether finalizeBody leaves a body's "messages" and "tools" as they
  // were built (no BodyTransform, no cache markers to place in them), so
  // they may go in as their JSON text.
  bool finalizeKeepsContent() const;
  // The text of an encoded, finished request body around its "messages"
  // value (head + messages JSON + tail): made once per wire, model,
  // declaration list and system text and kept (a few), for a run whose
  // body finishing is the same at every request (no stream, no prompt
  // cache, no BodyTransform). With `as` set the frame is the body of
  // `model` sent as `as` (a fallback model); without, the RequestParams
  // keys finishing left out are logged, as finalizeBody does.
  struct bodyFrame {
    std::string head;                  // up to the colon after "messages"
    std::string tail;                  // after the messages value
    std::vector<std::string> ignored;  // RequestParams keys finishing left out
  };
  base::Result<std::shared_ptr<const bodyFrame>> frameOf(const Wire& wire, const std::string& model,
                                                         const std::string& as,
                                                         const std::shared_ptr<const toolDecls>& tools,
                                                         const std::string& system) const;
  // Encodes, sends with retries and fallback models, reads the answer; a
  // non-2xx answer becomes a ProviderError.
  base::Error postJSONModels(const base::Context& ctx, const std::string& endpoint,
                             const std::map<std::string, std::string>& headers, const base::Json& body,
                             const std::string& model, std::string* response, std::string* answered) const;
  // The encoded body of a request for a fallback model.
  using BodyFor = std::function<base::Result<std::string>(const std::string& model)>;
  // Sends one request (`encoded`, of `model`; `bodyFor` gives it for each
  // fallback model) along the fallback chain; returns the open response of
  // the last attempt, the model that answered and the error.
  base::Error llmFetchModels(const base::Context& ctx, const std::string& endpoint,
                             const std::map<std::string, std::string>& headers, const BodyFor& bodyFor,
                             const std::string& model, const std::string& encoded, const RetryNotice& onRetry,
                             const FallbackNotice& onFallback, std::unique_ptr<base::HttpStream>* resp,
                             std::string* answered) const;
  // Sends one model's request with up to retries() retries; `retried`
  // reports whether the last verdict was other than "fail".
  base::Error llmFetchBudget(const base::Context& ctx, const std::string& endpoint,
                             const std::map<std::string, std::string>& headers, const std::string& encoded,
                             const RetryNotice& onRetry, std::unique_ptr<base::HttpStream>* resp,
                             bool* retried) const;
  // The model followed by the distinct non-empty FallbackModels (the model
  // alone when fallback is off).
  std::vector<std::string> fallbackChain(const std::string& model) const;
  // Delay before retry `attempt` (0-based): Retry-After seconds when it is a
  // plain count, else retryBaseMs() * 2^attempt plus 0..99 ms of jitter.
  std::chrono::milliseconds backoff(int attempt, std::string_view retryAfter) const;
  // Waits `d` or until the context ends (then returns its error).
  base::Error sleep(const base::Context& ctx, std::chrono::milliseconds d) const;

  // Replaces the retry wait (tests record delays instead of waiting).
  void setSleeperForTesting(Sleeper s) { sleeper_ = std::move(s); }

  // ---- Runs (corvantix/run) ----

  // Deadline, file collection and wire choice around one run.
  RunOutcome runAny(const base::Context& ctx, const RunInput& input, const Toolkit* tk,
                    const std::vector<base::Json>& history) const;
  // The run loop over `wire` (run/loop.h): each answer read whole, or
  // streamed by `streamed` when set; the run's events go to `sink` when
  // set, "done" included (the result returned is then empty).
  RunOutcome runLoop(const base::Context& ctx, const Wire& wire, const streamStyle* streamed, const RunInput& input,
                     const Toolkit* tk, const std::vector<base::Json>& history, runSink* sink) const;
  // The tool declarations of a run over `wire`. Without tool tiers they are
  // made once per state of the toolkit (its id and size) and shared by the
  // client's runs, encodings included; under tool tiers, anew for each run.
  std::shared_ptr<const toolDecls> runDeclarations(const Wire& wire, const Toolkit* tk) const;
  // Applies AfterRound: appends its injections to *transcript; *injected
  // tells whether any was added.
  base::Error roundEnd(const base::Context& ctx, std::vector<base::Json>* transcript, int turn, bool final,
                       const std::string& text, bool* injected) const;

  // The run's deadline (TimeoutMs) and its release function.
  std::pair<base::Context, std::function<void()>> withDeadline(const base::Context& ctx) const;
  // A failed run counts as timed out: TimeoutMs set and the context past it.
  bool isRunTimeout(const base::Context& ctx, const base::Error& err) const;
  // The results of a run's successful ends (each emits the "run" event).
  RunResult endRun(const std::string& model, Clock::time_point start, const std::string& text, int turns,
                   std::vector<base::Json> messages, std::vector<ToolCall> calls, const Usage& usage) const;
  RunResult endRunExhausted(const std::string& model, Clock::time_point start, const std::string& text, int turns,
                            std::vector<base::Json> messages, std::vector<ToolCall> calls,
                            const Usage& usage) const;
  RunOutcome timedOutRun(const std::string& model, std::vector<base::Json> messages, std::vector<ToolCall> calls,
                         int turns, const Usage& usage) const;
  RunResult pendingRun(const std::string& model, Clock::time_point start, std::vector<base::Json> messages,
                       const Request& req, std::vector<ToolCall> calls, int turns, const Usage& usage) const;
  // Metric events: recorded by the registry, then passed to OnMetric.
  void emit(const MetricEvent& ev) const;
  void emitLLM(const std::string& model, const std::string& status, Clock::time_point start, int64_t prompt,
               int64_t completion) const;
  void emitRunError(const std::string& model, Clock::time_point start, const std::vector<ToolCall>& calls,
                    int turns, const Usage& usage, const base::Error& err) const;
  void emitTool(const std::string& name, const std::string& source, Clock::time_point start,
                const ToolResult& r) const;

  // One tool call (meta tools of tool tiers unwrapped) and the direct call
  // with the BeforeTool/AfterTool hooks and the tool metric. The arguments
  // are taken (they become *argsUsed, unless a hook replaces them).
  base::Error runTool(const base::Context& ctx, const Toolkit* tk, const std::string& name, base::Json args,
                      const std::string& callID, int turn, base::Json* argsUsed, ToolResult* result) const;
  base::Error runToolDirect(const base::Context& ctx, const Toolkit* tk, const std::string& name, base::Json args,
                            const std::string& callID, int turn, base::Json* argsUsed, ToolResult* result) const;
  // How many calls of one turn may run at once.
  int maxToolConcurrency() const;
  // Whether one call may run beside others.
  bool callSafe(const Toolkit* tk, const std::string& name, const base::Json& args) const;
  // Settles a pending result with the host's wait function, when there is
  // one; *still is the request that stays pending (nullopt: go on).
  base::Error resolvePending(const base::Context& ctx, const Toolkit* tk, const std::string& name,
                             const base::Json& args, const std::string& callID, const Request& req, int turn,
                             ToolResult* result, std::optional<Request>* still) const;
  // After a failed request: compacts the transcript on a context overflow
  // (*compacted true) or returns the error the run ends with.
  base::Error reactOverflow(const base::Context& ctx, overflowState& st, const base::Error& err,
                            std::vector<base::Json>* transcript, const std::vector<base::OrderedJson>& tools,
                            const std::string& model, int turn, bool* compacted) const;
  // Stores what a failed conversation turn leaves behind (errors ignored).
  void savePartial(const std::string& id, const std::vector<base::Json>& history, const std::string& input,
                   const Toolkit* tk, const partialTranscript& sink) const;

 private:
  ClientOptions opts;                                    // never changed after construction
  std::shared_ptr<base::HttpClient> http_;               // every provider request goes through it
  std::shared_ptr<corvantix::ConversationStore> store_;  // transcripts by conversation id
  std::unique_ptr<metricsRegistry> registry_;            // behind Metrics
  mutable std::mutex tiersMu_;                           // guards tiers_ creation
  mutable std::shared_ptr<tierCache> tiers_;             // tool-plan cache; empty at construction
  // One kept set of declarations: of which toolkit state, for which wire.
  struct declsEntry {
    uint64_t toolkit = 0;                 // Toolkit::id()
    size_t size = 0;                      // Toolkit::size() when made
    const std::type_info* wire = nullptr;  // the wire's type
    std::shared_ptr<const toolDecls> decls;
  };
  mutable std::mutex declsMu_;               // guards decls_
  mutable std::vector<declsEntry> decls_;    // the latest used last; a few at most
  // One kept body frame and what it was made of.
  struct frameEntry {
    const std::type_info* wire = nullptr;
    std::string model, as, system;
    std::shared_ptr<const toolDecls> tools;  // held, so the identity stays this list's
    std::shared_ptr<const bodyFrame> frame;
  };
  mutable std::mutex framesMu_;              // guards frames_
  mutable std::vector<frameEntry> frames_;   // the latest used last; a few at most
  // finalizeBody, logging the keys it leaves out when `log` is set.
  base::Json finishBody(base::Json body, bool log, std::vector<std::string>* ignored) const;
  Sleeper sleeper_;                                      // unset: sleep on the context
  std::unique_ptr<base::WorkerPool> streamWorkers_;      // streaming runs' tasks; declared last: stopped first
};

// The bodies of `body` for fallback models: a copy with "model" set,
// encoded. It refers to `body`, which must outlive it.
clientCore::BodyFor fallbackBodies(const base::Json& body);

// The core of `c`.
const clientCore& coreOf(const Client& c);
clientCore& coreOf(Client& c);

// The environment variable a base address implies: OPENAI_API_KEY,
// ANTHROPIC_API_KEY or OPENROUTER_API_KEY for an https address on the
// provider's public host (OpenRouter also for its subdomains); else "".
std::string keyEnvForBaseURL(std::string_view baseURL);
// The lower-cased host, without port, of an https address; "" for anything
// else.
std::string hostOf(std::string_view address);

}  // namespace corvantix
