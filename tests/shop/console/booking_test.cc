// The owner's walk-in booking: the order it makes, the customers it keys,
// the times it refuses, and that a booking that fails leaves no order.
#include "shop/console/booking.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "shop/hours/availability.h"
#include "shop/store/db.h"
#include "tests/common/fault_vfs.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace shop::console {
namespace {

// Each test gets a fresh store whose clock stands at now_, with the same hours on all seven
// weekdays, so no date used here fails because of its weekday. The two services differ in length:
// one fills a single 30-minute slot, the other needs two.
class ManualBookingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenTestStore(tmp_.str("vendara.db"), PinnedClock(now_));
    ASSERT_TRUE(s.ok()) << s.error().message();
    s_ = *s;
    // The hook only counts, so a test can tell that an order was announced. It captures this, so
    // it must not run after the fixture is gone.
    s_->AfterOrder = [this] { hooks_++; };
    // Set, SetAvail and UpsertProduct return an error that tests true when the call failed, hence
    // ASSERT_FALSE for success.
    ASSERT_FALSE(s_->Set("sells", "services"));
    ASSERT_FALSE(s_->Set("slot_minutes", "30"));
    Avail a;
    // Ranges are minutes since midnight: 540 is 9 * 60 and 720 is 12 * 60. With 30-minute slots
    // the last start for a 30-minute service is 11:30.
    for (int wd = 0; wd < 7; wd++) a.Week[wd] = {{540, 720}};  // every day 09:00-12:00
    a.Notice = 1440;                                           // not applied to the owner's bookings
    ASSERT_FALSE(SetAvail(*s_, a));
    service("SVC-CUT", "Haircut", 30, 250);
    service("SVC-LONG", "Long treatment", 60, 900);
  }
  // A failing ASSERT in here leaves only this helper, not the test that called it.
  void service(const std::string& sku, const std::string& name, int64_t minutes, double price) {
    Product p;
    p.SKU = sku;
    p.Name = name;
    p.Kind = "service";
    p.Minutes = minutes;
    p.Price = price;
    ASSERT_FALSE(s_->UpsertProduct(p));
  }
  // A failed query gives -1, which no expected count equals, so a broken statement cannot pass as
  // "no rows".
  int64_t count(const char* sql) {
    auto n = shop::StorePeer::DB(*s_).QueryInt(sql);
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : -1;
  }
  // The test's own present: Monday 9 March 2026, 08:00.
  const Time now_ = Time::Local(2026, 3, 9, 8, 0);
  // A time on the day after it.
  static std::string at(const std::string& hhmm) { return "2026-03-10 " + hhmm; }

  // Members are destroyed in reverse order, so s_ drops its store while tmp_ still exists. Keep
  // tmp_ first.
  vendara_test::TempDir tmp_;
  std::shared_ptr<Store> s_;
  std::atomic<int> hooks_{0};
};

TEST_F(ManualBookingTest, MakesAConfirmedWalkInOrder) {
  auto id = ManualBooking(*s_, "Ana", "", "SVC-CUT", at("10:00"));
  ASSERT_TRUE(id.ok()) << id.error().message();
  // Order numbers in a new store start at 1042; the fault test below reads a sequence value of
  // 1041 before the first order.
  EXPECT_GE(*id, 1042);
  auto o = s_->Order(*id);
  // Two layers are checked: the read succeeded, and it found an order.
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
  // Without a phone number the customer is keyed by "walkin:" and the name, and there is no chat
  // address.
  EXPECT_EQ(ord.Customer.Phone, "walkin:Ana");
  EXPECT_EQ(ord.Customer.JID, "");
  EXPECT_GE(hooks_.load(), 1);

  // The same time again is taken.
  auto again = ManualBooking(*s_, "Ben", "98450", "Haircut", at("10:00"));
  ASSERT_FALSE(again.ok());
  // The second attempt names another customer and gives the service by name, so only the time can
  // be the reason for the refusal.
  EXPECT_EQ(again.error().message(), at("10:00") + " is not a free time");
}

TEST_F(ManualBookingTest, ServiceByNameOrSkuAndSharedWalkIns) {
  auto a = ManualBooking(*s_, "Ana", "", "Haircut", at("09:00"));
  // A phone of one space counts as no phone, so both bookings use the key walkin:Ana and share one
  // customer row. The second starts at 09:30 because the first holds 09:00 to 09:30.
  auto b = ManualBooking(*s_, "Ana", " ", "SVC-CUT", at("09:30"));
  ASSERT_TRUE(a.ok() && b.ok());
  auto oa = s_->Order(*a), ob = s_->Order(*b);
  EXPECT_EQ((*oa)->Items[0].ProductID, (*ob)->Items[0].ProductID);
  EXPECT_EQ((*oa)->CustomerID, (*ob)->CustomerID);
  EXPECT_EQ(count("SELECT COUNT(*) FROM customers WHERE phone='walkin:Ana'"), 1);

  auto c = ManualBooking(*s_, "Ravi", "+91 98450", "SVC-CUT", at("11:00"));
  ASSERT_TRUE(c.ok());
  // A phone that was given is the key as typed, inner space included, with no "walkin:" prefix.
  EXPECT_EQ((*s_->Order(*c))->Customer.Phone, "+91 98450");
}

TEST_F(ManualBookingTest, RefusedTimesAndServices) {
  struct Case {
    std::string service, at, want;
  };
  // Hours are 09:00 to 12:00. The 60-minute service at 11:30 would end at 12:30, and 10:15 is not
  // a whole number of 30-minute slots after 09:00. An unreadable time gets the same message as a
  // taken one.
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
  // None of the six refusals may leave an order behind, not even an unconfirmed one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM orders"), 0);

  // A product is not a service, and an inactive service is not offered.
  Product p;
  // Kind is left unset here, and that alone keeps this product from being booked.
  p.SKU = "P-1";
  p.Name = "Shampoo";
  ASSERT_FALSE(s_->UpsertProduct(p));
  EXPECT_EQ(ManualBooking(*s_, "Ana", "", "P-1", at("10:00")).error().message(), "pick a service");
  // The flag is changed with plain SQL on the store's own database, so the next booking must read
  // it from there.
  ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("UPDATE products SET active=0 WHERE sku='SVC-CUT'").ok());
  EXPECT_EQ(ManualBooking(*s_, "Ana", "", "SVC-CUT", at("10:00")).error().message(), "pick a service");
}

TEST_F(ManualBookingTest, PastAndNoticeWindowAreBookable) {
  // Yesterday and the present hour: the owner enters what already happened.
  Time y = startOfDay(now_).AddDays(-1);
  // Yesterday is 8 March 2026, a Sunday; it has hours because the fixture opens all seven
  // weekdays.
  auto past = ManualBooking(*s_, "Ana", "", "SVC-CUT", y.Format("%Y-%m-%d") + " 09:00");
  ASSERT_TRUE(past.ok()) << past.error().message();
  Time t = startOfDay(now_).AddDays(1);  // inside the one-day notice
  auto soon = ManualBooking(*s_, "Ana", "", "SVC-CUT", t.Format("%Y-%m-%d") + " 09:00");
  ASSERT_TRUE(soon.ok()) << soon.error().message();
}

TEST_F(ManualBookingTest, ServiceWithoutLengthTakesOneSlot) {
  service("SVC-Q", "Quick look", 0, 0);
  // The slot changes from 30 to 15 minutes so that 11:45 is a valid start that ends at 12:00
  // exactly. It also shows that the length comes from the setting: 15 is neither the product's 0
  // nor the fixture's 30.
  ASSERT_FALSE(s_->Set("slot_minutes", "15"));
  auto id = ManualBooking(*s_, "Ana", "", "SVC-Q", at("11:45"));
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ((*s_->Order(*id))->BookMin, 15);
}

TEST_F(ManualBookingTest, FailedConfirmationLeavesNoOrder) {
  // The trigger makes the invoice insert fail after the order has been started. In SQLite, ABORT
  // undoes only the failing statement and leaves the transaction open, so the rows written before
  // it go away only if the booking itself rolls back.
  ASSERT_FALSE(shop::StorePeer::DB(*s_).ExecScript("CREATE TRIGGER no_invoices BEFORE INSERT ON invoices "
                                 "BEGIN SELECT RAISE(ABORT, 'disk is full'); END;"));
  auto id = ManualBooking(*s_, "Ana", "", "SVC-CUT", at("10:00"));
  ASSERT_FALSE(id.ok());
  // Only a part is compared, so text may be put around the database's message.
  EXPECT_THAT(id.error().message(), ::testing::HasSubstr("disk is full"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM orders"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM order_items"), 0);
  // The customer row of the attempt stays; the time is still free.
  EXPECT_EQ(count("SELECT COUNT(*) FROM customers WHERE phone='walkin:Ana'"), 1);
  ASSERT_FALSE(shop::StorePeer::DB(*s_).ExecScript("DROP TRIGGER no_invoices;"));
  // The same time can be booked once the trigger is gone, so the failed attempt did not hold the
  // slot.
  EXPECT_TRUE(ManualBooking(*s_, "Ana", "", "SVC-CUT", at("10:00")).ok());
}

TEST_F(ManualBookingTest, FailedLineLeavesNoOrder) {
  // This one fails at the order line rather than at the invoice, so the undo is checked at a
  // second point of the booking.
  ASSERT_FALSE(shop::StorePeer::DB(*s_).ExecScript("CREATE TRIGGER no_lines BEFORE INSERT ON order_items "
                                 "BEGIN SELECT RAISE(ABORT, 'no room'); END;"));
  auto id = ManualBooking(*s_, "Ana", "", "SVC-CUT", at("10:00"));
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM orders"), 0);
}

// The walk-in booking under failing storage: the fault file system fails
// the Nth write or sync (once, or from then on like a dying disk), for
// every N the booking reaches. After each failure the file opens again and
// holds the booking wholly (order, line, booked time, invoice, mark) or not
// at all (not even an order number taken).
class ManualBookingFaultTest : public ::testing::TestWithParam<bool> {
 protected:
  // What a reopened file says about the booking. The defaults stand for a file that could not be
  // opened: integrity stays empty, which fails the comparison with "ok".
  struct State {
    int64_t orders = 0, lines = 0, invoices = 0, seq = 0;
    std::string status, bookAt, mark, integrity;
  };
  // Opens the file through the ordinary file system, not the faulty one, so it sees what a
  // restarted program would find on disk.
  static State read(const std::string& path) {
    State st;
    auto s = OpenTestStore(path);
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (!s.ok()) return st;
    base::sqlite::Database& db = StorePeer::DB(**s);
    // A query that fails yields -1, which matches neither the whole nor the absent booking.
    st.orders = db.QueryInt("SELECT COUNT(*) FROM orders").value_or(-1);
    st.lines = db.QueryInt("SELECT COUNT(*) FROM order_items").value_or(-1);
    st.invoices = db.QueryInt("SELECT COUNT(*) FROM invoices WHERE number='INV-1042'").value_or(-1);
    // SQLite keeps the highest AUTOINCREMENT id here. It is 1041 before the first order and 1042
    // after it, and a rollback restores it together with the rows.
    st.seq = db.QueryInt("SELECT seq FROM sqlite_sequence WHERE name='orders'").value_or(-1);
    st.status = db.QueryText("SELECT status FROM orders WHERE id=1042").value_or("");
    st.bookAt = db.QueryText("SELECT book_at FROM orders WHERE id=1042").value_or("");
    st.integrity = db.QueryText("PRAGMA integrity_check").value_or("?");
    st.mark = (*s)->Get("stock_dirty");
    return st;
  }

  vendara_test::TempDir tmp_;
};

TEST_P(ManualBookingFaultTest, EveryFailedWriteLeavesTheBookingWholeOrAbsent) {
  const bool sticky = GetParam();
  // The fault file system must be registered before a store can be opened under its name.
  ASSERT_TRUE(faultvfs::Register());
  const std::string base = tmp_.str("base.db");
  const std::string at = "2026-03-09 10:00";  // the owner may book any day, past ones too
  {
    auto s = OpenTestStore(base);
    ASSERT_TRUE(s.ok());
    Avail a;
    for (int wd = 0; wd < 7; wd++) a.Week[wd] = {{540, 720}};
    ASSERT_FALSE(SetAvail(**s, a));
    Product p;
    p.SKU = "SVC-CUT";
    p.Name = "Haircut";
    p.Kind = "service";
    p.Minutes = 30;
    p.Price = 250;
    ASSERT_FALSE((*s)->UpsertProduct(p));
  }  // closing checkpoints the log: the copies below are whole files
  int failures = 0;
  bool reachedEnd = false;
  // Each round fails a later write on a fresh copy of the base file. If a booking makes k writes
  // and syncs, rounds 1 to k fail and round k + 1 runs clean and ends the loop. The limit of 200
  // only stops a run that never gets there.
  for (int n = 1; n <= 200 && !reachedEnd; ++n) {
    const std::string path = tmp_.str("case-" + std::to_string(n) + ".db");
    std::filesystem::copy_file(base, path);
    // Declared outside the block so that the result outlives the store, which must be closed
    // before the file is read again.
    base::Result<int64_t> id = base::Error::New("not run");
    {
      auto s = OpenTestStore(path, {}, faultvfs::kName);
      ASSERT_TRUE(s.ok()) << s.error().message();
      // Armed only after the store is open, so n counts the booking's writes and not those of
      // opening. It is disarmed before closing for the same reason.
      faultvfs::Arm(n, sticky);
      id = ManualBooking(**s, "Ana", "", "SVC-CUT", at);
      faultvfs::Disarm();
      reachedEnd = !faultvfs::Fired();
      if (faultvfs::Fired()) ++failures;
      (void)(*s)->Close();  // a dying disk: the process just drops the file
    }
    SCOPED_TRACE("failing write/sync #" + std::to_string(n) + (sticky ? " and after" : " once") +
                 ", booking: " + (id.ok() ? std::to_string(*id) : id.error().message()));
    const State got = read(path);
    EXPECT_EQ(got.integrity, "ok");
    if (id.ok()) {
      EXPECT_EQ(*id, 1042);
    }
    // A booking may report an error although its commit reached the disk, so an error with an
    // order present is accepted if everything is there. A reported success without the order is
    // not.
    if (id.ok() || got.orders > 0) {
      EXPECT_EQ(got.orders, 1);
      EXPECT_EQ(got.lines, 1);
      EXPECT_EQ(got.invoices, 1);
      EXPECT_EQ(got.status, "awaiting_payment");
      EXPECT_EQ(got.bookAt, at);
      EXPECT_EQ(got.seq, 1042);
      EXPECT_EQ(got.mark, "1") << "the stock write-back mark goes with the order";
    } else {
      EXPECT_EQ(got.lines, 0);
      EXPECT_EQ(got.invoices, 0);
      EXPECT_EQ(got.seq, 1041) << "a booking that failed took an order number";
      EXPECT_EQ(got.mark, "");
    }
    // The copy goes with its log and shared-memory files. std::filesystem::remove returns false
    // for a name that does not exist, so missing side files do no harm.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  }
  // Without this a booking that still failed in round 200 would pass with its last steps untested.
  EXPECT_TRUE(reachedEnd) << "the booking never ran without a failure";
  EXPECT_GE(failures, 2) << "the booking should reach several writes";
}

// Runs the test twice and names each run: false fails one write only, true fails that write and
// all later ones.
INSTANTIATE_TEST_SUITE_P(Modes, ManualBookingFaultTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "FailFromNthOn" : "FailNthOnly"; });

}  // namespace
}  // namespace shop::console
