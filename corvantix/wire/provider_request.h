// Provider requests: the error records, retry decisions and JSON helpers
// every model request of the library shares.
//
// The request operations themselves are members of Client (client.h,
// defined in provider_request.cc): finalizeBody completes a body,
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

namespace corvantix {

class Client;

// What OnError is told about one failed attempt.
struct ErrorInfo {
  base::Error Err;         // the transport error; empty for an HTTP status
  int Status = 0;          // the HTTP status; 0 for a transport error
  int Attempt = 0;         // 0-based index of the attempt that failed
  bool Retryable = false;  // the library's own verdict
};

// The verdict of OnError: "retry" or "fail"; anything but "fail" retries.
using Tier = std::string;
inline constexpr const char* kTierRetry = "retry";
inline constexpr const char* kTierFail = "fail";

// A non-2xx provider answer. Text: "LLM <status>: <body>" with the body cut
// to 200 bytes and "…", or "LLM <status>" for an empty body.
class ProviderError : public base::ErrorDetail {
 public:
  ProviderError(int status, std::string body, std::string retryAfter);
  std::string Text() const override;

  int Status;              // HTTP status
  std::string Body;        // error body after RedactProviderBody
  std::string RetryAfter;  // the Retry-After header as sent
};
// A ProviderError as an Error.
base::Error NewProviderError(int status, std::string body, std::string retryAfter);

// The error of a run that hit its deadline: "run timeout after <ms>ms".
// It reports the context's deadline-exceeded error as its cause, so
// err.Is(base::DeadlineExceeded()) holds too.
class RunTimeoutError : public base::ErrorDetail {
 public:
  explicit RunTimeoutError(int timeoutMs);
  std::string Text() const override;

  int TimeoutMs;  // the run's TimeoutMs
};
// A RunTimeoutError as an Error.
base::Error NewRunTimeoutError(int timeoutMs);

// A retry about to be made (the streaming loops turn it into a "retry"
// stream event).
struct RetryNoticeInfo {
  int Attempt = 0;      // 1-based number of the retry about to be made
  int Max = 0;          // the retry budget
  int64_t DelayMs = 0;  // the delay about to be slept
  int Status = 0;       // the HTTP status; 0 for a transport error
  std::string Reason;   // "HTTP <status>" or "network"
};
using RetryNotice = std::function<void(const RetryNoticeInfo&)>;
// A move from one model to the next fallback model.
using FallbackNotice = std::function<void(const std::string& from, const std::string& to)>;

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

// Body encoding: like base::Marshal, except that a top-level member set by
// toolsWire::apply or RawBodyMember is written as its kept bytes.
std::string encodeBody(const base::Json& body);

// A value for a top-level request body member (e.g. from a BodyTransform)
// that is sent as `json` byte for byte, keeping its member order:
//   body["tools"] = corvantix::RawBodyMember(declarationText);
// `json` must be valid JSON text.
base::Json RawBodyMember(std::string_view json);

// The encoded tool declarations of one run, made once and reused.
struct toolsWire {
  const std::vector<base::OrderedJson>* decls = nullptr;  // the declarations the run built
  size_t size = 0;                                        // their count when encoded
  std::string bytes;                                      // their JSON, once encoded

  // After finalizeBody: when neither BodyTransform nor BeforeLLM is set and
  // the body's "tools" is the run's declaration list, replaces it by the
  // kept encoding (made on first use; an encoding failure leaves the body).
  void apply(const Client& c, base::Json& body, const std::vector<base::OrderedJson>& built);
};

}  // namespace corvantix
