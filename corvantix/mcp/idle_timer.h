// An idle timer: fires once when it has not been restarted for its whole
// limit. A tool call keeps one while it waits for the server, and every
// progress notification restarts it.
//
// It runs on the process's deadline timer (no thread of its own), and a
// restart only moves the due time: the timer looks at it when it wakes and
// sleeps again when the due time has moved on, so frequent progress costs
// nothing but a store.
//
// Thread-safety: Restart and Stop may be called from any thread; the
// callback runs once, on the deadline timer's thread (or on the thread that
// made the timer, when the limit is already over by then).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace corvantix::mcp {

class IdleTimer {
 public:
  // Starts the timer: `onIdle` runs once `limit` has passed without a restart.
  IdleTimer(std::chrono::milliseconds limit, std::function<void()> onIdle);
  // Stops it.
  ~IdleTimer();
  IdleTimer(const IdleTimer&) = delete;
  IdleTimer& operator=(const IdleTimer&) = delete;

  // The whole limit again from now; nothing once stopped or fired.
  void Restart();
  // The callback will not start after this returns (one already running
  // finishes on its own thread). Idempotent.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> st_;  // shared with the deadline timer's callback
};

}  // namespace corvantix::mcp
