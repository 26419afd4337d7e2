// The built-in tools a toolkit offers a model: shell commands (foreground
// and background), and the file, search, web, question and to-do tools.
//
// `BuiltinTools` builds one set for a `Builtins` setting (see
// corvantix/toolkit/toolkit_sources.h for its forms); `InstallBuiltinTools`
// plugs that maker into CreateToolkit (it is also done when this library is
// linked in). Every tool of a set shares one read-only `BuiltinEnv`; every
// tool path passes through `ResolvePath` first. Tool bodies never return an
// error value: failures are results with IsError set whose text begins with
// the tool's name and ": ".
//
// Thread-safety: a set's tools may be called from several threads at once;
// the only shared mutable state is a BackgroundShells registry (own locks).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "corvantix/tool.h"
#include "corvantix/toolkit/toolkit_sources.h"

namespace corvantix::inline builtin {

// The settings shared by every tool of one built-in set; read-only once made.
struct BuiltinEnv {
  std::vector<std::string> shell;          // shell argv (configured or detected)
  base::Error shellErr;                    // detection failure when no shell is known
  std::string baseDir;                     // base folder ("" = process working folder)
  bool confine = false;                    // keep every path inside baseDir
  int64_t killGraceMs = 0;                 // grace between the stop signals (<=0: 2000)
  std::shared_ptr<BackgroundShells> bg;    // background registry, may be null
  WebSearchFunc webSearch;                 // host search function, may be empty
  bool notebook = false;                   // offer notebook_edit

  // The working folder: baseDir, else the process's folder, else ".".
  std::string Dir() const;
  // The grace period between the first and the forced stop signal.
  std::chrono::milliseconds KillGrace() const;
  // The path a tool uses for `path` (joined to the base; with confinement
  // refused unless it stays inside the base after links are resolved).
  base::Result<std::string> ResolvePath(const std::string& path) const;
  // The shell argv, or the detection error.
  base::Result<std::vector<std::string>> ShellArgv() const;
  // The argv joined with blanks; "" when no shell is known.
  std::string ShellLabel() const;
};

// Fills the environment from the setting, detecting a shell when none is set.
BuiltinEnv NewBuiltinEnv(const BuiltinsSetting& setting);

// The built-in set for the setting, in its fixed order, whether or not the
// setting switches the tools on.
std::vector<Tool> BuiltinTools(const BuiltinsSetting& setting);

// The shell a set made from the setting would use (configured or detected).
base::Result<std::vector<std::string>> BuiltinShellFor(const BuiltinsSetting& setting);

// Plugs BuiltinTools and BuiltinShellFor into CreateToolkit.
void InstallBuiltinTools();

// ---- pieces shared by the tool bodies ----

// A tool body: (arguments, never null; context, may be null) -> result.
using BuiltinBody = std::function<ToolResult(const base::Json& args, const ToolContext* tc)>;
// Wraps a body: null arguments become {}, and an exception escaping the body
// becomes the result "<name>: <what>" with IsError set.
ToolExecute WrapBuiltin(std::string name, BuiltinBody body);
// Result builders; `meta` may be null.
ToolResult BOk(std::string text, base::Json meta = nullptr);
ToolResult BErr(std::string text, base::Json meta = nullptr);
// Lenient argument readers.
std::pair<std::string, bool> ArgString(const base::Json& args, std::string_view key);
bool ArgBool(const base::Json& args, std::string_view key);
// A schema {"type":"object","properties":props,"required":req,"additionalProperties":false}.
base::Json ObjectSchema(base::Json props, std::vector<std::string> required);
// A schema property {"type": type, "description": desc}.
base::Json Prop(const char* type, const char* desc);
// Built-in tool name -> behaviour hints {ReadOnly, Destructive, OpenWorld},
// one row for each of the fourteen tools; built at start-up, then only read.
const std::map<std::string, ToolHints>& builtinHints();
// A built-in record: Source "builtin", hints from builtinHints by name.
Tool BuiltinRecord(const std::string& name, std::string description, base::Json schema, BuiltinBody body);

// ---- paths ----

// The absolute, cleaned path with its deepest existing prefix resolved by the
// file system; links on the way that do not resolve (dangling ones) are
// followed by their target text so a missing target is placed where the
// link points.
base::Result<std::string> CanonicalPath(const std::string& path);
// The device names confinement refuses as a file name: CON, PRN, AUX, NUL,
// COM1..COM9, LPT1..LPT9 (upper case); built at start-up, then only read.
const std::set<std::string>& reservedNames();
// Whether the path's last element names a reserved device (CON, nul.txt...).
bool ReservedDeviceName(std::string_view path);
// Lexical clean: drops ".", folds "..", single "/" separators.
std::string CleanPath(std::string_view path);

// ---- shells and process trees ----

// The shells tried when none is configured: {"bash","-c"}, {"sh","-c"}.
std::vector<std::vector<std::string>> ShellCandidates();
// The first candidate found on PATH (folders of PATH only; an empty entry,
// the current folder, does not count), or "no shell interpreter found ...".
base::Result<std::vector<std::string>> DetectShell();
// Whether `name` is an executable program (a name with "/" as given, a bare
// name through the folders of PATH).
bool FindProgram(const std::string& name);

// Tool record makers.
Tool BashTool(std::shared_ptr<const BuiltinEnv> env);
Tool ReadTool(std::shared_ptr<const BuiltinEnv> env);
Tool WriteTool(std::shared_ptr<const BuiltinEnv> env);
Tool EditTool(std::shared_ptr<const BuiltinEnv> env);
Tool BashOutputTool(std::shared_ptr<const BuiltinEnv> env);
Tool KillShellTool(std::shared_ptr<const BuiltinEnv> env);

}  // namespace corvantix::builtin
