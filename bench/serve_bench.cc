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

#include "base/os/process.h"
#include "bench/served_shop.h"

namespace {

namespace fs = std::filesystem;

using Shop = bench::ServedShop;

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
    Shop shop("serve_bench");
    if (!shop.WaitHealthy()) {
      state.SkipWithError("vendara serve did not answer /health");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}
BENCHMARK(BM_StartToHealth)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_IdleRSS(benchmark::State& state) {
  Shop shop("serve_bench");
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
    auto s = std::make_unique<Shop>("serve_bench");  // shared by the repetitions, stopped at exit
    s->WaitHealthy();
    return s;
  }();
  Hammer(state, shop->port);
}
BENCHMARK(BM_HealthVendara)->MinTime(1.0);

void BM_HealthBareHttplib(benchmark::State& state) {
  // The baseline server lives for the whole benchmark run; it is stopped
  // and its thread joined when the program exits.
  struct Bare {
    httplib::Server srv;
    std::thread thread;
    int port = 0;
    Bare() {
      srv.set_tcp_nodelay(true);
      srv.Get("/health", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("vendara", "text/plain; charset=utf-8");
      });
      port = srv.bind_to_any_port("127.0.0.1");
      thread = std::thread([this] { srv.listen_after_bind(); });
      while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Bare() {
      srv.stop();
      thread.join();
    }
  };
  static Bare bare;
  Hammer(state, bare.port);
}
BENCHMARK(BM_HealthBareHttplib)->MinTime(1.0);

}  // namespace
