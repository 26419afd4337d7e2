#include "base/os/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <future>

namespace {

// Before main and before any thread: the signals stay blocked everywhere.
const bool kBlocked = (base::BlockShutdownSignals(), true);

TEST(SignalWaiter, FirstSignalRunsCallbackOnceAndCancelsContext) {
  ASSERT_TRUE(kBlocked);
  std::atomic<int> calls{0};
  std::promise<int> first;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto w = base::SignalWaiter::Start([&](int sig) {
    if (calls++ == 0) first.set_value(sig);
    released.wait();  // a shutdown in progress
  });
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_FALSE((*w)->Ctx().Done());

  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(first.get_future().get(), SIGTERM);
  EXPECT_TRUE((*w)->Ctx().Done());

  // A second signal during the shutdown has no effect (and does not end us).
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  release.set_value();
  w->reset();
  EXPECT_EQ(calls.load(), 1);
}

TEST(SignalWaiter, InterruptWakesAContextWaiter) {
  auto w = base::SignalWaiter::Start(nullptr);
  ASSERT_TRUE(w.ok());
  base::Context ctx = (*w)->Ctx();
  std::thread raiser([] { kill(getpid(), SIGINT); });
  ctx.Wait();
  raiser.join();
  EXPECT_TRUE(ctx.Err().Is(base::Canceled()));
}

TEST(SignalWaiter, StopsCleanlyWithoutASignal) {
  auto w = base::SignalWaiter::Start([](int) { ADD_FAILURE() << "no signal was sent"; });
  ASSERT_TRUE(w.ok());
  base::Context ctx = (*w)->Ctx();
  w->reset();
  EXPECT_TRUE(ctx.Done());  // released with the waiter
}

}  // namespace
