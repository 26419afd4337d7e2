// Line diffs and the file-change metadata of the tools that change files:
// "files" (one summary per file) and "diff" (one unified diff text).
//
// Thread-safety: plain functions on values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"

namespace corvantix::inline builtin {

// One changed file.
struct FileChange {
  std::string path;    // display path, "/" separated
  std::string status;  // "added", "modified" or "deleted"
  std::string before;  // old content ("" when added)
  std::string after;   // new content ("" when deleted)
};

// One line of a diff.
struct DiffOp {
  char kind = ' ';   // ' ' both texts, '-' old only, '+' new only
  std::string text;  // the line without its break
};

// The lines of a text: none for "", one final "\n" dropped, then split.
std::vector<std::string> DiffSplitLines(std::string_view text);
// The ops turning `a` into `b` (common prefix and suffix, then a longest
// common subsequence when the middle is at most 4,000,000 cells).
std::vector<DiffOp> DiffLines(const std::vector<std::string>& a, const std::vector<std::string>& b);
// Appends one file's unified diff (two header lines, hunks with three lines
// of context) to `out`.
void WriteUnified(std::string& out, const std::string& path, const std::string& status,
                  const std::vector<DiffOp>& ops);
// Adds "files" and "diff" for `changes` to the object `meta`.
void AddDiffMeta(base::Json& meta, const std::vector<FileChange>& changes);
// The whole content of a file and true; "" and false when it cannot be read.
std::pair<std::string, bool> ReadIfExists(const std::string& path);
// The display path: relative to `baseDir` when one is set (lexically, from
// the absolute forms), else the argument; "\" shown as "/".
std::string DiffPath(const std::string& baseDir, const std::string& arg, const std::string& resolved);

}  // namespace corvantix::builtin
