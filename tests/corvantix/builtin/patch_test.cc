// The patch format and the apply_patch tool on real files: every section
// kind, hunk matching, every error text, all-or-nothing (also when a step
// of the commit fails), confinement, and a model run applying a patch.
#include "corvantix/builtin/patch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvantix/builtin/builtin.h"
#include "corvantix/toolkit/create_toolkit.h"
#include "tests/corvantix/builtin/base_folders.h"
#include "tests/common/files.h"
#include "tests/common/temp_dir.h"
#include "tests/corvantix/builtin/model_run.h"
#include "tools/openai_stub/stub.h"

namespace corvantix {
namespace {

namespace fs = std::filesystem;

// Everything under a folder: each entry's kind, bytes (or link target) and
// permission bits, hidden files included, so a stray temporary file or a
// half-done change shows.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The iterator does not follow links to folders by default, so a link that leads out of the root
  // is recorded as one entry and never descended into.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    std::string rel = fs::relative(p, root).string();
    struct stat st {};
    // lstat reads the entry itself, so a link's own mode is taken and a dangling link still gives
    // a result.
    lstat(p.c_str(), &st);
    // The mask drops the file type bits and keeps permissions plus the set-id and sticky bits. The
    // number is written in decimal: 0644 becomes "420".
    std::string mode = std::to_string(st.st_mode & 07777);
    // Links have to be tested first, because is_directory follows them: a link to a folder would
    // otherwise be recorded as "dir" and its target would be lost.
    if (it->is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(p).string();
    } else if (it->is_directory()) {
      out[rel] = "dir:" + mode;
    } else {
      out[rel] = "file:" + mode + ":" + vendara_test::readFile(p.string());
    }
  }
  return out;
}

// Ends every line with a newline, the last one too, so Patch({"a", "b"}) is "a\nb\n". Rows that
// need carriage returns or a missing final newline spell out their text instead.
std::string Patch(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

// Fixes what the parser accepts as envelope and section headers. Blanks and a carriage return
// around the Begin and End lines are allowed, but a section header has to start in the first
// column with the exact word. An "unexpected line" error quotes the line untrimmed, which is why
// one expected text has two blanks after the colon and another ends in a blank.
TEST(ParsePatch, EnvelopeAndSections) {
  struct Case {
    std::string name;
    std::string text;
    std::string err;                 // "" when it parses
    std::vector<std::string> kinds;  // the sections' kinds
    std::vector<std::string> paths;  // and their paths
  };
  const std::vector<Case> cases = {
      {"empty", "", "missing '*** Begin Patch'", {}, {}},
      {"blank only", "  \n\t\n", "missing '*** Begin Patch'", {}, {}},
      {"other first line", "hello\n*** Begin Patch\n*** End Patch", "missing '*** Begin Patch'", {}, {}},
      {"no end", "*** Begin Patch\n*** Add File: a\n+x\n", "missing '*** End Patch'", {}, {}},
      {"begin and end only", "*** Begin Patch\n*** End Patch", "", {}, {}},
      {"blanks and CR around envelope", "\n  *** Begin Patch  \r\n\r\n\t*** End Patch \r\n", "", {}, {}},
      {"lines after end ignored", "*** Begin Patch\n*** End Patch\nanything\n*** Add File: x", "", {}, {}},
      {"blank before asterisks", "*** Begin Patch\n *** Add File: a\n*** End Patch", "unexpected line:  *** Add File: a", {}, {}},
      {"lower-case word", "*** Begin Patch\n*** add File: a\n*** End Patch", "unexpected line: *** add File: a", {}, {}},
      {"no path", "*** Begin Patch\n*** Delete File: \n*** End Patch", "unexpected line: *** Delete File: ", {}, {}},
      {"stray line", "*** Begin Patch\nhello\n*** End Patch", "unexpected line: hello", {}, {}},
      {"three kinds, paths trimmed",
       "*** Begin Patch\n*** Add File:  a.txt \r\n+x\n\n*** Delete File: b\n*** Update File: c/d.txt\n@@\n-x\n+y\n"
       "*** End Patch",
       "",
       {"add", "delete", "update"},
       {"a.txt", "b", "c/d.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParsePatch(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
      // A failed result holds no sections, so the row ends here before *r is read.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<std::string> kinds, paths;
    for (const PatchOp& op : *r) {
      kinds.push_back(op.kind);
      paths.push_back(op.path);
    }
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(paths, c.paths);
  }
}

// Shows how the lines of an added file become its content: they are joined with newlines and none
// is put after the last. "+hi" alone gives "hi", while "+a" followed by a bare "+" gives "a\n", so
// a patch asks for a final newline with an empty last line. Just one leading "+" is taken off, so
// "++two" becomes "+two", and a line without a mark is taken as it is.
TEST(ParsePatch, BodiesKeepTheirLines) {
  auto r = ParsePatch(
      "*** Begin Patch\n"
      "*** Add File: plain\n+hi\n"
      "*** Add File: newline\n+a\n+\n"
      "*** Add File: unmarked\nraw\n++two\n\n"
      "*** Update File: u\n@@ x\n *** Move to: other\n*** End of File\n-old\r\n"
      "*** End Patch\n");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The checks below index up to [3], so a wrong count has to end the test here.
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].content, "hi");
  EXPECT_EQ((*r)[1].content, "a\n");
  EXPECT_EQ((*r)[2].content, "raw\n+two\n");
  // Lines that begin with "***" but are no header stay in the body, untrimmed.
  EXPECT_EQ((*r)[3].body, (std::vector<std::string>{"@@ x", " *** Move to: other", "*** End of File", "-old\r"}));
}

// Each hunk is turned into an old and a new text: "-" lines go to the old, "+" lines to the new,
// and blank-marked or unmarked lines to both. The first place where the old text occurs is
// replaced, wherever in a line it starts: "foo" is found inside "foobar", which gives "bazbar".
// Hunks run in order on the result so far, so one-to-two and then two-to-three ends as "three".
TEST(ApplyUpdate, HunksMatchByExactText) {
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> body;
    std::string want;  // the new content, or "ERR"
  };
  // A hunk with no old text appends at the end. A newline is put in between only when the content
  // is not empty and lacks one, so "a" plus "b" gives "a\nb", and the appended text gets no final
  // newline. Text after "@@" is not searched for: "@@ 12,3" leaves "a\n" as it was although "12,3"
  // does not occur in it. Matching has no tolerance for blanks or carriage returns.
  const std::vector<Case> cases = {
      {"context and change", "a\nb\nc\n", {"@@", " a", "-b", "+B"}, "a\nB\nc\n"},
      {"first occurrence, inside a word", "foobar\nfoo\n", {"@@", "-foo", "+baz"}, "bazbar\nfoo\n"},
      {"lines before the first @@", "x\ny\n", {"-x", "+X", "@@", "-y", "+Y"}, "X\nY\n"},
      {"later hunk sees the earlier change", "one\n", {"@@", "-one", "+two", "@@", "-two", "+three"}, "three\n"},
      {"append to text with final newline", "a\n", {"@@", "+b", "+c"}, "a\nb\nc"},
      {"append to text without final newline", "a", {"@@", "+b"}, "a\nb"},
      {"append to empty file", "", {"+first", "+second"}, "first\nsecond"},
      {"unmarked lines belong to both texts", "k\n*** End of File\n", {"*** End of File", "+tail"}, "k\n*** End of File\ntail\n"},
      {"empty hunks dropped", "a\n", {"@@", "@@ 12,3", "@@"}, "a\n"},
      {"carriage return is part of the line", "a\r\nb\r\n", {"-a\r", "+z\r"}, "z\r\nb\r\n"},
      {"leading blanks of a line are exact", "  x = 1\n", {"-  x = 1", "+  x = 2"}, "  x = 2\n"},
      {"missing text", "a\nb\n", {"@@", "-c", "+d"}, "ERR"},
      {"whitespace differs", "x = 1\n", {"-x  = 1", "+x = 2"}, "ERR"},
      {"carriage return missing in file", "a\nb\n", {"-a\r", "+z"}, "ERR"},
      {"second hunk no longer matches", "a\nb\n", {"@@", "-a", "+c", "@@", "-a", "+d"}, "ERR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ApplyUpdate(c.content, c.body);
    if (c.want == "ERR") {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "hunk does not match file contents");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Runs the tool on real files under base_, with confinement on unless a test calls Use(false).
class PatchTool : public BaseFolders {
 protected:
  void SetUp() override {
    // The base class has to run first, since Use reads base_.
    BaseFolders::SetUp();
    Use(true);
  }
  // Builds the environment and the tool from the same setting, so tests that call ApplyPatch with
  // env_ and tests that go through tool_ work under the same base and confinement. It may be
  // called again in the middle of a test to switch confinement.
  void Use(bool confine) {
    base::Json setting{{"baseDir", base_}, {"confineToBaseDir", confine}, {"shell", {"sh", "-c"}}};
    env_ = NewBuiltinEnv(setting);
    // The tool is picked by its position in the list. Record checks its name, so a changed order
    // of the built-in tools shows there; this index then has to follow.
    tool_ = BuiltinTools(setting)[8];
  }
  // A patch that cannot be applied still gives an ok result, with IsError set and the reason in
  // Output, so r.ok() is expected for good and bad patches alike. If it is false, an empty
  // ToolResult is returned and the test goes on without reading a missing value.
  ToolResult Call(const std::string& patch) {
    auto r = tool_.Execute(base::Json{{"patchText", patch}}, nullptr);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : ToolResult{};
  }
  std::string File(const std::string& rel) { return vendara_test::readFile(base_ + "/" + rel); }

  BuiltinEnv env_;
  Tool tool_;
};

TEST_F(PatchTool, Record) {
  EXPECT_EQ(tool_.Name, "apply_patch");
  EXPECT_EQ(tool_.Source, "builtin");
  // The three escaped bytes are the UTF-8 form of a long dash. The blank after \x94 matters: a hex
  // escape takes in all hex digits that follow, and the "a" of "a non-matching" is one.
  EXPECT_EQ(tool_.Description,
            "Apply a patch (Begin/End Patch grammar: Add/Update/Delete File). Atomic \xE2\x80\x94 a non-matching hunk "
            "aborts with no writes.");
  EXPECT_EQ(tool_.InputSchema,
            base::Json::parse(R"({"type":"object","properties":{"patchText":{"type":"string",
              "description":"The patch text in Begin/End Patch format"}},"required":["patchText"],
              "additionalProperties":false})"));
  // Reading *tool_.Hints is valid only when a value is present, so this check must end the test if
  // there is none.
  ASSERT_TRUE(tool_.Hints.has_value());
  EXPECT_EQ(*tool_.Hints, (ToolHints{false, true, false}));
}

// Each row runs on a freshly emptied base, so the rows do not depend on their order. Besides the
// outcome they fix when things are checked: hunks, missing files and existing files are judged
// against the disk as it was before the patch, ahead of the first write.
TEST_F(PatchTool, Cases) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> before;  // files in the base at the start
    std::string patch;
    std::string out;                           // the result's text
    bool isError;
    std::map<std::string, std::string> after;  // the files checked afterwards ("" = must not exist)
  };
  // Patches name files relative to the base, while most file errors show the joined absolute path,
  // so the expected texts need the base in front.
  const std::string B = base_;
  // Two rows need tracing. With two updates of "f", both start from "a\nb\n" on disk; the second
  // yields "a\nB\n" and replaces the first result, so the "A" is lost. In the failing rename row,
  // the folder for "n/a.txt/b" is made before any rename, so "n/a.txt" is already a folder when
  // the new file is to take that name. By then "a" has been replaced, which explains the "1 file"
  // put back, and the new folders are removed as well.
  const std::vector<Case> cases = {
      {"add one file", {}, Patch({"*** Begin Patch", "*** Add File: hello.txt", "+hi", "*** End Patch"}),
       "Applied patch: 1 file operation", false, {{"hello.txt", "hi"}}},
      {"add in new folders", {}, Patch({"*** Begin Patch", "*** Add File: a/b/c.txt", "+x", "+", "*** End Patch"}),
       "Applied patch: 1 file operation", false, {{"a/b/c.txt", "x\n"}}},
      {"update", {{"f.txt", "a\nb\nc\n"}}, Patch({"*** Begin Patch", "*** Update File: f.txt", "@@", " a", "-b", "+B", "*** End Patch"}),
       "Applied patch: 1 file operation", false, {{"f.txt", "a\nB\nc\n"}}},
      {"delete", {{"gone.txt", "bye\n"}}, Patch({"*** Begin Patch", "*** Delete File: gone.txt", "*** End Patch"}),
       "Applied patch: 1 file operation", false, {{"gone.txt", ""}}},
      {"nothing", {}, Patch({"*** Begin Patch", "*** End Patch"}), "Applied patch: 0 file operations", false, {}},
      {"move as delete plus add", {{"old.txt", "body\n"}},
       Patch({"*** Begin Patch", "*** Delete File: old.txt", "*** Add File: new/place.txt", "+body", "+", "*** End Patch"}),
       "Applied patch: 2 file operations", false, {{"old.txt", ""}, {"new/place.txt", "body\n"}}},
      {"two updates of one file: the later wins", {{"f", "a\nb\n"}},
       Patch({"*** Begin Patch", "*** Update File: f", "-a", "+A", "*** Update File: f", "-b", "+B", "*** End Patch"}),
       "Applied patch: 2 file operations", false, {{"f", "a\nB\n"}}},
      {"update then delete of one file", {{"f", "a\n"}},
       Patch({"*** Begin Patch", "*** Update File: f", "-a", "+b", "*** Delete File: f", "*** End Patch"}),
       "Applied patch: 2 file operations", false, {{"f", ""}}},
      {"patchText empty", {}, "", "apply_patch: patchText is required", true, {}},
      {"no begin", {}, "*** Add File: a\n", "apply_patch: missing '*** Begin Patch'", true, {}},
      {"no end", {}, "*** Begin Patch\n*** Add File: a\n+x\n", "apply_patch: missing '*** End Patch'", true, {{"a", ""}}},
      {"unexpected line", {}, Patch({"*** Begin Patch", "*** Create File: a", "*** End Patch"}),
       "apply_patch: unexpected line: *** Create File: a", true, {}},
      {"add over an existing file", {{"a", "old"}}, Patch({"*** Begin Patch", "*** Add File: a", "+new", "*** End Patch"}),
       "apply_patch: file already exists: " + B + "/a", true, {{"a", "old"}}},
      {"add over a folder", {{"d/x", "1"}}, Patch({"*** Begin Patch", "*** Add File: d", "+new", "*** End Patch"}),
       "apply_patch: file already exists: " + B + "/d", true, {{"d/x", "1"}}},
      {"delete a missing file", {{"keep", "k"}},
       Patch({"*** Begin Patch", "*** Update File: keep", "-k", "+K", "*** Delete File: gone.txt", "*** End Patch"}),
       "apply_patch: file not found: " + B + "/gone.txt", true, {{"keep", "k"}}},
      {"delete a folder", {{"d/x", "1"}}, Patch({"*** Begin Patch", "*** Delete File: d", "*** End Patch"}),
       "apply_patch: cannot delete " + B + "/d: not a regular file", true, {{"d/x", "1"}}},
      {"update a missing file", {{"a", "1\n"}},
       Patch({"*** Begin Patch", "*** Update File: a", "-1", "+2", "*** Update File: nope", "-x", "*** End Patch"}),
       "apply_patch: open " + B + "/nope: no such file or directory",
       true, {{"a", "1\n"}, {"nope", ""}}},
      {"later hunk does not fit", {{"a", "one\ntwo\n"}},
       Patch({"*** Begin Patch", "*** Update File: a", "@@", "-one", "+ONE", "@@", "-three", "+THREE", "*** End Patch"}),
       "apply_patch: hunk does not match file contents", true, {{"a", "one\ntwo\n"}}},
      {"a file in the way of a new folder", {{"a", "1\n"}, {"f", "file"}},
       Patch({"*** Begin Patch", "*** Update File: a", "-1", "+2", "*** Add File: f/x", "+x", "*** End Patch"}),
       "apply_patch: open " + B + "/f: not a directory (no file was changed)", true, {{"a", "1\n"}}},
      {"a rename that fails puts the earlier ones back", {{"a", "1\n"}},
       Patch({"*** Begin Patch", "*** Update File: a", "-1", "+2", "*** Add File: n/a.txt", "+x",
              "*** Add File: n/a.txt/b", "+y", "*** End Patch"}),
       "apply_patch: rename " + B + "/n/a.txt: is a directory (the 1 file already changed was put back; no file was "
       "changed)",
       true, {{"a", "1\n"}, {"n", ""}}},
      {"delete then add of one path: the disk as before decides", {{"a", "x"}},
       Patch({"*** Begin Patch", "*** Delete File: a", "*** Add File: a", "+y", "*** End Patch"}),
       "apply_patch: file already exists: " + B + "/a", true, {{"a", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(base_);
    // Rows without start files put nothing into the base, so it has to be made again here for
    // them.
    fs::create_directories(base_);
    for (const auto& [rel, data] : c.before) Put(base_ + "/" + rel, data);
    // Taken after the start files are written and before the call, as this is the state a failed
    // patch has to leave.
    auto before = Tree(base_);
    ToolResult r = Call(c.patch);
    EXPECT_EQ(r.Output, c.out);
    EXPECT_EQ(r.IsError, c.isError);
    for (const auto& [rel, data] : c.after) {
      // An empty string stands for absence, so a row cannot express that a file exists and is
      // empty.
      if (data.empty()) {
        // symlink_status looks at the entry itself, so a dangling link left behind would count as
        // existing; a plain exists on the path would follow it and miss it.
        EXPECT_FALSE(fs::exists(fs::symlink_status(base_ + "/" + rel))) << rel;
      } else {
        EXPECT_EQ(File(rel), data) << rel;
      }
    }
    if (c.isError) {
      EXPECT_EQ(Tree(base_), before);  // byte for byte, no stray files
      EXPECT_TRUE(r.Metadata.is_null());
    }
  }
}

// No arguments, a number, a wrong key and null all give the same text as an empty patchText. The
// mistake is reported inside the tool's result, so the call itself stays ok.
TEST_F(PatchTool, ArgumentOfAnotherTypeIsMissing) {
  for (const base::Json& args : {base::Json::object(), base::Json{{"patchText", 12}}, base::Json{{"patch", "x"}}}) {
    auto r = tool_.Execute(args, nullptr);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->IsError);
    EXPECT_EQ(r->Output, "apply_patch: patchText is required");
  }
  auto r = tool_.Execute(nullptr, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Output, "apply_patch: patchText is required");
}

// The counts describe lines of the files, not lines of the patch. hello.txt has three "+" lines,
// but the last is empty and only supplies the final newline, so the content "hi\nthere\n" counts
// as 2 additions. A deleted file counts all its lines, here 2, as deletions.
TEST_F(PatchTool, MetadataAndDiff) {
  Put(base_ + "/src/f.txt", "a\nb\nc\n");
  Put(base_ + "/old.txt", "x\ny\n");
  ToolResult r = Call(Patch({"*** Begin Patch", "*** Add File: hello.txt", "+hi", "+there", "+",
                             "*** Update File: src/f.txt", "@@", " a", "-b", "+B", "*** Delete File: old.txt",
                             "*** End Patch"}));
  ASSERT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, "Applied patch: 3 file operations");
  EXPECT_EQ(r.Metadata["added"], 1);
  EXPECT_EQ(r.Metadata["updated"], 1);
  EXPECT_EQ(r.Metadata["deleted"], 1);
  // The entries keep the order of the patch's sections and the paths as written there, not joined
  // to the base. The diff below follows the same order.
  EXPECT_EQ(r.Metadata["files"], base::Json::parse(R"([
    {"path":"hello.txt","status":"added","additions":2,"deletions":0},
    {"path":"src/f.txt","status":"modified","additions":1,"deletions":1},
    {"path":"old.txt","status":"deleted","additions":0,"deletions":2}])"));
  EXPECT_EQ(r.Metadata["diff"],
            "--- /dev/null\n+++ b/hello.txt\n@@ -0,0 +1,2 @@\n+hi\n+there\n"
            "--- a/src/f.txt\n+++ b/src/f.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"
            "--- a/old.txt\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-x\n-y\n");
  EXPECT_EQ(File("hello.txt"), "hi\nthere\n");
  EXPECT_EQ(File("src/f.txt"), "a\nB\nc\n");
  EXPECT_FALSE(fs::exists(base_ + "/old.txt"));
  // Nothing of the commit is left behind.
  EXPECT_EQ(Tree(base_).size(), 3u);  // hello.txt, src, src/f.txt
}

// An update reaches the disk as a new file renamed over the old one, so the old bits survive only
// if they are carried over. 0750 differs from what a new file gets, which makes a loss visible.
TEST_F(PatchTool, PermissionBits) {
  Put(base_ + "/script.sh", "echo 1\n");
  fs::permissions(base_ + "/script.sh", fs::perms(0750));
  // A new file's bits depend on the process's umask. Fixing it at 022 makes 0644 the expected
  // result whatever the caller's setting is.
  mode_t mask = umask(022);
  ToolResult r = Call(Patch({"*** Begin Patch", "*** Update File: script.sh", "-echo 1", "+echo 2",
                             "*** Add File: fresh.txt", "+x", "*** End Patch"}));
  // The umask belongs to the whole process, so it is restored before the first ASSERT, which could
  // leave the test early and pass the changed value on to later tests.
  umask(mask);
  ASSERT_FALSE(r.IsError) << r.Output;
  struct stat st {};
  ASSERT_EQ(stat((base_ + "/script.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);  // an updated file keeps its bits
  ASSERT_EQ(stat((base_ + "/fresh.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(File("script.sh"), "echo 2\n");
}

// Replacing a file by rename needs write permission on its folder, not on the file, so a read-only
// file would be overwritten without a check of its own. The section for "a" comes first and is
// valid, so the unchanged tree also shows that this check comes before any change lasts.
TEST_F(PatchTool, ReadOnlyFileStaysUnchanged) {
  // Root passes the permission check on a 0444 file, so the expected error would not occur.
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
  Put(base_ + "/a", "1\n");
  Put(base_ + "/ro", "x\n");
  fs::permissions(base_ + "/ro", fs::perms(0444));
  auto before = Tree(base_);
  ToolResult r = Call(Patch({"*** Begin Patch", "*** Update File: a", "-1", "+2", "*** Update File: ro", "-x", "+y",
                             "*** End Patch"}));
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "apply_patch: open " + base_ + "/ro: permission denied (no file was changed)");
  EXPECT_EQ(Tree(base_), before);
}

TEST_F(PatchTool, LinkInsideBaseStaysALink) {
  Put(base_ + "/real.txt", "v1\n");
  fs::create_symlink("real.txt", base_ + "/alias.txt");
  ToolResult r = Call(Patch({"*** Begin Patch", "*** Update File: alias.txt", "-v1", "+v2", "*** End Patch"}));
  ASSERT_FALSE(r.IsError) << r.Output;
  EXPECT_TRUE(fs::is_symlink(base_ + "/alias.txt"));
  EXPECT_EQ(File("real.txt"), "v2\n");
  // Deleting the link removes the link, not the file it names.
  r = Call(Patch({"*** Begin Patch", "*** Delete File: alias.txt", "*** End Patch"}));
  ASSERT_FALSE(r.IsError) << r.Output;
  EXPECT_FALSE(fs::exists(fs::symlink_status(base_ + "/alias.txt")));
  EXPECT_EQ(File("real.txt"), "v2\n");
}

// Tries the ways out of the base: "..", an absolute path, a link to a folder and a link to a file,
// each with every section kind. "out/new.txt" does not exist yet, so the refusal has to come from
// where its parent folder leads. The error shows the path as the patch wrote it.
TEST_F(PatchTool, Confinement) {
  Put(outside_ + "/secret.txt", "s\n");
  fs::create_symlink(outside_, base_ + "/out");
  fs::create_symlink(outside_ + "/secret.txt", base_ + "/secret-link");
  Put(base_ + "/ok.txt", "1\n");
  struct Case {
    std::string path;
    std::string err;  // after "apply_patch: "
  };
  const std::vector<Case> cases = {
      {"../outside/secret.txt", "../outside/secret.txt resolves outside baseDir " + base_},
      {outside_ + "/secret.txt", outside_ + "/secret.txt resolves outside baseDir " + base_},
      {"out/secret.txt", "out/secret.txt resolves outside baseDir " + base_},
      {"out/new.txt", "out/new.txt resolves outside baseDir " + base_},
      {"secret-link", "secret-link resolves outside baseDir " + base_},
      {"sub/../../outside/x", "sub/../../outside/x resolves outside baseDir " + base_},
      {"con.txt", "con.txt names a reserved device, which is not a file inside " + base_},
  };
  // Taken once, ahead of all the combinations, and compared after the last, so a change made
  // outside by any one of them shows.
  auto outBefore = Tree(outside_);
  // The same body line "+x" follows all three headers. The path error is expected for Delete too,
  // so that line must not be reported as unexpected there.
  for (const char* kind : {"Add", "Update", "Delete"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind) + " " + c.path);
      auto before = Tree(base_);
      // A good section first: nothing of the patch may be applied.
      ToolResult r = Call(Patch({"*** Begin Patch", "*** Update File: ok.txt", "-1", "+2",
                                 std::string("*** ") + kind + " File: " + c.path, "+x", "*** End Patch"}));
      EXPECT_TRUE(r.IsError);
      EXPECT_EQ(r.Output, "apply_patch: " + c.err);
      EXPECT_EQ(Tree(base_), before);
    }
  }
  EXPECT_EQ(Tree(outside_), outBefore);
  // Without confinement the same path reaches the outside folder.
  Use(false);
  ToolResult r = Call(Patch({"*** Begin Patch", "*** Update File: ../outside/secret.txt", "-s", "+t", "*** End Patch"}));
  ASSERT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(vendara_test::readFile(outside_ + "/secret.txt"), "t\n");
  // The metadata keeps the path as written even when it leads out of the base.
  EXPECT_EQ(r.Metadata["files"][0]["path"], "../outside/secret.txt");
}

// Fails one chosen step of the commit (the nth call of its kind, from 1);
// with undoToo, every step after the failure fails as well.
class FailingFiles : public PatchFiles {
 public:
  // Takes ownership of the real steps and passes calls on to them. By default just the one chosen
  // call fails, so the undo work after it can succeed.
  FailingFiles(std::unique_ptr<PatchFiles> real, std::string kind, int nth, bool undoToo = false)
      : real_(std::move(real)), kind_(std::move(kind)), nth_(nth), undoToo_(undoToo) {}
  base::Result<std::vector<std::string>> MakeDirs(const std::string& dir) override {
    // The check comes ahead of the real call, here and in the other steps, so an injected failure
    // leaves the disk untouched by that step.
    if (Fail("mkdir")) return base::Error::New("mkdir " + dir + ": injected");
    return real_->MakeDirs(dir);
  }
  base::Error Create(const std::string& dir, const std::string& name, std::string_view data, int mode) override {
    if (Fail("create")) return base::Error::New("create " + dir + "/" + name + ": injected");
    return real_->Create(dir, name, data, mode);
  }
  base::Error Rename(const std::string& dir, const std::string& from, const std::string& to) override {
    // The error names the target of the rename. When a file is moved aside for a deletion, that is
    // the name it would get, not the one it had.
    if (Fail("rename")) return base::Error::New("rename " + dir + "/" + to + ": injected");
    return real_->Rename(dir, from, to);
  }
  base::Error CheckWritable(const std::string& dir, const std::string& name) override {
    // Passed straight on: this check is neither counted nor made to fail, even once undoToo has
    // taken effect.
    return real_->CheckWritable(dir, name);
  }
  base::Error Remove(const std::string& dir, const std::string& name) override {
    if (Fail("remove")) return base::Error::New("remove " + dir + "/" + name + ": injected");
    return real_->Remove(dir, name);
  }

 private:
  bool Fail(const std::string& kind) {
    // Tested ahead of the kind, so that after the failure calls of other kinds fail too, and the
    // undo work has no step left that it can use.
    if (failed_ && undoToo_) return true;
    if (kind != kind_ || failed_) return false;
    // Counts calls of the chosen kind only. With nth 2, the first call makes seen_ 1 and passes;
    // the second makes it 2 and fails. Since failed_ is then set, later calls are no longer
    // counted.
    if (++seen_ < nth_) return false;
    failed_ = true;
    return true;
  }
  std::unique_ptr<PatchFiles> real_;  // the real steps
  std::string kind_;                  // the kind of step that fails
  int nth_;                           // which call of that kind fails
  bool undoToo_;                      // fail everything after it too
  int seen_ = 0;                      // calls of that kind so far
  bool failed_ = false;               // the failure happened
};

// The patch has five sections, each needing one rename to take effect. New folders and new file
// contents are made before the first rename, so a failing mkdir or create has changed no file yet.
// When rename n fails, n - 1 files have been changed and must be put back: for n = 3 the text says
// 2 files.
TEST_F(PatchTool, FailedCommitStepPutsEverythingBack) {
  const std::string patch = Patch({"*** Begin Patch", "*** Update File: a.txt", "-a", "+A", "*** Add File: n/new.txt",
                                   "+n", "*** Update File: b.txt", "-b", "+B", "*** Delete File: c.txt",
                                   "*** Delete File: d.txt", "*** End Patch"});
  struct Case {
    std::string kind;
    int nth;
    std::string suffix;  // the end of the result's text
  };
  const std::vector<Case> cases = {
      {"mkdir", 1, "(no file was changed)"},
      {"create", 1, "(no file was changed)"},
      {"create", 3, "(no file was changed)"},
      {"rename", 1, "(no file was changed)"},
      {"rename", 2, "(the 1 file already changed was put back; no file was changed)"},
      {"rename", 3, "(the 2 files already changed were put back; no file was changed)"},
      {"rename", 4, "(the 3 files already changed were put back; no file was changed)"},
      {"rename", 5, "(the 4 files already changed were put back; no file was changed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.nth));
    fs::remove_all(base_);
    // std::string(f, 1) takes the first character of the name, so a.txt holds "a\n", which the
    // patch's hunks rely on.
    for (const char* f : {"a.txt", "b.txt", "c.txt", "d.txt"}) Put(base_ + "/" + f, std::string(f, 1) + "\n");
    // An unusual mode on an updated file: Tree records the bits, so putting back only the bytes of
    // b.txt would not be enough.
    fs::permissions(base_ + "/b.txt", fs::perms(0600));
    auto before = Tree(base_);
    FailingFiles files(NewPatchFiles(env_), c.kind, c.nth);
    // ApplyPatch is called directly because it accepts the steps as an argument, while the tool's
    // Execute has no place for them.
    ToolResult r = ApplyPatch(env_, base::Json{{"patchText", patch}}, files);
    EXPECT_TRUE(r.IsError);
    // rfind with position 0 can match only at the start, so this tests a prefix. The path after
    // the kind is left open, since it differs from case to case.
    EXPECT_EQ(r.Output.rfind("apply_patch: " + c.kind + " ", 0), 0u) << r.Output;
    EXPECT_NE(r.Output.find(": injected " + c.suffix), std::string::npos) << r.Output;
    EXPECT_EQ(Tree(base_), before);
  }
  // A removal that fails after the patch stood changes nothing of it: the
  // moved-aside files are only hidden temporary files by then.
  FailingFiles lateRemove(NewPatchFiles(env_), "remove", 1);
  // Starts from the four original files, because the last case of the loop put them back. The
  // failing removal is the cleanup at the end, so the patch still counts as applied.
  ToolResult ok = ApplyPatch(env_, base::Json{{"patchText", patch}}, lateRemove);
  EXPECT_FALSE(ok.IsError) << ok.Output;
  EXPECT_EQ(File("a.txt"), "A\n");
  EXPECT_FALSE(fs::exists(base_ + "/c.txt"));
}

// The first rename replaces a.txt, the second fails for b.txt, and from then on every counted step
// fails, so a.txt cannot be restored. This is the one outcome in which a failed patch leaves a
// change, and the message has to name the file concerned.
TEST_F(PatchTool, FailedPutBackIsReported) {
  Put(base_ + "/a.txt", "a\n");
  Put(base_ + "/b.txt", "b\n");
  FailingFiles files(NewPatchFiles(env_), "rename", 2, /*undoToo=*/true);
  ToolResult r = ApplyPatch(env_,
                            base::Json{{"patchText", Patch({"*** Begin Patch", "*** Update File: a.txt", "-a", "+A",
                                                            "*** Update File: b.txt", "-b", "+B", "*** End Patch"})}},
                            files);
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output.rfind("apply_patch: rename " + base_ + "/b.txt: injected (putting back failed for a.txt: ", 0), 0u)
      << r.Output;
  EXPECT_NE(r.Output.find("those files may hold the patch's content)"), std::string::npos);
  EXPECT_EQ(File("a.txt"), "A\n");  // what the message says
  EXPECT_EQ(File("b.txt"), "b\n");
}

// Runs the tool through a whole model conversation. The first patch succeeds; the second looks for
// "port = 9", which does not occur in "port = 2007", and fails. That failure goes back to the
// model as a tool result and does not end the run, so the third answer still becomes the final
// text.
TEST_F(PatchTool, ModelRunAppliesAPatch) {
  Put(base_ + "/app/config.ini", "[shop]\nname = Old\nport = 2007\n");
  const std::string patch = Patch({"*** Begin Patch", "*** Update File: app/config.ini", "@@ [shop]",
                                   "-name = Old", "+name = New", "*** Add File: app/README.md", "+# App", "+",
                                   "*** End Patch"});
  openai_stub::OpenAIStub stub;
  // Start returns an error value, so false means that the stub is running.
  ASSERT_FALSE(stub.Start());
  // Answers are handed out in the order pushed, one per request: two tool calls, then the closing
  // text.
  stub.Push(openai_stub::StubAnswer::ToolCalls({{"c1", "apply_patch", base::Marshal(base::Json{{"patchText", patch}})}}));
  stub.Push(openai_stub::StubAnswer::ToolCalls(
      {{"c2", "apply_patch",
        base::Marshal(base::Json{{"patchText", Patch({"*** Begin Patch", "*** Update File: app/config.ini",
                                                      "-port = 9", "+port = 1", "*** End Patch"})}})}}));
  stub.Push(openai_stub::StubAnswer::Chat("renamed"));

  auto [res, err] = builtintest::runConfined(stub, base_, "rename the shop");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Text, "renamed");
  ASSERT_EQ(res.ToolCalls.size(), 2u);
  EXPECT_FALSE(res.ToolCalls[0].IsError) << res.ToolCalls[0].Output;
  EXPECT_EQ(res.ToolCalls[0].Output, "Applied patch: 2 file operations");
  EXPECT_EQ(res.ToolCalls[0].Metadata["updated"], 1);
  EXPECT_EQ(res.ToolCalls[0].Metadata["diff"],
            "--- a/app/config.ini\n+++ b/app/config.ini\n@@ -1,3 +1,3 @@\n [shop]\n-name = Old\n+name = New\n"
            " port = 2007\n--- /dev/null\n+++ b/app/README.md\n@@ -0,0 +1,1 @@\n+# App\n");
  EXPECT_TRUE(res.ToolCalls[1].IsError);
  EXPECT_EQ(res.ToolCalls[1].Output, "apply_patch: hunk does not match file contents");
  // The new name shows that the first patch stood, and the old port that the failed second one
  // changed nothing and did not undo it.
  EXPECT_EQ(File("app/config.ini"), "[shop]\nname = New\nport = 2007\n");
  EXPECT_EQ(File("app/README.md"), "# App\n");
  // The model saw both results.
  const std::string last = stub.Requests().back().Body;
  EXPECT_NE(last.find("Applied patch: 2 file operations"), std::string::npos);
  EXPECT_NE(last.find("apply_patch: hunk does not match file contents"), std::string::npos);
}

}  // namespace
}  // namespace corvantix
