/*
 * Checks the one-time copy of a former shop folder into the new data folder, and the rewriting of
 * the paths stored in its database. The fixture builds a real former folder and records its tree;
 * a test then alters the starting state or makes file operations or database writes fail, runs
 * migrateLegacy, and compares the data, staging and former folders with what they should hold.
 * migrateLegacy answers true when it copied, false when there was nothing to do, and an error
 * otherwise. The tests share opts_, through which they replace the file environment, the SQLite
 * VFS and the sleep.
 */
#include "shop/app/former_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/os/env.h"
#include "shop/store/db.h"
#include "tests/common/failing_env.h"
#include "tests/common/fault_vfs.h"
#include "tests/common/files.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/app/former_shop.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace {

namespace fs = std::filesystem;
using shop::app::migrateLegacy;
using shop::app::MigrateOptions;
using vendara_test::FailingEnv;
using vendara_test::FsOp;
using vendara_test::readFile;
using vendara_test::treeOf;

// A folder that cannot be listed gives an empty list, so a missing folder and an empty one look
// the same here. expectWholeCopy compares the result with a sorted list and so relies on ListDir
// returning names in order.
std::vector<std::string> names(const std::string& dir) {
  auto n = base::Env::Default()->ListDir(dir);
  return n.ok() ? *n : std::vector<std::string>{};
}

// A memory file system where there is one: the fault tables copy the shop
// a few hundred times, and each copy syncs every file.
std::filesystem::path scratch() {
  return fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
}

// A configuration folder (its name not ASCII) with the former folder in it.
class FormerFolderTest : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp_{"vendara_former_", scratch()};
  void SetUp() override {
    config_ = tmp_.str("home/Åsa Ünal/.config");
    former_ = config_ + "/tradlo";
    data_ = config_ + "/vendara";
    // The staging folder sits beside the data folder, so the finished copy can be moved into place
    // with one rename inside the same parent.
    staging_ = data_ + ".migrating";
    shop_ = vendara_test::makeFormerShop(former_);
    // An ASSERT inside makeFormerShop's helpers returns from the helper alone; without this check
    // a test would go on with a half-built folder.
    ASSERT_FALSE(HasFatalFailure());
    before_ = treeOf(former_);
    // Waits are added up instead of slept, which keeps the retry tests fast and lets them check
    // the total.
    opts_.sleep = [this](std::chrono::milliseconds d) { slept_ += d; };
  }

  // The former folder is exactly as it was.
  void expectFormerUnchanged() {
    // The size catches added entries and the loop catches missing or changed ones. Entries carry
    // modes and modification times, so rewriting a file with the same bytes shows too. count()
    // comes first because now[rel] would insert an empty entry.
    auto now = treeOf(former_);
    EXPECT_EQ(now.size(), before_.size());
    for (const auto& [rel, entry] : before_) EXPECT_TRUE(now.count(rel) && now[rel] == entry) << rel;
  }

  // The data folder holds the whole shop under the new names.
  // With `pathsMayBeOld`, the stored paths may all still name the former
  // folder (a failed rewrite is let pass: those files are still there).
  void expectWholeCopy(const std::vector<std::string>& extra = {}, bool pathsMayBeOld = false) {
    // The match is exact: the former top-level bin, the symbolic link and any leftover -wal file
    // would each fail it. The listing is taken before the store is opened below, since an open
    // database in WAL mode can add files of its own.
    std::vector<std::string> want = {"backups", "images",        "invoices",   "orders.csv", "products.xlsx",
                                     "receipts", "uploads", "vendara.db", "vendara.log", "wacli"};
    want.insert(want.end(), extra.begin(), extra.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names(data_), want);
    // The database is not in shop_.files, because its bytes change when the log is replayed and
    // the paths are rewritten; it is checked by queries below.
    for (const auto& [rel, bytes] : shop_.files) {
      std::string to = rel == "tradlo.log" ? "vendara.log" : rel;
      EXPECT_EQ(readFile(data_ + "/" + to), bytes) << rel;
    }
    struct stat st;
    ASSERT_EQ(::stat((data_ + "/images/SKU-1.jpg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // the file's own bits, plus owner read and write

    auto s = shop::OpenTestStore(data_ + "/vendara.db");
    ASSERT_TRUE(s.ok()) << s.error().message();
    // 41 rows: one from the checkpointed file and 40 that were in the write-ahead log alone.
    EXPECT_EQ(*shop::StorePeer::DB(**s).QueryInt("SELECT COUNT(*) FROM chat_log"), shop_.chatRows);
    EXPECT_EQ((*s)->Get("shop_name"), "Asha Stores");
    // payment_qr decides which prefix is expected, and the receipt and invoice paths below must
    // then have the same one. A rewrite that changed some tables and not others fails even with
    // pathsMayBeOld.
    const std::string prefix =
        pathsMayBeOld && (*s)->Get("payment_qr").rfind(former_ + "/", 0) == 0 ? former_ : data_;
    auto formerValues = vendara_test::formerPathSettings(former_);
    for (const auto& [key, value] : formerValues) {
      // payment_qr is the one setting below the former folder. The others, such as the sibling
      // "tradlo-old/qr.png", must come through unchanged.
      std::string want = key == "payment_qr" ? prefix + "/uploads/qr.png" : value;
      EXPECT_EQ((*s)->Get(key), want) << key;
    }
    EXPECT_EQ(*shop::StorePeer::DB(**s).QueryText("SELECT path FROM receipts WHERE order_id=1042"),
              prefix + "/receipts/INV-1042.png");
    EXPECT_EQ(*shop::StorePeer::DB(**s).QueryText("SELECT image FROM web_messages"), prefix + "/invoices/INV-1042.png");
  }

  std::string config_, former_, data_, staging_;
  vendara_test::FormerShop shop_;
  // Taken at the end of SetUp; a test that alters the former folder before the copy and then calls
  // expectFormerUnchanged must take it again.
  std::map<std::string, vendara_test::TreeEntry> before_;
  MigrateOptions opts_;
  std::chrono::milliseconds slept_{0};
};

TEST_F(FormerFolderTest, TheFormerLogStillHoldsRowsTheDatabaseFileAloneLacks) {
  // What the copy must not lose: rows only the write-ahead log has.
  ASSERT_GT(fs::file_size(former_ + "/tradlo.db-wal"), 0u);
  vendara_test::TempDir alone;
  // The copy has no main.db-wal beside it, so SQLite has nothing to replay and shows the
  // checkpointed state: one chat row and no receipts.
  fs::copy_file(former_ + "/tradlo.db", alone.str("main.db"));
  auto s = shop::OpenTestStore(alone.str("main.db"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*shop::StorePeer::DB(**s).QueryInt("SELECT COUNT(*) FROM chat_log"), 1);
  EXPECT_EQ(*shop::StorePeer::DB(**s).QueryInt("SELECT COUNT(*) FROM receipts"), 0);
}

TEST_F(FormerFolderTest, CopiesOnceUnderTheNewNamesAndLeavesTheFormerFolderAsItWas) {
  auto copied = migrateLegacy(config_, opts_);
  ASSERT_TRUE(copied.ok()) << copied.error().message();
  EXPECT_TRUE(*copied);
  expectWholeCopy();
  // Skipping bin applies to the top level alone; a bin folder further down belongs to the shop's
  // files.
  EXPECT_TRUE(fs::exists(data_ + "/images/bin/kept.txt"));
  EXPECT_FALSE(fs::exists(staging_));
  struct stat st;
  ASSERT_EQ(::stat(data_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  expectFormerUnchanged();
  EXPECT_EQ(slept_.count(), 0);

  // The next start: vendara.db is there, so nothing is looked at again.
  const auto data = treeOf(data_);
  // The former folder now differs from the copy, so a second run that brought the two in line
  // would change the data folder and fail the tree comparison.
  fs::remove_all(former_ + "/images");
  auto again = migrateLegacy(config_, opts_);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(treeOf(data_), data);
}

TEST_F(FormerFolderTest, NothingToCopyMakesNothing) {
  // The log and the other files are still there, but without tradlo.db the folder does not count
  // as a shop to copy.
  fs::remove(former_ + "/tradlo.db");
  auto r = migrateLegacy(config_, opts_);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  fs::remove_all(former_);
  r = migrateLegacy(config_, opts_);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  // Neither the data folder nor the staging folder may be left behind when there was nothing to
  // copy.
  EXPECT_EQ(names(config_), std::vector<std::string>{});
}

TEST_F(FormerFolderTest, AnExistingDataFolderKeepsItsOwnFilesAndGetsTheRest) {
  // A data folder without vendara.db does not stop the copy; it is the database that marks a
  // finished one.
  fs::create_directories(data_ + "/bin");
  { std::ofstream(data_ + "/bin/wacli") << "unpacked"; }
  { std::ofstream(data_ + "/products.xlsx") << "the owner's newer workbook"; }
  // A log left without its database would be replayed into the copy.
  { std::ofstream(data_ + "/vendara.db-wal") << std::string(4096, 'w'); }
  auto r = migrateLegacy(config_, opts_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(readFile(data_ + "/products.xlsx"), "the owner's newer workbook");
  EXPECT_EQ(readFile(data_ + "/bin/wacli"), "unpacked");
  // The owner's workbook was kept, so its bytes no longer match the former one. expectWholeCopy
  // still requires the name products.xlsx.
  shop_.files.erase("products.xlsx");
  expectWholeCopy({"bin"});
  EXPECT_FALSE(fs::exists(staging_));
  expectFormerUnchanged();
}

TEST_F(FormerFolderTest, ALeftoverStagingFolderIsRemovedFirst) {
  fs::create_directories(staging_ + "/images");
  { std::ofstream(staging_ + "/junk.txt") << "from a cut-short attempt"; }
  { std::ofstream(staging_ + "/vendara.db") << "half a database"; }
  auto r = migrateLegacy(config_, opts_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  expectWholeCopy();
  // Had staging been reused, the junk would have moved into the data folder along with the copy.
  EXPECT_FALSE(fs::exists(data_ + "/junk.txt"));
}

TEST_F(FormerFolderTest, AFormerDatabaseThatIsNoPlainFileIsAnErrorNotAnEmptyShop) {
  fs::rename(former_ + "/tradlo.db", former_ + "/real.db");
  fs::rename(former_ + "/tradlo.db-wal", former_ + "/real.db-wal");
  fs::create_symlink(former_ + "/real.db", former_ + "/tradlo.db");
  // The renames and the link changed the former folder on purpose, so the state to compare with is
  // recorded again.
  before_ = treeOf(former_);
  auto r = migrateLegacy(config_, opts_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "copy " + former_ + ": tradlo.db is not a plain file");
  EXPECT_FALSE(fs::exists(data_));
  EXPECT_FALSE(fs::exists(staging_));
  expectFormerUnchanged();
}

TEST_F(FormerFolderTest, TheFinalMoveIsTriedFiveTimes) {
  // Renames into the data folder fail (another program holds it) four
  // times, then work; and always fail in the second round.
  class Busy : public base::EnvWrapper {
   public:
    Busy(int failures, const std::string& data) : EnvWrapper(base::Env::Default()), left_(failures), data_(data) {}
    base::Error Rename(const std::string& a, const std::string& b) override {
      // Renames to other targets pass through, so the failures hit the final move and nothing
      // before it.
      if (b == data_ && left_ > 0) {
        left_--;
        return base::Error::New("rename " + a + ": device or resource busy");
      }
      return EnvWrapper::Rename(a, b);
    }
    int left_;
    std::string data_;
  };
  Busy fourTimes(4, data_);
  opts_.env = &fourTimes;
  auto r = migrateLegacy(config_, opts_);
  ASSERT_TRUE(r.ok()) << r.error().message();
  // Four failed moves wait 2000 ms in total, and the fifth try succeeds.
  EXPECT_EQ(slept_, std::chrono::milliseconds(2000));
  expectWholeCopy();

  // With vendara.db still in place the second round would return false without trying a rename.
  fs::remove_all(data_);
  slept_ = std::chrono::milliseconds(0);
  Busy always(100, data_);
  opts_.env = &always;
  r = migrateLegacy(config_, opts_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "rename " + staging_ + ": device or resource busy");
  // The 100 failures outlast the tries. The total is 500 ms above the first round's, which shows
  // that the waiting is bounded.
  EXPECT_EQ(slept_, std::chrono::milliseconds(2500));
  EXPECT_FALSE(fs::exists(data_));
  EXPECT_FALSE(fs::exists(staging_));
  expectFormerUnchanged();
}

// Every failing file operation, at every point of the copy, with and
// without a data folder beforehand: the copy either completes whole or
// fails with no vendara.db in the data folder and no staging folder; the
// former folder is never touched; and the next start completes the copy.
TEST_F(FormerFolderTest, AFaultAtAnyStepLeavesTheDataFolderWithoutADatabaseOrWhole) {
  const FsOp ops[] = {FsOp::kReadFile, FsOp::kOpen,  FsOp::kAppend,  FsOp::kSync,   FsOp::kClose,
                      FsOp::kRename,   FsOp::kMkdir, FsOp::kListDir, FsOp::kRemove, FsOp::kWriteFile};
  std::map<FsOp, bool> fired;
  for (bool dataFirst : {false, true}) {
    for (FsOp op : ops) {
      // There is no fixed upper bound. If an operation is called three times, rounds 1 to 3 each
      // hit one call, and round 4 fires nothing, must succeed and ends the loop.
      for (int nth = 1;; nth++) {
        SCOPED_TRACE(::testing::Message() << "data folder " << dataFirst << ", op " << static_cast<int>(op)
                                          << ", call " << nth);
        fs::remove_all(data_);
        fs::remove_all(staging_);
        if (dataFirst) fs::create_directories(data_ + "/bin");
        FailingEnv env(op, nth);
        opts_.env = &env;
        auto r = migrateLegacy(config_, opts_);
        if (!env.Fired()) {
          ASSERT_TRUE(r.ok()) << r.error().message();
          break;
        }
        fired[op] = true;
        EXPECT_FALSE(fs::exists(staging_));
        // A fault need not fail the copy, since a rename, for one, can be tried again; but success
        // must then mean a whole copy.
        if (r.ok()) {
          expectWholeCopy(dataFirst ? std::vector<std::string>{"bin"} : std::vector<std::string>{});
        } else {
          EXPECT_FALSE(fs::exists(data_ + "/vendara.db"));
          // A data folder that was there beforehand may stay after a failure, but one the copy
          // would have made must not appear.
          if (!dataFirst) {
            EXPECT_FALSE(fs::exists(data_));
          }
          // Drops the failing environment, so this run stands for an undisturbed next start.
          opts_.env = nullptr;
          auto next = migrateLegacy(config_, opts_);
          ASSERT_TRUE(next.ok()) << next.error().message();
          EXPECT_TRUE(*next);
          expectWholeCopy(dataFirst ? std::vector<std::string>{"bin"} : std::vector<std::string>{});
        }
        expectFormerUnchanged();
        // Stops at the first broken round; later ones would mostly repeat the same failure.
        if (HasFailure()) return;
      }
    }
  }
  // The copy really goes through each of these.
  for (FsOp op : {FsOp::kReadFile, FsOp::kOpen, FsOp::kAppend, FsOp::kSync, FsOp::kClose, FsOp::kRename,
                  FsOp::kMkdir, FsOp::kListDir}) {
    // kRemove and kWriteFile are tried above but not required to fire. An operation that never
    // fired has no entry, and fired[op] then gives false.
    EXPECT_TRUE(fired[op]) << static_cast<int>(op);
  }
}

// The staged database's own writes failing (a full or dying disk), at each
// write or sync of its replay, schema update, path rewrite and checkpoint.
TEST_F(FormerFolderTest, ADatabaseFaultLeavesNoDataFolder) {
  // The VFS must be registered before the copy opens a database through its name.
  ASSERT_TRUE(faultvfs::Register());
  opts_.vfs = faultvfs::kName;
  bool anyFired = false;
  for (bool keepFailing : {false, true}) {
    for (int nth = 1;; nth++) {
      SCOPED_TRACE(::testing::Message() << "keep failing " << keepFailing << ", write " << nth);
      // Staging needs no clearing here, because a round that leaves it behind ends the test.
      fs::remove_all(data_);
      faultvfs::Arm(nth, keepFailing);
      auto r = migrateLegacy(config_, opts_);
      // Disarmed before the checks, so that their own database work cannot meet the fault. Fired()
      // is read afterwards and so has to keep its answer past Disarm().
      faultvfs::Disarm();
      if (!faultvfs::Fired()) {
        ASSERT_TRUE(r.ok()) << r.error().message();
        break;
      }
      anyFired = true;
      EXPECT_FALSE(fs::exists(staging_));
      if (r.ok()) {
        expectWholeCopy({}, true);
      } else {
        EXPECT_FALSE(fs::exists(data_));
      }
      expectFormerUnchanged();
      if (HasFailure()) return;
    }
  }
  EXPECT_TRUE(anyFired);
}

TEST(RewritePaths, OnlyValuesBeginningWithTheFormerPrefixChange) {
  vendara_test::TempDir tmp;
  auto s = shop::OpenTestStore(tmp.str("v.db"));
  ASSERT_TRUE(s.ok());
  // The closing separator is part of the prefix, which is why the bare folder name in the third
  // case stays as it is.
  const std::string from = "C:\\Users\\Åsa\\AppData\\Roaming\\tradlo\\";
  const std::string to = "C:\\Users\\Åsa\\AppData\\Roaming\\vendara\\";
  struct Case {
    std::string before, after;
  };
  const std::vector<Case> cases = {
      {from + "uploads\\qr.png", to + "uploads\\qr.png"},
      {from, to},
      {"C:\\Users\\Åsa\\AppData\\Roaming\\tradlo", "C:\\Users\\Åsa\\AppData\\Roaming\\tradlo"},
      {"c:\\users\\åsa\\appdata\\roaming\\tradlo\\qr.png", "c:\\users\\åsa\\appdata\\roaming\\tradlo\\qr.png"},
      {"D:\\" + from + "x", "D:\\" + from + "x"},
      {"", ""},
  };
  // Each value is stored both as a setting and as a web_messages image, so one RewritePaths call
  // is checked against two tables.
  for (size_t i = 0; i < cases.size(); i++) {
    ASSERT_FALSE((*s)->Set("k" + std::to_string(i), cases[i].before));
    ASSERT_TRUE(shop::StorePeer::DB(**s).Exec("INSERT INTO web_messages(username, ts, direction, image) VALUES ('u', 't', 'out', ?)",
                              cases[i].before)
                    .ok());
  }
  ASSERT_FALSE((*s)->RewritePaths(from, to));
  for (size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ((*s)->Get("k" + std::to_string(i)), cases[i].after) << cases[i].before;
    // The table was empty, so the row ids count from 1: the value under k0 is in row 1.
    EXPECT_EQ(*shop::StorePeer::DB(**s).QueryText("SELECT image FROM web_messages WHERE id=?", static_cast<int64_t>(i + 1)),
              cases[i].after);
  }
}

}  // namespace
