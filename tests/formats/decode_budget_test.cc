// The decode budget: a reservation that does not fit waits until bytes come
// back, in arrival order; one larger than the whole budget runs alone; a
// reservation gives its bytes back when it ends. Waits are observed through
// the budget's own counts, never timed.
#include "formats/decode_budget.h"

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace formats {
namespace {

// Spins (yielding) until `cond` holds; the budget's state moves only when
// the threads under test run, however loaded the machine is.
template <typename F>
void Until(F cond) {
  while (!cond()) std::this_thread::yield();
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
  Until([&] { return b.Waiting() == 1; });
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
  Until([&] { return b.Waiting() == 1; });
  // A small one that would fit beside the first waits behind the big one.
  std::atomic<bool> lateGot{false};
  std::thread late([&] {
    DecodeBudget::Reservation r = b.Reserve(10);
    lateGot = true;
  });
  Until([&] { return b.Waiting() == 2; });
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

}  // namespace
}  // namespace formats
