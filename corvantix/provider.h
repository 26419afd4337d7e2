// What a caller of the agent library sees of provider requests: the option
// types of prompt caching and retry decisions, the notices a request gives
// while it retries or falls back, the errors a run can end with, and raw
// body members for a BodyTransform.
//
// The request machinery itself (body finishing, retries, fallback models)
// lives in corvantix/wire; these types are here so that client.h and its
// callers need nothing from there.
//
// Thread-safety: plain values and immutable error details.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"

namespace corvantix {

// What prompt caching asks for.
struct PromptCacheOptions {
  std::string Key;       // cache key on the OpenAI wire; empty: none
  bool LongTTL = false;  // Anthropic wire: one-hour cache life instead of the default
};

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
// Told about each retry before its delay.
using RetryNotice = std::function<void(const RetryNoticeInfo&)>;
// A move from one model to the next fallback model.
using FallbackNotice = std::function<void(const std::string& from, const std::string& to)>;

// A value for a top-level request body member (e.g. from a BodyTransform)
// that is sent as `json` byte for byte, keeping its member order:
//   body["tools"] = corvantix::RawBodyMember(declarationText);
// `json` must be valid JSON text.
base::Json RawBodyMember(std::string_view json);

// Library-internal: the prefix that marks a RawBodyMember string; the body
// encoder writes what follows it unquoted.
const std::string& rawBodyMarker();

}  // namespace corvantix
