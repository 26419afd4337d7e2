// Reading a file whole in tests, for checks on what a program wrote. Needs no
// test framework; safe from any thread.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace vendara_test {

// The bytes of the file at `path`; empty when it is missing or unreadable.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vendara_test
