// The MCP client's own costs, without a server process: reading a
// configuration document, one imported tool call through an in-process
// session (context, idle timer, token, result mapping), and the price of
// the progress notifications that keep a call alive.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/os/env.h"
#include "corvantix/mcp/config.h"
#include "corvantix/mcp/convert.h"
#include "corvantix/mcp/progress.h"
#include "tests/corvantix/mcp/fake_session.h"

namespace {

using corvantix::mcp::CallToolParams;
using corvantix::mcp::CallToolResult;

void BM_ParseHostConfig(benchmark::State& state) {
  std::string text =
      base::Env::Default()->ReadFile(VENDARA_SOURCE_DIR "/tests/corvantix/mcp/hosts/cursor_mcp.json").value_or("");
  for (auto _ : state) {
    auto cfg = corvantix::mcp::ParseMcpConfig(corvantix::McpBytes{text});
    benchmark::DoNotOptimize(cfg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseHostConfig);

// One call whose server reports `range(0)` progress notifications first.
void BM_ToolCall(benchmark::State& state) {
  auto session = std::make_shared<corvantix::mcp::testing::FakeSession>();
  auto router = corvantix::mcp::newProgressRouter(*session);
  const int64_t reports = state.range(0);
  session->OnCall([router, reports](const base::Context&, const CallToolParams& p) -> base::Result<CallToolResult> {
    for (int64_t i = 0; i < reports; i++) {
      router->route({"notifications/progress", base::Json{{"progressToken", p.Meta["progressToken"]}, {"progress", i}}});
    }
    CallToolResult r;
    corvantix::mcp::Content c;
    c.Type = corvantix::mcp::kContentText;
    c.Text = "done";
    r.Content.push_back(c);
    return r;
  });
  corvantix::mcp::McpTool t;
  t.Name = "work";
  corvantix::Tool tool = corvantix::mcp::convertTool("bench", session, std::chrono::milliseconds(30000), router, t);
  const base::Json args = base::Json{{"n", 1}};
  for (auto _ : state) {
    auto r = tool.Execute(args, nullptr);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ToolCall)->Arg(0)->Arg(100);

}  // namespace
