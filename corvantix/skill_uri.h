// The "skill://" URIs and "sha256:" digests of the MCP skills extension,
// shared by the serving side (corvantix/mcpserver) and the client that
// downloads skills (corvantix/mcp), so both read a URI by the same rules.
//
//   skill://pdf/SKILL.md      the skill "pdf" as a whole
//   skill://pdf/ref/forms.md  one of its files
//
// URIs are made by plain concatenation (no percent-encoding); a parsed URI
// is percent-decoded and then refused when any of its segments could leave
// the skill (empty, ".", "..", or holding ":"), so a parsed path is always a
// relative path below the skill's own folder.
//
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvantix {

// The scheme every skill URI begins with.
inline constexpr std::string_view kSkillURIScheme = "skill://";

// A parsed skill URI.
struct SkillURIParts {
  std::string Name;  // the skill's name: the first decoded segment
  std::string Path;  // the rest of the decoded segments joined by "/"; never empty
};

// Parses `uri`. Errors (their whole text): "not a skill:// URI", "bad
// percent-encoding", "skill URI has encoded, backslash or NUL characters",
// "skill URI needs skill://<name>/<path>", "skill URI path escapes the skill
// (empty, '.', '..' or ':' segment)".
[[nodiscard]] base::Result<SkillURIParts> ParseSkillURI(std::string_view uri);

// "skill://" + name + "/" + path, unescaped.
std::string SkillURI(std::string_view name, std::string_view path);

// "sha256:" and the 64 lower-case hex digits of the SHA-256 of `text`.
std::string SkillDigest(std::string_view text);

}  // namespace corvantix
