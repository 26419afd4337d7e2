// Media tools: generate and transcribe media through outside providers.
//
// A `Media` router holds providers (`MediaClient`) in order of preference.
// `Tools` turns each of seven verbs that some provider supports into one tool
// (Source "media"); a call is routed to the first provider that supports the
// verb and accepts the arguments, falling back past providers that answer
// "unavailable" (`ErrMediaUnavailable` or a `MediaError` with that status).
// Any other provider error is final. The provider's files become content
// parts; local files are read into the parts.
//
// Providers are the caller's code; this module is the router only. It also
// holds the records of a declarative provider (`MediaStyle` and the records
// it is made of), which carry data only: how a style carries out its verbs
// belongs to the concrete style.
//
// JSON forms: `ToJson` writes a record's members in field order with the
// keys noted at each field, leaving out exactly the fields marked "left out";
// a list or map that is always written is written as null when empty (an
// unset list), as the run records do. `FromJson` reads the same form through
// the strict record reader (base/json/record.h): member names match exactly
// first and then without regard to letter case, unknown members are ignored,
// null reads as the zero value, and a member of the wrong type fails with the
// member's path ("media: decode style: verbs.image.poll.done: want a list,
// got string"). Records marked "no JSON form" have none.
//
// Thread-safety: a Media never changes after construction and its tools may
// run side by side; providers must accept concurrent calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/os/env.h"
#include "base/error.h"
#include "base/http/http_client.h"
#include "base/json/json.h"
#include "corvantix/tool.h"

namespace corvantix::inline toolkit {

// One argument of a verb as a provider accepts it.
struct MediaArg {
  std::string Name;       // argument name
  bool Required = false;  // the call must carry it
};

// Progress of a long-running provider job.
struct MediaProgress {
  std::string Verb;       // the verb
  std::string Client;     // provider name
  std::string JobID;      // provider job id
  std::string Status;     // provider status text
  int64_t ElapsedMs = 0;  // time since the job started
};

// What a provider is given beside the arguments; the tools pass it empty.
// No JSON form.
struct MediaCall {
  std::chrono::system_clock::time_point Deadline{};           // epoch: none
  std::function<void(const MediaProgress&)> Progress;         // may be empty
  base::Json ProviderOptions;                                 // may be null
};

// Usage a provider reports; unset fields are left out of the JSON form.
struct MediaUsage {
  std::optional<int64_t> InputTokens;   // "inputTokens", left out when unset
  std::optional<int64_t> OutputTokens;  // "outputTokens", left out when unset
  std::optional<double> CostUsd;        // "costUsd", left out when unset
  base::Json Raw;                       // "raw" (object), left out when null
  // The JSON form, members in field order.
  base::OrderedJson ToJson() const;
  // Reads the JSON form; an error names the member's path.
  static base::Result<MediaUsage> FromJson(const base::Json& j);
};

// One produced file.
struct MediaFile {
  std::string Type;      // "type": "image", "audio" or "file"
  std::string MimeType;  // "mimeType"
  std::string URL;       // "url", left out when empty
  std::string Path;      // "path": a local file, left out when empty
  std::string Data;      // "data": standard base64, left out when empty
  // The JSON form, members in field order.
  base::OrderedJson ToJson() const;
  // Reads the JSON form; an error names the member's path.
  static base::Result<MediaFile> FromJson(const base::Json& j);
};

// A provider's outcome.
struct MediaResult {
  std::vector<MediaFile> Files;      // "files"
  std::string Text;                  // "text", left out when empty
  std::string JobID;                 // "jobId", left out when empty
  std::string Status;                // "status"
  std::optional<MediaUsage> Usage;   // "usage", left out when unset
  std::string Style;                 // "style": source label, left out when empty; filled by the router when empty
  std::string Model;                 // "model", left out when empty
  bool hasText = false;              // set by the provider when Text is its answer (even empty); never in JSON
  // The JSON form, members in field order; hasText is private to the
  // provider and the router, so it is never written and never read.
  base::OrderedJson ToJson() const;
  // Reads the JSON form; an error names the member's path.
  static base::Result<MediaResult> FromJson(const base::Json& j);
};

// The router's error: its text is Message.
class MediaError : public base::ErrorDetail {
 public:
  MediaError(std::string message, std::string status, std::string jobID = {}, base::Error err = {});
  std::string Text() const override { return Message; }
  std::string Message;  // the error text
  std::string Status;   // "failed" or "unavailable"
  std::string JobID;    // provider job id, may be empty
  base::Error Err;      // wrapped error, may be empty
};

// The shared "media: unavailable" error: a provider returns it (or wraps
// it) to have the router try the next provider.
const base::Error& ErrMediaUnavailable();
// True when `err` is ErrMediaUnavailable, a MediaError with Status
// "unavailable", or wraps one of these.
bool isMediaUnavailable(const base::Error& err);

// A media provider. Verb operations take the call's context, the arguments
// (an object without null values) and the MediaCall.
class MediaClient {
 public:
  virtual ~MediaClient() = default;
  virtual base::Result<MediaResult> CloneVoice(const base::Context& ctx, const base::Json& args, const MediaCall& call) = 0;
  virtual base::Result<MediaResult> Image(const base::Context& ctx, const base::Json& args, const MediaCall& call) = 0;
  virtual base::Result<MediaResult> Music(const base::Context& ctx, const base::Json& args, const MediaCall& call) = 0;
  // Display name.
  virtual std::string Name() const = 0;
  virtual base::Result<MediaResult> Speech(const base::Context& ctx, const base::Json& args, const MediaCall& call) = 0;
  // Whether the provider offers `verb`.
  virtual bool Supports(const std::string& verb) const = 0;
  virtual base::Result<MediaResult> Talk(const base::Context& ctx, const base::Json& args, const MediaCall& call) = 0;
  virtual base::Result<MediaResult> Transcribe(const base::Context& ctx, const base::Json& args, const MediaCall& call) = 0;
  virtual base::Result<MediaResult> Video(const base::Context& ctx, const base::Json& args, const MediaCall& call) = 0;
};

// Optional second face of a provider: the arguments it accepts per verb.
// nullopt: use the verb table's arguments; an empty list counts as a list.
class MediaArgsProvider {
 public:
  virtual ~MediaArgsProvider() = default;
  virtual std::optional<std::vector<MediaArg>> Args(const std::string& verb) const = 0;
};

// The request that starts a verb's job.
struct MediaStart {
  std::string Method;  // "method": HTTP method, left out when empty
  std::string Path;    // "path": request path under the style's base URL
  // The JSON form, members in field order.
  base::OrderedJson ToJson() const;
  // Reads the JSON form; an error names the member's path.
  static base::Result<MediaStart> FromJson(const base::Json& j);
};

// How a started job is polled until it ends.
struct MediaPoll {
  std::string Method;              // "method": HTTP method, left out when empty
  std::string Path;                // "path": request path of one poll
  std::string StatusPath;          // "statusPath": where the job status is in a poll's answer
  std::vector<base::Json> Done;    // "done": status values that mean finished
  std::vector<base::Json> Failed;  // "failed": status values that mean failed
  std::string ErrorPath;           // "errorPath": where a failure's text is, left out when empty
  int64_t IntervalMs = 0;          // "intervalMs": time between polls, left out when 0
  int64_t TimeoutMs = 0;           // "timeoutMs": time polling may take, left out when 0
  // The JSON form, members in field order.
  base::OrderedJson ToJson() const;
  // Reads the JSON form; an error names the member's path.
  static base::Result<MediaPoll> FromJson(const base::Json& j);
};

// How a provider answers that a request failed inside a successful response.
struct MediaErrorEnvelope {
  std::string CodePath;             // "codePath": where the answer's code is
  std::vector<base::Json> OkValues;  // "okValues": code values that mean success
  std::string MessagePath;          // "messagePath": where the error text is, left out when empty
  // The JSON form, members in field order.
  base::OrderedJson ToJson() const;
  // Reads the JSON form; an error names the member's path.
  static base::Result<MediaErrorEnvelope> FromJson(const base::Json& j);
};

// One verb of a declarative provider.
struct MediaVerb {
  std::string Mode;                         // "mode": how the verb runs, in the style's words
  std::string Kind;                         // "kind": what the verb produces
  MediaStart Start;                         // "start": the request that starts it
  base::Json Defaults;                      // "defaults" (object): values sent unless given, left out when empty
  std::map<std::string, std::string> Args;  // "args": tool argument -> the provider's name for it
  std::vector<std::string> Required;        // "required": arguments the call must carry, left out when empty
  std::string IDPath;                       // "idPath": where the job id is in the start's answer, left out when empty
  std::optional<MediaPoll> Poll;            // "poll": how the job is polled, left out when unset
  std::string ResultPath;                   // "resultPath": where the outcome is in the final answer
  // The JSON form, members in field order.
  base::OrderedJson ToJson() const;
  // Reads the JSON form; an error names the member's path.
  static base::Result<MediaVerb> FromJson(const base::Json& j);
};

// How long-running jobs are waited for. No JSON form.
struct MediaLoop {
  int64_t IntervalMs = 0;                                // time between polls
  int64_t TimeoutMs = 0;                                 // time waiting may take
  std::function<void(const MediaProgress&)> OnProgress;  // told of each step, may be empty
};

// How produced files are collected. No JSON form.
struct MediaGather {
  std::string Name;           // name given to collected files
  std::string Mode;           // how files are collected
  std::string Dir;            // folder collected files go to
  int64_t MaxBytes = 0;       // size limit of one collected file
  std::optional<bool> Keep;   // whether collected files are kept; unset: the style decides
};

// Configuration of a declarative provider. No JSON form.
struct MediaConfig {
  std::string Model;                           // default model
  std::map<std::string, std::string> Models;   // verb -> model
  std::string Key;                             // API key of the provider (a secret), may be empty
  std::string URL;                             // provider URL, may be empty
  std::vector<std::string> Command;            // command line of a local provider program, may be empty
  MediaLoop Loop;                              // waiting for long-running jobs
  MediaGather Gather;                          // collecting produced files
  std::shared_ptr<base::HttpClient> HTTPClient;  // client for the provider's requests, may be null
};

// A provider described by data. The router reads its label, its
// command-line label and its models; carrying out the verbs belongs to the
// concrete style, which implements the MediaClient operations.
class MediaStyle : public MediaClient {
 public:
  std::string Label;                                // "name", left out when empty
  std::string CLI;                                  // command-line label; never written
  MediaConfig Config;                               // configuration; not written
  std::string BaseURL;                              // "baseUrl": where the provider's requests go
  std::map<std::string, std::string> Headers;       // "headers": sent with each request, left out when empty
  std::optional<MediaErrorEnvelope> ErrorEnvelope;  // "errorEnvelope", left out when unset
  std::map<std::string, MediaVerb> Verbs;           // "verbs": verb -> how it is carried out
  // Label, or "style" when it has none.
  std::string Name() const override { return Label.empty() ? "style" : Label; }
  // The JSON form of the style's data, members in field order (CLI and
  // Config are not part of it).
  base::OrderedJson ToJson() const;
  // Reads the JSON form into the style's data, leaving CLI and Config as
  // they are. On an error, which names the member's path, the style is left
  // unchanged.
  base::Error FromJson(const base::Json& j);
};

// One argument row of the verb table.
struct MediaArgSpec {
  std::string Name;         // argument name
  std::string Type;         // JSON Schema type
  std::string ItemType;     // item type, for "array" only
  bool Required = false;    // required in the table
  std::string Description;  // shown in the schema
};

// One row of the verb table.
struct MediaVerbSpec {
  std::string Verb;                // e.g. "image"
  std::string ToolName;            // e.g. "generate_image"
  std::string Description;         // tool description
  std::vector<MediaArgSpec> Args;  // in table order
};

// The seven verb rows, in table order.
const std::vector<MediaVerbSpec>& mediaVerbTable();
// The row of `verb`, or an empty row.
const MediaVerbSpec& mediaVerbSpecOf(const std::string& verb);

// What `route` gives back.
struct MediaRoute {
  MediaResult result;  // the provider's result (empty on error)
  std::string client;  // Name of the provider that answered or failed; empty when none
  base::Error err;     // empty on success
};

// The router.
class Media {
 public:
  // `env` reads local result files; null means the real file system.
  explicit Media(std::vector<std::shared_ptr<MediaClient>> clients, base::Env* env = nullptr);

  // One tool per verb some provider supports, in table order.
  std::vector<Tool> Tools() const;
  // The outcome of one call, as the tools answer it (never an error).
  ToolResult toolResult(const base::Context& ctx, const std::string& verb, const base::Json& args) const;
  // Routes one call through the providers.
  MediaRoute route(const base::Context& ctx, const std::string& verb, const base::Json& args,
                   const MediaCall& call) const;

  // Providers supporting `verb`, in order.
  std::vector<std::shared_ptr<MediaClient>> candidates(const std::string& verb) const;
  // "style" when every provider is a MediaStyle (also for none), else "client".
  std::string noun() const;

 private:
  std::vector<std::shared_ptr<MediaClient>> clients;  // order of preference
  base::Env* env;                                     // for local files
};

// The arguments `c` accepts for `verb`.
std::vector<MediaArg> clientArgs(const MediaClient& c, const std::string& verb);
// A required accepted argument the call lacks (table order first), or "".
std::string missingRequired(const std::vector<MediaArg>& accepted, const std::string& verb, const base::Json& args);
// Calls the provider's operation for `verb`.
base::Result<MediaResult> callMediaVerb(const base::Context& ctx, MediaClient& c, const std::string& verb,
                                        const base::Json& args, const MediaCall& call);
// The provider's source label: a style's CLI, else its Label, else "style";
// any other provider's Name.
std::string mediaSourceID(const MediaClient& c);

}  // namespace corvantix::toolkit
