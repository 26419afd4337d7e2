// Loading MCP servers against real peers: servers on the official MCP
// TypeScript SDK over stdio, streamable HTTP (stateful and stateless) and
// HTTP+SSE, and scripted servers that misbehave.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/os/process.h"
#include "corvantix/mcp/load.h"
#include "corvantix/mcp/resource_tools.h"
#include "corvantix/toolkit/create_toolkit.h"
#include "tests/common/free_port.h"
#include "tests/common/wait.h"
#include "tests/corvantix/mcp/load_peers.h"

namespace corvantix::mcp {
namespace {

namespace fs = std::filesystem;
using base::Json;
using Clock = std::chrono::steady_clock;

using test::haveNodePeers;
using test::kPeers;
using test::processGone;
using test::sdkServer;
using HttpPeer = test::ListeningPeer;

// The mode picks the misbehaviour. The plain modes run as listening HTTP peers started by the
// test, while the ones with a "stdio-" prefix go into a local server's command, so that the loader
// starts them itself.
std::vector<std::string> badServer(const std::string& mode) {
  return {"/usr/bin/python3", (kPeers / "mcp_bad_server.py").string(), mode};
}

HttpPeer startHttpPeer(std::vector<std::string> argv) { return test::startListeningPeer(std::move(argv)); }

// A command alone makes the entry a local server; no "type" is given. The timeout is in
// milliseconds, 10 s unless a test needs a shorter or longer one.
Json localServer(const std::vector<std::string>& argv, int timeoutMs = 10000) {
  return Json{{"command", argv}, {"timeout", timeoutMs}};
}
Json remoteServer(const std::string& url, int timeoutMs = 10000) { return Json{{"url", url}, {"timeout", timeoutMs}}; }

using test::findTool;

// Only the progress checks pass a time limit; the other calls leave it at 0.
ToolResult call(const std::vector<Tool>& tools, const std::string& name, const Json& args, int64_t timeoutMs = 0) {
  return test::callTool(tools, name, args, timeoutMs);
}

// Stands in for the person who answers an elicitation. Ok holds only for an input request with the
// exact prompt of the peer's ask tool, so a request that arrives with another kind or a changed
// prompt is declined and the "accept:Asha" check fails.
McpLoadOptions answeringAsha() {
  McpLoadOptions o;
  o.WaitFor = [](const Request& r) -> base::Result<Answer> {
    Answer a;
    // The answer carries the ID of the request it belongs to.
    a.ID = r.ID;
    a.Ok = r.Kind == "input" && r.Prompt == "Your name?";
    a.Data = Json{{"name", "Asha"}};
    return a;
  };
  return o;
}

// ---------------------------------------------------------------------------
// One SDK server on each transport: every feature of the client.

class SdkTransportTest : public ::testing::TestWithParam<std::string> {};

// Runs the whole life of one server in order: load, tool calls, resources, close. The steps share
// one session, so a call that broke it would show in the steps after it, and the close has to come
// last.
TEST_P(SdkTransportTest, ImportsCallsProgressElicitsAndReadsResources) {
  if (!haveNodePeers()) GTEST_SKIP() << "node or the npm test peers are missing";
  const std::string mode = GetParam();
  HttpPeer peer;
  Json server;
  // Over stdio the loader starts the server from its command. The other modes need a peer that
  // already listens, because its port goes into the URL.
  if (mode == "stdio") {
    server = localServer(sdkServer("stdio"));
  } else {
    peer = startHttpPeer(sdkServer(mode));
    std::string path = mode == "sse" ? "/sse" : "/mcp";
    server = remoteServer("http://127.0.0.1:" + std::to_string(peer.port) + path);
  }
  std::vector<McpServerResult> reports;
  McpLoadOptions o = answeringAsha();
  o.OnServer = [&](const McpServerResult& r) { reports.push_back(r); };
  // The servers are wrapped in "mcpServers" here; other tests pass the bare map of servers, and
  // the loader takes both shapes.
  auto src = corvantix::mcp::LoadMcpWithOptions(base::Background(), McpBytes{base::Marshal(Json{{"mcpServers", {{"peer", server}}}})}, o);
  ASSERT_TRUE(src.ok()) << src.error().message();
  std::shared_ptr<McpSource> s = *src;
  // A server that fails does not fail the load, so src.ok() is not enough and the status is
  // checked too. The report may be missing when this fails, hence the guard before reading its
  // error.
  ASSERT_EQ(s->Status.at("peer"), "connected") << (reports.empty() ? "" : reports[0].Err.message());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Tools.size(), 7u);

  // Four pages of two, in the server's order.
  std::vector<std::string> names;
  // Each imported name is the server's key in the configuration, an underscore and the tool's own
  // name: "echo" of "peer" becomes "peer_echo".
  for (const Tool& t : s->Tools) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"peer_echo", "peer_pid", "peer_slow", "peer_ask", "peer_add",
                                             "peer_picture", "peer_where"}));
  ASSERT_TRUE(findTool(s->Tools, "peer_echo")->Hints.has_value());
  EXPECT_TRUE(findTool(s->Tools, "peer_echo")->Hints->ReadOnly);

  ToolResult echo = call(s->Tools, "peer_echo", Json{{"text", "hi"}});
  EXPECT_FALSE(echo.IsError) << echo.Output;
  EXPECT_EQ(echo.Output, "echo: hi");
  EXPECT_EQ(echo.Metadata, (Json{{"server", "peer"}}));
  // The sum comes back as compact JSON text, 2 + 3 giving {"sum":5}.
  EXPECT_EQ(call(s->Tools, "peer_add", Json{{"a", 2}, {"b", 3}}).Output, R"({"sum":5})");
  // An image arrives as a part with its own MIME type, separate from the output text.
  ToolResult pic = call(s->Tools, "peer_picture", Json::object());
  ASSERT_EQ(pic.Parts.size(), 1u);
  EXPECT_EQ(pic.Parts[0].MimeType, "image/png");

  // The elicitation goes to WaitFor and its answer back to the server. A
  // stateless server never learns the client's capabilities (each request
  // meets a new server), so it refuses to ask.
  ToolResult asked = call(s->Tools, "peer_ask", Json::object());
  if (mode == "stateless") {
    EXPECT_TRUE(asked.IsError);
    EXPECT_NE(asked.Output.find("does not support form elicitation"), std::string::npos) << asked.Output;
  } else {
    EXPECT_EQ(asked.Output, "accept:Asha");
  }

  // Progress keeps a call alive past its idle limit; silence ends it on time.
  ToolResult kept = call(s->Tools, "peer_slow", Json{{"ms", 1500}, {"every", 150}}, 700);
  EXPECT_FALSE(kept.IsError) << kept.Output;
  EXPECT_NE(kept.Output.find("done after"), std::string::npos);
  // The server would answer after 4000 ms and sends no progress before that. The 2500 ms bound
  // lies between the 500 ms limit and that answer, so a client that waited for the answer would
  // fail here.
  Clock::time_point t0 = Clock::now();
  ToolResult silent = call(s->Tools, "peer_slow", Json{{"ms", 4000}, {"every", 0}}, 500);
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2500));
  EXPECT_TRUE(silent.IsError);
  EXPECT_EQ(silent.Output, "mcp tool call timed out after 500ms without progress");
  // The session goes on after a call was given up.
  EXPECT_EQ(call(s->Tools, "peer_echo", Json{{"text", "again"}}).Output, "echo: again");

  // Resources, through the resource tools.
  std::vector<Tool> rt = ResourceTools(s);
  // No server is named, so the listing covers every connected one and starts each line with the
  // server's key.
  ToolResult listed = call(rt, "list_mcp_resources", Json::object());
  EXPECT_FALSE(listed.IsError);
  EXPECT_EQ(listed.Output,
            "peer file:///notes.txt — notes (text/plain): Shop notes\npeer file:///logo.png — logo (image/png)");
  EXPECT_EQ(listed.Metadata["count"], 2);
  EXPECT_EQ(call(rt, "read_mcp_resource", Json{{"server", "peer"}, {"uri", "file:///notes.txt"}}).Output,
            "open 9 to 5");
  // Binary content is described by its type and base64 length and not put into the output.
  EXPECT_EQ(call(rt, "read_mcp_resource", Json{{"server", "peer"}, {"uri", "file:///logo.png"}}).Output,
            "[binary image/png, 12 base64 chars]");
  // An unknown URI gives an error result whose text names both the tool and the protocol method
  // that failed.
  ToolResult missing = call(rt, "read_mcp_resource", Json{{"server", "peer"}, {"uri", "file:///none"}});
  EXPECT_TRUE(missing.IsError);
  EXPECT_NE(missing.Output.find("read_mcp_resource: mcp resources/read: "), std::string::npos) << missing.Output;

  // The process ID has to be asked for before the close, since no tool answers after it.
  pid_t pid = std::stoi(call(s->Tools, "peer_pid", Json::object()).Output);
  s->close();
  // Only the stdio child belongs to the source. In the other modes the test started the peer, and
  // closing the source is not expected to end it.
  if (mode == "stdio") {
    EXPECT_TRUE(vendara_test::eventually([&] { return processGone(pid); }));
  }
  // The tools outlive the connection: a call after the close returns an error result.
  EXPECT_TRUE(call(s->Tools, "peer_echo", Json{{"text", "x"}}).IsError);
}

// The mode doubles as the test's name suffix. GoogleTest allows only letters, digits and
// underscores there, which a new mode must keep to.
INSTANTIATE_TEST_SUITE_P(Transports, SdkTransportTest, ::testing::Values("stdio", "http", "stateless", "sse"),
                         [](const auto& info) { return info.param; });

// ---------------------------------------------------------------------------
// Several servers at once through CreateToolkit, one failing.

TEST(LoadTest, ToolkitLoadsServersSideBySideAndItsCloseEndsEveryChild) {
  if (!haveNodePeers()) GTEST_SKIP() << "node or the npm test peers are missing";
  // Two servers that work, one whose program does not exist, one local entry without a command and
  // one switched off: each way an entry can end up in the status map.
  Json cfg = {{"mcpServers",
               {{"a", localServer(sdkServer("stdio"))},
                {"b", localServer(sdkServer("stdio"))},
                {"bad", localServer({"/nonexistent/mcp-server"})},
                {"nocmd", Json{{"type", "local"}}},
                {"off", Json{{"command", "x"}, {"enabled", false}}}}}};
  ToolkitOptions opts;
  opts.Mcp = McpBytes{base::Marshal(cfg)};
  opts.Builtins = Json(false);
  auto tk = CreateToolkit(base::Background(), opts);
  // The toolkit is built although two of its servers fail; their failure shows only in the status.
  ASSERT_TRUE(tk.ok()) << tk.error().message();
  std::map<std::string, McpStatus> st = (*tk)->McpStatus();
  EXPECT_EQ(st, (std::map<std::string, McpStatus>{
                    {"a", "connected"}, {"b", "connected"}, {"bad", "failed"}, {"nocmd", "failed"}, {"off", "disabled"}}));
  base::Result<ToolResult> a = (*tk)->Execute(base::Background(), "a_pid", Json::object());
  base::Result<ToolResult> b = (*tk)->Execute(base::Background(), "b_pid", Json::object());
  ASSERT_TRUE(a.ok() && b.ok());
  // Both entries have the same command, so different process IDs prove that each got a child of
  // its own.
  pid_t pa = std::stoi(a->Output), pb = std::stoi(b->Output);
  EXPECT_NE(pa, pb);
  // Checked before the close, or the two checks after it could pass for a child that had died
  // earlier.
  EXPECT_FALSE(processGone(pa));
  (*tk)->Close();
  // There is no polling here, so Close must not return before the children are gone.
  EXPECT_TRUE(processGone(pa));
  EXPECT_TRUE(processGone(pb));
}

TEST(LoadTest, ALocalServerGetsItsFolderAndEnvironment) {
  if (!haveNodePeers()) GTEST_SKIP() << "node or the npm test peers are missing";
  fs::path dir = fs::temp_directory_path();
  // "environment" wins over "env", and over what the child inherits.
  ::setenv("PEER_VAR", "inherited", 1);
  Json server = localServer(sdkServer("stdio"));
  server["cwd"] = dir.string();
  server["environment"] = Json{{"PEER_VAR", "configured"}};
  server["env"] = Json{{"PEER_VAR", "ignored"}};
  // The load starts the child, so the variable has to be set in this process until the load
  // returns.
  auto src = corvantix::mcp::LoadMcpWithOptions(base::Background(), McpBytes{base::Marshal(Json{{"p", server}})}, {});
  ::unsetenv("PEER_VAR");
  ASSERT_TRUE(src.ok());
  // The expected path is made canonical because a process sees its working directory with symbolic
  // links resolved, and the temporary directory may be reached through one.
  EXPECT_EQ(call((*src)->Tools, "p_where", Json::object()).Output,
            fs::canonical(dir).string() + " configured");
  (*src)->close();
}

TEST(LoadTest, FailingServersSayWhy) {
  std::vector<McpServerResult> reports;
  // Two servers load in this test and may report at the same time, so the lock guards the vector.
  std::mutex mu;
  McpLoadOptions o;
  o.OnServer = [&](const McpServerResult& r) {
    std::lock_guard<std::mutex> l(mu);
    reports.push_back(r);
  };
  Json cfg = {{"bad", localServer({"/nonexistent/mcp-server"})}, {"nocmd", Json{{"type", "local"}}}};
  auto src = corvantix::mcp::LoadMcpWithOptions(base::Background(), McpBytes{base::Marshal(cfg)}, o);
  // Even with every server failing the load itself succeeds; it just has no tools.
  ASSERT_TRUE(src.ok());
  // Keyed by server name, so the test does not depend on which server reports first.
  std::map<std::string, std::string> why;
  for (const auto& r : reports) {
    EXPECT_EQ(r.Status, "failed");
    why[r.Name] = r.Err.message();
  }
  EXPECT_EQ(why["nocmd"], "local server \"nocmd\" has no command");
  // The probe is the first to start a local server, so its failure is the one reported.
  EXPECT_EQ(why["bad"].rfind("failed to start stdio server: ", 0), 0u) << why["bad"];
  EXPECT_TRUE((*src)->Tools.empty());
  (*src)->close();
}

// ---------------------------------------------------------------------------
// Misbehaving servers: a clear error each, none past its time limit.

TEST(LoadTest, OversizedMalformedAndSilentServersFailClearlyAndOnTime) {
  // The HTTP peers start before the clock does, so their start-up time does not count against the
  // bound below.
  HttpPeer big = startHttpPeer(badServer("big"));
  HttpPeer junk = startHttpPeer(badServer("junk"));
  HttpPeer silent = startHttpPeer(badServer("silent"));
  // Room for a peer to write its 16 MiB answer on a fully busy machine
  // before the limit ends it.
  const int limit = 5000;
  auto url = [](const HttpPeer& p) { return "http://127.0.0.1:" + std::to_string(p.port) + "/mcp"; };
  // All five go into one load, so the time bound covers them together and one bad server must not
  // hold back or hide the report of another.
  Json cfg = {{"big", remoteServer(url(big), limit)},
              {"junk", remoteServer(url(junk), limit)},
              {"silent", remoteServer(url(silent), limit)},
              {"stdio-silent", localServer(badServer("stdio-silent"), limit)},
              {"stdio-junk", localServer(badServer("stdio-junk"), limit)}};
  test::ServerReports why;
  McpLoadOptions o;
  o.OnServer = why.callback();
  Clock::time_point t0 = Clock::now();
  auto src = corvantix::mcp::LoadMcpWithOptions(base::Background(), McpBytes{base::Marshal(cfg)}, o);
  // A remote server may use its limit twice (streamable HTTP, then SSE), so
  // the limits end the load after 2 x 5 s; without them the silent ones
  // would wait out the 30 s default (60 s over both transports). 25 s proves
  // the configured limits ended them, with room for starting the servers
  // and reading 16 MiB on a fully busy machine.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(25));
  ASSERT_TRUE(src.ok());
  // 16777216 is 16 x 1024 x 1024, the 16 MiB cap on an answer. Silence ends in the deadline error
  // on both kinds of transport.
  test::expectFailures(why, {{"big", "answer over 16777216 bytes"},
                             {"junk", "malformed JSON-RPC message"},
                             {"silent", "context deadline exceeded"},
                             {"stdio-silent", "context deadline exceeded"},
                             {"stdio-junk", "malformed JSON-RPC message"}});
  // The error of a remote server still tells how its streamable HTTP attempt ended, though SSE was
  // tried after it.
  EXPECT_NE(why["big"].find("streamable-http failed ("), std::string::npos);
  (*src)->close();
}

TEST(LoadTest, AContextEndingDuringTheLoadEndsIt) {
  // The server's own limit of 30 s is far beyond the context's 300 ms, so only the context can end
  // this load within the 5 s allowed.
  Json cfg = {{"slow", localServer(badServer("stdio-silent"), 30000)}};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(300));
  Clock::time_point t0 = Clock::now();
  auto src = corvantix::mcp::LoadMcpWithOptions(ctx, McpBytes{base::Marshal(cfg)}, {});
  cancel();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));
  // A server that runs into its own limit is only marked as failed, but an ended context fails the
  // load as a whole.
  ASSERT_FALSE(src.ok());
  EXPECT_TRUE(src.error().Is(base::DeadlineExceeded()));
}

TEST(LoadTest, ABadConfigurationFailsTheLoad) {
  // JSON that ends too early cannot be blamed on one server, so the load returns the error itself
  // and no source.
  auto src = corvantix::mcp::LoadMcpWithOptions(base::Background(), McpBytes{"{"}, {});
  ASSERT_FALSE(src.ok());
  EXPECT_EQ(src.error().message().rfind("parse mcp config: ", 0), 0u);
}

TEST(LoadTest, DisabledServersOnlyGiveAnEmptySource) {
  // "disabled": true has the same effect as "enabled": false in the toolkit test above.
  auto src = corvantix::mcp::LoadMcpWithOptions(base::Background(), McpBytes{R"({"a":{"command":"x","disabled":true}})"}, {});
  ASSERT_TRUE(src.ok());
  // A disabled server is still listed in the status, so a host can show it.
  EXPECT_EQ((*src)->Status, (std::map<std::string, McpStatus>{{"a", "disabled"}}));
  EXPECT_TRUE((*src)->Tools.empty());
  EXPECT_TRUE((*src)->SkillDirs.empty());
}

// ---------------------------------------------------------------------------
// The resource tools without servers.

TEST(ResourceToolsTest, WithoutServers) {
  // A null source is allowed and yields the same two tools, which then act as if no server were
  // connected.
  std::vector<Tool> rt = ResourceTools(nullptr);
  ASSERT_EQ(rt.size(), 2u);
  EXPECT_EQ(rt[0].Name, "list_mcp_resources");
  EXPECT_EQ(rt[1].InputSchema["required"], (Json{"server", "uri"}));
  // The server argument is a number where a name belongs; the listing still answers and does not
  // fail.
  ToolResult l = call(rt, "list_mcp_resources", Json{{"server", 3}});
  EXPECT_EQ(l.Output, "No resources.");
  EXPECT_EQ(l.Metadata, (Json{{"count", 0}}));
  // With no arguments the server name is taken as empty, which gives the empty quotes in the
  // message, and the list of connected servers is empty too.
  ToolResult r = call(rt, "read_mcp_resource", Json::object());
  EXPECT_TRUE(r.IsError);
  EXPECT_EQ(r.Output, "read_mcp_resource: no connected MCP server \"\" (connected: )");
}

}  // namespace
}  // namespace corvantix::mcp
