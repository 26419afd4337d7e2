// The scripted revision-2026-07-28 peer (tools/mcp26_peer/peer.py) for the
// client and source tests: its path, a stdio server configuration, and the
// HTTP peer on a free port.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "base/os/process.h"
#include "corvantix/mcp/config.h"
#include "tests/common/free_port.h"

namespace corvantix::mcp::test {

inline const std::string kPeer = std::string(VENDARA_SOURCE_DIR) + "/tools/mcp26_peer/peer.py";

// The peer over stdio, playing `scenario`; it logs its requests to `logPath`
// when one is given.
inline ServerConfig stdioConfig(const std::string& scenario, const std::string& logPath = "") {
  ServerConfig c;
  c.Command = {"/usr/bin/python3", kPeer, "--stdio", scenario};
  if (!logPath.empty()) c.Env = {{"MCP26_PEER_LOG", logPath}};
  return c;
}

// The HTTP peer on a port of its own, playing one scenario; it is killed
// when this goes.
class HttpPeer {
 public:
  explicit HttpPeer(const std::string& scenario, const std::string& logPath = "") {
    base::ProcessOptions o;
    o.Argv = {"/usr/bin/python3", kPeer, "--http", "0", scenario};
    if (!logPath.empty()) o.Env = {"MCP26_PEER_LOG=" + logPath};
    o.Stdout = base::Stdio::kPipe;
    o.Stderr = base::Stdio::kInherit;
    auto p = base::Process::Start(std::move(o));
    if (!p.ok()) throw std::runtime_error(p.error().message());
    proc_ = std::move(*p);
    base::LineReader lines(proc_->Stdout(), 1024);
    std::string line;
    if (lines.Next(&line)) port_ = vendara_test::announcedPort(line, "listening");
    if (port_ == 0) throw std::runtime_error("peer did not start: " + line);
  }
  // The peer's endpoint.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

 private:
  int port_ = 0;                         // its port on 127.0.0.1
  std::unique_ptr<base::Process> proc_;  // killed and waited for on destruction
};

}  // namespace corvantix::mcp::test
