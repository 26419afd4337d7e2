// Child processes: argv without a shell, pipes, a capped line reader, a
// deadline, and the whole process group killed on cancel or destruction.
//
//   base::ProcessOptions o;
//   o.Argv = {"wacli", "--json", "auth", "status"};
//   o.Ctx = ctx;                       // cancelling it kills the child
//   o.Stdout = base::Stdio::kPipe;
//   auto p = base::Process::Start(o);
//   base::LineReader lines((*p)->Stdout(), 1 << 20);
//   std::string line;
//   while (lines.Next(&line)) ...
//   base::Error e = (*p)->Wait();       // "exit status 1", "signal: killed"
//
// The child runs in a process group of its own, so a kill also reaches the
// programs it started. Every descriptor other than 0, 1 and 2 is closed in the
// child, its signal mask is cleared and SIGPIPE is back to its default.
// With KillWithParent the child also ends when this process is killed.
//
// Thread-safety: Kill may be called from any thread at any time (it is what a
// cancelled context calls); Wait may be called from one thread at a time.
// The pipe descriptors belong to whoever reads or writes them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

// What a standard stream of the child is connected to.
enum class Stdio {
  kNull,     // /dev/null
  kInherit,  // the same as this process's
  kPipe,     // a pipe this side reads or writes
};

// How to start a child.
struct ProcessOptions {
  std::vector<std::string> Argv;  // argv[0]: an absolute path or a name looked up on PATH
  std::string Dir;                // working folder; "" keeps ours
  std::vector<std::string> Env;   // "KEY=VALUE" entries added to (or replacing in) our environment
  Stdio Stdin = Stdio::kNull;     // standard input
  Stdio Stdout = Stdio::kNull;    // standard output
  Stdio Stderr = Stdio::kNull;    // error stream
  bool MergeStderr = false;       // the error stream goes where standard output goes
  Context Ctx;                    // cancelling it kills the child's process group
  std::optional<std::chrono::steady_clock::duration> Timeout;  // kill after this long
  // The child is killed (SIGKILL) when this process dies, even by SIGKILL,
  // where no destructor or signal handler of ours runs. Linux ties this to
  // the THREAD that calls Start: start such a child from a thread that
  // lives as long as the process (the main thread), or it dies with that
  // thread.
  bool KillWithParent = false;
};

// How a child ended.
struct ExitStatus {
  bool Exited = false;  // it called exit (Code is valid)
  int Code = -1;        // exit code, -1 when ended by a signal
  int Signal = 0;       // the signal that ended it, 0 when it exited
};

// A started child process. Destroying it kills the child's process group
// (when the child has not been waited for) and waits for the child.
class Process {
 public:
  // Starts the child. Fails when the context is already done, when argv is
  // empty, or when the program cannot be executed ("exec: "x": executable
  // file not found in $PATH", "fork/exec /p: permission denied").
  static Result<std::unique_ptr<Process>> Start(ProcessOptions opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The child's pid (also its process group id).
  pid_t Pid() const;
  // Pipe ends on this side, -1 when the stream is not a pipe.
  int Stdin() const { return stdin_; }
  int Stdout() const { return stdout_; }
  int Stderr() const { return stderr_; }
  // Writes all of `data` to the child's standard input.
  Error WriteStdin(std::string_view data);
  // Closes our end of the child's standard input (the child sees EOF).
  void CloseStdin();

  // Sends SIGKILL to the child's whole process group; does nothing once the
  // child has been waited for.
  void Kill();
  // Waits for the child to end. Empty error for exit code 0, otherwise
  // "exit status N" or "signal: killed" (and the like). Repeated calls
  // return the first result.
  Error Wait();
  // The exit status (after Wait).
  ExitStatus Status() const;
  // Whether the context or the timeout ended the child.
  bool KilledByContext() const;
  // Lets the child go: from now on nothing here kills or waits for it (the
  // system collects it once this process has ended). For a child that must
  // outlive its starter, such as a browser a URL opener started.
  void Release();

 private:
  struct State;
  Process() = default;
  std::shared_ptr<State> state_;
  CancelRegistration reg_;
  std::function<void()> cancel_timeout_;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  Error wait_err_;
  bool waited_ = false;
};

// Reads lines from a descriptor with a cap on the length of one line, so a
// child that never writes a line end cannot make us hold unbounded memory.
class LineReader {
 public:
  // Does not own `fd`. Lines longer than `max_line` bytes are cut (see Next).
  LineReader(int fd, size_t max_line);
  // The next line without its line end ("\n" or "\r\n"); false at the end of
  // the stream. A longer line than the cap yields its first `max_line` bytes
  // with *cut set; the rest of it up to the line end is skipped.
  bool Next(std::string* line, bool* cut = nullptr);
  // The read error that ended the stream, if any.
  const Error& Err() const { return err_; }
  // The bytes read from the descriptor and not yet returned as a line.
  std::string_view Unread() const { return std::string_view(buf_).substr(pos_); }

 private:
  bool Fill();
  int fd_;
  size_t max_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  Error err_;
};

// Reads `fd` to its end, keeping at most `cap` bytes (the rest is read and
// dropped so the writer never blocks); *cut tells whether bytes were dropped.
Result<std::string> ReadAll(int fd, size_t cap, bool* cut = nullptr);

// The outcome of Run.
struct RunResult {
  std::string Output;  // standard output (with the error stream when merged)
  Error Err;           // the start failure or Wait's result
};

// Starts the child with standard output as a pipe, collects it (at most
// `cap` bytes kept) and waits. Set MergeStderr for combined output.
RunResult Run(ProcessOptions opts, size_t cap = size_t{1} << 20);

}  // namespace base
