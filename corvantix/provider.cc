/*
 * Builds the typed errors for failed provider answers and timed-out runs, and the marked strings
 * that carry raw JSON inside a body member.
 */
#include "corvantix/provider.h"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/context.h"

namespace corvantix {

ProviderError::ProviderError(int status, std::string body, std::string retryAfter)
    : Status(status), Body(std::move(body)), RetryAfter(std::move(retryAfter)) {}

std::string ProviderError::Text() const {
  if (Body.empty()) return fmt::format("LLM {}", Status);
  // The limit counts bytes: a body of 200 is shown whole, one of 201 is cut. Body itself keeps its
  // full length.
  if (Body.size() > 200) return fmt::format("LLM {}: {}…", Status, Body.substr(0, 200));
  return fmt::format("LLM {}: {}", Status, Body);
}

base::Error NewProviderError(int status, std::string body, std::string retryAfter) {
  return base::Error::Make<ProviderError>(status, std::move(body), std::move(retryAfter));
}

RunTimeoutError::RunTimeoutError(int timeoutMs) : TimeoutMs(timeoutMs) {}

std::string RunTimeoutError::Text() const { return fmt::format("run timeout after {}ms", TimeoutMs); }

base::Error NewRunTimeoutError(int timeoutMs) {
  // The typed detail sits in the inner error, with the deadline error as its cause.
  base::Error inner = base::Error::FromDetail(std::make_shared<RunTimeoutError>(timeoutMs), base::DeadlineExceeded());
  // The text is the timeout alone; the deadline error stays reachable by Is.
  return base::Error::WithCause(fmt::format("run timeout after {}ms", timeoutMs), inner);
}

const std::string& rawBodyMarker() {
  // The length is explicit because the text starts with a NUL, at which a plain C string
  // constructor would stop and give an empty marker.
  static const std::string m = std::string("\0corvantix:rawjson\0", 19);
  return m;
}

// The text is not parsed here; the result is an ordinary JSON string that only its prefix sets
// apart.
base::Json RawBodyMember(std::string_view json) {
  std::string text;
  text.reserve(rawBodyMarker().size() + json.size());
  text += rawBodyMarker();
  text += json;
  return text;
}

}  // namespace corvantix
