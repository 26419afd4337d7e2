// Interrupt and terminate signals, waited for on a thread of their own.
//
// SIGINT and SIGTERM must be blocked in every thread, or the kernel delivers
// them to a thread that does not block them and the default action ends the
// process. So call BlockShutdownSignals() first thing in main, before any
// thread exists (threads inherit the mask); child processes get a clear mask
// again (base/os/process.h).
//
//   base::BlockShutdownSignals();
//   auto waiter = base::SignalWaiter::Start([&](int) { shutdown(); std::exit(0); });
//
// The callback runs once, on the waiter's thread, for the first signal;
// signals that come while it runs or later are taken and dropped.
//
// Thread-safety: Ctx() may be read from any thread; destroy the waiter from
// a thread other than its own (not from inside the callback).
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace base {

// Blocks SIGINT and SIGTERM in the calling thread and so in every thread it
// starts from now on.
void BlockShutdownSignals();

// Waits for SIGINT or SIGTERM.
class SignalWaiter {
 public:
  // Blocks the two signals in the calling thread and starts the waiter.
  // `fn` (may be empty) gets the signal number of the first signal.
  static Result<std::unique_ptr<SignalWaiter>> Start(std::function<void(int)> fn);
  ~SignalWaiter();
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  // Cancelled when the first signal has come (before the callback runs), and
  // when the waiter is destroyed.
  const Context& Ctx() const { return ctx_; }

 private:
  SignalWaiter() = default;
  void Loop();
  std::function<void(int)> fn_;
  Context ctx_;
  std::function<void()> cancel_;
  int sigfd_ = -1;   // signalfd for SIGINT and SIGTERM
  int stopfd_ = -1;  // eventfd that ends the loop
  std::thread thread_;
};

}  // namespace base
