#include "corvantix/mcp/idle_timer.h"

#include <mutex>
#include <utility>

#include "base/context.h"

namespace corvantix::mcp {

using Clock = base::Context::Clock;

struct IdleTimer::State {
  std::mutex mu;
  std::chrono::milliseconds limit{0};   // fixed at start
  Clock::time_point due;                // guarded by mu: when the timer fires
  bool done = false;                    // guarded by mu: stopped or fired
  std::function<void()> onIdle;         // guarded by mu: taken when it fires
  base::CancelRegistration wake;        // guarded by mu: on the current sleep
  std::function<void()> endSleep;       // guarded by mu: releases the current sleep
};

namespace {

void arm(const std::shared_ptr<IdleTimer::State>& st, Clock::time_point due);

// The deadline of a sleep passed: fire, or sleep again when restarted meanwhile.
void wake(const std::shared_ptr<IdleTimer::State>& st) {
  std::function<void()> fire;
  Clock::time_point due;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->done) return;
    due = st->due;
    if (Clock::now() >= due) {
      st->done = true;
      fire = std::move(st->onIdle);
    }
  }
  if (fire) {
    fire();
    return;
  }
  arm(st, due);
}

void arm(const std::shared_ptr<IdleTimer::State>& st, Clock::time_point due) {
  auto [sleep, end] = base::WithDeadline(base::Background(), due);
  std::weak_ptr<IdleTimer::State> weak = st;
  // Runs at once, here, when the due time has already come.
  base::CancelRegistration reg = sleep.OnCancel([weak] {
    if (auto s = weak.lock()) wake(s);
  });
  base::CancelRegistration oldWake;
  std::function<void()> oldEnd;
  {
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->done) {
      oldWake = std::move(reg);
      oldEnd = std::move(end);
    } else {
      oldWake = std::exchange(st->wake, std::move(reg));
      oldEnd = std::exchange(st->endSleep, std::move(end));
    }
  }
  oldWake.Stop();
  if (oldEnd) oldEnd();
}

}  // namespace

IdleTimer::IdleTimer(std::chrono::milliseconds limit, std::function<void()> onIdle)
    : st_(std::make_shared<State>()) {
  st_->limit = limit;
  st_->onIdle = std::move(onIdle);
  st_->due = Clock::now() + limit;
  arm(st_, st_->due);
}

IdleTimer::~IdleTimer() { Stop(); }

void IdleTimer::Restart() {
  std::lock_guard<std::mutex> lock(st_->mu);
  if (!st_->done) st_->due = Clock::now() + st_->limit;
}

void IdleTimer::Stop() {
  base::CancelRegistration wakeReg;
  std::function<void()> end;
  std::function<void()> dropped;
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->done = true;
    wakeReg = std::move(st_->wake);
    end = std::move(st_->endSleep);
    dropped = std::move(st_->onIdle);
  }
  wakeReg.Stop();
  if (end) end();
}

}  // namespace corvantix::mcp
