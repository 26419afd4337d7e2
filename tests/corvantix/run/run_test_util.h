// Helpers shared by the run tests: client options pointed at the loopback
// stub, a metric recorder and small tool makers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "corvantix/client.h"
#include "corvantix/tool.h"
#include "tools/openai_stub/stub.h"

namespace corvantix::runtest {

// Every metric event a client emitted, safe to fill from several threads.
class Recorder {
 public:
  std::function<void(const MetricEvent&)> fn() {
    return [this](const MetricEvent& ev) {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(ev);
    };
  }
  std::vector<MetricEvent> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  std::vector<MetricEvent> of(const std::string& kind) const {
    std::vector<MetricEvent> out;
    for (const MetricEvent& e : events()) {
      if (e.Event == kind) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<MetricEvent> events_;
};

// Options for a client of the stub: model "m", key "local", no retries.
inline ClientOptions stubOptions(const openai_stub::OpenAIStub& stub) {
  ClientOptions o;
  o.BaseURL = stub.BaseURL();
  o.Model = "m";
  o.APIKey = "local";
  o.Retries = -1;
  return o;
}

// A tool running `fn` (arguments -> output text), with optional hints.
inline Tool fnTool(std::string name, std::function<std::string(const base::Json&)> fn,
                   std::optional<ToolHints> hints = std::nullopt) {
  Tool t = nativeToolTemplate();
  t.Name = std::move(name);
  t.Description = "test tool " + t.Name;
  t.InputSchema = {{"type", "object"}};
  t.Execute = [fn = std::move(fn)](const base::Json& args, const ToolContext*) -> base::Result<ToolResult> {
    ToolResult r;
    r.Output = fn(args);
    return r;
  };
  t.Hints = hints;
  return t;
}

// A tool whose Execute is given in full.
inline Tool rawTool(std::string name, ToolExecute exec, std::optional<ToolHints> hints = std::nullopt) {
  Tool t = nativeToolTemplate();
  t.Name = std::move(name);
  t.Description = "test tool " + t.Name;
  t.InputSchema = {{"type", "object"}};
  t.Execute = std::move(exec);
  t.Hints = hints;
  return t;
}

inline ToolHints readOnly() {
  ToolHints h;
  h.ReadOnly = true;
  return h;
}

// The "role" of a transcript message.
inline std::string roleOf(const base::Json& m) { return m.value("role", std::string()); }

}  // namespace corvantix::runtest
