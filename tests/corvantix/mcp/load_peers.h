// The peers of the loading tests: servers on the official MCP TypeScript SDK
// (tests/corvantix/mcp/peers/mcp_sdk_server.js) and scripted ones, started
// as child processes, and the small steps the tests share (finding and
// calling a tool, telling that a process is gone).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/os/process.h"
#include "corvantix/mcp/load.h"
#include "corvantix/tool.h"
#include "tests/common/free_port.h"

namespace corvantix::mcp::test {

inline const std::filesystem::path kPeers =
    std::filesystem::path(VENDARA_SOURCE_DIR) / "tests" / "corvantix" / "mcp" / "peers";
inline const std::filesystem::path kModules =
    std::filesystem::path(VENDARA_SOURCE_DIR) / "tests" / "peers" / "node_modules";

// Whether node and the SDK are installed (the project's scripts do it).
inline bool haveNodePeers() {
  return std::filesystem::exists(kModules / "@modelcontextprotocol" / "sdk") &&
         std::filesystem::exists("/usr/bin/node");
}

// The SDK server's command line in `mode` (stdio, http, stateless, sse; the
// HTTP modes take the port after it).
inline std::vector<std::string> sdkServer(const std::string& mode) {
  return {"/usr/bin/node", (kPeers / "mcp_sdk_server.js").string(), kModules.string(), mode};
}

// A peer listening on a port of 127.0.0.1 until it goes.
struct ListeningPeer {
  std::unique_ptr<base::Process> proc;  // killed with the peer
  int port = 0;                         // where it listens

  // "http://127.0.0.1:<port>" + path.
  std::string url(const std::string& path = "/mcp") const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

// Starts `argv` with its output piped (errors go to ours) and reads the
// first line it writes, by which a peer says it is ready; "" when it ends
// without one.
inline std::unique_ptr<base::Process> startPeerProcess(std::vector<std::string> argv, std::string* first) {
  base::ProcessOptions o;
  o.Argv = std::move(argv);
  o.Stdout = base::Stdio::kPipe;
  o.Stderr = base::Stdio::kInherit;
  auto started = base::Process::Start(o);
  if (!started.ok()) throw std::runtime_error(started.error().message());
  std::unique_ptr<base::Process> proc = std::move(*started);
  base::LineReader lines(proc->Stdout(), 4096);
  if (!lines.Next(first)) first->clear();
  return proc;
}

// Starts `argv` with port 0 appended and waits for its "ready <port>"
// line, which names the port it got.
inline ListeningPeer startListeningPeer(std::vector<std::string> argv) {
  ListeningPeer p;
  argv.push_back("0");
  std::string line;
  p.proc = startPeerProcess(std::move(argv), &line);
  p.port = vendara_test::announcedPort(line, "ready");
  if (p.port == 0) throw std::runtime_error("peer did not start: " + line);
  return p;
}

inline const Tool* findTool(const std::vector<Tool>& tools, const std::string& name) {
  for (const Tool& t : tools) {
    if (t.Name == name) return &t;
  }
  return nullptr;
}

// Runs the tool `name` of `tools` (an error result when there is none); a
// time-out above 0 and an answer go into its ToolContext.
inline ToolResult callTool(const std::vector<Tool>& tools, const std::string& name, const base::Json& args,
                           int64_t timeoutMs = 0, const Answer* answer = nullptr) {
  const Tool* t = findTool(tools, name);
  if (t == nullptr) return ToolResult{.Output = "no tool " + name, .IsError = true};
  ToolContext tc;
  tc.Timeout = timeoutMs;
  tc.Answer = answer;
  base::Result<ToolResult> r = t->Execute(args, &tc);
  if (!r.ok()) return ToolResult{.Output = r.error().message(), .IsError = true};
  return *r;
}

// Whether `pid` has ended: no such process, or only its exit status left
// (a zombie whose parent died with it and that nobody has reaped yet).
inline bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t end = line.rfind(')');  // the command name may hold blanks and parentheses
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'Z';
}

// Each server's report of one load as "<status>: <error>", by name.
class ServerReports {
 public:
  // The OnServer callback that fills it; safe from the load's threads.
  std::function<void(const McpServerResult&)> callback() {
    return [this](const McpServerResult& r) {
      std::lock_guard<std::mutex> l(mu_);
      why_[r.Name] = r.Status + ": " + r.Err.message();
    };
  }
  std::string operator[](const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    return why_[name];
  }

 private:
  std::mutex mu_;                          // guards why_
  std::map<std::string, std::string> why_;  // server -> its report
};

// A server that must fail, and a piece of its error's text.
struct ExpectedFailure {
  const char* server;  // its configured name
  const char* text;    // found in its error
};
inline void expectFailures(ServerReports& why, std::initializer_list<ExpectedFailure> wants) {
  for (const ExpectedFailure& w : wants) {
    SCOPED_TRACE(w.server);
    EXPECT_EQ(why[w.server].rfind("failed: ", 0), 0u) << why[w.server];
    EXPECT_NE(why[w.server].find(w.text), std::string::npos) << why[w.server];
  }
}

}  // namespace corvantix::mcp::test
