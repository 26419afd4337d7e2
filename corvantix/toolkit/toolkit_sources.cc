/*
 * Connects the toolkit to modules that are plugged in at run time: built-in tools, an MCP loader
 * and a provider of remote agent tools. Setters swap an entry of one mutex-guarded registry, and
 * the calling functions copy the entry out under the lock and run it after the lock is released. A
 * missing module gives an error, or an empty list from CreateBuiltinToolsWith. The rest reads
 * settings that come as structs, pointers or JSON, and converts the agent and server configs to
 * and from JSON.
 */
#include "corvantix/toolkit/toolkit_sources.h"

#include <mutex>

#include <fmt/format.h>

#include "base/json/record.h"
#include "base/strings.h"

namespace corvantix::inline toolkit {

namespace {

// The plugged-in modules.
struct Registry {
  std::mutex mu;                                          // guards the fields below
  std::shared_ptr<const BuiltinToolsProvider> builtins;  // null: not plugged in
  McpLoader mcp;                                          // empty: not plugged in
  AgentToolsFunc agents;                                  // empty: not plugged in
};

// Built on first use, so a module may plug itself in from a static initializer of another source
// file, whatever the initialization order.
Registry& registry() {
  static Registry r;
  return r;
}

// Returns a shared copy, which keeps the provider alive for the caller even if another thread
// replaces it meanwhile.
std::shared_ptr<const BuiltinToolsProvider> builtinProvider() {
  std::lock_guard<std::mutex> l(registry().mu);
  return registry().builtins;
}

// The per-tool switches of a setting.
std::map<std::string, bool> toolSwitches(const BuiltinsSetting& s) {
  if (const auto* c = std::get_if<BuiltinsConfig>(&s)) return c->Tools;
  if (const auto* p = std::get_if<const BuiltinsConfig*>(&s)) return *p != nullptr ? (*p)->Tools : std::map<std::string, bool>{};
  // Settings that carry no switches leave this map empty, which turns no tool off.
  std::map<std::string, bool> out;
  if (const auto* j = std::get_if<base::Json>(&s); j != nullptr && j->is_object()) {
    auto it = j->find("tools");
    if (it != j->end() && it->is_object()) {
      for (auto t = it->begin(); t != it->end(); ++t) {
        if (t->is_boolean()) out[t.key()] = t->get<bool>();
      }
    }
  }
  return out;
}

bool configOff(const BuiltinsConfig& c) {
  // Either field alone can switch the tools off: Disabled = true wins over Enabled = true, and
  // Enabled = false wins over Disabled = false. With both unset they are on.
  return (c.Disabled && *c.Disabled) || (c.Enabled && !*c.Enabled);
}

std::string str(const base::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::vector<std::string> strList(const base::Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    // One entry that is not a string empties the whole list: ["a", 1] gives {} and not {"a"}.
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

// ---- built-in tools ----

bool BuiltinsSettingIsNull(const BuiltinsSetting& s) {
  if (std::holds_alternative<std::monostate>(s)) return true;
  if (const auto* j = std::get_if<base::Json>(&s)) return j->is_null();
  if (const auto* p = std::get_if<const BuiltinsConfig*>(&s)) return *p == nullptr;
  return false;
}

bool BuiltinsEnabled(const BuiltinsSetting& s) {
  if (const auto* c = std::get_if<BuiltinsConfig>(&s)) return !configOff(*c);
  // A null pointer means no setting was given, which leaves the tools on, as does an empty
  // variant.
  if (const auto* p = std::get_if<const BuiltinsConfig*>(&s)) return *p == nullptr || !configOff(**p);
  // Follows the same rule as configOff for the JSON form, and also takes a bare true or false.
  // Values of other types, null included, count as on.
  if (const auto* j = std::get_if<base::Json>(&s)) {
    if (j->is_boolean()) return j->get<bool>();
    if (j->is_object()) {
      auto d = j->find("disabled");
      if (d != j->end() && d->is_boolean() && d->get<bool>()) return false;
      auto e = j->find("enabled");
      if (e != j->end() && e->is_boolean() && !e->get<bool>()) return false;
    }
  }
  return true;
}

std::shared_ptr<const BuiltinToolsProvider> SetBuiltinToolsProvider(std::shared_ptr<const BuiltinToolsProvider> p) {
  std::lock_guard<std::mutex> l(registry().mu);
  // After the swap `p` holds the former provider, which goes back to the caller, who can restore
  // it later. Its last reference is thus never dropped under the lock.
  std::swap(registry().builtins, p);
  return p;
}

const std::vector<std::string>& defaultBuiltinToolNames() {
  static const std::vector<std::string> names = {"bash", "read",     "write",       "edit",      "grep",
                                                 "glob", "webfetch", "question",    "apply_patch", "todowrite"};
  return names;
}

// Applies neither the on/off setting nor the per-tool switches itself, and treats a missing
// provider as no tools; SelectBuiltinsChecked does the filtering and reports the error.
std::vector<Tool> CreateBuiltinToolsWith(const BuiltinsSetting& setting) {
  std::shared_ptr<const BuiltinToolsProvider> p = builtinProvider();
  if (p == nullptr || !p->Create) return {};
  return p->Create(setting);
}

base::Result<std::vector<Tool>> SelectBuiltinsChecked(const BuiltinsSetting& setting) {
  // Comes before the provider check, so a setting that turns the tools off succeeds even where no
  // provider is plugged in.
  if (!BuiltinsEnabled(setting)) return std::vector<Tool>{};
  std::shared_ptr<const BuiltinToolsProvider> p = builtinProvider();
  if (p == nullptr || !p->Create) {
    return base::Error::New(
        "corvantix: built-in tools are not available in this build; set Builtins to false");
  }
  std::map<std::string, bool> switches = toolSwitches(setting);
  std::vector<Tool> kept;
  bool shell = false;
  for (Tool& t : p->Create(setting)) {
    auto sw = switches.find(t.Name);
    // Only an explicit false drops a tool: with {"bash": false, "read": true}, bash goes, and read
    // and every tool not mentioned stay.
    if (sw != switches.end() && !sw->second) continue;
    // Must read the name before the next line moves the tool away.
    shell = shell || t.Name == "bash";
    kept.push_back(std::move(t));
  }
  // The shell is looked up only if bash was kept, so switching bash off lets the other tools load
  // on a machine without a shell.
  if (shell) {
    BuiltinShell sh = p->Shell ? p->Shell(setting) : BuiltinShell{};
    if (!sh.found) {
      return base::Error::New(fmt::format(
          "no shell interpreter found (tried: {}); set Builtins.Shell, or disable the bash builtin with "
          "Builtins.Tools{{\"bash\": false}}",
          base::Join(sh.tried, ", ")));
    }
  }
  return kept;
}

// The flag tells a given 0 from a missing or non-numeric value, both of which return 0 as the
// number.
std::pair<double, bool> argNumber(const base::Json& args, std::string_view key) {
  if (!args.is_object()) return {0, false};
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_number()) return {0, false};
  return {it->get<double>(), true};
}

// ---- MCP ----

bool McpConfigIsNull(const McpConfig& cfg) {
  if (std::holds_alternative<std::monostate>(cfg)) return true;
  if (const auto* j = std::get_if<base::Json>(&cfg)) return j->is_null();
  if (const auto* r = std::get_if<std::shared_ptr<const mcp::McpConfigRecord>>(&cfg)) return *r == nullptr;
  return false;
}

// The pointer leads into `cfg` and is valid only while that object lives and keeps its JSON value.
const base::Json* McpConfigMap(const McpConfig& cfg) {
  const auto* j = std::get_if<base::Json>(&cfg);
  return j != nullptr && j->is_object() ? j : nullptr;
}

McpLoader SetMcpLoader(McpLoader loader) {
  std::lock_guard<std::mutex> l(registry().mu);
  std::swap(registry().mcp, loader);
  return loader;
}

base::Result<std::shared_ptr<McpSource>> LoadMcpWithOptions(const base::Context& ctx, const McpConfig& cfg,
                                                             const McpLoadOptions& opts) {
  // Copied out so that the loader runs without the registry lock; otherwise a slow load would hold
  // up every other registry user, and a loader that called back into the registry would deadlock.
  McpLoader loader;
  {
    std::lock_guard<std::mutex> l(registry().mu);
    loader = registry().mcp;
  }
  if (!loader) return base::Error::New("corvantix: MCP servers are not available in this build");
  return loader(ctx, cfg, opts);
}

// ---- A2A ----

base::OrderedJson AgentToJson(const Agent& a) {
  base::OrderedJson j = base::OrderedJson::object();
  j["card"] = a.Card;
  if (!a.Headers.empty()) j["headers"] = a.Headers;
  // Zero and empty fields are left out, so a missing key stands for the default; only the card is
  // always written.
  if (a.Timeout != 0) j["timeout"] = a.Timeout;
  if (a.PollEvery != 0) j["pollEvery"] = a.PollEvery;
  return j;
}

base::OrderedJson A2AConfigToJson(const A2AConfig& c) {
  base::OrderedJson j = base::OrderedJson::object();
  if (!c.Name.empty()) j["name"] = c.Name;
  if (!c.Description.empty()) j["description"] = c.Description;
  if (!c.Version.empty()) j["version"] = c.Version;
  if (!c.Provider.is_null()) j["provider"] = base::OrderedCopy(c.Provider);
  // Tests whether the list is set, not whether it has entries: an unset list writes no key, an
  // empty one writes [].
  if (c.Skills) j["skills"] = *c.Skills;
  if (!c.Store.is_null()) j["store"] = base::OrderedCopy(c.Store);
  return j;
}

A2AConfig A2AConfigFromJson(const base::Json& j) {
  A2AConfig c;
  if (!j.is_object()) return c;
  c.Name = str(j, "name");
  c.Description = str(j, "description");
  c.Version = str(j, "version");
  if (auto it = j.find("provider"); it != j.end() && it->is_object()) c.Provider = *it;
  // The array check keeps a missing or mistyped key unset. An array always sets the list, though
  // strList may return it empty.
  if (auto it = j.find("skills"); it != j.end() && it->is_array()) c.Skills = strList(j, "skills");
  // Takes any JSON type, unlike provider, which must be an object.
  if (auto it = j.find("store"); it != j.end()) c.Store = *it;
  return c;
}

base::OrderedJson MCPServeConfigToJson(const MCPServeConfig& c) {
  base::OrderedJson j = base::OrderedJson::object();
  if (!c.Name.empty()) j["name"] = c.Name;
  if (!c.Version.empty()) j["version"] = c.Version;
  if (c.Tools) j["tools"] = *c.Tools;
  return j;
}

MCPServeConfig MCPServeConfigFromJson(const base::Json& j) {
  MCPServeConfig c;
  if (!j.is_object()) return c;
  c.Name = str(j, "name");
  c.Version = str(j, "version");
  // As with the skills above, an empty array gives a set but empty list, which
  // MCPServeConfigToJson writes back as [].
  if (auto it = j.find("tools"); it != j.end() && it->is_array()) c.Tools = strList(j, "tools");
  return c;
}

AgentToolsFunc SetAgentToolsProvider(AgentToolsFunc f) {
  std::lock_guard<std::mutex> l(registry().mu);
  std::swap(registry().agents, f);
  return f;
}

base::Result<std::vector<Tool>> AgentTools(const base::Context& ctx, const Agent& agent) {
  // Same pattern as the MCP loader: the function is copied under the lock and called after it, so
  // a provider swapped in meanwhile serves only later calls.
  AgentToolsFunc f;
  {
    std::lock_guard<std::mutex> l(registry().mu);
    f = registry().agents;
  }
  if (!f) return base::Error::New("corvantix: remote agents are not available in this build");
  return f(ctx, agent);
}

}  // namespace corvantix::toolkit
