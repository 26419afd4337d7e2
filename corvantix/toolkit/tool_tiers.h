// Tool tiers and tool search.
//
// With tool tiers on, a run declares only a few tools in full ("core"),
// names and one-line summaries of others inside the description of the
// `tool_search` meta tool ("listed"), and bare names of the rest
// ("deferred"); the model loads schemas with `tool_search` and calls any tool
// through `call_tool`. `buildPlan` tiers a toolkit's tools within a token
// budget, demoting core tools to listed and then listed tools to deferred
// until the declarations fit.
//
// The client owns one `ToolTierCache`; its methods ToolTierPlan,
// ResetToolTiers, requestTools and toolSearch forward to the functions
// here. A plan is built on first use of a toolkit and kept until reset, so
// tools registered later have no tier (they are still found by the keyword
// search and reached through call_tool). The cache keys plans by
// `Toolkit::id()`, which is never reused, so a new toolkit never inherits
// the plan of a destroyed one.
//
// Thread-safety: the cache has its own lock, held while a plan is looked up
// and built (so concurrent first uses build it once); a built plan never
// changes. toolSearch reads the toolkit through its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "corvantix/tool.h"
#include "corvantix/toolkit.h"

namespace corvantix::inline toolkit {

// The tool-tier setting; a null pointer to it switches tiers off.
struct ToolTierOptions {
  std::vector<std::string> Core;      // names always sent in full (unless demoted by the budget)
  std::vector<std::string> Deferred;  // names sent by name only
  int64_t BudgetTokens = 0;           // tokens for the tools part; 0: ContextWindow / 20
  int64_t ContextWindow = 0;          // the model's context size in tokens
  // How often a tool was used; empty counts every tool as 0.
  std::function<int64_t(const std::string& name)> UsageCount;
  // Token estimate of a declaration; empty uses defaultCountTokens.
  std::function<int64_t(const base::Json& decl)> CountTokens;
};

// "core", "listed" or "deferred".
using ToolTier = std::string;
inline constexpr const char* kTierCore = "core";
inline constexpr const char* kTierListed = "listed";
inline constexpr const char* kTierDeferred = "deferred";

// The plan of one toolkit.
struct toolPlan {
  std::map<std::string, ToolTier> tier;  // tool name -> tier
  std::vector<std::string> core;         // core names, sorted
  std::vector<std::string> listed;       // listed names, sorted
  std::vector<std::string> defer_;       // deferred names, sorted
  Tool search;                           // the tool_search meta tool
  Tool call;                             // the call_tool meta tool
};

// Tiers `tools` (registration order) under `opts`.
std::shared_ptr<const toolPlan> buildPlan(const ToolTierOptions& opts, const std::vector<Tool>& tools);

// Plans per toolkit, built on first use.
class ToolTierCache {
 public:
  // The toolkit's plan; null when tiers are off (`opts` null) or `tk` is null.
  std::shared_ptr<const toolPlan> plan(const ToolTierOptions* opts, const Toolkit* tk);
  // A copy of the plan's tiers; nullopt when tiers are off or `tk` is null.
  std::optional<std::map<std::string, ToolTier>> ToolTierPlan(const ToolTierOptions* opts, const Toolkit* tk);
  // Drops the toolkit's plan; the next use builds a new one.
  void ResetToolTiers(const Toolkit* tk);

 private:
  std::mutex mu;                                                   // guards plans
  std::map<uint64_t, std::shared_ptr<const toolPlan>> plans;  // by Toolkit::id()
};

// The tools a run declares: every tool without a plan; otherwise the plan's
// core tools that the toolkit holds, then tool_search and call_tool.
std::vector<Tool> requestTools(const ToolTierOptions* opts, ToolTierCache& cache, const Toolkit* tk);

// Answers one tool_search call ("query": keywords or "select:a,b";
// "limit": a number >= 1, default 5). Never an error of the call.
ToolResult toolSearch(const Toolkit* tk, const base::Json& args);

// The inner call of a call_tool call: "name" when a text (else empty) and
// "arguments" when an object (else {}).
struct InnerCall {
  std::string name;  // the tool to run
  base::Json args;   // its arguments, always an object
};
InnerCall unwrapCallTool(const base::Json& args);

// The text up to its first line feed, cut to at most 120 bytes at a
// character start with "…" appended when longer.
std::string firstLine(std::string_view text);
// (JSON length + 3) / 4; 0 when the value cannot be encoded.
int64_t defaultCountTokens(const base::Json& v);
// {"name", "description", "inputSchema"} of a tool.
base::Json toolDef(const Tool& t);

}  // namespace corvantix::toolkit
