// Glob patterns and the walk over a folder tree, shared by the grep and glob
// tools.
//
// Glob patterns: "**/" matches any run of characters, "/" included, or
// nothing; "**" any run; "*" any run without "/"; "?" one character other
// than "/"; every other byte stands for itself (brackets and braces too).
// Matching is case-sensitive and covers the whole compared text. A pattern
// with a "/" is compared with the whole relative path ("\" read as "/"),
// any other pattern with the path's last element only.
//
// The walk visits a tree depth first, the entries of each folder in the byte
// order of their names, collects plain files only, never follows a link (not
// even when the root is one) and does not enter "node_modules" or ".git"
// folders below the root. Unreadable folders and a missing root contribute
// nothing. A `FileTree` holds its root open: every folder and file below it
// is opened relative to that descriptor with no link followed, so with
// confinement (the root itself opened beneath the base folder) nothing the
// tools read or list can lie outside the base, even when links are swapped
// in during a search.
//
// Thread-safety: GlobPattern and FileTree are read-only after construction;
// their const members may be called from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "corvantix/builtin/builtin.h"

namespace corvantix {

// The RE2 expression, anchored at both ends, that a glob pattern stands for.
std::string GlobToRegExp(std::string_view pattern);

// A glob pattern read once and matched against many paths.
class GlobPattern {
 public:
  // Reads `pattern`; every byte string is a valid pattern.
  explicit GlobPattern(std::string_view pattern);
  // Whether the whole of `text` matches the pattern (no "\" translation, no
  // last-element choice: see Matches).
  bool MatchesText(std::string_view text) const;
  // Whether the relative path `rel` matches, by the rule of the header.
  bool Matches(std::string_view rel) const;

 private:
  // One element of a pattern.
  struct Token {
    enum Kind : uint8_t { kLiteral, kStar, kAnyRun, kOne } kind;  // a character, "*", "**", "?"
    uint32_t off;                                                // a literal's bytes in pattern_
    uint8_t len;                                                 // and their number
  };
  std::string pattern_;        // the pattern as given
  std::vector<Token> tokens_;  // the pattern, element by element
  bool hasSlash_ = false;      // compared with the whole path
};

// Whether the relative path `rel` matches the glob `pattern`.
bool MatchGlob(std::string_view rel, std::string_view pattern);

// A folder tree (or a single file) held open for a walk and reads.
class FileTree {
 public:
  // Opens `resolved` (a path ResolvePath gave): beneath the base folder when
  // the set confines paths. A missing root, a link, or anything that is not
  // a folder or plain file gives an empty tree.
  FileTree(const BuiltinEnv& env, const std::string& resolved);
  ~FileTree();
  FileTree(const FileTree&) = delete;
  FileTree& operator=(const FileTree&) = delete;

  // The plain files below the root in walk order, relative to it with "/"
  // separators; {"."} when the root is a plain file itself.
  std::vector<std::string> Files() const;
  // The whole content of the plain file `rel` (a path Files gave), read into
  // `buf` (grown as needed, reused between calls) and valid until `buf`
  // changes; none when it cannot be opened beneath the root without links
  // or is no plain file any more.
  std::optional<std::string_view> Read(const std::string& rel, std::string& buf) const;

 private:
  int fd_ = -1;         // the root, -1 for an empty tree
  bool isFile_ = false;  // the root is a plain file
};

// The plain files under `root` (no confinement), each as `root` joined with
// its relative path, in walk order.
std::vector<std::string> WalkBuiltinFiles(const std::string& root);

// A number argument truncated toward zero and kept within ±2^62; `fallback`
// when the argument is no number.
int64_t ArgInteger(const base::Json& args, std::string_view key, int64_t fallback);

// The folder a search tool works in: `resolvePath` of a non-empty "path",
// else the set's working folder.
base::Result<std::string> SearchRoot(const BuiltinEnv& env, const base::Json& args);

// Tool record makers.
Tool GrepTool(std::shared_ptr<const BuiltinEnv> env);
Tool GlobTool(std::shared_ptr<const BuiltinEnv> env);

}  // namespace corvantix
