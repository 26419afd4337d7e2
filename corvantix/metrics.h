// Metric events and the registry that counts them.
//
// Every model request, tool call and run of a client emits one
// `MetricEvent`. The client's `metricsRegistry` records each event into four
// counters and two histograms and renders them in the Prometheus text
// exposition format:
//
//   corvantix_llm_requests_total{model,status}
//   corvantix_llm_tokens_total{type}
//   corvantix_llm_request_duration_seconds{model}   (histogram)
//   corvantix_tool_calls_total{tool,source,is_error,pending}
//   corvantix_tool_duration_seconds{tool}           (histogram)
//   corvantix_run_errors_total{model}
//
// Series are created on first use and never removed; counts only grow.
//
// Thread-safety: `record` and `render` of one registry may be called from
// any number of threads; each call is atomic with respect to the others.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvantix {

// One metric event: "llm" (a provider request), "tool" (a tool call) or
// "run" (a finished run). Fields an event does not use stay at zero.
struct MetricEvent {
  std::string Event;          // "llm", "tool" or "run"
  std::string Model;          // request model (llm) or the run's model (run)
  std::string Status;         // "ok" or "error" (llm)
  int64_t Ms = 0;             // elapsed whole milliseconds
  int PromptTokens = 0;       // prompt tokens of the response (llm, ok only)
  int CompletionTokens = 0;   // completion tokens of the response (llm, ok only)
  std::string Tool;           // tool name (tool)
  std::string Source;         // "custom" or "builtin" (tool)
  bool IsError = false;       // the tool result's error flag (tool)
  bool Pending = false;       // the tool result is pending (tool)
  int Turns = 0;              // turns begun (run)
  int ToolCalls = 0;          // executed tool calls (run)
  int TotalTokens = 0;        // the run's total tokens (run)
  std::string Error;          // error text of a failed run (run)
  std::string Warning;        // part of the record; not set by this library
  std::string Question;       // part of the record; not set by this library
  int Questions = 0;          // part of the record; not set by this library
  std::string QuestionsHash;  // part of the record; not set by this library
  bool Cached = false;        // part of the record; not set by this library
};

// One histogram series.
struct hist {
  std::vector<uint64_t> counts;  // cumulative count per bucket bound
  double sum = 0;                // seconds observed
  uint64_t count = 0;            // observations (the "+Inf" bucket)
};

// The counters and histograms of one client.
class metricsRegistry {
 public:
  metricsRegistry() = default;
  metricsRegistry(const metricsRegistry&) = delete;
  metricsRegistry& operator=(const metricsRegistry&) = delete;

  // Counts one event; events other than "llm", "tool" and "run" are ignored.
  void record(const MetricEvent& ev);
  // The Prometheus text of everything recorded so far, one newline after
  // the last line.
  std::string render() const;

 private:
  using histMap = std::map<std::string, std::shared_ptr<hist>>;
  static hist* series(histMap& m, const std::string& labels);
  static void observe(hist& h, int64_t ms);
  static void renderCounter(std::vector<std::string>& lines, std::string_view name,
                            std::string_view help,
                            const std::map<std::string, uint64_t>& series);
  static void renderHistogram(std::vector<std::string>& lines, std::string_view name,
                              std::string_view help, const histMap& series);

  // The series the latest "llm" and "tool" events counted into (series
  // are never removed, so the pointers stay good), for the next like event
  // to find them without making its label texts.
  struct llmLast {
    std::string model, status;
    uint64_t* requests = nullptr;  // null: none yet
    hist* duration = nullptr;
  };
  struct toolLast {
    std::string tool, source;
    bool isError = false, pending = false;
    uint64_t* calls = nullptr;  // null: none yet
    hist* duration = nullptr;
  };
  void countLLM(const MetricEvent& ev, const llmLast& s);  // with mu held

  mutable std::mutex mu;                        // guards every field below
  std::map<std::string, uint64_t> llmRequests;  // by model and status
  std::map<std::string, uint64_t> llmTokens;    // by type
  histMap llmDuration;                          // by model
  std::map<std::string, uint64_t> toolCalls;    // by tool, source, is_error, pending
  histMap toolDuration;                         // by tool
  std::map<std::string, uint64_t> runErrors;    // by model
  llmLast lastLLM;
  toolLast lastTool;
  uint64_t* promptTokens = nullptr;      // the two token series; null before the first "ok"
  uint64_t* completionTokens = nullptr;
};

// A new, empty registry.
std::unique_ptr<metricsRegistry> newMetricsRegistry();

// The label text of (name, value) pairs in the given order:
// name="escaped value" joined by ",", no blanks.
std::string labelStr(const std::vector<std::pair<std::string, std::string>>& pairs);

// `v` with backslashes doubled, double quotes escaped and newlines as \n.
std::string escapeLabel(std::string_view v);

}  // namespace corvantix
