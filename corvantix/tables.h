// Constant tables of the agent library, built once when the process starts
// and only read afterwards (from any thread, without locks).
//
// Each accessor returns the same object on every call; the objects are
// created during static initialisation of this library, before any of its
// operations run, and never change. Tables owned by one module (the media
// table of content parts, the block allow-lists of emission, the retry
// statuses of provider requests, the header and front-matter patterns) live
// with that module.
//
// Thread-safety: read-only after start.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "corvantix/tool.h"

namespace corvantix {

// Built-in tool name -> behaviour hints {ReadOnly, Destructive, OpenWorld}.
const std::map<std::string, ToolHints>& builtinHints();

// Device names that path confinement refuses as a file name: CON, PRN, AUX,
// NUL, COM1..COM9, LPT1..LPT9 (upper case).
const std::set<std::string>& reservedNames();

// Patterns that turn a fetched HTML page into text, in the order they apply.
struct HtmlCleanupPatterns {
  const RE2& script;          // "(?is)<script.*?</script>"
  const RE2& style;           // "(?is)<style.*?</style>"
  const RE2& tag;             // "<[^>]+>"
  const RE2& trailingSpace;   // "[ \t]+\n"
  const RE2& blankLines;      // "\n{3,}"
};
const HtmlCleanupPatterns& htmlCleanupPatterns();

// Header line of one file of a patch: "^\*\*\* (Add|Update|Delete) File: (.+)$"
// (group 1 the action, group 2 the path).
const RE2& patchFileHeaderPattern();

// Characters not allowed in a generated tool or file name: "[^a-zA-Z0-9_-]".
const RE2& nameCharPattern();

// `name` with every character matched by nameCharPattern replaced by "_"
// (a multi-byte UTF-8 character counts as one).
std::string sanitizeName(std::string_view name);

}  // namespace corvantix
