// The read, write and edit tools on real files, confinement included.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/strings.h"
#include "base/os/platform.h"
#include "corvantix/builtin/builtin.h"
#include "corvantix/builtin/files.h"
#include "tests/corvantix/builtin/base_folders.h"
#include "tests/common/files.h"
#include "tests/common/temp_dir.h"

namespace corvantix {
namespace {

namespace fs = std::filesystem;

// Runs the read, write and edit tools on real files and compares output text, metadata and the
// bytes left on disk. SetUp builds the tools confined to base_, and Use builds them anew with the
// other setting, so a test that turns confinement off must turn it on again before relying on it.
// Call separates two kinds of failure: an error value from Execute fails the test, while a tool's
// refusal comes back as a ToolResult with IsError set and a text to compare.
// WriteNeverLandsOutside also goes below the tools, to path resolving and opening, because a
// folder swapped between those two steps cannot be staged within one tool call.
class FileTools : public BaseFolders {
 protected:
  void SetUp() override {
    BaseFolders::SetUp();
    Use(true);
  }
  void Use(bool confine) {
    // The tools are picked by place, so the order of the set matters: 1 is read, 2 is write, 3 is
    // edit. A tool inserted before them would bind these members to the wrong ones.
    std::vector<Tool> tools = BuiltinTools(base::Json{{"baseDir", base_}, {"confineToBaseDir", confine}, {"shell", {"sh", "-c"}}});
    read_ = tools[1];
    write_ = tools[2];
    edit_ = tools[3];
  }
  ToolResult Call(const Tool& t, base::Json args) {
    auto r = t.Execute(args, nullptr);
    EXPECT_TRUE(r.ok());
    // On an error value the empty result lets the caller's checks go on and fail, instead of
    // dereferencing a value that is not there.
    return r.ok() ? *r : ToolResult{};
  }
  Tool read_, write_, edit_;
};

TEST_F(FileTools, ReadWindows) {
  Put(base_ + "/abc.txt", "a\nb\nc\n");
  struct Case {
    base::Json args;
    std::string out;
    base::Json meta;
  };
  // The final newline starts no fourth line, so "a\nb\nc\n" counts as 3.
  base::Json trunc = {{"truncated", true}, {"totalLines", 3}};
  auto t = [&](int next) {
    base::Json m = trunc;
    m["nextOffset"] = next;
    return m;
  };
  const std::vector<Case> cases = {
      {{{"offset", 1}, {"limit", 2}}, "a\nb", t(3)},
      {{{"offset", 2}}, "b\nc\n", nullptr},
      {{{"offset", 3}, {"limit", 1}}, "c", nullptr},
      {{{"limit", 0}}, "", t(1)},
      {{{"offset", 9}}, "", nullptr},
      {{{"offset", 0}, {"limit", 1}}, "a", t(2)},
      {{{"offset", -5}, {"limit", 1}}, "a", t(2)},
      {{{"offset", 2.9}, {"limit", 1}}, "b", t(3)},
      {{{"offset", nullptr}}, "a\nb\nc\n", nullptr},
      {{{"limit", -3}}, "", t(1)},
      {base::Json::object(), "a\nb\nc\n", nullptr},
  };
  for (const Case& c : cases) {
    base::Json args = c.args;
    args["path"] = "abc.txt";
    SCOPED_TRACE(args.dump());
    ToolResult r = Call(read_, args);
    EXPECT_FALSE(r.IsError) << r.Output;
    EXPECT_EQ(r.Output, c.out);
    EXPECT_EQ(r.Metadata, c.meta);
  }
}

TEST_F(FileTools, ReadMediaAndBytes) {
  // One line here is close to 200000 bytes long; without a limit neither the length of a line nor
  // the size of the file cuts the output.
  std::string big(200000, 'x');
  big[1234] = '\n';
  Put(base_ + "/big.txt", big);
  EXPECT_EQ(Call(read_, {{"path", "big.txt"}}).Output, big);

  // The extension is matched without regard to case. The length 6 is one byte for \x89, three for
  // PNG and two for the line end.
  Put(base_ + "/photo.PNG", std::string("\x89PNG\r\n", 6));
  // The offset has no effect on media: the part below still carries all 6 bytes.
  ToolResult img = Call(read_, {{"path", "photo.PNG"}, {"offset", 2}});
  EXPECT_EQ(img.Output, "photo.PNG (image/png, 6 bytes)");
  ASSERT_EQ(img.Parts.size(), 1u);
  EXPECT_EQ(img.Parts[0].Type, "image");
  EXPECT_EQ(img.Parts[0].MimeType, "image/png");
  EXPECT_EQ(img.Parts[0].Data, base::Base64Encode(std::string("\x89PNG\r\n", 6)));
  EXPECT_TRUE(img.Metadata.is_null());

  // Only the last extension decides, so ".txt.pdf" is a PDF. The output repeats the path as given,
  // while the part's Name is the last element alone.
  Put(base_ + "/docs/notes.txt.pdf", std::string(48213, 'p'));
  ToolResult pdf = Call(read_, {{"path", "docs/notes.txt.pdf"}});
  EXPECT_EQ(pdf.Output, "docs/notes.txt.pdf (application/pdf, 48213 bytes)");
  ASSERT_EQ(pdf.Parts.size(), 1u);
  EXPECT_EQ(pdf.Parts[0].Type, "file");
  EXPECT_EQ(pdf.Parts[0].Name, "notes.txt.pdf");

  // The content is not looked at when the extension is a known media type: plain text named .gif
  // still comes back as an image part.
  Put(base_ + "/plain.gif", "just text");
  EXPECT_EQ(Call(read_, {{"path", "plain.gif"}}).Parts.at(0).Type, "image");
  Put(base_ + "/clip.wav", "RIFF");
  EXPECT_EQ(Call(read_, {{"path", "clip.wav"}}).Parts.at(0).MimeType, "audio/wav");

  // One name has no extension and the other an unknown one. Both are taken for text and then fail,
  // as \xff and \xfe occur nowhere in UTF-8.
  for (const char* name : {"README", "archive.tar"}) {
    Put(base_ + "/" + name, "ok\xff\xfe");
    ToolResult bad = Call(read_, {{"path", name}});
    EXPECT_TRUE(bad.IsError);
    EXPECT_EQ(bad.Output, std::string("read: ") + name +
                              " is not valid UTF-8 text and its extension is not a recognised media type");
  }
  // Characters of two, three and four bytes in one text.
  Put(base_ + "/utf8.txt", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
  EXPECT_FALSE(Call(read_, {{"path", "utf8.txt"}}).IsError);
  // \xc0\xaf would spell "/" in two bytes where one is enough. UTF-8 forbids such long forms, so a
  // check of lead and continuation bits alone would wrongly let it pass.
  Put(base_ + "/overlong.txt", "\xc0\xaf");
  EXPECT_TRUE(Call(read_, {{"path", "overlong.txt"}}).IsError);
}

TEST_F(FileTools, ReadFailures) {
  EXPECT_EQ(Call(read_, base::Json::object()).Output, "read: path is required");
  EXPECT_EQ(Call(read_, {{"path", ""}}).Output, "read: path is required");
  EXPECT_EQ(Call(read_, {{"path", "../outside/x"}}).Output, "read: ../outside/x resolves outside baseDir " + base_);
  ToolResult missing = Call(read_, {{"path", "nope.txt"}});
  EXPECT_TRUE(missing.IsError);
  // rfind with position 0 can match at the start only, so this tests for a prefix without
  // searching the rest.
  EXPECT_EQ(missing.Output.rfind("read: ", 0), 0u);
  EXPECT_NE(missing.Output.find("no such file"), std::string::npos) << missing.Output;
  // A missing file inside the base is missing, not outside: the text says
  // what the system said, confined or not (edit opens the same way).
  const std::string canon = fs::canonical(base_).string();
  // Confined, the message names the canonical base; unconfined, the base as it was given. The two
  // differ where the temp folder is reached through a link. A missing parent folder reads the same
  // as a missing file.
  for (bool confine : {true, false}) {
    SCOPED_TRACE(confine);
    Use(confine);
    for (const char* p : {"nope.txt", "no/such/folder.txt"}) {
      EXPECT_EQ(Call(read_, {{"path", p}}).Output,
                fmt::format("read: open {}/{}: no such file or directory", confine ? canon : base_, p));
      EXPECT_EQ(Call(edit_, {{"path", p}, {"oldString", "a"}}).Output,
                fmt::format("edit: open {}/{}: no such file or directory", confine ? canon : base_, p));
    }
  }
  // The loop ended with confinement off.
  Use(true);
  fs::create_directories(base_ + "/dir");
  EXPECT_EQ(Call(read_, {{"path", "dir"}}).Output, "read: " + base_ + "/dir is a directory");

  // A FIFO would block a reader for ever; devices are no files to read.
  ASSERT_EQ(mkfifo((base_ + "/pipe").c_str(), 0644), 0);
  // Both settings have to refuse the FIFO before a read can wait on it. Here the text names base_
  // as given in both settings, unlike the messages for missing files above.
  for (bool confine : {true, false}) {
    Use(confine);
    ToolResult fifo = Call(read_, {{"path", "pipe"}});
    EXPECT_EQ(fifo.Output, "read: " + base_ + "/pipe is not a regular file");
  }
  // Confinement is still off after the loop, so the absolute path gets as far as the check of the
  // file's kind. A read to the end of /dev/zero would not finish.
  ToolResult dev = Call(read_, {{"path", "/dev/zero"}});
  EXPECT_EQ(dev.Output, "read: /dev/zero is not a regular file");
}

TEST_F(FileTools, WriteAddsAndModifies) {
  // Neither new nor new/dir exists yet: write makes the parent folders itself.
  ToolResult r = Call(write_, {{"path", "new/dir/a.txt"}, {"content", "hello"}});
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, "Wrote 5 bytes to new/dir/a.txt");
  EXPECT_EQ(vendara_test::readFile(base_ + "/new/dir/a.txt"), "hello");
  EXPECT_EQ(r.Metadata["bytes"], 5);
  EXPECT_EQ(r.Metadata["files"],
            base::Json::array({{{"path", "new/dir/a.txt"}, {"status", "added"}, {"additions", 1}, {"deletions", 0}}}));
  // A new file is compared with /dev/null, so the old range is 0,0. "hello" has no newline, yet
  // counts as one added line, and the diff carries no mark for the missing newline.
  EXPECT_EQ(r.Metadata["diff"], "--- /dev/null\n+++ b/new/dir/a.txt\n@@ -0,0 +1,1 @@\n+hello\n");
  EXPECT_EQ(fs::status(base_ + "/new/dir/a.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // A mode other than the 0644 of a new file, so that the check after the next write can tell a
  // kept mode from a fresh one.
  chmod((base_ + "/new/dir/a.txt").c_str(), 0600);
  ToolResult mod = Call(write_, {{"path", "new/dir/a.txt"}, {"content", "hello\nworld\n"}});
  EXPECT_EQ(mod.Metadata["files"][0]["status"], "modified");
  // The old text was "hello" and the new one begins "hello\n". The diff compares lines without
  // their ends, so hello stays context and only world is added.
  EXPECT_EQ(mod.Metadata["diff"], "--- a/new/dir/a.txt\n+++ b/new/dir/a.txt\n@@ -1,1 +1,2 @@\n hello\n+world\n");
  EXPECT_EQ(fs::status(base_ + "/new/dir/a.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Writing the same content again succeeds, with both counts at 0.
  ToolResult same = Call(write_, {{"path", "new/dir/a.txt"}, {"content", "hello\nworld\n"}});
  EXPECT_EQ(same.Metadata["files"][0]["additions"], 0);
  EXPECT_EQ(same.Metadata["files"][0]["deletions"], 0);

  // Absent content writes an empty file and is no error.
  EXPECT_EQ(Call(write_, {{"path", "empty"}}).Output, "Wrote 0 bytes to empty");
  // The count is in bytes: one character here, 2 bytes.
  EXPECT_EQ(Call(write_, {{"path", "e"}, {"content", "\xc3\xa9"}}).Output, "Wrote 2 bytes to e");
  fs::create_directories(base_ + "/folder");
  ToolResult folder = Call(write_, {{"path", "folder"}, {"content", "x"}});
  EXPECT_TRUE(folder.IsError);
  EXPECT_EQ(folder.Output.rfind("write: ", 0), 0u);
  EXPECT_EQ(Call(write_, {{"content", "x"}}).Output, "write: path is required");
}

TEST_F(FileTools, WriteNeverLandsOutside) {
  // The target does not exist, so an open that follows the link and creates would make planted.txt
  // outside the base.
  fs::create_symlink(outside_ + "/planted.txt", base_ + "/dangling");
  fs::create_directory_symlink(outside_, base_ + "/out");
  // Four ways out: a dangling link, a folder that is a link, "..", and a reserved device name,
  // which is refused even with an extension.
  for (const char* p : {"dangling", "out/x.txt", "../outside/y.txt", "con.txt"}) {
    ToolResult r = Call(write_, {{"path", p}, {"content", "x"}});
    EXPECT_TRUE(r.IsError) << p;
    EXPECT_EQ(r.Output.rfind("write: ", 0), 0u) << r.Output;
  }
  // An error result alone does not show that nothing was created on the way to it.
  EXPECT_TRUE(fs::is_empty(outside_));

  // A folder swapped for a link after the path check: the open itself
  // refuses to leave the base.
  fs::create_directories(base_ + "/sub");
  BuiltinEnv env;
  env.baseDir = base_;
  env.confine = true;
  // Resolved while sub is still a real folder, so the path passes the check. The swap below then
  // makes that answer stale.
  auto resolved = env.ResolvePath("sub/victim.txt");
  ASSERT_TRUE(resolved.ok());
  // remove takes away a folder only when it is empty; this one is, since victim.txt was resolved
  // but never created.
  fs::remove(base_ + "/sub");
  fs::create_directory_symlink(outside_, base_ + "/sub");
  // Gets the path resolved before the swap. Trusting that result without a guarded open would put
  // "escaped" into outside_.
  base::Error e = WritePlainFile(env, *resolved, "escaped");
  EXPECT_TRUE(e);
  // The open beneath the base refuses the swapped link by itself, with no
  // second path check in front of it.
  auto fd = base::Platform::Default()->OpenBeneath(base_, "sub/victim.txt", O_WRONLY | O_CREAT, 0644);
  EXPECT_FALSE(fd.ok());
  if (fd.ok()) close(*fd);
  // The counterpart with the same flags and mode: it succeeds, so the refusal above comes from the
  // link and not from the way the file is opened.
  auto inside = base::Platform::Default()->OpenBeneath(base_, "new-inside.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_TRUE(inside.ok()) << inside.error().message();
  close(*inside);
  auto readBack = ReadPlainFile(env, base_ + "/sub/../sub/victim.txt");
  EXPECT_FALSE(readBack.ok());
  EXPECT_TRUE(fs::is_empty(outside_));
}

TEST_F(FileTools, Edit) {
  Put(base_ + "/x.txt", "x x x");
  // Several occurrences without replaceAll are refused rather than the first one being changed.
  ToolResult notUnique = Call(edit_, {{"path", "x.txt"}, {"oldString", "x"}, {"newString", "y"}});
  EXPECT_EQ(notUnique.Output, "edit: oldString is not unique in x.txt (3 occurrences); use replaceAll");
  EXPECT_TRUE(notUnique.Metadata.is_null());
  // The text "true" is not taken for the boolean, so this call fails too and the file keeps its
  // content.
  ToolResult asText = Call(edit_, {{"path", "x.txt"}, {"oldString", "x"}, {"newString", "y"}, {"replaceAll", "true"}});
  EXPECT_TRUE(asText.IsError);
  EXPECT_EQ(vendara_test::readFile(base_ + "/x.txt"), "x x x");
  ToolResult all = Call(edit_, {{"path", "x.txt"}, {"oldString", "x"}, {"newString", "y"}, {"replaceAll", true}});
  EXPECT_EQ(all.Output, "Edited x.txt (3 replacements)");
  EXPECT_EQ(all.Metadata["replacements"], 3);
  EXPECT_EQ(vendara_test::readFile(base_ + "/x.txt"), "y y y");
  EXPECT_EQ(all.Metadata["diff"], "--- a/x.txt\n+++ b/x.txt\n@@ -1,1 +1,1 @@\n-x x x\n+y y y\n");

  Put(base_ + "/a.txt", "aaa");
  // "aa" fits "aaa" at positions 0 and 1, but those overlap. Counting goes on after the end of a
  // hit, so there is one occurrence, it is unique, and replacing it from the left gives "ba".
  EXPECT_EQ(Call(edit_, {{"path", "a.txt"}, {"oldString", "aa"}, {"newString", "b"}}).Output,
            "Edited a.txt (1 replacement)");
  EXPECT_EQ(vendara_test::readFile(base_ + "/a.txt"), "ba");
  // An absent newString deletes the text: "ba" becomes "a".
  EXPECT_FALSE(Call(edit_, {{"path", "a.txt"}, {"oldString", "b"}}).IsError);
  EXPECT_EQ(vendara_test::readFile(base_ + "/a.txt"), "a");
  // Replacing a text by itself succeeds; the diff then has its two header lines and no hunk.
  ToolResult same = Call(edit_, {{"path", "a.txt"}, {"oldString", "a"}, {"newString", "a"}});
  EXPECT_EQ(same.Metadata["diff"], "--- a/a.txt\n+++ b/a.txt\n");

  EXPECT_EQ(Call(edit_, {{"path", "a.txt"}, {"oldString", "zz"}}).Output, "edit: oldString not found in a.txt");
  // Arguments are checked before the path is resolved, so the missing oldString is reported and
  // not the path outside.
  EXPECT_EQ(Call(edit_, {{"path", "../outside/q"}}).Output, "edit: oldString is required");
  EXPECT_EQ(Call(edit_, {{"oldString", "a"}}).Output, "edit: path is required");
  ToolResult missing = Call(edit_, {{"path", "gone.txt"}, {"oldString", "a"}});
  EXPECT_NE(missing.Output.find("no such file"), std::string::npos) << missing.Output;
  EXPECT_EQ(missing.Output.rfind("edit: ", 0), 0u);
}

// Windows of files read in pieces: every window equals the one cut from the
// whole text, also where characters of several bytes straddle a piece.
TEST_F(FileTools, ReadWindowsOfBigFiles) {
  // A plain model of the tool: it splits the whole text and cuts the window from the pieces, to be
  // compared with what the tool makes of the same file.
  auto expect = [](const std::string& text, int64_t first, int64_t count) {
    std::vector<std::string> pieces = base::Split(text, "\n");
    const int64_t n = static_cast<int64_t>(pieces.size());
    // Both ends are held within 0 to n. first is 1-based and start 0-based: first 1 and count 3
    // give start 0 and end 3. In 64 bits, start plus the largest count used below cannot overflow.
    int64_t start = std::min(std::max<int64_t>(first, 1) - 1, n), end = std::min(start + count, n);
    std::string out;
    for (int64_t i = start; i < end; ++i) out += (i > start ? "\n" : "") + pieces[static_cast<size_t>(i)];
    // Text ending in a newline leaves an empty last piece, which is no line: "a\n" has 2 pieces
    // and 1 line. The window still counts in pieces, so one that runs past the last line gets its
    // final newline back.
    int64_t lines = pieces.back().empty() ? n - 1 : n;
    base::Json meta = end < lines ? base::Json{{"truncated", true}, {"totalLines", lines}, {"nextOffset", end + 1}}
                                  : base::Json();
    return std::make_pair(out, meta);
  };
  std::string text;
  // The filler grows from 0 to 49 characters and starts over, so the characters of two, three and
  // four bytes keep shifting against the edges of the pieces read.
  for (int i = 0; text.size() < 300000; ++i) text += fmt::format("{} caf\xc3\xa9 \xe2\x82\xac\xf0\x9f\x98\x80 {}\n", i, std::string(i % 50, 'x'));
  // The same text with a final newline, with an unterminated last line, and with a NUL byte at the
  // end, which is valid text. The length 4 is needed to keep that NUL.
  for (const std::string& body : {text, text + "tail without newline", text + std::string("nul\0", 4)}) {
    Put(base_ + "/big.txt", body);
    const int64_t lines = static_cast<int64_t>(std::count(body.begin(), body.end(), '\n'));
    // lines counts newlines, so line lines + 1 is the empty piece in the first body and a real
    // last line in the other two. The rest covers windows past the end, an empty one in the middle
    // and a count far beyond the file.
    for (auto [first, count] : std::vector<std::pair<int64_t, int64_t>>{
             {1, 3}, {lines - 200, 200}, {lines - 1, 5}, {lines, 1}, {lines + 1, 2}, {lines + 5, 1}, {2000, 0}, {100, 1 << 30}}) {
      SCOPED_TRACE(fmt::format("{} {} of {}", first, count, lines));
      ToolResult r = Call(read_, {{"path", "big.txt"}, {"offset", first}, {"limit", count}});
      auto [out, meta] = expect(body, first, count);
      EXPECT_FALSE(r.IsError) << r.Output.substr(0, 200);
      EXPECT_EQ(r.Output, out);
      EXPECT_EQ(r.Metadata, meta);
    }
  }
  // Bad bytes anywhere fail, as must a character cut short by the end of
  // the file; the bytes of one character split across two reads do not.
  for (size_t at : {size_t{0}, size_t{65535}, size_t{65536}, size_t{200000}, text.size()}) {
    std::string bad = text;
    bad.insert(at, "\xff");
    Put(base_ + "/bad.txt", bad);
    EXPECT_TRUE(Call(read_, {{"path", "bad.txt"}, {"limit", 1}}).IsError) << at;
  }
  // The first two bytes of a character of three.
  Put(base_ + "/cut.txt", text + "\xe2\x82");
  EXPECT_EQ(Call(read_, {{"path", "cut.txt"}, {"offset", 1}}).Output,
            "read: cut.txt is not valid UTF-8 text and its extension is not a recognised media type");
  // The character's three bytes lie at 65535, 65536 and 65537, so a read of 65536 bytes ends after
  // the first of them.
  std::string straddle = std::string(65535, 'a') + "\xe2\x82\xac\n";
  Put(base_ + "/straddle.txt", straddle);
  EXPECT_EQ(Call(read_, {{"path", "straddle.txt"}, {"offset", 1}}).Output, straddle);
  EXPECT_EQ(Call(read_, {{"path", "missing.txt"}, {"offset", 1}}).Output.rfind("read: ", 0), 0u);
}

}  // namespace
}  // namespace corvantix
