// Creating a toolkit from its sources.
//
// `CreateToolkit` gathers tools from up to six sources and registers them in
// this order: MCP servers, the skill tool, the built-in tools, remote
// agents, media tools, the caller's own tools. First name wins, except that a
// caller's tool displaces the built-in tool of the same name. Names in
// `DisableTools` are never registered. Before anything is registered, a
// relay tool (Source "relay") named like a built-in tool fails the call,
// even with the built-in tools switched off, so a later built-in tool can
// never capture a declaration-only tool.
//
// A failing skill provider or remote agent is logged and skipped; an MCP
// loading error, the built-in selection's error and a relay-name collision
// fail the call with no toolkit.
//
// Thread-safety: CreateToolkit builds a toolkit no one else sees yet;
// AddAgent registers under the toolkit's own lock.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "corvantix/toolkit/media.h"
#include "corvantix/skill.h"
#include "corvantix/tool.h"
#include "corvantix/toolkit.h"
#include "corvantix/toolkit/toolkit_sources.h"

namespace corvantix::inline toolkit {

// The options of CreateToolkit.
struct ToolkitOptions {
  // MCP configuration; none: no MCP servers. As a string-keyed map its keys
  // "builtins", "agents", "a2a" and "mcpServer" are read too.
  McpConfig Mcp;
  std::vector<std::string> SkillDirs;  // folders searched for SKILL.md files
  std::vector<SkillDef> Skills;        // skills given directly
  // More skills, asked for once per call; may be empty.
  std::function<base::Result<std::vector<SkillDef>>(const base::Context&)> SkillProvider;
  std::map<std::string, bool> SkillsFilter;  // allow or deny list of skills
  int SkillFileLimit = 0;                    // files the skill tool lists
  std::vector<std::string> DisableTools;     // names never registered; also given to MCP loading
  std::vector<std::string> DisableSkills;    // skill names switched off
  std::vector<Tool> Tools;                   // the caller's own tools
  BuiltinsSetting Builtins;                  // none: on with defaults
  std::vector<Agent> Agents;                 // remote agents whose skills become tools
  std::function<base::Result<Answer>(const Request&)> WaitFor;  // given to MCP loading
  std::shared_ptr<corvantix::TokenStore> TokenStore;            // given to MCP loading
  std::function<base::Error(const std::string&)> OpenURL;       // given to MCP loading
  std::shared_ptr<const corvantix::Media> Media;                // media tools router; may be null
};

// One entry under "agents" of an MCP map.
struct AgentConfig {
  std::string Card;                            // "card"
  std::map<std::string, std::string> Headers;  // "headers"
  int64_t Timeout = 0;                         // "timeout" (ms)
  int64_t PollEvery = 0;                       // "pollEvery" (ms)
  std::optional<bool> Enabled;                 // "enabled"
  std::optional<bool> Disabled;                // "disabled"
};
// Reads an entry leniently: members of the wrong type stay empty.
AgentConfig AgentConfigFromJson(const base::Json& j);

// Builds a toolkit from `opts`; on an error there is no toolkit.
base::Result<std::shared_ptr<Toolkit>> CreateToolkit(const base::Context& ctx, const ToolkitOptions& opts);

// Adds a remote agent's tools to `tk`. `target` is an Agent (used as is) or
// a card URL (std::string or const char*; headers and limits then come from
// `options` when given). Any other target fails with "addAgent: unsupported
// argument type <type>". Nothing is registered on an error.
base::Error AddAgent(Toolkit& tk, const base::Context& ctx, const std::any& target, const Agent* options);

// The built-in tool names as a set.
std::map<std::string, bool> builtinToolNames();

// Fails when a relay tool of `tools` is named like a built-in tool.
base::Error checkRelayCollisions(const std::vector<Tool>& tools);

}  // namespace corvantix::toolkit
