// WorkerPool: a bounded pool of worker threads and a bounded queue, for
// work that arrives from outside (messages, requests) and must not get a
// thread of its own per item.
//
//   base::WorkerPool pool_{"vd-webchat", {.Workers = 4, .QueueLimit = 1024}};
//   base::Result<base::WorkerPool::Slot> slot = pool_.Reserve();
//   if (!slot.ok()) return slot.error();           // full or stopped: refuse now
//   StoreTheMessage();                             // nothing below can fail
//   pool_.Run(std::move(*slot), [msg] { Answer(msg); });
//
// Reserve takes a place in the queue and makes sure a worker will run it
// (starting one when fewer than Workers exist and none is free); it is the
// only step that can fail, so a caller can refuse work before it commits to
// anything. Run hands the job to that place and cannot fail. A slot dropped
// without Run gives its place back. Submit does both at once.
//
// Workers are started on demand through a base::Threads owner (named
// `name`, as /proc/self/task/*/comm shows) and end after IdleTime without
// work, so an idle pool holds no thread. Jobs run in the order Run queued
// them; the same worker may run many.
//
// Stop refuses new reservations, waits until every queued job and every
// outstanding slot has run (a queued job is never dropped), then joins the
// workers; the destructor stops. Stop from inside a job does not wait for
// that job itself.
//
// Thread-safety: every operation may be called from any thread, also from
// inside a job.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/threads.h"

namespace base {

// The sizes of a WorkerPool.
struct WorkerPoolOptions {
  size_t Workers = 4;        // most worker threads at once (at least 1)
  size_t QueueLimit = 1024;  // most jobs reserved or queued and not yet started
  std::chrono::milliseconds IdleTime{500};  // a worker without work ends after this
};

// A bounded pool of worker threads fed by a bounded queue.
class WorkerPool {
 public:
  // One job: runs once on a worker thread.
  using Job = std::function<void()>;

  struct State;

  // A reserved place in the queue; moved into Run, or given back when
  // destroyed unused.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept;
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // Gives the place back unless Run took it.
    ~Slot();
    // Whether this slot still holds a place.
    bool held() const { return !node_.empty(); }

   private:
    friend class WorkerPool;
    std::shared_ptr<State> state_;  // the pool the place is in
    std::list<Job> node_;           // the queue entry, allocated up front; spliced in by Run
  };

  // A pool whose workers are named `name`.
  explicit WorkerPool(std::string name, WorkerPoolOptions opts = {});
  // Stops (see Stop).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // A place in the queue with a worker to run it. Errors: "<name>: stopped",
  // "<name>: queue full (<n> waiting)", "<name>: out of memory", or the
  // thread owner's "<name>: start a thread: ..." when no worker exists and
  // none can be started.
  Result<Slot> Reserve();
  // Queues `job` in the place of `slot` (which must come from this pool and
  // still be held); never fails, never allocates.
  void Run(Slot slot, Job job) noexcept;
  // Reserve, then Run; the error of Reserve, in which case `job` is dropped
  // unrun.
  Error Submit(Job job);

  // Refuses new reservations, runs what is queued or reserved, joins the
  // workers. Idempotent.
  void Stop();

  // The worker threads alive now.
  size_t Workers() const;
  // The jobs reserved or queued and not yet started.
  size_t Pending() const;

 private:
  std::shared_ptr<State> state_;  // shared with every worker and slot
  Threads threads_;               // owns the workers; last, so stopped first
};

}  // namespace base
