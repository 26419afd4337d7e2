// Threads: the owner of a component's background threads.
//
// Every thread a component runs beside its callers is started through one
// of these, so none outlives the component. Each thread gets a context that
// is cancelled when the owner stops (and, with Go(parent, fn), when that
// parent is done); Stop cancels them all and joins them; destroying the
// owner stops it. A thread that ends by itself is joined by the owner's next
// Go, Reap or Stop, so one thread per unit of work does not pile up.
//
//   base::Threads threads_{"vd-reader"};           // declared last: stopped first
//   threads_.Go(ctx, [self = shared_from_this()](const base::Context& c) {
//     while (!c.Done()) self->ReadOne(c);
//   });
//   ...
//   threads_.Stop();                                // cancels and joins
//
// Rules for users:
//  - A thread holds shared_ptrs to what it uses (or only what outlives the
//    owner), never a raw pointer to something destroyed before the owner.
//  - Declare the owner after the members its threads touch, so that the
//    destructor stops the threads while those members still exist.
//  - To end one thread of many (a background shell, a task), give it a
//    parent context of its own and cancel that parent.
//  - Blocking calls in a thread must end when its context is cancelled
//    (Context::Sleep, an HTTP call or child process under the context, or an
//    OnCancel that closes what the thread waits on); Stop waits for them.
//
// After Stop, Go refuses to start ("<name>: stopped"). Stop called from one
// of the owner's own threads (its last holder letting go of the component)
// cancels and joins every other thread; the calling thread cannot wait for
// itself, so it is released and ends as soon as it returns.
//
// Threads are named `name` (at most 15 bytes are kept, a system limit), as
// shown in /proc/<pid>/task/*/comm, so tests and debuggers can find them.
//
// Thread-safety: every operation may be called from any thread, also from
// the owner's own threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace base {

// The body of a background thread; its context ends when it should stop.
using ThreadFunc = std::function<void(const Context& ctx)>;

// Owns background threads: starts, cancels, reaps and joins them.
class Threads {
 public:
  // An owner whose threads are named `name`.
  explicit Threads(std::string name);
  // Stops: cancels every thread and joins it.
  ~Threads();
  Threads(const Threads&) = delete;
  Threads& operator=(const Threads&) = delete;

  // Starts `fn` on a new thread with a context cancelled by Cancel or Stop;
  // an error after Stop or when the system refuses a thread.
  Error Go(ThreadFunc fn);
  // As Go(fn), and the context also ends when `parent` is done.
  Error Go(const Context& parent, ThreadFunc fn);
  // Go for a function that can only be moved (one holding a unique_ptr).
  template <typename F>
    requires(!std::is_copy_constructible_v<std::decay_t<F>>)
  Error Go(const Context& parent, F&& fn) {
    auto held = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
    return Go(parent, ThreadFunc([held](const Context& ctx) { (*held)(ctx); }));
  }
  template <typename F>
    requires(!std::is_copy_constructible_v<std::decay_t<F>>)
  Error Go(F&& fn) {
    return Go(Background(), std::forward<F>(fn));
  }

  // Cancels the contexts of the threads running now (threads started later
  // are not affected); does not wait.
  void Cancel();
  // Refuses new threads, cancels every running one and waits until all
  // have ended. Idempotent.
  void Stop();
  // Joins the threads that have ended by themselves; never blocks on one
  // still running.
  void Reap();
  // The threads started and not yet back from their function.
  size_t Running() const;
  // The name given to the threads.
  const std::string& Name() const { return name_; }

 private:
  struct State;
  std::string name_;              // thread name, as given
  std::shared_ptr<State> state_;  // shared with every thread
};

}  // namespace base
