/*
 * Checks how tool lists are filtered by name and how paged listings are gathered into one. Tools
 * are built from bare names and reduced to names again, so each comparison covers order as well as
 * membership. The paging tests script a fake session with pages that pair tools with the next
 * cursor.
 */
#include "corvantix/mcp/tools_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvantix/mcp/session.h"
#include "tests/corvantix/log_capture.h"
#include "tests/corvantix/mcp/fake_session.h"

namespace corvantix::mcp {
namespace {

using Strings = std::vector<std::string>;

std::vector<McpTool> toolsNamed(const Strings& names) {
  std::vector<McpTool> out;
  for (const std::string& n : names) {
    McpTool t;
    t.Name = n;
    out.push_back(std::move(t));
  }
  return out;
}

Strings namesOf(const std::vector<McpTool>& tools) {
  Strings out;
  for (const McpTool& t : tools) out.push_back(t.Name);
  return out;
}

// One true entry makes the filter an allow list: with a true and b false, the unnamed c is dropped
// too. With only false entries, unnamed tools pass. A true entry that matches nothing still
// counts, so x alone lets no tool through.
TEST(ToolsFilter, AllowAndDenyLists) {
  struct Case {
    std::map<std::string, bool> filter;
    Strings pass;
    Strings logged;  // filter keys that named no tool
  } cases[] = {
      {{}, {"a", "b", "c"}, {}},
      {{{"a", true}, {"b", false}}, {"a"}, {}},
      {{{"b", false}}, {"a", "c"}, {}},
      {{{"c", true}, {"a", true}}, {"a", "c"}, {}},  // the server's order stays
      {{{"x", true}}, {}, {"x"}},
      {{{"x", false}, {"b", false}}, {"a", "c"}, {"x"}},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so lines logged by one case cannot count in the next.
    testlog::LogCapture log;
    EXPECT_EQ(namesOf(applyToolsFilter("srv", toolsNamed({"a", "b", "c"}), c.filter)), c.pass);
    Strings want;
    for (const std::string& k : c.logged) {
      want.push_back("[corvantix] server \"srv\" tools filter name \"" + k + "\" matched no tool");
    }
    EXPECT_EQ(log.lines(), want);
  }
}

TEST(ToolsFilter, AnyItemWithANameFunction) {
  struct Rec {
    base::Json j;  // a record as a 2026 server lists it
  };
  std::vector<Rec> items = {{base::Json{{"name", "keep"}}}, {base::Json{{"name", "drop"}}}};
  // The callback supplies the name, since Rec has no Name field.
  std::vector<Rec> out = applyNameFilter<Rec>(
      "s", items, [](const Rec& r) { return r.j.value("name", ""); }, {{"drop", false}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].j["name"], "keep");
}

TEST(ListAllTools, FollowsCursorsToTheLastPage) {
  testing::FakeSession s;
  s.SetToolPages({{toolsNamed({"a", "b"}), "1"}, {toolsNamed({"c"}), "2"}, {toolsNamed({"d"}), ""}});
  base::Result<std::vector<McpTool>> all = ListAllTools(base::Background(), s);
  ASSERT_TRUE(all.ok()) << all.error().message();
  EXPECT_EQ(namesOf(*all), (Strings{"a", "b", "c", "d"}));
  // The first request carries an empty cursor, and the empty cursor on the last page ends the walk
  // without a fourth request.
  EXPECT_EQ(s.cursorsAsked(), (Strings{"", "1", "2"}));
}

TEST(ListAllTools, FailingPagesAndRepeatedCursors) {
  testing::FakeSession broken;
  // The first page succeeds, but the later failure fails the whole listing instead of returning a
  // alone.
  broken.SetToolPages({{toolsNamed({"a"}), "7"}});  // page 7 does not exist
  base::Result<std::vector<McpTool>> r = ListAllTools(base::Background(), broken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "no such page");

  testing::FakeSession loop;
  // The second page hands back the cursor that led to it, so following it would never end.
  loop.SetToolPages({{toolsNamed({"a"}), "1"}, {toolsNamed({"b"}), "1"}});
  base::Result<std::vector<McpTool>> l = ListAllTools(base::Background(), loop);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "list tools: cursor \"1\" repeats");
}

}  // namespace
}  // namespace corvantix::mcp
