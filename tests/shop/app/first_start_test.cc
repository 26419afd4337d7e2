// The real program's double-click start on a profile of the former
// product: the former folder copied, its shortcuts retired, the launcher and
// link written, and none of it again at the second start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/os/env.h"
#include "shop/app/start.h"
#include "shop/store/db.h"
#include "tests/common/files.h"
#include "tests/common/free_port.h"
#include "tests/common/temp_dir.h"
#include "tests/common/vendara_proc.h"
#include "tests/common/wait.h"
#include "tests/shop/app/former_shop.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace {

namespace fs = std::filesystem;
using vendara_test::readFile;

// Gives -1 for a missing file or a failed Stat. Two missing files would compare equal, so the test
// checks the contents of both shortcuts before it relies on their times.
int64_t mtimeOf(const std::string& path) {
  auto info = base::Env::Default()->Stat(path);
  return info.ok() && info->exists ? info->mtime_ns : -1;
}

// An ofstream does not create folders, so the parents are made first. The stream is a temporary
// and closes at the end of its statement, so the content is written before the program starts.
void put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

TEST(FirstStart, CopiesTheFormerShopRetiresItsShortcutsAndWritesTheNewOnesOnce) {
  vendara_test::TempDir tmp;
  // Home and settings folders both lie in the temporary folder, which keeps the started program
  // away from the real profile.
  const std::string home = tmp.str("home"), config = home + "/.config";
  const std::string former = config + "/tradlo", data = config + "/vendara";
  // The double-click start takes its port from the setting `port` (0 would
  // mean 2007): a port that was free a moment ago, or the next free one
  // should another process take it in between.
  const int chosen = vendara_test::freePort();
  vendara_test::FormerShop shop = vendara_test::makeFormerShop(former, chosen);
  // A fatal failure inside the helper returns from the helper alone; this check stops the test as
  // well.
  ASSERT_FALSE(HasFatalFailure());
  const std::string oldLauncher = config + "/autostart/tradlo.desktop";
  const std::string oldLink = home + "/Desktop/tradlo.desktop";
  put(oldLauncher, "[Desktop Entry]\nType=Application\nExec=/opt/tradlo/tradlo\n");
  put(oldLink, "[Desktop Entry]\nType=Link\nURL=http://localhost:2006\n");
  // Taken before the first start and compared after the second, so it covers both. The old
  // shortcuts lie outside this folder, and moving them does not change it.
  const auto formerBefore = vendara_test::treeOf(former);

  const std::vector<std::string> env = {"HOME=" + home, "XDG_CONFIG_HOME=" + config,
                                        "VENDARA_BIN_DIR=" + tmp.str("bin"), "VENDARA_MODELS=",
                                        "PATH=/usr/bin:/bin"};
  // Known once the first start has logged it; the link, the stored setting and the second start
  // are then checked against it.
  int port = 0;
  const std::string launcher = config + "/autostart/vendara.desktop";
  const std::string link = home + "/Desktop/Vendara AI.desktop";
  const std::string exe = vendara_test::buildDir() + "/vendara";
  {
    vendara_test::Vendara v({"--background"}, env, tmp.str());
    ASSERT_TRUE(v.proc) << v.startError;
    ASSERT_TRUE(v.waitOut("copied your shop from the old tradlo folder; the old folder is kept as a backup\n"))
        << v.Out() << v.Err();
    // The port stays 0 until the log holds the ready line, so the log is read again until it
    // appears.
    ASSERT_TRUE(vendara_test::eventually(
        [&] { return (port = vendara_test::readyPort(readFile(data + "/vendara.log"))) != 0; },
        std::chrono::seconds(30)))
        << readFile(data + "/vendara.log") << v.Err();
    // The next free port is accepted within a hundred: for a chosen 40000, from 40000 to 40099.
    EXPECT_GE(port, chosen) << "the stored port or the next free one";
    EXPECT_LT(port, chosen + 100);
    EXPECT_TRUE(shop::app::running("http://localhost:" + std::to_string(port)));
    ::kill(v.proc->Pid(), SIGTERM);
    // Exit code 0 shows that the program handled SIGTERM and ended by itself.
    EXPECT_EQ(v.exitCode(), 0) << v.Err();
  }
  // Read after the program has exited, so it holds the whole first run. Its length later marks
  // where the second run's lines begin.
  const std::string log = readFile(data + "/vendara.log");
  EXPECT_NE(log.find("moved old tradlo shortcuts: " + oldLauncher + ", " + oldLink + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("installed: " + launcher + ", " + link + "\n"), std::string::npos) << log;
  EXPECT_EQ(readFile(launcher), "[Desktop Entry]\nType=Application\nName=Vendara AI\nExec=" + exe +
                                    " --background\nTerminal=false\n");
  EXPECT_EQ(readFile(link),
            "[Desktop Entry]\nType=Link\nName=Vendara AI\nURL=http://localhost:" + std::to_string(port) + "\n");
  EXPECT_FALSE(fs::exists(oldLauncher));
  EXPECT_FALSE(fs::exists(oldLink));
  EXPECT_EQ(readFile(data + "/retired-shortcuts/tradlo.desktop"),
            "[Desktop Entry]\nType=Application\nExec=/opt/tradlo/tradlo\n");
  // Both old files are named tradlo.desktop, so the one from the desktop gets a prefix and does
  // not overwrite the launcher in the same folder.
  EXPECT_EQ(readFile(data + "/retired-shortcuts/Desktop-tradlo.desktop"),
            "[Desktop Entry]\nType=Link\nURL=http://localhost:2006\n");
  // The database does not stay under its old name; the copied data is read from vendara.db below.
  EXPECT_FALSE(fs::exists(data + "/tradlo.db"));
  EXPECT_EQ(readFile(data + "/products.xlsx"), shop.files["products.xlsx"]);
  {
    // Opened while no program is running, and the scope lets go of the store before the second
    // start.
    auto s = shop::OpenTestStore(data + "/vendara.db");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(*shop::StorePeer::DB(**s).QueryInt("SELECT COUNT(*) FROM chat_log"), shop.chatRows);
    // The stored path must point into the new folder, or the receipt would still depend on the old
    // one.
    EXPECT_EQ(*shop::StorePeer::DB(**s).QueryText("SELECT path FROM receipts"), data + "/receipts/INV-1042.png");
    // The port really taken is stored, even if it is not the chosen one, so the second start can
    // use it again.
    EXPECT_EQ((*s)->Get("port"), std::to_string(port));
  }

  // The second start: nothing copied, nothing rewritten.
  const int64_t launcherTime = mtimeOf(launcher), linkTime = mtimeOf(link);
  {
    vendara_test::Vendara v({"--background"}, env, tmp.str());
    ASSERT_TRUE(v.proc) << v.startError;
    ASSERT_TRUE(vendara_test::eventually(
        [&] {
          // The second start takes the stored port again.
          const std::string running = "Vendara AI is running: open http://localhost:" + std::to_string(port) + "\n";
          std::string l = readFile(data + "/vendara.log");
          // The first run logged the same line, so the search goes on one character past that
          // match to find a second. With no match at all, npos + 1 wraps to 0 and the result is
          // still false.
          return l.find(running, l.find(running) + 1) != std::string::npos;
        },
        std::chrono::seconds(30)))
        << readFile(data + "/vendara.log") << v.Err();
    ::kill(v.proc->Pid(), SIGTERM);
    EXPECT_EQ(v.exitCode(), 0) << v.Err();
    // The message about the copied shop went to standard output at the first start; empty output
    // shows that it was not repeated.
    EXPECT_EQ(v.Out(), "");
  }
  // Cuts off the first run's lines, which do contain "installed:" and would fail the checks below.
  const std::string second = readFile(data + "/vendara.log").substr(log.size());
  EXPECT_EQ(second.find("installed:"), std::string::npos) << second;
  EXPECT_EQ(second.find("moved old tradlo"), std::string::npos) << second;
  // Equal times also rule out a rewrite with the same content, which comparing the text would
  // miss.
  EXPECT_EQ(mtimeOf(launcher), launcherTime);
  EXPECT_EQ(mtimeOf(link), linkTime);
  EXPECT_EQ(vendara_test::treeOf(former), formerBefore);
}

}  // namespace
