// Skills: named instructions, with optional files, that a model loads on
// demand through the one `skill` tool.
//
// Skills come from folders holding `SKILL.md` files (YAML front matter with a
// name and a description, then the instructions) and from definitions the
// host gives directly ("logical" skills). `LoadSkillsWith` finds and reads
// them, keeps the first skill of each name, applies an allow or deny filter,
// warns about descriptions over 1024 code points and returns a
// `SkillSource`. Loading never fails: a missing folder is logged, a bad file
// becomes a skip with its reason, a repeated name a skip and a log line.
//
// The folder walk is link-safe: every folder is entered at most once by its
// real path (so a link back to an ancestor cannot loop), and "node_modules"
// and ".git" folders are passed over. All file access goes through a
// base::Env.
//
// Thread-safety: loading runs on the caller's thread before the source is
// shared; afterwards a SkillSource is read-only and its tool may be called
// from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/os/env.h"
#include "base/json/json.h"
#include "corvantix/tool.h"
#include "corvantix/toolkit.h"

namespace corvantix {

// A logical skill given by the host.
struct SkillDef {
  std::string Name;                    // the skill's name; empty is skipped
  std::string Description;             // one-line summary for the prompt
  std::string Content;                 // the instructions
  std::vector<std::string> Resources;  // files listed by the skill tool
  std::string Base;                    // base shown; "skill://<name>/" when empty
};

// A loaded skill.
struct SkillInfo {
  std::string Name;                    // unique name
  std::string Description;             // from the front matter or definition
  std::string Location;                // SKILL.md path (fs) or the base (logical)
  std::string Content;                 // instructions
  std::string Origin;                  // "fs" or "logical"
  std::vector<std::string> Resources;  // logical skills only
  std::string Base;                    // logical skills only
};

// Why a candidate was not loaded: "unreadable", "malformed-frontmatter",
// "missing-name", "duplicate-name".
using SkillSkipReason = std::string;
// A remark on a loaded skill: "oversized-description".
using SkillWarningReason = std::string;

// A candidate that was not loaded.
struct SkillSkip {
  std::string Location;    // the walked path, or a definition's base
  SkillSkipReason Reason;  // one of the skip reasons
  std::string Detail;      // the front-matter problem, when there is one
};

// A loaded skill with a remark.
struct SkillWarning {
  std::string Location;       // the skill's location
  SkillWarningReason Reason;  // "oversized-description"
  int64_t Chars = 0;          // description length in code points
};

// The description length (code points) above which a skill is warned about.
inline constexpr int64_t kSkillDescriptionLimit = 1024;

// The result of loading.
class SkillSource : public SkillPromptSource {
 public:
  std::map<std::string, SkillInfo> Skills;  // name -> skill (after filtering)
  corvantix::Tool Tool;                     // the skill tool
  std::vector<SkillSkip> Skipped;           // candidates not loaded, in order
  std::vector<SkillWarning> Warnings;       // remarks, in first-seen order

  // The skills section of the system prompt: skills with a description,
  // sorted by name, or "No skills are currently available.".
  std::string Prompt() const override;
};

// Finds, reads, merges and filters skills: each folder in order, then the
// definitions. `filter`: when any value is true it is an allow list,
// otherwise a deny list. `fileLimit`: files the tool lists (0: 10, -1: no
// listing, below -1: all). Never returns null.
std::shared_ptr<SkillSource> LoadSkillsWith(const std::vector<std::string>& folders,
                                            const std::vector<SkillDef>& definitions,
                                            const std::map<std::string, bool>& filter, int fileLimit,
                                            base::Env* env = base::Env::Default());

// What parseFrontmatter read from one SKILL.md.
struct Frontmatter {
  std::string name;          // trimmed plain text of "name"
  std::string description;   // trimmed plain text of "description"
  std::string instructions;  // text after the front matter (whole file without one)
  bool malformed = false;    // no usable front matter could be read
  std::string detail;        // the problem text when malformed
};

// Reads a SKILL.md: strict YAML first, the lenient line reader when that
// fails or yields a non-scalar value.
Frontmatter parseFrontmatter(std::string_view text);

// Regular files below `root` at any depth, walked link-safely (each folder
// once by real path; "node_modules" and ".git" passed over), each with its
// path relative to `root` ("/"-separated). Unlistable folders and links that
// cannot be followed are passed over. Not sorted.
struct WalkedFile {
  std::string path;  // root joined with the relative path
  std::string rel;   // relative to root
};
std::vector<WalkedFile> walkFiles(base::Env* env, const std::string& root);

// "file://" + the folder path as an escaped URL path ("file:///a%20b",
// "file://C:/x"); backslashes become "/".
std::string fileURL(std::string_view path);

}  // namespace corvantix
