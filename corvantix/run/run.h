// Run entry points and what code running inside a run can reach.
//
// `Run`, `RunWithHistory`, `RunParts` and `RunPartsWithHistory` of Client
// (client.h, defined in run.cc) all go through `runAny` of clientCore,
// which applies the run's deadline (TimeoutMs), attaches an empty file
// collection to the run's context, runs the loop (loop.h) over the wire of
// the client's style and then appends the collected files to the result
// (also when the run failed).
//
// Code running inside a run (a tool, a hook) reports extra files with
// `addAgentFile` on the context it was given; nothing in the library adds
// to the collection itself.
//
// Thread-safety: a file collection has its own lock, so any thread of the
// run may add to it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "corvantix/records.h"

namespace corvantix {

// The input of a relay resume run: a NUL byte, "corvantix:resume" and a
// NUL byte (18 bytes). A run given it appends no user message.
const std::string& resumeMarker();

// The context key of a run's file collection.
inline constexpr const char* agentFilesKey = "corvantix.agentFiles";

// The files collected during one run.
struct agentFiles {
  std::mutex mu;                // guards files
  std::vector<RunFile> files;   // in the order they were added
};

// The collection of the run `ctx` belongs to, or null outside a run.
std::shared_ptr<agentFiles> agentFilesOf(const base::Context& ctx);
// Adds `f` to the collection of the run `ctx` belongs to; false outside a run.
bool addAgentFile(const base::Context& ctx, RunFile f);
// Appends the files collected in `ctx`'s run to r->Files.
void withAgentFilesResult(const base::Context& ctx, RunResult* r);

}  // namespace corvantix
