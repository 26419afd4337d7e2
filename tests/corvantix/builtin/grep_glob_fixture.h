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
#include "tests/corvantix/builtin/base_folders.h"

namespace corvantix {

// Folders base_ and outside_ side by side; tool_ is the set's tool at
// `index`, confined to base_ until Use says otherwise.
class SearchToolTest : public BaseFolders {
 protected:
  explicit SearchToolTest(size_t index) : index_(index) {}
  void SetUp() override {
    BaseFolders::SetUp();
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
  Tool tool_;                      // the tool under test
};

}  // namespace corvantix
