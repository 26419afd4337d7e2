/*
 * Sorts a toolkit's tools into tiers under a token budget, builds the two meta tools that reach
 * the tools not sent in full, and answers their calls. A Builder holds the tier map, and its name
 * lists, meta tools and cost are all derived from that map, so each tier change is followed by a
 * rebuild. The cache keeps the finished plan, from which requestTools declares the core tools and
 * the meta tools. Searching reads the toolkit itself and not the plan, so it finds tools of every
 * tier.
 */
#include "corvantix/toolkit/tool_tiers.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/strings.h"
#include "corvantix/toolkit/toolkit_sources.h"

namespace corvantix::inline toolkit {

namespace {

constexpr const char* kSearchDescription =
    "Load the full schema of tools that are not shown in full, then call them by name (or with call_tool). "
    "Query by keywords, or \"select:a,b\" for exact names.";

const base::Json& searchSchema() {
  static const base::Json s = base::Json::parse(
      R"({"type":"object","properties":{"query":{"type":"string","description":"Keywords, or select:name1,name2"},)"
      R"j("limit":{"type":"number","description":"Maximum results for a keyword query (default 5)"}},)j"
      R"("required":["query"],"additionalProperties":false})");
  return s;
}

const base::Json& callSchema() {
  static const base::Json s = base::Json::parse(
      R"({"type":"object","properties":{"name":{"type":"string"},"arguments":{"type":"object"}},)"
      R"("required":["name"],"additionalProperties":false})");
  return s;
}

// The working state of one plan while it is built.
struct Builder {
  const ToolTierOptions& opts;
  // The pointers lead into the vector given to buildPlan and are good only while that call runs;
  // the finished plan keeps names and its own two meta tools, never these pointers.
  std::map<std::string, const Tool*> byName;  // first tool of each name
  toolPlan p;

  int64_t count(const base::Json& decl) const {
    return opts.CountTokens ? opts.CountTokens(decl) : defaultCountTokens(decl);
  }
  int64_t usage(const std::string& name) const { return opts.UsageCount ? opts.UsageCount(name) : 0; }

  // Derives the lists and both meta tools from p.tier. It must run after every tier change,
  // because cost() reads the results and the search description itself grows or shrinks with the
  // listed and deferred names.
  void rebuild() {
    p.core.clear();
    p.listed.clear();
    p.defer_.clear();
    for (const auto& [name, t] : p.tier) {  // the map is in name order
      if (t == kTierCore) {
        p.core.push_back(name);
      } else if (t == kTierListed) {
        p.listed.push_back(name);
      } else {
        p.defer_.push_back(name);
      }
    }
    std::string desc = kSearchDescription;
    if (!p.listed.empty()) {
      desc += "\n\nAvailable tools:";
      for (const std::string& n : p.listed) {
        desc += "\n- " + n;
        auto it = byName.find(n);
        // A tool whose description has an empty first line is listed by its bare name, without the
        // dash.
        std::string line = it != byName.end() ? firstLine(it->second->Description) : "";
        if (!line.empty()) desc += " — " + line;
      }
    }
    if (!p.defer_.empty()) desc += "\n\nMore tools (name only): " + base::Join(p.defer_, ", ");
    p.search = toolSearchTemplate();
    p.search.Description = desc;
    p.search.Hints = ToolHints{true, false, false};
    p.search.InputSchema = searchSchema();
    p.call = Tool{};
    p.call.Name = "call_tool";
    p.call.Description = "Call a tool loaded with tool_search, by name, with its arguments.";
    p.call.Source = kSourceBuiltin;
    p.call.InputSchema = callSchema();
  }

  // Counts just what a request declares: both meta tools and the core tools. Listed and deferred
  // tools weigh in through the text of the search description, so demotion trades a full schema
  // for a line, then a line for a name. Every name in p.core comes from byName, so at() finds it.
  int64_t cost() const {
    int64_t c = count(toolDef(p.search)) + count(toolDef(p.call));
    for (const std::string& n : p.core) c += count(toolDef(*byName.at(n)));
    return c;
  }

  // Names in demotion order: lower usage, then larger declaration, then name.
  std::vector<std::string> demotionOrder(std::vector<std::string> names) const {
    struct Key {
      std::string name;
      int64_t usage, size;
    };
    // Usage and size are taken once per name, before sorting, so the caller's callbacks never run
    // inside the comparison. With (usage, size) pairs (0, 100), (5, 900) and (0, 300), the order
    // is (0, 300), (0, 100), (5, 900).
    std::vector<Key> keys;
    for (std::string& n : names) keys.push_back(Key{n, usage(n), count(toolDef(*byName.at(n)))});
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
      if (a.usage != b.usage) return a.usage < b.usage;
      if (a.size != b.size) return a.size > b.size;
      return a.name < b.name;
    });
    std::vector<std::string> out;
    for (Key& k : keys) out.push_back(std::move(k.name));
    return out;
  }

  void demote(const std::vector<std::string>& from, const char* to, int64_t budget) {
    // `from` is p.core or p.listed, which rebuild() clears and refills; the loop is safe because
    // demotionOrder works on a copy and returns a list of its own.
    for (const std::string& n : demotionOrder(from)) {
      // Checked before each step, so no more tools are demoted than needed. If the names run out
      // first, the plan stays over budget.
      if (budget >= cost()) return;
      p.tier[n] = to;
      rebuild();
    }
  }
};

ToolResult errorResult(std::string text) {
  ToolResult r;
  r.Output = std::move(text);
  r.IsError = true;
  return r;
}

}  // namespace

std::string firstLine(std::string_view text) {
  size_t nl = text.find('\n');
  std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
  if (line.size() <= 120) return std::string(line);
  // The line is longer than 120 bytes here, so line[120] exists. The loop steps back over UTF-8
  // continuation bytes (10xxxxxx): for a three-byte character at bytes 119 to 121, cut goes from
  // 120 to 119 and the whole character is dropped.
  size_t cut = 120;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) cut--;
  return std::string(line.substr(0, cut)) + "…";
}

int64_t defaultCountTokens(const base::Json& v) {
  std::string s = base::Marshal(v);
  // Adding 3 rounds the division up: 8 bytes give 2 tokens, 9 bytes give 3.
  return (static_cast<int64_t>(s.size()) + 3) / 4;
}

base::Json toolDef(const Tool& t) {
  return base::Json{{"name", t.Name}, {"description", t.Description}, {"inputSchema", t.InputSchema}};
}

std::shared_ptr<const toolPlan> buildPlan(const ToolTierOptions& opts, const std::vector<Tool>& tools) {
  Builder b{opts, {}, {}};
  for (const Tool& t : tools) {
    // emplace refuses a name already present, so the first tool registered under a name wins.
    if (b.byName.emplace(t.Name, &t).second) b.p.tier[t.Name] = kTierListed;
  }
  for (const std::string& n : opts.Deferred) {
    if (b.byName.count(n) != 0) b.p.tier[n] = kTierDeferred;
  }
  // Runs after the Deferred loop, so a name in both settings ends up core. Names the toolkit lacks
  // are skipped, since cost() needs a tool behind each core name.
  for (const std::string& n : opts.Core) {
    if (b.byName.count(n) != 0) b.p.tier[n] = kTierCore;
  }
  b.rebuild();
  int64_t budget = opts.BudgetTokens;
  // A window of 200000 tokens gives a budget of 10000. If the budget is still 0 or is negative,
  // nothing is demoted.
  if (budget == 0 && opts.ContextWindow > 0) budget = opts.ContextWindow / 20;
  if (budget > 0) {
    b.demote(b.p.core, kTierListed, budget);
    // The first pass has refreshed p.listed, so core tools just demoted can drop further here. If
    // the plan already fits, this pass stops at its first check.
    b.demote(b.p.listed, kTierDeferred, budget);
  }
  return std::make_shared<const toolPlan>(std::move(b.p));
}

std::shared_ptr<const toolPlan> ToolTierCache::plan(const ToolTierOptions* opts, const Toolkit* tk) {
  if (opts == nullptr || tk == nullptr) return nullptr;
  // Held through buildPlan, which runs the UsageCount and CountTokens callbacks; these must not
  // call back into this cache, or they would block on the same mutex.
  std::lock_guard<std::mutex> l(mu);
  auto it = plans.find(tk->id());
  // A cached plan is returned whatever `opts` now holds; changed options take effect only after
  // ResetToolTiers.
  if (it != plans.end()) return it->second;
  std::shared_ptr<const toolPlan> p = buildPlan(*opts, tk->Tools());
  plans[tk->id()] = p;
  return p;
}

std::optional<std::map<std::string, ToolTier>> ToolTierCache::ToolTierPlan(const ToolTierOptions* opts,
                                                                          const Toolkit* tk) {
  std::shared_ptr<const toolPlan> p = plan(opts, tk);
  if (p == nullptr) return std::nullopt;
  return p->tier;
}

void ToolTierCache::ResetToolTiers(const Toolkit* tk) {
  if (tk == nullptr) return;
  std::lock_guard<std::mutex> l(mu);
  // Drops only the cache's reference; a caller still holding the plan can go on using it.
  plans.erase(tk->id());
}

std::vector<Tool> requestTools(const ToolTierOptions* opts, ToolTierCache& cache, const Toolkit* tk) {
  std::shared_ptr<const toolPlan> p = cache.plan(opts, tk);
  if (p == nullptr) return Tools(tk);
  std::vector<Tool> out;
  for (const std::string& n : p->core) {
    // Looked up anew on each request, so a core tool that has left the toolkit since the plan was
    // built is left out.
    if (std::optional<Tool> t = Get(tk, n)) out.push_back(std::move(*t));
  }
  out.push_back(p->search);
  out.push_back(p->call);
  return out;
}

ToolResult toolSearch(const Toolkit* tk, const base::Json& args) {
  std::string query;
  if (args.is_object()) {
    auto it = args.find("query");
    if (it != args.end() && it->is_string()) query = std::string(base::TrimSpace(it->get<std::string>()));
  }
  if (query.empty()) return errorResult("tool_search: query is required");

  std::vector<Tool> loaded;
  constexpr std::string_view kSelect = "select:";
  if (query.compare(0, kSelect.size(), kSelect) == 0) {
    std::vector<std::string> missing;
    // Tells a selection without names, such as "select:,", from one whose names are all unknown:
    // the first ends in "No matching tools.", the second in an error.
    bool named = false;
    for (const std::string& part : base::Split(query.substr(kSelect.size()), ",")) {
      std::string name(base::TrimSpace(part));
      if (name.empty()) continue;
      named = true;
      if (std::optional<Tool> t = Get(tk, name)) {
        loaded.push_back(std::move(*t));
      } else {
        missing.push_back(name);
      }
    }
    if (named && loaded.empty()) return errorResult("tool_search: no such tool: " + base::Join(missing, ", "));
  } else {
    std::vector<std::string> words = base::Fields(base::ToLowerUtf8(query));
    struct Hit {
      int score;
      Tool tool;
    };
    std::vector<Hit> hits;
    for (Tool& t : Tools(tk)) {
      if (t.Name == "tool_search" || t.Name == "call_tool") continue;
      std::string name = base::ToLowerUtf8(t.Name), desc = base::ToLowerUtf8(t.Description);
      int score = 0;
      for (const std::string& w : words) {
        // Each word adds 3 for a match in the name and 1 for one in the description. For "read
        // file", a tool "read" described as "Read a file" scores 3 + 1 + 1 = 5, and "write" with
        // "Write a file" scores 1.
        if (name.find(w) != std::string::npos) score += 3;
        if (desc.find(w) != std::string::npos) score += 1;
      }
      if (score > 0) hits.push_back(Hit{score, std::move(t)});
    }
    std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
      if (a.score != b.score) return a.score > b.score;
      return a.tool.Name < b.tool.Name;
    });
    size_t limit = 5;
    auto [n, ok] = argNumber(args, "limit");
    // Rounds down, so 2.7 gives 2, while a limit below 1 keeps the default of 5. The cap comes
    // before the cast because converting a double too large for size_t is undefined.
    if (ok && n >= 1) limit = n >= 1e9 ? static_cast<size_t>(1e9) : static_cast<size_t>(std::floor(n));
    for (size_t i = 0; i < hits.size() && i < limit; i++) loaded.push_back(std::move(hits[i].tool));
  }

  ToolResult r;
  if (loaded.empty()) {
    r.Output = "No matching tools.";
    r.Metadata = base::Json{{"count", 0}};
    return r;
  }
  base::Json defs = base::Json::array();
  base::Json names = base::Json::array();
  for (const Tool& t : loaded) {
    defs.push_back(toolDef(t));
    names.push_back(t.Name);
  }
  base::MarshalOptions mo;
  mo.indent = 2;
  r.Output = "Loaded tools (call by name, or with call_tool):\n" + base::Marshal(defs, mo);
  r.Metadata = base::Json{{"count", loaded.size()}, {"tools", std::move(names)}};
  return r;
}

InnerCall unwrapCallTool(const base::Json& args) {
  // The defaults are set first, so arguments of a wrong type leave an empty name or {} in place,
  // and the caller can rely on args being an object.
  InnerCall c{"", base::Json::object()};
  if (!args.is_object()) return c;
  auto n = args.find("name");
  if (n != args.end() && n->is_string()) c.name = n->get<std::string>();
  auto a = args.find("arguments");
  if (a != args.end() && a->is_object()) c.args = *a;
  return c;
}

}  // namespace corvantix::toolkit
