// The process's peak resident memory, for tests that bound what a piece of
// work holds at once: reset the peak, do the work, read the rise.
//
//   vendara_test::ResetPeak();
//   const long before = vendara_test::PeakKiB();
//   ... work ...
//   EXPECT_LT(vendara_test::PeakKiB() - before, 64 * 1024);
#pragma once

#include <malloc.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace vendara_test {

// The peak resident memory in KiB since the last ResetPeak (VmHWM); -1
// when it cannot be read.
inline long PeakKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Starts the peak again from what is resident now, once the heap has handed
// back the memory it holds free, so that work cannot hide in pages left
// resident by what ran before (an encoder making the test's files).
inline void ResetPeak() {
  malloc_trim(0);
  std::ofstream reset("/proc/self/clear_refs");
  reset << "5";
}

}  // namespace vendara_test
