/*
 * Turns the state of a finishing run into its RunResult and its metrics. The normal, exhausted and
 * timed-out endings share one builder for messages, files, calls and usage, then differ in text,
 * status and limit. Metrics pass through one emitter that records them in the registry before
 * calling the client's callback. The normal and exhausted endings emit the run metric themselves,
 * while the timed-out one emits none, so its caller has to report the error first.
 */
#include "corvantix/run/run_end.h"

#include <chrono>
#include <string>

#include "corvantix/client.h"
#include "corvantix/internal/client_core.h"

namespace corvantix {

std::vector<RunFile> runFiles(const std::vector<ToolCall>& calls) {
  std::vector<RunFile> files;
  for (const ToolCall& c : calls) {
    for (const ContentPart& p : c.Parts) {
      if (p.Type == "text") continue;
      files.push_back(RunFile{p.Type, p.MimeType, p.URL, p.Data, p.Name, p.path, c.Name, c.callID});
    }
  }
  return files;
}

}  // namespace corvantix

// ---- clientCore: the ends of a run and its events ----

namespace corvantix {
namespace {

int64_t msSince(clientCore::Clock::time_point start) {
  // The cast drops fractions, so 1.9 ms is reported as 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(clientCore::Clock::now() - start).count();
}

// The "run" metric of a run that ends now.
MetricEvent runMetric(const std::string& model, clientCore::Clock::time_point start, int turns,
                      const std::vector<ToolCall>& calls, const Usage& usage) {
  MetricEvent ev;
  ev.Event = "run";
  ev.Model = model;
  ev.Ms = msSince(start);
  ev.Turns = turns;
  ev.ToolCalls = static_cast<int>(calls.size());
  ev.TotalTokens = static_cast<int>(usage.TotalTokens);
  return ev;
}

// The result of what a run did; the caller sets its text and how it ended.
RunResult ranResult(const std::string& model, std::vector<base::Json> messages, std::vector<ToolCall> calls,
                    int turns, const Usage& usage) {
  RunResult r;
  r.Messages = std::move(messages);
  // The files and the count are taken from `calls` before it is moved into the result; moving
  // first would leave both reading a moved-from list.
  r.Files = runFiles(calls);
  r.ToolCallCount = static_cast<int64_t>(calls.size());
  r.ToolCalls = std::move(calls);
  r.Turns = turns;
  r.Usage = usage;
  r.Model = model;
  return r;
}

}  // namespace

std::pair<base::Context, std::function<void()>> clientCore::withDeadline(const base::Context& ctx) const {
  if (opts.TimeoutMs > 0) return base::WithTimeout(ctx, std::chrono::milliseconds(opts.TimeoutMs));
  // Without a timeout the caller's context passes through with a release that does nothing, so
  // callers can call release in either case.
  return {ctx, [] {}};
}

bool clientCore::isRunTimeout(const base::Context& ctx, const base::Error& err) const {
  // The context is asked, not `err`: once the deadline has passed, whatever error the run stopped
  // on counts as a timeout. With TimeoutMs at 0 the answer is false even if a deadline set by the
  // caller expired.
  return opts.TimeoutMs > 0 && err && ctx.Err().Is(base::DeadlineExceeded());
}

RunResult clientCore::endRun(const std::string& model, Clock::time_point start, const std::string& text, int turns,
                         std::vector<base::Json> messages, std::vector<ToolCall> calls, const Usage& usage) const {
  // The metric counts `calls`, so it has to be emitted before the list is moved into the result.
  emit(runMetric(model, start, turns, calls, usage));

  RunResult r = ranResult(model, std::move(messages), std::move(calls), turns, usage);
  r.Text = text;
  r.Status = "done";
  return r;
}

RunResult clientCore::endRunExhausted(const std::string& model, Clock::time_point start, const std::string& text,
                                  int turns, std::vector<base::Json> messages, std::vector<ToolCall> calls,
                                  const Usage& usage) const {
  RunResult r = endRun(model, start, text, turns, std::move(messages), std::move(calls), usage);
  // A non-empty text keeps the "done" that endRun set; an empty one marks the run as stopped by
  // the turn limit.
  if (text.empty()) {
    r.Status = "incomplete";
    r.Limit = "maxTurns";
  }
  return r;
}

clientCore::RunOutcome clientCore::timedOutRun(const std::string& model, std::vector<base::Json> messages,
                                       std::vector<ToolCall> calls, int turns, const Usage& usage) const {
  RunResult r = ranResult(model, std::move(messages), std::move(calls), turns, usage);
  r.Status = "incomplete";
  r.Limit = "timeout";
  return {std::move(r), NewRunTimeoutError(opts.TimeoutMs)};
}

void clientCore::emit(const MetricEvent& ev) const {
  registry().record(ev);
  if (opts.OnMetric) opts.OnMetric(ev);
}

void clientCore::emitLLM(const std::string& model, const std::string& status, Clock::time_point start, int64_t prompt,
                     int64_t completion) const {
  MetricEvent ev;
  ev.Event = "llm";
  ev.Model = model;
  ev.Status = status;
  ev.Ms = msSince(start);
  ev.PromptTokens = static_cast<int>(prompt);
  ev.CompletionTokens = static_cast<int>(completion);
  emit(ev);
}

void clientCore::emitRunError(const std::string& model, Clock::time_point start, const std::vector<ToolCall>& calls,
                          int turns, const Usage& usage, const base::Error& err) const {
  // Turns, calls and tokens spent before the failure are still reported; the error text is what
  // sets this metric apart from a normal end.
  MetricEvent ev = runMetric(model, start, turns, calls, usage);
  ev.Error = err.message();
  emit(ev);
}

std::string Client::Metrics() const { return core_->registry().render(); }

}  // namespace corvantix
