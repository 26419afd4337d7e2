// The shop program under load: start-up time to a healthy /health, idle
// resident memory of `vendara serve` (the model server is its own process
// and not counted), and /health requests per second beside a bare
// cpp-httplib server answering the same body.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/process.h"

namespace {

namespace fs = std::filesystem;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Healthy(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(0, 200000);
  c.set_read_timeout(1, 0);
  auto r = c.Get("/health");
  return r && r->status == 200 && r->body == "vendara";
}

// A running `vendara serve` in a fresh folder.
struct Shop {
  fs::path dir;
  int port = 0;
  std::unique_ptr<base::Process> proc;

  Shop() {
    dir = fs::temp_directory_path() / ("serve_bench_" + std::to_string(::getpid()) + "_" + std::to_string(FreePort()));
    fs::create_directories(dir);
    port = FreePort();
    base::ProcessOptions o;
    o.Argv = {std::string(VENDARA_BINARY_DIR) + "/vendara", "serve", "--addr", "127.0.0.1:" + std::to_string(port),
              "--db", (dir / "vendara.db").string()};
    o.Env = {"VENDARA_BIN_DIR=" + (dir / "bin").string()};
    auto p = base::Process::Start(std::move(o));
    if (p.ok()) proc = std::move(*p);
  }
  // Polls /health every millisecond, for at most 10 s.
  bool WaitHealthy() {
    for (int i = 0; i < 10000 && proc; i++) {
      if (Healthy(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  ~Shop() {
    if (proc) {
      // SIGTERM: the shop's own shut-down, as the owner ends it.
      ::kill(proc->Pid(), SIGTERM);
      (void)proc->Wait();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

long RssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

void BM_StartToHealth(benchmark::State& state) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Shop shop;
    if (!shop.WaitHealthy()) {
      state.SkipWithError("vendara serve did not answer /health");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}
BENCHMARK(BM_StartToHealth)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_IdleRSS(benchmark::State& state) {
  Shop shop;
  if (!shop.WaitHealthy()) {
    state.SkipWithError("vendara serve did not answer /health");
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let start-up settle
  for (auto _ : state) benchmark::DoNotOptimize(RssKiB(shop.proc->Pid()));
  state.counters["rss_MiB"] = static_cast<double>(RssKiB(shop.proc->Pid())) / 1024.0;
}
BENCHMARK(BM_IdleRSS)->Iterations(1);

void Hammer(benchmark::State& state, int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  for (auto _ : state) {
    auto r = c.Get("/health");
    if (!r || r->body != "vendara") {
      state.SkipWithError("bad /health answer");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HealthVendara(benchmark::State& state) {
  static std::unique_ptr<Shop> shop = [] {
    auto s = std::make_unique<Shop>();  // shared by the repetitions, stopped at exit
    s->WaitHealthy();
    return s;
  }();
  Hammer(state, shop->port);
}
BENCHMARK(BM_HealthVendara)->MinTime(1.0);

void BM_HealthBareHttplib(benchmark::State& state) {
  static int port = [] {
    auto* srv = new httplib::Server();
    srv->set_tcp_nodelay(true);
    srv->Get("/health", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("vendara", "text/plain; charset=utf-8");
    });
    int p = srv->bind_to_any_port("127.0.0.1");
    std::thread([srv] { srv->listen_after_bind(); }).detach();
    while (!srv->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return p;
  }();
  Hammer(state, port);
}
BENCHMARK(BM_HealthBareHttplib)->MinTime(1.0);

}  // namespace
