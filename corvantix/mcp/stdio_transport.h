// The stdio transport of every MCP revision: a child process that reads
// newline-delimited JSON-RPC messages on its standard input and writes them
// on its standard output (its error stream is ours).
//
// The child runs in a process group of its own; closing the transport
// closes its input and ends the whole group (at once, or after a grace
// time in which the child may end by itself) and waits for it, so no
// process is left.
//
// A line over the cap (when there is one) is not held: it is looked
// through for its id as it passes, reported to the oversized sink and
// skipped, and reading goes on with the next line. The end of the child's
// output breaks the transport for good: the failure sink gets the read
// error, or an empty error at the end of the output.
//
// The revision-2026-07-28 probe parks the reader after the first answer
// (`Options::park`) until the caller decides: `KeepReading`, or `Handoff`,
// which stops the reader and gives the running child, with the bytes it
// wrote that nobody read yet, to an older-revision transport (`Adopt`).
//
// Thread-safety: as Transport (jsonrpc_session.h); one reader thread.
// KeepReading, Handoff, Kill and Close may be called from any thread; only
// the first of Handoff, Kill and Close has any effect.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http/event_stream.h"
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

// What the failure sink gets when the child closed its output:
// "mcp stdio: the server closed its output" (test with Error::Is). A read
// error comes as "mcp stdio: reading the server's output: %w".
const base::Error& ErrStdioClosed();

// How a stdio transport reads and ends its child.
struct StdioOptions {
  size_t cap = kMaxMessageBytes;            // longest line taken; 0: any length
  bool park = false;                        // the reader waits after the first answer
  std::chrono::milliseconds closeGrace{0};  // how long Close lets the child end by itself
};

class StdioTransport : public Transport {
 public:
  using Options = StdioOptions;

  // Starts the child; fails as base::Process::Start does.
  static base::Result<std::unique_ptr<StdioTransport>> Launch(const StdioCommand& cmd, Options o = {});
  // Takes over a running child.
  static std::unique_ptr<StdioTransport> Adopt(ProbeHandoff h, Options o = {});
  ~StdioTransport() override;

  base::Error Start(const base::Context& ctx, TransportSinks sinks) override;
  // Writes one message; "mcp stdio: writing to the server: %w".
  base::Error Send(const base::Context& ctx, const std::string& text, const std::function<bool()>& answered) override;
  // Writes one line as it is; the write error unchanged, or "stdio server
  // closed" once ended.
  base::Error WriteLine(const std::string& text);
  // Closes the child's input, gives it the grace time to end its output,
  // ends its process group and waits for it.
  void Close() override;
  // Ends the child's process group at once and waits for it.
  void Kill();

  // Lets a parked reader go on reading (kept for a reader not parked yet).
  void KeepReading();
  // Stops a parked reader for good and gives the child away; nullopt when
  // the reader did not park within 1 s, stopped, or was told to read on.
  std::optional<ProbeHandoff> Handoff();

  // The child's process id (its process group too); -1 once handed over.
  pid_t Pid() const;

 private:
  StdioTransport(std::unique_ptr<base::Process> p, std::string buffered, Options o);
  void read(const base::Context& ctx);
  bool deliver(const base::Context& ctx, const base::LineSplitter::Piece& p);
  bool park(const base::Context& ctx);
  void stopReader();

  std::unique_ptr<base::Process> proc_;  // the child; null once handed over
  Options o_;                            // read-only
  TransportSinks sinks_;                 // set by Start
  base::LineSplitter lines_;             // the reader's framing; its Unread goes with a hand-off
  RpcEnvelopeScanner scan_;              // looks through a line over the cap
  size_t overBytes_ = 0;                 // that line's length so far
  std::mutex writeMu_;                   // one message written at a time
  std::mutex mu_;                        // guards the members below
  std::condition_variable cv_;           // any change below
  bool reading_ = false;                 // the reader runs (Start succeeded)
  bool parkPending_ = false;             // the next answer parks the reader
  bool parked_ = false;                  // the reader waits for a decision
  std::optional<bool> resume_;           // the decision: true read on, false stop
  bool done_ = false;                    // the reader stopped at the end of the output
  bool ended_ = false;                   // Close, Kill or Handoff ran
  base::Threads reader_{"mcp-stdio"};    // the output reader; declared last
};

}  // namespace corvantix::mcp
