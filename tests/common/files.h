// Reading a file whole in tests, for checks on what a program wrote. Needs no
// test framework; safe from any thread.
#pragma once

#include <string>

#include "base/os/env.h"

namespace vendara_test {

// The bytes of the file at `path`; empty when it is missing or unreadable.
// Reads through Env, whose errors are values: a /proc file of a process
// that ends mid-read is "" rather than an exception (a stream's read
// error throws).
inline std::string readFile(const std::string& path) {
  return base::Env::Default()->ReadFile(path).value_or("");
}

}  // namespace vendara_test
