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
// Only the API is public here. What the library's run loops and wires share
// of a client (its services, request and run operations) is `clientCore`
// in corvantix/internal/client_core.h; the run entry points are defined in
// corvantix/run (run.cc, streaming runs stream.cc), Metrics in corvantix/run (run_end.cc) and the
// tool-tier operations in corvantix/run (loop.cc), so a program using
// Client links corvantix_run as well.
//
// Thread-safety: the options are only read after construction; the store,
// the registry and the tier cache lock themselves. Hooks, OnMetric and the
// wait functions may be called from several threads at once, so the
// functions given in the options must allow that.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http_client.h"
#include "base/json/json.h"
#include "corvantix/content.h"
#include "corvantix/conversation_store.h"
#include "corvantix/metrics.h"
#include "corvantix/provider.h"
#include "corvantix/records.h"
#include "corvantix/stream.h"
#include "corvantix/tool.h"
#include "corvantix/toolkit.h"
#include "corvantix/translate.h"

namespace corvantix::inline toolkit {
struct ToolTierOptions;  // tool tiers and tool search (corvantix/toolkit/tool_tiers.h)
}  // namespace corvantix::toolkit

namespace corvantix {

// The style that selects the Anthropic Messages wire; every other value
// (the empty one included) selects the OpenAI chat-completions wire.
inline constexpr const char* kStyleAnthropic = "anthropic";
inline constexpr const char* kStyleOpenAI = "openai";

// A tool's tier: "core", "listed" or "deferred" (as in tool_tiers.h).
using ToolTier = std::string;
class clientCore;        // the library's side of a client (internal/client_core.h)
class Conversation;      // one transcript sent on run after run (conversation.h)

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
  // A run returns its result and its error together: a failure gives an
  // empty result with the error, except a failure after the run's deadline,
  // which gives Status "incomplete", Limit "timeout" and a RunTimeoutError.
  using RunOutcome = std::pair<RunResult, base::Error>;

  explicit Client(ClientOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The options as copied at construction.
  const ClientOptions& options() const;

  // A run on `input` with the toolkit's tools (null: none).
  RunOutcome Run(const base::Context& ctx, const std::string& input, const Toolkit* tk) const;
  // The same, continuing `history` (no system message is added then).
  RunOutcome RunWithHistory(const base::Context& ctx, const std::string& input, const Toolkit* tk,
                            const std::vector<base::Json>& history) const;
  // A run whose user message is `parts`; each part is validated against
  // MaxPartBytes first, and the first failure is returned with nothing sent.
  RunOutcome RunParts(const base::Context& ctx, const std::vector<ContentPart>& parts, const Toolkit* tk) const;
  // The same, continuing `history`.
  RunOutcome RunPartsWithHistory(const base::Context& ctx, const std::vector<ContentPart>& parts,
                                 const Toolkit* tk, const std::vector<base::Json>& history) const;
  // Resumes a run halted on a pending request (`req`, the halted run's
  // Pending) from its transcript (`messages`, the halted run's Messages):
  // the halted turn gets one result per call from `answer`, then a new run
  // goes on without a new user message (corvantix/run/relay.h). Fails before
  // any request when the answer's id does not echo the request's, the
  // transcript is empty or has no halted turn, or the answer is malformed.
  RunOutcome RunWithAnswer(const base::Context& ctx, const Toolkit* tk, const std::vector<base::Json>& messages,
                           const Request& req, const Answer& answer) const;
  // The same on the transcript stored under `convID`; the new transcript is
  // saved there on success (nothing is saved on failure).
  RunOutcome AskWithAnswer(const base::Context& ctx, const Toolkit* tk, const std::string& convID,
                           const Request& req, const Answer& answer) const;
  // A run continuing the conversation stored under `convID`: its transcript
  // is the history and the new one is saved back (a failed run saves its
  // partial transcript). An empty id is a plain Run and stores nothing.
  RunOutcome Ask(const base::Context& ctx, const std::string& input, const Toolkit* tk,
                 const std::string& convID) const;
  // A new in-memory conversation on this client and toolkit (conversation.h).
  corvantix::Conversation Conversation(const Toolkit* tk) const;
  // One chat request in the OpenAI chat-completions shape, sent on the
  // client's wire, answered in OpenAI terms; no tools are run
  // (corvantix/translate.h).
  base::Result<TranslateResult> Translate(const base::Context& ctx, const TranslateRequest& req) const;
  // A streaming run on `input` (corvantix/stream.h): the stream is
  // returned at once and its events arrive while the run goes on.
  base::Result<std::unique_ptr<EventStream>> Stream(const base::Context& ctx, const std::string& input,
                                                    const Toolkit* tk) const;
  // The same continuing the stored conversation `id` (none when empty): its
  // transcript is read first (that read's error is the only one returned
  // here) and the whole transcript is saved after a successful run, the
  // partial one after a failed run, before the last event is passed on.
  base::Result<std::unique_ptr<EventStream>> StreamWithID(const base::Context& ctx, const std::string& input,
                                                          const Toolkit* tk, const std::string& id) const;
  // With `onText`: streams, calls it with each text fragment in order on
  // this thread and returns the "done" result, or an empty result and the
  // run's error. Without: the ordinary run, saving the transcript under `id`
  // when one is given (a failed save is returned with the result).
  RunOutcome AskStream(const base::Context& ctx, const std::string& input, const Toolkit* tk, const std::string& id,
                       const std::function<void(const std::string&)>& onText) const;
  // The metrics in the Prometheus text format.
  std::string Metrics() const;
  // The client's conversation store.
  std::shared_ptr<corvantix::ConversationStore> ConversationStore() const;
  // The tool-tier plan of `tk` as a new map from tool name to tier, copied
  // from the plan the client keeps for it (built now from the toolkit's
  // current tools when there is none). Nullopt when ToolTiers is unset or
  // `tk` is null.
  std::optional<std::map<std::string, ToolTier>> ToolTierPlan(const Toolkit* tk) const;
  // Drops the plan kept for `tk`; the next run or ToolTierPlan tiers its
  // tools anew, so tools registered since the last plan get a tier.
  void ResetToolTiers(const Toolkit* tk) const;

 private:
  friend const clientCore& coreOf(const Client& c);
  friend clientCore& coreOf(Client& c);

  std::unique_ptr<clientCore> core_;  // options, services and operations; never null
};

// A new client with a copy of `opts`; never fails.
std::shared_ptr<Client> CreateClient(ClientOptions opts);

// A copy of `headers` whose values have each ${NAME} (ASCII letters, digits
// and underscores) replaced by that environment variable, or by nothing
// when it is unset; other text stays as it is. The library's connectors
// use it for the headers their configurations name.
std::map<std::string, std::string> expandHeaders(const std::map<std::string, std::string>& headers);

// Text of any JSON value: "" for null, a string unchanged, otherwise its
// default text form (numbers in decimal, objects and arrays as JSON).
std::string toStr(const base::Json& v);

}  // namespace corvantix
