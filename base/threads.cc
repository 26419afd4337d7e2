#include "base/threads.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace base {

namespace {

// The owner state of the thread running now, if an owner started it: lets
// Stop tell that it runs on one of its own threads.
thread_local const void* current_owner = nullptr;

}  // namespace

struct Threads::State {
  // One thread started by Go.
  struct Entry {
    std::thread thread;            // joined by Reap or Stop
    std::function<void()> cancel;  // cancels the thread's context
    bool ended = false;            // its function has returned
  };

  std::mutex mu;
  std::condition_variable ended;    // signalled when a thread's function returns
  bool stopped = false;             // guarded by mu; Go refuses once set
  uint64_t next = 1;                // guarded by mu; key of the next entry
  size_t running = 0;               // guarded by mu; functions not yet returned
  std::map<uint64_t, Entry> threads;  // guarded by mu; not yet joined
};

Threads::Threads(std::string name) : name_(std::move(name)), state_(std::make_shared<State>()) {}

Threads::~Threads() { Stop(); }

Error Threads::Go(ThreadFunc fn) { return Go(Background(), std::move(fn)); }

Error Threads::Go(const Context& parent, ThreadFunc fn) {
  Reap();
  auto [ctx, cancel] = WithCancel(parent);
  std::shared_ptr<State> st = state_;
  std::string name = name_.substr(0, 15);
  std::lock_guard<std::mutex> lock(st->mu);
  if (st->stopped) {
    cancel();
    return Error::Format("{}: stopped", name_);
  }
  uint64_t id = st->next++;
  State::Entry& e = st->threads[id];
  e.cancel = cancel;
  try {
    e.thread = std::thread([st, id, ctx = ctx, cancel = cancel, fn = std::move(fn), name = std::move(name)]() mutable {
      pthread_setname_np(pthread_self(), name.c_str());
      current_owner = st.get();
      fn(ctx);
      fn = nullptr;  // what the function holds goes on this thread, before it counts as ended
      cancel();      // unhooks the context from its parent
      current_owner = nullptr;
      std::lock_guard<std::mutex> hold(st->mu);
      auto it = st->threads.find(id);
      if (it != st->threads.end()) it->second.ended = true;
      st->running--;
      st->ended.notify_all();
    });
  } catch (const std::system_error& ex) {
    st->threads.erase(id);
    cancel();
    return Error::Format("{}: start a thread: {}", name_, ex.what());
  }
  st->running++;
  return {};
}

void Threads::Cancel() {
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    for (auto& [id, e] : state_->threads) {
      if (!e.ended) cancels.push_back(e.cancel);
    }
  }
  // Outside the lock: a cancel runs the context's callbacks, which may call
  // back into this owner.
  for (auto& c : cancels) c();
}

void Threads::Stop() {
  std::shared_ptr<State> st = state_;
  std::map<uint64_t, State::Entry> taken;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    st->stopped = true;
    taken.swap(st->threads);
  }
  for (auto& [id, e] : taken) e.cancel();
  const bool own = current_owner == st.get();
  const std::thread::id self = std::this_thread::get_id();
  for (auto& [id, e] : taken) {
    if (e.thread.get_id() == self) {
      // Stop runs on this very thread, which cannot wait for itself; it
      // ends once it returns from here, and nothing it runs after that
      // touches more than its own shared state.
      e.thread.detach();
    } else {
      e.thread.join();
    }
  }
  // Threads a concurrent Stop took are joined there; wait until their
  // functions have returned too.
  std::unique_lock<std::mutex> lock(st->mu);
  st->ended.wait(lock, [&] { return st->running == (own ? 1u : 0u); });
}

void Threads::Reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    for (auto it = state_->threads.begin(); it != state_->threads.end();) {
      if (it->second.ended) {
        done.push_back(std::move(it->second.thread));
        it = state_->threads.erase(it);
      } else {
        ++it;
      }
    }
  }
  // An ended thread only has its return left: these joins are short.
  for (std::thread& t : done) t.join();
}

size_t Threads::Running() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->running;
}

}  // namespace base
