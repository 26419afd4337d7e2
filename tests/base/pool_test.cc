// The worker pool with real threads: how many it starts, what it refuses
// and when, that a reserved place is kept or given back, that Stop runs
// everything it accepted, and that idle workers end.
#include "base/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/thread_names.h"

namespace {

using namespace std::chrono_literals;
using testing_threads::threadsNamed;
using testing_threads::waitThreadsNamed;

// A gate jobs wait at until the test opens it; counts who is waiting.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void pass() {
    std::unique_lock<std::mutex> g(mu);
    waiting++;
    cv.notify_all();
    cv.wait(g, [&] { return open; });
    waiting--;
  }
  bool waitWaiting(int n) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, 10s, [&] { return waiting == n; });
  }
  void release() {
    std::lock_guard<std::mutex> g(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(WorkerPool, ABurstRunsEveryJobInOrderOnAtMostItsWorkers) {
  constexpr int kJobs = 300;
  std::mutex mu;
  std::vector<int> started;
  std::atomic<int> inside{0}, most{0}, done{0};
  std::atomic<int> mostThreads{0};
  {
    base::WorkerPool pool("vd-pool-burst", {.Workers = 3, .QueueLimit = kJobs});
    for (int i = 0; i < kJobs; i++) {
      ASSERT_FALSE(pool.Submit([&, i] {
        {
          std::lock_guard<std::mutex> g(mu);
          started.push_back(i);
        }
        int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(200us);
        --inside;
        done++;
      }));
      if (i % 10 == 0) mostThreads = std::max(mostThreads.load(), threadsNamed("vd-pool-burst"));
      EXPECT_LE(pool.Workers(), 3u);
    }
  }  // the destructor runs what is queued
  EXPECT_EQ(done.load(), kJobs);
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 2) << "the jobs ran side by side";
  EXPECT_LE(mostThreads.load(), 3);
  EXPECT_EQ(threadsNamed("vd-pool-burst"), 0);
  EXPECT_EQ(started.size(), static_cast<size_t>(kJobs));

  // One worker runs them in the order queued.
  started.clear();
  {
    base::WorkerPool one("vd-pool-order", {.Workers = 1, .QueueLimit = 100});
    for (int i = 0; i < 100; i++) ASSERT_FALSE(one.Submit([&, i] {
      std::lock_guard<std::mutex> g(mu);
      started.push_back(i);
    }));
  }
  ASSERT_EQ(started.size(), 100u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(started[i], i);
}

TEST(WorkerPool, AFullQueueRefusesUntilAPlaceIsFree) {
  Gate gate;
  std::atomic<int> ran{0};
  base::WorkerPool pool("vd-pool-full", {.Workers = 1, .QueueLimit = 2});
  auto job = [&] {
    gate.pass();
    ran++;
  };
  ASSERT_FALSE(pool.Submit(job));
  ASSERT_TRUE(gate.waitWaiting(1));  // running: it holds the worker, not a place
  ASSERT_FALSE(pool.Submit(job));
  base::Result<base::WorkerPool::Slot> held = pool.Reserve();
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_EQ(pool.Pending(), 2u);

  base::Error refused = pool.Submit(job);
  EXPECT_EQ(refused.message(), "vd-pool-full: queue full (2 waiting)");
  base::Result<base::WorkerPool::Slot> none = pool.Reserve();
  EXPECT_FALSE(none.ok());

  // A slot given back unused frees its place.
  *held = base::WorkerPool::Slot();
  EXPECT_EQ(pool.Pending(), 1u);
  ASSERT_FALSE(pool.Submit(job));
  EXPECT_EQ(threadsNamed("vd-pool-full"), 1) << "one worker for every job";

  gate.release();
  pool.Stop();
  EXPECT_EQ(ran.load(), 3) << "every accepted job ran, no refused one did";
}

TEST(WorkerPool, AReservedPlaceKeepsAWorkerUntilItsJobComes) {
  base::WorkerPool pool("vd-pool-slot", {.Workers = 2, .QueueLimit = 4, .IdleTime = 20ms});
  base::Result<base::WorkerPool::Slot> slot = pool.Reserve();
  ASSERT_TRUE(slot.ok());
  ASSERT_TRUE(waitThreadsNamed("vd-pool-slot", 1));
  // Far past the idle time: the worker waits for the reserved job.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(pool.Workers(), 1u);
  std::atomic<bool> ran{false};
  pool.Run(std::move(*slot), [&] { ran = true; });
  EXPECT_FALSE(slot->held());
  // Then the pool goes idle and holds no thread.
  EXPECT_TRUE(waitThreadsNamed("vd-pool-slot", 0));
  EXPECT_TRUE(ran.load());
  EXPECT_EQ(pool.Workers(), 0u);

  // A slot dropped unused lets the worker go as well.
  {
    base::Result<base::WorkerPool::Slot> dropped = pool.Reserve();
    ASSERT_TRUE(dropped.ok());
    ASSERT_TRUE(waitThreadsNamed("vd-pool-slot", 1));
  }
  EXPECT_TRUE(waitThreadsNamed("vd-pool-slot", 0));
  EXPECT_EQ(pool.Pending(), 0u);

  // Two workers waiting on two slots: whichever takes each job, neither is
  // left waiting for a slot that is settled.
  std::atomic<int> both{0};
  base::Result<base::WorkerPool::Slot> a = pool.Reserve(), b = pool.Reserve();
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(waitThreadsNamed("vd-pool-slot", 2));
  pool.Run(std::move(*b), [&] { both++; });
  std::this_thread::sleep_for(20ms);
  pool.Run(std::move(*a), [&] { both++; });
  EXPECT_TRUE(waitThreadsNamed("vd-pool-slot", 0, 3s));
  EXPECT_EQ(both.load(), 2);
}

TEST(WorkerPool, StopRunsWhatItAcceptedThenRefuses) {
  Gate gate;
  std::atomic<int> ran{0};
  auto pool = std::make_unique<base::WorkerPool>("vd-pool-stop", base::WorkerPoolOptions{.Workers = 2, .QueueLimit = 50});
  for (int i = 0; i < 20; i++) ASSERT_FALSE(pool->Submit([&] {
    gate.pass();
    ran++;
  }));
  ASSERT_TRUE(gate.waitWaiting(2));
  base::Result<base::WorkerPool::Slot> late = pool->Reserve();
  ASSERT_TRUE(late.ok());

  std::thread stopper([&] { pool->Stop(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ran.load(), 0) << "Stop waits for the gated jobs";
  EXPECT_EQ(pool->Submit([] {}).message(), "vd-pool-stop: stopped");
  // The reserved place still gets its job run.
  pool->Run(std::move(*late), [&] { ran++; });
  gate.release();
  stopper.join();
  EXPECT_EQ(ran.load(), 21);
  EXPECT_EQ(threadsNamed("vd-pool-stop"), 0);
  pool.reset();  // Stop again: idempotent
}

TEST(WorkerPool, StopFromInsideAJobEndsTheOthers) {
  auto pool = std::make_shared<base::WorkerPool>("vd-pool-self", base::WorkerPoolOptions{.Workers = 2});
  std::atomic<bool> stopped{false};
  std::atomic<int> others{0};
  Gate gate;
  ASSERT_FALSE(pool->Submit([&] {
    gate.pass();
    others++;
  }));
  ASSERT_TRUE(gate.waitWaiting(1));
  ASSERT_FALSE(pool->Submit([&] {
    gate.release();
    pool->Stop();  // from one of its own workers
    stopped = true;
  }));
  ASSERT_TRUE(waitThreadsNamed("vd-pool-self", 0));
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(others.load(), 1);
}

}  // namespace
