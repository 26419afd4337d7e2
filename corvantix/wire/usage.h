// Token counting per wire style: what one response's usage object adds to
// a run's Usage and to its "llm" metric event.
//
// Token numbers in a usage object are JSON numbers cut to whole numbers; a
// missing or non-numeric member counts 0; nothing happens without a usage
// object (null or not an object).
//
// Thread-safety: free functions on their arguments only.
#pragma once

#include <cstdint>
#include <utility>

#include "base/json/json.h"
#include "corvantix/content.h"
#include "corvantix/records.h"

namespace corvantix::inline wire {

// The prompt and completion tokens of one response's usage object:
// "input_tokens"/"output_tokens" for the style "anthropic",
// "prompt_tokens"/"completion_tokens" for every other style.
std::pair<int64_t, int64_t> perCall(const base::Json& usage, const ClientStyle& style);

// Adds one response's usage to `u`. Anthropic: the two counts, their sum as
// total, "cache_read_input_tokens" and "cache_creation_input_tokens". Any
// other style: the two counts, "prompt_tokens_details"."cached_tokens" as
// cache reads, and "total_tokens" as total (the sum of the two when it is
// 0 or missing).
void addUsage(Usage* u, const base::Json& usage, const ClientStyle& style);

}  // namespace corvantix::wire
