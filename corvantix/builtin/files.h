// Opening the files of the tools: with confinement the open itself stays
// beneath the base folder (a link swapped in after the path check cannot
// lead out), and only plain files are read or written (no FIFO, device or
// folder, which could block or do more than store bytes).
//
// Thread-safety: plain functions.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "corvantix/builtin/builtin.h"

namespace corvantix {

// The whole content of the plain file at `resolved` (a path ResolvePath gave).
base::Result<std::string> ReadPlainFile(const BuiltinEnv& env, const std::string& resolved);
// Writes `data` as the whole content of the file at `resolved`, in place:
// made with 0644 when missing, otherwise truncated (its bits stay).
base::Error WritePlainFile(const BuiltinEnv& env, const std::string& resolved, std::string_view data);

}  // namespace corvantix
