/*
 * Checks the path from skill text to tool output: front matter is parsed, folders and in-code
 * definitions are merged into one source, and that source supplies a prompt section and a tool
 * that loads a skill by name. Folders are built for real in temporary directories, with wrapped
 * environments where a read or a listing has to fail. Problems are expected as entries in the
 * source's skipped and warning lists or as log lines, so a log capture has to exist before the
 * load it observes. Expected lists are compared in order, which makes walk order and name order
 * part of what is tested.
 */
#include "corvantix/skill.h"

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/os/env.h"
#include "base/log.h"
#include "tests/common/temp_dir.h"
#include "tests/corvantix/log_capture.h"

namespace corvantix {
namespace {

using testlog::LogCapture;

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The shared temporary folder with writers that make parent folders first.
class TempDir : public vendara_test::TempDir {
 public:
  TempDir() : vendara_test::TempDir("skill_test_") {}
  // Returns the full path so that tests can compare it with reported locations. An Error converts
  // to true when something failed, hence EXPECT_FALSE; the ASSERT forms cannot be used here
  // because they return nothing from a function that must return a string.
  std::string Write(const std::string& rel, const std::string& body) const {
    std::string p = str() + "/" + rel;
    EXPECT_FALSE(base::Env::Default()->MkdirAll(base::DirName(p)));
    EXPECT_FALSE(base::Env::Default()->WriteFile(p, body));
    return p;
  }
  // The target need not exist, so the same helper makes both the loop and the dangling link.
  void Link(const std::string& target, const std::string& rel) const {
    std::string p = str() + "/" + rel;
    EXPECT_FALSE(base::Env::Default()->MkdirAll(base::DirName(p)));
    ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0);
  }
};

// Fails ReadFile for one path.
class FailRead : public base::EnvWrapper {
 public:
  FailRead(std::string path) : EnvWrapper(base::Env::Default()), path_(std::move(path)) {}
  // The path is matched as an exact string, so it must be spelled just as the loader builds it;
  // other paths go to the real environment.
  base::Result<std::string> ReadFile(const std::string& p, uint64_t m) override {
    if (p == path_) return base::Error::New("open " + p + ": permission denied");
    return EnvWrapper::ReadFile(p, m);
  }

 private:
  std::string path_;
};

// The values go into the YAML unquoted, so a caller must pass text that is valid as a plain
// scalar. The body gets a final newline, which is why the default one loads as "Do it.\n".
std::string Skill(const std::string& name, const std::string& desc, const std::string& body = "Do it.") {
  return "---\nname: " + name + "\ndescription: " + desc + "\n---\n" + body + "\n";
}

// Counts copies, not bytes: 1025 copies of a two-byte character give 2050 bytes.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(ParseFrontmatter, StrictAndLenientReadings) {
  struct Case {
    const char* label;
    std::string text;
    std::string name, desc, instructions;
    bool malformed;
    std::string detail;
  };
  // Unquoted scalars are read with their YAML type and then printed, so 4.50 becomes "4.5", while
  // a quoted "007" keeps its zeros. A list or an empty value for the name makes the front matter
  // malformed, but an absent name key does not, and a map as description just reads as empty.
  // Where the YAML does not parse at all, a line-based reading can still recover plain name and
  // description values. The instructions after the closing marker are kept even when the front
  // matter is malformed.
  std::vector<Case> cases = {
      {"no front matter", "# Title\nbody\n", "", "", "# Title\nbody\n", false, ""},
      {"plain", "---\nname: pdf\ndescription: Read PDFs\n---\nUse it.\n", "pdf", "Read PDFs", "Use it.\n", false, ""},
      {"crlf", "---\r\nname: pdf\r\n---\r\nUse it.", "pdf", "", "Use it.", false, ""},
      {"integer name", "---\nname: 42\n---\nx", "42", "", "x", false, ""},
      {"float and bool", "---\nname: 4.50\ndescription: true\n---\n", "4.5", "true", "", false, ""},
      {"quoted stays text", "---\nname: \"007\"\n---\n", "007", "", "", false, ""},
      {"trimmed", "---\nname: '  spaced  '\n---\n", "spaced", "", "", false, ""},
      {"no name key", "---\ndescription: d\n---\nbody", "", "d", "body", false, ""},
      {"lenient drops quotes",
       "---\nname: \"my-skill\"\ndescription: 'broken: [yaml'\n  bad: : :\n\t- x\n---\nbody",
       "my-skill", "broken: [yaml", "body", false, ""},
      {"list name is malformed", "---\nname: [a, b]\n---\nbody", "", "", "body", true,
       "frontmatter key \"name\" is []interface {}, want a scalar"},
      {"map description", "---\nname: ok\ndescription:\n  a: 1\n---\n", "ok", "", "", false, ""},
      {"empty value", "---\nname:\n---\n", "", "", "", true, "frontmatter key \"name\" is <nil>, want a scalar"},
      {"empty front matter", "---\n\n---\nbody", "", "", "body", true, "frontmatter is not a YAML mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Frontmatter f = parseFrontmatter(c.text);
    EXPECT_EQ(f.malformed, c.malformed);
    EXPECT_EQ(f.detail, c.detail);
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.description, c.desc);
    EXPECT_EQ(f.instructions, c.instructions);
  }
}

TEST(ParseFrontmatter, LenientReadingIgnoresIndentedCommentAndBlockValues) {
  // The strict reader fails on the unclosed list; the lenient one skips the
  // commented and indented lines, the flow and block values, and takes the
  // later plain value.
  Frontmatter f = parseFrontmatter("---\n#name: wrong\n  name: nested\nname: [x\nname: |\nname: real\n---\n");
  EXPECT_FALSE(f.malformed);
  EXPECT_EQ(f.name, "real");
}

TEST(ParseFrontmatter, BrokenYamlWithoutLenientNameIsMalformedWithYamlText) {
  // The list is never closed, so the strict reading fails, and the lenient one finds no plain
  // value for the name. The detail then comes from the YAML error, of which only the prefix is
  // checked.
  Frontmatter f = parseFrontmatter("---\nname: [unclosed\n---\n");
  EXPECT_TRUE(f.malformed);
  EXPECT_THAT(f.detail, HasSubstr("yaml: "));
}

TEST(LoadSkills, TreeWithLoopNodeModulesBadFilesAndLongDescriptions) {
  TempDir t;
  const std::string r = t.str();
  t.Write("SKILL.md", Skill("root-skill", "At the top"));
  t.Write("a/SKILL.md", Skill("alpha", "First alpha"));
  // Has the same name as a/SKILL.md but lies one folder deeper, so it is met later and loses.
  t.Write("b/c/SKILL.md", Skill("alpha", "Deeper alpha"));
  t.Write("node_modules/x/SKILL.md", Skill("hidden", "never"));
  t.Write(".git/SKILL.md", Skill("hidden2", "never"));
  t.Write("bad/SKILL.md", "---\nname: [a, b]\n---\nbody\n");
  t.Write("lenient/SKILL.md", "---\nname: 'lenient'\ndescription: \"it: works: here\"\n---\nL\n");
  t.Write("noname/SKILL.md", "no front matter at all\n");
  // The limit is 1024 characters. This description has 1025, each of two bytes, so the reported
  // count of 1025 shows that characters are counted, not bytes; the next file sits exactly on the
  // limit and must give no warning.
  t.Write("big/SKILL.md", Skill("big", Repeat("é", 1025)));
  t.Write("edge/SKILL.md", Skill("edge", Repeat("x", 1024)));
  std::string unreadable = t.Write("unread/SKILL.md", Skill("unread", "x"));
  t.Write("a/skill.md", Skill("wrong-case", "not a skill file"));
  t.Link(r, "a/back");  // a loop back to the start
  t.Link(r + "/missing", "dangling");
  // Only the file written as unreadable fails. The loader is given a raw pointer to this object,
  // so it has to outlive the call.
  FailRead env(unreadable);

  LogCapture logs;
  // The first definition clashes with a skill from a folder, the second is valid and the third has
  // no name. They are handled after the folders, so the file keeps the name "alpha".
  std::vector<SkillDef> defs = {
      {"alpha", "logical alpha", "L", {}, ""},
      {"logic", "A logical one", "Logic body", {"ref/a.md"}, ""},
      {"", "no name", "", {}, ""},
  };
  auto src = LoadSkillsWith({r}, defs, {}, 0, &env);
  ASSERT_NE(src, nullptr);

  std::vector<std::string> names;
  // The names come out in the map's sorted order, not in the order in which the skills were found.
  for (const auto& [n, _] : src->Skills) names.push_back(n);
  EXPECT_THAT(names, ElementsAre("alpha", "big", "edge", "lenient", "logic", "root-skill"));
  EXPECT_EQ(src->Skills["alpha"].Location, r + "/a/SKILL.md");
  EXPECT_EQ(src->Skills["alpha"].Origin, "fs");
  EXPECT_EQ(src->Skills["alpha"].Content, "Do it.\n");
  EXPECT_EQ(src->Skills["lenient"].Description, "it: works: here");
  EXPECT_EQ(src->Skills["logic"].Origin, "logical");
  // The definition gave no base, so one is built from the name; location and base are then the
  // same.
  EXPECT_EQ(src->Skills["logic"].Location, "skill://logic/");
  EXPECT_EQ(src->Skills["logic"].Base, "skill://logic/");
  EXPECT_EQ(src->Skills["big"].Description, Repeat("é", 1025));  // kept whole

  struct Want {
    std::string loc, reason, detail;
  };
  // Entries are compared by index. Files one folder deep come before those two folders deep, and
  // the in-code definitions come last. The link a/back leads to the root again, so its SKILL.md
  // repeats "root-skill"; the link is entered once, or further duplicates would follow. The
  // folders node_modules and .git and the dangling link leave no entry.
  std::vector<Want> want = {
      {r + "/bad/SKILL.md", "malformed-frontmatter", "frontmatter key \"name\" is []interface {}, want a scalar"},
      {r + "/noname/SKILL.md", "missing-name", ""},
      {unreadable, "unreadable", ""},
      {r + "/a/back/SKILL.md", "duplicate-name", ""},
      {r + "/b/c/SKILL.md", "duplicate-name", ""},
      {"skill://alpha/", "duplicate-name", ""},
      {"skill://", "missing-name", ""},
  };
  ASSERT_EQ(src->Skipped.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(src->Skipped[i].Location, want[i].loc);
    EXPECT_EQ(src->Skipped[i].Reason, want[i].reason);
    EXPECT_EQ(src->Skipped[i].Detail, want[i].detail);
  }

  ASSERT_EQ(src->Warnings.size(), 1u);
  EXPECT_EQ(src->Warnings[0].Location, r + "/big/SKILL.md");
  EXPECT_EQ(src->Warnings[0].Reason, "oversized-description");
  EXPECT_EQ(src->Warnings[0].Chars, 1025);

  // The match is exact, so it also shows that the malformed, nameless and unreadable files are
  // recorded without being logged.
  EXPECT_THAT(logs.lines(),
              ElementsAre("[corvantix] duplicate skill name \"root-skill\" (" + r + "/a/back/SKILL.md) — keeping first",
                          "[corvantix] duplicate skill name \"alpha\" (" + r + "/b/c/SKILL.md) — keeping first",
                          "[corvantix] duplicate skill name \"alpha\" (skill://alpha/) — keeping first",
                          "[corvantix] skill \"big\" (" + r +
                              "/big/SKILL.md) description is 1025 characters, over the 1024 limit — kept unmodified"));
}

TEST(LoadSkills, FirstFolderWinsAndMissingFolderIsLogged) {
  TempDir t1, t2;
  t1.Write("x/SKILL.md", Skill("same", "from one"));
  t2.Write("SKILL.md", Skill("same", "from two"));
  LogCapture logs;
  // The missing folder comes first to show that it does not stop the others. It is logged but
  // gives no skipped entry, so the one entry is the duplicate from the second folder.
  auto src = LoadSkillsWith({"/nonexistent/skills", t1.str(), t2.str()}, {}, {}, 0);
  EXPECT_EQ(src->Skills["same"].Description, "from one");
  ASSERT_EQ(src->Skipped.size(), 1u);
  EXPECT_EQ(src->Skipped[0].Location, t2.str() + "/SKILL.md");
  EXPECT_EQ(logs.lines().front(), "[corvantix] skills dir not found: /nonexistent/skills");
}

TEST(LoadSkills, RelativeFolderGivesAbsoluteLocation) {
  TempDir t;
  t.Write("s/SKILL.md", Skill("rel", "d"));
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The relative path is resolved against the working directory, which belongs to the whole
  // process. It is therefore changed just for the load and restored before the result is checked.
  ASSERT_EQ(::chdir(t.str().c_str()), 0);
  auto src = LoadSkillsWith({"./s/"}, {}, {}, 0);
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(src->Skills["rel"].Location, t.str() + "/s/SKILL.md");
}

TEST(LoadSkills, Filters) {
  std::vector<SkillDef> defs = {{"a", "A", "", {}, ""}, {"b", "B", "", {}, ""}, {"c", "C", "", {}, ""}};
  struct Case {
    const char* label;
    std::map<std::string, bool> filter;
    std::vector<std::string> kept;
    std::vector<std::string> logs;
  };
  // One true entry turns the filter into an allow list: with a true and b false only a stays, and
  // c goes although it is not mentioned. With false entries alone, the skills not named are kept.
  // A name that matches nothing is logged and has no other effect.
  std::vector<Case> cases = {
      {"none", {}, {"a", "b", "c"}, {}},
      {"deny", {{"a", false}}, {"b", "c"}, {}},
      {"allow wins", {{"a", true}, {"b", false}}, {"a"}, {}},
      {"unknown names logged",
       {{"a", true}, {"zz", false}},
       {"a"},
       {"[corvantix] skill filter name \"zz\" matched no skill"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture logs;
    auto src = LoadSkillsWith({}, defs, c.filter, 0);
    std::vector<std::string> names;
    for (const auto& [n, _] : src->Skills) names.push_back(n);
    EXPECT_EQ(names, c.kept);
    EXPECT_EQ(logs.lines(), c.logs);
  }
}

TEST(SkillPrompt, SectionText) {
  // A skill without a description is left out of the prompt. When that leaves none, the fixed
  // sentence is used instead of an empty list.
  auto none = LoadSkillsWith({}, {{"quiet", "", "", {}, ""}}, {}, 0);
  EXPECT_EQ(none->Prompt(), "No skills are currently available.");
  // Given out of order and with one skill that has no description, to show that the list is sorted
  // by name and that the quiet skill is dropped.
  auto src = LoadSkillsWith({}, {{"zeta", "Last one", "", {}, ""}, {"quiet", "", "", {}, ""}, {"Alpha", "First", "", {}, ""}},
                            {}, 0);
  EXPECT_EQ(src->Prompt(),
            "Skills provide specialized instructions and workflows for specific tasks.\n"
            "Use the skill tool to load a skill when a task matches its description.\n"
            "\n"
            "## Available Skills\n"
            "- **Alpha**: First\n"
            "- **zeta**: Last one");
}

// Fits successful loads and refusals alike, since an unknown name also comes back as an ok result.
// The result is dereferenced after a check that does not stop the test, so a failed Execute must
// not be expected here.
std::string Load(const SkillSource& src, const base::Json& args) {
  base::Result<ToolResult> r = src.Tool.Execute(args, nullptr);
  EXPECT_TRUE(r.ok());
  return r->Output;
}

TEST(SkillTool, DeclarationAndNotFound) {
  auto src = LoadSkillsWith({}, {}, {}, 0);
  EXPECT_EQ(src->Tool.Name, "skill");
  EXPECT_EQ(src->Tool.Source, "skill");
  EXPECT_FALSE(src->Tool.Hints.has_value());
  // The schema is compared as serialized text, so the order of its keys counts as well as their
  // values.
  EXPECT_EQ(base::Marshal(src->Tool.InputSchema),
            R"({"additionalProperties":false,"properties":{"name":{"description":"The name of the skill to load","type":"string"}},"required":["name"],"type":"object"})");
  base::Result<ToolResult> r = src->Tool.Execute({{"name", "x"}}, nullptr);
  ASSERT_TRUE(r.ok());
  // An unknown skill is an ordinary result marked as an error, not a failed call, so the text
  // listing the available names can reach the caller.
  EXPECT_TRUE(r->IsError);
  EXPECT_EQ(r->Output, "Skill \"x\" not found. Available skills: none");

  auto two = LoadSkillsWith({}, {{"b", "", "", {}, ""}, {"a", "", "", {}, ""}}, {}, 0);
  // A name that is not a string is treated as an empty one. The listing is sorted and includes
  // skills without a description, which the prompt leaves out.
  r = two->Tool.Execute({{"name", 7}}, nullptr);
  EXPECT_EQ(r->Output, "Skill \"\" not found. Available skills: a, b");
}

TEST(SkillTool, FolderSkillOutputAndFileLimits) {
  TempDir t;
  std::string dir = t.str() + "/my skill";
  // The body has blank lines and spaces at its ends. Trimming removes those but not the indent
  // inside, so the expected text starts at "Step one." and the second line keeps its two spaces.
  t.Write("my skill/SKILL.md", Skill("pdf", "Read PDFs", "\n  Step one.\n  Step two.\n\n"));
  t.Write("my skill/ref.md", "r");
  t.Write("my skill/scripts/run.sh", "s");
  t.Write("my skill/nested/SKILL.md", "not listed");
  t.Write("my skill/node_modules/dep.js", "not listed");
  // Ten files here, together with ref.md, run.sh and the copy seen through the link, push the
  // total over the default cap of ten.
  for (int i = 0; i < 10; i++) t.Write("my skill/z/f" + std::to_string(i) + ".txt", "z");
  t.Link(dir, "my skill/loop");

  // The base directory is given as a URL, so the space in the folder name becomes %20; the file
  // entries and the metadata keep the plain path.
  std::string head = "<skill_content name=\"pdf\">\n# Skill: pdf\n\nStep one.\n  Step two.\n\n"
                     "Base directory for this skill: file://" + t.str() + "/my%20skill\n"
                     "Relative paths in this skill (e.g., scripts/, reference/) are relative to this base directory.\n";
  // A limit of -1 turns the listing off, and both the note and the file block disappear.
  auto off = LoadSkillsWith({dir}, {}, {}, -1);
  EXPECT_EQ(Load(*off, {{"name", "pdf"}}), head + "</skill_content>");
  base::Result<ToolResult> r = off->Tool.Execute({{"name", "pdf"}}, nullptr);
  EXPECT_EQ(r->Metadata, (base::Json{{"name", "pdf"}, {"dir", dir}}));
  EXPECT_FALSE(r->IsError);

  auto one = LoadSkillsWith({dir}, {}, {}, 1);
  // The link back to the skill folder is entered once, so its top-level
  // files show up a second time under loop/ (and sort first).
  EXPECT_EQ(Load(*one, {{"name", "pdf"}}),
            head + "Note: file list is sampled.\n\n<skill_files>\n<file>" + dir + "/loop/ref.md</file>\n</skill_files>\n</skill_content>");

  // Zero means the default of ten. The three files named first take three places, which leaves
  // seven for f0 to f6 in the z folder; f7 to f9 are cut.
  auto ten = LoadSkillsWith({dir}, {}, {}, 0);
  std::string out = Load(*ten, {{"name", "pdf"}});
  std::string files = "<file>" + dir + "/loop/ref.md</file>\n<file>" + dir + "/ref.md</file>\n<file>" + dir +
                      "/scripts/run.sh</file>\n";
  for (int i = 0; i < 7; i++) files += "<file>" + dir + "/z/f" + std::to_string(i) + ".txt</file>\n";
  EXPECT_EQ(out, head + "Note: file list is sampled.\n\n<skill_files>\n" + files + "</skill_files>\n</skill_content>");

  // Another negative value, unlike -1, lists past ten, so f9 shows up. The dependency folder and
  // the nested SKILL.md must stay out even then.
  auto all = LoadSkillsWith({dir}, {}, {}, -5);
  out = Load(*all, {{"name", "pdf"}});
  EXPECT_THAT(out, HasSubstr("/z/f9.txt</file>"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("node_modules")));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("nested/SKILL.md")));
}

TEST(SkillTool, FolderSkillWithNoFilesStillShowsTheBlock) {
  TempDir t;
  t.Write("SKILL.md", Skill("lone", "d", "Body"));
  // SKILL.md is not listed as one of its own files, so the list is empty. The block is printed all
  // the same, because the limit of zero leaves listing on.
  auto src = LoadSkillsWith({t.str()}, {}, {}, 0);
  EXPECT_THAT(Load(*src, {{"name", "lone"}}),
              HasSubstr("directory.\nNote: file list is sampled.\n\n<skill_files>\n</skill_files>\n</skill_content>"));
}

TEST(SkillTool, LogicalSkills) {
  // The limit of 1 applies to declared resources too: of a.md and b/c.md only the first is
  // printed. The given base is used as it stands, and the body " Body " is trimmed.
  auto src = LoadSkillsWith({}, {{"withres", "d", " Body ", {"a.md", "b/c.md"}, "mem://x/"}, {"bare", "d", "B", {}, ""}},
                            {}, 1);
  EXPECT_EQ(Load(*src, {{"name", "withres"}}),
            "<skill_content name=\"withres\">\n# Skill: withres\n\nBody\n\nBase directory for this skill: mem://x/\n"
            "Relative paths in this skill (e.g., scripts/, reference/) are relative to this base directory.\n"
            "Note: file list is sampled.\n\n<skill_files>\n<file>a.md</file>\n</skill_files>\n</skill_content>");
  // Without resources an in-code skill has no file block at all, whereas a folder skill with no
  // files prints an empty one.
  base::Result<ToolResult> r = src->Tool.Execute({{"name", "bare"}}, nullptr);
  EXPECT_EQ(r->Output,
            "<skill_content name=\"bare\">\n# Skill: bare\n\nB\n\nBase directory for this skill: skill://bare/\n"
            "Relative paths in this skill (e.g., scripts/, reference/) are relative to this base directory.\n"
            "</skill_content>");
  EXPECT_EQ(r->Metadata, (base::Json{{"name", "bare"}, {"dir", "skill://bare/"}}));
}

// Slashes are kept while a space, a hash and non-ASCII bytes are percent-encoded; é is two bytes
// in UTF-8 and so gives %C3%A9. Backslashes turn into slashes, and a drive path follows the two
// slashes directly, with no third one.
TEST(FileURL, Forms) {
  EXPECT_EQ(fileURL("/a b/c#d"), "file:///a%20b/c%23d");
  EXPECT_EQ(fileURL("C:\\Users\\me"), "file://C:/Users/me");
  EXPECT_EQ(fileURL("/x/é"), "file:///x/%C3%A9");
}

TEST(WalkFiles, UnlistableFolderIsPassedOver) {
  class NoList : public base::EnvWrapper {
   public:
    using EnvWrapper::EnvWrapper;
    // Fails by the last part of the path, so it works wherever the temporary folder lies; listing
    // the other folders goes to the real environment.
    base::Result<std::vector<std::string>> ListDir(const std::string& p) override {
      if (base::BaseName(p) == "locked") return base::Error::New("open " + p + ": permission denied");
      return EnvWrapper::ListDir(p);
    }
  };
  TempDir t;
  t.Write("locked/SKILL.md", Skill("locked", "d"));
  t.Write("open/SKILL.md", Skill("open", "d"));
  NoList env(base::Env::Default());
  auto src = LoadSkillsWith({t.str()}, {}, {}, 0, &env);
  ASSERT_EQ(src->Skills.size(), 1u);
  EXPECT_EQ(src->Skills.begin()->first, "open");
  // The locked folder could not be listed, so its SKILL.md was not found and there is no file to
  // report as skipped.
  EXPECT_TRUE(src->Skipped.empty());
}

}  // namespace
}  // namespace corvantix

namespace corvantix {
namespace {

TEST(LoadSkills, OversizedFileIsUnreadable) {
  TempDir t;
  // The body adds 9 times 2^20, or 9437184, bytes after valid front matter, so only the size can
  // be the cause of the refusal. It is reported with the same reason as a file that fails to open.
  std::string huge = t.Write("huge/SKILL.md", Skill("huge", "d") + std::string(9u << 20, 'x'));
  auto src = LoadSkillsWith({t.str()}, {}, {}, 0);
  EXPECT_TRUE(src->Skills.empty());
  ASSERT_EQ(src->Skipped.size(), 1u);
  EXPECT_EQ(src->Skipped[0].Location, huge);
  EXPECT_EQ(src->Skipped[0].Reason, "unreadable");
}

}  // namespace
}  // namespace corvantix
