/*
 * Checks how base::Context passes cancellation, deadlines and values from a parent to the contexts
 * derived from it. The tests end a context through its cancel function or a passing deadline, then
 * read the outcome through Done and Err, a blocked Sleep or Wait, or a callback. A callback stays
 * registered only while its CancelRegistration lives, so the tests hold that object in a named
 * variable.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  base::Context bg = base::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(Context, CancelReachesChildrenAndCallbacksOnce) {
  auto [parent, cancel] = base::WithCancel(base::Background());
  auto [child, cancel_child] = base::WithCancel(parent);
  std::atomic<int> calls{0};
  base::CancelRegistration reg = child.OnCancel([&] { calls++; });
  EXPECT_FALSE(child.Done());
  // Only the parent is cancelled, twice; the child's callback must still count one call.
  cancel();
  cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(base::Canceled()));
  EXPECT_EQ(child.Err().message(), "context canceled");
  EXPECT_EQ(calls.load(), 1);
  // Registering on a done context runs at once.
  base::CancelRegistration late = child.OnCancel([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
  cancel_child();
}

TEST(Context, StoppedRegistrationDoesNotRun) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  bool ran = false;
  {
    // The inner scope destroys the registration before the cancel, which takes the callback off.
    base::CancelRegistration reg = ctx.OnCancel([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Context, DeadlineFiresCallbacksAndWakesSleepers) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30ms);
  std::atomic<bool> fired{false};
  base::CancelRegistration reg = ctx.OnCancel([&] { fired = true; });
  auto start = std::chrono::steady_clock::now();
  base::Error e = ctx.Sleep(10s);
  // The 5 s bound lies far from both the 30 ms deadline and the 10 s sleep, so a slow machine
  // passes but a full sleep does not.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(e.Is(base::DeadlineExceeded()));
  EXPECT_EQ(e.message(), "context deadline exceeded");
  // The sleeper sees the passed deadline itself and may wake before the
  // timer thread has run the callbacks; the timer must still run them.
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!fired.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired.load());
  cancel();
}

TEST(Context, ChildDeadlineIsNeverLaterThanParent) {
  auto [parent, c1] = base::WithTimeout(base::Background(), 1h);
  auto [child, c2] = base::WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  // A deadline already one second past must show as done at once, with no wait for a timer.
  auto [past, c3] = base::WithDeadline(base::Background(), base::Context::Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(past.Err().Is(base::DeadlineExceeded()));
  c1();
  c2();
  c3();
}

TEST(Context, ValuesAreInheritedAndShadowed) {
  base::Context a = base::WithValue(base::Background(), "k", std::string("one"));
  base::Context b = base::WithValue(a, "k", std::string("two"));
  auto [c, cancel] = base::WithCancel(b);
  // c holds no value itself: it finds b's "two", which hides a's "one".
  ASSERT_NE(c.Value("k"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*c.Value("k")), "two");
  EXPECT_EQ(std::any_cast<std::string>(*a.Value("k")), "one");
  EXPECT_EQ(c.Value("missing"), nullptr);
  cancel();
}

TEST(Context, CancelFromAnotherThreadWakesWaiter) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The cancel may run before or after Wait begins; Wait has to return either way.
  std::thread t([c = cancel] { c(); });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
}

}  // namespace
