// A zero character inside a path or a command: the system would read the
// text only up to it and act on another file or command, so every built-in
// tool that takes one refuses it, and nothing on disk changes.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "corvantix/builtin/background.h"
#include "corvantix/toolkit/create_toolkit.h"
#include "corvantix/toolkit/toolkit_sources.h"
#include "tests/common/files.h"
#include "tests/corvantix/builtin/base_folders.h"

namespace corvantix {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr const char* kNotebook = R"({"cells":[{"cell_type":"code","id":"a","source":["x"],"metadata":{},)"
                                  R"("outputs":[],"execution_count":null}],"metadata":{},"nbformat":4,"nbformat_minor":5})";

class ZeroCharacter : public BaseFolders {
 protected:
  void SetUp() override {
    BaseFolders::SetUp();
    Put(base_ + "/f.txt", "keep\n");
    Put(base_ + "/nb.ipynb", kNotebook);
    fs::create_directories(base_ + "/sub");
  }
  // A toolkit with all fourteen built-in tools for the base folder.
  std::shared_ptr<Toolkit> Kit(bool confine) {
    BuiltinsConfig c;
    c.BaseDir = base_;
    c.ConfineToBaseDir = confine;
    c.Shell = {"sh", "-c"};
    c.Background = bg_;
    c.NotebookEdit = true;
    c.WebSearch = [](const base::Context&, const std::string&, int) {
      return base::Result<std::vector<WebSearchResult>>(std::vector<WebSearchResult>{});
    };
    ToolkitOptions o;
    o.Builtins = c;
    auto tk = CreateToolkit(base::Background(), o);
    EXPECT_TRUE(tk.ok()) << tk.error().message();
    return tk.ok() ? *tk : nullptr;
  }
  // Every file below the base with its content.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(base_)) {
      if (e.is_regular_file()) out[fs::relative(e.path(), base_).string()] = vendara_test::readFile(e.path().string());
    }
    return out;
  }
  std::shared_ptr<BackgroundShells> bg_ = std::make_shared<BackgroundShells>();
};

TEST_F(ZeroCharacter, EveryToolRefusesItInAPathOrCommand) {
  struct Case {
    const char* tool;
    base::Json args;
    std::string out;  // the whole error text
  };
  const std::string nul = "nul\0name.txt"s;
  const std::vector<Case> cases = {
      {"bash", {{"command", "touch made\0x"s}}, R"(bash: command "touch made\x00x" holds a zero character)"},
      {"bash", {{"command", "touch made"}, {"workdir", "sub\0x"s}}, R"(bash: path "sub\x00x" holds a zero character)"},
      {"bash", {{"command", "touch made\0x"s}, {"run_in_background", true}},
       R"(bash: command "touch made\x00x" holds a zero character)"},
      {"read", {{"path", "f.txt\0x"s}}, R"(read: path "f.txt\x00x" holds a zero character)"},
      {"write", {{"path", nul}, {"content", "x"}}, R"(write: path "nul\x00name.txt" holds a zero character)"},
      {"edit", {{"path", "f.txt\0x"s}, {"oldString", "keep"}, {"newString", "gone"}},
       R"(edit: path "f.txt\x00x" holds a zero character)"},
      {"grep", {{"pattern", "keep"}, {"path", "f.txt\0x"s}}, R"(grep: path "f.txt\x00x" holds a zero character)"},
      {"glob", {{"pattern", "*"}, {"path", "sub\0x"s}}, R"(glob: path "sub\x00x" holds a zero character)"},
      {"apply_patch", {{"patchText", "*** Begin Patch\n*** Add File: made\0x\n+x\n*** End Patch"s}},
       R"(apply_patch: path "made\x00x" holds a zero character)"},
      {"notebook_edit", {{"path", "nb.ipynb\0x"s}, {"new_source", "y"}, {"cell_id", "a"}},
       R"(notebook_edit: path "nb.ipynb\x00x" holds a zero character)"},
  };
  // The tools that take no path and no command; every other tool of the
  // set has a row above.
  const std::set<std::string> noPath = {"webfetch", "question", "todowrite", "bash_output", "kill_shell", "websearch"};

  const auto before = Files();
  for (bool confine : {false, true}) {
    SCOPED_TRACE(confine ? "confined" : "not confined");
    auto tk = Kit(confine);
    ASSERT_NE(tk, nullptr);
    std::set<std::string> covered;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.args.dump(-1, ' ', false, base::Json::error_handler_t::replace));
      covered.insert(c.tool);
      auto r = tk->Execute(std::nullopt, c.tool, c.args);
      ASSERT_TRUE(r.ok());
      EXPECT_TRUE(r->IsError);
      EXPECT_EQ(r->Output, c.out);
      EXPECT_TRUE(r->Metadata.is_null()) << r->Metadata.dump();
    }
    EXPECT_TRUE(bg_->List().empty());  // no background shell was started
    // Nothing was made, changed or run (a "touch made" never happened).
    EXPECT_EQ(Files(), before);
    for (const Tool& t : tk->Tools()) {
      if (covered.count(t.Name)) continue;
      EXPECT_EQ(noPath.count(t.Name), 1u) << t.Name << " takes a path or command and has no row";
      for (const char* key : {"path", "command", "workdir", "patchText"}) {
        EXPECT_FALSE(t.InputSchema["properties"].contains(key)) << t.Name << " has " << key;
      }
    }
    EXPECT_EQ(covered.size() + noPath.size(), tk->Tools().size());
  }
}

}  // namespace
}  // namespace corvantix
