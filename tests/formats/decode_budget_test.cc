// The decode budget: a reservation that does not fit waits until bytes come
// back, in arrival order; one larger than the whole budget runs alone; a
// reservation gives its bytes back when it ends; past the waiter limit a
// TryReserve is refused at once. Waits are observed through the budget's own
// counts, never timed.
#include "formats/decode_budget.h"

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/wait.h"

namespace formats {
namespace {

// The budget's state moves only when the threads under test run, however
// loaded the machine is.
using vendara_test::until;

// TryReserve(bytes) on a thread of its own: true when it came back refused
// without joining the line. More than `line` waiting shows it joined; then
// `held` is let go so that it, and the test, can go on.
bool RefusedAtOnce(DecodeBudget& b, uint64_t bytes, int line, std::optional<DecodeBudget::Reservation>& held) {
  std::atomic<bool> done{false};
  bool got = false;
  std::thread t([&] {
    got = b.TryReserve(bytes).has_value();
    done = true;
  });
  until([&] { return done || b.Waiting() > line; });
  const bool joined = !done;
  if (joined) held.reset();
  t.join();
  return !joined && !got;
}

TEST(DecodeBudget, GivesBytesBackWhenTheReservationEnds) {
  DecodeBudget b(100);
  {
    DecodeBudget::Reservation r = b.Reserve(60);
    EXPECT_EQ(r.Bytes(), 60u);
    EXPECT_EQ(b.Held(), 60u);
    DecodeBudget::Reservation moved = std::move(r);
    EXPECT_EQ(r.Bytes(), 0u);
    EXPECT_EQ(b.Held(), 60u);
    DecodeBudget::Reservation other = b.Reserve(40);
    EXPECT_EQ(b.Held(), 100u);
    other = std::move(moved);  // the 40 go back, the 60 stay
    EXPECT_EQ(b.Held(), 60u);
  }
  EXPECT_EQ(b.Held(), 0u);
}

TEST(DecodeBudget, AReservationThatDoesNotFitWaitsForBytesToComeBack) {
  DecodeBudget b(100);
  std::optional<DecodeBudget::Reservation> first = b.Reserve(70);
  std::atomic<bool> got{false};
  std::thread t([&] {
    DecodeBudget::Reservation r = b.Reserve(50);
    got = true;
    EXPECT_EQ(b.Held(), 50u);
  });
  until([&] { return b.Waiting() == 1; });
  EXPECT_FALSE(got);
  EXPECT_EQ(b.Held(), 70u);
  first.reset();
  t.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(b.Held(), 0u);
}

TEST(DecodeBudget, OneLargerThanTheBudgetRunsAloneAndInItsTurn) {
  DecodeBudget b(100);
  std::optional<DecodeBudget::Reservation> small = b.Reserve(10);
  std::promise<void> bigHeld, bigDone;
  std::thread big([&] {
    DecodeBudget::Reservation r = b.Reserve(500);
    EXPECT_EQ(b.Held(), 500u);  // nothing beside it
    bigHeld.set_value();
    bigDone.get_future().wait();
  });
  until([&] { return b.Waiting() == 1; });
  // A small one that would fit beside the first waits behind the big one.
  std::atomic<bool> lateGot{false};
  std::thread late([&] {
    DecodeBudget::Reservation r = b.Reserve(10);
    lateGot = true;
  });
  until([&] { return b.Waiting() == 2; });
  EXPECT_FALSE(lateGot);
  EXPECT_EQ(b.Held(), 10u);
  small.reset();
  bigHeld.get_future().wait();
  EXPECT_FALSE(lateGot);  // the big one is alone while it holds
  bigDone.set_value();
  big.join();
  late.join();
  EXPECT_TRUE(lateGot);
  EXPECT_EQ(b.Held(), 0u);
}

TEST(DecodeBudget, ReservationsThatFitTogetherRunTogether) {
  DecodeBudget b(100);
  std::vector<DecodeBudget::Reservation> held;
  for (int i = 0; i < 4; i++) held.push_back(b.Reserve(25));
  EXPECT_EQ(b.Held(), 100u);
  EXPECT_EQ(b.Waiting(), 0);
  held.clear();
  EXPECT_EQ(b.Held(), 0u);
}

TEST(DecodeBudget, PastTheWaiterLimitATryIsRefusedAtOnceAndReserveStillWaits) {
  DecodeBudget b(100, 2);
  EXPECT_EQ(b.MaxWaiters(), 2);
  std::optional<DecodeBudget::Reservation> first = b.TryReserve(100);  // fits: taken at once
  ASSERT_TRUE(first.has_value());
  std::atomic<int> got{0};
  std::vector<std::thread> waiting;
  for (int i = 0; i < 2; i++) {
    waiting.emplace_back([&] {
      std::optional<DecodeBudget::Reservation> r = b.TryReserve(10);
      EXPECT_TRUE(r.has_value());
      got++;
    });
  }
  until([&] { return b.Waiting() == 2; });
  // Reserve does not count towards the limit: it joins the line.
  waiting.emplace_back([&] {
    DecodeBudget::Reservation r = b.Reserve(10);
    got++;
  });
  until([&] { return b.Waiting() == 3; });
  // The line is full: refused at once, nothing held, nothing queued.
  EXPECT_TRUE(RefusedAtOnce(b, 10, 3, first));
  EXPECT_TRUE(RefusedAtOnce(b, 1, 3, first));
  EXPECT_EQ(b.Waiting(), 3);
  EXPECT_EQ(b.Held(), 100u);
  EXPECT_EQ(got, 0);
  first.reset();
  for (std::thread& t : waiting) t.join();
  EXPECT_EQ(got, 3);
  EXPECT_EQ(b.Held(), 0u);
  // With the line empty again a try is taken.
  std::optional<DecodeBudget::Reservation> again = b.TryReserve(100);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(b.Held(), 100u);
}

TEST(DecodeBudget, WithNoRoomInTheLineATryIsTakenOnlyWhenItFitsAtOnce) {
  DecodeBudget b(100, 0);
  std::optional<DecodeBudget::Reservation> a = b.TryReserve(60);
  ASSERT_TRUE(a.has_value());
  std::optional<DecodeBudget::Reservation> c = b.TryReserve(40);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(RefusedAtOnce(b, 1, 0, a));
  EXPECT_EQ(b.Waiting(), 0);
  c.reset();
  EXPECT_TRUE(b.TryReserve(40).has_value());
  // Without a limit a try waits, as Reserve does.
  DecodeBudget open(100);
  std::optional<DecodeBudget::Reservation> full = open.Reserve(100);
  std::thread t([&] { EXPECT_TRUE(open.TryReserve(50).has_value()); });
  until([&] { return open.Waiting() == 1; });
  full.reset();
  t.join();
  EXPECT_EQ(open.Held(), 0u);
}

}  // namespace
}  // namespace formats
