/*
 * Checks how a toolkit's tools are split into the tiers core, listed and deferred, and how a model
 * still reaches the ones it is not shown in full. buildPlan assigns the tiers within a token
 * budget and builds the two meta tools, tool_search and call_tool. ToolTierCache keeps a finished
 * plan until it is reset, and requestTools returns the core tools followed by the meta tools.
 * toolSearch and executeCall look at the live toolkit rather than the plan, so a tool can be found
 * and run whatever its tier.
 */
#include "corvantix/toolkit/tool_tiers.h"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvantix/toolkit.h"

namespace corvantix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The tool echoes its own name and its marshalled arguments, so a test can tell from the output
// which tool ran and with what. The name is copied into t.Name, not moved, because the lambda
// captures it afterwards.
Tool Make(std::string name, std::string desc, base::Json schema = nullptr) {
  Tool t;
  t.Name = name;
  t.Description = std::move(desc);
  t.Source = "native";
  t.InputSchema = std::move(schema);
  t.Execute = [name](const base::Json& args, const ToolContext*) -> base::Result<ToolResult> {
    ToolResult r;
    r.Output = name + " got " + base::Marshal(args);
    return r;
  };
  return t;
}

// Declaration sizes fixed per name, so budgets are easy to reason about.
std::function<int64_t(const base::Json&)> Costs(std::map<std::string, int64_t> costs) {
  // The lambda owns a copy of the map, so it stays valid after Costs returns. A name that is not
  // in the map costs 0 and cannot push a plan over its budget.
  return [costs](const base::Json& decl) {
    auto it = costs.find(decl.at("name").get<std::string>());
    return it == costs.end() ? 0 : it->second;
  };
}

// Only core declarations and the two meta tools count against the budget: 30 + 20 + 20 + 10 + 5 =
// 85. The listed e and the deferred d add nothing, which is why a budget of exactly 85 demotes no
// one. Over budget, core tools move to listed one at a time, least used first, then largest, then
// by name, until the rest fits.
TEST(BuildPlan, BudgetAndDemotionOrder) {
  std::vector<Tool> tools = {Make("a", "A"), Make("b", "B"), Make("c", "C"), Make("d", "D"), Make("e", "E")};
  auto costs = Costs({{"a", 30}, {"b", 20}, {"c", 20}, {"d", 5}, {"e", 7}, {"tool_search", 10}, {"call_tool", 5}});
  struct Case {
    const char* label;
    int64_t budget, window;
    std::map<std::string, int64_t> usage;
    std::vector<std::string> core, listed, deferred;
  };
  // With budget 60, dropping a leaves 55. With 40, b goes as well, ahead of c because they tie at
  // 20, leaving 35. If a has 5 uses, b and c go before it: 65 is still too much, 45 fits. A budget
  // of 16 holds just the meta tools' 15, while 10 does not, and then even the listed names sink to
  // deferred.
  std::vector<Case> cases = {
      {"no budget", 0, 0, {}, {"a", "b", "c"}, {"e"}, {"d"}},
      {"negative budget ignores the window", -5, 1200, {}, {"a", "b", "c"}, {"e"}, {"d"}},
      {"fits", 100, 0, {}, {"a", "b", "c"}, {"e"}, {"d"}},
      {"exactly fits", 85, 0, {}, {"a", "b", "c"}, {"e"}, {"d"}},
      {"largest first", 60, 0, {}, {"b", "c"}, {"a", "e"}, {"d"}},
      {"equal size: name first", 40, 0, {}, {"c"}, {"a", "b", "e"}, {"d"}},
      {"window / 20", 0, 1200, {}, {"b", "c"}, {"a", "e"}, {"d"}},
      {"lower usage first", 60, 0, {{"a", 5}}, {"a"}, {"b", "c", "e"}, {"d"}},
      {"only meta tools fit", 16, 0, {}, {}, {"a", "b", "c", "e"}, {"d"}},
      {"below the meta tools", 10, 0, {}, {}, {}, {"a", "b", "c", "d", "e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ToolTierOptions o;
    o.Core = {"c", "a", "b", "zz"};  // unknown names are ignored
    o.Deferred = {"d", "a"};         // a name in both lists is core
    // A budget of 0 falls back to a twentieth of the window, so 1200 gives 60; with both at 0
    // there is no limit. A negative budget switches the limit off even when a window is set.
    o.BudgetTokens = c.budget;
    o.ContextWindow = c.window;
    o.CountTokens = costs;
    std::map<std::string, int64_t> usage = c.usage;
    o.UsageCount = [usage](const std::string& n) {
      auto it = usage.find(n);
      return it == usage.end() ? 0 : it->second;
    };
    std::shared_ptr<const toolPlan> p = buildPlan(o, tools);
    EXPECT_EQ(p->core, c.core);
    EXPECT_EQ(p->listed, c.listed);
    EXPECT_EQ(p->defer_, c.deferred);
    // One entry for each of the five tools: the unknown "zz" and the two meta tools get no tier.
    EXPECT_EQ(p->tier.size(), 5u);
    for (const std::string& n : c.core) EXPECT_EQ(p->tier.at(n), "core");
    for (const std::string& n : c.deferred) EXPECT_EQ(p->tier.at(n), "deferred");
  }
}

// The plan is compared as exact text because the tool_search description is how the model learns
// about tools outside core. A listed tool shows its name and a shortened description, or the bare
// name when the description is empty; a deferred tool shows its name only; the core tool read_file
// is not mentioned.
TEST(BuildPlan, DefaultEstimateAndSearchDescription) {
  std::string long130(130, 'x');
  std::vector<Tool> tools = {
      Make("read_file", "Read a file.\nSecond line is hidden.", base::Json{{"type", "object"}}),
      Make("long", long130),
      Make("quiet", ""),
      Make("zip", "Zip files"),
  };
  ToolTierOptions o;
  o.Core = {"read_file"};
  o.Deferred = {"zip"};
  std::shared_ptr<const toolPlan> p = buildPlan(o, tools);
  EXPECT_EQ(p->search.Name, "tool_search");
  EXPECT_EQ(p->search.Source, "builtin");
  ASSERT_TRUE(p->search.Hints.has_value());
  EXPECT_TRUE(p->search.Hints->ReadOnly);
  EXPECT_EQ(p->search.Description,
            "Load the full schema of tools that are not shown in full, then call them by name (or with call_tool). "
            "Query by keywords, or \"select:a,b\" for exact names.\n\nAvailable tools:\n- long — " +
                std::string(120, 'x') + "…\n- quiet\n\nMore tools (name only): zip");
  EXPECT_EQ(base::Marshal(p->search.InputSchema),
            R"j({"additionalProperties":false,"properties":{"limit":{"description":"Maximum results for a keyword query (default 5)","type":"number"},"query":{"description":"Keywords, or select:name1,name2","type":"string"}},"required":["query"],"type":"object"})j");
  EXPECT_EQ(p->call.Name, "call_tool");
  EXPECT_EQ(p->call.Source, "builtin");
  EXPECT_FALSE(p->call.Hints.has_value());
  EXPECT_EQ(p->call.Description, "Call a tool loaded with tool_search, by name, with its arguments.");
  EXPECT_EQ(base::Marshal(p->call.InputSchema),
            R"({"additionalProperties":false,"properties":{"arguments":{"type":"object"},"name":{"type":"string"}},"required":["name"],"type":"object"})");

  // With the default estimate a tiny budget ends with names only.
  o.BudgetTokens = 1;
  p = buildPlan(o, tools);
  EXPECT_THAT(p->core, IsEmpty());
  EXPECT_THAT(p->listed, IsEmpty());
  // Deferred names come out sorted, not in registration order, where read_file was first.
  EXPECT_THAT(p->defer_, ElementsAre("long", "quiet", "read_file", "zip"));
  EXPECT_THAT(p->search.Description, ::testing::EndsWith("names.\n\nMore tools (name only): long, quiet, read_file, zip"));

  // (bytes of the JSON + 3) / 4
  EXPECT_EQ(defaultCountTokens(base::Json{{"a", 1}}), 2);  // {"a":1} is 7 bytes
  // The expected JSON is 49 bytes long, so the estimate is (49 + 3) / 4 = 13; adding 3 makes the
  // integer division round up.
  EXPECT_EQ(defaultCountTokens(toolDef(Make("n", "d"))),
            (static_cast<int64_t>(std::string(R"({"description":"d","inputSchema":null,"name":"n"})").size()) + 3) / 4);
}

// The limit is 120 bytes, not characters, and a cut does not split a UTF-8 sequence: é takes two
// bytes, so it is dropped whole and 119 letters remain before the ellipsis. Text of exactly 120
// bytes gets no ellipsis.
TEST(FirstLine, Cuts) {
  EXPECT_EQ(firstLine("one\ntwo"), "one");
  EXPECT_EQ(firstLine(std::string(120, 'a')), std::string(120, 'a'));
  EXPECT_EQ(firstLine(std::string(119, 'a') + "é"), std::string(119, 'a') + "…");  // é would end at byte 121
  EXPECT_EQ(firstLine(""), "");
}

// Null options mean tiers are off: requestTools then returns the registered tools as they are,
// without meta tools, and the cache reports no plan.
TEST(RequestTools, WithoutAndWithTiers) {
  Toolkit tk;
  tk.Register({Make("a", "A"), Make("b", "B"), Make("c", "C")});
  ToolTierCache cache;
  std::vector<std::string> names;
  for (const Tool& t : requestTools(nullptr, cache, &tk)) names.push_back(t.Name);
  EXPECT_THAT(names, ElementsAre("a", "b", "c"));
  EXPECT_FALSE(cache.ToolTierPlan(nullptr, &tk).has_value());
  EXPECT_FALSE(cache.ToolTierPlan(nullptr, nullptr).has_value());
  // Without tiers a call of tool_search is an ordinary, unknown call.
  base::Result<ToolResult> r = tk.executeCall(base::Background(), "tool_search", {{"query", "a"}}, "c1", nullptr);
  EXPECT_EQ(r->Output, "Unknown tool: tool_search");

  ToolTierOptions o;
  o.Core = {"b"};
  names.clear();
  for (const Tool& t : requestTools(&o, cache, &tk)) names.push_back(t.Name);
  // a and c are in neither option list, so they become listed and are left out of the request's
  // declarations.
  EXPECT_THAT(names, ElementsAre("b", "tool_search", "call_tool"));
  std::optional<std::map<std::string, ToolTier>> tiers = cache.ToolTierPlan(&o, &tk);
  ASSERT_TRUE(tiers.has_value());
  EXPECT_EQ(*tiers, (std::map<std::string, ToolTier>{{"a", "listed"}, {"b", "core"}, {"c", "listed"}}));
  // Comparing shared_ptr values compares addresses, so a plan rebuilt with equal content would
  // fail here.
  EXPECT_EQ(cache.plan(&o, &tk), cache.plan(&o, &tk));  // built once, then cached
}

// The cache outlives the first toolkit, so an entry recognised by address alone would hand the
// second toolkit a plan with a and b. Placement new into one buffer forces the address to repeat
// instead of leaving that to the allocator.
TEST(RequestTools, NewToolkitAtAReusedAddressGetsItsOwnPlan) {
  ToolTierCache cache;
  ToolTierOptions o;
  o.Core = {"a"};
  alignas(Toolkit) unsigned char storage[sizeof(Toolkit)];
  auto* first = new (storage) Toolkit();
  first->Register({Make("a", "A"), Make("b", "B")});
  ASSERT_NE(cache.plan(&o, first), nullptr);
  // The destructor must run by hand before the storage is reused, and again for the second toolkit
  // at the end, because the buffer is only raw bytes.
  first->~Toolkit();
  auto* second = new (storage) Toolkit();  // same address, other tools
  second->Register({Make("x", "X")});
  std::optional<std::map<std::string, ToolTier>> tiers = cache.ToolTierPlan(&o, second);
  ASSERT_TRUE(tiers.has_value());
  EXPECT_EQ(*tiers, (std::map<std::string, ToolTier>{{"x", "listed"}}));
  second->~Toolkit();
}

// A cached plan is frozen: a tool registered later stays out of the request, the search
// description and the tier map until ResetToolTiers, even though o.Core already names it.
TEST(RequestTools, ToolsRegisteredAfterThePlanAndCallTool) {
  Toolkit tk;
  tk.Register({Make("a", "A"), Make("b", "B")});
  ToolTierOptions o;
  o.Core = {"a", "late"};
  ToolTierCache cache;
  std::shared_ptr<const toolPlan> before = cache.plan(&o, &tk);
  tk.Register(Make("late", "Arrives later with a secret"));

  std::vector<std::string> names;
  for (const Tool& t : requestTools(&o, cache, &tk)) names.push_back(t.Name);
  EXPECT_THAT(names, ElementsAre("a", "tool_search", "call_tool"));
  EXPECT_THAT(before->search.Description, ::testing::Not(::testing::HasSubstr("late")));
  EXPECT_EQ(cache.ToolTierPlan(&o, &tk)->count("late"), 0u);

  // The keyword search and call_tool still reach it.
  ToolResult found = toolSearch(&tk, {{"query", "secret"}});
  EXPECT_EQ(found.Metadata, (base::Json{{"count", 1}, {"tools", {"late"}}}));
  // unwrapCallTool takes the target's name and arguments out of the call_tool arguments;
  // executeCall then runs it like a direct call, without consulting the plan.
  InnerCall inner = unwrapCallTool({{"name", "late"}, {"arguments", {{"x", 1}}}});
  base::Result<ToolResult> r = tk.executeCall(base::Background(), inner.name, inner.args, "c1", nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Output, "late got {\"x\":1}");

  // Each reset makes the next lookup build from the tools and options of that moment: first late
  // is in o.Core and becomes core, then it is in no list and becomes listed.
  cache.ResetToolTiers(&tk);
  EXPECT_EQ(cache.ToolTierPlan(&o, &tk)->at("late"), "core");
  o.Core = {"a"};
  cache.ResetToolTiers(&tk);
  EXPECT_EQ(cache.ToolTierPlan(&o, &tk)->at("late"), "listed");
}

// A tier decides what is declared, not what may run.
TEST(CallTool, ReachesADeferredTool) {
  Toolkit tk;
  tk.Register({Make("core_one", "C"), Make("hidden", "H")});
  ToolTierOptions o;
  o.Core = {"core_one"};
  o.Deferred = {"hidden"};
  ToolTierCache cache;
  EXPECT_EQ(cache.ToolTierPlan(&o, &tk)->at("hidden"), "deferred");
  struct Case {
    base::Json args;
    std::string name, out;
  };
  // Arguments that are not an object turn into {}, and a name that is not text turns into "",
  // which executeCall then reports as an unknown tool.
  std::vector<Case> cases = {
      {{{"name", "hidden"}, {"arguments", {{"q", "v"}}}}, "hidden", "hidden got {\"q\":\"v\"}"},
      {{{"name", "hidden"}, {"arguments", "not a map"}}, "hidden", "hidden got {}"},
      {{{"name", 5}}, "", "Unknown tool: "},
  };
  for (const Case& c : cases) {
    InnerCall inner = unwrapCallTool(c.args);
    EXPECT_EQ(inner.name, c.name);
    EXPECT_TRUE(inner.args.is_object());
    base::Result<ToolResult> r = tk.executeCall(base::Background(), inner.name, inner.args, "id", nullptr);
    EXPECT_EQ(r->Output, c.out);
  }
}

// grep and tool_search are registered ahead of f1 and also mention files, yet the expected lists
// contain neither of them.
TEST(ToolSearch, Queries) {
  Toolkit tk;
  tk.Register({
      Make("read_file", "Loads a FILE from disk", base::Json{{"type", "object"}}),
      Make("read", "Read <things> & more"),
      Make("write_file", "Writes a file"),
      Make("grep", "Search text in files"),
      Make("tool_search", "a file search of its own"),
      Make("f1", "file"), Make("f2", "file"), Make("f3", "file"), Make("f4", "file"),
  });
  struct Case {
    const char* label;
    base::Json args;
    bool isError;
    std::vector<std::string> loaded;  // names in order; empty: see output
    std::string output;               // checked when not empty
  };
  // A select query trims the names, keeps their order and repeats, and skips unknown ones as long
  // as at least one is known; if none is, the result is an error. Finding nothing by keyword is
  // not an error. The prefix must be lower case, so "Select:read" is treated as a keyword that
  // matches nothing. A fractional limit is cut down, 2.9 to 2.
  std::vector<Case> cases = {
      {"missing query", base::Json::object(), true, {}, "tool_search: query is required"},
      {"blank query", {{"query", "  "}}, true, {}, "tool_search: query is required"},
      {"query not text", {{"query", 3}}, true, {}, "tool_search: query is required"},
      {"select keeps order and repeats", {{"query", "select: write_file, read ,nope,read"}}, false,
       {"write_file", "read", "read"}, ""},
      {"select only unknown", {{"query", "select:nope, gone"}}, true, {}, "tool_search: no such tool: nope, gone"},
      {"select nothing", {{"query", "select:"}}, false, {}, "No matching tools."},
      {"select is case-sensitive", {{"query", "Select:read"}}, false, {}, "No matching tools."},
      {"scoring", {{"query", "Read FILE"}}, false, {"read_file", "read", "write_file", "f1", "f2"}, ""},
      {"limit 2.9", {{"query", "file"}, {"limit", 2.9}}, false, {"read_file", "write_file"}, ""},
      {"limit 0 means 5", {{"query", "file"}, {"limit", 0}}, false, {"read_file", "write_file", "f1", "f2", "f3"}, ""},
      {"limit as text means 5", {{"query", "file"}, {"limit", "3"}}, false,
       {"read_file", "write_file", "f1", "f2", "f3"}, ""},
      {"no match", {{"query", "zebra"}}, false, {}, "No matching tools."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ToolResult r = toolSearch(&tk, c.args);
    EXPECT_EQ(r.IsError, c.isError);
    if (!c.output.empty()) {
      EXPECT_EQ(r.Output, c.output);
    }
    // An empty result still carries a count of 0, but no "tools" key.
    if (!c.isError && c.loaded.empty()) {
      EXPECT_EQ(r.Metadata, (base::Json{{"count", 0}}));
    }
    if (!c.loaded.empty()) {
      EXPECT_EQ(r.Metadata["count"], c.loaded.size());
      EXPECT_EQ(r.Metadata["tools"], base::Json(c.loaded));
    }
  }
}

// Loaded tools are printed as indented JSON with sorted keys and with < and > escaped; a tool
// without a schema shows null rather than losing the key.
TEST(ToolSearch, OutputFormat) {
  Toolkit tk;
  tk.Register({Make("read", "Read <a> file", base::Json{{"type", "object"}, {"properties", base::Json::object()}}),
               Make("zip", "z")});
  ToolResult r = toolSearch(&tk, {{"query", "select:read,zip"}});
  EXPECT_EQ(r.Output,
            "Loaded tools (call by name, or with call_tool):\n"
            "[\n"
            "  {\n"
            "    \"description\": \"Read \\u003ca\\u003e file\",\n"
            "    \"inputSchema\": {\n"
            "      \"properties\": {},\n"
            "      \"type\": \"object\"\n"
            "    },\n"
            "    \"name\": \"read\"\n"
            "  },\n"
            "  {\n"
            "    \"description\": \"z\",\n"
            "    \"inputSchema\": null,\n"
            "    \"name\": \"zip\"\n"
            "  }\n"
            "]");
  EXPECT_FALSE(r.IsError);
  // A null toolkit holds nothing.
  EXPECT_EQ(toolSearch(nullptr, {{"query", "read"}}).Output, "No matching tools.");
}

}  // namespace
}  // namespace corvantix
