// Glob patterns (against their RE2 form too), the tree walk and the glob
// tool on real folder trees, links and confinement included.
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "corvantix/builtin/builtin.h"
#include "corvantix/builtin/glob.h"
#include "tests/common/temp_dir.h"
#include "tests/corvantix/builtin/grep_glob_fixture.h"

namespace corvantix {
namespace {

namespace fs = std::filesystem;

using Out = std::vector<std::string>;

// Tests glob matching on three levels: the pattern alone, the walk over a real tree, and the glob
// tool that joins the two. The pattern tests hold the matcher and the regular expression form to
// the same answers, so a change to one needs the same change in the other. The walk tests pin the
// order of files and then visit a tree from several threads, where the order is open but the set
// of files is not. The tool tests use the shared fixture and switch confinement with Use, which
// stays as set until the next call.
TEST(GlobPattern, RegExpForm) {
  struct Case {
    const char* glob;
    const char* re;
  };
  const std::vector<Case> cases = {
      {"*.txt", "^[^/]*\\.txt$"},
      {"**/x.txt", "^.*x\\.txt$"},
      {"a/**", "^a/.*$"},
      {"src/?.txt", "^src/[^/]\\.txt$"},
      {"***", "^.*[^/]*$"},
      {"\\^$.|+()[]{}", "^\\\\\\^\\$\\.\\|\\+\\(\\)\\[\\]\\{\\}$"},
      {"a-b_c d", "^a-b_c d$"},
  };
  for (const Case& c : cases) EXPECT_EQ(GlobToRegExp(c.glob), c.re) << c.glob;
}

// Every case is checked twice: by the matcher and by RE2 on the RE2 form.
TEST(GlobPattern, Matching) {
  struct Case {
    const char* glob;
    const char* text;
    bool match;
  };
  const std::vector<Case> cases = {
      {"**/x.txt", "x.txt", true},
      {"**/x.txt", "a/b/x.txt", true},
      {"**/x.txt", "ax.txt", true},
      {"**/x.txt", "x.txt.bak", false},
      {"src/?.txt", "src/a.txt", true},
      {"src/?.txt", "src/ab.txt", false},
      {"src/?.txt", "src/a/b.txt", false},
      {"src/?.txt", "src/\xc3\xa9.txt", true},  // one character of two bytes
      {"src/??.txt", "src/\xc3\xa9.txt", false},
      {"*.[ch]", "main.c", false},
      {"*.[ch]", "odd.[ch]", true},
      {"src/*.txt", "src/a.txt", true},
      {"src/*.txt", "src/a/b.txt", false},
      {"a/**/b", "a/b", true},  // "**/" takes the "/" with it
      {"a/**/b", "a/xb", true},
      {"a/**/b", "a/x/y/b", true},
      {"a**", "a/b/c", true},
      {"*", "", true},
      {"?", "", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY/c", false},
      {"A.txt", "a.txt", false},
      {"a+b", "a+b", true},
      {"a+b", "aab", false},
      {"(x)", "(x)", true},
      {"**", "a\nb", false},  // ".*" stops at a line end
      {"*", "a\nb", true},
      {"*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} ~ {}", c.glob, c.text));
    EXPECT_EQ(GlobPattern(c.glob).MatchesText(c.text), c.match);
    RE2 re(GlobToRegExp(c.glob));
    // RE2 matches nothing with an expression it could not parse, so without this stop the cases
    // that expect no match would pass for the wrong reason.
    ASSERT_TRUE(re.ok()) << re.error();
    EXPECT_EQ(RE2::FullMatch(c.text, re), c.match);
  }
}

TEST(GlobPattern, WholePathOrLastElement) {
  EXPECT_TRUE(MatchGlob("deep/down/notes.txt", "*.txt"));
  EXPECT_FALSE(MatchGlob("deep/down/notes.txt", "down/*.txt"));
  EXPECT_TRUE(MatchGlob("down/notes.txt", "down/*.txt"));
  // With a "/" in the pattern, "\" in the path reads as "/"; without one,
  // the last element follows either.
  EXPECT_TRUE(MatchGlob("down\\notes.txt", "down/*.txt"));
  EXPECT_TRUE(MatchGlob("down\\notes.txt", "notes.txt"));
  // A search root that is itself a file has the relative path ".", so "*.txt" cannot select it,
  // whatever the file is called.
  EXPECT_TRUE(MatchGlob(".", "."));
  EXPECT_FALSE(MatchGlob(".", "*.txt"));
}

TEST(Walk, DepthFirstInByteOrderPlainFilesOnly) {
  vendara_test::TempDir dir;
  const std::string root = dir.path().string();
  for (const char* p : {"a.txt", "a/b.txt", "B.txt", "a/c/d.txt", "node_modules/m.js", ".git/HEAD", "z/.git/x",
                        "z/node_modules/y", "z/.gitkeep"}) {
    Put(dir.path() / p);
  }
  // An empty folder, links to a file and to a folder, and a FIFO: none of them may add an entry to
  // the walk.
  fs::create_directories(dir.path() / "empty");
  fs::create_symlink(root + "/a.txt", root + "/link.txt");
  fs::create_directory_symlink(root + "/a", root + "/alink");
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0644), 0);
  // Names are ordered within their folder, so folder a comes before a.txt and its files too,
  // although "a.txt" sorts before "a/b.txt" as a full path. node_modules and .git are passed over
  // at the root and below; .gitkeep only shares the beginning of the name.
  EXPECT_EQ(WalkBuiltinFiles(root), (Out{root + "/B.txt", root + "/a/b.txt", root + "/a/c/d.txt", root + "/a.txt",
                                         root + "/z/.gitkeep"}));
  // The root itself is exempt from the skipped names.
  EXPECT_EQ(WalkBuiltinFiles(root + "/node_modules"), (Out{root + "/node_modules/m.js"}));
  EXPECT_EQ(WalkBuiltinFiles(root + "/a.txt"), (Out{root + "/a.txt"}));
  // A root that is a link is not followed, even to a place inside the tree. Links, FIFOs and
  // missing roots give an empty list rather than an error.
  EXPECT_EQ(WalkBuiltinFiles(root + "/alink"), Out{});
  EXPECT_EQ(WalkBuiltinFiles(root + "/link.txt"), Out{});
  EXPECT_EQ(WalkBuiltinFiles(root + "/fifo"), Out{});
  EXPECT_EQ(WalkBuiltinFiles(root + "/missing"), Out{});
}

TEST(Walk, SharedOutOverThreadsEachFileOnce) {
  vendara_test::TempDir dir;
  const std::string root = dir.path().string();
  Out want;
  // Many folders, and one folder large enough to be handed out in pieces.
  for (int d = 0; d < 30; ++d) {
    for (int f = 0; f < 20; ++f) want.push_back(fmt::format("d{:02}/s/f{:02}.txt", d, f));
  }
  for (int f = 0; f < 300; ++f) want.push_back(fmt::format("big/f{:03}.txt", f));
  // Each file holds its own relative path, so the visit can tell whether the content it reads
  // belongs to the name it was given.
  for (const std::string& rel : want) Put(dir.path() / rel, rel);
  // Plain sorting equals walk order here, because the root holds folders only and no folder mixes
  // files with subfolders.
  std::sort(want.begin(), want.end());

  FileTree tree(BuiltinEnv{}, root);
  std::mutex mu;
  Out seen;
  std::set<size_t> workers;
  // The visit runs on several threads at once. buf belongs to the single call and the read stays
  // outside the lock; mu guards only seen and workers, which are shared.
  tree.Visit(8, [&](size_t worker, const std::string& rel, const TreeFile& file) {
    std::string buf;
    auto text = file.Read(buf);
    std::lock_guard<std::mutex> lock(mu);
    workers.insert(worker);
    seen.push_back(rel);
    EXPECT_EQ(text, std::optional<std::string_view>(rel));  // the file met is the file named
  });
  // Threads finish in no fixed order. Sorting keeps duplicates, so equality with the 900 expected
  // names also shows that no file was visited twice.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, want);
  // The largest worker number must stay below the 8 asked for, so a caller can use it as an index
  // into 8 slots. Fewer workers may turn up.
  EXPECT_LT(*workers.rbegin(), 8u);
  // The same tree walked again (one open root, many walks) in walk order.
  EXPECT_EQ(tree.Files(), want);
  EXPECT_EQ(tree.Files(), want);

  // A visit that fails stops the walk; the failure comes out of Visit once
  // every thread has ended.
  std::atomic<int> calls{0};
  // The exception is thrown on whichever thread meets f150. How many visits run before the others
  // stop is open, so only a count above 0 is checked afterwards.
  EXPECT_THROW(tree.Visit(8,
                          [&](size_t, const std::string& rel, const TreeFile&) {
                            ++calls;
                            if (rel == "big/f150.txt") throw std::runtime_error("visit failed");
                          }),
               std::runtime_error);
  EXPECT_GT(calls.load(), 0);
}

class GlobTool : public SearchToolTest {
 protected:
  // Place 5 in the set; RecordAndPlace checks that this is glob.
  GlobTool() : SearchToolTest(5) {}
};

TEST_F(GlobTool, RecordAndPlace) {
  EXPECT_EQ(tool_.Name, "glob");
  EXPECT_EQ(tool_.Description, "List files matching a glob under a directory. Output is newline-joined relative paths.");
  ASSERT_TRUE(tool_.Hints.has_value());
  EXPECT_TRUE(tool_.Hints->ReadOnly);
  // The whole schema is compared, so an added property or a reworded description fails here.
  EXPECT_EQ(tool_.InputSchema,
            (base::Json{{"type", "object"},
                        {"properties",
                         {{"pattern", {{"type", "string"}, {"description", "Glob pattern to match"}}},
                          {"path", {{"type", "string"}, {"description", "Directory to search (default: process cwd)"}}},
                          {"limit", {{"type", "number"}, {"description", "Maximum number of results (default 100)"}}}}},
                        {"required", {"pattern"}},
                        {"additionalProperties", false}}));
}

TEST_F(GlobTool, PatternsOverATree) {
  for (const char* p : {"x.txt", "ax.txt", "a/b/x.txt", "src/a.txt", "src/ab.txt", "src/a/b.txt", "B.txt", "a.txt",
                        "odd.[ch]", "main.c", "node_modules/x.txt", ".git/x.txt"}) {
    Put(base_ + "/" + p);
  }
  // The name fits "*.txt", but folders are not listed.
  fs::create_directories(base_ + "/dir.txt");
  struct Case {
    const char* pattern;
    Out want;
  };
  // Unlike the walk, the tool orders by full path: a.txt comes before a/b/x.txt. Capitals come
  // first, as bytes are compared.
  const std::vector<Case> cases = {
      {"**/x.txt", {"a/b/x.txt", "ax.txt", "x.txt"}},
      {"src/?.txt", {"src/a.txt"}},
      {"*.[ch]", {"odd.[ch]"}},
      {"*.txt", {"B.txt", "a.txt", "a/b/x.txt", "ax.txt", "src/a.txt", "src/a/b.txt", "src/ab.txt", "x.txt"}},
      {"src/*.txt", {"src/a.txt", "src/ab.txt"}},
      {"src/**", {"src/a.txt", "src/a/b.txt", "src/ab.txt"}},
      {"nothing*", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    ToolResult r = Call({{"pattern", c.pattern}});
    EXPECT_EQ(r.Output, base::Join(c.want, "\n"));
    EXPECT_EQ(r.Metadata, (base::Json{{"count", c.want.size()}}));
  }
  // With a path given, output and matching are both relative to it: src/a.txt reads a.txt.
  EXPECT_EQ(Lines({{"pattern", "*.txt"}, {"path", "src"}}), (Out{"a.txt", "a/b.txt", "ab.txt"}));
  EXPECT_EQ(Lines({{"pattern", "*"}, {"path", "node_modules"}}), (Out{"x.txt"}));
  // A file as the root is found under its relative path ".".
  EXPECT_EQ(Lines({{"pattern", "."}, {"path", "main.c"}}), (Out{"."}));
  EXPECT_EQ(Lines({{"pattern", "*"}, {"path", "missing"}}), Out{});
}

TEST_F(GlobTool, Limits) {
  for (int i = 0; i < 130; ++i) Put(base_ + fmt::format("/f{:03}.txt", i));
  // The default limit is 100. count is the number returned, and nothing here tells that 30 more
  // files matched.
  EXPECT_EQ(Call({{"pattern", "*.txt"}}).Metadata, (base::Json{{"count", 100}}));
  EXPECT_EQ(Lines({{"pattern", "*.txt"}}).back(), "f099.txt");
  // A fraction is cut: 2.7 gives two results.
  EXPECT_EQ(Lines({{"pattern", "*.txt"}, {"limit", 2.7}}), (Out{"f000.txt", "f001.txt"}));
  ToolResult zero = Call({{"pattern", "*.txt"}, {"limit", 0}});
  EXPECT_EQ(zero.Output, "");
  EXPECT_EQ(zero.Metadata, (base::Json{{"count", 0}}));
  EXPECT_EQ(Call({{"pattern", "*.txt"}, {"limit", 1000}}).Metadata, (base::Json{{"count", 130}}));
  // A negative limit is an error, where 0 is a valid request for nothing.
  ToolResult neg = Call({{"pattern", "*.txt"}, {"limit", -3}});
  EXPECT_TRUE(neg.IsError);
  EXPECT_EQ(neg.Output.rfind("glob: ", 0), 0u) << neg.Output;
}

TEST_F(GlobTool, Failures) {
  // A missing, an empty and a non-string pattern are told apart by nothing in the message.
  for (const base::Json& args : {base::Json::object(), base::Json{{"pattern", ""}}, base::Json{{"pattern", true}}}) {
    ToolResult r = Call(args);
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, "glob: pattern is required");
  }
  ToolResult out = Call({{"pattern", "*"}, {"path", "../outside"}});
  EXPECT_TRUE(out.IsError);
  EXPECT_EQ(out.Output, "glob: ../outside resolves outside baseDir " + base_);
  // Null arguments are taken as an empty set of arguments, not as an error value.
  auto r = tool_.Execute(nullptr, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Output, "glob: pattern is required");
  // Confinement with no base folder refuses every path.
  Tool bare = BuiltinTools(base::Json{{"confineToBaseDir", true}, {"shell", {"sh", "-c"}}})[5];
  // The path would be harmless in itself; the refusal comes from the setup, which asks for
  // confinement but names no base to confine to.
  auto b = bare.Execute({{"pattern", "*"}, {"path", "x"}}, nullptr);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Output, "glob: confineToBaseDir is set but baseDir is empty");
}

TEST_F(GlobTool, LinksStayUnlisted) {
  Put(outside_ + "/secret.txt");
  Put(base_ + "/in/real.txt");
  // Links in both directions: to a folder and a file outside, and to a folder and a file inside.
  // Following the inward ones would list real.txt more than once.
  fs::create_directory_symlink(outside_, base_ + "/in/out");
  fs::create_symlink(outside_ + "/secret.txt", base_ + "/in/secret.txt");
  fs::create_directory_symlink(base_ + "/in", base_ + "/inlink");
  fs::create_symlink(base_ + "/in/real.txt", base_ + "/in/inner.txt");
  for (bool confine : {true, false}) {
    SCOPED_TRACE(confine);
    Use(confine);
    // Links stay out under both settings, so leaving them out does not depend on confinement.
    EXPECT_EQ(Lines({{"pattern", "**"}}), (Out{"in/real.txt"}));
    EXPECT_EQ(Lines({{"pattern", "*"}, {"path", "inlink"}}), Out{});
    EXPECT_EQ(Lines({{"pattern", "*"}, {"path", "in/inner.txt"}}), Out{});
  }
  // Without confinement a folder outside is listed; with it, refused.
  Use(false);
  EXPECT_EQ(Lines({{"pattern", "*"}, {"path", outside_}}), (Out{"secret.txt"}));
  Use(true);
  // in/out is a link, and confinement judges where it leads: the call fails instead of giving the
  // empty list that links inside the base give.
  EXPECT_EQ(Call({{"pattern", "*"}, {"path", "in/out"}}).Output, "glob: in/out resolves outside baseDir " + base_);
  EXPECT_EQ(Call({{"pattern", "*"}, {"path", outside_}}).Output, "glob: " + outside_ + " resolves outside baseDir " + base_);
}

}  // namespace
}  // namespace corvantix
