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
// Thread-safety: no shared state; a toolsWire belongs to one run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "corvantix/provider.h"

namespace corvantix {

struct ClientOptions;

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

// The encoded tool declarations of one run, made once and reused. The body
// holds the declarations as a key-sorted map; the kept bytes are the
// declaration records in their own field order, so the tools go out alike
// on every road (plain, BeforeLLM, BodyTransform, prompt caching).
struct toolsWire {
  std::vector<base::OrderedJson> encoded;  // the declarations `bytes` encodes
  base::Json asBody;                       // the same as the body holds them
  std::string bytes;                       // their JSON, once encoded

  // After finalizeBody: when the body's "tools" is a non-empty list equal
  // to `built` (the run's declarations, those a BeforeLLM hook set
  // included), replaces it by the kept encoding, made again only when
  // `built` changed. A list the prompt cache, BodyTransform or anything else
  // changed goes out as it is.
  void apply(base::Json& body, const std::vector<base::OrderedJson>& built);
};

}  // namespace corvantix
