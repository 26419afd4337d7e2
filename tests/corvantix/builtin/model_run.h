// A model run over the built-in tools, for the end-to-end tests: the tools
// confined to one base folder, a client of the scripted stub, one Run.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "corvantix/client.h"
#include "corvantix/toolkit.h"
#include "tests/corvantix/run/run_test_util.h"
#include "tools/openai_stub/stub.h"

namespace corvantix::builtintest {

// Runs `prompt` against the stub's queued answers with the built-in tools
// confined to `base`; a toolkit that cannot be made fails the test and
// gives an empty outcome with the error.
inline Client::RunOutcome runConfined(const openai_stub::OpenAIStub& stub, const std::string& base,
                                      const std::string& prompt) {
  ToolkitOptions to;
  to.Builtins = base::Json{{"baseDir", base}, {"confineToBaseDir", true}};
  auto tk = CreateToolkit(base::Background(), to);
  if (!tk.ok()) {
    ADD_FAILURE() << tk.error().message();
    return {RunResult{}, tk.error()};
  }
  auto c = CreateClient(runtest::stubOptions(stub));
  return c->Run(base::Background(), prompt, tk->get());
}

}  // namespace corvantix::builtintest
