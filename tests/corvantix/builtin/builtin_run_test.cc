// A model run against the scripted server that reads, edits and runs a
// command in a fixture folder through the built-in tools of a toolkit.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "corvantix/client.h"
#include "corvantix/toolkit/create_toolkit.h"
#include "tests/common/files.h"
#include "tests/common/temp_dir.h"
#include "tests/corvantix/builtin/model_run.h"
#include "tools/openai_stub/stub.h"

namespace corvantix {
namespace {

using openai_stub::OpenAIStub;
using openai_stub::StubAnswer;

// Drives a whole model run in which the stub server plays the model and the tools work on a real
// folder. The answers are queued before the run and used up in order, one for each request, so the
// four tool calls and the closing text make five requests. The steps depend on each other: bash
// prints the new greeting because the edit before it changed the script on disk. The results are
// checked in the tool calls, in the file and in the last request the stub received.
TEST(BuiltinRun, ReadEditBashEndToEnd) {
  vendara_test::TempDir dir;
  std::string base = dir.path().string();
  std::filesystem::create_directories(dir.path() / "src");
  std::ofstream(dir.path() / "src" / "greet.sh") << "#!/bin/sh\necho hello world\n";

  OpenAIStub stub;
  ASSERT_FALSE(stub.Start());
  stub.Push(StubAnswer::ToolCalls({{"c1", "read", R"({"path":"src/greet.sh"})"}}));
  stub.Push(StubAnswer::ToolCalls(
      {{"c2", "edit", R"({"path":"src/greet.sh","oldString":"hello world","newString":"hello shop"})"}}));
  stub.Push(StubAnswer::ToolCalls({{"c3", "bash", R"({"command":"sh src/greet.sh"})"}}));
  // This path leaves the base folder, so the tool refuses it. The refusal goes back to the model
  // as a tool result and does not end the run, which is why the next answer is still used.
  stub.Push(StubAnswer::ToolCalls({{"c4", "read", R"({"path":"../escape.txt"})"}}));
  stub.Push(StubAnswer::Chat("done"));

  auto [res, err] = builtintest::runConfined(stub, base, "change the greeting");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Text, "done");
  // The closing text answer adds no entry, so the count equals the scripted tool calls.
  ASSERT_EQ(res.ToolCalls.size(), 4u);

  EXPECT_EQ(res.ToolCalls[0].Name, "read");
  EXPECT_EQ(res.ToolCalls[0].Output, "#!/bin/sh\necho hello world\n");

  const ToolCall& edit = res.ToolCalls[1];
  EXPECT_FALSE(edit.IsError) << edit.Output;
  EXPECT_EQ(edit.Output, "Edited src/greet.sh (1 replacement)");
  EXPECT_EQ(edit.Metadata["replacements"], 1);
  EXPECT_EQ(edit.Metadata["files"],
            base::Json::array({{{"path", "src/greet.sh"}, {"status", "modified"}, {"additions", 1}, {"deletions", 1}}}));
  // The file has two lines, so the hunk covers all of it, with the unchanged first line as context
  // and one line out and one in, matching the counts in files.
  EXPECT_EQ(edit.Metadata["diff"],
            "--- a/src/greet.sh\n+++ b/src/greet.sh\n@@ -1,2 +1,2 @@\n #!/bin/sh\n-echo hello world\n+echo hello shop\n");

  const ToolCall& bash = res.ToolCalls[2];
  EXPECT_FALSE(bash.IsError) << bash.Output;
  EXPECT_EQ(bash.Output, "hello shop\n");
  EXPECT_EQ(bash.Metadata["exitCode"], 0);
  // The label joins the program and its arguments with a space, so this check needs bash to be the
  // shell in use.
  EXPECT_EQ(bash.Metadata["shell"], "bash -c");

  EXPECT_TRUE(res.ToolCalls[3].IsError);
  EXPECT_EQ(res.ToolCalls[3].Output, "read: ../escape.txt resolves outside baseDir " + base);

  EXPECT_EQ(vendara_test::readFile(base + "/src/greet.sh"), "#!/bin/sh\necho hello shop\n");
  // The model saw the tool outputs in its later requests.
  std::string last = stub.Requests().back().Body;
  // The request body is JSON text, where a newline is written as a backslash and an n, so the
  // search looks for those two characters.
  EXPECT_NE(last.find("hello shop\\n"), std::string::npos);
  EXPECT_NE(last.find("Edited src/greet.sh (1 replacement)"), std::string::npos);
}

}  // namespace
}  // namespace corvantix
