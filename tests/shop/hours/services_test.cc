/*
 * Tests which start times a shop can offer, first with hand-built schedules and bookings, then
 * with rows in a real database. freeStarts does the calculation on values passed to it; FreeTimes
 * and timeFree are expected to give matching answers from the stored hours, orders and blocks. A
 * zero `now` switches off the past and notice checks, and an excluded order id of 0 excludes no
 * order. The database tests save hours first and add overrides, orders or blocks afterwards, since
 * saving hours replaces the earlier ones. Fixtures set the time zone before building any local
 * time.
 */
#include "shop/hours/services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <string>

#include "shop/store/db.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace shop {
namespace {

using Times = std::vector<std::string>;

constexpr int H(int h, int m = 0) { return h * 60 + m; }

// A schedule open every day over the given ranges.
Schedule everyDay(std::vector<Range> ranges, int step = 30) {
  // Buffer, notice, daily limit and overrides keep their defaults, so a test sets just the rule it
  // is about.
  Schedule sc;
  for (auto& d : sc.Week) d = ranges;
  sc.Step = step;
  return sc;
}

// Keeps the text form and the parsed start in step, as a booking read from the database would have
// them.
booking booked(Time start, int minutes, int64_t id = 2000) {
  booking b;
  b.b.OrderID = id;
  b.b.At = start.Format("%Y-%m-%d %H:%M");
  b.start = start;
  b.minutes = minutes;
  return b;
}

class FreeStartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Some tests below switch the zone; setting it here again gives the next test a known one.
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    day_ = Time::Local(2026, 11, 21);  // after the zone is set
  }
  // Saturday 21 November 2026.
  Time day_;
};

TEST_F(FreeStartsTest, WorkedExampleWithBuffer) {
  Schedule sc = everyDay({{H(10), H(13)}});
  sc.Buffer = 15;
  // The 45 minutes round up to two 30-minute slots, 11:00 to 12:00, and the 15-minute buffer
  // widens that to 10:45 to 12:15. So 10:30, which would end at 11:00, and 12:00 both fall away.
  std::vector<booking> busy = {booked(Time::Local(2026, 11, 21, 11, 0), 45)};
  EXPECT_EQ(freeStarts(sc, day_, Time(), 30, busy, {}), (Times{"10:00", "12:30"}));
  // Without the buffer the booking holds 11:00-12:00 only.
  sc.Buffer = 0;
  EXPECT_EQ(freeStarts(sc, day_, Time(), 30, busy, {}),
            (Times{"10:00", "10:30", "12:00", "12:30"}));
}

TEST_F(FreeStartsTest, ServiceLengthAgainstRangeEnd) {
  // One hour of opening holds two slots. A length of 0 or 20 takes one slot, 50 rounds up to 60
  // and fits once, and 61 needs three slots, 90 minutes, which do not fit.
  Schedule sc = everyDay({{H(10), H(11)}});
  struct Case {
    int minutes;
    Times want;
  };
  const Case cases[] = {
      {30, {"10:00", "10:30"}}, {60, {"10:00"}}, {50, {"10:00"}},
      {0, {"10:00", "10:30"}},  {61, {}},        {20, {"10:00", "10:30"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(freeStarts(sc, day_, Time(), c.minutes, {}, {}), c.want) << c.minutes;
  }
  // Several ranges keep their list order.
  Schedule split = everyDay({{H(15), H(16)}, {H(9), H(10)}}, 30);
  EXPECT_EQ(freeStarts(split, day_, Time(), 30, {}, {}),
            (Times{"15:00", "15:30", "09:00", "09:30"}));
  // Starts lists the slot starts of the day in the same unsorted order as freeStarts.
  EXPECT_EQ(split.Starts(day_), (Times{"15:00", "15:30", "09:00", "09:30"}));
}

TEST_F(FreeStartsTest, NowAndNotice) {
  Schedule sc = everyDay({{H(10), H(19)}});
  // A start equal to now is past.
  Times got = freeStarts(sc, day_, Time::Local(2026, 11, 21, 10, 0), 30, {}, {});
  ASSERT_FALSE(got.empty());
  // The 10:00 start is gone although no time has passed since: a start has to be later than now.
  EXPECT_EQ(got.front(), "10:30");
  // Notice 60 from 10:10: 11:10 earliest, so 11:30.
  sc.Notice = 60;
  got = freeStarts(sc, day_, Time::Local(2026, 11, 21, 10, 10), 30, {}, {});
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "11:30");
  // The last start must leave room for the 30 minutes before closing at 19:00.
  EXPECT_EQ(got.back(), "18:30");
  // The notice reaches into the next day; a start exactly at the bound passes.
  got = freeStarts(sc, day_, Time::Local(2026, 11, 20, 18, 0), 30, {}, {});
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "10:00");
  // 990 minutes from 18:00 end at 10:30 the next day, and that start is still offered: the notice
  // bound is inclusive.
  sc.Notice = 16 * 60 + 30;
  got = freeStarts(sc, day_, Time::Local(2026, 11, 20, 18, 0), 30, {}, {});
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), "10:30");
  // A zero now applies neither.
  EXPECT_EQ(freeStarts(sc, day_, Time(), 30, {}, {}).front(), "10:00");
  // A day wholly past has nothing.
  EXPECT_TRUE(freeStarts(sc, day_, Time::Local(2026, 11, 22, 9, 0), 30, {}, {}).empty());
}

TEST_F(FreeStartsTest, DailyLimitCountsOnlyThatDay) {
  Schedule sc = everyDay({{H(10), H(19)}});
  sc.MaxDay = 2;
  // One booking on the day itself and one on either side. If the neighbours counted, the limit of
  // 2 would already be reached.
  std::vector<booking> busy = {booked(Time::Local(2026, 11, 21, 10, 0), 30, 2001),
                               booked(Time::Local(2026, 11, 20, 15, 0), 30, 2002),
                               booked(Time::Local(2026, 11, 22, 15, 0), 30, 2003)};
  EXPECT_FALSE(freeStarts(sc, day_, Time(), 30, busy, {}).empty());
  // The second booking on the 21st fills the day, so starts with no clash, such as 11:00,
  // disappear too.
  busy.push_back(booked(Time::Local(2026, 11, 21, 17, 0), 30, 2004));
  EXPECT_TRUE(freeStarts(sc, day_, Time(), 30, busy, {}).empty());
}

TEST_F(FreeStartsTest, PreviousDayBookingRunsPastMidnight) {
  // The second range ends at 23:59, the last minute of the day; Saturday, the day asked about,
  // gets its own hours on the next line.
  Schedule sc = everyDay({{H(0), H(3)}, {H(22), H(24) - 1}});
  sc.Week[6] = {{H(0), H(3)}};  // Saturday opens at midnight
  // Friday 23:00 for 120 minutes: until Saturday 01:00.
  std::vector<booking> busy = {booked(Time::Local(2026, 11, 20, 23, 0), 120)};
  EXPECT_EQ(freeStarts(sc, day_, Time(), 30, busy, {}), (Times{"01:00", "01:30", "02:00", "02:30"}));
  // The buffer holds the time until 01:30, so the 01:00 start goes as well.
  sc.Buffer = 30;
  EXPECT_EQ(freeStarts(sc, day_, Time(), 30, busy, {}), (Times{"01:30", "02:00", "02:30"}));
}

TEST_F(FreeStartsTest, BlocksTakeOneSlotAndNoBuffer) {
  Schedule sc = everyDay({{H(9), H(12)}});
  sc.Buffer = 30;
  // The block covers 10:00 to 10:30. If the buffer applied to it, 09:30 and 10:30 would be lost
  // too.
  std::vector<Time> blocks = {Time::Local(2026, 11, 21, 10, 0)};
  EXPECT_EQ(freeStarts(sc, day_, Time(), 30, {}, blocks),
            (Times{"09:00", "09:30", "10:30", "11:00", "11:30"}));
  // An hour from 09:30 would run into the block, while one from 10:30 begins just as it ends;
  // 11:30 would pass closing time.
  EXPECT_EQ(freeStarts(sc, day_, Time(), 60, {}, blocks), (Times{"09:00", "10:30", "11:00"}));
}

TEST_F(FreeStartsTest, OverridesReplaceTheWeekday) {
  Schedule sc = everyDay({{H(10), H(12)}});
  // An entry with no ranges closes the date even though its weekday is open.
  sc.Over["2026-11-21"] = {};
  EXPECT_TRUE(freeStarts(sc, day_, Time(), 30, {}, {}).empty());
  // The time of day is ignored: 10:00 on the 21st still finds the override for that date.
  EXPECT_TRUE(sc.RangesOn(day_.AddMinutes(600)).empty());
  sc.Over["2026-11-21"] = {{H(14), H(15)}};
  // Passing 13:00 as the day must not shift the starts, which are counted from the date's
  // midnight.
  EXPECT_EQ(freeStarts(sc, day_.AddMinutes(13 * 60), Time(), 30, {}, {}),
            (Times{"14:00", "14:30"}));
  EXPECT_EQ(sc.RangesOn(Time::Local(2026, 11, 22, 8, 0)), (std::vector<Range>{{H(10), H(12)}}));
}

TEST_F(FreeStartsTest, ClockChangeDayKeepsWallClockStarts) {
  // day_ was built for the other zone, so this test makes its own days.
  setenv("TZ", "America/New_York", 1);
  tzset();
  // Clocks go forward at 02:00 on 8 March 2026; a booking stored as 10:00
  // must still block the 10:00 start.
  const Time sunday = Time::Local(2026, 3, 8);
  Schedule sc = everyDay({{H(9), H(12)}});
  // With an hour skipped, 10:00 is nine elapsed hours after midnight. Comparing elapsed minutes
  // would block 09:00 instead of 10:00.
  std::vector<booking> busy = {booked(Time::Local(2026, 3, 8, 10, 0), 30)};
  EXPECT_EQ(freeStarts(sc, sunday, Time(), 30, busy, {}),
            (Times{"09:00", "09:30", "10:30", "11:00", "11:30"}));
  EXPECT_EQ(freeStarts(sc, sunday, Time::Local(2026, 3, 8, 10, 45), 30, {}, {}),
            (Times{"11:00", "11:30"}));
  // And when they go back on 1 November.
  const Time fallBack = Time::Local(2026, 11, 1);
  // Here an hour repeats and 11:00 is twelve elapsed hours after midnight, so the error would go
  // the other way.
  busy = {booked(Time::Local(2026, 11, 1, 11, 0), 30)};
  std::vector<Time> blocks = {Time::Local(2026, 11, 1, 9, 0)};
  EXPECT_EQ(freeStarts(sc, fallBack, Time(), 30, busy, blocks),
            (Times{"09:30", "10:00", "10:30", "11:30"}));
}

TEST_F(FreeStartsTest, ZeroStepGivesNothing) {
  // A step of zero would not advance through a range and cannot divide a length, so both lists
  // must come back empty and slotsFor must give 1.
  Schedule sc = everyDay({{H(10), H(12)}}, 0);
  EXPECT_TRUE(freeStarts(sc, day_, Time(), 30, {}, {}).empty());
  EXPECT_TRUE(sc.Starts(day_).empty());
  EXPECT_EQ(sc.slotsFor(45), 1);
}

TEST_F(FreeStartsTest, SlotsForRoundsUp) {
  Schedule sc;
  sc.Step = 30;
  struct Case {
    int minutes, want;
  };
  // The first entry names its type so that the list type can be deduced; the bare braces after it
  // follow. A part slot counts as a whole one, 31 minutes giving 2, and the result is at least 1
  // even for a negative length.
  for (const Case& c : {Case{0, 1}, {30, 1}, {31, 2}, {45, 2}, {60, 2}, {61, 3}, {-5, 1}}) {
    EXPECT_EQ(sc.slotsFor(c.minutes), c.want) << c.minutes;
  }
}

TEST_F(FreeStartsTest, Labels) {
  // Today and tomorrow are decided by date, so 18:00 on the same day is still "Today".
  const Time now = Time::Local(2026, 11, 21, 9, 30);
  EXPECT_EQ(dayLabel(Time::Local(2026, 11, 21), now), "Today (Sat 21)");
  EXPECT_EQ(dayLabel(Time::Local(2026, 11, 21, 18, 0), now), "Today (Sat 21)");
  EXPECT_EQ(dayLabel(Time::Local(2026, 11, 22), now), "Tomorrow (Sun 22)");
  EXPECT_EQ(dayLabel(Time::Local(2026, 11, 23), now), "Mon 23");
  EXPECT_EQ(dayLabel(Time::Local(2026, 12, 1), now), "Tue 1");

  EXPECT_EQ(bookLabel("2026-11-21 10:00"), "Sat 21 Nov 10:00");
  EXPECT_EQ(bookLabel("2027-01-03 09:05"), "Sun 3 Jan 09:05");
  // Text that does not read as a date and time comes back unchanged, so a label can be shown for
  // whatever was stored.
  for (const char* raw : {"soon", "", "2026-11-21", "2026-11-21 25:00"}) {
    EXPECT_EQ(bookLabel(raw), raw);
  }
}

TEST_F(FreeStartsTest, TomorrowLabelAcrossClockChange) {
  setenv("TZ", "America/New_York", 1);
  tzset();
  // 1 November 2026 has 25 hours there: 2 November's midnight is not 24 h on.
  EXPECT_EQ(dayLabel(Time::Local(2026, 11, 2), Time::Local(2026, 11, 1, 8, 0)), "Mon 2");
  EXPECT_EQ(dayLabel(Time::Local(2026, 11, 1), Time::Local(2026, 10, 31, 8, 0)),
            "Tomorrow (Sun 1)");
  // 8 March 2026 has 23 hours.
  EXPECT_EQ(dayLabel(Time::Local(2026, 3, 9), Time::Local(2026, 3, 8, 8, 0)), "Mon 9");
}

// ---- against a real shop database ----

class ServicesStoreTest : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp_;  // the folder, removed after every other member
  void SetUp() override {
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    day_ = Time::Local(2026, 11, 21);  // after the zone is set
    dir_ = tmp_.path();
    auto s = OpenTestStore((dir_ / "shop.db").string());
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = *s;
    // Direct SQL puts in one service and one ordinary product, so a test can tell whether a query
    // picks service lines alone.
    auto svc = shop::StorePeer::DB(S()).Exec(
        "INSERT INTO products (sku, name, price, stock, kind, minutes) VALUES "
        "('CUT', 'Haircut', 300, 0, 'service', 45), ('OIL', 'Hair oil', 120, 9, 'product', 0)");
    ASSERT_TRUE(svc.ok()) << svc.error().message();
  }
  void TearDown() override {
    // Closes this reference while the folder is still there.
    store_.reset();
  }
  Store& S() { return *store_; }

  // Stores hours open every day over `ranges`, with the given rules.
  void Hours(std::vector<Range> ranges, int buffer = 0, int maxDay = 0, int notice = 0) {
    // Starts from a blank value, so saving it also wipes earlier overrides; call this before
    // SetOverride.
    Avail a;
    for (auto& d : a.Week) d = ranges;
    a.Buffer = buffer;
    a.MaxDay = maxDay;
    a.Notice = notice;
    // A failure here returns from this helper alone, and the calling test carries on.
    ASSERT_FALSE(SetAvail(S(), a));
  }

  // An order of a new customer with a booked time; returns its id.
  int64_t Order(std::string_view status, std::string_view at, int minutes,
                std::string_view name = "Asha", bool withItems = true) {
    // The counter gives every customer of a test a different phone, p1, p2 and so on.
    auto c = shop::StorePeer::DB(S()).Exec("INSERT INTO customers (phone, name, created) VALUES (?, ?, ?)",
                         "p" + std::to_string(++seq_), name, "2026-11-01 10:00:00");
    EXPECT_TRUE(c.ok()) << c.error().message();
    // Reads back the id just inserted; this holds because nothing else writes to the test database
    // in between.
    auto cid = shop::StorePeer::DB(S()).QueryInt("SELECT MAX(id) FROM customers");
    // Written past the shop's own calls, so a test can store statuses and times that those might
    // refuse, such as the unpadded "9:00".
    auto o = shop::StorePeer::DB(S()).Exec(
        "INSERT INTO orders (customer_id, status, created, updated, book_at, book_min)"
        " VALUES (?, ?, '2026-11-01 10:00:00', '2026-11-01 10:00:00', ?, ?)",
        *cid, status, at, minutes);
    EXPECT_TRUE(o.ok()) << o.error().message();
    auto id = shop::StorePeer::DB(S()).QueryInt("SELECT MAX(id) FROM orders");
    if (withItems) {
      // Adds one line per product, so the order carries a service and an ordinary item together.
      auto i = shop::StorePeer::DB(S()).Exec(
          "INSERT INTO order_items (order_id, product_id, name, qty, price)"
          " SELECT ?, id, name, 1, price FROM products ORDER BY id",
          *id);
      EXPECT_TRUE(i.ok()) << i.error().message();
    }
    return *id;
  }

  std::filesystem::path dir_;
  std::shared_ptr<Store> store_;
  // Number of customers made so far in this test.
  int seq_ = 0;
  Time day_;  // Saturday 21 November 2026, set in SetUp
};

TEST_F(ServicesStoreTest, WorkedExampleFromStoredBookings) {
  // Same hours, buffer and booking as the worked example above, now read from the database, so the
  // same two starts must come out.
  Hours({{H(10), H(13)}}, 15);
  Order("awaiting_payment", "2026-11-21 11:00", 45);
  EXPECT_EQ(FreeTimes(S(), day_, Time(), 30, 0), (Times{"10:00", "12:30"}));
  EXPECT_TRUE(timeFree(shop::StorePeer::DB(S()), "2026-11-21 12:30", 30, 0, GetSchedule(S())));
  // 11:30 lies inside the held time, 10:45 to 12:15, while 12:30 above lies after it.
  EXPECT_FALSE(timeFree(shop::StorePeer::DB(S()), "2026-11-21 11:30", 30, 0, GetSchedule(S())));
}

TEST_F(ServicesStoreTest, BookingsSkipCartsCancelledExcludedAndUnreadable) {
  int64_t paid = Order("paid", "2026-11-21 10:00", 45, "Asha");
  Order("cart", "2026-11-21 11:00", 30);
  Order("cancelled", "2026-11-21 12:00", 30);
  Order("awaiting_payment", "", 30);
  Order("delivered", "2026-11-21 9:00", 30);  // does not read: skipped
  Order("packed", "2026-11-22 00:00", 30);     // the end is left out
  int64_t early = Order("shipped", "2026-11-20 23:30", 60, "Ravi", false);

  // The lower bound is included, so the order at exactly 23:30 is found, and the upper bound is
  // not.
  auto got = bookings(shop::StorePeer::DB(S()), Time::Local(2026, 11, 20, 23, 30), day_.AddDays(1), 0);
  ASSERT_EQ(got.size(), 2u);
  // The order of the results is not promised, so they are sorted before being compared by
  // position.
  std::sort(got.begin(), got.end(),
            [](const booking& a, const booking& b) { return a.b.OrderID < b.b.OrderID; });
  EXPECT_EQ(got[0].b.OrderID, paid);
  EXPECT_EQ(got[0].b.Name, "Asha");
  EXPECT_EQ(got[0].b.Service, "Haircut");  // only service lines are named
  EXPECT_EQ(got[0].b.At, "2026-11-21 10:00");
  EXPECT_EQ(got[0].start, Time::Local(2026, 11, 21, 10, 0));
  EXPECT_EQ(got[0].minutes, 45);
  EXPECT_FALSE(got[0].b.Blocked);
  EXPECT_EQ(got[1].b.OrderID, early);
  // An order without items is still a booking that takes up time; it just has no service name.
  EXPECT_EQ(got[1].b.Service, "");

  // The last argument leaves out one order, as needed when that order's own time is checked again.
  got = bookings(shop::StorePeer::DB(S()), Time::Local(2026, 11, 20, 23, 30), day_.AddDays(1), paid);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].b.OrderID, early);
}

TEST_F(ServicesStoreTest, DailyLimitAndExcludedOrder) {
  Hours({{H(10), H(19)}}, 0, 2);
  int64_t a = Order("awaiting_payment", "2026-11-21 10:00", 30);
  Order("paid", "2026-11-21 15:00", 30);
  Order("paid", "2026-11-22 15:00", 30);  // the next day counts for that day only
  // Two bookings meet the limit of 2, so the day offers nothing although most slots are empty.
  EXPECT_TRUE(FreeTimes(S(), day_, Time(), 30, 0).empty());
  EXPECT_FALSE(FreeTimes(S(), day_.AddDays(1), Time(), 30, 0).empty());
  // Confirming order a again sees only the other booking.
  Schedule sc = GetSchedule(S());
  // Without order a there is one booking, below the limit, and its own 10:00 slot no longer stands
  // in the way.
  EXPECT_TRUE(timeFree(shop::StorePeer::DB(S()), "2026-11-21 10:00", 30, a, sc));
  EXPECT_FALSE(timeFree(shop::StorePeer::DB(S()), "2026-11-21 15:00", 30, a, sc));
  // The slot itself is empty; it is the daily limit that refuses it.
  EXPECT_FALSE(timeFree(shop::StorePeer::DB(S()), "2026-11-21 11:00", 30, 0, sc));
  // Nine hours hold 18 starts of 30 minutes, less the one at 15:00 taken by the other order.
  EXPECT_EQ(FreeTimes(S(), day_, Time(), 30, a).size(), 17u);
}

TEST_F(ServicesStoreTest, PreviousDayBookingOverlapsMidnight) {
  Hours({{H(0), H(3)}});
  Order("paid", "2026-11-20 23:30", 90);  // until 01:00 on the 21st
  EXPECT_EQ(FreeTimes(S(), day_, Time(), 30, 0), (Times{"01:00", "01:30", "02:00", "02:30"}));
  // A check for one time must look back at the previous day's bookings too, or this overlap would
  // be missed.
  EXPECT_FALSE(timeFree(shop::StorePeer::DB(S()), "2026-11-21 00:30", 30, 0, GetSchedule(S())));
}

TEST_F(ServicesStoreTest, TimeFreeIgnoresNowAndNoticeButNotHours) {
  // A notice of a full day, to show that timeFree pays no attention to it.
  Hours({{H(10), H(12)}}, 0, 0, 1440);
  Schedule sc = GetSchedule(S());
  EXPECT_TRUE(timeFree(shop::StorePeer::DB(S()), "2020-01-04 10:30", 30, 0, sc));   // long past, still a free start
  EXPECT_FALSE(timeFree(shop::StorePeer::DB(S()), "2026-11-21 11:45", 30, 0, sc));  // not a slot start
  EXPECT_FALSE(timeFree(shop::StorePeer::DB(S()), "2026-11-21 11:30", 60, 0, sc));  // runs past closing
  // Closing time is not a start, since no slot fits after it.
  EXPECT_FALSE(timeFree(shop::StorePeer::DB(S()), "2026-11-21 12:00", 30, 0, sc));
  // The time must be in the exact stored form; anything else counts as not free, without an error.
  for (const char* bad : {"", "tomorrow", "2026-11-21", "2026-11-21 10:30:00", "2026-11-21 9:30"}) {
    EXPECT_FALSE(timeFree(shop::StorePeer::DB(S()), bad, 30, 0, sc)) << bad;
  }
  // The notice applies to FreeTimes with a present moment.
  EXPECT_EQ(FreeTimes(S(), day_, Time::Local(2026, 11, 20, 10, 45), 30, 0), (Times{"11:00", "11:30"}));
}

TEST_F(ServicesStoreTest, TimeFreeInsideATransaction) {
  Hours({{H(10), H(12)}});
  // Loaded before the transaction opens and passed in, so timeFree has just the bookings and
  // blocks to read through *tx.
  Schedule sc = GetSchedule(S());
  auto tx = shop::StorePeer::DB(S()).Begin();
  ASSERT_TRUE(tx.ok()) << tx.error().message();
  auto c = tx->Exec("INSERT INTO customers (phone, name, created) VALUES ('x', 'X', '')");
  ASSERT_TRUE(c.ok());
  // An hour from 10:00, so 10:30 clashes and 11:00 is the first start after it.
  auto o = tx->Exec(
      "INSERT INTO orders (customer_id, status, created, updated, book_at, book_min)"
      " SELECT MAX(id), 'paid', '', '', '2026-11-21 10:00', 60 FROM customers");
  ASSERT_TRUE(o.ok());
  // The transaction sees its own uncommitted booking.
  EXPECT_FALSE(timeFree(*tx, "2026-11-21 10:30", 30, 0, sc));
  EXPECT_TRUE(timeFree(*tx, "2026-11-21 11:00", 30, 0, sc));
  // Ended before the next check, which goes through the database itself and must find the booking
  // gone.
  tx->Rollback();
  EXPECT_TRUE(timeFree(shop::StorePeer::DB(S()), "2026-11-21 10:30", 30, 0, sc));
}

TEST_F(ServicesStoreTest, BlocksStoreOnceAndRemoveStarts) {
  Hours({{H(9), H(12)}});
  // The hour needs two digits. Blocking and freeing both check the text before touching the table.
  EXPECT_EQ(Block(S(), "2026-11-21 9:00", true).message(), "bad time \"2026-11-21 9:00\"");
  EXPECT_EQ(Block(S(), "soon", false).message(), "bad time \"soon\"");
  ASSERT_FALSE(Block(S(), "2026-11-21 10:00", true));
  // Repeating a block succeeds and leaves a single row, so a caller need not look first.
  ASSERT_FALSE(Block(S(), "2026-11-21 10:00", true));
  EXPECT_EQ(*shop::StorePeer::DB(S()).QueryInt("SELECT COUNT(*) FROM blocks"), 1);
  // The window starts at midnight and excludes the next midnight; the day after must come back
  // empty.
  EXPECT_EQ(blocksIn(shop::StorePeer::DB(S()), day_, day_.AddDays(1)), (std::vector<Time>{Time::Local(2026, 11, 21, 10, 0)}));
  EXPECT_TRUE(blocksIn(shop::StorePeer::DB(S()), day_.AddDays(1), day_.AddDays(2)).empty());
  // With an hour's length, 09:30 would reach into the block and is lost along with 10:00.
  EXPECT_EQ(FreeTimes(S(), day_, Time(), 60, 0), (Times{"09:00", "10:30", "11:00"}));

  ASSERT_FALSE(Block(S(), "2026-11-21 10:00", false));
  ASSERT_FALSE(Block(S(), "2026-11-21 10:00", false));  // nothing left to free
  // Five starts of an hour fit between 09:00 and 12:00, from 09:00 to 11:00, once the block is
  // gone.
  EXPECT_EQ(FreeTimes(S(), day_, Time(), 60, 0).size(), 5u);
}

TEST_F(ServicesStoreTest, ClosedOverrideAndScheduleSettings) {
  Hours({{H(10), H(12)}});
  // Closes this one date; the next day keeps its weekday hours.
  ASSERT_FALSE(SetOverride(S(), "2026-11-21", {}));
  EXPECT_TRUE(FreeTimes(S(), day_, Time(), 30, 0).empty());
  EXPECT_FALSE(FreeTimes(S(), day_.AddDays(1), Time(), 30, 0).empty());

  struct Case {
    const char* slot;
    const char* ahead;
    int step, days;
  };
  // Text that is not a number of at least 1 falls back to a 30-minute step and 7 days, and blanks
  // around a number are ignored.
  for (const Case& c : {Case{"45", "14", 45, 14}, {"abc", "-3", 30, 7}, {"0", "", 30, 7},
                        {" 15 ", "30", 15, 30}}) {
    ASSERT_FALSE(S().Set("slot_minutes", c.slot));
    ASSERT_FALSE(S().Set("days_ahead", c.ahead));
    Schedule sc = GetSchedule(S());
    EXPECT_EQ(sc.Step, c.step) << c.slot;
    EXPECT_EQ(sc.Ahead, c.days) << c.ahead;
    // The override saved above must survive the changes to the other settings.
    EXPECT_EQ(sc.Over.size(), 1u);
  }
}

TEST_F(ServicesStoreTest, OfferDaysLooksAheadAndStopsAtCount) {
  Hours({});  // closed every weekday; only overrides open days
  const Time now = Time::Local(2026, 11, 21, 9, 0);
  // Opens the date j days after the 21st for one hour, which is two 30-minute starts.
  auto open = [&](int j) {
    ASSERT_FALSE(SetOverride(S(), day_.AddDays(j).Format("%Y-%m-%d"), {{H(10), H(11)}}));
  };
  open(7);  // the last day inside a 7-day horizon
  open(8);  // one beyond it
  // Day 7 is still inside the horizon and day 8 is not, so one day comes back though up to three
  // were asked for.
  auto days = OfferDays(S(), now, 30, 3);
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].Date, "2026-11-28");
  EXPECT_EQ(days[0].Label, "Sat 28");

  open(0);
  open(1);
  open(3);
  // Days 0, 1, 3 and 7 are now open; the search stops after the third, so the 28th is not reached.
  days = OfferDays(S(), now, 30, 3);
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[0].Date, "2026-11-21");
  EXPECT_EQ(days[0].Label, "Today (Sat 21)");
  EXPECT_EQ(days[1].Label, "Tomorrow (Sun 22)");
  EXPECT_EQ(days[2].Date, "2026-11-24");
  EXPECT_EQ(days[2].Label, "Tue 24");

  // Today's only hour has passed: it is not offered.
  days = OfferDays(S(), Time::Local(2026, 11, 21, 10, 30), 30, 3);
  ASSERT_EQ(days.size(), 3u);
  EXPECT_EQ(days[0].Date, "2026-11-22");
  EXPECT_TRUE(OfferDays(S(), now, 30, 0).empty());
}

TEST_F(ServicesStoreTest, BookDayAndTimeOnTheCart) {
  int64_t id = Order("cart", "", 0);
  // A time is set first so that the next call has something to clear.
  SetBookAt(S(), id, "2026-11-21 10:00", 45);
  SetBookDay(S(), id, "2026-11-22");
  auto row = shop::StorePeer::DB(S()).Query("SELECT book_day, book_at, book_min, updated FROM orders WHERE id = ?", id);
  ASSERT_TRUE(row.ok());
  ASSERT_TRUE(*row->Step());
  EXPECT_EQ(row->Text(0), "2026-11-22");
  EXPECT_EQ(row->Text(1), "");  // choosing a day clears the time
  // Compared with the fixed stamp the order was created with, to show that the change was
  // recorded.
  EXPECT_NE(row->Text(3), "2026-11-01 10:00:00");
  *row = base::sqlite::Stmt();

  // The read statement was replaced with an empty one just above, so it no longer holds the
  // connection when this write runs.
  SetBookAt(S(), id, "2026-11-22 11:30", 60);
  row = shop::StorePeer::DB(S()).Query("SELECT book_day, book_at, book_min FROM orders WHERE id = ?", id);
  ASSERT_TRUE(row.ok());
  ASSERT_TRUE(*row->Step());
  // Setting the time leaves the chosen day as it was.
  EXPECT_EQ(row->Text(0), "2026-11-22");
  EXPECT_EQ(row->Text(1), "2026-11-22 11:30");
  EXPECT_EQ(row->Int(2), 60);
}

TEST_F(ServicesStoreTest, FailedQueryShowsAsNoBookings) {
  Hours({{H(10), H(11)}});
  Order("paid", "2026-11-21 10:00", 60);
  // Without its table the blocks query fails, and blocksIn reports that as an empty list, not as
  // an error.
  ASSERT_TRUE(shop::StorePeer::DB(S()).ExecScript("DROP TABLE blocks").ok());
  EXPECT_TRUE(blocksIn(shop::StorePeer::DB(S()), day_, day_.AddDays(1)).empty());
  EXPECT_TRUE(FreeTimes(S(), day_, Time(), 30, 0).empty());  // the booking still counts
  // While this thread holds the connection, reads come back empty, not hung.
  auto held = shop::StorePeer::DB(S()).Query("SELECT 1");
  ASSERT_TRUE(held.ok());
  // The paid order is still stored, so an empty list from bookings can also mean that the read
  // failed; it is no proof of a free day.
  EXPECT_TRUE(bookings(shop::StorePeer::DB(S()), day_, day_.AddDays(1), 0).empty());
}

}  // namespace
}  // namespace shop
