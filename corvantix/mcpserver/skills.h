// The skills extension of the MCP endpoint ("io.modelcontextprotocol/skills",
// revision 2026-07-28): the host's ListSkills hook publishes skills, each a
// set of text files, and clients fetch them with "skills/list",
// "skills/get" and "resources/read" of "skill://<name>/<path>" URIs.
//
// Each method is one function taking the handler's settings, the request's
// context and the request's params, and giving the result object (before
// the revision's completion, which the 2026 dispatcher adds) or the
// JSON-RPC error to send. Nothing is kept between requests: every call asks
// ListSkills afresh. The dispatcher calls these only when ListSkills is set;
// without it they answer 404 -32601 "Method not found: <method>".
//
// Thread-safety: the functions keep no state; ListSkills may be called from
// many requests at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"
#include "corvantix/skill_uri.h"

namespace corvantix::inline mcpserver {

struct MCPHandlerConfig;  // endpoint.h

// The extension's key in "capabilities"."extensions".
inline constexpr const char* kMcpSkillsExtension = "io.modelcontextprotocol/skills";

// One file of a published skill.
struct MCPSkillFile {
  std::string Path;  // relative path inside the skill, segments separated by "/"
  std::string Text;  // the file's content
};

// A skill the host publishes. Its "SKILL.md" reaches clients only when
// Files lists it.
struct MCPSkill {
  std::string Name;                 // the skill's name: "skill://<Name>/..."
  base::Json Frontmatter;           // free-form object; null when the host gave none
  std::vector<MCPSkillFile> Files;  // its files
};

// What one skills method answers: a result, or an error (code not 0).
struct MCPSkillReply {
  base::OrderedJson result;  // the result object when code is 0
  int status = 0;            // the HTTP status of an error; 0 means 200
  int code = 0;              // the JSON-RPC error code; 0 for a result
  std::string message;       // the error's message
};

// ParseSkillURI under the endpoint's name (skill_uri.h).
[[nodiscard]] base::Result<SkillURIParts> mcpParseSkillURI(std::string_view uri);

// The hook's skills copied and sorted by Name (byte order, stable), or the
// hook's error.
[[nodiscard]] base::Result<std::vector<MCPSkill>> skills26(const MCPHandlerConfig& cfg, const base::Context& ctx);

// The entry "skills/get" gives for one skill: {"uri", "frontmatter",
// "resources": [{"uri", "digest", "size"}] sorted by path}.
base::OrderedJson mcpSkillEntry(const std::string& name, const base::Json& frontmatter,
                                const std::vector<MCPSkillFile>& files);

// "skills/list": {"skills": [{"uri", "frontmatter"}], "ttlMs", "cacheScope"};
// a failing hook is -32603 with its text.
MCPSkillReply mcpSkillsList(const MCPHandlerConfig& cfg, const base::Context& ctx);

// "skills/get" of params "uri" (compared as sent with each skill's
// "skill://<name>/SKILL.md"): {"skill": entry}; -32602 "Invalid skill URI:
// ..." or "Unknown skill: <uri>".
MCPSkillReply mcpSkillsGet(const MCPHandlerConfig& cfg, const base::Context& ctx, const base::Json& params);

// "resources/read" of a "skill://" params "uri" (decoded, then looked up):
// {"contents": [{"uri", "mimeType", "text"}], "ttlMs", "cacheScope"};
// -32602 "Invalid resource URI: ..." or "Resource not found: <uri>".
MCPSkillReply mcpSkillRead(const MCPHandlerConfig& cfg, const base::Context& ctx, const base::Json& params);

}  // namespace corvantix::mcpserver
