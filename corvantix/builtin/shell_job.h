// One shell command run for a tool: the shell argv plus the command as its
// last argument, in a process group of its own so a stop reaches every
// process it started; standard output and error go into one buffer in the
// order written.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/os/process.h"
#include "base/threads.h"

namespace corvantix::inline builtin {

class ShellJob {
 public:
  // Starts argv + {command} in `dir`. Fails when the program cannot start.
  static base::Result<std::unique_ptr<ShellJob>> Start(const std::vector<std::string>& argv,
                                                       const std::string& command, const std::string& dir);
  // Kills what is left of the process group when the shell has not ended.
  ~ShellJob();
  ShellJob(const ShellJob&) = delete;
  ShellJob& operator=(const ShellJob&) = delete;

  // Everything written so far.
  std::string Output() const;
  // The bytes written from `from` on, and the new end.
  std::pair<std::string, size_t> OutputFrom(size_t from) const;
  // Waits until the shell has ended and its output is read (or a short
  // while passed, when a process it left holds the stream), or until `d`
  // has passed; true when it ended.
  bool WaitFor(std::chrono::steady_clock::duration d) const;
  // Waits until the shell has ended.
  void Wait() const;
  // Whether the shell has ended.
  bool Done() const;
  // After the shell ended: its wait result ("exit status N", "signal: ...").
  base::Error Err() const;
  // After the shell ended: how it ended.
  base::ExitStatus Status() const;
  // Gives the output reader a short while to collect what the ended shell
  // wrote (a process it left running may hold the stream open for ever).
  void SettleOutput() const;
  // The first stop signal (soft) or the forced one, to the whole group.
  base::Error Signal(bool soft) const;
  // The shell's process id, also its group id.
  pid_t Pid() const { return pid_; }

 private:
  struct State;
  ShellJob() = default;
  std::shared_ptr<State> st_;
  pid_t pid_ = 0;
  base::Threads threads_{"vd-shell"};  // last: stopped first
};

}  // namespace corvantix::builtin
