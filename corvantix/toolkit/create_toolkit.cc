/*
 * Assembles a toolkit from configuration and can later add a remote agent's tools to one.
 * CreateToolkit first loads or connects every source, then collects all tools in one candidate
 * list, checks that list and registers it last. Position in the list decides who keeps a contested
 * name, so the order of the appends is part of the behaviour. MCP connections are the resource to
 * give back: once they are loaded, an error has to leave through the local fail helper, which
 * closes them. AddAgent takes a shorter path, from target to agent to tools to Register.
 */
#include "corvantix/toolkit/create_toolkit.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>

#include "base/json/record.h"
#include "base/log.h"
#include "base/strings.h"

namespace corvantix::inline toolkit {

namespace {

// Go-style name of a value's type, for the unsupported-target message.
std::string typeName(const std::any& v) {
  if (!v.has_value()) return "<nil>";
  const std::type_info& t = v.type();
  if (t == typeid(int)) return "int";
  if (t == typeid(int64_t)) return "int64";
  // Where int32_t is the same type as int, the first test has already answered "int".
  if (t == typeid(int32_t)) return "int32";
  if (t == typeid(double)) return "float64";
  if (t == typeid(float)) return "float32";
  if (t == typeid(bool)) return "bool";
  if (t == typeid(std::nullptr_t)) return "<nil>";
  if (t == typeid(base::Json)) return "map[string]interface {}";
  if (t == typeid(const Agent*) || t == typeid(Agent*)) return "*corvantix.Agent";
  return t.name();
}

}  // namespace

AgentConfig AgentConfigFromJson(const base::Json& j) {
  // An entry of a settings file: names match exactly, and a setting of
  // another type (a fraction of a millisecond included) is left out.
  const base::RecordOptions lenient{.keys = base::KeyMatch::kExact, .ignore_mismatch = true};
  AgentConfig c;
  base::RecordReader rd(j, lenient);
  rd.String("card", &c.Card);
  base::Json headers;
  if (rd.Object("headers", &headers)) {
    for (auto h = headers.begin(); h != headers.end(); ++h) {
      std::string value;
      // Each value is read on its own, so one bad header does not cost the others: {"A":"1","B":2}
      // keeps only A.
      if (base::RecordReader(h.value(), lenient).String(&value)) c.Headers[h.key()] = std::move(value);
    }
  }
  rd.Int("timeout", &c.Timeout);
  rd.Int("pollEvery", &c.PollEvery);
  // Scratch for both flags, read only after Bool has reported success. A missing flag thus leaves
  // its optional unset, which CreateToolkit tells apart from false.
  bool b = false;
  if (rd.Bool("enabled", &b)) c.Enabled = b;
  if (rd.Bool("disabled", &b)) c.Disabled = b;
  return c;
}

std::map<std::string, bool> builtinToolNames() {
  std::map<std::string, bool> names;
  // Built with an unset setting rather than the caller's, so the names do not depend on what a
  // given toolkit switched off.
  std::vector<Tool> tools = CreateBuiltinToolsWith(BuiltinsSetting{});
  if (tools.empty()) {
    // No built-in module plugged in: guard the names it will bring.
    for (const std::string& n : defaultBuiltinToolNames()) names[n] = true;
    return names;
  }
  for (const Tool& t : tools) names[t.Name] = true;
  return names;
}

base::Error checkRelayCollisions(const std::vector<Tool>& tools) {
  std::map<std::string, bool> builtin = builtinToolNames();
  std::vector<std::string> hits;
  for (const Tool& t : tools) {
    if (t.Source == kSourceRelay && builtin.count(t.Name) != 0) hits.push_back(t.Name);
  }
  if (hits.empty()) return {};
  // Sorted so the message does not depend on source order: hits b and a are shown as [a b].
  std::sort(hits.begin(), hits.end());
  return base::Error::New(fmt::format(
      "corvantix: relay tool name collides with a built-in tool: [{}] — rename the relay tool (the guard "
      "applies even with builtins disabled, so a future builtin cannot capture a declaration-only tool)",
      base::Join(hits, " ")));
}

base::Result<std::shared_ptr<Toolkit>> CreateToolkit(const base::Context& ctx, const ToolkitOptions& opts) {
  // Null when the configuration offers no map to read, so each later use tests it first.
  const base::Json* mcpMap = McpConfigMap(opts.Mcp);

  // 1. MCP servers.
  std::shared_ptr<McpSource> mcp;
  if (!McpConfigIsNull(opts.Mcp)) {
    McpLoadOptions lo;
    lo.WaitFor = opts.WaitFor;
    lo.TokenStore = opts.TokenStore;
    lo.OpenURL = opts.OpenURL;
    lo.DisableTools = opts.DisableTools;
    base::Result<std::shared_ptr<McpSource>> loaded = LoadMcpWithOptions(ctx, opts.Mcp, lo);
    // Returns directly instead of through fail, because no source is held yet.
    if (!loaded.ok()) return loaded.error();
    mcp = *loaded;
    // From here on a non-null mcp means that MCP was configured, even if loading gave no source.
    if (mcp == nullptr) mcp = std::make_shared<McpSource>();
  }
  // A later failure must not leave the servers connected.
  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<Toolkit>> {
    if (mcp != nullptr && mcp->close) mcp->close();
    return err;
  };

  // 2-3. Skills.
  std::vector<std::string> dirs = opts.SkillDirs;
  if (mcp != nullptr) dirs.insert(dirs.end(), mcp->SkillDirs.begin(), mcp->SkillDirs.end());
  std::shared_ptr<SkillSource> skills;
  // A provider alone is enough to enter this block, even if it then fails or returns nothing;
  // loading goes on with the skills given directly.
  if (!dirs.empty() || !opts.Skills.empty() || opts.SkillProvider) {
    std::vector<SkillDef> defs = opts.Skills;
    if (opts.SkillProvider) {
      base::Result<std::vector<SkillDef>> more = opts.SkillProvider(ctx);
      if (more.ok()) {
        defs.insert(defs.end(), more->begin(), more->end());
      } else {
        base::Logf("[corvantix] skill provider failed: {}", more.error().message());
      }
    }
    std::map<std::string, bool> filter = opts.SkillsFilter;
    // emplace does nothing when the key exists: a filter entry x = true stays true although x is
    // also listed in DisableSkills.
    for (const std::string& name : opts.DisableSkills) filter.emplace(name, false);  // the filter's own value wins
    skills = LoadSkillsWith(dirs, defs, filter, opts.SkillFileLimit);
  }

  // 4. The toolkit.
  auto tk = std::make_shared<Toolkit>();
  if (mcp != nullptr) tk->setMcpSource(mcp);
  if (skills != nullptr) tk->setSkillSource(skills);

  // 5. Built-in tools.
  BuiltinsSetting builtinSetting = opts.Builtins;
  // The option outranks the configuration map; the map's "builtins" value is used only when the
  // option was left unset.
  if (BuiltinsSettingIsNull(builtinSetting) && mcpMap != nullptr && mcpMap->contains("builtins")) {
    builtinSetting = mcpMap->at("builtins");
  }
  base::Result<std::vector<Tool>> builtins = SelectBuiltinsChecked(builtinSetting);
  if (!builtins.ok()) return fail(builtins.error());

  // 6-7. Remote agents.
  std::vector<Agent> agents = opts.Agents;
  if (mcpMap != nullptr) {
    auto it = mcpMap->find("agents");
    if (it != mcpMap->end() && it->is_object()) {
      for (auto a = it->begin(); a != it->end(); ++a) {
        AgentConfig c = AgentConfigFromJson(*a);
        // An entry needs a card and no flag against it. With disabled true and enabled true it is
        // skipped, as either objection suffices; with neither flag set it is used.
        if (c.Card.empty() || (c.Disabled && *c.Disabled) || (c.Enabled && !*c.Enabled)) continue;
        agents.push_back(Agent{c.Card, c.Headers, c.Timeout, c.PollEvery});
      }
    }
  }
  std::vector<Tool> agentTools;
  for (const Agent& a : agents) {
    base::Result<std::vector<Tool>> ts = AgentTools(ctx, a);
    if (!ts.ok()) {
      base::Logf("[corvantix] A2A agent {} failed: {}", base::Quote(a.Card), ts.error().message());
      // Only this agent's tools are lost; the remaining agents are still asked.
      continue;
    }
    agentTools.insert(agentTools.end(), ts->begin(), ts->end());
  }

  // 8. Serving settings.
  if (mcpMap != nullptr) {
    if (auto it = mcpMap->find("a2a"); it != mcpMap->end()) {
      tk->setA2AConfig(std::make_shared<A2AConfig>(A2AConfigFromJson(*it)));
    }
    if (auto it = mcpMap->find("mcpServer"); it != mcpMap->end()) {
      tk->setMcpServerConfig(std::make_shared<MCPServeConfig>(MCPServeConfigFromJson(*it)));
    }
  }

  // 9-10. Candidates in source order.
  std::set<std::string> callerNames;
  // Collected ahead of the list because registration keeps the first name. Without this set, a
  // built-in tool, which comes earlier, would win over the caller's tool of the same name.
  for (const Tool& t : opts.Tools) callerNames.insert(t.Name);
  std::vector<Tool> cands;
  if (mcp != nullptr) cands.insert(cands.end(), mcp->Tools.begin(), mcp->Tools.end());
  if (skills != nullptr) cands.push_back(skills->Tool);
  for (const Tool& t : *builtins) {
    // Only built-in tools give way like this. A caller's tool named like an MCP, skill, agent or
    // media tool comes later in the list and is dropped by Register.
    if (callerNames.count(t.Name) == 0) cands.push_back(t);
  }
  cands.insert(cands.end(), agentTools.begin(), agentTools.end());
  if (opts.Media != nullptr) {
    std::vector<Tool> media = opts.Media->Tools();
    cands.insert(cands.end(), media.begin(), media.end());
  }
  cands.insert(cands.end(), opts.Tools.begin(), opts.Tools.end());

  // 11. The relay-name guard, before the disable list.
  if (base::Error err = checkRelayCollisions(cands)) return fail(err);

  // 12. Registration; Register logs and drops a repeated name.
  std::set<std::string> disabled(opts.DisableTools.begin(), opts.DisableTools.end());
  for (Tool& t : cands) {
    // Skipped before Register, so a disabled name is never held and causes no duplicate log line.
    if (disabled.count(t.Name) != 0) continue;
    // Moving is fine here because the candidates are not read again after this loop.
    tk->Register(std::move(t));
  }
  return tk;
}

base::Error AddAgent(Toolkit& tk, const base::Context& ctx, const std::any& target, const Agent* options) {
  Agent agent;
  // any_cast matches the exact stored type, so a std::string_view or a char* is not taken as a
  // URL. A null const char* also ends in the error branch.
  if (const Agent* a = std::any_cast<Agent>(&target)) {
    agent = *a;
  } else if (const std::string* s = std::any_cast<std::string>(&target)) {
    agent.Card = *s;
  } else if (const char* const* c = std::any_cast<const char*>(&target); c != nullptr && *c != nullptr) {
    agent.Card = *c;
  } else {
    return base::Error::New(fmt::format("addAgent: unsupported argument type {}", typeName(target)));
  }
  // An Agent target carries its own headers and limits, so options apply only to a bare URL.
  // Without options the agent keeps its defaults.
  if (std::any_cast<Agent>(&target) == nullptr && options != nullptr) {
    agent.Headers = options->Headers;
    agent.Timeout = options->Timeout;
    agent.PollEvery = options->PollEvery;
  }
  // Asked for before the registry is touched, so no toolkit lock is held while the agent is
  // queried.
  base::Result<std::vector<Tool>> tools = AgentTools(ctx, agent);
  if (!tools.ok()) return tools.error();
  // One call for the whole batch, so readers see none or all of the additions. Names already held
  // are logged and dropped, and the function still reports success.
  tk.Register(std::move(tools).value());
  return {};
}

}  // namespace corvantix::toolkit
