// The shop file in the running program: `vendara serve` reads the data
// folder's products.xlsx at start, and the change watch brings the owner's
// next save into the database within one watch interval (2 s).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "shop/store/db.h"
#include "tests/common/vendara_proc.h"
#include "tests/common/xlsx_peers.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace {

namespace fs = std::filesystem;
using vendara_test::TempDir;
using vendara_test::Vendara;

// "name|price|stock|active" of every product, by name.
std::vector<std::string> products(const std::string& db) {
  std::vector<std::string> out;
  auto s = shop::OpenTestStore(db);
  if (!s.ok()) {
    ADD_FAILURE() << s.error().message();
    return out;
  }
  auto st = shop::StorePeer::DB(**s).Query("SELECT name, price, stock, active FROM products ORDER BY name");
  while (st.ok() && st->Step().value_or(false)) {
    out.push_back(st->Text(0) + "|" + base::FormatFloat(st->Real(1)) + "|" + st->Text(2) + "|" + st->Text(3));
  }
  return out;
}

// The entry of `name` in `rows`, empty when there is none.
std::string row(const std::vector<std::string>& rows, const std::string& name) {
  for (const auto& r : rows) {
    if (r.rfind(name + "|", 0) == 0) return r;
  }
  return "";
}

TEST(ShopFileInTheProgram, OutsideSaveReachesTheDatabase) {
  TempDir dir;
  {
    Vendara sample({"sample", "shop"}, {"PATH=/usr/bin:/bin", "HOME=" + dir.str()}, dir.str());
    ASSERT_TRUE(sample.proc) << sample.startError;
    ASSERT_EQ(sample.exitCode(), 0) << sample.Err();
  }
  const std::string db = dir.str("shop/vendara.db");
  Vendara v({"serve", "--addr", "127.0.0.1:0", "--db", db},
            {"VENDARA_BIN_DIR=" + dir.str("bin"), "XDG_CONFIG_HOME=" + dir.str("cfg"), "HOME=" + dir.str(),
             "VENDARA_MODELS="},
            dir.str());
  ASSERT_TRUE(v.proc) << v.startError;
  ASSERT_NE(v.waitPort(), 0) << v.Err();

  std::vector<std::string> before = products(db);
  ASSERT_EQ(before.size(), 15u);
  EXPECT_EQ(row(before, "Raw honey 500g"), "Raw honey 500g|9.5|20|1");

  // The owner changes a price and a stock level and adds a product; the
  // save replaces the file in one step, as a spreadsheet program does.
  shop::testpeers::Python(dir.str(), R"(
import os
d = sys.argv[0].rsplit('/', 1)[0] + '/shop'
wb = openpyxl.load_workbook(d + '/products.xlsx')
ws = wb['Products']
assert ws['B2'].value == 'Raw honey 500g'
ws['D2'] = 12.25
ws['E2'] = 3
ws.append(['JAG-1', 'Jaggery 1kg', 'Cane jaggery', 5.5, 9, 'jaggery, sweet', 'product', ''])
wb.save(d + '/saving.xlsx')
os.replace(d + '/saving.xlsx', d + '/products.xlsx')
)");
  auto saved = std::chrono::steady_clock::now();
  ASSERT_TRUE(v.waitErr("products file changed: reloaded\n", std::chrono::seconds(10))) << v.Err();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - saved).count();
  EXPECT_LT(secs, 5.0) << "one watch interval is 2 s";

  std::vector<std::string> after = products(db);
  ASSERT_EQ(after.size(), 16u);
  EXPECT_EQ(row(after, "Jaggery 1kg"), "Jaggery 1kg|5.5|9|1");
  EXPECT_EQ(row(after, "Raw honey 500g"), "Raw honey 500g|12.25|3|1");
  EXPECT_EQ(v.Err().find("products file: "), std::string::npos) << v.Err();
}

}  // namespace
