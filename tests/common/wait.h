// Waiting in tests for a state another thread or process brings about, with
// a deadline so a fault fails the test instead of hanging it. Needs no test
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

}  // namespace vendara_test
