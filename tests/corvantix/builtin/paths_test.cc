// Path resolution: joining to the base, and confinement judged on what the
// file system resolves (links, dangling links), not on the text alone.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvantix/builtin/builtin.h"
#include "tests/corvantix/builtin/base_folders.h"
#include "tests/common/temp_dir.h"

namespace corvantix {
namespace {

namespace fs = std::filesystem;

// Fills in just the two fields that path resolution is tested on here, without going through a
// JSON setting.
BuiltinEnv Env(const std::string& base, bool confine) {
  BuiltinEnv e;
  e.baseDir = base;
  e.confine = confine;
  return e;
}

// Without confinement the path is joined and then cleaned as text, so "../x" from /work gives "/x"
// and an absolute path replaces the base. /work need not exist. With an empty base a relative path
// stays relative.
TEST(ResolvePath, JoinsWithoutConfinement) {
  BuiltinEnv e = Env("/work", false);
  EXPECT_EQ(*e.ResolvePath("a/b.txt"), "/work/a/b.txt");
  EXPECT_EQ(*e.ResolvePath("./a//b/../c"), "/work/a/c");
  EXPECT_EQ(*e.ResolvePath("../x"), "/x");
  EXPECT_EQ(*e.ResolvePath("/elsewhere/y"), "/elsewhere/y");
  BuiltinEnv none = Env("", false);
  EXPECT_EQ(*none.ResolvePath("rel/p"), "rel/p");
  EXPECT_EQ(*none.ResolvePath("../up"), "../up");
}

// An empty base gives nothing to confine to, so the call is refused instead of letting every path
// through.
TEST(ResolvePath, ConfinementWithEmptyBaseFails) {
  auto r = Env("", true).ResolvePath("a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "confineToBaseDir is set but baseDir is empty");
}

class Confined : public BaseFolders {
 protected:
  void SetUp() override {
    BaseFolders::SetUp();
    fs::create_directories(base_ + "/sub");
  }
};

// "..foo" is an ordinary name, not a step upwards, and "new/dir/file.txt" is accepted before it
// exists. "../base2/x" guards against comparing text prefixes: a base ending in "/base" is also
// the start of "/base2".
TEST_F(Confined, InsideAcceptedOutsideRefused) {
  BuiltinEnv e = Env(base_, true);
  struct Case {
    std::string path;
    bool ok;
  };
  const std::vector<Case> cases = {
      {".", true},
      {base_, true},
      {"sub", true},
      {"new/dir/file.txt", true},
      {"..foo", true},
      {"sub/../sub/x", true},
      {"..", false},
      {"../x", false},
      {"sub/../../x", false},
      {"../base2/x", false},
      {outside_ + "/f", false},
      {"/etc/passwd", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = e.ResolvePath(c.path);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), c.path + " resolves outside baseDir " + base_);
    }
  }
  // The returned path is the joined one, not the resolved one.
  EXPECT_EQ(*e.ResolvePath("sub/../new.txt"), base_ + "/new.txt");
}

TEST_F(Confined, LinksAreJudgedWhereTheyLead) {
  fs::create_directory_symlink(outside_, base_ + "/link");
  fs::create_symlink(outside_ + "/not-yet", base_ + "/dangling");
  // A relative link is read from the folder that holds it: from sub, "../.." leaves the base and
  // reaches outside. The target does not exist, but is still refused.
  fs::create_symlink("../../outside/missing/deeper", base_ + "/sub/relative-dangling");
  fs::create_symlink("sub/inside-missing", base_ + "/dangling-inside");
  // The two links point at each other, so resolving must stop by itself. The expected result is
  // acceptance, not an error.
  fs::create_symlink("loop-b", base_ + "/loop-a");
  fs::create_symlink("loop-a", base_ + "/loop-b");
  fs::create_directory_symlink(base_ + "/sub", base_ + "/innerlink");
  BuiltinEnv e = Env(base_, true);
  for (const char* p : {"link", "link/f.txt", "dangling", "sub/relative-dangling", "sub/relative-dangling/x"}) {
    auto r = e.ResolvePath(p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().message(), std::string(p) + " resolves outside baseDir " + base_);
  }
  for (const char* p : {"innerlink/x", "dangling-inside", "loop-a"}) {
    auto r = e.ResolvePath(p);
    EXPECT_TRUE(r.ok()) << p << ": " << (r.ok() ? "" : r.error().message());
  }
  // A base folder reached through a link is compared in its resolved form.
  fs::create_directory_symlink(base_, root_.path() / "baselink");
  // If the base were compared as written, every resolved path would lie under the real folder and
  // seem to be outside "baselink".
  BuiltinEnv viaLink = Env((root_.path() / "baselink").string(), true);
  EXPECT_TRUE(viaLink.ResolvePath("sub/file").ok());
  EXPECT_FALSE(viaLink.ResolvePath("link/file").ok());
}

// The check ignores case, everything from the first dot, blanks before it and a final slash: "com1
// .txt" counts as COM1 and "NUL.tar.gz" as NUL. Longer names such as "com10" are ordinary files.
TEST_F(Confined, ReservedDeviceNames) {
  BuiltinEnv e = Env(base_, true);
  for (const char* p : {"con", "Con.txt", "sub/aux.log", "lpt9", "com1 .txt", "NUL.tar.gz", "prn/"}) {
    auto r = e.ResolvePath(p);
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().message(), std::string(p) + " names a reserved device, which is not a file inside " + base_);
  }
  for (const char* p : {"com10", "console.txt", "nul2", "lpt0"}) EXPECT_TRUE(e.ResolvePath(p).ok()) << p;
  // Only confinement checks device names.
  EXPECT_TRUE(Env(base_, false).ResolvePath("con").ok());
}

// The set holds upper-case names only, so a caller has to convert a name before looking it up. The
// size is 4 plain names plus COM1 to COM9 and LPT1 to LPT9: 4 + 9 + 9 = 22.
TEST(ReservedNames, DeviceNames) {
  for (const char* n : {"CON", "PRN", "AUX", "NUL", "COM1", "COM9", "LPT1", "LPT9"}) {
    EXPECT_EQ(reservedNames().count(n), 1u) << n;
  }
  for (const char* n : {"COM0", "LPT10", "con", "CONSOLE", ""}) EXPECT_EQ(reservedNames().count(n), 0u) << n;
  EXPECT_EQ(reservedNames().size(), 22u);
}

// Works on the text alone. In "a/../.." the first ".." cancels "a" and the second stays, while at
// the root ".." has nothing to remove and is dropped.
TEST(CleanPath, Lexical) {
  EXPECT_EQ(CleanPath("/a/./b/../c/"), "/a/c");
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(CleanPath("a/../.."), "..");
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("a//b"), "a/b");
}

}  // namespace
}  // namespace corvantix
