// Runs the built `vendara` program as a child for the start-up and chat
// tests: its output collected on reader threads, waits on a condition
// variable for text to appear, and the children of a process read from
// /proc. Brings the shared temporary folder and free port with it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/os/process.h"
#include "tests/common/files.h"
#include "tests/common/free_port.h"
#include "tests/common/temp_dir.h"

namespace vendara_test {

// The folder of the running test executable (the build folder).
inline std::string buildDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// The pids whose parent is `parent`.
inline std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Through Env: a process that ends mid-read gives empty text, not an exception.
    const std::string stat = readFile((e.path() / "stat").string());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

// Whether a process with that pid still exists (a zombie counts as ended).
inline bool alive(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Ends a `vendara` child the way the owner would (SIGTERM), so it stops its
// own model server; kills its group only when it has not ended after 5 s.
// A bare SIGKILL would leave the model server behind as an orphan.
inline void stopGently(base::Process& p) {
  base::ExitStatus st = p.Status();
  if (!st.Exited && st.Signal == 0) ::kill(p.Pid(), SIGTERM);  // not waited for yet
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread killer([&] {
    std::unique_lock<std::mutex> l(m);
    if (!cv.wait_for(l, std::chrono::seconds(5), [&] { return done; })) p.Kill();
  });
  (void)p.Wait();
  {
    std::lock_guard<std::mutex> l(m);
    done = true;
  }
  cv.notify_all();
  killer.join();
}

// One run of the program with piped standard streams.
class Vendara {
 public:
  Vendara(std::vector<std::string> args, std::vector<std::string> env, const std::string& dir) {
    base::ProcessOptions o;
    o.Argv = {buildDir() + "/vendara"};
    for (auto& a : args) o.Argv.push_back(a);
    o.Env = std::move(env);
    o.Dir = dir;
    o.Stdin = base::Stdio::kPipe;
    o.Stdout = base::Stdio::kPipe;
    o.Stderr = base::Stdio::kPipe;
    auto p = base::Process::Start(o);
    if (!p.ok()) {
      startError = p.error().message();
      return;
    }
    proc = std::move(*p);
    outT = std::thread([this] { pump(proc->Stdout(), &out, &outDone); });
    errT = std::thread([this] { pump(proc->Stderr(), &err, &errDone); });
  }
  ~Vendara() {
    if (proc) stopGently(*proc);
    if (outT.joinable()) outT.join();
    if (errT.joinable()) errT.join();
  }

  // Waits until `text` shows in standard error (or output); false at the
  // deadline or when the stream ended without it.
  bool waitErr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return waitIn(&err, &errDone, text, limit);
  }
  bool waitOut(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return waitIn(&out, &outDone, text, limit);
  }
  // Waits for the process to end (both streams read to their end); its exit
  // code, or -1 when a signal ended it.
  int exitCode() {
    (void)proc->Wait();
    if (outT.joinable()) outT.join();
    if (errT.joinable()) errT.join();
    base::ExitStatus st = proc->Status();
    return st.Exited ? st.Code : -1;
  }
  std::string Out() {
    std::lock_guard<std::mutex> l(mu);
    return out;
  }
  std::string Err() {
    std::lock_guard<std::mutex> l(mu);
    return err;
  }

  std::unique_ptr<base::Process> proc;  // the running program
  std::string startError;               // why it did not start

 private:
  void pump(int fd, std::string* into, bool* done) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard<std::mutex> l(mu);
      into->append(buf, static_cast<size_t>(n));
      cv.notify_all();
    }
    std::lock_guard<std::mutex> l(mu);
    *done = true;
    cv.notify_all();
  }
  bool waitIn(std::string* s, bool* done, const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, limit, [&] { return s->find(text) != std::string::npos || *done; }) &&
           s->find(text) != std::string::npos;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::string out, err;
  bool outDone = false, errDone = false;
  std::thread outT, errT;
};

}  // namespace vendara_test
