// Carts, confirmation, status moves, cancellation and booking moves on a
// real database file, including two customers racing on real threads.
#include "shop/store/orders.h"

#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <latch>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shop/store/db.h"
#include "shop/hours/services.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace shop {
namespace {

namespace fs = std::filesystem;

// The tests' own present: Wednesday 4 March 2026, 09:00.
const Time kNow = Time::Local(2026, 3, 4, 9, 0);

// "YYYY-MM-DD" of the Monday after kNow.
std::string futureMonday() { return "2026-03-09"; }

// Each test gets its own database file in its own folder, opened with the clock pinned to kNow, so
// time stamps and past-time checks give the same result on any day. The helpers build state
// through the store's calls where they can and go to the database directly for slots and raw
// counts.
class OrdersTest : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp_;  // the folder, removed after every other member
  void SetUp() override {
    dir_ = tmp_.str();
    auto s = OpenTestStore((fs::path(dir_) / "shop.db").string(), PinnedClock(kNow));
    ASSERT_TRUE(s.ok()) << s.error().message();
    s_ = *s;
    // The hook only counts here. Tests compare the count to show that a committed change ran it
    // once and a refused one did not run it.
    s_->AfterOrder = [this] { ++hooks_; };
  }
  void TearDown() override {
    // hooks_ is declared after s_ and would be destroyed before it, while the hook still points at
    // this fixture. Letting go of the store here keeps that order harmless.
    s_.reset();
  }

  // The product is read back from the full list after the upsert, so the returned copy carries the
  // ID its row has, which cart lines need. The lookup takes the first match by name, so a test
  // must give each product a different name.
  Product addProduct(const std::string& name, double price, int64_t stock, const std::string& kind = "product",
                     int64_t minutes = 0) {
    Product p;
    p.Name = name;
    p.Price = price;
    p.Stock = stock;
    p.Kind = kind;
    p.Minutes = minutes;
    EXPECT_FALSE(s_->UpsertProduct(p));
    auto all = s_->Products();
    for (const auto& q : *all) {
      if (q.Name == name) return q;
    }
    ADD_FAILURE() << "no product " << name;
    return p;
  }
  // The id is looked up by label after the insert, so labels must differ within one test. Starting
  // with used above zero stands for places that other orders already hold.
  int64_t addSlot(const std::string& label, int64_t capacity, int64_t used) {
    auto r = shop::StorePeer::DB(*s_).Exec("INSERT INTO slots(label, capacity, used) VALUES (?,?,?)", label, capacity, used);
    EXPECT_TRUE(r.ok());
    return *shop::StorePeer::DB(*s_).QueryInt("SELECT id FROM slots WHERE label=?", label);
  }
  // The key names the customer: the same key gives the same customer and the same open cart, so
  // tests that need two carts use two keys. The returned order is a snapshot. A slot or time set
  // afterwards changes only the database, which is why tests reload before they confirm.
  Order cart(const std::string& key, const std::vector<std::pair<Product, int64_t>>& lines) {
    auto c = s_->Customer(key, "", key + "@jid");
    EXPECT_TRUE(c.ok());
    auto o = s_->EnsureCart(c->ID);
    EXPECT_TRUE(o.ok() && *o);
    for (const auto& [p, q] : lines) {
      base::Error err = s_->AddItem((*o)->ID, p, q);
      EXPECT_FALSE(err) << err.message();
    }
    return reload((*o)->ID);
  }
  // A failed read is reported and gives an empty Order, so the test goes on to its other checks
  // instead of dereferencing a missing value.
  Order reload(int64_t id) {
    auto o = s_->Order(id);
    EXPECT_TRUE(o.ok() && *o);
    return o.ok() && *o ? **o : Order{};
  }
  int64_t stock(const std::string& name) {
    return *shop::StorePeer::DB(*s_).QueryInt("SELECT stock FROM products WHERE name=?", name);
  }
  int64_t used(int64_t slot) { return *shop::StorePeer::DB(*s_).QueryInt("SELECT used FROM slots WHERE id=?", slot); }
  // Counts the invoices of all orders in the file, so a test that confirms a helper order first
  // must include that one in its expected number.
  int64_t invoices() { return *shop::StorePeer::DB(*s_).QueryInt("SELECT COUNT(*) FROM invoices"); }

  std::string dir_;
  std::shared_ptr<Store> s_;
  // Atomic because the race tests confirm and advance orders on several threads, and the hook may
  // run on any of them.
  std::atomic<int> hooks_{0};
};

TEST_F(OrdersTest, FirstOrderConfirmsAsInv1042) {
  Product honey = addProduct("Honey", 250, 10);
  Product massage = addProduct("Massage", 900, 3, "service", 60);
  auto c = *s_->Customer("+91", "Asha", "91@c.us");
  ASSERT_FALSE(s_->SetAddress(c.ID, "12 MG Road"));
  Order o = cart("+91", {{honey, 2}});
  // A fresh database numbers its first order 1042. Other tests rely on this when they spell out
  // messages such as "order 1042 is ...".
  EXPECT_EQ(o.ID, 1042);
  EXPECT_EQ(o.Status, "cart");
  EXPECT_EQ(o.Total, 500);
  // 19 characters is the length of a full stamp such as "2026-03-04 09:00:00".
  EXPECT_EQ(o.Created.size(), 19u);
  int64_t slot = addSlot("Sat 10-12", 5, 0);
  ASSERT_FALSE(s_->SetSlot(o.ID, slot));
  o = reload(o.ID);
  EXPECT_EQ(o.SlotLabel, "Sat 10-12");
  // A cart of products becomes ready once it has a slot.
  EXPECT_TRUE(o.Ready());

  auto inv = s_->Confirm(o);
  ASSERT_TRUE(inv.ok()) << inv.error().message();
  EXPECT_EQ(*inv, "INV-1042");
  EXPECT_EQ(hooks_, 1);
  Order got = reload(o.ID);
  EXPECT_EQ(got.Status, "awaiting_payment");
  EXPECT_EQ(got.StatusLabel(), "Waiting for payment");
  EXPECT_EQ(got.Invoice, "INV-1042");
  EXPECT_FALSE(got.Paid);
  // The address was set on the customer, not on the order; the confirmed order shows it as its
  // delivery address.
  EXPECT_EQ(got.DeliverTo, "12 MG Road");
  EXPECT_EQ(got.Customer.Name, "Asha");
  // 10 in stock less the 2 ordered leaves 8, and the slot goes from 0 to 1 place used whatever the
  // quantity.
  EXPECT_EQ(stock("Honey"), 8);
  EXPECT_EQ(used(slot), 1);
  // The total is 2 x 250 = 500. The cast lets the integer query helper read a column that holds a
  // fractional amount.
  EXPECT_EQ(*shop::StorePeer::DB(*s_).QueryInt("SELECT CAST(total AS INTEGER) FROM invoices WHERE order_id=1042"), 500);
  (void)massage;
}

TEST_F(OrdersTest, FailedConfirmChangesNothing) {
  Product rice = addProduct("Rice", 80, 5);
  Product ghee = addProduct("Ghee", 500, 2);
  int64_t slot = addSlot("Sun", 3, 1);
  // The first line can be met (1 of 5) and the second cannot (3 wanted, 2 there). That order
  // matters: it makes the failure come after a line that would have succeeded, so the checks below
  // show an undo and not just an early stop.
  Order o = cart("+1", {{rice, 1}, {ghee, 3}});
  ASSERT_FALSE(s_->SetSlot(o.ID, slot));
  o = reload(o.ID);
  auto r = s_->Confirm(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "not enough stock for Ghee");
  EXPECT_EQ(stock("Rice"), 5);  // the earlier line's take is undone
  EXPECT_EQ(stock("Ghee"), 2);
  EXPECT_EQ(used(slot), 1);
  EXPECT_EQ(invoices(), 0);
  EXPECT_EQ(reload(o.ID).Status, "cart");
  // The hook runs for committed changes, so a refused confirmation leaves the count at zero.
  EXPECT_EQ(hooks_, 0);

  // The cart can be confirmed once the stock is there.
  ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("UPDATE products SET stock=3 WHERE name='Ghee'").ok());
  // The same snapshot is confirmed again, since the failure left the cart as it was. Stock is now
  // exactly the 3 wanted, which is enough and leaves 0.
  ASSERT_TRUE(s_->Confirm(o).ok());
  EXPECT_EQ(stock("Ghee"), 0);
}

TEST_F(OrdersTest, ServicesNeverTouchStock) {
  // Stock 0 with a quantity of 2 would be refused for a product. For a service the number is
  // neither checked nor lowered, so it is still 0 at the end and not -2.
  Product cut = addProduct("Haircut", 300, 0, "service", 30);
  Order o = cart("+1", {{cut, 2}});
  std::string day = futureMonday();
  // Two cuts of 30 minutes make one booking of 60.
  SetBookAt(*s_, o.ID, day + " 10:00", 60);
  o = reload(o.ID);
  EXPECT_TRUE(o.HasService());
  EXPECT_FALSE(o.HasProduct());
  ASSERT_TRUE(s_->Confirm(o).ok());
  EXPECT_EQ(stock("Haircut"), 0);
}

TEST_F(OrdersTest, BookingWinsOverSlotAndNeitherIsFine) {
  Product cut = addProduct("Haircut", 300, 0, "service", 30);
  Product oil = addProduct("Oil", 100, 9);
  int64_t slot = addSlot("Mon", 4, 0);
  // This order gets both a slot and a booked time. The time decides, so confirming it leaves the
  // slot's count at 0.
  Order booked = cart("+1", {{cut, 1}});
  ASSERT_FALSE(s_->SetSlot(booked.ID, slot));
  SetBookAt(*s_, booked.ID, futureMonday() + " 11:00", 30);
  ASSERT_TRUE(s_->Confirm(reload(booked.ID)).ok());
  EXPECT_EQ(used(slot), 0);

  Order plain = cart("+2", {{oil, 1}});
  // Ready() is not a condition of Confirm: this cart has neither slot nor time, reports that it is
  // not ready, and is confirmed all the same.
  EXPECT_FALSE(plain.Ready());
  ASSERT_TRUE(s_->Confirm(plain).ok());
  EXPECT_EQ(used(slot), 0);
  EXPECT_EQ(reload(plain.ID).Status, "awaiting_payment");
}

// Capacity decides what is offered, not what is confirmed: a slot already
// at capacity is still counted up for the cart that picked it.
TEST_F(OrdersTest, SlotAtCapacityIsStillCountedUp) {
  Product oil = addProduct("Oil", 100, 9);
  // One place in all: the first cart fills it and the second goes over it. The spare slot is there
  // so that the list of offered slots has something left to show.
  int64_t slot = addSlot("Sat", 1, 0);
  int64_t spare = addSlot("Sun", 2, 0);
  Order a = cart("+1", {{oil, 1}});
  Order b = cart("+2", {{oil, 2}});
  ASSERT_FALSE(s_->SetSlot(a.ID, slot));
  ASSERT_FALSE(s_->SetSlot(b.ID, slot));
  ASSERT_TRUE(s_->Confirm(reload(a.ID)).ok());
  EXPECT_EQ(used(slot), 1);

  // Now full: no longer offered, yet the second cart still confirms.
  auto offered = s_->Slots();
  ASSERT_TRUE(offered.ok());
  // Slots() leaves out "Sat" at 1 of 1 and keeps "Sun" at 0 of 2.
  ASSERT_EQ(offered->size(), 1u);
  EXPECT_EQ((*offered)[0].ID, spare);

  auto r = s_->Confirm(reload(b.ID));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "INV-" + std::to_string(b.ID));
  // 2 places used against a capacity of 1. Code that computes the places left from these two
  // columns must expect a negative result.
  EXPECT_EQ(used(slot), 2);
  EXPECT_EQ(used(spare), 0);
  // 9 less 1 for the first cart and 2 for the second.
  EXPECT_EQ(stock("Oil"), 6);
  EXPECT_EQ(reload(b.ID).Status, "awaiting_payment");
  EXPECT_EQ(invoices(), 2);
  EXPECT_EQ(hooks_, 2);

  // Cancelling gives the place back one at a time.
  ASSERT_TRUE(s_->Advance(b.ID, "cancelled").ok());
  EXPECT_EQ(used(slot), 1);
}

TEST_F(OrdersTest, ConfirmingTwiceFailsAtTheInvoice) {
  Product oil = addProduct("Oil", 100, 9);
  Order o = cart("+1", {{oil, 2}});
  ASSERT_TRUE(s_->Confirm(o).ok());
  // The snapshot still says "cart", so the second call is not turned away by the status it was
  // handed. The unique order_id of the invoices table is what stops it.
  auto again = s_->Confirm(o);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find("UNIQUE constraint failed: invoices.order_id"), std::string::npos);
  // 9 - 2 = 7. A second take that lasted would show as 5, so the failed call has undone whatever
  // it did before the invoice.
  EXPECT_EQ(stock("Oil"), 7);
  EXPECT_EQ(invoices(), 1);
  EXPECT_EQ(hooks_, 1);
}

TEST_F(OrdersTest, PassedBookingTimeDoesNotConfirm) {
  Product cut = addProduct("Haircut", 300, 0, "service", 30);
  Order o = cart("+1", {{cut, 1}});
  // A Monday long gone: open hours, free, but in the past.
  SetBookAt(*s_, o.ID, "2001-01-01 10:00", 30);
  o = reload(o.ID);
  // The time is shown to be free first, by opening hours and by other bookings. The refusal below
  // can then come only from the check against the present.
  ASSERT_TRUE(timeFree(shop::StorePeer::DB(*s_), o.BookAt, 30, o.ID, GetSchedule(*s_)));
  auto r = s_->Confirm(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "that time has already passed");
  EXPECT_TRUE(r.error().Is(errTimeTaken));  // callers offer new times
  EXPECT_EQ(reload(o.ID).Status, "cart");
  EXPECT_EQ(invoices(), 0);
}

// "Now" is the store's clock, given by its owner: a booking an hour after
// it confirms, one the day before it is past; every time stamp is its.
TEST_F(OrdersTest, ThePresentIsTheStoresClock) {
  Product cut = addProduct("Haircut", 300, 0, "service", 30);
  Order later = cart("+later", {{cut, 1}});
  // One hour after the pinned 09:00. With the machine's own clock this test would start to fail
  // once that hour had gone by.
  SetBookAt(*s_, later.ID, "2026-03-04 10:00", 30);
  auto ok = s_->Confirm(reload(later.ID));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  Order got = reload(later.ID);
  // The order's creation, its last update and its invoice all carry kNow exactly, so none of the
  // three stamps comes from the system clock.
  EXPECT_EQ(got.Created, "2026-03-04 09:00:00");
  EXPECT_EQ(shop::StorePeer::DB(*s_).QueryText("SELECT updated FROM orders WHERE id=?", later.ID).value_or(""),
            "2026-03-04 09:00:00");
  EXPECT_EQ(shop::StorePeer::DB(*s_).QueryText("SELECT created FROM invoices WHERE order_id=?", later.ID).value_or(""),
            "2026-03-04 09:00:00");
  Order yesterday = cart("+yesterday", {{cut, 1}});
  SetBookAt(*s_, yesterday.ID, "2026-03-03 10:00", 30);
  auto refused = s_->Confirm(reload(yesterday.ID));
  ASSERT_FALSE(refused.ok());
  // A passed time matches errTimePassed as well as errTimeTaken. The first tells the exact reason,
  // the second is the wider group for which new times are offered.
  EXPECT_TRUE(refused.error().Is(errTimePassed));
}

// The owner books on the customer's behalf, possibly after the fact: a
// past time is booked when it is free, and still refused when it is not.
TEST_F(OrdersTest, OwnerBookingMaySkipThePastTimeCheck) {
  Product cut = addProduct("Haircut", 300, 0, "service", 30);
  const std::string at = "2001-01-01 10:00";  // a Monday long gone
  // Both confirmations below work on this one cart, which the refused first try must leave intact.
  Order walkIn = cart("walkin:Ravi", {{cut, 1}});
  SetBookAt(*s_, walkIn.ID, at, 30);

  // The default is a customer's confirmation, which refuses it.
  auto refused = s_->Confirm(reload(walkIn.ID), ConfirmOptions{});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(errTimePassed));
  EXPECT_EQ(reload(walkIn.ID).Status, "cart");

  auto r = s_->Confirm(reload(walkIn.ID), ConfirmOptions{.OwnerBooking = true});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "INV-" + std::to_string(walkIn.ID));
  Order got = reload(walkIn.ID);
  EXPECT_EQ(got.Status, "awaiting_payment");
  EXPECT_EQ(got.BookAt, at);
  // Two calls, one hook run: the refused customer confirmation did not count.
  EXPECT_EQ(hooks_, 1);

  // Skipping the past check skips nothing else: the same time is taken now,
  // and a time outside the opening hours is not free.
  struct Case {
    const char* what;
    std::string at;
  };
  for (const Case& c : {Case{"taken by the first", at}, Case{"before opening", "2001-01-01 06:00"}}) {
    // The case's text is part of the customer key, so each case gets its own customer and cart
    // instead of adding to the one before.
    Order other = cart(std::string("walkin:") + c.what, {{cut, 1}});
    SetBookAt(*s_, other.ID, c.at, 30);
    auto again = s_->Confirm(reload(other.ID), ConfirmOptions{.OwnerBooking = true});
    ASSERT_FALSE(again.ok()) << c.what;
    EXPECT_TRUE(again.error().Is(errTimeTaken)) << c.what;
    // The two errors nest one way only: a passed time is also errTimeTaken, but a taken one is not
    // errTimePassed. Code that has to tell them apart must test for errTimePassed first.
    EXPECT_FALSE(again.error().Is(errTimePassed)) << c.what;
    EXPECT_EQ(reload(other.ID).Status, "cart") << c.what;
  }
  EXPECT_EQ(invoices(), 1);
}

TEST_F(OrdersTest, TakenTimeIsRefused) {
  Product cut = addProduct("Haircut", 300, 0, "service", 30);
  std::string at = futureMonday() + " 12:00";
  Order a = cart("+1", {{cut, 1}});
  Order b = cart("+2", {{cut, 1}});
  // Both carts may hold the same time, because setting a time on a cart reserves nothing. The time
  // is claimed at confirmation, and the first to confirm gets it.
  SetBookAt(*s_, a.ID, at, 30);
  SetBookAt(*s_, b.ID, at, 30);
  ASSERT_TRUE(s_->Confirm(reload(a.ID)).ok());
  auto r = s_->Confirm(reload(b.ID));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(errTimeTaken));
  EXPECT_EQ(r.error().message(), "that time was just booked by someone else");
  EXPECT_EQ(reload(b.ID).Status, "cart");

  // Cancelling the first frees the time for the second.
  ASSERT_TRUE(s_->Advance(a.ID, "cancelled").ok());
  EXPECT_TRUE(s_->Confirm(reload(b.ID)).ok());
}

// Two customers on two threads confirm at the same moment.
TEST_F(OrdersTest, RacesHaveExactlyOneWinner) {
  // One unit for two buyers, each wanting one.
  Product last = addProduct("Last Jar", 50, 1);
  Product cut = addProduct("Haircut", 300, 0, "service", 30);
  std::string at = futureMonday() + " 15:00";
  // What two customers compete for: make builds a contender's cart for a customer key, and check
  // judges the error that the loser gets.
  struct Race {
    const char* what;
    std::function<Order(const std::string&)> make;
    std::function<void(const base::Error&)> check;
  };
  std::vector<Race> races = {
      {"last unit", [&](const std::string& key) { return cart(key, {{last, 1}}); },
       [](const base::Error& e) { EXPECT_EQ(e.message(), "not enough stock for Last Jar"); }},
      {"same time",
       [&](const std::string& key) {
         Order o = cart(key, {{cut, 1}});
         SetBookAt(*s_, o.ID, at, 30);
         return reload(o.ID);
       },
       [](const base::Error& e) { EXPECT_TRUE(e.Is(errTimeTaken)) << e.message(); }},
  };
  int n = 0;
  for (auto& race : races) {
    // Both carts are built before the threads start, so the two Confirm calls are the only store
    // work that overlaps. The number in the key keeps the customers of one race apart from those
    // of the next.
    Order a = race.make("+a" + std::to_string(n));
    Order b = race.make("+b" + std::to_string(n));
    ++n;
    // Each thread counts the latch down and waits for the other, so both reach Confirm at nearly
    // the same moment instead of one finishing while the other is still being started.
    std::latch go(2);
    // Each thread writes its own result, and they are read only after both joins, so the results
    // need no lock.
    base::Result<std::string> ra = base::Error::New("unset"), rb = base::Error::New("unset");
    std::thread ta([&] {
      go.arrive_and_wait();
      ra = s_->Confirm(a);
    });
    std::thread tb([&] {
      go.arrive_and_wait();
      rb = s_->Confirm(b);
    });
    ta.join();
    tb.join();
    // Two successes would mean the unit or the time was given twice, two failures that nobody got
    // it. Unequal outcomes rule out both.
    ASSERT_NE(ra.ok(), rb.ok()) << race.what;
    race.check(ra.ok() ? rb.error() : ra.error());
    Order winner = reload(ra.ok() ? a.ID : b.ID);
    Order loser = reload(ra.ok() ? b.ID : a.ID);
    EXPECT_EQ(winner.Status, "awaiting_payment") << race.what;
    EXPECT_EQ(loser.Status, "cart") << race.what;
    EXPECT_EQ(loser.Invoice, "") << race.what;
  }
  // 0 and not -1: the last unit was sold once.
  EXPECT_EQ(stock("Last Jar"), 0);
}

// Eight owners press the same button at once: one move, one hook, the rest
// refused with the store's text for the status they find.
TEST_F(OrdersTest, ConcurrentMovesOfOneOrderHappenOnce) {
  Product oil = addProduct("Oil", 100, 20);
  int64_t slot = addSlot("Sat", 5, 0);
  Order o = cart("+1", {{oil, 3}});
  ASSERT_FALSE(s_->SetSlot(o.ID, slot));
  ASSERT_TRUE(s_->Confirm(reload(o.ID)).ok());
  const std::string id = std::to_string(o.ID);
  // A target status and the end of the message for the threads that come too late. They find the
  // order already in the target status, so the text names that status.
  struct Move {
    const char* to;
    const char* refusal;  // what every loser gets
  };
  // Both rounds use the same order and must stay in this sequence: the first leaves it paid, and
  // the second cancels that paid order.
  const Move moves[] = {
      {"paid", "\"Payment received\"; it cannot move to \"Payment received\""},
      {"cancelled", "\"Cancelled\"; it cannot be cancelled"},
  };
  for (const Move& m : moves) {
    hooks_ = 0;
    const int64_t marks = s_->StockChanges();
    constexpr int kClicks = 8;
    std::latch go(kClicks);
    // Sized in full before the threads start, so each one writes its own element and the vector
    // never moves its storage under them.
    std::vector<base::Result<Order>> got(kClicks, base::Error::New("unset"));
    std::vector<std::thread> clicks;
    for (int i = 0; i < kClicks; ++i) {
      // The index is captured by value because the loop goes on changing it. The rest may be
      // captured by reference, since the threads are joined before those variables go out of
      // scope.
      clicks.emplace_back([&, i] {
        go.arrive_and_wait();
        got[i] = s_->Advance(o.ID, m.to);
      });
    }
    for (auto& t : clicks) t.join();
    int moved = 0;
    for (const auto& r : got) {
      if (r.ok()) {
        ++moved;
        EXPECT_EQ(r->Status, m.to);
      } else {
        EXPECT_EQ(r.error().message(), "order " + id + " is " + m.refusal) << m.to;
      }
    }
    EXPECT_EQ(moved, 1) << m.to;
    EXPECT_EQ(hooks_, 1) << m.to;
    // The count rises per committed change and not per call: eight clicks add 1.
    EXPECT_EQ(s_->StockChanges(), marks + 1) << m.to;
  }
  // The stock and the slot place came back once.
  EXPECT_EQ(stock("Oil"), 20);
  // The order took 3 units and one place. One return gives 20 and 0; a return per click would have
  // pushed the stock past 20.
  EXPECT_EQ(used(slot), 0);
}

// A whole order in one call: its lines (one per product), slot, channel and
// agent columns, confirmed with its invoice.
TEST_F(OrdersTest, PlaceOrderWritesAndConfirmsTheWholeOrder) {
  Product tea = addProduct("Tea", 12.5, 10);
  Product jar = addProduct("Jar", 40, 5);
  int64_t slot = addSlot("Sat 10-12", 5, 1);
  auto c = *s_->Customer("ucp:+9198", "Ana", "");
  ASSERT_FALSE(s_->SetAddress(c.ID, "1 Main St"));
  NewOrder n;
  n.CustomerID = c.ID;
  n.Channel = "ucp";
  // Tea is listed twice on purpose. The two entries become one line of 2 + 1 = 3, which stays in
  // the first position.
  n.Lines = {{tea, 2}, {jar, 1}, {tea, 1}};
  n.SlotID = slot;
  n.UcpCheckout = "chk_1";
  n.UcpPhone = "9198";
  n.UcpEmail = "ana@example.com";
  auto id = s_->PlaceOrder(n);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, 1042);
  EXPECT_EQ(hooks_, 1);
  Order o = reload(*id);
  EXPECT_EQ(o.Status, "awaiting_payment");
  EXPECT_EQ(o.Invoice, "INV-1042");
  EXPECT_EQ(o.Channel, "ucp");
  EXPECT_EQ(o.SlotLabel, "Sat 10-12");
  EXPECT_EQ(o.DeliverTo, "1 Main St");
  ASSERT_EQ(o.Items.size(), 2u);
  EXPECT_EQ(o.Items[0].Name, "Tea");
  EXPECT_EQ(o.Items[0].Qty, 3);
  // 3 x 12.5 + 40 = 77.5, with the merged line priced once for all three units.
  EXPECT_DOUBLE_EQ(o.Total, 3 * 12.5 + 40);
  EXPECT_EQ(stock("Tea"), 7);
  EXPECT_EQ(stock("Jar"), 4);
  // The slot started with 1 place used, and this order adds one.
  EXPECT_EQ(used(slot), 2);
  auto proof = s_->UcpProofOf(*id);
  ASSERT_TRUE(proof);
  EXPECT_EQ(proof->Checkout, "chk_1");
  EXPECT_EQ(proof->Phone, "9198");
  EXPECT_EQ(proof->Email, "ana@example.com");

  // A slot gone by now leaves the order without one.
  n.SlotID = 424242;
  // The rest of n is kept from the first order, its checkout value included, and that does not
  // stop a second order from being placed.
  n.Lines = {{jar, 1}};
  auto second = s_->PlaceOrder(n);
  ASSERT_TRUE(second.ok()) << second.error().message();
  // A slot id without a row is dropped silently: the order is placed and its SlotID is empty, so a
  // caller that needs the slot has to look at the order afterwards.
  EXPECT_FALSE(reload(*second).SlotID);
}

// Whatever stops a placed order, no order, line or invoice is left, the
// stock and the next order number stay, and the customer row stays.
TEST_F(OrdersTest, PlaceOrderThatFailsLeavesNoOrder) {
  Product jar = addProduct("Jar", 40, 1);
  Product cut = addProduct("Haircut", 300, 0, "service", 30);
  const std::string at = futureMonday() + " 11:00";
  // One confirmed order stands throughout. It holds the time that the "taken time" case asks for,
  // and it is the reason why the counts below are one line and one invoice rather than none.
  Order taken = cart("+taken", {{cut, 1}});
  SetBookAt(*s_, taken.ID, at, 30);
  ASSERT_TRUE(s_->Confirm(reload(taken.ID)).ok());
  auto c = *s_->Customer("walkin:Ana", "Ana", "");
  // A copy of a real product under an ID that no row has, so the order line breaks its foreign key
  // before any confirmation step is reached.
  Product gone = jar;
  gone.ID = 999999;
  struct Case {
    const char* what;
    std::function<void(NewOrder&)> set;
    bool confirmation;  // failed in the confirmation steps (ConfirmFailed)
    std::string err;    // the message
  };
  const std::vector<Case> cases = {
      {"short stock", [&](NewOrder& n) { n.Lines = {{jar, 2}}; }, true, "not enough stock for Jar"},
      {"taken time", [&](NewOrder& n) { n.Lines = {{cut, 1}}; n.BookAt = at; n.BookMin = 30; }, true,
       "that time was just booked by someone else"},
      {"past time", [&](NewOrder& n) { n.Lines = {{cut, 1}}; n.BookAt = "2020-01-06 10:00"; n.BookMin = 30; }, true,
       "that time has already passed"},
      {"unknown product", [&](NewOrder& n) { n.Lines = {{gone, 1}}; }, false, "FOREIGN KEY constraint failed"},
  };
  const int64_t orders = *shop::StorePeer::DB(*s_).QueryInt("SELECT COUNT(*) FROM orders");
  // Confirming the order above ran the hook, so the count starts again here.
  hooks_ = 0;
  for (const Case& k : cases) {
    // A new value for each case, so a booking time set by one case does not carry over into the
    // next.
    NewOrder n;
    n.CustomerID = c.ID;
    n.Channel = "walk-in";
    k.set(n);
    auto r = s_->PlaceOrder(n);
    ASSERT_FALSE(r.ok()) << k.what;
    EXPECT_EQ(r.error().message(), k.err) << k.what;
    // ConfirmFailed marks an order that could be written but not confirmed, such as one short of
    // stock. The foreign key error happens while the lines are written and does not carry it.
    EXPECT_EQ(r.error().As<ConfirmFailed>() != nullptr, k.confirmation) << k.what;
    EXPECT_EQ(*shop::StorePeer::DB(*s_).QueryInt("SELECT COUNT(*) FROM orders"), orders) << k.what;
    EXPECT_EQ(*shop::StorePeer::DB(*s_).QueryInt("SELECT COUNT(*) FROM order_items"), 1) << k.what;
    EXPECT_EQ(invoices(), 1) << k.what;
    EXPECT_EQ(stock("Jar"), 1) << k.what;
  }
  EXPECT_EQ(hooks_, 0);
  EXPECT_TRUE(s_->CustomerByID(c.ID).ok());
  NewOrder ok;
  ok.CustomerID = c.ID;
  ok.Lines = {{jar, 1}};
  auto placed = s_->PlaceOrder(ok);
  ASSERT_TRUE(placed.ok()) << placed.error().message();
  // Four orders failed in between, yet the next number follows directly on the last placed order:
  // the undone inserts used up no numbers.
  EXPECT_EQ(*placed, taken.ID + 1) << "a failed order takes no order number";
}

TEST_F(OrdersTest, StatusMovesFollowTheOneSuccession) {
  Product oil = addProduct("Oil", 100, 9);
  Order o = cart("+1", {{oil, 1}});
  const int64_t id = o.ID;
  struct Step {
    const char* to;
    const char* err;  // empty: the move succeeds
  };
  // A cart is outside the succession that Advance follows: it can be neither paid nor cancelled
  // this way, and Confirm below is what takes it out of that state.
  const Step steps[] = {
      {"paid", "order 1042 is \"In cart\"; it cannot move to \"Payment received\""},
      {"cancelled", "order 1042 is \"In cart\"; it cannot be cancelled"},
  };
  for (const auto& st : steps) {
    auto r = s_->Advance(id, st.to);
    ASSERT_FALSE(r.ok()) << st.to;
    EXPECT_EQ(r.error().message(), st.err);
  }
  ASSERT_TRUE(s_->Confirm(o).ok());
  hooks_ = 0;
  // The steps act on one order in turn, so each expected message depends on the successes before
  // it, and an inserted step changes those after it. Skipping ahead, repeating and going back are
  // all refused. A status the store does not know has no label, hence the empty quotes.
  const Step life[] = {
      {"packed", "order 1042 is \"Waiting for payment\"; it cannot move to \"Packed\""},
      {"bogus", "order 1042 is \"Waiting for payment\"; it cannot move to \"\""},
      {"awaiting_payment", "order 1042 is \"Waiting for payment\"; it cannot move to \"Waiting for payment\""},
      {"paid", ""},
      {"paid", "order 1042 is \"Payment received\"; it cannot move to \"Payment received\""},
      {"packed", ""},
      {"shipped", ""},
      {"awaiting_payment", "order 1042 is \"Shipped\"; it cannot move to \"Waiting for payment\""},
      {"delivered", ""},
      {"delivered", "order 1042 is \"Delivered\"; it cannot move to \"Delivered\""},
      {"", "order 1042 is \"Delivered\"; it cannot move to \"\""},
      {"cancelled", "order 1042 is \"Delivered\"; it cannot be cancelled"},
  };
  int wantHooks = 0;
  for (const auto& st : life) {
    auto r = s_->Advance(id, st.to);
    if (*st.err == 0) {
      ASSERT_TRUE(r.ok()) << st.to << ": " << r.error().message();
      EXPECT_EQ(r->Status, st.to);
      ++wantHooks;
      if (std::string(st.to) == "paid") {
        EXPECT_TRUE(r->Paid);
        EXPECT_EQ(r->PaidAt.size(), 19u);
      }
    } else {
      ASSERT_FALSE(r.ok()) << st.to;
      EXPECT_EQ(r.error().message(), st.err);
    }
    // Checked after refusals too, so a hook run by a refused move would show at the step that
    // caused it.
    EXPECT_EQ(hooks_, wantHooks) << st.to;
  }
  EXPECT_TRUE(reload(id).Paid);
  // An unknown id is reported as not found for both kinds of move, before any status is
  // considered.
  EXPECT_EQ(s_->Advance(999, "paid").error().message(), "order 999 not found");
  EXPECT_EQ(s_->Advance(999, "cancelled").error().message(), "order 999 not found");
}

TEST_F(OrdersTest, CancellingGivesStockBackAndFreesSlot) {
  Product oil = addProduct("Oil", 100, 9);
  // The service has a stock number of its own, 4, so that a cancellation which wrongly gave
  // services back would show as 5.
  Product cut = addProduct("Haircut", 300, 4, "service", 30);
  int64_t slot = addSlot("Sat", 5, 0);
  Order o = cart("+1", {{oil, 3}, {cut, 1}});
  ASSERT_FALSE(s_->SetSlot(o.ID, slot));
  ASSERT_TRUE(s_->Confirm(reload(o.ID)).ok());
  EXPECT_EQ(used(slot), 1);
  ASSERT_TRUE(s_->Advance(o.ID, "paid").ok());
  // The slot count was reset meanwhile: it must not go below zero.
  ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("UPDATE slots SET used=0").ok());
  hooks_ = 0;
  auto r = s_->Advance(o.ID, "cancelled");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Status, "cancelled");
  EXPECT_TRUE(r->Paid);  // a paid invoice stays paid
  EXPECT_EQ(r->Invoice, "INV-" + std::to_string(o.ID));
  EXPECT_EQ(stock("Oil"), 9);
  EXPECT_EQ(stock("Haircut"), 4);
  // The slot was already at 0 when the order gave its place back, and the count stops there
  // instead of becoming -1.
  EXPECT_EQ(used(slot), 0);
  EXPECT_EQ(hooks_, 1);
  EXPECT_EQ(s_->Advance(o.ID, "cancelled").error().message(),
            "order " + std::to_string(o.ID) + " is \"Cancelled\"; it cannot be cancelled");

  // A booked order keeps its slot count when cancelled (the booking held no place).
  Order b = cart("+2", {{cut, 1}});
  ASSERT_FALSE(s_->SetSlot(b.ID, slot));
  SetBookAt(*s_, b.ID, futureMonday() + " 10:30", 30);
  ASSERT_TRUE(s_->Confirm(reload(b.ID)).ok());
  // Set to 2 so that a place wrongly given back would show as 1. At 0 the lower limit would hide
  // it.
  ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("UPDATE slots SET used=2").ok());
  ASSERT_TRUE(s_->Advance(b.ID, "cancelled").ok());
  EXPECT_EQ(used(slot), 2);
}

// Every order change that runs the hook has committed the stock write-back
// mark before the hook starts (a second connection sees it), so a kill
// before the hook finishes still leaves it; a change that is refused
// commits no mark.
TEST_F(OrdersTest, HookedChangesCommitTheWriteBackMarkFirst) {
  // A second connection to the same file sees committed data only. Reading through s_ inside the
  // hook could show a mark that its own open transaction had written but not yet saved.
  auto peer = OpenTestStore((fs::path(dir_) / "shop.db").string());
  ASSERT_TRUE(peer.ok()) << peer.error().message();
  std::string seen;
  // This replaces the fixture's counting hook, so hooks_ stays still in this test and seen takes
  // its place.
  s_->AfterOrder = [&] { seen = (*peer)->Get("stock_dirty"); };
  Product oil = addProduct("Oil", 100, 9);
  Product cut = addProduct("Haircut", 300, 0, "service", 30);
  const std::string day = futureMonday();
  // Returns a function that makes the cart later, when its case runs. The key is copied into it
  // because the argument is a temporary string that is gone by then.
  auto open = [&](const std::string& key, int64_t qty) { return [this, key, oil, qty] { return cart(key, {{oil, qty}}).ID; }; };
  auto confirmed = [&](const std::string& key, const Product& p) {
    return [this, key, p, day] {
      Order o = cart(key, {{p, 1}});
      // Two cases book the same 10:00. This works because each setup runs just before its own
      // change: the booking move has gone to 14:00 by the time the last case asks for 10:00.
      if (p.Kind == "service") SetBookAt(*s_, o.ID, day + " 10:00", 30);
      EXPECT_TRUE(s_->Confirm(reload(o.ID)).ok());
      return o.ID;
    };
  };
  struct Case {
    const char* name;
    std::function<int64_t()> setup;       // the order the change works on
    std::function<bool(int64_t)> change;  // true when the change was made
    bool marked;                          // the change commits the mark
  };
  // SetDeliverTo and MoveBooking return an error value that is true on failure, so they are
  // negated here to mean that the change was made.
  const Case cases[] = {
      {"confirmation", open("+c1", 2), [&](int64_t id) { return s_->Confirm(reload(id)).ok(); }, true},
      {"status move", confirmed("+c2", oil), [&](int64_t id) { return s_->Advance(id, "paid").ok(); }, true},
      {"cancellation", confirmed("+c3", oil), [&](int64_t id) { return s_->Advance(id, "cancelled").ok(); }, true},
      {"delivery address", confirmed("+c4", oil), [&](int64_t id) { return !s_->SetDeliverTo(id, "House 9"); }, true},
      {"booking move", confirmed("+c5", cut), [&](int64_t id) { return !s_->MoveBooking(id, day + " 14:00"); }, true},
      {"confirmation short of stock", open("+c6", 50), [&](int64_t id) { return s_->Confirm(reload(id)).ok(); }, false},
      {"refused status move", confirmed("+c7", oil), [&](int64_t id) { return s_->Advance(id, "shipped").ok(); }, false},
      {"move to no time", confirmed("+c8", cut), [&](int64_t id) { return !s_->MoveBooking(id, "soon"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = c.setup();
    // Most setups confirm an order and so set the mark themselves. It is cleared after the setup,
    // so that what is found later comes from the change under test.
    ASSERT_FALSE(s_->Set("stock_dirty", ""));
    // The text differs from both values the mark can have here, so a hook that did not run is told
    // apart from one that ran and saw no mark.
    seen = "hook not run";
    const int64_t before = s_->StockChanges();
    EXPECT_EQ(c.change(id), c.marked);
    EXPECT_EQ(seen, c.marked ? "1" : "hook not run");
    EXPECT_EQ(s_->Get("stock_dirty"), c.marked ? "1" : "");
    EXPECT_EQ(s_->StockChanges(), before + (c.marked ? 1 : 0));
  }
}

// The mark is cleared only for the count it was read at: a change that
// committed in between keeps it set.
TEST_F(OrdersTest, ClearingTheMarkNeedsAnUnchangedCount) {
  Product oil = addProduct("Oil", 100, 9);
  EXPECT_EQ(s_->StockChanges(), 0);
  ASSERT_TRUE(s_->Confirm(cart("+1", {{oil, 1}})).ok());
  const int64_t seen = s_->StockChanges();
  EXPECT_EQ(seen, 1);
  ASSERT_TRUE(s_->Confirm(cart("+2", {{oil, 1}})).ok());
  // The count was 1 when read and is 2 after the second confirmation, so clearing for 1 is
  // declined. That is a normal answer, ok with false, and not an error.
  auto r = s_->ClearStockPending(seen);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(*r);
  EXPECT_EQ(s_->Get("stock_dirty"), "1");
  r = s_->ClearStockPending(s_->StockChanges());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(s_->Get("stock_dirty"), "");
}

TEST_F(OrdersTest, OrdersListsThe200NewestNonCarts) {
  auto c = *s_->Customer("+1", "A", "");
  {
    // The rows are inserted directly because a customer has one open cart at a time and this needs
    // 260 orders of chosen status. One transaction saves a commit per row.
    auto tx = shop::StorePeer::DB(*s_).Begin();
    ASSERT_TRUE(tx.ok());
    for (int i = 0; i < 260; ++i) {
      // Every 26th row is a cart: 10 of the 260, leaving 250 others. That is more than 200, so the
      // limit has to cut the list as well as the filter.
      const char* status = i % 26 == 0 ? "cart" : (i % 2 ? "paid" : "cancelled");
      ASSERT_TRUE(tx->Exec("INSERT INTO orders(customer_id, status, created, updated) VALUES (?,?,?,?)", c.ID,
                           status, Stamp(s_->Now()), Stamp(s_->Now()))
                      .ok());
    }
    ASSERT_FALSE(tx->Commit());
  }
  auto list = s_->Orders();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 200u);
  // The largest value lets the first order pass the comparison. After that each ID must be
  // strictly smaller, which checks both newest first and no duplicates.
  int64_t prev = INT64_MAX;
  for (const auto& o : *list) {
    EXPECT_NE(o.Status, "cart");
    EXPECT_LT(o.ID, prev);
    prev = o.ID;
    EXPECT_EQ(o.Customer.Phone, "+1");
  }
  // The newest non-cart is 1042+259 (index 259 is not a cart).
  EXPECT_EQ(list->front().ID, 1042 + 259);
}

// Everything an order of the list holds, as text.
std::string orderText(const Order& o) {
  // Two orders count as equal when these texts are equal, so a field added to Order, Item or
  // Customer has to be added here too or a difference in it goes unnoticed. A missing slot is
  // written as -1.
  std::string s = fmt::format("{} c{} {} slot{} [{}] {} {} {} {} {} {} {} {} {} {} {} {} {} |", o.ID, o.CustomerID,
                              o.Status, o.SlotID.value_or(-1), o.SlotLabel, o.Total, o.Created, o.Invoice, o.Paid,
                              o.PaidAt, o.Receipt, o.DeliverTo, o.BookDay, o.BookAt, o.BookMin, o.Channel, o.Account,
                              o.Items.size());
  for (const Item& it : o.Items) s += fmt::format(" {}:{}x{}@{}/{}/{}", it.ProductID, it.Name, it.Qty, it.Price, it.Service, it.Minutes);
  const Customer& c = o.Customer;
  return s + fmt::format(" | {} {} {} {} {} {} {} {}", c.ID, c.Phone, c.Name, c.JID, c.Channel, c.Account, c.Address,
                         c.WaitAddr);
}

// The list holds each order as reading it alone gives it: its own lines
// (not those of a cart or order beside it), its customer with the order's
// channel, its slot or booked time, its invoice.
TEST_F(OrdersTest, OrdersListEachOrderAsReadAlone) {
  Product honey = addProduct("Honey", 250, 100);
  Product oil = addProduct("Oil", 99.5, 100);
  Product cut = addProduct("Haircut", 300, 100, "service", 45);
  const int64_t slot = addSlot("Sat 10-12", 100, 0);
  std::vector<int64_t> placed;
  // Twelve orders over four customers, three each. The remainders by 4 and by 3 mix plain,
  // addressed and telegram customers with slot orders and booked ones.
  for (int i = 0; i < 12; ++i) {
    const std::string key = fmt::format("+9100{}", i % 4);
    if (i % 4 == 1) (void)s_->SetAddress(s_->Customer(key, "", key + "@jid")->ID, "12 MG Road");
    if (i % 4 == 2) s_->SetCustomerChannel(s_->Customer(key, "", key + "@jid")->ID, "telegram", "bot7");
    Order o = i % 3 == 2 ? cart(key, {{cut, 1}}) : cart(key, {{honey, 1 + i % 2}, {oil, i + 1}});
    if (i % 3 == 2) {
      // The booked orders are i = 2, 5, 8 and 11, which gives 10:00, 11:00, 12:00 and 13:00. At 45
      // minutes each they do not overlap, so every one can be confirmed.
      SetBookAt(*s_, o.ID, fmt::format("{} {:02}:00", futureMonday(), 10 + i / 3), 45);
    } else {
      ASSERT_FALSE(s_->SetSlot(o.ID, slot));
    }
    auto inv = s_->Confirm(reload(o.ID));
    ASSERT_TRUE(inv.ok()) << i << ": " << inv.error().message();
    placed.push_back(o.ID);
    if (i == 5) cart("+91999", {{oil, 7}});  // a cart between the orders, not listed
  }
  ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("UPDATE orders SET channel='web', account='w1' WHERE id=?", placed[3]).ok());
  ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("UPDATE products SET minutes=50 WHERE name='Haircut'").ok());
  auto list = s_->Orders();
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_EQ(list->size(), placed.size());
  for (const Order& o : *list) {
    SCOPED_TRACE(o.ID);
    // The list and the single read must agree even after the direct changes above to one order's
    // channel and to the minutes of a product already ordered.
    EXPECT_EQ(orderText(o), orderText(reload(o.ID)));
    EXPECT_FALSE(o.Items.empty());
  }
}

TEST_F(OrdersTest, CartsAreMadeOnceAndLinesMerge) {
  Product oil = addProduct("Oil", 100, 9);
  auto c = *s_->Customer("+1", "A", "");
  auto first = s_->EnsureCart(c.ID);
  auto second = s_->EnsureCart(c.ID);
  ASSERT_TRUE(first.ok() && *first && second.ok() && *second);
  EXPECT_EQ((*first)->ID, (*second)->ID);
  // A customer that does not exist gives a successful result with no cart in it, so callers must
  // check both the result and the value inside.
  auto none = s_->EnsureCart(999);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  int64_t id = (*first)->ID;
  ASSERT_FALSE(s_->AddItem(id, oil, 2));
  // The same product ID under a new name and price. The line is matched by ID, so the quantity
  // grows to 2 + 3 = 5 while the name and price of the first add stay.
  Product pricier = oil;
  pricier.Price = 150;
  pricier.Name = "Oil (renamed)";
  ASSERT_FALSE(s_->AddItem(id, pricier, 3));
  Product honey = addProduct("Honey", 250.5, 9);
  ASSERT_FALSE(s_->AddItem(id, honey, 1));
  Order o = reload(id);
  ASSERT_EQ(o.Items.size(), 2u);
  EXPECT_EQ(o.Items[0].Name, "Oil");
  EXPECT_EQ(o.Items[0].Qty, 5);
  EXPECT_EQ(o.Items[0].Price, 100);
  EXPECT_EQ(o.Items[1].Name, "Honey");
  // 5 x 100 + 250.5 = 750.5. Had the second price been taken over, the oil alone would come to
  // 750.
  EXPECT_DOUBLE_EQ(o.Total, 750.5);

  // Latest order vs cart.
  EXPECT_FALSE(s_->LatestOrder(c.ID)->has_value());
  ASSERT_TRUE(s_->Confirm(o).ok());
  EXPECT_EQ((*s_->LatestOrder(c.ID))->ID, id);
  EXPECT_FALSE(s_->Cart(c.ID)->has_value());
  // The confirmed order is no longer a cart, so asking for one again makes a new order.
  EXPECT_NE((*s_->EnsureCart(c.ID))->ID, id);
}

TEST_F(OrdersTest, OrderKeepsTheChannelItWasPlacedOn) {
  auto c = *s_->Customer("tg:5", "Ann", "5");
  s_->SetCustomerChannel(c.ID, "telegram", "shopbot");
  auto cart = *s_->EnsureCart(c.ID);
  // The customer changes channel after the cart was made. The cart took over "telegram" and
  // "shopbot" when it was created and keeps them.
  s_->SetCustomerChannel(c.ID, "whatsapp", "main");
  Order o = reload(cart->ID);
  EXPECT_EQ(o.Channel, "telegram");
  // The customer inside an order shows the channel of that order, while the customer read alone
  // shows the current one. Replies about an order can therefore go where it was placed.
  EXPECT_EQ(o.Customer.Channel, "telegram");
  EXPECT_EQ(o.Customer.Account, "shopbot");
  EXPECT_EQ(s_->CustomerByID(c.ID)->Channel, "whatsapp");

  // An order without a channel shows the customer's own.
  ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("UPDATE orders SET channel='', account=''").ok());
  EXPECT_EQ(reload(cart->ID).Customer.Channel, "whatsapp");
}

TEST_F(OrdersTest, MoveBooking) {
  Product cut = addProduct("Haircut", 300, 0, "service", 45);
  std::string day = futureMonday();
  // This order stays a cart for the whole test: MoveBooking does not ask for a confirmed order.
  // The other one is confirmed and holds 14:00 to 14:45.
  Order a = cart("+1", {{cut, 2}});
  Order b = cart("+2", {{cut, 1}});
  SetBookAt(*s_, b.ID, day + " 14:00", 45);
  ASSERT_TRUE(s_->Confirm(reload(b.ID)).ok());
  hooks_ = 0;

  EXPECT_EQ(s_->MoveBooking(999, day + " 10:00").message(), "order 999 not found");
  // A taken time, text that is no time and an hour outside opening all give the same message, with
  // the caller's text repeated as it came.
  EXPECT_EQ(s_->MoveBooking(a.ID, day + " 14:00").message(), day + " 14:00 is not a free time");
  EXPECT_EQ(s_->MoveBooking(a.ID, "soon").message(), "soon is not a free time");
  EXPECT_EQ(s_->MoveBooking(a.ID, day + " 23:00").message(), day + " 23:00 is not a free time");
  EXPECT_EQ(hooks_, 0);

  // No booked minutes yet: the length is 2 x 45 from the lines.
  ASSERT_FALSE(s_->MoveBooking(a.ID, day + " 10:00"));
  Order got = reload(a.ID);
  EXPECT_EQ(got.BookAt, day + " 10:00");
  // The computed length is stored with the order.
  EXPECT_EQ(got.BookMin, 90);
  EXPECT_EQ(got.BookInput(), day + "T10:00");
  EXPECT_EQ(got.SlotLabel, bookLabel(day + " 10:00"));
  EXPECT_EQ(hooks_, 1);
  // Moving onto its own time is allowed (it leaves itself out).
  EXPECT_FALSE(s_->MoveBooking(a.ID, day + " 10:00"));
}

TEST(OrderValue, DerivedFields) {
  Order o;
  EXPECT_FALSE(o.Ready());
  EXPECT_EQ(o.StatusLabel(), "");
  EXPECT_EQ(o.Next(), "");
  o.Status = "awaiting_payment";
  EXPECT_EQ(o.Next(), "paid");
  o.Status = "shipped";
  EXPECT_EQ(o.Next(), "delivered");
  EXPECT_EQ(o.StatusLabel(), "Shipped");

  // The values are product ID, name, quantity, price, whether it is a service, and minutes.
  o.Items = {{1, "Oil", 2, 10, false, 0}};
  EXPECT_FALSE(o.Ready());
  o.SlotID = 3;
  EXPECT_TRUE(o.Ready());
  o.Items.push_back({2, "Cut", 2, 10, true, 0});
  o.Items.push_back({3, "Spa", 1, 10, true, 50});
  EXPECT_FALSE(o.Ready());  // service with a slot but no time
  EXPECT_TRUE(o.HasService());
  EXPECT_TRUE(o.HasProduct());
  // A service without minutes of its own takes the default passed in, here 30, times its quantity.
  // With the 50 of the other service that makes 110; the oil adds nothing.
  EXPECT_EQ(o.ServiceMinutes(30), 2 * 30 + 50);
  o.BookAt = "2030-01-07 10:00";
  EXPECT_TRUE(o.Ready());
  EXPECT_EQ(o.BookInput(), "2030-01-07T10:00");

  // A delivery text and the map link expected from it. The link may follow other text and ends at
  // the line break. Plain addresses and links to another host give an empty string.
  struct MapCase {
    std::string deliver;
    std::string want;
  };
  for (const auto& c : std::vector<MapCase>{
           {"", ""},
           {"12 MG Road", ""},
           {"Cafe https://maps.google.com/?q=12.971600,77.594600", "https://maps.google.com/?q=12.971600,77.594600"},
           {"https://maps.google.com/?q=1.000000,2.000000\nflat 4", "https://maps.google.com/?q=1.000000,2.000000"},
           {"https://example.com/?q=1,2", ""},
       }) {
    o.DeliverTo = c.deliver;
    EXPECT_EQ(o.MapURL(), c.want) << c.deliver;
  }
}

TEST_F(OrdersTest, InvalidUtf8NamesSurviveTheLifeCycle) {
  // These bytes are not valid UTF-8. Names and addresses must come back byte for byte, without
  // being rejected, replaced or cut off.
  Product odd = addProduct("Tea \xff\xfe", 10, 5);
  auto c = *s_->Customer("+1", "Ra\xc3vi", "");
  ASSERT_FALSE(s_->SetAddress(c.ID, "Road \x80"));
  Order o = cart("+1", {{odd, 1}});
  ASSERT_TRUE(s_->Confirm(o).ok());
  Order got = reload(o.ID);
  EXPECT_EQ(got.Items[0].Name, "Tea \xff\xfe");
  EXPECT_EQ(got.Customer.Name, "Ra\xc3vi");
  EXPECT_EQ(got.DeliverTo, "Road \x80");
  ASSERT_TRUE(shop::StorePeer::DB(*s_).Exec("UPDATE products SET stock=0").ok());
  auto r = s_->Confirm(cart("+2", {{odd, 1}}));
  ASSERT_FALSE(r.ok());
  // The name is also carried unchanged into the error text, so whoever displays or encodes that
  // message must cope with invalid bytes.
  EXPECT_EQ(r.error().message(), "not enough stock for Tea \xff\xfe");
  EXPECT_EQ(shop::StorePeer::DB(*s_).QueryText("PRAGMA integrity_check").value_or(""), "ok");
}

}  // namespace
}  // namespace shop
