/*
 * Checks that an autostart launcher and a desktop link are written only when their bytes differ,
 * and that older shortcuts are moved out of the way. The first test drives writeIfChanged alone;
 * the fixture's tests go through Install and retireLegacyStartup on real files under a temporary
 * home. To notice a rewrite, a test ages the file first and compares modification times
 * afterwards. Failures come either from a real obstacle on disk or from a FailingEnv passed in
 * place of the default Env. The fixture sets XDG_CONFIG_HOME for the whole process, so its tests
 * must run one after another.
 */
#include "shop/app/autostart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/os/env.h"
#include "tests/common/failing_env.h"
#include "tests/common/files.h"
#include "tests/common/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using shop::app::Install;
using shop::app::InstallResult;
using shop::app::retireLegacyStartup;
using shop::app::writeIfChanged;
using vendara_test::FailingEnv;
using vendara_test::FsOp;
using vendara_test::readFile;

// Makes the parent folders too, so a test can name a deep path at once. The stream is not checked;
// a failed write shows up in the later assertions on the file.
void put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be examined gives -1, which differs from the time of any file written during
// the test. The "missing" case relies on that to see its file appear.
int64_t mtimeOf(const std::string& path) {
  auto info = base::Env::Default()->Stat(path);
  return info.ok() ? info->mtime_ns : -1;
}

// Sets the file's modification time far back, so a rewrite would show.
void age(const std::string& path) {
  // The first entry is the access time, the second the modification time. One billion seconds
  // after the epoch is in 2001, so even a coarse clock cannot give a rewritten file the same
  // value.
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The names in a folder ("" when it is missing).
std::vector<std::string> names(const std::string& dir) {
  // A missing folder and an empty one both give an empty list, so an expectation of no names holds
  // for either.
  auto n = base::Env::Default()->ListDir(dir);
  return n.ok() ? *n : std::vector<std::string>{};
}

TEST(WriteIfChanged, WritesOnlyWhatDiffersAndKeepsTheOldFileOnFailure) {
  vendara_test::TempDir tmp;
  const std::string want = "[Desktop Entry]\nType=Link\n";
  struct Case {
    const char* name;
    std::string before;  // "-" for no file
    bool written;
    bool fails;
  };
  // The last two cases catch a comparison that looks at a shared prefix only: one file is the
  // wanted text plus "X=1", the other just its first five bytes, "[Desk".
  const std::vector<Case> cases = {
      {"missing", "-", true, false},
      {"same", want, false, false},
      {"different", "[Desktop Entry]\nType=Application\n", true, false},
      {"longer with the same start", want + "X=1\n", true, false},
      {"shorter", want.substr(0, 5), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a folder of its own. For "missing" neither it nor "deep" exists yet, so
    // writeIfChanged has to create both.
    const std::string path = tmp.str(std::string(c.name) + "/deep/link.desktop");
    if (c.before != "-") {
      put(path, c.before);
      age(path);
    }
    const int64_t before = mtimeOf(path);
    // Starts as true so that the "same" case shows the flag being cleared, not merely left alone.
    bool written = true;
    base::Error err = writeIfChanged(base::Env::Default(), path, want, &written);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(readFile(path), want);
    if (c.written) {
      EXPECT_NE(mtimeOf(path), before);
      struct stat st;
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // Checked for written files only; an untouched file still has the mode that put and the
      // umask gave it.
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    } else {
      EXPECT_EQ(mtimeOf(path), before);
    }
    // The exact listing also shows that no temporary file stays beside the target.
    EXPECT_EQ(names(fs::path(path).parent_path().string()), std::vector<std::string>{"link.desktop"});
  }

  {
    SCOPED_TRACE("unwritable folder");
    // A file where the folder must go: no user, root included, can make it.
    put(tmp.str("blocked"), "a file");
    bool written = true;
    base::Error err = writeIfChanged(base::Env::Default(), tmp.str("blocked/sub/link.desktop"), want, &written);
    EXPECT_TRUE(err);
    // Here the path does not count as written, because the failure comes before the file itself is
    // tried. The failing write below gives the opposite result.
    EXPECT_FALSE(written);
    EXPECT_EQ(readFile(tmp.str("blocked")), "a file");
  }
  {
    SCOPED_TRACE("failing write");
    const std::string path = tmp.str("failing/link.desktop");
    put(path, "old bytes");
    // Fails the first WriteFile call whose path contains "link.desktop".
    FailingEnv env(FsOp::kWriteFile, 1, "link.desktop");
    bool written = false;
    base::Error err = writeIfChanged(&env, path, want, &written);
    EXPECT_TRUE(env.Fired());
    EXPECT_EQ(err.message(), "create " + path + ": injected failure");
    EXPECT_TRUE(written);  // the path is listed even though its write failed
    EXPECT_EQ(readFile(path), "old bytes");
    EXPECT_EQ(names(tmp.str("failing")), std::vector<std::string>{"link.desktop"});
  }
}

// A home folder with its XDG configuration folder, on the real platform
// (xdg-user-dir when installed, else ~/Desktop; with no user-dirs.dirs both
// give ~/Desktop).
class ShortcutsTest : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp_;
  // Creating the data folder creates .config as well. The autostart and Desktop folders are left
  // out, so Install has to make them.
  void SetUp() override {
    home_ = tmp_.str("home");
    config_ = home_ + "/.config";
    data_ = config_ + "/vendara";
    fs::create_directories(data_);
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    launcher_ = config_ + "/autostart/vendara.desktop";
    link_ = home_ + "/Desktop/Vendara AI.desktop";
  }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

  // The program path ends up in the launcher and the port in the link, so changing one argument
  // should touch one file.
  InstallResult install(const std::string& exe, int port, base::Env* env = base::Env::Default()) {
    return Install(&platform_, env, home_, exe, "http://localhost:" + std::to_string(port));
  }

  base::LinuxPlatform platform_;
  std::string home_, config_, data_, launcher_, link_;
};

// The steps build on each other: each install finds the files the previous one left.
TEST_F(ShortcutsTest, InstallWritesOnceAndRewritesOnlyWhatChanged) {
  InstallResult first = install("/opt/vendara/vendara", 2007);
  EXPECT_FALSE(first.err) << first.err.message();
  // The order matters: the launcher is handled before the link.
  EXPECT_EQ(first.written, (std::vector<std::string>{launcher_, link_}));
  EXPECT_EQ(readFile(launcher_),
            "[Desktop Entry]\nType=Application\nName=Vendara AI\nExec=/opt/vendara/vendara --background\n"
            "Terminal=false\n");
  EXPECT_EQ(readFile(link_), "[Desktop Entry]\nType=Link\nName=Vendara AI\nURL=http://localhost:2007\n");
  age(launcher_);
  age(link_);
  const int64_t launcherTime = mtimeOf(launcher_), linkTime = mtimeOf(link_);

  InstallResult again = install("/opt/vendara/vendara", 2007);
  EXPECT_FALSE(again.err);
  EXPECT_TRUE(again.written.empty());
  EXPECT_EQ(mtimeOf(launcher_), launcherTime);
  EXPECT_EQ(mtimeOf(link_), linkTime);

  // Only the port differs, so the link alone is listed and the launcher keeps its aged time.
  InstallResult newPort = install("/opt/vendara/vendara", 2010);
  EXPECT_EQ(newPort.written, std::vector<std::string>{link_});
  EXPECT_EQ(mtimeOf(launcher_), launcherTime);
  EXPECT_EQ(readFile(link_), "[Desktop Entry]\nType=Link\nName=Vendara AI\nURL=http://localhost:2010\n");

  InstallResult moved = install("/home/asha/Apps/Vendara AI/vendara", 2010);
  EXPECT_EQ(moved.written, std::vector<std::string>{launcher_});
  // The path contains a space, so it must be quoted, with --background outside the quotes. The
  // newlines at both ends of the searched text make it match a whole line.
  EXPECT_NE(readFile(launcher_).find("\nExec=\"/home/asha/Apps/Vendara AI/vendara\" --background\n"),
            std::string::npos);

  // Files the owner deleted come back.
  fs::remove(link_);
  EXPECT_EQ(install("/home/asha/Apps/Vendara AI/vendara", 2010).written, std::vector<std::string>{link_});
}

TEST_F(ShortcutsTest, ALauncherFolderThatCannotBeMadeSkipsTheLink) {
  // A plain file holds the folder's name, which stops even root from creating the folder.
  put(config_ + "/autostart", "not a folder");
  InstallResult r = install("/opt/vendara/vendara", 2007);
  ASSERT_TRUE(r.err);
  // Searching back from position 0 tests for a prefix; the system's own error text after it is
  // left open.
  EXPECT_EQ(r.err.message().rfind("autostart launcher: mkdir " + config_ + "/autostart", 0), 0u) << r.err.message();
  EXPECT_TRUE(r.written.empty());
  EXPECT_FALSE(fs::exists(link_));
}

TEST_F(ShortcutsTest, AFailedWriteKeepsTheOldFileAndIsReportedAfterTheLauncher) {
  put(link_, "[InternetShortcut]\r\nURL=http://localhost:2007\r\n");
  // The match is case-sensitive and hits the link's name but not vendara.desktop, so the launcher
  // is still written.
  FailingEnv env(FsOp::kWriteFile, 1, "Vendara AI");
  InstallResult r = install("/opt/vendara/vendara", 2007, &env);
  EXPECT_TRUE(env.Fired());
  EXPECT_EQ(r.err.message(), "desktop link: create " + link_ + ": injected failure");
  EXPECT_EQ(r.written, (std::vector<std::string>{launcher_, link_}));
  EXPECT_EQ(readFile(link_), "[InternetShortcut]\r\nURL=http://localhost:2007\r\n");
  EXPECT_EQ(names(home_ + "/Desktop"), std::vector<std::string>{"Vendara AI.desktop"});

  FailingEnv launcherFails(FsOp::kWriteFile, 1, "autostart");
  // The first install left a correct launcher. Without removing it nothing would need writing and
  // the fault would not fire.
  fs::remove(launcher_);
  r = install("/opt/vendara/vendara", 2007, &launcherFails);
  EXPECT_EQ(r.err.message(), "autostart launcher: create " + launcher_ + ": injected failure");
  EXPECT_EQ(r.written, std::vector<std::string>{launcher_});
  EXPECT_EQ(readFile(link_), "[InternetShortcut]\r\nURL=http://localhost:2007\r\n");  // not tried
}

TEST_F(ShortcutsTest, FormerShortcutsAreMovedIntoTheDataFolder) {
  const std::string oldLauncher = config_ + "/autostart/tradlo.desktop";
  const std::string oldLink = home_ + "/Desktop/tradlo.desktop";
  const std::string retired = data_ + "/retired-shortcuts";

  EXPECT_TRUE(retireLegacyStartup(&platform_, base::Env::Default(), home_, data_).empty());
  EXPECT_FALSE(fs::exists(retired));  // nothing to move: no folder either

  put(oldLauncher, "[Desktop Entry]\nExec=/opt/tradlo/tradlo\n");
  // The result lists where the files were, not where they went.
  EXPECT_EQ(retireLegacyStartup(&platform_, base::Env::Default(), home_, data_),
            std::vector<std::string>{oldLauncher});
  EXPECT_FALSE(fs::exists(oldLauncher));
  EXPECT_EQ(readFile(retired + "/tradlo.desktop"), "[Desktop Entry]\nExec=/opt/tradlo/tradlo\n");

  // Both at once: the launcher and the link share their name here, and
  // neither replaces the other.
  put(oldLauncher, "launcher");
  put(oldLink, "link");
  EXPECT_EQ(retireLegacyStartup(&platform_, base::Env::Default(), home_, data_),
            (std::vector<std::string>{oldLauncher, oldLink}));
  // The copy retired a moment ago had this same name and is replaced by the newer launcher.
  EXPECT_EQ(readFile(retired + "/tradlo.desktop"), "launcher");
  EXPECT_EQ(readFile(retired + "/Desktop-tradlo.desktop"), "link");
  EXPECT_FALSE(fs::exists(oldLauncher));
  EXPECT_FALSE(fs::exists(oldLink));
}

TEST_F(ShortcutsTest, AFormerLinkOnAnotherDriveIsCopiedThenDeleted) {
  // /dev/shm is a file system of its own, so the rename really fails.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  vendara_test::TempDir other("vendara_desk_", "/dev/shm");
  // Within one file system the rename would succeed and the copying path would stay untested, so
  // the test is skipped then.
  if (base::Env::Default()->Stat(other.str())->dev == base::Env::Default()->Stat(data_)->dev) {
    GTEST_SKIP() << "the temporary folder is on /dev/shm's file system too";
  }
  const std::string desk = other.str("Desktop");
  // The desktop folder as xdg-user-dir would name it.
  { std::ofstream(other.str("say")) << "#!/bin/sh\necho '" << desk << "'\n"; }
  ::chmod(other.str("say").c_str(), 0700);
  base::LinuxPlatform platform("xdg-open", other.str("say"));
  put(desk + "/tradlo.desktop", "old link");
  EXPECT_EQ(retireLegacyStartup(&platform, base::Env::Default(), home_, data_),
            std::vector<std::string>{desk + "/tradlo.desktop"});
  EXPECT_FALSE(fs::exists(desk + "/tradlo.desktop"));
  // No launcher was retired in this run, so the link keeps its plain name without the "Desktop-"
  // prefix.
  EXPECT_EQ(readFile(data_ + "/retired-shortcuts/tradlo.desktop"), "old link");
}

TEST_F(ShortcutsTest, AFormerFileThatCannotBeMovedStaysWhereItWas) {
  const std::string oldLauncher = config_ + "/autostart/tradlo.desktop";
  const std::string retired = data_ + "/retired-shortcuts";
  struct Case {
    const char* name;
    std::vector<std::pair<FsOp, std::string>> faults;  // each fails its first matching call
  };
  // A failed rename leads to a copy followed by a delete. The first case breaks the copy. The
  // second breaks the delete, after which the finished copy has to be removed again, since the
  // retired folder is expected to hold nothing.
  const std::vector<Case> cases = {
      {"rename and copy fail", {{FsOp::kRename, "tradlo"}, {FsOp::kOpen, "retired-shortcuts"}}},
      {"rename and delete fail", {{FsOp::kRename, "tradlo"}, {FsOp::kRemove, "autostart/tradlo"}}},
      {"retired folder cannot be made", {{FsOp::kMkdir, "retired-shortcuts"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(retired);
    put(oldLauncher, "launcher");
    std::vector<std::unique_ptr<FailingEnv>> envs;
    base::Env* env = base::Env::Default();
    // Each FailingEnv wraps the one before it, so the last one made sees a call first and all
    // faults are active together. The vector owns them and must outlive the call through env.
    for (const auto& [op, match] : c.faults) {
      envs.push_back(std::make_unique<FailingEnv>(op, 1, match, env));
      env = envs.back().get();
    }
    EXPECT_TRUE(retireLegacyStartup(&platform_, env, home_, data_).empty());
    // Shows that the intended step was really reached; otherwise the file might have stayed for
    // another reason.
    for (const auto& e : envs) EXPECT_TRUE(e->Fired());
    EXPECT_EQ(readFile(oldLauncher), "launcher");
    EXPECT_EQ(names(retired), std::vector<std::string>{});
  }
}

}  // namespace
