// The parent folders the write tool makes: beneath the base one folder at a
// time, so a folder swapped for a link after the path check cannot make
// folders outside it.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvantix/builtin/builtin.h"
#include "corvantix/builtin/files.h"
#include "tests/corvantix/builtin/base_folders.h"
#include "tests/common/files.h"
#include "tests/common/temp_dir.h"

namespace corvantix {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class WriteFolders : public BaseFolders {
 protected:
  void SetUp() override {
    BaseFolders::SetUp();
    env_.baseDir = base_;
    env_.confine = true;
  }
  ToolResult Write(const std::string& path, const std::string& content) {
    Tool w = BuiltinTools(base::Json{{"baseDir", base_}, {"confineToBaseDir", true}, {"shell", {"sh", "-c"}}})[2];
    auto r = w.Execute({{"path", path}, {"content", content}}, nullptr);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : ToolResult{};
  }
  // Every entry below `dir`, relative to it.
  static std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
    return out;
  }
  BuiltinEnv env_;
};

TEST_F(WriteFolders, WalkMakesEachFolderBeneath) {
  ASSERT_FALSE(MakeFoldersBeneath(base_, "a/b/./c", 0750));
  EXPECT_TRUE(fs::is_directory(base_ + "/a/b/c"));
  struct stat st {};
  ASSERT_EQ(stat((base_ + "/a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0750, 0u);  // the umask may take bits away, never add
  // Folders that exist already are walked through.
  EXPECT_FALSE(MakeFoldersBeneath(base_, "a/b/c/d", 0755));
  EXPECT_TRUE(fs::is_directory(base_ + "/a/b/c/d"));
}

TEST_F(WriteFolders, WalkRefusesLinksFilesAndParents) {
  fs::create_symlink(outside_, base_ + "/out");
  fs::create_directories(base_ + "/real");
  fs::create_directory_symlink(base_ + "/real", base_ + "/in");
  std::ofstream(base_ + "/file") << "x";
  struct Case {
    const char* rel;
    const char* says;
  };
  const Case cases[] = {
      {"out/made", "is a link or no folder"},
      {"in/made", "is a link or no folder"},  // even a link that stays inside: the walk follows none
      {"file/made", "is a link or no folder"},
      {"../outside/made", "resolves outside"},
      {"real/../../outside/made", "resolves outside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    base::Error e = MakeFoldersBeneath(base_, c.rel, 0755);
    ASSERT_TRUE(e);
    EXPECT_THAT(e.message(), HasSubstr(c.says));
  }
  EXPECT_TRUE(Entries(outside_).empty());
  EXPECT_TRUE(fs::is_empty(base_ + "/real"));
}

TEST_F(WriteFolders, FolderSwappedForALinkAfterTheCheck) {
  fs::create_directories(base_ + "/a");
  auto resolved = env_.ResolvePath("a/b/c/new.txt");
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  // Between the tool's path check and its folder making, "a" becomes a link
  // that leads outside.
  fs::remove(base_ + "/a");
  fs::create_directory_symlink(outside_, base_ + "/a");
  base::Error e = MakeParentFolders(env_, *resolved);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("resolves outside baseDir"));
  EXPECT_TRUE(Entries(outside_).empty());

  // Had the swap come after the canonical path was worked out, the walk
  // itself meets the link and stops there.
  EXPECT_TRUE(MakeFoldersBeneath(base_, "a/b/c", 0755));
  EXPECT_TRUE(Entries(outside_).empty());

  // The whole write tool refuses the path now and makes nothing outside.
  ToolResult r = Write("a/b/c/new.txt", "hello");
  EXPECT_TRUE(r.IsError);
  EXPECT_THAT(r.Output, HasSubstr("resolves outside baseDir"));
  EXPECT_TRUE(Entries(outside_).empty());
}

TEST_F(WriteFolders, WriteMakesMissingParents) {
  ToolResult r = Write("new/dir/a.txt", "hello");
  EXPECT_FALSE(r.IsError) << r.Output;
  EXPECT_EQ(r.Output, "Wrote 5 bytes to new/dir/a.txt");
  EXPECT_EQ(vendara_test::readFile(base_ + "/new/dir/a.txt"), "hello");
  // Through a link inside the base, which the path check resolves.
  fs::create_directories(base_ + "/real");
  fs::create_directory_symlink(base_ + "/real", base_ + "/in");
  ToolResult viaLink = Write("in/deep/er/b.txt", "x");
  EXPECT_FALSE(viaLink.IsError) << viaLink.Output;
  EXPECT_EQ(vendara_test::readFile(base_ + "/real/deep/er/b.txt"), "x");
  // A file where a folder should be: nothing is made, the write says why.
  std::ofstream(base_ + "/plain") << "p";
  ToolResult blocked = Write("plain/c.txt", "x");
  EXPECT_TRUE(blocked.IsError);
  EXPECT_THAT(blocked.Output, ::testing::StartsWith("write: "));
  EXPECT_EQ(vendara_test::readFile(base_ + "/plain"), "p");
}

TEST_F(WriteFolders, WithoutConfinementEveryAncestorIsMade) {
  BuiltinEnv open;
  open.baseDir = base_;
  std::string target = outside_ + "/x/y/z.txt";
  ASSERT_FALSE(MakeParentFolders(open, target));
  EXPECT_TRUE(fs::is_directory(outside_ + "/x/y"));
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace corvantix
