#include "corvantix/wire/usage.h"

#include <cmath>

namespace corvantix {
namespace {

// A member as a whole number: integers as they are, floats cut toward zero,
// anything else (missing, text, null) 0.
int64_t whole(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!std::isfinite(d)) return 0;
    return static_cast<int64_t>(std::trunc(d));
  }
  return 0;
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
  u->PromptTokens += prompt;
  u->CompletionTokens += completion;
  if (isAnthropic(style)) {
    u->TotalTokens += prompt + completion;
    u->CacheReadTokens += whole(usage, "cache_read_input_tokens");
    u->CacheWriteTokens += whole(usage, "cache_creation_input_tokens");
    return;
  }
  auto details = usage.find("prompt_tokens_details");
  if (details != usage.end()) u->CacheReadTokens += whole(*details, "cached_tokens");
  int64_t total = whole(usage, "total_tokens");
  u->TotalTokens += total != 0 ? total : prompt + completion;
}

}  // namespace corvantix
