// The threads of this process by name, read from /proc/self/task/*/comm
// (the names base::Threads gives its threads), so a test can tell that a
// component left none of its threads behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace testing_threads {

// How many threads of this process are named `name` now.
inline int threadsNamed(const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(task.path() / "comm");
    std::string comm;
    if (std::getline(f, comm) && comm == name) n++;
  }
  return n;
}

// Waits up to `timeout` until exactly `want` threads are named `name`;
// true when they are.
inline bool waitThreadsNamed(const std::string& name, int want,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (threadsNamed(name) == want) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace testing_threads
