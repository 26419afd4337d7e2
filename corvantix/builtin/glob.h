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
// The walk finds plain files only (Files lists them depth first, the
// entries of each folder in the byte order of their names), never follows
// a link (not even when the root is one) and does not enter "node_modules"
// or ".git" folders below the root. Unreadable folders and a missing root
// contribute nothing. A `FileTree` holds its root open: every folder and
// file below it is opened relative to its open parent folder (or the root)
// with no link followed, so with
// confinement (the root itself opened beneath the base folder) nothing the
// tools read or list can lie outside the base, even when links are swapped
// in during a search.
//
// Thread-safety: GlobPattern and FileTree are read-only after construction;
// their const members may be called from several threads at once. A walk
// lists folders and visits files on several threads of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "corvantix/builtin/builtin.h"

namespace corvantix::inline builtin {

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

// One plain file met by a walk, reachable through the folder the walk holds
// open (so a link swapped in on the way cannot lead elsewhere).
class TreeFile {
 public:
  // The file `name` of the open folder `dir`; with a null name, `dir` is the
  // open file itself.
  TreeFile(int dir, const char* name) : dir_(dir), name_(name) {}
  // The whole content, read into `buf` (grown as needed, reused between
  // calls) and valid until `buf` changes; none when the file cannot be
  // opened without following a link or is no plain file any more.
  std::optional<std::string_view> Read(std::string& buf) const;

 private:
  int dir_;           // the folder holding the file; the file itself when name_ is null
  const char* name_;  // the file's name in that folder
};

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

  // Called for each plain file: the number of the calling thread (below the
  // thread count; calls of one number never overlap), the file's path
  // relative to the root with "/" separators ("." when the root is a plain
  // file itself) and the file.
  using Visitor = std::function<void(size_t worker, const std::string& rel, const TreeFile& file)>;
  // Calls `visit` for every plain file below the root, in no fixed order, on
  // up to `threads` threads owned by the call, the caller's among them (more
  // start only while folders or files wait for one). An exception thrown by
  // `visit` stops the walk and is raised here once every thread has ended.
  void Visit(size_t threads, const Visitor& visit) const;
  // The plain files below the root in walk order (as Visit finds them);
  // {"."} when the root is a plain file itself.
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

// The threads a search of a tree may use: one per core, at most 16.
size_t SearchThreads();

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

}  // namespace corvantix::builtin
