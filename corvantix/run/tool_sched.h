// The per-turn scheduler of tool calls.
//
// Calls are handed out in the model's order. A call that is safe to run
// beside others runs on a thread of its own while holding one of `bound`
// slots (handing it out waits while all slots are taken); any other call
// first waits for every call started so far and then runs alone on the
// caller's thread, so no later call starts before it ends. `Wait` returns
// once every call has finished. With a bound of 1 every call runs alone, in
// order.
//
// `runTool`, `runToolDirect`, `emitTool`, `maxToolConcurrency` and
// `callSafe` of clientCore (internal/client_core.h, defined in tool_sched.cc)
// are the other pieces a run loop uses for one call.
//
// Thread-safety: one scheduler per turn, driven by one thread (Go, Wait);
// the call bodies run on their own threads and must only touch their own
// slots. The destructor waits for every started call.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvantix {

class toolSched {
 public:
  // A scheduler allowing `bound` safe calls at once (at least 1).
  explicit toolSched(int bound);
  ~toolSched();
  toolSched(const toolSched&) = delete;
  toolSched& operator=(const toolSched&) = delete;

  // Starts (safe) or runs (unsafe) one call body.
  void Go(bool safe, std::function<void()> body);
  // Waits until every call handed out has finished.
  void Wait();

 private:
  void waitIdle(std::unique_lock<std::mutex>& lock);

  int cap;                           // the slot bound
  std::mutex mu;                     // guards held and running
  std::condition_variable cv;        // a slot freed or a call finished
  int held = 0;                      // slots taken (sem's tokens)
  int running = 0;                   // calls on their own threads (the wait group)
  std::vector<std::thread> threads;  // threads started, joined by Wait
};

// The bound a client uses: `configured` when above 0; otherwise
// CORVANTIX_MAX_TOOL_CONCURRENCY when its whole value is a decimal integer
// above 0; otherwise 10.
int toolConcurrencyBound(int configured);

}  // namespace corvantix
