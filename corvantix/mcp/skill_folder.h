// The folder a revision-2026-07-28 server's skills are downloaded into: one
// fresh temporary folder per server ("corvantix-mcp-skills-" and random
// characters, in the system's temporary folder), one folder per skill in
// it, each file at its path below that. Folders get mode 0755, files 0644.
//
// Writing never leaves the skill's folder: every step is opened beneath the
// folder before it, and a symbolic link met on the way (a folder or the file
// itself) is refused, never followed.
//
// Thread-safety: the functions keep no state; two writers of one file race
// as plain writes do.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace corvantix::mcp {

// The prefix of every download folder's name.
inline constexpr std::string_view kSkillFolderPrefix = "corvantix-mcp-skills-";

// Makes a new download folder in base::TempDir() (mode 0755) and returns its
// path.
[[nodiscard]] base::Result<std::string> makeSkillFolder();

// Whether `path` (segments separated by "/") is a relative path that stays
// where it starts: not empty, not rooted, no empty, "." or ".." segment, no
// NUL.
bool isLocalSkillPath(std::string_view path);

// Writes `text` as `root`/`skill`/`path`, making the missing folders on the
// way and replacing a file of that name. `skill` is one segment, `path` must
// pass isLocalSkillPath.
[[nodiscard]] base::Error writeSkillFile(const std::string& root, const std::string& skill, const std::string& path,
                                         std::string_view text);

}  // namespace corvantix::mcp
