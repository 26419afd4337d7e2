#include "base/pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>

namespace base {

struct WorkerPool::State {
  std::string name;          // the workers' name, for errors
  WorkerPoolOptions opts;    // sizes
  std::mutex mu;
  std::condition_variable work;  // signalled when a job is queued (one waiter), a slot is given back, or on Stop
  std::list<Job> queue;      // guarded by mu; jobs not yet started, in order
  size_t reserved = 0;       // guarded by mu; slots held and not yet Run
  size_t running = 0;        // guarded by mu; jobs being run now
  size_t workers = 0;        // guarded by mu; worker loops alive (or being started)
  bool stopped = false;      // guarded by mu; Reserve refuses once set

  size_t pending() const { return reserved + queue.size(); }

  // The loop of one worker: runs queued jobs, waits while a slot may still
  // bring one, ends after IdleTime without work or once stopped and empty.
  void loop() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      if (!queue.empty()) {
        std::list<Job> taken;
        taken.splice(taken.begin(), queue, queue.begin());
        running++;
        lock.unlock();
        taken.front()();
        taken.clear();  // what the job holds goes before it counts as done
        lock.lock();
        running--;
        continue;
      }
      if (stopped && reserved == 0) break;
      // A held slot promises a job, so no worker ends while one is out;
      // otherwise a worker ends after IdleTime without work. Each wait is
      // timed, so a worker another one beat to a job never waits forever.
      const bool woke =
          work.wait_for(lock, opts.IdleTime, [&] { return !queue.empty() || (stopped && reserved == 0); });
      if (!woke && reserved == 0) break;
    }
    workers--;
  }
};

// ---- slots ----

WorkerPool::Slot::Slot(Slot&& o) noexcept : state_(std::move(o.state_)), node_(std::move(o.node_)) {}

WorkerPool::Slot& WorkerPool::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    Slot old(std::move(*this));  // gives back what this held
    state_ = std::move(o.state_);
    node_ = std::move(o.node_);
  }
  return *this;
}

WorkerPool::Slot::~Slot() {
  if (node_.empty() || !state_) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->reserved--;
  state_->work.notify_all();  // a worker waiting for this slot may end now
}

// ---- the pool ----

WorkerPool::WorkerPool(std::string name, WorkerPoolOptions opts)
    : state_(std::make_shared<State>()), threads_(name) {
  state_->name = std::move(name);
  state_->opts = opts;
  if (state_->opts.Workers == 0) state_->opts.Workers = 1;
}

WorkerPool::~WorkerPool() { Stop(); }

Result<WorkerPool::Slot> WorkerPool::Reserve() {
  State& st = *state_;
  Slot slot;
  try {
    slot.node_.emplace_back();  // the queue entry exists before anything is promised
  } catch (const std::bad_alloc&) {
    return Error::Format("{}: out of memory", st.name);
  }
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.stopped) return Error::Format("{}: stopped", st.name);
  if (st.pending() >= st.opts.QueueLimit) {
    return Error::Format("{}: queue full ({} waiting)", st.name, st.pending());
  }
  st.reserved++;
  slot.state_ = state_;
  // One worker per job running or waiting, up to the limit; idle workers
  // count, so a free one is used before another starts.
  const size_t need = std::min(st.opts.Workers, st.running + st.pending());
  if (st.workers < need) {
    st.workers++;
    // Threads::Go never waits for the pool's lock: starting under it keeps
    // the worker count exact.
    Error started = threads_.Go([s = state_](const Context&) { s->loop(); });
    if (started) {
      st.workers--;
      if (st.workers == 0) {
        st.reserved--;
        slot.state_.reset();
        slot.node_.clear();
        return started;
      }
      // The workers there are will get to it.
    }
  }
  return slot;
}

void WorkerPool::Run(Slot slot, Job job) noexcept {
  if (!slot.held() || slot.state_ != state_) return;
  slot.node_.front() = std::move(job);
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->queue.splice(state_->queue.end(), slot.node_);
    state_->reserved--;
    stopped = state_->stopped;
  }
  // One job wakes one worker (waking all made every request pay for the
  // whole pool); a stopping pool wakes all, so each sees it may end. The
  // wake comes after the unlock, so the worker does not wake into a held
  // lock.
  if (stopped) {
    state_->work.notify_all();
  } else {
    state_->work.notify_one();
  }
}

Error WorkerPool::Submit(Job job) {
  Result<Slot> slot = Reserve();
  if (!slot.ok()) return slot.error();
  Run(std::move(*slot), std::move(job));
  return {};
}

void WorkerPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopped = true;
    state_->work.notify_all();
  }
  // The workers end once nothing is queued or reserved; this joins them.
  threads_.Stop();
}

size_t WorkerPool::Workers() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->workers;
}

size_t WorkerPool::Pending() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->pending();
}

}  // namespace base
