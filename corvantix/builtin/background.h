// Background shells: commands a model starts without waiting, reads bit by
// bit and stops. A host makes one registry and hands it to one or more
// built-in sets (BuiltinsConfig::Background); its jobs live as long as it
// does, and destroying it ends every job's process group still running.
//
// Thread-safety: every operation may be called from any thread; the
// registry's lock guards its table, each job's lock its read mark.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "corvantix/builtin/shell_job.h"

namespace corvantix::inline builtin {

// A snapshot of one background job.
struct BgInfo {
  std::string id;                                  // "bg1", "bg2", ...
  std::string command;                             // the command as given
  std::chrono::system_clock::time_point started;   // when it was created
  bool running = false;                            // not ended yet
  int64_t exitCode = 0;                            // 0, the exit code, or -1 (other ends)
  bool killed = false;                             // stopped through Kill
};

// One background command.
class BgJob {
 public:
  BgJob(std::string id, std::string command, std::unique_ptr<ShellJob> job, std::chrono::milliseconds grace);
  const std::string& Id() const { return id_; }
  // The snapshot.
  BgInfo Info() const;
  // The output not returned before; moves the read mark to its end.
  std::string TakeNew();
  // Stops the job's whole tree (first signal, then the forced one after the
  // grace); returns once it ended. False when it had already ended.
  bool Kill();

 private:
  const std::string id_;                                 // the job's id
  const std::string command_;                            // the command text
  const std::chrono::system_clock::time_point started_;  // creation time
  const std::unique_ptr<ShellJob> job_;                  // the running command
  const std::chrono::milliseconds grace_;                // between the two signals
  mutable std::mutex mu_;                                // guards read_ and killed_
  size_t read_ = 0;                                      // bytes already returned
  bool killed_ = false;                                  // Kill was called on a running job
};

// "running", "killed" or "exited with code N".
std::string BgStatus(const BgInfo& info);

// The registry.
class BackgroundShells {
 public:
  BackgroundShells() = default;
  ~BackgroundShells();
  BackgroundShells(const BackgroundShells&) = delete;
  BackgroundShells& operator=(const BackgroundShells&) = delete;

  // Starts argv + {command} in `dir`; the id is taken only once it started.
  base::Result<std::shared_ptr<BgJob>> Start(const std::vector<std::string>& argv, const std::string& command,
                                             const std::string& dir, std::chrono::milliseconds grace);
  // The job of an id, or null.
  std::shared_ptr<BgJob> Get(const std::string& id) const;
  // Stops one job; false when there is none or it had ended.
  bool Kill(const std::string& id);
  // Snapshots of every job, by id order of start.
  std::vector<BgInfo> List() const;
  // Stops every job still running.
  void CloseAll();

 private:
  mutable std::mutex mu_;                               // guards next_ and jobs_
  int64_t next_ = 0;                                    // jobs started so far
  std::map<int64_t, std::shared_ptr<BgJob>> jobs_;      // by running number
};

}  // namespace corvantix::builtin
