// The clock and file system the composition root hands the shop: failed
// writes reach the log once each, with what failed; missing paths do not.
#include "shop/app/shop_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "tests/common/temp_dir.h"

namespace shop::app {
namespace {

using ::testing::HasSubstr;

TEST(ShopEnv, FailedWritesAreLoggedOnceEach) {
  std::vector<std::string> lines;
  base::SetLogPrefix(false);
  base::SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  vendara_test::TempDir dir;
  base::Env* env = shopEnv();
  // A full disk: every write to /dev/full fails with ENOSPC.
  {
    auto full = env->NewWritableFile("/dev/full", base::OpenFor::kAppend, 0644);
    ASSERT_TRUE(full.ok()) << full.error().message();
    for (int i = 0; i < 5; i++) EXPECT_TRUE((*full)->Append("receipt bytes"));
    (void)(*full)->Close();  // what it says is logged too, once
  }
  // A folder that is a plain file.
  ASSERT_FALSE(env->WriteFile(dir.str("plain"), "x", 0600));
  EXPECT_TRUE(env->WriteFile(dir.str("plain/orders.csv"), "y", 0600));
  EXPECT_TRUE(env->MkdirAll(dir.str("plain/receipts"), 0755));
  // Nothing to remove is no failure of the disk.
  EXPECT_TRUE(env->Remove(dir.str("gone.tmp")));
  base::SetLogSink(nullptr);
  base::SetLogPrefix(true);

  std::set<std::string> distinct(lines.begin(), lines.end());
  EXPECT_EQ(distinct.size(), lines.size()) << "a repeated failure is written once";
  int full = 0, plain = 0;
  for (const std::string& l : lines) {
    EXPECT_EQ(l.rfind("file: ", 0), 0u) << l;
    EXPECT_THAT(l, ::testing::Not(HasSubstr("gone.tmp")));
    if (l.find("/dev/full") != std::string::npos) {
      ++full;
      EXPECT_THAT(l, HasSubstr("No space left on device"));
    }
    if (l.find(dir.str("plain")) != std::string::npos) ++plain;
  }
  EXPECT_GE(full, 1);
  EXPECT_EQ(plain, 2) << ::testing::PrintToString(lines);  // the file and the folder
}

TEST(ShopEnv, StoreOptionsCarryTheRealClockAndFiles) {
  StoreOptions o = storeOptions("faulty");
  EXPECT_EQ(o.Env, shopEnv());
  EXPECT_STREQ(o.Vfs, "faulty");
  ASSERT_TRUE(o.Now);
  const int64_t t = o.Now().Unix();
  EXPECT_GT(t, 1'700'000'000);  // a clock that reads the present, not a zero time
}

}  // namespace
}  // namespace shop::app
