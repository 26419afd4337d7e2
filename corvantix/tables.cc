/*
 * Holds the fixed lookup sets and compiled patterns the library shares. Each accessor builds its
 * object in a function-local static on first use, which also works when another file's static
 * initialiser calls it early. The initialiser at the end calls them all at load, so a pattern that
 * does not compile stops the process then and not in the middle of a run.
 */
#include "corvantix/tables.h"

#include <cstdlib>

namespace corvantix {

namespace {

const RE2& Compile(const RE2* re) {
  // Patterns are constants of this file; a typo must show up at start.
  if (!re->ok()) std::abort();
  return *re;
}

}  // namespace

const std::map<std::string, ToolHints>& builtinHints() {
  static const std::map<std::string, ToolHints> table = [] {
    // The values follow the field order ReadOnly, Destructive, OpenWorld.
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

const std::set<std::string>& reservedNames() {
  static const std::set<std::string> names = [] {
    std::set<std::string> s = {"CON", "PRN", "AUX", "NUL"};
    for (int i = 1; i <= 9; ++i) {
      s.insert("COM" + std::to_string(i));
      s.insert("LPT" + std::to_string(i));
    }
    return s;
  }();
  return names;
}

// Order matters: script and style blocks go before single tags, or their contents would stay
// behind as text. Trailing blanks go before blank lines, since "a\n \n \nb" has no run of three
// newlines until the spaces are removed. The patterns are never deleted, so the references stay
// valid through exit.
const HtmlCleanupPatterns& htmlCleanupPatterns() {
  static const RE2* script = new RE2("(?is)<script.*?</script>");
  static const RE2* style = new RE2("(?is)<style.*?</style>");
  static const RE2* tag = new RE2("<[^>]+>");
  static const RE2* trailing = new RE2("[ \t]+\n");
  static const RE2* blank = new RE2("\n{3,}");
  static const HtmlCleanupPatterns p{Compile(script), Compile(style), Compile(tag), Compile(trailing),
                                     Compile(blank)};
  return p;
}

// Without multi-line mode "^" and "$" match only the ends of the text, so pass one line at a time.
const RE2& patchFileHeaderPattern() {
  static const RE2* re = new RE2(R"(^\*\*\* (Add|Update|Delete) File: (.+)$)");
  return Compile(re);
}

const RE2& nameCharPattern() {
  static const RE2* re = new RE2("[^a-zA-Z0-9_-]");
  return Compile(re);
}

// Neighbouring replacements are not merged, so "a b/c." becomes "a_b_c_". Different names can give
// the same result: "a.b" and "a b" both become "a_b".
std::string sanitizeName(std::string_view name) {
  std::string out(name);
  RE2::GlobalReplace(&out, nameCharPattern(), "_");
  return out;
}

namespace {

// Builds every table while the library loads, before any operation runs.
[[maybe_unused]] const bool kTablesBuilt = [] {
  builtinHints();
  reservedNames();
  htmlCleanupPatterns();
  patchFileHeaderPattern();
  nameCharPattern();
  return true;
}();

}  // namespace

}  // namespace corvantix
