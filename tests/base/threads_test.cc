#include "base/threads.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/common/thread_names.h"

namespace {

using namespace std::chrono_literals;
using testing_threads::threadsNamed;
using testing_threads::waitThreadsNamed;

// Counts its live copies, so a test sees when what a thread held is gone.
struct Tracked {
  explicit Tracked(std::atomic<int>* n) : live(n) { ++*live; }
  ~Tracked() { --*live; }
  std::atomic<int>* live;  // the counter shared by all copies
};

TEST(Threads, StopCancelsWaitingThreadsAndJoinsThem) {
  std::atomic<int> live{0};
  std::atomic<int> woke{0};
  base::Threads threads("t-stop");
  std::latch waiting(3);
  for (int i = 0; i < 3; i++) {
    auto held = std::make_shared<Tracked>(&live);
    ASSERT_FALSE(threads.Go([held, &woke, &waiting](const base::Context& ctx) {
      waiting.count_down();
      ctx.Wait();
      if (ctx.Err().Is(base::Canceled())) woke++;
    }));
  }
  waiting.wait();
  EXPECT_EQ(threads.Running(), 3u);
  EXPECT_EQ(threadsNamed("t-stop"), 3);
  auto started = std::chrono::steady_clock::now();
  threads.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Joined: by the time Stop returns, every thread and what it held is gone.
  EXPECT_EQ(woke.load(), 3);
  EXPECT_EQ(live.load(), 0);
  EXPECT_EQ(threads.Running(), 0u);
  // A joined thread leaves /proc a moment after the join returns.
  EXPECT_TRUE(waitThreadsNamed("t-stop", 0));
}

TEST(Threads, DestructionCancelsAndJoins) {
  std::atomic<bool> finished{false};
  {
    base::Threads threads("t-dtor");
    std::latch in(1);
    ASSERT_FALSE(threads.Go([&](const base::Context& ctx) {
      in.count_down();
      ctx.Wait();
      // Still running after the cancel: the destructor must wait for this.
      std::this_thread::sleep_for(50ms);
      finished = true;
    }));
    in.wait();
  }
  EXPECT_TRUE(finished.load());
  // A joined thread leaves /proc a moment after the join returns.
  EXPECT_TRUE(waitThreadsNamed("t-dtor", 0));
}

TEST(Threads, CancelWakesWithoutRefusingLaterThreads) {
  base::Threads threads("t-cancel");
  std::latch woke(1);
  ASSERT_FALSE(threads.Go([&](const base::Context& ctx) {
    ctx.Wait();
    woke.count_down();
  }));
  threads.Cancel();
  woke.wait();
  // A thread started after the cancel runs with a live context.
  std::atomic<bool> live{false};
  std::latch ran(1);
  ASSERT_FALSE(threads.Go([&](const base::Context& ctx) {
    live = !ctx.Done();
    ran.count_down();
  }));
  ran.wait();
  EXPECT_TRUE(live.load());
}

TEST(Threads, ParentContextEndsOneThreadOnly) {
  base::Threads threads("t-parent");
  auto [mine, cancelMine] = base::WithCancel(base::Background());
  std::atomic<bool> mineEnded{false}, otherEnded{false};
  ASSERT_FALSE(threads.Go(mine, [&](const base::Context& ctx) {
    ctx.Wait();
    mineEnded = true;
  }));
  ASSERT_FALSE(threads.Go([&](const base::Context& ctx) {
    ctx.Wait();
    otherEnded = true;
  }));
  // Both threads run (and carry their names) before the parent is cancelled,
  // so the count below cannot be met by a thread that has not started yet.
  ASSERT_TRUE(waitThreadsNamed("t-parent", 2));
  cancelMine();
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!mineEnded && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(mineEnded.load());
  ASSERT_TRUE(waitThreadsNamed("t-parent", 1));
  EXPECT_FALSE(otherEnded.load());
  EXPECT_EQ(threads.Running(), 1u);
  threads.Stop();
  EXPECT_TRUE(otherEnded.load());
}

TEST(Threads, ThreadsThatEndByThemselvesAreReaped) {
  std::atomic<int> live{0};
  base::Threads threads("t-reap");
  // Many short threads, one after another, as a channel starts one per
  // message: none is left behind and what each held goes when it ends.
  for (int i = 0; i < 50; i++) {
    auto held = std::make_shared<Tracked>(&live);
    ASSERT_FALSE(threads.Go([held](const base::Context&) {}));
  }
  auto end = std::chrono::steady_clock::now() + 10s;
  while (threads.Running() > 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(threads.Running(), 0u);
  EXPECT_EQ(live.load(), 0);
  threads.Reap();
  // A joined thread leaves /proc a moment after the join returns.
  EXPECT_TRUE(waitThreadsNamed("t-reap", 0));
}

TEST(Threads, GoAfterStopIsRefused) {
  base::Threads threads("t-refuse");
  threads.Stop();
  bool ran = false;
  base::Error e = threads.Go([&](const base::Context&) { ran = true; });
  EXPECT_EQ(e.message(), "t-refuse: stopped");
  threads.Stop();  // idempotent
  EXPECT_FALSE(ran);
  EXPECT_EQ(threads.Running(), 0u);
}

TEST(Threads, MoveOnlyFunctionsRun) {
  base::Threads threads("t-move");
  auto value = std::make_unique<int>(7);
  std::atomic<int> got{0};
  ASSERT_FALSE(threads.Go([v = std::move(value), &got](const base::Context&) { got = *v; }));
  threads.Stop();
  EXPECT_EQ(got.load(), 7);
}

// A component whose threads hold it: when the last one lets go, the
// component is destroyed on that thread, and its owner stops from there.
struct Component : std::enable_shared_from_this<Component> {
  std::atomic<int>* destroyed = nullptr;  // counts destructions
  base::Threads threads{"t-self"};        // last: stopped first
  ~Component() { ++*destroyed; }
};

TEST(Threads, StopFromItsOwnThreadJoinsTheOthers) {
  std::atomic<int> destroyed{0};
  std::atomic<bool> otherDone{false};
  {
    auto c = std::make_shared<Component>();
    c->destroyed = &destroyed;
    std::latch both(2);
    // The other thread is not holding the component and ends only when cancelled.
    ASSERT_FALSE(c->threads.Go([&](const base::Context& ctx) {
      both.count_down();
      ctx.Wait();
      otherDone = true;
    }));
    ASSERT_FALSE(c->threads.Go([self = c, &both](const base::Context&) {
      both.count_down();
      std::this_thread::sleep_for(20ms);
    }));
    both.wait();
  }  // the holder thread is now the last owner of the component
  ASSERT_TRUE(waitThreadsNamed("t-self", 0));
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_TRUE(otherDone.load());
}

TEST(Threads, NamesAreCutToTheSystemLimit) {
  base::Threads threads("t-a-name-longer-than-fifteen");
  std::latch in(1), out(1);
  ASSERT_FALSE(threads.Go([&](const base::Context&) {
    in.count_down();
    out.wait();
  }));
  in.wait();
  EXPECT_EQ(threadsNamed("t-a-name-longer"), 1);
  out.count_down();
}

// The deadline timer's thread is joined when the process exits. The check
// is an exit handler registered before the timer starts, so it runs after
// the timer's own exit step.
void noTimerThreadLeft() {
  if (threadsNamed("vd-deadline") != 0) _exit(3);
}

// Starts the timer with a deadline that fires, then exits the process.
[[noreturn]] void exitWithTheTimerRunning() {
  std::atexit(noTimerThreadLeft);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20ms);
  std::atomic<bool> fired{false};
  base::CancelRegistration reg = ctx.OnCancel([&] { fired = true; });
  // Only the timer thread can run the callback while this thread sleeps.
  std::this_thread::sleep_for(300ms);
  if (!fired || threadsNamed("vd-deadline") != 1) _exit(2);
  std::exit(0);
}

TEST(ThreadsDeathTest, DeadlineTimerThreadIsJoinedAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitWithTheTimerRunning(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
