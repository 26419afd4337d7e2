/*
 * Counts events into labelled series and renders them as Prometheus text. A series is keyed by its
 * finished label text, so escaping and label order are settled when the key is built and rendering
 * only pastes the key between braces. Recording first tries the series of the latest like event,
 * and builds label texts and searches the maps only when the labels differ. One mutex covers the
 * maps, the remembered pointers and rendering.
 */
#include "corvantix/metrics.h"

#include <array>

#include <fmt/format.h>

#include "base/strings.h"

namespace corvantix {

namespace {

// Both members must state the same number: observe compares against bound, while renderHistogram
// prints label and so does not depend on how a double is formatted.
struct Bucket {
  double bound;       // upper bound in seconds
  const char* label;  // text of the le label
};

// Bucket bounds of every duration histogram, in ascending order.
static const std::array<Bucket, 10> kBuckets = {{
    {0.05, "0.05"},
    {0.1, "0.1"},
    {0.25, "0.25"},
    {0.5, "0.5"},
    {1, "1"},
    {2.5, "2.5"},
    {5, "5"},
    {10, "10"},
    {30, "30"},
    {60, "60"},
}};

const char* boolText(bool b) { return b ? "true" : "false"; }

// The sign is tested before the cast, because -1 cast directly would become 18446744073709551615.
uint64_t nonNegative(int n) { return n > 0 ? static_cast<uint64_t>(n) : 0; }

// Appends `v` escaped as a label value; runs with nothing to escape go in
// at once.
void appendEscaped(std::string& out, std::string_view v) {
  // Start of the run not yet copied. For a"b the quote at index 1 flushes a, appends the escaped
  // quote and moves this to 2; the append after the loop then adds b.
  size_t from = 0;
  for (size_t i = 0; i < v.size(); i++) {
    const char c = v[i];
    if (c != '\\' && c != '"' && c != '\n') continue;
    out.append(v.data() + from, i - from);
    out += c == '\\' ? "\\\\" : c == '"' ? "\\\"" : "\\n";
    from = i + 1;
  }
  out.append(v.data() + from, v.size() - from);
}

// Appends name="escaped value" (after a comma unless `out` is empty).
void appendLabel(std::string& out, std::string_view name, std::string_view value) {
  // The separator depends on what is already in the buffer, so a label text must start from an
  // empty string or from earlier labels, not from other text.
  if (!out.empty()) out += ',';
  out += name;
  out += "=\"";
  appendEscaped(out, value);
  out += '"';
}

}  // namespace

std::string escapeLabel(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  appendEscaped(out, v);
  return out;
}

std::string labelStr(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) appendLabel(out, name, value);
  return out;
}

std::unique_ptr<metricsRegistry> newMetricsRegistry() {
  return std::make_unique<metricsRegistry>();
}

// Counts are sized here, once, because observe and renderHistogram index them by bucket without a
// check. The returned pointer outlives later insertions, since the map holds a shared_ptr to the
// histogram and entries are not removed.
hist* metricsRegistry::series(histMap& m, const std::string& labels) {
  auto& h = m[labels];
  if (!h) {
    h = std::make_shared<hist>();
    h->counts.assign(kBuckets.size(), 0);
  }
  return h.get();
}

// Buckets are cumulative and their bounds inclusive: 300 ms is 0.3 s, which leaves the first three
// buckets alone and raises 0.5 and all above it. An observation of 70 s raises no bucket and shows
// only in count and sum.
void metricsRegistry::observe(hist& h, int64_t ms) {
  double secs = static_cast<double>(ms) / 1000.0;
  h.sum += secs;
  h.count++;
  for (size_t i = 0; i < kBuckets.size(); i++) {
    if (secs <= kBuckets[i].bound) h.counts[i]++;
  }
}

// A request whose status is not "ok" still counts as a request and in the duration, but adds no
// tokens.
void metricsRegistry::countLLM(const MetricEvent& ev, const llmLast& s) {
  ++*s.requests;
  if (ev.Status == "ok") {
    // Both series exist after the first successful request, even at 0.
    // A negative figure from a confused provider counts as 0 so that the
    // counter never wraps around.
    if (promptTokens == nullptr) {
      // Pointers to std::map values stay good when other keys are inserted, so these two are
      // looked up once per registry.
      promptTokens = &llmTokens[labelStr({{"type", "prompt"}})];
      completionTokens = &llmTokens[labelStr({{"type", "completion"}})];
    }
    *promptTokens += nonNegative(ev.PromptTokens);
    *completionTokens += nonNegative(ev.CompletionTokens);
  }
  observe(*s.duration, ev.Ms);
}

void metricsRegistry::record(const MetricEvent& ev) {
  // The label texts, when the series are not the latest ones, are made
  // before the lock is taken.
  if (ev.Event == "llm") {
    {
      std::lock_guard<std::mutex> lock(mu);
      // The null test is needed because an event with empty model and status would otherwise match
      // the initial lastLLM and dereference its null pointers.
      if (lastLLM.requests != nullptr && lastLLM.model == ev.Model && lastLLM.status == ev.Status) {
        countLLM(ev, lastLLM);
        return;
      }
    }
    std::string byModel;
    appendLabel(byModel, "model", ev.Model);
    // The copy keeps model ahead of status in the request key. Durations are keyed by byModel
    // alone, so successful and failed requests of a model share one histogram.
    std::string byStatus = byModel;
    appendLabel(byStatus, "status", ev.Status);
    // Another thread may have recorded between the two locks. That does no harm: the map lookups
    // find a series it created, and lastLLM is simply replaced.
    std::lock_guard<std::mutex> lock(mu);
    lastLLM = llmLast{ev.Model, ev.Status, &llmRequests[byStatus], series(llmDuration, byModel)};
    countLLM(ev, lastLLM);
  } else if (ev.Event == "tool") {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (lastTool.calls != nullptr && lastTool.tool == ev.Tool && lastTool.source == ev.Source &&
          lastTool.isError == ev.IsError && lastTool.pending == ev.Pending) {
        ++*lastTool.calls;
        observe(*lastTool.duration, ev.Ms);
        return;
      }
    }
    std::string byTool;
    appendLabel(byTool, "tool", ev.Tool);
    std::string all = byTool;
    appendLabel(all, "source", ev.Source);
    appendLabel(all, "is_error", boolText(ev.IsError));
    appendLabel(all, "pending", boolText(ev.Pending));
    std::lock_guard<std::mutex> lock(mu);
    // The values are matched by position, so their order must follow the fields of toolLast. The
    // call counter uses all four labels, the histogram only the tool.
    lastTool = toolLast{ev.Tool, ev.Source, ev.IsError, ev.Pending, &toolCalls[all], series(toolDuration, byTool)};
    ++*lastTool.calls;
    observe(*lastTool.duration, ev.Ms);
  } else if (ev.Event == "run") {
    // Only failed runs are counted; a run without error text returns before the lock is taken.
    if (ev.Error.empty()) return;
    std::string byModel;
    appendLabel(byModel, "model", ev.Model);
    std::lock_guard<std::mutex> lock(mu);
    runErrors[byModel]++;
  }
}

void metricsRegistry::renderCounter(std::vector<std::string>& lines, std::string_view name,
                                    std::string_view help,
                                    const std::map<std::string, uint64_t>& series) {
  // The HELP and TYPE lines are written even when no series exists yet.
  lines.push_back(fmt::format("# HELP {} {}", name, help));
  lines.push_back(fmt::format("# TYPE {} counter", name));
  // std::map orders its keys by byte value, which is the order required.
  for (const auto& [labels, value] : series) {
    if (labels.empty()) lines.push_back(fmt::format("{} {}", name, value));
    else lines.push_back(fmt::format("{}{{{}}} {}", name, labels, value));
  }
}

void metricsRegistry::renderHistogram(std::vector<std::string>& lines, std::string_view name,
                                      std::string_view help, const histMap& series) {
  lines.push_back(fmt::format("# HELP {} {}", name, help));
  lines.push_back(fmt::format("# TYPE {} histogram", name));
  for (const auto& [labels, h] : series) {
    // The trailing comma joins the series labels to le, as in model="m",le="0.05"; without labels,
    // le stands alone.
    std::string prefix = labels.empty() ? std::string() : labels + ",";
    for (size_t i = 0; i < kBuckets.size(); i++) {
      lines.push_back(fmt::format("{}_bucket{{{}le=\"{}\"}} {}", name, prefix, kBuckets[i].label,
                                  h->counts[i]));
    }
    // Taken from count rather than counts, because observations above the last bound are in no
    // finite bucket.
    lines.push_back(fmt::format("{}_bucket{{{}le=\"+Inf\"}} {}", name, prefix, h->count));
    std::string sum = base::FormatFloat(h->sum);
    if (labels.empty()) {
      lines.push_back(fmt::format("{}_sum {}", name, sum));
      lines.push_back(fmt::format("{}_count {}", name, h->count));
    } else {
      lines.push_back(fmt::format("{}_sum{{{}}} {}", name, labels, sum));
      lines.push_back(fmt::format("{}_count{{{}}} {}", name, labels, h->count));
    }
  }
}

std::string metricsRegistry::render() const {
  // Held for the whole rendering so that all series show the same moment; threads that record wait
  // meanwhile.
  std::lock_guard<std::mutex> lock(mu);
  std::vector<std::string> lines;
  renderCounter(lines, "corvantix_llm_requests_total", "Total LLM requests.", llmRequests);
  renderCounter(lines, "corvantix_llm_tokens_total", "Total tokens, by type.", llmTokens);
  renderHistogram(lines, "corvantix_llm_request_duration_seconds",
                  "LLM request duration in seconds.", llmDuration);
  renderCounter(lines, "corvantix_tool_calls_total", "Total tool calls.", toolCalls);
  renderHistogram(lines, "corvantix_tool_duration_seconds", "Tool execution duration in seconds.",
                  toolDuration);
  renderCounter(lines, "corvantix_run_errors_total", "Total run errors.", runErrors);
  return base::Join(lines, "\n") + "\n";
}

}  // namespace corvantix
