// A real `vendara serve` for the benchmarks: a fresh temporary data folder,
// port 0 on 127.0.0.1 (the port it got is read from its sockets), the program from the build folder with its model
// server unpacked into that folder, ended with SIGTERM (the shop's own
// shut-down, which also ends its model server) and the folder removed.
//
//   bench::ServedShop shop("webchat_bench", [](const std::string& db) {
//     return prepare(db);               // e.g. add test customers first
//   });
//   if (!shop.WaitHealthy()) state.SkipWithError(shop.err.c_str());
//
// Not thread-safe: one benchmark thread owns a ServedShop.
#pragma once

#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/os/process.h"
#include "tests/common/temp_dir.h"
#include "tests/common/vendara_proc.h"

namespace bench {

// Whether GET /health on the port answers 200 "vendara".
inline bool Healthy(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(0, 200000);
  c.set_read_timeout(1, 0);
  auto r = c.Get("/health");
  return r && r->status == 200 && r->body == "vendara";
}

struct ServedShop {
  vendara_test::TempDir tmp;               // the data folder, removed after the program ended
  std::filesystem::path dir = tmp.path();  // the data folder's path
  int port = 0;                            // the listener's port, once WaitHealthy found it
  std::unique_ptr<base::Process> proc;     // the running program; empty when it did not start
  std::string err;                         // why the shop is not usable; "" when it is

  // Starts the program at once; `prepare`, when given, runs first on the
  // database path (its error ends the set-up and lands in err).
  explicit ServedShop(const std::string& name,
                      const std::function<base::Error(const std::string& db)>& prepare = {})
      : tmp(name + "_") {
    const std::string db = (dir / "vendara.db").string();
    if (prepare) {
      if (base::Error e = prepare(db)) {
        err = e.message();
        return;
      }
    }
    base::ProcessOptions o;
    // VENDARA_BENCH_PROGRAM names another build of the program, to measure
    // an older one beside this one in the same run.
    const char* other = std::getenv("VENDARA_BENCH_PROGRAM");
    const std::string program = other && *other ? other : std::string(VENDARA_BINARY_DIR) + "/vendara";
    o.Argv = {program, "serve", "--addr", "127.0.0.1:0", "--db", db};
    o.Env = {"VENDARA_BIN_DIR=" + (dir / "bin").string(), "HOME=" + dir.string(),
             "XDG_CONFIG_HOME=" + (dir / "cfg").string()};
    o.Stderr = base::Stdio::kNull;
    auto p = base::Process::Start(std::move(o));
    if (!p.ok()) {
      err = p.error().message();
      return;
    }
    proc = std::move(*p);
  }

  // Polls for the listener and then /health every millisecond, for at most 10 s.
  bool WaitHealthy() {
    for (int i = 0; i < 10000 && proc; i++) {
      if (port == 0) {
        std::vector<int> bound = vendara_test::listeningPorts(proc->Pid());
        if (!bound.empty()) port = bound.front();
      }
      if (port != 0 && Healthy(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (err.empty()) err = "vendara serve did not answer /health";
    return false;
  }

  ~ServedShop() {
    if (proc) {
      ::kill(proc->Pid(), SIGTERM);
      (void)proc->Wait();
    }
  }

  ServedShop(const ServedShop&) = delete;
  ServedShop& operator=(const ServedShop&) = delete;
};

}  // namespace bench
