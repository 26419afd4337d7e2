// The agent library's LLM client: its options, hooks and shared services.
//
// A `Client` holds a copy of the caller's `ClientOptions` and three shared
// services: the HTTP client every provider request goes through, the
// conversation store and the metrics registry. All per-run state lives in
// the run operations, so one client serves any number of runs, one after
// another or at the same time.
//
//   corvantix::ClientOptions opts;
//   opts.BaseURL = "http://127.0.0.1:8080/v1";
//   opts.Model = "local";
//   opts.APIKey = "none";
//   std::shared_ptr<corvantix::Client> c = corvantix::CreateClient(opts);
//
// Zero values of the options are read where each option is used (see the
// comment of each field); construction applies no defaults beyond the three
// services.
//
// Thread-safety: the options are only read after construction; the store,
// the registry and the tier cache lock themselves. Hooks, OnMetric and the
// wait functions may be called from several threads at once, so the
// functions given in the options must allow that.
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
#include <utility>
#include <vector>
#include <variant>  // runs: RunInput

#include "base/context.h"
#include "base/error.h"
#include "base/http/http_client.h"
#include "base/json/json.h"
#include "corvantix/content.h"
#include "corvantix/conversation_store.h"
#include "corvantix/metrics.h"
#include "corvantix/wire/prompt_cache.h"
#include "corvantix/wire/provider_request.h"
#include "corvantix/records.h"
#include "corvantix/tool.h"
#include "corvantix/toolkit.h"

namespace corvantix {

// The style that selects the Anthropic Messages wire; every other value
// (the empty one included) selects the OpenAI chat-completions wire.
inline constexpr const char* kStyleAnthropic = "anthropic";
inline constexpr const char* kStyleOpenAI = "openai";

struct ToolTierOptions;  // tool tiers and tool search
struct tierCache;        // the tool-plan cache of tool tiers
struct overflowState;      // runs: reactive compaction state (stop_recovery.h)
struct partialTranscript;  // runs: sink of a failed run's transcript (partial.h)

// Before each model request of a turn (also given to CompactOnOverflow).
struct BeforeLLMEvent {
  std::vector<base::Json> Messages;      // the transcript, before conversion to the wire
  std::vector<base::OrderedJson> Tools;  // the declarations about to be sent, in wire form
  std::string Model;                     // the model of the request
  int Turn = 0;                          // 0-based turn index
};

// What BeforeLLM (or CompactOnOverflow) changes.
struct LLMOverride {
  std::optional<std::vector<base::Json>> Messages;      // set: replaces the transcript
  std::optional<std::vector<base::OrderedJson>> Tools;  // set: replaces the declarations
  std::string Model;                                    // non-empty: this request's model
};

// After each successful model request.
struct AfterLLMEvent {
  base::Json Response;  // the response body as a JSON object; null when it is none
  std::string Model;    // the model that answered, after any fallback
  int Turn = 0;         // 0-based turn index
};

// Before each tool call.
struct BeforeToolEvent {
  std::string Name;                // the tool's name
  base::Json Args;                 // the arguments (object)
  std::string ID;                  // the provider's call id
  int Turn = 0;                    // 0-based turn index
  std::optional<ToolHints> Hints;  // the tool's hints; none when the toolkit lacks the tool
};

// What BeforeTool or AfterTool changes.
struct ToolOverride {
  base::Json Args;                   // non-null: replaces the arguments (BeforeTool only)
  std::optional<ToolResult> Result;  // set: the call's result
};

// After each tool call whose result is not pending.
struct AfterToolEvent {
  std::string Name;   // the tool's name
  base::Json Args;    // the arguments used
  ToolResult Result;  // the call's result
  std::string ID;     // the provider's call id
  int Turn = 0;       // 0-based turn index
};

// After each round of tool calls and after a final answer.
struct AfterRoundEvent {
  int Turn = 0;                      // 0-based turn index
  bool Final = false;                // true after a final answer
  std::string Text;                  // the final text; empty after tool calls
  std::vector<base::Json> Messages;  // the transcript
};

// Messages AfterRound adds.
struct RoundInjection {
  std::vector<std::string> Inject;  // each non-empty text becomes a user message
};

// The run hooks; each may be unset. An error returned ends the run.
struct Hooks {
  // Before each model request of a turn.
  std::function<base::Result<std::optional<LLMOverride>>(const base::Context&, const BeforeLLMEvent&)> BeforeLLM;
  // After each successful model request.
  std::function<base::Error(const base::Context&, const AfterLLMEvent&)> AfterLLM;
  // Before each tool call.
  std::function<base::Result<std::optional<ToolOverride>>(const base::Context&, const BeforeToolEvent&)> BeforeTool;
  // After each tool call whose result is not pending.
  std::function<base::Result<std::optional<ToolOverride>>(const base::Context&, const AfterToolEvent&)> AfterTool;
  // After each round of tool calls and after a final answer.
  std::function<base::Result<std::optional<RoundInjection>>(const base::Context&, const AfterRoundEvent&)> AfterRound;
};

// The options of a client. "Unset" is the zero value of a field.
struct ClientOptions {
  // Provider base address: the OpenAI wire posts to it (trailing "/"
  // removed) + "/chat/completions", the Anthropic wire + "/v1/messages" (or
  // "/messages" when it already ends in "/v1"). Also picks the key variable.
  std::string BaseURL;
  ClientStyle Style;                           // exactly "anthropic": Anthropic wire; else OpenAI
  std::string Model;                           // "model" of every request
  std::string APIKey;                          // used unchanged when non-empty
  std::string APIKeyEnv;                       // the environment variable holding the key
  std::map<std::string, std::string> Headers;  // extra headers after the wire's own, sent unchanged
  std::string SystemPrompt;                    // the system prompt (see system())
  int MaxTurns = 0;                            // model requests per run; below 1: 10
  bool StopRecovery = false;                   // stop-recovery nudges on
  // Reactive compaction after a context overflow; unset: none.
  std::function<base::Result<std::optional<LLMOverride>>(const base::Context&, const BeforeLLMEvent&)>
      CompactOnOverflow;
  int MaxToolConcurrency = 0;        // tool calls at once; 0 or less: $CORVANTIX_MAX_TOOL_CONCURRENCY or 10
  std::shared_ptr<corvantix::Hooks> Hooks;  // the run hooks; unset: none
  int Retries = 0;                   // retries after the first attempt: -1 none; 0 or other negatives 2
  std::vector<std::string> FallbackModels;  // tried in order after a model's retries end on 503/529
  int RetryBaseMs = 0;               // back-off base in ms; below 1: 500
  std::vector<int> RetryableStatuses;  // retried besides 429, 500, 502, 503, 504, 529
  int TimeoutMs = 0;                 // deadline of a whole run in ms; 0 or less: none
  std::shared_ptr<corvantix::ConversationStore> Store;  // unset: a new in-memory store
  std::function<void(const MetricEvent&)> OnMetric;     // after the registry recorded an event
  std::function<base::Result<Answer>(const Request&)> WaitFor;  // answers a pending request
  std::function<base::Result<Answer>(const base::Context&, const Request&)> WaitForCtx;  // same, with the run's context
  base::Json RequestParams;          // object of extra top-level body keys (not messages/tools/stream)
  std::function<base::Json(base::Json body)> BodyTransform;  // last body change; a null result keeps it
  std::shared_ptr<PromptCacheOptions> PromptCache;  // prompt caching markers; unset: off
  std::shared_ptr<ToolTierOptions> ToolTiers;       // tool tiers; unset: every tool in full
  std::shared_ptr<base::HttpClient> HTTPClient;     // unset: the shared default client
  std::function<Tier(const ErrorInfo&)> OnError;    // retry decision; unset: retry when retryable
  int64_t MaxPartBytes = 0;                         // largest content part; 0 or less: no limit
  std::string OnUnsupportedPart;                    // policy for parts the wire cannot carry
};

// The LLM client. Create it with CreateClient and keep it.
class Client {
 public:
  using Clock = std::chrono::steady_clock;
  // Waits for a retry delay; returns the context's error when it ends first.
  using Sleeper = std::function<base::Error(const base::Context&, std::chrono::milliseconds)>;

  explicit Client(ClientOptions opts);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The options as copied at construction.
  const ClientOptions& options() const { return opts; }

  // ---- Library-internal operations, shared by the run loops ----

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
  metricsRegistry& registry() const { return *registry_; }
  // The tool-plan cache of tool tiers: made by `make` on first use, the same
  // cache afterwards.
  std::shared_ptr<tierCache> tiers(const std::function<std::shared_ptr<tierCache>()>& make) const;

  // ---- Provider requests (provider_request.cc) ----

  // Completes a request body: prompt-cache markers, RequestParams, then
  // BodyTransform.
  base::Json finalizeBody(base::Json body) const;
  // Encodes, sends with retries and fallback models, reads the answer; a
  // non-2xx answer becomes a ProviderError.
  base::Error postJSONModels(const base::Context& ctx, const std::string& endpoint,
                             const std::map<std::string, std::string>& headers, const base::Json& body,
                             const std::string& model, std::string* response, std::string* answered) const;
  // Sends one request along the fallback chain; returns the open response
  // of the last attempt, the model that answered and the error.
  base::Error llmFetchModels(const base::Context& ctx, const std::string& endpoint,
                             const std::map<std::string, std::string>& headers, const base::Json& body,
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

  // ==== Runs: entry points, the OpenAI-style loop and its pieces ====
  // (run.cc, run_openai.cc, run_end.cc, tool_sched.cc, pending.cc,
  // stop_recovery.cc, partial.cc). A run returns its result and its error
  // together: a failure gives an empty result with the error, except a
  // failure after the run's deadline, which gives Status "incomplete",
  // Limit "timeout" and a RunTimeoutError.
  using RunOutcome = std::pair<RunResult, base::Error>;

  // A run on `input` with the toolkit's tools (null: none).
  RunOutcome Run(const base::Context& ctx, const std::string& input, const Toolkit* tk) const;
  // The same, continuing `history` (no system message is added then).
  RunOutcome RunWithHistory(const base::Context& ctx, const std::string& input, const Toolkit* tk,
                            const std::vector<base::Json>& history) const;
  // A run whose user message is `parts`; each part is validated against
  // MaxPartBytes first, and the first failure is returned with nothing sent.
  RunOutcome RunParts(const base::Context& ctx, const std::vector<ContentPart>& parts, const Toolkit* tk) const;
  RunOutcome RunPartsWithHistory(const base::Context& ctx, const std::vector<ContentPart>& parts,
                                 const Toolkit* tk, const std::vector<base::Json>& history) const;
  // The metrics in the Prometheus text format.
  std::string Metrics() const;
  // The client's conversation store.
  std::shared_ptr<corvantix::ConversationStore> ConversationStore() const { return store_; }

  // Run input: a text or the parts of a parts run.
  using RunInput = std::variant<std::string, std::vector<ContentPart>>;
  // Deadline, file collection and wire style around one run.
  RunOutcome runAny(const base::Context& ctx, const RunInput& input, const Toolkit* tk,
                    const std::vector<base::Json>& history) const;
  // The OpenAI-style loop.
  RunOutcome runOpenAI(const base::Context& ctx, const RunInput& input, const Toolkit* tk,
                       const std::vector<base::Json>& history) const;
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
  // with the BeforeTool/AfterTool hooks and the tool metric.
  base::Error runTool(const base::Context& ctx, const Toolkit* tk, const std::string& name, const base::Json& args,
                      const std::string& callID, int turn, base::Json* argsUsed, ToolResult* result) const;
  base::Error runToolDirect(const base::Context& ctx, const Toolkit* tk, const std::string& name,
                            const base::Json& args, const std::string& callID, int turn, base::Json* argsUsed,
                            ToolResult* result) const;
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
  // ==== end of runs ====

 private:
  ClientOptions opts;                              // never changed after construction
  std::shared_ptr<base::HttpClient> http_;         // every provider request goes through it
  std::shared_ptr<corvantix::ConversationStore> store_;  // transcripts by conversation id
  std::unique_ptr<metricsRegistry> registry_;      // behind Metrics
  mutable std::mutex tiersMu_;                     // guards tiers_ creation
  mutable std::shared_ptr<tierCache> tiers_;       // tool-plan cache; empty at construction
  Sleeper sleeper_;                                // unset: sleep on the context
};

// A new client with a copy of `opts`; never fails.
std::shared_ptr<Client> CreateClient(ClientOptions opts);

// The environment variable a base address implies: OPENAI_API_KEY,
// ANTHROPIC_API_KEY or OPENROUTER_API_KEY for an https address on the
// provider's public host (OpenRouter also for its subdomains); else "".
std::string keyEnvForBaseURL(std::string_view baseURL);
// The lower-cased host, without port, of an https address; "" for anything
// else.
std::string hostOf(std::string_view address);

// A copy of `headers` whose values have each ${NAME} (ASCII letters, digits
// and underscores) replaced by that environment variable, or by nothing
// when it is unset; other text stays as it is.
std::map<std::string, std::string> expandHeaders(const std::map<std::string, std::string>& headers);

// Text of any JSON value: "" for null, a string unchanged, otherwise its
// default text form (numbers in decimal, objects and arrays as JSON).
std::string toStr(const base::Json& v);

}  // namespace corvantix
