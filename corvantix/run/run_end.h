// The end of a run: the files a run hands back (token counting per wire
// style is corvantix/wire/usage.h, included here for the loops).
//
// The run loops build their results through `endRun`, `endRunExhausted`,
// `timedOutRun` and `pendingRun` of clientCore (declared in
// corvantix/internal/client_core.h, defined in run_end.cc and pending.cc);
// those use the free function below, which the streaming loops share too.
//
// Thread-safety: free functions on their arguments only.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "corvantix/content.h"
#include "corvantix/records.h"
#include "corvantix/wire/usage.h"

namespace corvantix {

// The non-text parts of the executed calls, in call order then part order,
// each as a RunFile naming the call's tool and id.
std::vector<RunFile> runFiles(const std::vector<ToolCall>& calls);

}  // namespace corvantix
