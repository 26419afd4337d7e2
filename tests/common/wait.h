// Waiting in tests for a state another thread or process brings about, with
// a deadline so a fault fails the test instead of hanging it (or, with
// `until`, for a state the test itself makes sure comes). Needs no test
// framework; safe from any thread (it only calls the predicate).
#pragma once

#include <chrono>
#include <thread>

namespace vendara_test {

// Checks `pred` every `every` until it holds or `limit` has passed; whether
// it held, checked once more at the deadline.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds every = std::chrono::milliseconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

// Spins (yielding) until `pred` holds, with no deadline: for a state that
// comes however loaded the machine is, because the test itself sees to it
// (a predicate that also holds once the fault under test shows).
template <typename Pred>
void until(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

}  // namespace vendara_test
