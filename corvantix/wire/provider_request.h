// Provider requests: the error records, retry decisions and JSON helpers
// every model request of the library shares.
//
// The request operations themselves are members of clientCore
// (corvantix/internal/client_core.h, defined in provider_request.cc):
// finalizeBody completes a body,
// postJSONModels / llmFetchModels send it along the fallback chain, and
// llmFetchBudget retries one model's request with exponential back-off,
// honouring Retry-After, X-Should-Retry and the caller's OnError verdict.
//
// A non-2xx answer that is not retried further becomes a ProviderError whose
// body has identifying values removed (RedactProviderBody); for 401 and 403
// it holds none of the body.
//
// Thread-safety: no shared state; a toolsWire belongs to one run, and a
// toolDecls is immutable once made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "corvantix/provider.h"

namespace corvantix {
struct ClientOptions;
}  // namespace corvantix

namespace corvantix::inline wire {


// True for the fixed retryable statuses 429, 500, 502, 503, 504 and 529.
bool isFixedRetryableStatus(int status);

// Retry-After as a whole number of seconds below 2^31 (white space
// trimmed); false for any other form (a date, a fraction, a sign).
bool retryAfterSeconds(std::string_view value, int64_t* seconds);
// X-Should-Retry: "true" -> (true, ok), "false" -> (false, ok), else not ok.
bool shouldRetryHeader(std::string_view value, bool* retry);

// The error body as a ProviderError keeps it: "" for 401 and 403; else the
// trimmed body with the values of "user_id", "account_id", "org_id" and
// "organization" members (at any depth) replaced by "«redacted»".
std::string RedactProviderBody(int status, std::string_view body);

// The bytes as a JSON object; null when they are not valid JSON or no object.
base::Json decodeResponse(std::string_view bytes);
// Tool-call arguments: a JSON object text gives that object; anything else
// (empty, invalid, null, an array, a number) gives {}.
base::Json safeJSONArgs(std::string_view text);

// Whether a tool call's argument text is unusable: after trimming white
// space, "" is fine, and anything else must decode as a JSON object.
bool malformedArgs(std::string_view args);

// Body encoding: like base::Marshal, except that a top-level member set by
// toolsWire::apply or RawBodyMember (corvantix/provider.h) is written as
// its kept bytes.
std::string encodeBody(const base::Json& body);
// encodeBody of the object `body` in two pieces around the value of its
// member `key`: *head ends with the key and its colon, *tail holds the
// rest, so that *head + the value's JSON + *tail is the whole text.
void encodeBodyAround(const base::Json& body, std::string_view key, std::string* head, std::string* tail);

// Tool-call arguments read once: safeJSONArgs(text), with *malformed set
// as malformedArgs(text) says.
base::Json readArgs(std::string_view text, bool* malformed);

// The tool declarations of a run in a wire's form, with the two forms a
// request body takes them in. Made once per list and shared: by the runs
// of a client while its toolkit is unchanged (clientCore), and by the
// turns of a run.
struct toolDecls {
  std::vector<base::OrderedJson> list;  // the declarations, in order
  base::Json asBody;                    // the same list as a body holds it (objects key-sorted)
  std::string bytes;                    // its JSON, each declaration in its record order
};

// The declarations `list` with their two body forms.
std::shared_ptr<const toolDecls> makeToolDecls(std::vector<base::OrderedJson> list);

// The encoded tool declarations of one run, made once and reused. The body
// holds the declarations as a key-sorted list; the kept bytes are the
// declaration records in their own field order, so the tools go out alike
// on every road (plain, BeforeLLM, BodyTransform, prompt caching).
struct toolsWire {
  std::shared_ptr<const toolDecls> kept;  // the declarations last encoded; null: none yet

  // The encodings of `built` (the run's declarations, those a BeforeLLM
  // hook set included): the kept ones when they are of `built` itself or
  // of an equal list (key order counts: a hook may reorder keys), else
  // made now and kept.
  const toolDecls& of(const std::vector<base::OrderedJson>& built);

  // After finalizeBody: when the body's "tools" is a non-empty list equal
  // to `built`, replaces it by the kept encoding. A list the prompt cache,
  // BodyTransform or anything else changed goes out as it is.
  void apply(base::Json& body, const std::vector<base::OrderedJson>& built);
};

}  // namespace corvantix::wire
