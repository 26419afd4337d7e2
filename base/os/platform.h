// The platform seam: facilities whose form differs between operating systems.
//
// Modules take a `Platform*` (default `Platform::Default()`), so a test can
// hand in its own (for instance one that records the URL it was asked to
// open instead of starting a browser).
//
// What each facility is here, on Linux, and what it is on Windows:
//   UserConfigDir   $XDG_CONFIG_HOME, else $HOME/.config   | %AppData% (roaming)
//   UserHomeDir     $HOME                                  | %USERPROFILE%
//   OpenURL         xdg-open URL                           | rundll32 url.dll,FileProtocolHandler URL
//   KillProcessTree SIGKILL to the process group           | TerminateJobObject of the job
//   TerminateProcessTree SIGTERM to the process group      | closing the kill-on-close job
//   ReadLink        readlink()                             | the reparse point's target
//   OpenBeneath     openat2(RESOLVE_BENEATH), else a walk  | a handle walk with final-path checks
//                   that refuses every link
//   FinalPath       realpath()                             | GetFinalPathNameByHandle
//
// Thread-safety: the Linux implementation may be used from any thread. Its
// only state is the threads that wait for URL openers still running; they
// stop waiting (the openers run on) when it is destroyed or StopWaiting is
// called, and the default platform's stop at exit.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/threads.h"

namespace base {

class Platform {
 public:
  virtual ~Platform() = default;
  // The implementation for this operating system.
  static Platform* Default();

  // The user's configuration folder.
  virtual Result<std::string> UserConfigDir() = 0;
  // The user's home folder.
  virtual Result<std::string> UserHomeDir() = 0;
  // Opens `url` in the default browser and returns without waiting for it.
  virtual Error OpenURL(const std::string& url) = 0;
  // Ends a child and everything it started: `pgid` is the process group id
  // of a child started by base::Process (its pid).
  virtual Error KillProcessTree(pid_t pgid) = 0;
  // Asks a child and everything it started to stop (SIGTERM to the process
  // group); they may ignore it, KillProcessTree cannot be ignored.
  virtual Error TerminateProcessTree(pid_t pgid) = 0;
  // The target text of a symbolic link, unresolved.
  virtual Result<std::string> ReadLink(const std::string& path) = 0;
  // Opens `rel` below the folder `dir` (open(2) flags and mode) so that no
  // step of the walk, links included, leaves `dir`; the caller owns the
  // descriptor. Fails with "... resolves outside ..." when a step would.
  virtual Result<int> OpenBeneath(const std::string& dir, const std::string& rel, int flags, int mode) = 0;
  // The absolute path with every symbolic link resolved.
  virtual Result<std::string> FinalPath(const std::string& path) = 0;
};

// The Linux implementation.
class LinuxPlatform : public Platform {
 public:
  // `opener` is the program OpenURL runs with the URL as its one argument.
  explicit LinuxPlatform(std::string opener = "xdg-open") : opener_(std::move(opener)) {}

  Result<std::string> UserConfigDir() override;
  Result<std::string> UserHomeDir() override;
  Error OpenURL(const std::string& url) override;
  Error KillProcessTree(pid_t pgid) override;
  Error TerminateProcessTree(pid_t pgid) override;
  Result<std::string> ReadLink(const std::string& path) override;
  Result<int> OpenBeneath(const std::string& dir, const std::string& rel, int flags, int mode) override;
  Result<std::string> FinalPath(const std::string& path) override;

  // The command line OpenURL runs for `url`. (On Windows it is "rundll32",
  // "url.dll,FileProtocolHandler", url.)
  std::vector<std::string> OpenURLArgv(const std::string& url) const;

  // Stops waiting for the openers still running and joins the threads that
  // waited; the openers themselves run on. Later openers are not waited for.
  void StopWaiting();

 private:
  std::string opener_;
  Threads waits_{"vd-opener"};  // one thread per opener still running
};

}  // namespace base
