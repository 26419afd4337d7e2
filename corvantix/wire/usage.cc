#include "corvantix/wire/usage.h"

#include <cmath>
#include <limits>

namespace corvantix::inline wire {
namespace {

// A member as a whole number: integers as they are, floats cut toward zero
// (held to the range of int64), anything else (missing, text, null) 0.
int64_t whole(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!std::isfinite(d)) return 0;
    d = std::trunc(d);
    // 2^63 itself is past the range; the cast of anything outside it is undefined.
    if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

// Adds to a counter, held at the ends of int64 rather than overflowing (a
// service may report any number).
void add(int64_t& to, int64_t n) {
  if (__builtin_add_overflow(to, n, &to)) {
    to = n > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
}

int64_t sum(int64_t a, int64_t b) {
  add(a, b);
  return a;
}

bool isAnthropic(const ClientStyle& style) { return style == "anthropic"; }

}  // namespace

std::pair<int64_t, int64_t> perCall(const base::Json& usage, const ClientStyle& style) {
  if (!usage.is_object()) return {0, 0};
  if (isAnthropic(style)) return {whole(usage, "input_tokens"), whole(usage, "output_tokens")};
  return {whole(usage, "prompt_tokens"), whole(usage, "completion_tokens")};
}

void addUsage(Usage* u, const base::Json& usage, const ClientStyle& style) {
  if (u == nullptr || !usage.is_object()) return;
  auto [prompt, completion] = perCall(usage, style);
  add(u->PromptTokens, prompt);
  add(u->CompletionTokens, completion);
  if (isAnthropic(style)) {
    add(u->TotalTokens, sum(prompt, completion));
    add(u->CacheReadTokens, whole(usage, "cache_read_input_tokens"));
    add(u->CacheWriteTokens, whole(usage, "cache_creation_input_tokens"));
    return;
  }
  auto details = usage.find("prompt_tokens_details");
  if (details != usage.end()) add(u->CacheReadTokens, whole(*details, "cached_tokens"));
  int64_t total = whole(usage, "total_tokens");
  add(u->TotalTokens, total != 0 ? total : sum(prompt, completion));
}

}  // namespace corvantix::wire
