// The owner's walk-in booking: the order it makes, the customers it keys,
// the times it refuses, and that a booking that fails leaves no order.
#include "shop/console/booking.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "shop/hours/availability.h"
#include "shop/store/db.h"
#include "tests/common/temp_dir.h"

namespace shop::app {
namespace {

class ManualBookingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenStore(tmp_.str("vendara.db"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    s_ = *s;
    s_->AfterOrder = [this] { hooks_++; };
    ASSERT_FALSE(s_->Set("sells", "services"));
    ASSERT_FALSE(s_->Set("slot_minutes", "30"));
    Avail a;
    for (int wd = 0; wd < 7; wd++) a.Week[wd] = {{540, 720}};  // every day 09:00-12:00
    a.Notice = 1440;                                           // not applied to the owner's bookings
    ASSERT_FALSE(SetAvail(*s_, a));
    service("SVC-CUT", "Haircut", 30, 250);
    service("SVC-LONG", "Long treatment", 60, 900);
  }
  void service(const std::string& sku, const std::string& name, int64_t minutes, double price) {
    Product p;
    p.SKU = sku;
    p.Name = name;
    p.Kind = "service";
    p.Minutes = minutes;
    p.Price = price;
    ASSERT_FALSE(s_->UpsertProduct(p));
  }
  int64_t count(const char* sql) {
    auto n = s_->DB.QueryInt(sql);
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : -1;
  }
  // A date well ahead of any clock.
  static std::string at(const std::string& hhmm) { return "2031-03-10 " + hhmm; }

  vendara_test::TempDir tmp_;
  std::shared_ptr<Store> s_;
  std::atomic<int> hooks_{0};
};

TEST_F(ManualBookingTest, MakesAConfirmedWalkInOrder) {
  auto id = ManualBooking(*s_, "Ana", "", "SVC-CUT", at("10:00"));
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_GE(*id, 1042);
  auto o = s_->Order(*id);
  ASSERT_TRUE(o.ok() && *o);
  const Order& ord = **o;
  EXPECT_EQ(ord.Status, "awaiting_payment");
  EXPECT_EQ(ord.Channel, "walk-in");
  EXPECT_EQ(ord.Account, "");
  EXPECT_EQ(ord.Invoice, "INV-" + std::to_string(*id));
  EXPECT_EQ(ord.BookAt, at("10:00"));
  EXPECT_EQ(ord.BookMin, 30);
  ASSERT_EQ(ord.Items.size(), 1u);
  EXPECT_EQ(ord.Items[0].Name, "Haircut");
  EXPECT_EQ(ord.Items[0].Qty, 1);
  EXPECT_DOUBLE_EQ(ord.Items[0].Price, 250);
  EXPECT_DOUBLE_EQ(ord.Total, 250);
  EXPECT_EQ(ord.Customer.Phone, "walkin:Ana");
  EXPECT_EQ(ord.Customer.JID, "");
  EXPECT_GE(hooks_.load(), 1);

  // The same time again is taken.
  auto again = ManualBooking(*s_, "Ben", "98450", "Haircut", at("10:00"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), at("10:00") + " is not a free time");
}

TEST_F(ManualBookingTest, ServiceByNameOrSkuAndSharedWalkIns) {
  auto a = ManualBooking(*s_, "Ana", "", "Haircut", at("09:00"));
  auto b = ManualBooking(*s_, "Ana", " ", "SVC-CUT", at("09:30"));
  ASSERT_TRUE(a.ok() && b.ok());
  auto oa = s_->Order(*a), ob = s_->Order(*b);
  EXPECT_EQ((*oa)->Items[0].ProductID, (*ob)->Items[0].ProductID);
  EXPECT_EQ((*oa)->CustomerID, (*ob)->CustomerID);
  EXPECT_EQ(count("SELECT COUNT(*) FROM customers WHERE phone='walkin:Ana'"), 1);

  auto c = ManualBooking(*s_, "Ravi", "+91 98450", "SVC-CUT", at("11:00"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*s_->Order(*c))->Customer.Phone, "+91 98450");
}

TEST_F(ManualBookingTest, RefusedTimesAndServices) {
  struct Case {
    std::string service, at, want;
  };
  const Case cases[] = {
      {"SVC-LONG", at("11:30"), at("11:30") + " is not a free time"},  // runs past the range
      {"SVC-CUT", at("10:15"), at("10:15") + " is not a free time"},   // not a slot start
      {"SVC-CUT", at("12:00"), at("12:00") + " is not a free time"},   // after hours
      {"SVC-CUT", "tomorrow", "tomorrow is not a free time"},
      {"SVC-NONE", at("10:00"), "pick a service"},
      {"", at("10:00"), "pick a service"},
  };
  for (const Case& c : cases) {
    auto id = ManualBooking(*s_, "Ana", "", c.service, c.at);
    ASSERT_FALSE(id.ok()) << c.at;
    EXPECT_EQ(id.error().message(), c.want);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM orders"), 0);

  // A product is not a service, and an inactive service is not offered.
  Product p;
  p.SKU = "P-1";
  p.Name = "Shampoo";
  ASSERT_FALSE(s_->UpsertProduct(p));
  EXPECT_EQ(ManualBooking(*s_, "Ana", "", "P-1", at("10:00")).error().message(), "pick a service");
  ASSERT_TRUE(s_->DB.Exec("UPDATE products SET active=0 WHERE sku='SVC-CUT'").ok());
  EXPECT_EQ(ManualBooking(*s_, "Ana", "", "SVC-CUT", at("10:00")).error().message(), "pick a service");
}

TEST_F(ManualBookingTest, PastAndNoticeWindowAreBookable) {
  // Yesterday and the present hour: the owner enters what already happened.
  Time now = Time::FromUnix(std::time(nullptr));
  Time y = startOfDay(now).AddDays(-1);
  auto past = ManualBooking(*s_, "Ana", "", "SVC-CUT", y.Format("%Y-%m-%d") + " 09:00");
  ASSERT_TRUE(past.ok()) << past.error().message();
  Time t = startOfDay(now).AddDays(1);  // inside the one-day notice
  auto soon = ManualBooking(*s_, "Ana", "", "SVC-CUT", t.Format("%Y-%m-%d") + " 09:00");
  ASSERT_TRUE(soon.ok()) << soon.error().message();
}

TEST_F(ManualBookingTest, ServiceWithoutLengthTakesOneSlot) {
  service("SVC-Q", "Quick look", 0, 0);
  ASSERT_FALSE(s_->Set("slot_minutes", "15"));
  auto id = ManualBooking(*s_, "Ana", "", "SVC-Q", at("11:45"));
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ((*s_->Order(*id))->BookMin, 15);
}

TEST_F(ManualBookingTest, FailedConfirmationLeavesNoOrder) {
  ASSERT_FALSE(s_->DB.ExecScript("CREATE TRIGGER no_invoices BEFORE INSERT ON invoices "
                                 "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;"));
  auto id = ManualBooking(*s_, "Ana", "", "SVC-CUT", at("10:00"));
  ASSERT_FALSE(id.ok());
  EXPECT_THAT(id.error().message(), ::testing::HasSubstr("disk is full"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM orders"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM order_items"), 0);
  // The customer row of the attempt stays; the time is still free.
  EXPECT_EQ(count("SELECT COUNT(*) FROM customers WHERE phone='walkin:Ana'"), 1);
  ASSERT_FALSE(s_->DB.ExecScript("DROP TRIGGER no_invoices;"));
  EXPECT_TRUE(ManualBooking(*s_, "Ana", "", "SVC-CUT", at("10:00")).ok());
}

TEST_F(ManualBookingTest, FailedLineLeavesNoOrder) {
  ASSERT_FALSE(s_->DB.ExecScript("CREATE TRIGGER no_lines BEFORE INSERT ON order_items "
                                 "BEGIN SELECT RAISE(ABORT, 'no room'); END;"));
  auto id = ManualBooking(*s_, "Ana", "", "SVC-CUT", at("10:00"));
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM orders"), 0);
}

}  // namespace
}  // namespace shop::app
