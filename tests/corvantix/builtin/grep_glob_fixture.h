// The fixture of the grep and glob tool tests: a base folder with a folder
// beside it, and calls of one tool of a built-in set made for that base.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "corvantix/builtin/builtin.h"
#include "tests/common/temp_dir.h"

namespace corvantix {

// Writes `data` as the file `p`, making its folders.
inline void Put(const std::filesystem::path& p, const std::string& data = "x") {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Folders base_ and outside_ side by side; tool_ is the set's tool at
// `index`, confined to base_ until Use says otherwise.
class SearchToolTest : public ::testing::Test {
 protected:
  explicit SearchToolTest(size_t index) : index_(index) {}
  void SetUp() override {
    base_ = (root_.path() / "base").string();
    outside_ = (root_.path() / "outside").string();
    std::filesystem::create_directories(base_);
    std::filesystem::create_directories(outside_);
    Use(true);
  }
  // Makes tool_ anew, with or without confinement.
  void Use(bool confine) {
    tool_ = BuiltinTools(base::Json{{"baseDir", base_}, {"confineToBaseDir", confine}, {"shell", {"sh", "-c"}}})[index_];
  }
  // One call; a tool never fails with an error value.
  ToolResult Call(base::Json args) {
    auto r = tool_.Execute(args, nullptr);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : ToolResult{};
  }
  // The output lines of a call that must succeed.
  std::vector<std::string> Lines(base::Json args) {
    ToolResult r = Call(std::move(args));
    EXPECT_FALSE(r.IsError) << r.Output;
    if (r.Output.empty()) return {};
    return base::Split(r.Output, "\n");
  }
  const size_t index_;             // the tool's place in the set
  vendara_test::TempDir root_;     // holds both folders
  std::string base_, outside_;     // the base folder and one beside it
  Tool tool_;                      // the tool under test
};

}  // namespace corvantix
