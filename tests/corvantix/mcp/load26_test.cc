// Loading probes revision 2026-07-28 first: the scripted 2026 peer
// (tools/mcp26_peer) is connected on that revision over stdio and HTTP
// through CreateToolkit, with its tools, input rounds, paused calls, tool
// search and resources; servers on the official TypeScript SDK get the
// probe, fall back on every trigger of it (a stdio child handed over and
// kept), and several servers load side by side with some failing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/strings.h"
#include "corvantix/mcp/load.h"
#include "corvantix/mcp/resource_tools.h"
#include "corvantix/run/pending.h"
#include "corvantix/toolkit/create_toolkit.h"
#include "tests/common/files.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wait.h"
#include "tests/corvantix/log_capture.h"
#include "tests/corvantix/mcp/load_peers.h"
#include "tests/corvantix/mcp/mcp26_peer.h"

namespace corvantix::mcp {
namespace {

using base::Json;
using test::callTool;
using test::processGone;

// The 2026 peer over stdio as a configured server, logging to `log`.
Json peer26(const std::string& scenario, const std::string& log) {
  return Json{{"command", {"/usr/bin/python3", test::kPeer, "--stdio", scenario}},
              {"env", {{"MCP26_PEER_LOG", log}}},
              {"timeout", 10000}};
}

// The methods a peer's log holds, in order.
std::vector<std::string> loggedMethods(const std::string& log) {
  std::vector<std::string> out;
  for (const std::string& line : base::Split(vendara_test::readFile(log), "\n")) {
    if (line.empty()) continue;
    out.push_back((*base::Parse(line)).value("method", ""));
  }
  return out;
}

std::vector<std::string> names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const Tool& t : tools) out.push_back(t.Name);
  return out;
}

// The pid a peer reports through the resource tools.
pid_t peerPid(const std::vector<Tool>& rt, const std::string& server) {
  ToolResult r = callTool(rt, "read_mcp_resource", Json{{"server", server}, {"uri", "peer://pid"}});
  EXPECT_FALSE(r.IsError) << r.Output;
  return r.IsError ? -1 : std::stoi(r.Output);
}

std::shared_ptr<Toolkit> toolkitOf(const Json& servers, ToolkitOptions opts = {}) {
  opts.Mcp = McpBytes{base::Marshal(Json{{"mcpServers", servers}})};
  opts.Builtins = Json(false);
  base::Result<std::shared_ptr<Toolkit>> tk = CreateToolkit(base::Background(), opts);
  EXPECT_TRUE(tk.ok()) << tk.error().message();
  return tk.ok() ? *tk : nullptr;
}

// ---------------------------------------------------------------------------
// A 2026 peer through CreateToolkit.

TEST(ProbeFirst, A2026PeerIsConnectedOnItsRevisionOverStdioAndHttp) {
  vendara_test::TempDir dir;
  test::HttpPeer http("ok", dir.str("h26.log"));
  Json servers = {{"s26", peer26("ok", dir.str("s26.log"))},
                  {"h26", Json{{"url", http.url()}, {"timeout", 10000}}},
                  {"many", peer26("many", dir.str("many.log"))}};
  servers["many"]["toolSearch"] = true;
  std::shared_ptr<Toolkit> tk = toolkitOf(servers);
  ASSERT_NE(tk, nullptr);
  EXPECT_EQ(tk->McpStatus(),
            (std::map<std::string, McpStatus>{{"s26", "connected"}, {"h26", "connected"}, {"many", "connected"}}));
  std::vector<Tool> tools = tk->Tools();

  for (const std::string server : {"s26", "h26"}) {
    SCOPED_TRACE(server);
    const std::string log = dir.str(server + ".log");
    // The server's own tools, never passed through the older conversion.
    std::vector<std::string> own;
    for (const std::string& n : names(tools)) {
      if (n.rfind(server + "_", 0) == 0) own.push_back(n);
    }
    EXPECT_EQ(own, (std::vector<std::string>{server + "_echo", server + "_ask", server + "_get_weather",
                                             server + "_loop", server + "_weird", server + "_shape",
                                             server + "_broken", server + "_slow"}));
    ToolResult echo = callTool(tools, server + "_echo", Json{{"text", "hi"}});
    EXPECT_FALSE(echo.IsError) << echo.Output;
    EXPECT_EQ(echo.Output, "hi");
    EXPECT_EQ(echo.Metadata, (Json{{"server", server}}));

    // Without WaitFor every input request pauses the call; the host answers
    // by calling the tool again, key a before key b.
    ToolResult first = callTool(tools, server + "_ask", Json::object());
    std::optional<Request> a = PendingOf(first);
    ASSERT_TRUE(a.has_value()) << first.Output;
    EXPECT_EQ(a->ID.rfind("mrtr-", 0), 0u) << a->ID;
    EXPECT_EQ(a->Prompt, "Name?");
    Answer asha{.ID = a->ID, .Ok = true, .Data = Json{{"name", "Asha"}}};
    ToolResult second = callTool(tools, server + "_ask", Json::object(), 0, &asha);
    std::optional<Request> b = PendingOf(second);
    ASSERT_TRUE(b.has_value()) << second.Output;
    EXPECT_EQ(b->Prompt, "Colour?");
    Answer no{.ID = b->ID, .Ok = false, .Reason = "declined"};
    ToolResult done = callTool(tools, server + "_ask", Json::object(), 0, &no);
    EXPECT_FALSE(done.IsError) << done.Output;
    EXPECT_EQ(base::Parse(done.Output).value_or(Json()),
              (Json{{"state", "round1"},
                    {"responses", {{"a", {{"action", "accept"}, {"content", {{"name", "Asha"}}}}},
                                   {"b", {{"action", "decline"}}}}}}));

    // The probe came first and no older handshake ever followed.
    std::vector<std::string> methods = loggedMethods(log);
    ASSERT_FALSE(methods.empty());
    EXPECT_EQ(methods.front(), "server/discover");
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "initialize"), 0);
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "tools/call"), 3);  // echo, ask, ask resumed
  }

  // The server with "toolSearch" is offered as its two tools.
  EXPECT_EQ(test::findTool(tools, "many_list_issues"), nullptr);
  ToolResult hits = callTool(tools, "many_search_tools", Json{{"query", "issues"}});
  ASSERT_FALSE(hits.IsError) << hits.Output;
  Json found = base::Parse(hits.Output).value_or(Json());
  ASSERT_EQ(found.size(), 1u) << hits.Output;
  EXPECT_EQ(found[0]["name"], "list_issues");
  EXPECT_EQ(callTool(tools, "many_call_tool", Json{{"name", "create_issue"}, {"arguments", {{"n", 1}}}}).Output,
            "create_issue ran with {\"n\": 1}");

  // The resource tools list and read the resources of every 2026 server.
  std::vector<Tool> rt = ResourceTools(tk->mcpSource());
  ToolResult listed = callTool(rt, "list_mcp_resources", Json::object());
  ASSERT_FALSE(listed.IsError) << listed.Output;
  std::string want;
  for (const std::string server : {"h26", "many", "s26"}) {
    want += server + " peer://notes — notes (text/plain): Peer notes\n" + server + " peer://logo — logo (image/png)\n" +
            server + " peer://pid\n";
  }
  want.pop_back();
  EXPECT_EQ(listed.Output, want);
  EXPECT_EQ(listed.Metadata["count"], 9);
  EXPECT_EQ(callTool(rt, "read_mcp_resource", Json{{"server", "h26"}, {"uri", "peer://notes"}}).Output, "open 9 to 5");
  EXPECT_EQ(callTool(rt, "read_mcp_resource", Json{{"server", "s26"}, {"uri", "peer://logo"}}).Output,
            "[binary image/png, 12 base64 chars]");
  ToolResult missing = callTool(rt, "read_mcp_resource", Json{{"server", "s26"}, {"uri", "peer://none"}});
  EXPECT_TRUE(missing.IsError);
  EXPECT_EQ(missing.Output, "read_mcp_resource: no resource peer://none");

  pid_t s26 = peerPid(rt, "s26"), many = peerPid(rt, "many");
  ASSERT_GT(s26, 0);
  ASSERT_GT(many, 0);
  EXPECT_FALSE(processGone(s26));
  tk->Close();
  EXPECT_TRUE(processGone(s26));
  EXPECT_TRUE(processGone(many));
  EXPECT_TRUE(callTool(tools, "h26_echo", Json{{"text", "x"}}).IsError) << "a closed HTTP server takes no calls";
}

TEST(ProbeFirst, TheHostsWaitForAnswersInputRoundsAtOnce) {
  vendara_test::TempDir dir;
  std::vector<std::string> asked;
  std::mutex mu;
  ToolkitOptions opts;
  opts.WaitFor = [&](const Request& r) -> base::Result<Answer> {
    std::lock_guard<std::mutex> l(mu);
    asked.push_back(r.Prompt);
    return Answer{.ID = r.ID, .Ok = true, .Data = Json{{"said", r.Prompt}}};
  };
  std::shared_ptr<Toolkit> tk = toolkitOf(Json{{"p", peer26("ok", dir.str("p.log"))}}, opts);
  ASSERT_NE(tk, nullptr);
  ToolResult r = callTool(tk->Tools(), "p_ask", Json::object());
  EXPECT_FALSE(r.IsError) << r.Output;
  Json got = base::Parse(r.Output).value_or(Json());
  EXPECT_EQ(got["responses"]["a"], (Json{{"action", "accept"}, {"content", {{"said", "Name?"}}}}));
  EXPECT_EQ(got["responses"]["b"], (Json{{"action", "accept"}, {"content", {{"said", "Colour?"}}}}));
  EXPECT_EQ(asked, (std::vector<std::string>{"Name?", "Colour?"}));
  tk->Close();
}

TEST(ProbeFirst, DisableToolsReachesOnlyThe2026Servers) {
  if (!test::haveNodePeers()) GTEST_SKIP() << "node or the npm test peers are missing";
  vendara_test::TempDir dir;
  McpLoadOptions o;
  o.DisableTools = {"new_echo", "old_echo"};
  Json cfg = {{"new", peer26("ok", dir.str("new.log"))}, {"old", Json{{"command", test::sdkServer("stdio")}}}};
  auto src = corvantix::mcp::LoadMcpWithOptions(base::Background(), McpBytes{base::Marshal(cfg)}, o);
  ASSERT_TRUE(src.ok()) << src.error().message();
  std::vector<std::string> got = names((*src)->Tools);
  auto has = [&](const std::string& n) { return std::find(got.begin(), got.end(), n) != got.end(); };
  EXPECT_FALSE(has("new_echo"));
  EXPECT_TRUE(has("new_ask"));
  EXPECT_TRUE(has("old_echo")) << "the toolkit leaves out disabled names of older servers itself";
  (*src)->close();
}

// Servers that answer too much, garbage or nothing: a clear error each, and
// none holds the load past its limits (a local server may use its limit
// twice: the probe, then the older handshake of a fresh child).
TEST(ProbeFirst, OversizedMalformedAndSilent2026PeersFailClearlyAndOnTime) {
  // Room for a peer to write its 16 MiB line on a fully busy machine before
  // the limit ends it.
  const int limit = 5000;
  std::vector<std::unique_ptr<test::HttpPeer>> http;
  Json servers = Json::object();
  for (const std::string scenario : {"big", "malformed", "silent"}) {
    http.push_back(std::make_unique<test::HttpPeer>(scenario));
    servers["http-" + scenario] = Json{{"url", http.back()->url()}, {"timeout", limit}};
    servers["stdio-" + scenario] = Json{{"command", {"/usr/bin/python3", test::kPeer, "--stdio", scenario}},
                                        {"timeout", limit}};
  }
  test::ServerReports why;
  McpLoadOptions o;
  o.OnServer = why.callback();
  auto t0 = std::chrono::steady_clock::now();
  auto src = corvantix::mcp::LoadMcpWithOptions(base::Background(), McpBytes{base::Marshal(servers)}, o);
  // The limits end the load after 2 x 5 s; without them a silent server
  // would hold it for the 30 s default (after a 5 s probe for a local one:
  // 35 s). 25 s proves the configured limits ended them, with room for
  // starting the servers and reading 16 MiB on a fully busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(25));
  ASSERT_TRUE(src.ok()) << src.error().message();
  test::expectFailures(why, {{"http-big", "answer over 16777216 bytes"},
                             {"http-malformed", "malformed JSON-RPC message"},
                             {"http-silent", "context deadline exceeded"},
                             {"stdio-big", "answer over 16777216 bytes"},  // the older handshake's
                             {"stdio-malformed", "malformed JSON-RPC message"},
                             {"stdio-silent", "context deadline exceeded"}});
  (*src)->close();
}

// ---------------------------------------------------------------------------
// Older servers get the probe and fall back, on every trigger of it.

struct Trigger {
  const char* server;   // its configured name
  const char* way;      // "stdio": local; else the SDK's HTTP mode
  const char* front;    // the probe's answer made by probe_front.py; "" for the SDK's own
  int starts;           // stdio: children started in all (1: the probe's child was handed over)
};

TEST(ProbeFallback, EveryTriggerConnectsTheOlderServerAndKeepsAHandedOverChild) {
  if (!test::haveNodePeers()) GTEST_SKIP() << "node or the npm test peers are missing";
  const Trigger triggers[] = {
      {"stdio-rpc-error", "stdio", "", 1},           // the SDK answers "method not found"
      {"stdio-not-jsonrpc", "stdio", "notrpc", 1},
      {"stdio-old-version", "stdio", "oldversion", 1},
      {"stdio-silent", "stdio", "silent", 2},        // killed at the probe time and started again
      {"http-400", "http", "", 0},                   // the SDK's stateful server: no session
      {"stateless-rpc-error", "stateless", "", 0},
      {"sse-404", "sse", "", 0},
      {"http-405", "stateless", "status:405", 0},
      {"http-503", "stateless", "status:503", 0},
      {"http-not-jsonrpc", "stateless", "notrpc", 0},
      {"http-old-version", "stateless", "oldversion", 0},
  };
  vendara_test::TempDir dir;
  std::vector<test::ListeningPeer> peers;
  Json servers = Json::object();
  const std::string front = (test::kPeers / "probe_front.py").string();
  for (const Trigger& t : triggers) {
    std::string log = dir.str(std::string(t.server) + ".log");
    std::string way = t.way;
    if (way == "stdio") {
      std::vector<std::string> sdk = test::sdkServer("stdio");
      Json cmd;
      if (std::string(t.front).empty()) {
        // The shell logs its own pid and becomes the server.
        cmd = {"/bin/sh", "-c", "echo start $$ >> \"$0\"; exec \"$@\"", log};
        for (const std::string& a : sdk) cmd.push_back(a);
      } else {
        cmd = {"/usr/bin/python3", front, "stdio", t.front, log, "--"};
        for (const std::string& a : sdk) cmd.push_back(a);
      }
      // Every child gets 10 s, so the older handshake of the silent one's
      // fresh child (a node start) holds on a fully busy machine too; its
      // probe still ends at the 5 s cap of a local server's probe.
      servers[t.server] = Json{{"command", cmd}, {"timeout", 10000}};
      continue;
    }
    peers.push_back(test::startListeningPeer(test::sdkServer(way)));
    std::string url = peers.back().url(way == "sse" ? "/sse" : "/mcp");
    if (!std::string(t.front).empty()) {
      base::ProcessOptions o;
      o.Argv = {"/usr/bin/python3", front, "http", t.front, log, "0", url};
      o.Stdout = base::Stdio::kPipe;
      auto p = base::Process::Start(o);
      ASSERT_TRUE(p.ok());
      base::LineReader lines((*p)->Stdout(), 100);
      std::string line;
      ASSERT_TRUE(lines.Next(&line));
      const int port = vendara_test::announcedPort(line, "ready");
      ASSERT_NE(port, 0) << line;
      peers.push_back(test::ListeningPeer{std::move(*p), port});
      url = peers.back().url();
    }
    servers[t.server] = Json{{"url", url}, {"timeout", 10000}};
  }

  test::ServerReports why;
  McpLoadOptions o;
  o.OnServer = why.callback();
  auto src = corvantix::mcp::LoadMcpWithOptions(base::Background(), McpBytes{base::Marshal(servers)}, o);
  ASSERT_TRUE(src.ok()) << src.error().message();
  std::vector<pid_t> children;
  for (const Trigger& t : triggers) {
    SCOPED_TRACE(t.server);
    const std::string s = t.server;
    const std::string prefix = s + "_";
    EXPECT_EQ((*src)->Status.at(s), "connected") << why[s];
    // The older conversion, with the SDK's seven tools in its order.
    ToolResult echo = callTool((*src)->Tools, prefix + "echo", Json{{"text", "hi"}});
    EXPECT_EQ(echo.Output, "echo: hi");
    std::string log = dir.str(s + ".log");
    std::vector<std::string> lines;
    for (const std::string& l : base::Split(vendara_test::readFile(log), "\n")) {
      if (!l.empty()) lines.push_back(l);
    }
    if (!std::string(t.front).empty()) {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "probe"), 1) << "the front answered the probe once";
    }
    if (std::string(t.way) != "stdio") continue;
    std::vector<pid_t> started;
    for (const std::string& l : lines) {
      if (l.rfind("start ", 0) == 0) started.push_back(std::stoi(l.substr(6)));
    }
    ASSERT_EQ(started.size(), static_cast<size_t>(t.starts));
    // The server now running is the last one started: with one start, the
    // very child the probe started.
    ToolResult reported = callTool((*src)->Tools, prefix + "pid", Json::object());
    ASSERT_FALSE(reported.IsError) << reported.Output;
    pid_t pid = std::stoi(reported.Output);
    EXPECT_EQ(pid, started.back());
    if (t.starts > 1) {
      EXPECT_TRUE(vendara_test::eventually([&] { return processGone(started.front()); }))
          << "the silent child was killed";
    }
    children.push_back(pid);
  }
  (*src)->close();
  for (pid_t p : children) EXPECT_TRUE(vendara_test::eventually([&] { return processGone(p); })) << p;
}

// ---------------------------------------------------------------------------
// Several servers at once, some failing.

TEST(ProbeFirst, SeveralServersLoadSideBySideAndTheFailingOnesSayWhy) {
  if (!test::haveNodePeers()) GTEST_SKIP() << "node or the npm test peers are missing";
  vendara_test::TempDir dir;
  test::HttpPeer denied("status:403");
  Json servers = {{"new", peer26("ok", dir.str("new.log"))},
                  {"old", Json{{"command", test::sdkServer("stdio")}}},
                  {"denied", Json{{"url", denied.url()}, {"timeout", 5000}}},
                  {"gone", Json{{"command", {"/nonexistent/mcp-server"}}}},
                  {"nocmd", Json{{"type", "local"}}}};
  testlog::LogCapture logged;
  std::shared_ptr<Toolkit> tk = toolkitOf(servers);
  ASSERT_NE(tk, nullptr);
  EXPECT_EQ(tk->McpStatus(), (std::map<std::string, McpStatus>{{"new", "connected"},
                                                               {"old", "connected"},
                                                               {"denied", "failed"},
                                                               {"gone", "failed"},
                                                               {"nocmd", "failed"}}));
  std::vector<std::string> lines = logged.lines();
  auto saidWhy = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(saidWhy("[corvantix] MCP server \"denied\" failed: HTTP 403"));
  EXPECT_TRUE(saidWhy("[corvantix] MCP server \"nocmd\" failed: local server \"nocmd\" has no command"));
  bool goneSaid = false;
  for (const std::string& l : lines) {
    goneSaid = goneSaid || l.rfind("[corvantix] MCP server \"gone\" failed: failed to start stdio server: ", 0) == 0;
  }
  EXPECT_TRUE(goneSaid);

  std::vector<Tool> tools = tk->Tools();
  EXPECT_EQ(callTool(tools, "new_echo", Json{{"text", "n"}}).Output, "n");
  EXPECT_EQ(callTool(tools, "old_echo", Json{{"text", "o"}}).Output, "echo: o");
  pid_t oldPid = std::stoi(callTool(tools, "old_pid", Json::object()).Output);
  pid_t newPid = peerPid(ResourceTools(tk->mcpSource()), "new");
  ASSERT_GT(newPid, 0);
  EXPECT_FALSE(processGone(oldPid));
  tk->Close();
  EXPECT_TRUE(processGone(oldPid));
  EXPECT_TRUE(processGone(newPid));
}

}  // namespace
}  // namespace corvantix::mcp
