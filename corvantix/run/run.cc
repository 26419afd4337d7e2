/*
 * Starts a run for the public client and gathers the files reported while it is in progress. The
 * text and part entry points converge on one function, which builds a context carrying the
 * deadline and a fresh shared collection, picks the wire by style and runs the loop. Code inside
 * the run finds that collection through the context, and its lock covers both adding and copying
 * out. The files are copied into the result before the deadline is released.
 */
#include "corvantix/run/run.h"

#include <any>
#include <utility>

#include "corvantix/client.h"
#include "corvantix/internal/client_core.h"
#include "corvantix/run/loop.h"
#include "corvantix/wire/anthropic_wire.h"
#include "corvantix/wire/openai_wire.h"

namespace corvantix {

const std::string& resumeMarker() {
  // The explicit length is needed because the literal begins with a NUL: a constructor that looks
  // for the terminator would yield an empty string.
  static const std::string m("\0corvantix:resume\0", 18);
  return m;
}

std::shared_ptr<agentFiles> agentFilesOf(const base::Context& ctx) {
  const std::any* v = ctx.Value(agentFilesKey);
  if (v == nullptr) return nullptr;
  // any_cast matches the exact stored type, so the value has to go in as a shared_ptr<agentFiles>,
  // as runAny does; another type reads as no collection.
  if (auto* p = std::any_cast<std::shared_ptr<agentFiles>>(v)) return *p;
  return nullptr;
}

bool addAgentFile(const base::Context& ctx, RunFile f) {
  std::shared_ptr<agentFiles> files = agentFilesOf(ctx);
  if (!files) return false;
  std::lock_guard<std::mutex> lock(files->mu);
  files->files.push_back(std::move(f));
  return true;
}

void withAgentFilesResult(const base::Context& ctx, RunResult* r) {
  std::shared_ptr<agentFiles> files = agentFilesOf(ctx);
  if (!files || r == nullptr) return;
  std::lock_guard<std::mutex> lock(files->mu);
  // These land behind the files that runFiles took from the tool calls, and they are copied, so
  // the collection keeps its own.
  r->Files.insert(r->Files.end(), files->files.begin(), files->files.end());
}

Client::RunOutcome Client::Run(const base::Context& ctx, const std::string& input, const Toolkit* tk) const {
  return core_->runAny(ctx, input, tk, {});
}

Client::RunOutcome Client::RunWithHistory(const base::Context& ctx, const std::string& input, const Toolkit* tk,
                                          const std::vector<base::Json>& history) const {
  return core_->runAny(ctx, input, tk, history);
}

Client::RunOutcome Client::RunParts(const base::Context& ctx, const std::vector<ContentPart>& parts,
                                    const Toolkit* tk) const {
  return RunPartsWithHistory(ctx, parts, tk, {});
}

Client::RunOutcome Client::RunPartsWithHistory(const base::Context& ctx, const std::vector<ContentPart>& parts,
                                               const Toolkit* tk, const std::vector<base::Json>& history) const {
  // Parts are checked before the run starts: the first invalid one returns its error with an empty
  // result, and no request is sent.
  for (const ContentPart& p : parts) {
    if (base::Error err = p.Validate(core_->options().MaxPartBytes)) return {RunResult{}, err};
  }
  return core_->runAny(ctx, parts, tk, history);
}

clientCore::RunOutcome clientCore::runAny(const base::Context& ctx, const RunInput& input, const Toolkit* tk,
                                  const std::vector<base::Json>& history) const {
  auto [dctx, release] = withDeadline(ctx);
  auto files = std::make_shared<agentFiles>();
  base::Context rctx = base::WithValue(dctx, agentFilesKey, files);
  RunOutcome out;
  if (opts.Style == kStyleAnthropic) {
    out = runLoop(rctx, anthropicWire(opts), nullptr, input, tk, history, nullptr);
  } else {
    out = runLoop(rctx, openAIWire(opts), nullptr, input, tk, history, nullptr);
  }
  withAgentFilesResult(rctx, &out.first);
  release();
  return out;
}

}  // namespace corvantix
