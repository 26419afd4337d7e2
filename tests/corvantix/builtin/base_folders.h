// What the built-in tool tests stand on: a base folder with a second folder
// beside it (the "outside" that confinement must keep the tools out of),
// both in one temporary folder removed after the test, and a file writer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/common/temp_dir.h"

namespace corvantix {

// Writes `data` as the file `p`, making its folders.
inline void Put(const std::filesystem::path& p, const std::string& data = "x") {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Folders base_ and outside_ side by side, made before each test.
class BaseFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = (root_.path() / "base").string();
    outside_ = (root_.path() / "outside").string();
    std::filesystem::create_directories(base_);
    std::filesystem::create_directories(outside_);
  }
  vendara_test::TempDir root_;  // holds both folders
  std::string base_, outside_;  // the base folder and one beside it
};

}  // namespace corvantix
