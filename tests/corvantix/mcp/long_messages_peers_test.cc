// Answers of any length up to the message cap (16 MiB), against real peers
// through the loader and the imported tools: the TypeScript SDK's server
// over streamable HTTP and over HTTP+SSE (older revisions) and the scripted
// 2026 peer answering with an event stream, each answer one event of 300 KB,
// 2 MB or 15 MB, and a normal call on the same connection after each; an
// answer of 17 MB fails its own call clearly and the connection goes on.
// Over stdio, a 17 MB answer on an older server fails its own call clearly
// and the next call works; on a 2026 server lines have no length limit, so
// it arrives.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "corvantix/mcp/load.h"
#include "tests/corvantix/mcp/load_peers.h"
#include "tests/corvantix/mcp/mcp26_peer.h"

namespace corvantix::mcp {
namespace {

using base::Json;

// Far above any wait a loaded machine makes; the calls end long before.
constexpr int kLimitMs = 120000;

Json echo(const std::string& text, size_t pad) { return Json{{"text", text}, {"pad", pad}}; }

// Loads `servers` and expects each to be connected.
std::shared_ptr<McpSource> load(const Json& servers) {
  McpLoadOptions o;
  auto src = corvantix::mcp::LoadMcpWithOptions(base::Background(), McpBytes{base::Marshal(Json{{"mcpServers", servers}})}, o);
  EXPECT_TRUE(src.ok()) << src.error().message();
  if (!src.ok()) return nullptr;
  for (const auto& [name, status] : (*src)->Status) EXPECT_EQ(status, "connected") << name;
  return *src;
}

TEST(LongMessages, EventsUpToTheCapArriveOnEveryHttpTransportAndTheConnectionGoesOn) {
  if (!test::haveNodePeers()) GTEST_SKIP() << "node or the npm test peers are missing";
  test::ListeningPeer streamable = test::startListeningPeer(test::sdkServer("http"));
  test::ListeningPeer sse = test::startListeningPeer(test::sdkServer("sse"));
  test::HttpPeer v26("sse");  // every answer is an event stream
  auto src = load(Json{{"streamable", {{"url", streamable.url()}, {"timeout", kLimitMs}}},
                       {"sse", {{"url", sse.url("/sse")}, {"timeout", kLimitMs}}},
                       {"v26", {{"url", v26.url()}, {"timeout", kLimitMs}}}});
  ASSERT_NE(src, nullptr);
  struct Way {
    const char* server;
    const char* prefix;  // what the peer's echo puts first
    const char* over;    // how an answer over the cap fails
  };
  for (const Way& w : {Way{"streamable", "echo: ", "answer over 16777216 bytes"},
                       Way{"sse", "echo: ", "answer over 16777216 bytes"},
                       Way{"v26", "", "event stream: line over 16777216 bytes"}}) {
    std::string tool = std::string(w.server) + "_echo";
    // One over the cap fails its own call, and the connection goes on.
    ToolResult over = test::callTool(src->Tools, tool, echo("long", size_t{17} << 20));
    EXPECT_TRUE(over.IsError) << w.server;
    EXPECT_NE(over.Output.find(w.over), std::string::npos) << over.Output.substr(0, 300);
    for (size_t size : {size_t{300} << 10, size_t{2} << 20, size_t{15} << 20}) {
      SCOPED_TRACE(std::string(w.server) + " " + std::to_string(size));
      ToolResult big = test::callTool(src->Tools, tool, echo("long", size));
      ASSERT_FALSE(big.IsError) << big.Output.substr(0, 300);
      EXPECT_EQ(big.Output.size(), std::string(w.prefix).size() + 4 + size);
      EXPECT_EQ(big.Output.substr(0, std::string(w.prefix).size() + 5), std::string(w.prefix) + "longx");
      ToolResult after = test::callTool(src->Tools, tool, echo("after", 0));
      EXPECT_FALSE(after.IsError) << after.Output;
      EXPECT_EQ(after.Output, std::string(w.prefix) + "after");
    }
  }
  src->close();
}

TEST(LongMessages, OverStdioAnOlderAnswerOverTheCapFailsAloneAndA2026OneArrives) {
  if (!test::haveNodePeers()) GTEST_SKIP() << "node or the npm test peers are missing";
  Json v26 = {"/usr/bin/python3", test::kPeer, "--stdio", "ok"};
  auto src = load(Json{{"old", {{"command", test::sdkServer("stdio")}, {"timeout", kLimitMs}}},
                       {"v26", {{"command", v26}, {"timeout", kLimitMs}}}});
  ASSERT_NE(src, nullptr);
  const size_t over = size_t{17} << 20;

  ToolResult failed = test::callTool(src->Tools, "old_echo", echo("long", over));
  EXPECT_TRUE(failed.IsError);
  EXPECT_NE(failed.Output.find("answer over 16777216 bytes"), std::string::npos) << failed.Output.substr(0, 300);
  for (int i = 0; i < 2; ++i) {
    ToolResult after = test::callTool(src->Tools, "old_echo", echo("after", 0));
    EXPECT_FALSE(after.IsError) << after.Output;
    EXPECT_EQ(after.Output, "echo: after");
  }
  EXPECT_EQ(src->Status.at("old"), "connected");

  ToolResult whole = test::callTool(src->Tools, "v26_echo", echo("long", over));
  ASSERT_FALSE(whole.IsError) << whole.Output.substr(0, 300);
  EXPECT_EQ(whole.Output.size(), 4 + over);
  ToolResult after = test::callTool(src->Tools, "v26_echo", echo("after", 0));
  EXPECT_FALSE(after.IsError) << after.Output;
  EXPECT_EQ(after.Output, "after");
  src->close();
}

}  // namespace
}  // namespace corvantix::mcp
