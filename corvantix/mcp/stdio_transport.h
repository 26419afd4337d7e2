// The stdio transport of the older MCP revisions: a child process that
// reads newline-delimited JSON-RPC messages on its standard input and
// writes them on its standard output (its error stream is ours).
//
// The child runs in a process group of its own; closing the transport
// closes its input, kills the whole group and waits for it, so no process
// is left. A line over the size cap, or the end of the child's output,
// breaks the transport for good with a clear error.
//
// A child already started by the revision-2026-07-28 probe can be taken
// over with what the probe had read but not used (`ProbeHandoff`).
//
// Thread-safety: as Transport (jsonrpc_session.h); one reader thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/os/process.h"
#include "base/threads.h"
#include "corvantix/mcp/jsonrpc_session.h"

namespace corvantix::mcp {

// A running child handed over by the probe.
struct ProbeHandoff {
  std::unique_ptr<base::Process> process;  // the child, with its input and output piped
  std::string buffered;                    // output the probe read and did not use, in order
};

// How to start a local server.
struct StdioCommand {
  std::vector<std::string> argv;  // the program and its arguments
  std::vector<std::string> env;   // NAME=value entries over the inherited environment
  std::string dir;                // working folder; "": ours
};

class StdioTransport : public Transport {
 public:
  // Starts the child; fails as base::Process::Start does.
  static base::Result<std::unique_ptr<StdioTransport>> Launch(const StdioCommand& cmd, size_t cap = kMaxMessageBytes);
  // Takes over a running child.
  static std::unique_ptr<StdioTransport> Adopt(ProbeHandoff h, size_t cap = kMaxMessageBytes);
  ~StdioTransport() override;

  base::Error Start(const base::Context& ctx, MessageSink sink, FailureSink failed) override;
  base::Error Send(const base::Context& ctx, const std::string& text, const std::function<bool()>& answered) override;
  void Close() override;

  // The child's process id (its process group too).
  pid_t Pid() const;

 private:
  StdioTransport(std::unique_ptr<base::Process> p, std::string buffered, size_t cap);
  void read(const MessageSink& sink, const FailureSink& failed);

  std::unique_ptr<base::Process> proc_;  // the child; killed and waited for at Close
  std::string buffered_;                 // output read before we took the child over
  size_t cap_;                           // longest line accepted
  std::mutex writeMu_;                   // one message written at a time; guards closed_
  bool closed_ = false;                  // Close was called
  base::Threads reader_{"mcp-stdio"};    // the output reader; declared last
};

}  // namespace corvantix::mcp
