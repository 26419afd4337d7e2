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
// Providers are the caller's code; this module is the router only.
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
#include "base/json/json.h"
#include "corvantix/tool.h"

namespace corvantix {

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
struct MediaCall {
  std::chrono::system_clock::time_point Deadline{};           // epoch: none
  std::function<void(const MediaProgress&)> Progress;         // may be empty
  base::Json ProviderOptions;                                 // may be null
};

// Usage a provider reports; unset fields are left out of the JSON form.
struct MediaUsage {
  std::optional<int64_t> InputTokens;   // "inputTokens"
  std::optional<int64_t> OutputTokens;  // "outputTokens"
  std::optional<double> CostUsd;        // "costUsd"
  base::Json Raw;                       // "raw" (object), left out when null
  base::OrderedJson ToJson() const;
};

// One produced file.
struct MediaFile {
  std::string Type;      // "type": "image", "audio" or "file"
  std::string MimeType;  // "mimeType"
  std::string URL;       // "url", may be empty
  std::string Path;      // "path": a local file, may be empty
  std::string Data;      // "data": standard base64, may be empty
};

// A provider's outcome.
struct MediaResult {
  std::vector<MediaFile> Files;      // "files"
  std::string Text;                  // "text"
  std::string JobID;                 // "jobId"
  std::string Status;                // "status"
  std::optional<MediaUsage> Usage;   // "usage"
  std::string Style;                 // "style": source label; filled by the router when empty
  std::string Model;                 // "model"
  bool hasText = false;              // set by the provider when Text is its answer (even empty)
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

// Configuration of a declarative provider as far as the router reads it.
struct MediaConfig {
  std::string Model;                          // default model
  std::map<std::string, std::string> Models;  // verb -> model
};

// A provider described by data. The router reads its label, its
// command-line label and its models; carrying out the verbs belongs to the
// concrete style, which implements the MediaClient operations.
class MediaStyle : public MediaClient {
 public:
  std::string Label;   // its name ("name")
  std::string CLI;     // command-line label; never written
  MediaConfig Config;  // models; not written
  // Label, or "style" when it has none.
  std::string Name() const override { return Label.empty() ? "style" : Label; }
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

}  // namespace corvantix
