// Line diffs and unified text, byte for byte.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvantix/builtin/diff.h"

namespace corvantix {
namespace {

// Compares line diffs and their unified text with exact expected strings. Unified runs the whole
// path: both texts are split into lines, DiffLines turns them into kept, removed and added lines,
// and WriteUnified appends headers and hunks to a string. The status decides which side is written
// as /dev/null. Later tests call the stages directly to check the limit on the search, the
// metadata that tools attach and the paths they show.
std::string Unified(const std::string& path, const std::string& status, const std::string& before,
                    const std::string& after) {
  std::string out;
  WriteUnified(out, path, status, DiffLines(DiffSplitLines(before), DiffSplitLines(after)));
  return out;
}

// Both ends are included, so 1 to 3 gives three lines, and a start beyond the end gives an empty
// string.
std::string Lines(int from, int to, const char* prefix = "l") {
  std::string s;
  for (int i = from; i <= to; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

TEST(Diff, SplitLines) {
  EXPECT_EQ(DiffSplitLines(""), std::vector<std::string>{});
  EXPECT_EQ(DiffSplitLines("a"), std::vector<std::string>{"a"});
  // A final newline ends the last line and does not begin another, so "a" and "a\n" split alike.
  // That is why two texts differing just there give headers without a hunk.
  EXPECT_EQ(DiffSplitLines("a\n"), std::vector<std::string>{"a"});
  EXPECT_EQ(DiffSplitLines("\n"), std::vector<std::string>{""});
  EXPECT_EQ(DiffSplitLines("a\n\n"), (std::vector<std::string>{"a", ""}));
  // The carriage return stays part of the line, so a change of line endings shows up as changed
  // lines.
  EXPECT_EQ(DiffSplitLines("a\r\nb"), (std::vector<std::string>{"a\r", "b"}));
}

TEST(Diff, Goldens) {
  struct Case {
    const char* label;
    std::string path, status, before, after, want;
  };
  std::string ten = Lines(1, 10);
  std::string tenChanged = ten;
  // The new text is as long as the old, so the other nine lines stay as they were.
  tenChanged.replace(tenChanged.find("l5\n"), 3, "L5\n");
  const std::vector<Case> cases = {
      {"added", "hello.txt", "added", "", "hi\nthere\n",
       "--- /dev/null\n+++ b/hello.txt\n@@ -0,0 +1,2 @@\n+hi\n+there\n"},
      {"one line changed", "f", "modified", "a\nb\nc\n", "a\nB\nc\n",
       "--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
      {"context of three", "f", "modified", ten, tenChanged,
       "--- a/f\n+++ b/f\n@@ -2,7 +2,7 @@\n l2\n l3\n l4\n-l5\n+L5\n l6\n l7\n l8\n"},
      {"deleted", "f", "deleted", "x\ny\n", "", "--- a/f\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-x\n-y\n"},
      {"identical", "f", "modified", "a\nb\n", "a\nb\n", "--- a/f\n+++ b/f\n"},
      {"final newline only", "f", "modified", "a\nb", "a\nb\n", "--- a/f\n+++ b/f\n"},
      {"added empty", "f", "added", "", "", "--- /dev/null\n+++ b/f\n"},
      {"swap, deletion first", "f", "modified", "a\nb\n", "b\na\n", "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n-a\n b\n+a\n"},
      {"first line", "f", "modified", "a\nb\nc\nd\ne\n", "A\nb\nc\nd\ne\n",
       "--- a/f\n+++ b/f\n@@ -1,4 +1,4 @@\n-a\n+A\n b\n c\n d\n"},
      {"last line", "f", "modified", "a\nb\nc\nd\ne\n", "a\nb\nc\nd\nE\n",
       "--- a/f\n+++ b/f\n@@ -2,4 +2,4 @@\n b\n c\n d\n-e\n+E\n"},
      {"six between: one hunk", "f", "modified", "x\n" + Lines(1, 6) + "y\n", "X\n" + Lines(1, 6) + "Y\n",
       "--- a/f\n+++ b/f\n@@ -1,8 +1,8 @@\n-x\n+X\n l1\n l2\n l3\n l4\n l5\n l6\n-y\n+Y\n"},
      {"seven between: two hunks", "f", "modified", "x\n" + Lines(1, 7) + "y\n", "X\n" + Lines(1, 7) + "Y\n",
       "--- a/f\n+++ b/f\n@@ -1,4 +1,4 @@\n-x\n+X\n l1\n l2\n l3\n@@ -6,4 +6,4 @@\n l5\n l6\n l7\n-y\n+Y\n"},
      {"insert in the middle", "f", "modified", "a\nc\n", "a\nb\nc\n", "--- a/f\n+++ b/f\n@@ -1,2 +1,3 @@\n a\n+b\n c\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Unified(c.path, c.status, c.before, c.after), c.want);
  }
}

TEST(Diff, CellBudget) {
  std::vector<std::string> a, b;
  // The sizes sit on both sides of the limit: 2001 by 2000 lines make 4002000 cells, which is too
  // many, and 2000 by 2000 make 4000000, which is still searched.
  for (int i = 0; i < 2001; ++i) a.push_back("o" + std::to_string(i));
  for (int i = 0; i < 2000; ++i) b.push_back("n" + std::to_string(i % 7 == 0 ? 0 : i));
  // Share one line in the middle so a search would find it.
  a[1000] = "same";
  b[1000] = "same";
  std::vector<DiffOp> over = DiffLines(a, b);
  // Over the limit the lines are not matched at all: 2001 removals come first and 2000 additions
  // follow, 4001 in total, with the shared line in both groups.
  ASSERT_EQ(over.size(), 4001u);
  for (size_t i = 0; i < 2001; ++i) EXPECT_EQ(over[i].kind, '-') << i;
  for (size_t i = 2001; i < 4001; ++i) EXPECT_EQ(over[i].kind, '+') << i;
  std::string text;
  WriteUnified(text, "f", "modified", over);
  // The cut runs up to the end of the first hunk header, so the thousands of lines after it are
  // not compared.
  EXPECT_EQ(text.substr(0, text.find('\n', text.find("@@")) + 1), "--- a/f\n+++ b/f\n@@ -1,2001 +1,2000 @@\n");

  // Dropping one line at the end brings the pair within the limit and leaves the shared line at
  // index 1000, which now has to be found.
  a.pop_back();
  std::vector<DiffOp> within = DiffLines(a, b);
  size_t common = 0;
  for (const DiffOp& o : within) common += o.kind == ' ';
  EXPECT_EQ(common, 1u);
}

TEST(Diff, Metadata) {
  base::Json meta{{"bytes", 3}};
  // The keys are added to the object given, so bytes must survive. The diffs of the two files are
  // joined in the order of the changes with nothing between them.
  AddDiffMeta(meta, {FileChange{"a.txt", "added", "", "x\n"}, FileChange{"b.txt", "modified", "1\n2\n", "1\n"}});
  EXPECT_EQ(meta["bytes"], 3);
  EXPECT_EQ(meta["files"], (base::Json::array({
                               {{"path", "a.txt"}, {"status", "added"}, {"additions", 1}, {"deletions", 0}},
                               {{"path", "b.txt"}, {"status", "modified"}, {"additions", 0}, {"deletions", 1}},
                           })));
  EXPECT_EQ(meta["diff"], "--- /dev/null\n+++ b/a.txt\n@@ -0,0 +1,1 @@\n+x\n--- a/b.txt\n+++ b/b.txt\n@@ -1,2 +1,1 @@\n 1\n-2\n");
}

TEST(Diff, DisplayPath) {
  // Backslashes become slashes in the shown path even where they are part of the file name on
  // disk.
  EXPECT_EQ(DiffPath("/work", "sub\\x.txt", "/work/sub\\x.txt"), "sub/x.txt");
  EXPECT_EQ(DiffPath("/work", "sub/x.txt", "/work/sub/x.txt"), "sub/x.txt");
  // A file outside the base folder is shown with its leading dots, relative to that folder, and
  // not as a full path.
  EXPECT_EQ(DiffPath("/work/a", "../b/f", "/work/b/f"), "../b/f");
  EXPECT_EQ(DiffPath("", "sub\\x.txt", "sub\\x.txt"), "sub/x.txt");
}

}  // namespace
}  // namespace corvantix
