/*
 * Builds the set of built-in tools from a setting and holds the helpers their bodies share. A
 * setting in any of its forms becomes a BuiltinsConfig, then a BuiltinEnv, which the tools that
 * need it hold through one shared pointer to const. BuiltinRecord turns a body into a tool record,
 * adding hints by name and a wrapper that makes exceptions into error results. A static
 * initialiser builds the constant tables and then registers the provider through which a toolkit
 * reaches BuiltinTools.
 */
#include "corvantix/builtin/builtin.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <exception>
#include <map>

#include <fmt/format.h>

#include "base/os/env.h"
#include "base/strings.h"
#include "corvantix/builtin/glob.h"
#include "corvantix/builtin/notebook.h"
#include "corvantix/builtin/patch.h"
#include "corvantix/builtin/question_todo.h"
#include "corvantix/builtin/web.h"

namespace corvantix::inline builtin {

namespace {

// The settings a setting carries, by its form; the on/off test is elsewhere.
BuiltinsConfig SettingsOf(const BuiltinsSetting& s) {
  // A null config pointer, or a form that carries no settings, gives the defaults. JSON is read
  // key by key, and a key of the wrong type is skipped rather than refused. Background and
  // WebSearch are not read from JSON and keep their defaults there.
  if (const auto* c = std::get_if<BuiltinsConfig>(&s)) return *c;
  if (const auto* p = std::get_if<const BuiltinsConfig*>(&s)) return *p != nullptr ? **p : BuiltinsConfig{};
  BuiltinsConfig c;
  const auto* j = std::get_if<base::Json>(&s);
  if (j == nullptr || !j->is_object()) return c;
  if (auto it = j->find("shell"); it != j->end() && it->is_array()) {
    for (const auto& v : *it) {
      // Elements that are not strings are dropped and the rest close up: ["bash", 1, "-c"] gives
      // bash and -c.
      if (v.is_string()) c.Shell.push_back(v.get<std::string>());
    }
  }
  if (auto it = j->find("baseDir"); it != j->end() && it->is_string()) c.BaseDir = it->get<std::string>();
  if (auto it = j->find("confineToBaseDir"); it != j->end() && it->is_boolean()) c.ConfineToBaseDir = it->get<bool>();
  if (auto it = j->find("notebookEdit"); it != j->end() && it->is_boolean()) c.NotebookEdit = it->get<bool>();
  if (auto it = j->find("killGraceMs"); it != j->end() && it->is_number()) {
    // A fraction is cut off, so 1500.9 becomes 1500.
    c.KillGraceMs = it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
  }
  return c;
}

}  // namespace

// ---- environment ----

std::string BuiltinEnv::Dir() const {
  if (!baseDir.empty()) return baseDir;
  char buf[PATH_MAX];
  // getcwd can fail, for example when the current folder was removed; "." still gives callers a
  // usable relative path.
  if (getcwd(buf, sizeof buf) == nullptr) return ".";
  return buf;
}

std::chrono::milliseconds BuiltinEnv::KillGrace() const {
  return std::chrono::milliseconds(killGraceMs > 0 ? killGraceMs : 2000);
}

base::Result<std::vector<std::string>> BuiltinEnv::ShellArgv() const {
  if (!shell.empty()) return shell;
  // NewBuiltinEnv stores the detection error when it finds no shell; the general text serves an
  // environment filled in another way with neither.
  return shellErr ? shellErr : base::Error::New("no shell interpreter found");
}

std::string BuiltinEnv::ShellLabel() const {
  auto a = ShellArgv();
  return a.ok() ? base::Join(*a, " ") : std::string();
}

BuiltinEnv NewBuiltinEnv(const BuiltinsSetting& setting) {
  BuiltinsConfig c = SettingsOf(setting);
  BuiltinEnv env;
  env.shell = c.Shell;
  env.baseDir = c.BaseDir;
  env.confine = c.ConfineToBaseDir;
  env.killGraceMs = c.KillGraceMs;
  env.bg = c.Background;
  env.webSearch = c.WebSearch;
  env.notebook = c.NotebookEdit;
  // Detection runs only when no shell was configured. Its failure is stored instead of returned,
  // so the set is still built and the error appears when ShellArgv is called.
  if (env.shell.empty()) {
    auto d = DetectShell();
    if (d.ok()) {
      env.shell = *d;
    } else {
      env.shellErr = d.error();
    }
  }
  return env;
}

base::Result<std::vector<std::string>> BuiltinShellFor(const BuiltinsSetting& setting) {
  return NewBuiltinEnv(setting).ShellArgv();
}

// ---- records, results, arguments ----

const std::map<std::string, ToolHints>& builtinHints() {
  // Built once on the first call, with initialisation that C++ makes thread-safe. The flags are
  // read-only, destructive and open-world, in that order.
  static const std::map<std::string, ToolHints> table = [] {
    const ToolHints readOnly{true, false, false};
    const ToolHints destructive{false, true, false};
    const ToolHints web{true, false, true};
    std::map<std::string, ToolHints> m;
    m["bash"] = ToolHints{false, true, true};
    for (const char* n : {"read", "grep", "glob", "question", "todowrite", "bash_output"}) m[n] = readOnly;
    for (const char* n : {"write", "edit", "apply_patch", "kill_shell", "notebook_edit"}) m[n] = destructive;
    for (const char* n : {"webfetch", "websearch"}) m[n] = web;
    return m;
  }();
  return table;
}

ToolExecute WrapBuiltin(std::string name, BuiltinBody body) {
  return [name = std::move(name), body = std::move(body)](const base::Json& args,
                                                          const ToolContext* tc) -> base::Result<ToolResult> {
    // A static object, so that the reference passed to the body needs no copy and no temporary.
    // Only null is replaced: other non-objects reach the body, where ArgString and ArgBool treat
    // every key as absent.
    static const base::Json kEmpty = base::Json::object();
    try {
      return body(args.is_null() ? kEmpty : args, tc);
    } catch (const std::exception& e) {
      // Catching here keeps an exception from crossing into the caller; the model gets it as an
      // ordinary failed result.
      return BErr(fmt::format("{}: {}", name, e.what()));
    } catch (...) {
      return BErr(fmt::format("{}: unexpected failure", name));
    }
  };
}

ToolResult BOk(std::string text, base::Json meta) {
  ToolResult r;
  r.Output = std::move(text);
  r.Metadata = std::move(meta);
  return r;
}

ToolResult BErr(std::string text, base::Json meta) {
  ToolResult r = BOk(std::move(text), std::move(meta));
  r.IsError = true;
  return r;
}

std::pair<std::string, bool> ArgString(const base::Json& args, std::string_view key) {
  if (!args.is_object()) return {"", false};
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string()) return {"", false};
  // The flag tells an empty string that was given from a missing or mistyped argument, both of
  // which yield "".
  return {it->get<std::string>(), true};
}

bool ArgBool(const base::Json& args, std::string_view key) {
  if (!args.is_object()) return false;
  auto it = args.find(std::string(key));
  // Only a JSON true counts; the string "true" and the number 1 read as false.
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

base::Json ObjectSchema(base::Json props, std::vector<std::string> required) {
  return base::Json{{"type", "object"},
                    {"properties", std::move(props)},
                    {"required", std::move(required)},
                    {"additionalProperties", false}};
}

base::Json Prop(const char* type, const char* desc) { return base::Json{{"type", type}, {"description", desc}}; }

Tool BuiltinRecord(const std::string& name, std::string description, base::Json schema, BuiltinBody body) {
  Tool t = builtinToolTemplate();
  t.Name = name;
  t.Description = std::move(description);
  t.InputSchema = std::move(schema);
  t.Source = kSourceBuiltin;
  t.Execute = WrapBuiltin(name, std::move(body));
  auto h = builtinHints().find(name);
  // A name without a row keeps the template's hints, so a new tool needs its row in builtinHints
  // under exactly this name.
  if (h != builtinHints().end()) t.Hints = h->second;
  return t;
}

// ---- the set ----

std::vector<Tool> BuiltinTools(const BuiltinsSetting& setting) {
  // The environment is const once shared, so tools can read it from several threads without a
  // lock.
  auto env = std::make_shared<const BuiltinEnv>(NewBuiltinEnv(setting));
  std::vector<Tool> out;
  out.push_back(BashTool(env));
  out.push_back(ReadTool(env));
  out.push_back(WriteTool(env));
  out.push_back(EditTool(env));
  out.push_back(GrepTool(env));
  out.push_back(GlobTool(env));
  out.push_back(WebfetchTool());
  out.push_back(QuestionTool());
  out.push_back(ApplyPatchTool(env));
  out.push_back(TodowriteTool());
  // Both bodies use env->bg without a null test, so they may be added only when a registry exists.
  if (env->bg != nullptr) {
    out.push_back(BashOutputTool(env));
    out.push_back(KillShellTool(env));
  }
  if (env->webSearch) {
    out.push_back(WebSearchTool(env->webSearch));
  }
  if (env->notebook) out.push_back(NotebookEditTool(env));
  return out;
}

void InstallBuiltinTools() {
  auto p = std::make_shared<BuiltinToolsProvider>();
  p->Create = [](const BuiltinsSetting& s) { return BuiltinTools(s); };
  p->Shell = [](const BuiltinsSetting& s) {
    BuiltinShell out;
    BuiltinsConfig c = SettingsOf(s);
    // A configured shell is reported as found without a search for it.
    if (!c.Shell.empty()) {
      out.found = true;
      out.path = c.Shell.front();
      return out;
    }
    for (const auto& cand : ShellCandidates()) {
      out.tried.push_back(cand.front());
      if (FindProgram(cand.front())) {
        out.found = true;
        out.path = cand.front();
        // The tried list is meant for the case where nothing was found. With bash missing and sh
        // present it holds both names here, is cleared, and path becomes "sh".
        out.tried.clear();
        return out;
      }
    }
    return out;
  };
  SetBuiltinToolsProvider(std::move(p));
}

namespace {
// Linking this library in is what makes the built-in tools available. The
// constant tables and patterns are built here too, while the library loads,
// so no call pays for them and none races to build them.
[[maybe_unused]] const bool kInstalled = [] {
  builtinHints();
  reservedNames();
  CompileStripPatterns();
  // Registration comes last, so the tables are ready before a toolkit can reach the tools.
  InstallBuiltinTools();
  return true;
}();
}  // namespace

}  // namespace corvantix::builtin
