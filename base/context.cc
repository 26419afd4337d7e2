#include "base/context.h"

#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/threads.h"

namespace base {

const Error& Canceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

namespace internal {

struct ValueNode {
  std::string key;                         // lookup key
  std::any value;                          // stored value
  std::shared_ptr<const ValueNode> parent;  // next outer value
};

struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                                  // guarded by mu
  Error err;                                          // guarded by mu
  std::optional<Context::Clock::time_point> deadline;  // fixed at creation
  uint64_t next_id = 1;                               // guarded by mu
  std::map<uint64_t, std::function<void()>> callbacks;  // guarded by mu
  CancelRegistration parent_link;                     // unhooked on cancel

  void Cancel(const Error& why) {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return;
      done = true;
      err = why;
      run.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : run) fn();
    parent_link.Stop();
  }

  // Fires a passed deadline that the timer has not reached yet.
  void CheckDeadline() {
    if (deadline && Context::Clock::now() >= *deadline) Cancel(DeadlineExceeded());
  }
};

namespace {

// One thread that fires deadlines for every context in the process. The
// timer itself is never destroyed (a context may be made during exit, after
// every static has gone), but its thread is joined at exit: a static made
// when the thread starts stops it from its destructor. After that, deadlines
// still end contexts when they are next looked at (Done, Err, the waits),
// only OnCancel callbacks no longer fire on time.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the process
    return *t;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<CancelState> s) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.emplace(when, std::move(s));
    if (!started_ && !exited_) {
      started_ = true;
      pid_ = getpid();
      // Statics are destroyed at exit in reverse order of construction: the
      // errors the stop uses are made first, so they outlive the join.
      (void)Canceled();
      (void)DeadlineExceeded();
      static ExitJoin join;
      (void)join;
      if (Error e = threads_.Go([this](const Context& ctx) { Loop(ctx); })) {
        started_ = false;  // tried again with the next deadline
      }
    }
    cv_.notify_one();
  }

 private:
  // Stops the timer's thread when the process exits.
  struct ExitJoin {
    ~ExitJoin() { DeadlineTimer::Get().StopAtExit(); }
  };

  void StopAtExit() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      exited_ = true;
      // A forked child that exits has the timer's state but not its thread.
      if (pid_ != getpid()) return;
    }
    threads_.Stop();
  }

  void Loop(const Context& ctx) {
    CancelRegistration wake = ctx.OnCancel([this] {
      std::lock_guard<std::mutex> lock(mu_);
      quit_ = true;
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    while (!quit_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<CancelState> s = first->second;
      queue_.erase(first);
      lock.unlock();
      if (auto st = s.lock()) st->Cancel(DeadlineExceeded());
      lock.lock();
      // Drop entries whose contexts are gone, so the queue does not grow.
      for (auto it = queue_.begin(); it != queue_.end() && it->second.expired();) it = queue_.erase(it);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;  // guarded by mu_; the thread was started
  bool exited_ = false;   // guarded by mu_; the process is exiting: no new thread
  bool quit_ = false;     // guarded by mu_; the thread's context ended
  pid_t pid_ = 0;         // guarded by mu_; the process that started the thread
  std::multimap<Context::Clock::time_point, std::weak_ptr<CancelState>> queue_;
  Threads threads_{"vd-deadline"};  // the one timer thread
};

}  // namespace
}  // namespace internal

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

bool CancelRegistration::Stop() {
  if (id_ == 0) return false;
  uint64_t id = id_;
  id_ = 0;
  auto s = state_.lock();
  if (!s) return false;
  std::lock_guard<std::mutex> lock(s->mu);
  return s->callbacks.erase(id) > 0;
}

bool Context::Done() const {
  if (!cancel_) return false;
  cancel_->CheckDeadline();
  std::lock_guard<std::mutex> lock(cancel_->mu);
  return cancel_->done;
}

Error Context::Err() const {
  if (!cancel_) return Error();
  cancel_->CheckDeadline();
  std::lock_guard<std::mutex> lock(cancel_->mu);
  return cancel_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return cancel_ ? cancel_->deadline : std::nullopt;
}

const std::any* Context::Value(std::string_view key) const {
  for (const internal::ValueNode* n = values_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

bool Context::WaitUntil(Clock::time_point tp) const {
  if (!cancel_) {
    std::this_thread::sleep_until(tp);
    return false;
  }
  auto s = cancel_;
  Clock::time_point until = tp;
  if (s->deadline && *s->deadline < until) until = *s->deadline;
  {
    std::unique_lock<std::mutex> lock(s->mu);
    s->cv.wait_until(lock, until, [&] { return s->done; });
    if (s->done) return true;
  }
  s->CheckDeadline();
  return Done();
}

Error Context::Sleep(Clock::duration d) const {
  if (WaitUntil(Clock::now() + d)) return Err();
  return Error();
}

void Context::Wait() const {
  if (!cancel_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  while (!WaitUntil(Clock::time_point::max())) {
  }
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  CancelRegistration reg;
  if (!cancel_) return reg;
  cancel_->CheckDeadline();
  {
    std::lock_guard<std::mutex> lock(cancel_->mu);
    if (!cancel_->done) {
      reg.state_ = cancel_;
      reg.id_ = cancel_->next_id++;
      cancel_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

std::pair<Context, std::function<void()>> WithCancelCause(const Context& parent,
                                                          std::optional<Context::Clock::time_point> deadline) {
  auto s = std::make_shared<internal::CancelState>();
  std::optional<Context::Clock::time_point> inherited = parent.Deadline();
  if (inherited && (!deadline || *inherited < *deadline)) deadline = inherited;
  s->deadline = deadline;
  Context child;
  child.cancel_ = s;
  child.values_ = parent.values_;
  std::weak_ptr<internal::CancelState> weak = s;
  if (parent.cancel_) {
    std::weak_ptr<internal::CancelState> up = parent.cancel_;
    CancelRegistration link = parent.OnCancel([weak, up] {
      auto st = weak.lock();
      if (!st) return;
      Error why = Canceled();
      if (auto p = up.lock()) {
        std::lock_guard<std::mutex> lock(p->mu);
        if (p->err) why = p->err;
      }
      st->Cancel(why);
    });
    std::lock_guard<std::mutex> lock(s->mu);
    if (!s->done) s->parent_link = std::move(link);
  }
  if (deadline && !s->done) {
    if (Context::Clock::now() >= *deadline) {
      s->Cancel(DeadlineExceeded());
    } else {
      internal::DeadlineTimer::Get().Add(*deadline, weak);
    }
  }
  return {child, [s] { s->Cancel(Canceled()); }};
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  return WithCancelCause(parent, std::nullopt);
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                       Context::Clock::time_point deadline) {
  return WithCancelCause(parent, deadline);
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                      Context::Clock::duration timeout) {
  return WithCancelCause(parent, Context::Clock::now() + timeout);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  Context child = parent;
  child.values_ = std::make_shared<internal::ValueNode>(
      internal::ValueNode{std::move(key), std::move(value), parent.values_});
  return child;
}

}  // namespace base
