/*
 * Pins the contents of the shared lookup tables and the behaviour of the regular expressions and
 * the name sanitizer. Each test reads its subject through the accessor function and compares it
 * with literal expectations, so an entry added to or changed in a table has to be changed here
 * too. The tests keep no shared state and can run in any order.
 */
#include "corvantix/tables.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvantix {
namespace {

TEST(BuiltinHints, EveryBuiltinToolHasItsHints) {
  struct Case {
    const char* name;
    ToolHints want;
  };
  const ToolHints ro{true, false, false}, destructive{false, true, false}, web{true, false, true};
  Case cases[] = {
      {"bash", {false, true, true}}, {"read", ro},          {"grep", ro},
      {"glob", ro},                  {"question", ro},      {"todowrite", ro},
      {"bash_output", ro},           {"write", destructive}, {"edit", destructive},
      {"apply_patch", destructive},  {"kill_shell", destructive}, {"notebook_edit", destructive},
      {"webfetch", web},             {"websearch", web},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = builtinHints().find(c.name);
    // Must be fatal, because the next check dereferences the iterator.
    ASSERT_NE(it, builtinHints().end());
    EXPECT_EQ(it->second, c.want);
  }
  // The loop only proves that the listed tools are present; equal sizes prove that the table holds
  // no others.
  EXPECT_EQ(builtinHints().size(), std::size(cases));
  EXPECT_EQ(&builtinHints(), &builtinHints());  // one table, built once
}

TEST(ReservedNames, DeviceNames) {
  for (const char* n : {"CON", "PRN", "AUX", "NUL", "COM1", "COM9", "LPT1", "LPT9"}) {
    EXPECT_EQ(reservedNames().count(n), 1u) << n;
  }
  for (const char* n : {"COM0", "LPT10", "con", "CONSOLE", ""}) EXPECT_EQ(reservedNames().count(n), 0u) << n;
  // Four plain names, COM1 to COM9 and LPT1 to LPT9: 4 + 9 + 9 = 22.
  EXPECT_EQ(reservedNames().size(), 22u);
}

TEST(HtmlCleanup, PatternsStripAPage) {
  const auto& p = htmlCleanupPatterns();
  std::string page =
      "<HTML><Script type=x>var a = '<b>';\n</SCRIPT><style>\nb{}</style><p>Fresh   \t\nmangoes</p>\n\n\n\n<b>today</b>";
  // Script and style go before the general tag pattern, since removing only their tags would leave
  // the code between them as page text.
  RE2::GlobalReplace(&page, p.script, "");
  RE2::GlobalReplace(&page, p.style, "");
  RE2::GlobalReplace(&page, p.tag, "");
  RE2::GlobalReplace(&page, p.trailingSpace, "\n");
  // Runs last, so the four newlines before "today" shrink to two.
  RE2::GlobalReplace(&page, p.blankLines, "\n\n");
  EXPECT_EQ(page, "Fresh\nmangoes\n\ntoday");
}

TEST(PatchHeader, MatchesFileHeadersOnly) {
  struct Case {
    const char* line;
    bool match;
    const char* action;
    const char* path;
  };
  Case cases[] = {
      {"*** Add File: src/a b.txt", true, "Add", "src/a b.txt"},
      {"*** Update File: x.go", true, "Update", "x.go"},
      {"*** Delete File: old", true, "Delete", "old"},
      {"*** Move File: x", false, "", ""},
      {"*** Add File: ", false, "", ""},
      {" *** Add File: x", false, "", ""},
      {"*** Begin Patch", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string action, path;
    // FullMatch covers the whole line, so a leading space fails.
    EXPECT_EQ(RE2::FullMatch(c.line, patchFileHeaderPattern(), &action, &path), c.match);
    if (c.match) {
      EXPECT_EQ(action, c.action);
      EXPECT_EQ(path, c.path);
    }
  }
}

TEST(NameCharacters, SanitizeReplacesEachCharacter) {
  struct Case {
    const char* in;
    const char* want;
  };
  Case cases[] = {
      {"Shop Agent_order-status", "Shop_Agent_order-status"},
      {"a.b/c:d", "a_b_c_d"},
      {"caf\u00e9", "caf_"},  // one multi-byte character, one underscore
      {"", ""},
      {"ok_1-2", "ok_1-2"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvantix
