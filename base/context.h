// Context: cancellation, deadline and request-scoped values, passed by value.
//
// A Context is a cheap handle. `Background()` is never cancelled. Derived
// contexts are cancelled when their parent is, when their cancel function is
// called, or when their deadline passes (a process-wide timer thread fires
// deadlines, so callbacks registered with `OnCancel` also run on time).
//
//   auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(5));
//   base::CancelRegistration stop = ctx.OnCancel([&] { child.Kill(); });
//   if (base::Error e = ctx.Sleep(std::chrono::milliseconds(300))) return e;
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace base {

// The error of a context cancelled by its cancel function: "context canceled".
const Error& Canceled();
// The error of a context whose deadline passed: "context deadline exceeded".
const Error& DeadlineExceeded();

namespace internal {
struct CancelState;
struct ValueNode;
}  // namespace internal

// Unregisters an OnCancel callback when destroyed (unless it already ran).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  ~CancelRegistration() { Stop(); }
  // Unregisters the callback; true when it had not run yet.
  bool Stop();

 private:
  friend class Context;
  std::weak_ptr<internal::CancelState> state_;  // where the callback lives
  uint64_t id_ = 0;                             // its key there; 0 = none
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context.
  Context() = default;

  // True once cancelled or past its deadline.
  bool Done() const;
  // Canceled(), DeadlineExceeded() or, while not done, the empty error.
  Error Err() const;
  // The deadline, when one is set here or on an ancestor.
  std::optional<Clock::time_point> Deadline() const;
  // The value stored under `key` by WithValue here or on an ancestor.
  const std::any* Value(std::string_view key) const;

  // Waits `d` or until the context is done; returns Err() (empty when the
  // whole time passed).
  Error Sleep(Clock::duration d) const;
  // Waits until the context is done or `tp` has come; true when done.
  bool WaitUntil(Clock::time_point tp) const;
  // Waits until the context is done (forever for Background()).
  void Wait() const;

  // Runs `fn` once when the context is done: at once on this thread when it
  // already is, otherwise on the thread that cancels it. Keep the returned
  // registration alive as long as `fn` may run.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancelCause(const Context&, std::optional<Clock::time_point>);
  friend Context WithValue(const Context& parent, std::string key, std::any value);
  std::shared_ptr<internal::CancelState> cancel_;  // null for Background
  std::shared_ptr<const internal::ValueNode> values_;  // innermost value
};

// The context that is never cancelled.
inline Context Background() { return Context(); }

// A child context and the function that cancels it (idempotent; call it when
// done with the child to release its resources).
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
// A child that is cancelled at `deadline` (or its parent's, if earlier).
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                       Context::Clock::time_point deadline);
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                      Context::Clock::duration timeout);
// A child carrying `value` under `key`; cancelled with its parent.
Context WithValue(const Context& parent, std::string key, std::any value);

// Internal helper shared by WithCancel and WithDeadline.
std::pair<Context, std::function<void()>> WithCancelCause(const Context& parent,
                                                          std::optional<Context::Clock::time_point> deadline);

}  // namespace base
