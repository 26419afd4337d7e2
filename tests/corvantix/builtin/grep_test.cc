// The grep tool on real folder trees: output lines, context windows, limits,
// sorting, ignored folders, links and confinement, and a model run that
// searches through it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "corvantix/builtin/builtin.h"
#include "corvantix/builtin/glob.h"
#include "corvantix/client.h"
#include "corvantix/toolkit/create_toolkit.h"
#include "tests/common/temp_dir.h"
#include "tests/corvantix/builtin/grep_glob_fixture.h"
#include "tests/corvantix/builtin/model_run.h"
#include "tools/openai_stub/stub.h"

namespace corvantix {
namespace {

namespace fs = std::filesystem;

// Tests the grep tool from single lines up to a run in which a model calls it. Most tests write a
// few files, make one call through the fixture and compare whole output lines, where ":" around
// the line number marks a match and "-" a line of context. Results come in order of path and then
// line, even when threads search the files. The limit cuts the matches returned but not the
// counting, which is why count and total can differ. One test works on FileTree directly, to swap
// a folder between the walk and the read.
class Grep : public SearchToolTest {
 protected:
  // Place 4 in the set; RecordAndPlace fails if another tool moves there.
  Grep() : SearchToolTest(4) {}
};

using Out = std::vector<std::string>;

TEST_F(Grep, RecordAndPlace) {
  EXPECT_EQ(tool_.Name, "grep");
  EXPECT_EQ(tool_.Description, "Search file contents by regex under a directory. Output is file:line:text matches.");
  ASSERT_TRUE(tool_.Hints.has_value());
  EXPECT_TRUE(tool_.Hints->ReadOnly);
  EXPECT_FALSE(tool_.Hints->Destructive);
  EXPECT_EQ(tool_.Source, "builtin");
  EXPECT_EQ(tool_.InputSchema["required"], base::Json::array({"pattern"}));
  EXPECT_EQ(tool_.InputSchema["additionalProperties"], false);
  EXPECT_EQ(tool_.InputSchema["properties"]["before"],
            (base::Json{{"type", "number"}, {"description", "Lines of context before each match (overrides context)"}}));
  // The tests here use all seven: pattern, path, include, limit, context, before and after.
  EXPECT_EQ(tool_.InputSchema["properties"].size(), 7u);
}

TEST_F(Grep, SortedByPathThenLine) {
  // b.txt is written first, so the order expected below cannot come from the order of creation.
  Put(base_ + "/b.txt", "x\ny\nneedle b\n");
  Put(base_ + "/a/x.txt", "1\nneedle one\n3\n4\n5\n6\nneedle two\n");
  ToolResult r = Call({{"pattern", "needle"}});
  EXPECT_FALSE(r.IsError);
  EXPECT_EQ(r.Output, "a/x.txt:2:needle one\na/x.txt:7:needle two\nb.txt:3:needle b");
  EXPECT_EQ(r.Metadata, (base::Json{{"count", 3}}));

  // "." sorts before "/", though the walk meets the folder a first.
  Put(base_ + "/a.txt", "needle dot\n");
  // "." is 0x2E and "/" is 0x2F, so a.txt precedes a/x.txt once full paths are compared. Output in
  // walk order would have them the other way round.
  EXPECT_EQ(Lines({{"pattern", "needle (dot|one)"}}), (Out{"a.txt:1:needle dot", "a/x.txt:2:needle one"}));
  // Finding nothing is a success with empty output and count 0.
  EXPECT_EQ(Call({{"pattern", "absent"}}).Output, "");
  EXPECT_EQ(Call({{"pattern", "absent"}}).Metadata, (base::Json{{"count", 0}}));
}

TEST_F(Grep, LimitCutsAndCounts) {
  std::string text;
  for (int i = 1; i <= 150; ++i) text += fmt::format("hit {}\n", i);
  Put(base_ + "/many.txt", text);
  ToolResult r = Call({{"pattern", "hit"}});
  EXPECT_EQ(base::Split(r.Output, "\n").size(), 100u);
  EXPECT_EQ(base::Split(r.Output, "\n").back(), "many.txt:100:hit 100");
  // truncated and total appear only when matches were cut; total counts all 150, the 50 left out
  // included.
  EXPECT_EQ(r.Metadata, (base::Json{{"count", 100}, {"truncated", true}, {"total", 150}}));

  // Limit 0 returns nothing but still searches, so total can be used to count matches without
  // listing them.
  ToolResult none = Call({{"pattern", "hit"}, {"limit", 0}});
  EXPECT_FALSE(none.IsError);
  EXPECT_EQ(none.Output, "");
  EXPECT_EQ(none.Metadata, (base::Json{{"count", 0}, {"truncated", true}, {"total", 150}}));

  EXPECT_EQ(Call({{"pattern", "hit"}, {"limit", 2.9}}).Output, "many.txt:1:hit 1\nmany.txt:2:hit 2");
  EXPECT_EQ(Call({{"pattern", "hit"}, {"limit", "2"}}).Metadata["count"], 100);  // not a number: the default
  // 1e300 fits no integer type, and converting it as it is would be undefined in C++. It has to
  // act as no limit.
  EXPECT_EQ(Call({{"pattern", "hit"}, {"limit", 1e300}}).Metadata, (base::Json{{"count", 150}}));
  // The fraction is cut before the sign is tested, so -0.5 passes as 0 while -1 below is an error.
  EXPECT_EQ(Call({{"pattern", "hit"}, {"limit", -0.5}}).Metadata["count"], 0);  // truncates to 0

  ToolResult neg = Call({{"pattern", "hit"}, {"limit", -1}});
  EXPECT_TRUE(neg.IsError);
  EXPECT_EQ(neg.Output.rfind("grep: ", 0), 0u) << neg.Output;
  EXPECT_TRUE(neg.Metadata.is_null());
}

TEST_F(Grep, ContextWindows) {
  Put(base_ + "/f.txt", "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\n");
  struct Case {
    const char* name;
    base::Json args;
    Out want;
  };
  const std::vector<Case> cases = {
      {"overlapping windows merge", {{"pattern", "l[57]"}, {"context", 1}},
       {"f.txt-4-l4", "f.txt:5:l5", "f.txt-6-l6", "f.txt:7:l7", "f.txt-8-l8"}},
      {"a gap writes a separator", {{"pattern", "l[59]"}, {"context", 1}},
       {"f.txt-4-l4", "f.txt:5:l5", "f.txt-6-l6", "--", "f.txt-8-l8", "f.txt:9:l9"}},
      {"adjacent windows merge", {{"pattern", "l[36]"}, {"context", 1}},
       {"f.txt-2-l2", "f.txt:3:l3", "f.txt-4-l4", "f.txt-5-l5", "f.txt:6:l6", "f.txt-7-l7"}},
      {"before 0 overrides context", {{"pattern", "l5"}, {"context", 2}, {"before", 0}},
       {"f.txt:5:l5", "f.txt-6-l6", "f.txt-7-l7"}},
      {"after alone", {{"pattern", "l5"}, {"after", 1}}, {"f.txt:5:l5", "f.txt-6-l6"}},
      {"a negative before falls back to context", {{"pattern", "l5"}, {"context", 1}, {"before", -1}},
       {"f.txt-4-l4", "f.txt:5:l5", "f.txt-6-l6"}},
      {"context 0.9 is none", {{"pattern", "l5"}, {"context", 0.9}}, {"f.txt:5:l5"}},
      {"the first line clips at 1", {{"pattern", "l1$"}, {"before", 3}}, {"f.txt:1:l1"}},
      {"the last line clips at the end", {{"pattern", "l8"}, {"after", 3}}, {"f.txt:8:l8", "f.txt-9-l9"}},
      {"a match cut off by the limit is context", {{"pattern", "l[56]"}, {"context", 1}, {"limit", 1}},
       {"f.txt-4-l4", "f.txt:5:l5", "f.txt-6-l6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lines(c.args), c.want);
  }
  // The last one: one match kept, the other counted.
  EXPECT_EQ(Call(cases.back().args).Metadata, (base::Json{{"count", 1}, {"truncated", true}, {"total", 2}}));
  // "after 3" from the last line never writes the empty piece after the final newline.
  EXPECT_EQ(Call({{"pattern", "l9"}, {"after", 3}}).Output, "f.txt:9:l9");

  // Windows of another file always start a new group.
  Put(base_ + "/g.txt", "l5\nzz\n");
  // The window in g.txt starts at its first line, with nothing before it to show, and the
  // separator stands between the two files.
  EXPECT_EQ(Lines({{"pattern", "l5"}, {"context", 1}}),
            (Out{"f.txt-4-l4", "f.txt:5:l5", "f.txt-6-l6", "--", "g.txt:1:l5", "g.txt-2-zz"}));
}

TEST_F(Grep, LinesAndAnchors) {
  Put(base_ + "/crlf.txt", "alpha\r\nbeta\r\n");
  // Five lines: the fifth is empty and has its own newline.
  Put(base_ + "/lines.txt", "ab\ncy\nneedle start\nthe needle\n\n");
  Put(base_ + "/nofinal.txt", "last line has no newline");
  struct Case {
    const char* name;
    const char* pattern;
    const char* include;
    Out want;
  };
  const std::vector<Case> cases = {
      {"$ sees the \\r", "a$", "crlf.txt", {}},
      {"the \\r is kept", "beta", "crlf.txt", {"crlf.txt:2:beta\r"}},
      {"\\r$ matches", "\\r$", "crlf.txt", {"crlf.txt:1:alpha\r", "crlf.txt:2:beta\r"}},
      {"^ at each line start", "^needle", "lines.txt", {"lines.txt:3:needle start"}},
      {"$ at each line end", "needle$", "lines.txt", {"lines.txt:4:the needle"}},
      {"\\A is a line start", "\\Aneedle", "lines.txt", {"lines.txt:3:needle start"}},
      {"\\z is a line end", "needle\\z", "lines.txt", {"lines.txt:4:the needle"}},
      {"m turned off still works per line", "(?-m)^the", "lines.txt", {"lines.txt:4:the needle"}},
      {"a match across a line end counts for no line", "b\\nc", "lines.txt", {}},
      {"a class that spans lines finds the later line", "[^x]+y", "lines.txt", {"lines.txt:2:cy"}},
      {"an empty line matches ^$", "^$", "lines.txt", {"lines.txt:5:"}},
      {"a line without a newline at the end", "no newline$", "nofinal.txt", {"nofinal.txt:1:last line has no newline"}},
      {"flags", "(?i)NEEDLE S", "lines.txt", {"lines.txt:3:needle start"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The include keeps each case to one file, so the other two cannot add lines.
    EXPECT_EQ(Lines({{"pattern", c.pattern}, {"include", c.include}}), c.want);
  }
  // An expression that matches the empty text matches every line, never
  // the empty piece after a final newline, and nothing in an empty file.
  Put(base_ + "/empty.txt", "");
  // "x*" fits the empty text, so both lines come back though neither holds an x.
  EXPECT_EQ(Lines({{"pattern", "x*"}, {"include", "crlf.txt"}}), (Out{"crlf.txt:1:alpha\r", "crlf.txt:2:beta\r"}));
  EXPECT_EQ(Lines({{"pattern", "x*"}, {"include", "empty.txt"}}), Out{});
  // The empty fifth line counts, the piece after its newline does not.
  EXPECT_EQ(Lines({{"pattern", "^"}, {"include", "lines.txt"}}).size(), 5u);
}

TEST_F(Grep, BytesAreSearchedAsTheyAre) {
  // The length is passed because a plain literal would end at the NUL.
  Put(base_ + "/bin.dat", std::string("head\0\xff\xfe key=1\nnext\n", 20));
  Put(base_ + "/utf8.txt", "caf\xc3\xa9 au lait\n");
  // A NUL and bytes that are not UTF-8 neither make the file be skipped nor change the line
  // written. 23 is 10 bytes of "bin.dat:1:" and 13 of text.
  EXPECT_EQ(Lines({{"pattern", "key=\\d"}}), (Out{std::string("bin.dat:1:head\0\xff\xfe key=1", 23)}));
  // The dot takes \xc3\xa9 as one character; byte by byte the pattern would need two dots.
  EXPECT_EQ(Lines({{"pattern", "caf. au"}}), (Out{"utf8.txt:1:caf\xc3\xa9 au lait"}));
}

TEST_F(Grep, IncludeFilter) {
  for (const char* p : {"README.md", "docs/a.md", "docs/deep/b.md", "docs/c.txt", "src/d.md"}) Put(base_ + "/" + p, "word\n");
  // Without a "/" the filter looks at the last element, so it works at every depth. With one, as
  // below, the whole relative path must fit and docs/deep/b.md is out.
  EXPECT_EQ(Lines({{"pattern", "word"}, {"include", "*.md"}}),
            (Out{"README.md:1:word", "docs/a.md:1:word", "docs/deep/b.md:1:word", "src/d.md:1:word"}));
  EXPECT_EQ(Lines({{"pattern", "word"}, {"include", "docs/*.md"}}), (Out{"docs/a.md:1:word"}));
  // An empty include and one that is not a string both mean no filter: all five files are
  // searched.
  EXPECT_EQ(Lines({{"pattern", "word"}, {"include", ""}}).size(), 5u);
  EXPECT_EQ(Lines({{"pattern", "word"}, {"include", 7}}).size(), 5u);
}

TEST_F(Grep, FoldersAndFiles) {
  Put(base_ + "/node_modules/x.js", "word\n");
  Put(base_ + "/.git/config", "word\n");
  Put(base_ + "/sub/node_modules/y.js", "word\n");
  Put(base_ + "/sub/.gitignore", "word\n");
  Put(base_ + "/keep.txt", "word\n");
  // node_modules and .git are skipped at the root and deeper down; .gitignore is an ordinary file.
  EXPECT_EQ(Lines({{"pattern", "word"}}), (Out{"keep.txt:1:word", "sub/.gitignore:1:word"}));
  // A root named node_modules is searched.
  EXPECT_EQ(Lines({{"pattern", "word"}, {"path", "node_modules"}}), (Out{"x.js:1:word"}));
  // A single file: its relative path reads ".".
  EXPECT_EQ(Lines({{"pattern", "word"}, {"path", "keep.txt"}}), (Out{".:1:word"}));
  // The file has one line, so context adds nothing.
  EXPECT_EQ(Lines({{"pattern", "word"}, {"path", "keep.txt"}, {"context", 2}}), (Out{".:1:word"}));
  // A folder that does not exist contributes nothing.
  ToolResult missing = Call({{"pattern", "word"}, {"path", "nope"}});
  // Unlike the read tool on a missing file, this is a success with no output.
  EXPECT_FALSE(missing.IsError);
  EXPECT_EQ(missing.Output, "");
  // A FIFO is no plain file: never opened, so the search cannot block on it.
  ASSERT_EQ(mkfifo((base_ + "/pipe").c_str(), 0644), 0);
  EXPECT_EQ(Lines({{"pattern", "word"}, {"include", "pipe"}}), Out{});
}

TEST_F(Grep, ManyFilesSearchedSideBySide) {
  // Enough files for the worker threads; the result is the sorted one.
  Out want;
  // The names are padded with zeros and built in rising order, so want is already sorted by path
  // and line.
  for (int d = 0; d < 12; ++d) {
    for (int f = 0; f < 40; ++f) {
      std::string rel = fmt::format("d{:02}/f{:03}.txt", d, f);
      std::string text;
      // Matches fall on the lines with l % 7 equal to (d + f) % 7: for d 0 and f 1 these are 1, 8,
      // 15, 22 and 29. Neighbouring files thus match on different lines, and a mix-up between them
      // would show.
      for (int l = 1; l <= 30; ++l) text += (l % 7 == (d + f) % 7) ? fmt::format("match {} {}\n", rel, l) : "filler\n";
      Put(base_ + "/" + rel, text);
      for (int l = 1; l <= 30; ++l) {
        if (l % 7 == (d + f) % 7) want.push_back(fmt::format("{}:{}:match {} {}", rel, l, rel, l));
      }
    }
  }
  // The limit lies above the number of matches, so neither truncated nor total may appear.
  ToolResult r = Call({{"pattern", "^match"}, {"limit", 100000}});
  EXPECT_EQ(base::Split(r.Output, "\n"), want);
  EXPECT_EQ(r.Metadata, (base::Json{{"count", want.size()}}));
  ToolResult cut = Call({{"pattern", "match"}, {"limit", 1000}});
  EXPECT_EQ(cut.Metadata, (base::Json{{"count", 1000}, {"truncated", true}, {"total", want.size()}}));
  // The cut keeps the first 1000 in sorted order, not the first 1000 that the threads happened to
  // find, so the same call gives the same answer each time.
  EXPECT_EQ(base::Split(cut.Output, "\n"), Out(want.begin(), want.begin() + 1000));
}

TEST_F(Grep, Failures) {
  Put(base_ + "/a.txt", "x\n");
  struct Case {
    base::Json args;
    std::string out;
  };
  // RE2 has neither lookahead nor backreferences, so such patterns are refused as invalid. "con"
  // is refused by name alone: no such file exists here.
  const std::vector<Case> cases = {
      {base::Json::object(), "grep: pattern is required"},
      {{{"pattern", ""}}, "grep: pattern is required"},
      {{{"pattern", 5}}, "grep: pattern is required"},
      {{{"pattern", "(a"}}, "grep: invalid regex: missing ): (a"},
      {{{"pattern", "a(?=b)"}}, "grep: invalid regex: invalid perl operator: (?="},
      {{{"pattern", "(a)\\1"}}, "grep: invalid regex: invalid escape sequence: \\1"},
      {{{"pattern", "x"}, {"path", "../outside"}}, "grep: ../outside resolves outside baseDir " + base_},
      {{{"pattern", "x"}, {"path", "con"}}, "grep: con names a reserved device, which is not a file inside " + base_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    ToolResult r = Call(c.args);
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, c.out);
    EXPECT_TRUE(r.Metadata.is_null());
  }
  // Null arguments reach the body as {}.
  auto r = tool_.Execute(nullptr, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Output, "grep: pattern is required");
}

TEST_F(Grep, LinksAreNeverFollowed) {
  Put(outside_ + "/secret.txt", "word outside\n");
  Put(base_ + "/in/real.txt", "word inside\n");
  Put(base_ + "/in/sub/deep.txt", "word deep\n");
  // Two links lead outside and two stay inside. Following the inner ones would report the same
  // line under several paths.
  fs::create_directory_symlink(outside_, base_ + "/in/dirlink");
  fs::create_symlink(outside_ + "/secret.txt", base_ + "/in/filelink.txt");
  fs::create_symlink(base_ + "/in/real.txt", base_ + "/in/innerlink.txt");
  fs::create_directory_symlink(base_ + "/in", base_ + "/inlink");
  for (bool confine : {true, false}) {
    SCOPED_TRACE(confine);
    Use(confine);
    // The same two lines under both settings: leaving links out does not hang on confinement.
    EXPECT_EQ(Lines({{"pattern", "word"}}), (Out{"in/real.txt:1:word inside", "in/sub/deep.txt:1:word deep"}));
    // A root that is a link yields nothing, even one that stays inside.
    EXPECT_EQ(Lines({{"pattern", "word"}, {"path", "inlink"}}), Out{});
    EXPECT_EQ(Lines({{"pattern", "word"}, {"path", "in/innerlink.txt"}}), Out{});
  }
  // Without confinement a path outside is searched; with it, refused.
  EXPECT_EQ(Lines({{"pattern", "word"}, {"path", outside_}}), (Out{"secret.txt:1:word outside"}));
  // Confinement is off after the loop. Only a root that is itself a link yields nothing; here the
  // link is a folder on the way to a plain file, so the file is searched and reads ".".
  EXPECT_EQ(Lines({{"pattern", "word"}, {"path", "in/dirlink/secret.txt"}}), (Out{".:1:word outside"}));
  Use(true);
  // With confinement the place the path leads to decides, so the link inside the base is refused
  // just as the outside folder is.
  for (const std::string& p : {outside_, std::string("in/dirlink/secret.txt")}) {
    ToolResult r = Call({{"pattern", "word"}, {"path", p}});
    EXPECT_TRUE(r.IsError);
    EXPECT_EQ(r.Output, "grep: " + p + " resolves outside baseDir " + base_);
  }
  // A path through a link that stays inside the base reaches the folder.
  EXPECT_EQ(Lines({{"pattern", "word"}, {"path", "inlink/sub"}}), (Out{"deep.txt:1:word deep"}));
}

TEST_F(Grep, FolderSwappedForALinkAfterTheWalk) {
  Put(base_ + "/sub/f.txt", "inside\n");
  Put(outside_ + "/f.txt", "outside\n");
  BuiltinEnv env;
  env.baseDir = base_;
  env.confine = true;
  // The tree is set up before the swap and used throughout, so the later reads meet a folder that
  // has changed since the walk.
  FileTree tree(env, base_);
  ASSERT_EQ(tree.Files(), (std::vector<std::string>{"sub/f.txt"}));
  std::string buf;
  // Shows that the read works before the swap, so the failure after it comes from the link.
  EXPECT_EQ(tree.Read("sub/f.txt", buf), std::optional<std::string_view>("inside\n"));
  fs::rename(base_ + "/sub", base_ + "/moved");
  // sub/f.txt still names a readable file, now the one outside. A read that follows the link would
  // return "outside\n".
  fs::create_directory_symlink(outside_, base_ + "/sub");
  EXPECT_FALSE(tree.Read("sub/f.txt", buf).has_value());
  // This file exists beside the base, and the name did not come from the walk: Read has to refuse
  // ".." and absolute names whoever passes them.
  EXPECT_FALSE(tree.Read("../outside/f.txt", buf).has_value());
  EXPECT_FALSE(tree.Read("/etc/hostname", buf).has_value());
}

TEST(GrepRun, ModelSearchesThroughTheToolkit) {
  vendara_test::TempDir dir;
  std::string base = dir.path().string();
  Put(dir.path() / "src" / "shop.cc", "int price = 10;\nint stock = 3;\n");
  Put(dir.path() / "src" / "order.cc", "// price of one item\n");
  Put(dir.path() / "node_modules" / "dep.js", "price\n");

  openai_stub::OpenAIStub stub;
  // Start gives back an error, so false means the stub is running.
  ASSERT_FALSE(stub.Start());
  // The answers are used up in order, one for each request of the run: a search that works, a
  // search that leaves the base, and the closing text.
  stub.Push(openai_stub::StubAnswer::ToolCalls({{"c1", "grep", R"({"pattern":"price","include":"*.cc"})"}}));
  stub.Push(openai_stub::StubAnswer::ToolCalls({{"c2", "grep", R"({"pattern":"stock","path":"..","context":1})"}}));
  stub.Push(openai_stub::StubAnswer::Chat("found it"));

  auto [res, err] = builtintest::runConfined(stub, base, "where is the price set?");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Text, "found it");
  ASSERT_EQ(res.ToolCalls.size(), 2u);
  EXPECT_FALSE(res.ToolCalls[0].IsError);
  // order.cc comes first by path, though it was written second. dep.js holds the word too, but
  // lies in a skipped folder and does not fit the include.
  EXPECT_EQ(res.ToolCalls[0].Output, "src/order.cc:1:// price of one item\nsrc/shop.cc:1:int price = 10;");
  EXPECT_EQ(res.ToolCalls[0].Metadata, (base::Json{{"count", 2}}));
  // The refusal is handed to the model as a tool result and does not end the run, which went on to
  // the closing text.
  EXPECT_TRUE(res.ToolCalls[1].IsError);
  EXPECT_EQ(res.ToolCalls[1].Output, "grep: .. resolves outside baseDir " + base);
  // The model saw the matches in its next request.
  EXPECT_NE(stub.Requests().back().Body.find("src/shop.cc:1:int price = 10;"), std::string::npos);
}

}  // namespace
}  // namespace corvantix
