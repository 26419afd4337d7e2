#include "corvantix/run/run_end.h"

#include <cmath>
#include <chrono>
#include <string>

#include "corvantix/client.h"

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

// ---- Client: the ends of a run and its events ----

namespace corvantix {
namespace {

int64_t msSince(Client::Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Client::Clock::now() - start).count();
}

// The result of what a run did; the caller sets its text and how it ended.
RunResult ranResult(const std::string& model, std::vector<base::Json> messages, std::vector<ToolCall> calls,
                    int turns, const Usage& usage) {
  RunResult r;
  r.Messages = std::move(messages);
  r.Files = runFiles(calls);
  r.ToolCallCount = static_cast<int64_t>(calls.size());
  r.ToolCalls = std::move(calls);
  r.Turns = turns;
  r.Usage = usage;
  r.Model = model;
  return r;
}

}  // namespace

std::pair<base::Context, std::function<void()>> Client::withDeadline(const base::Context& ctx) const {
  if (opts.TimeoutMs > 0) return base::WithTimeout(ctx, std::chrono::milliseconds(opts.TimeoutMs));
  return {ctx, [] {}};
}

bool Client::isRunTimeout(const base::Context& ctx, const base::Error& err) const {
  return opts.TimeoutMs > 0 && err && ctx.Err().Is(base::DeadlineExceeded());
}

RunResult Client::endRun(const std::string& model, Clock::time_point start, const std::string& text, int turns,
                         std::vector<base::Json> messages, std::vector<ToolCall> calls, const Usage& usage) const {
  MetricEvent ev;
  ev.Event = "run";
  ev.Model = model;
  ev.Ms = msSince(start);
  ev.Turns = turns;
  ev.ToolCalls = static_cast<int>(calls.size());
  ev.TotalTokens = static_cast<int>(usage.TotalTokens);
  emit(ev);

  RunResult r = ranResult(model, std::move(messages), std::move(calls), turns, usage);
  r.Text = text;
  r.Status = "done";
  return r;
}

RunResult Client::endRunExhausted(const std::string& model, Clock::time_point start, const std::string& text,
                                  int turns, std::vector<base::Json> messages, std::vector<ToolCall> calls,
                                  const Usage& usage) const {
  RunResult r = endRun(model, start, text, turns, std::move(messages), std::move(calls), usage);
  if (text.empty()) {
    r.Status = "incomplete";
    r.Limit = "maxTurns";
  }
  return r;
}

Client::RunOutcome Client::timedOutRun(const std::string& model, std::vector<base::Json> messages,
                                       std::vector<ToolCall> calls, int turns, const Usage& usage) const {
  RunResult r = ranResult(model, std::move(messages), std::move(calls), turns, usage);
  r.Status = "incomplete";
  r.Limit = "timeout";
  return {std::move(r), NewRunTimeoutError(opts.TimeoutMs)};
}

void Client::emit(const MetricEvent& ev) const {
  registry().record(ev);
  if (opts.OnMetric) opts.OnMetric(ev);
}

void Client::emitLLM(const std::string& model, const std::string& status, Clock::time_point start, int64_t prompt,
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

void Client::emitRunError(const std::string& model, Clock::time_point start, const std::vector<ToolCall>& calls,
                          int turns, const Usage& usage, const base::Error& err) const {
  MetricEvent ev;
  ev.Event = "run";
  ev.Model = model;
  ev.Ms = msSince(start);
  ev.Turns = turns;
  ev.ToolCalls = static_cast<int>(calls.size());
  ev.TotalTokens = static_cast<int>(usage.TotalTokens);
  ev.Error = err.message();
  emit(ev);
}

std::string Client::Metrics() const { return registry().render(); }

}  // namespace corvantix
