// The shop program under load: start-up time to a healthy /health, idle
// resident memory of `vendara serve` (the model server is its own process
// and not counted), /health requests per second beside a bare cpp-httplib
// server answering the same body, and /health's latency while 1,000 stalled
// and 1,000 idle connections are open or 200 web chat tabs poll.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/http/http_server.h"
#include "base/os/process.h"
#include "base/threads.h"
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
// Requests per second of wall time, from one keep-alive client and from 8.
BENCHMARK(BM_HealthVendara)->MinTime(1.0)->UseRealTime()->Threads(1)->Threads(8);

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
BENCHMARK(BM_HealthBareHttplib)->MinTime(1.0)->UseRealTime()->Threads(1)->Threads(8);

// The engine alone, in this process, serving the same body as the bare
// server: what the program adds on top shows as the difference to
// BM_HealthVendara.
void BM_HealthEngineInProcess(benchmark::State& state) {
  struct Served {
    base::Router router;
    std::unique_ptr<base::HttpServer> server;
    int port = 0;
    Served() {
      (void)router.Handle("GET /health", [](base::Request&, base::Response& res) { res.Text(200, "vendara"); });
      server = std::make_unique<base::HttpServer>(router);
      port = server->Start("127.0.0.1", 0).value_or(0);
    }
  };
  static Served served;
  Hammer(state, served.port);
}
BENCHMARK(BM_HealthEngineInProcess)->MinTime(1.0)->UseRealTime()->Threads(1)->Threads(8);

// A socket to 127.0.0.1:port that sent `first` (closed when it goes).
struct Held {
  int fd = -1;
  Held(int port, const std::string& first) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    (void)::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
  }
  ~Held() {
    if (fd >= 0) ::close(fd);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // Reads until `until` arrives (or 5 s pass).
  bool Await(const std::string& until) {
    std::string got;
    char buf[4096];
    while (got.find(until) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
};

// /health latencies in ms over one keep-alive client, for `n` requests.
std::vector<double> HealthTimes(int port, int n, std::chrono::milliseconds gap = {}) {
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  std::vector<double> ms;
  for (int i = 0; i < n; i++) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = c.Get("/health");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r || r->body != "vendara") return {};
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
  }
  std::sort(ms.begin(), ms.end());
  return ms;
}

double Quantile(const std::vector<double>& sorted, double q) {
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())))];
}

// 1,000 connections that sent half a header and 1,000 kept alive after one
// request, all held open while /health is timed.
void BM_HealthBesideStalledAndIdle(benchmark::State& state) {
  Shop shop("serve_bench");
  if (!shop.WaitHealthy()) {
    state.SkipWithError("vendara serve did not answer /health");
    return;
  }
  std::vector<std::unique_ptr<Held>> held;
  for (int i = 0; i < 1000; i++) {
    held.push_back(std::make_unique<Held>(shop.port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: "));
  }
  for (int i = 0; i < 1000; i++) {
    held.push_back(std::make_unique<Held>(shop.port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    if (!held.back()->Await("vendara")) {
      state.SkipWithError("an idle-to-be connection got no answer");
      return;
    }
  }
  std::vector<double> ms;
  for (auto _ : state) {
    ms = HealthTimes(shop.port, 2000);
    if (ms.empty()) {
      state.SkipWithError("bad /health answer");
      return;
    }
  }
  state.counters["p50_ms"] = Quantile(ms, 0.50);
  state.counters["p99_ms"] = Quantile(ms, 0.99);
}
BENCHMARK(BM_HealthBesideStalledAndIdle)->Iterations(1)->Unit(benchmark::kMillisecond);

// 200 web chat tabs polling every 1.5 s (each on its own kept connection)
// while /health is timed every 10 ms.
void BM_HealthBesidePollers(benchmark::State& state) {
  Shop shop("serve_bench");
  if (!shop.WaitHealthy()) {
    state.SkipWithError("vendara serve did not answer /health");
    return;
  }
  std::atomic<long> polls{0};
  base::Threads tabs("bench-tabs");
  for (int i = 0; i < 200; i++) {
    (void)tabs.Go([port = shop.port, &polls](const base::Context& ctx) {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      c.set_tcp_nodelay(true);
      while (!ctx.Done()) {
        if (c.Get("/webchat/messages?after=0", {{"Host", "localhost"}})) polls++;
        (void)ctx.Sleep(std::chrono::milliseconds(1500));
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // every tab has polled once
  std::vector<double> ms;
  for (auto _ : state) {
    ms = HealthTimes(shop.port, 300, std::chrono::milliseconds(10));
    if (ms.empty()) {
      state.SkipWithError("bad /health answer");
      return;
    }
  }
  tabs.Stop();
  state.counters["p50_ms"] = Quantile(ms, 0.50);
  state.counters["p99_ms"] = Quantile(ms, 0.99);
  state.counters["polls"] = static_cast<double>(polls.load());
}
BENCHMARK(BM_HealthBesidePollers)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
