// The end of a run: token counting per wire style and the files a run hands
// back.
//
// The run loops build their results through `endRun`, `endRunExhausted`,
// `timedOutRun` and `pendingRun` of Client (declared in client.h, defined
// in run_end.cc and pending.cc); those use the free functions below, which
// are also what the streaming loops share.
//
// Token numbers in a usage object are JSON numbers cut to whole numbers; a
// missing or non-numeric member counts 0; nothing happens without a usage
// object (null or not an object).
//
// Thread-safety: free functions on their arguments only.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "corvantix/content.h"
#include "corvantix/records.h"

namespace corvantix {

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

// The non-text parts of the executed calls, in call order then part order,
// each as a RunFile naming the call's tool and id.
std::vector<RunFile> runFiles(const std::vector<ToolCall>& calls);

}  // namespace corvantix
