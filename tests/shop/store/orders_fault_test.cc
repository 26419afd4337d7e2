// Confirmation under failing storage: the fault VFS fails the Nth write or
// sync, for every N that a confirmation reaches.
// After each failure the file must open again and hold the order either
// wholly confirmed or wholly still a cart.
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "shop/store/db.h"
#include "shop/store/orders.h"
#include "tests/common/fault_vfs.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace shop {
namespace {

namespace fs = std::filesystem;

// ---- the scenario ----

struct State {
  std::string status;   // the order's status
  int64_t stockA = 0;   // stock of the first product
  int64_t stockB = 0;   // stock of the second product
  int64_t slotUsed = 0; // places taken in the cart's slot
  int64_t invoices = 0; // invoice rows of the order
  double invoiceTotal = 0;
  std::string integrity;
  std::string mark;     // the stock write-back mark
};

State readState(const std::string& path) {
  auto s = OpenTestStore(path);
  EXPECT_TRUE(s.ok()) << s.error().message();
  State st;
  if (!s.ok()) return st;
  Store& db = **s;
  st.status = shop::StorePeer::DB(db).QueryText("SELECT status FROM orders WHERE id=1042").value_or("?");
  st.stockA = shop::StorePeer::DB(db).QueryInt("SELECT stock FROM products WHERE name='Rice'").value_or(-1);
  st.stockB = shop::StorePeer::DB(db).QueryInt("SELECT stock FROM products WHERE name='Dal'").value_or(-1);
  st.slotUsed = shop::StorePeer::DB(db).QueryInt("SELECT used FROM slots WHERE label='Sat 10-12'").value_or(-1);
  st.invoices = shop::StorePeer::DB(db).QueryInt("SELECT COUNT(*) FROM invoices WHERE order_id=1042").value_or(-1);
  {
    auto total = shop::StorePeer::DB(db).Query("SELECT total FROM invoices WHERE order_id=1042");
    if (total.ok() && total->Step().value_or(false)) st.invoiceTotal = total->Real(0);
  }
  st.integrity = shop::StorePeer::DB(db).QueryText("PRAGMA integrity_check").value_or("?");
  st.mark = db.Get("stock_dirty");
  return st;
}

class ConfirmFaultTest : public ::testing::TestWithParam<bool> {
 protected:
  vendara_test::TempDir tmp_;  // the folder, removed after every other member
  void SetUp() override {
    ASSERT_TRUE(faultvfs::Register());
    dir_ = tmp_.str();
    base_ = (fs::path(dir_) / "base.db").string();
    auto s = OpenTestStore(base_);
    ASSERT_TRUE(s.ok());
    Store& db = **s;
    for (auto [name, price, stock] : {std::tuple{"Rice", 80.0, 10}, std::tuple{"Dal", 120.0, 4}}) {
      Product p;
      p.Name = name;
      p.Price = price;
      p.Stock = stock;
      ASSERT_FALSE(db.UpsertProduct(p));
    }
    ASSERT_TRUE(shop::StorePeer::DB(db).Exec("INSERT INTO slots(label, capacity, used) VALUES ('Sat 10-12', 5, 1)").ok());
    auto c = db.Customer("+91", "Asha", "91@c.us");
    ASSERT_FALSE(db.SetAddress(c->ID, "12 MG Road"));
    auto cart = *db.EnsureCart(c->ID);
    auto products = *db.Products();
    for (const auto& p : products) ASSERT_FALSE(db.AddItem(cart->ID, p, p.Name == "Rice" ? 3 : 2));
    ASSERT_FALSE(db.SetSlot(cart->ID, *shop::StorePeer::DB(db).QueryInt("SELECT id FROM slots")));
    ASSERT_EQ(cart->ID, 1042);
    // Closing checkpoints the log, so the copies below are whole files.
    s->reset();
    ASSERT_FALSE(fs::exists(base_ + "-wal"));
  }
  std::string dir_;
  std::string base_;
};

TEST_P(ConfirmFaultTest, EveryFailedWriteLeavesAWholeOrderOrAWholeCart) {
  const bool sticky = GetParam();
  const State cartState{"cart", 10, 4, 1, 0, 0, "ok", ""};
  const State confirmed{"awaiting_payment", 7, 2, 2, 1, 480, "ok", "1"};
  int failures = 0;
  bool reachedEnd = false;
  for (int n = 1; n <= 200 && !reachedEnd; ++n) {
    std::string path = (fs::path(dir_) / ("case-" + std::to_string(n) + ".db")).string();
    fs::copy_file(base_, path);
    base::Result<std::string> result = base::Error::New("not run");
    {
      auto s = OpenTestStore(path, {}, faultvfs::kName);
      ASSERT_TRUE(s.ok()) << s.error().message();
      auto cart = (*s)->Order(1042);
      ASSERT_TRUE(cart.ok() && *cart);
      faultvfs::Arm(n, sticky);
      result = (*s)->Confirm(**cart);
      faultvfs::Disarm();
      reachedEnd = !faultvfs::Fired();
      if (faultvfs::Fired()) ++failures;
      // A sticky failure is a dying disk: the process just drops the file.
      (void)shop::StorePeer::DB(**s).Close();
    }
    State got = readState(path);
    SCOPED_TRACE("failing write/sync #" + std::to_string(n) + (sticky ? " and after" : " once") +
                 ", Confirm: " + (result.ok() ? *result : result.error().message()));
    EXPECT_EQ(got.integrity, "ok");
    if (result.ok()) {
      EXPECT_EQ(*result, "INV-1042");
    }
    const State& want = got.status == "cart" ? cartState : confirmed;
    if (result.ok()) {
      EXPECT_EQ(got.status, "awaiting_payment");
    }
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.stockA, want.stockA);
    EXPECT_EQ(got.stockB, want.stockB);
    EXPECT_EQ(got.slotUsed, want.slotUsed);
    EXPECT_EQ(got.invoices, want.invoices);
    EXPECT_EQ(got.invoiceTotal, want.invoiceTotal);
    EXPECT_EQ(got.mark, want.mark) << "the stock write-back mark goes with the order";
    fs::remove(path);
    fs::remove(path + "-wal");
    fs::remove(path + "-shm");
  }
  RecordProperty("injected_failures", failures);
  EXPECT_TRUE(reachedEnd) << "confirmation never ran without a failure";
  EXPECT_GE(failures, 2) << "the confirmation should reach several writes";
}

INSTANTIATE_TEST_SUITE_P(Modes, ConfirmFaultTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FailFromNthOn" : "FailNthOnly"; });

}  // namespace
}  // namespace shop
