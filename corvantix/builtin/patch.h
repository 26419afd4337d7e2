// The apply_patch tool and its patch format.
//
// A patch is a text envelope, "*** Begin Patch" ... "*** End Patch", of
// file sections: "*** Add File: <path>" (body lines "+text"), "*** Delete
// File: <path>" (no body) and "*** Update File: <path>" (hunks split at
// "@@" lines; " " or "-" lines are the old text, " " or "+" lines the new
// one). A hunk is found by the exact bytes of its old text, anywhere in the
// file, never by line numbers.
//
// The tool is all-or-nothing: every section is checked and every new
// content computed in memory first; then each new content goes to a
// temporary file beside its target, and only when all are written are they
// renamed over their targets and the deleted files moved aside. A step that
// fails puts back what was already changed (as far as the file system lets
// it) and the result says what happened. With confinement every folder the
// commit touches is opened beneath the base folder, so a link swapped in
// after the path check cannot lead out.
//
// Thread-safety: plain functions; the tool's calls share no state.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "corvantix/builtin/builtin.h"
#include "corvantix/tool.h"

namespace corvantix::inline builtin {

// One file section of a patch.
struct PatchOp {
  std::string kind;               // "add", "update" or "delete"
  std::string path;               // the path as written in the header, trimmed
  std::string content;            // add: the new file's content
  std::vector<std::string> body;  // update: the section's raw lines, hunks included
};

// The sections of a patch text in order, or the parse error
// ("missing '*** Begin Patch'", "missing '*** End Patch'",
// "unexpected line: <line>").
base::Result<std::vector<PatchOp>> ParsePatch(std::string_view text);

// `content` with the hunks of an update body applied one after the other,
// or the error "hunk does not match file contents".
base::Result<std::string> ApplyUpdate(std::string_view content, const std::vector<std::string>& body);

// The file steps of the commit, each on one name in one folder (an absolute
// path with its links resolved). The default one opens every folder beneath
// the base when the tool set confines paths; tests wrap it to fail a chosen
// step.
class PatchFiles {
 public:
  virtual ~PatchFiles() = default;
  // Makes `dir` and its missing ancestors (0755); returns the folders it
  // made, outermost first.
  virtual base::Result<std::vector<std::string>> MakeDirs(const std::string& dir) = 0;
  // Makes the new file `name` (it must not exist) holding `data`, synced.
  // Its permission bits are `mode` exactly, or 0644 under the umask when
  // `mode` is negative.
  virtual base::Error Create(const std::string& dir, const std::string& name, std::string_view data, int mode) = 0;
  // Renames `from` to `to` within `dir`, replacing `to`.
  virtual base::Error Rename(const std::string& dir, const std::string& from, const std::string& to) = 0;
  // Fails, as opening it for writing would, when the existing file `name`
  // may not be written by this process.
  virtual base::Error CheckWritable(const std::string& dir, const std::string& name) = 0;
  // Removes the file, link or empty folder `name`.
  virtual base::Error Remove(const std::string& dir, const std::string& name) = 0;
};

// The real file steps for the tool set's settings (`env` must outlive it).
// A confined set resolves its base folder at the first step; when that
// fails, every step fails with the reason.
std::unique_ptr<PatchFiles> NewPatchFiles(const BuiltinEnv& env);

// One apply_patch call (arguments {"patchText": ...}) doing its file steps
// through `files`.
ToolResult ApplyPatch(const BuiltinEnv& env, const base::Json& args, PatchFiles& files);

// The apply_patch tool record.
Tool ApplyPatchTool(std::shared_ptr<const BuiltinEnv> env);

}  // namespace corvantix::builtin
