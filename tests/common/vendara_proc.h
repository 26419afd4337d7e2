// Runs the built `vendara` program as a child for the start-up and chat
// tests: its output collected on reader threads, waits on a condition
// variable for text to appear, and the children of a process read from
// /proc, and the port the shop's listener got. Brings the shared temporary
// folder and port helpers with it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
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

// The TCP ports on which process `pid` listens now (IPv4 and IPv6): its
// open sockets matched against the kernel's socket tables. A listener
// given port 0 whose program does not say which port it got is found so.
inline std::vector<int> listeningPorts(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(e.path(), lec).string();
    if (target.rfind("socket:[", 0) == 0 && target.back() == ']') inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<int> ports;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::istringstream lines(readFile(proc + table));
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos || inodes.count(inode) == 0) continue;  // 0A: LISTEN
      ports.push_back(std::stoi(local.substr(colon + 1), nullptr, 16));
    }
  }
  return ports;
}

// The port in the shop's ready line "Vendara AI is running: open
// http://localhost:%d" within `log` (the port its listener really got); 0
// while `log` holds no whole such line.
inline int readyPort(const std::string& log) {
  static const std::string kReady = "Vendara AI is running: open http://localhost:";
  const size_t at = log.find(kReady);
  const size_t end = at == std::string::npos ? at : log.find('\n', at);
  if (end == std::string::npos) return 0;
  return announcedPort("port " + log.substr(at + kReady.size(), end - at - kReady.size()), "port");
}

// The state letter /proc gives a process or thread (its `stat` file under
// `proc`, e.g. "/proc/12" or "/proc/12/task/13"): 'R', 'S', 'T', 'Z' ...;
// 0 when there is none.
inline char procState(const std::string& proc) {
  const std::string stat = readFile(proc + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 ? stat[close + 2] : 0;
}

// Whether a process with that pid still exists (a zombie counts as ended).
inline bool alive(pid_t pid) {
  const char st = procState("/proc/" + std::to_string(pid));
  return st != 0 && st != 'Z';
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
  // Waits for the shop's ready line on standard error and returns the port
  // it names, the one its listener really got (`serve --addr
  // 127.0.0.1:0`); 0 at the deadline or when the stream ended without it.
  int waitPort(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> l(mu);
    int port = 0;
    cv.wait_for(l, limit, [&] {
      port = readyPort(err);
      return port != 0 || errDone;
    });
    return port;
  }
  // Waits until the program listens on a TCP port and returns it (the
  // lowest when several); for a listener given port 0 whose program prints
  // no port, such as the console beside the terminal chat. 0 at the
  // deadline or when the program ended first.
  int waitListener(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::vector<int> ports = listeningPorts(proc->Pid());
      if (!ports.empty()) return *std::min_element(ports.begin(), ports.end());
      if (!alive(proc->Pid()) || std::chrono::steady_clock::now() >= until) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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
