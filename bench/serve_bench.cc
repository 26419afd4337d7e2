// The shop program under load: start-up time to a healthy /health, idle
// resident memory of `vendara serve` (the model server is its own process
// and not counted), /health requests per second beside a bare cpp-httplib
// server answering the same body (its keep-alive uncapped, as ours is),
// /health's latency while 1,000 stalled and 1,000 idle connections are
// open, 200 web chat tabs poll, 2,000 page requests arrive at once or 2,000
// slowloris clients reconnect as they are cut, and the resident memory
// while 40 clients hold 30 MiB uploads open.
//
// VENDARA_BENCH_PROGRAM=<path to another vendara> measures that build
// instead (an older one, for figures side by side).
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/http/http_server.h"
#include "base/http/router.h"
#include "base/os/process.h"
#include "base/threads.h"
#include "bench/bare_httplib.h"
#include "bench/served_shop.h"
#include "shop/store/db.h"
#include "tests/shop/store/test_store.h"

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

using bench::HammerHealth;

void BM_HealthVendara(benchmark::State& state) {
  static std::unique_ptr<Shop> shop = [] {
    auto s = std::make_unique<Shop>("serve_bench");  // shared by the repetitions, stopped at exit
    s->WaitHealthy();
    return s;
  }();
  HammerHealth(state, shop->port);
}
// Requests per second of wall time, from one keep-alive client and from 8.
BENCHMARK(BM_HealthVendara)->MinTime(1.0)->UseRealTime()->Threads(1)->Threads(8);

void BM_HealthBareHttplib(benchmark::State& state) { HammerHealth(state, bench::BareServer().port); }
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
      // A quick route, as the shop's own /health is.
      (void)router.Handle("GET /health", [](base::Request&, base::Response& res) { res.Text(200, "vendara"); },
                          {.Quick = true});
      server = std::make_unique<base::HttpServer>(router);
      port = server->Start("127.0.0.1", 0).value_or(0);
    }
  };
  static Served* served = new Served();  // lives past the exit's destructors (its contexts use theirs)
  HammerHealth(state, served->port);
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

// Reads one answer's head (and the body it announces) from a blocking socket;
// false when the connection ends first.
bool ReadAnswer(int fd) {
  std::string got;
  char buf[8192];
  for (;;) {
    size_t head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t cl = got.find("Content-Length: ");
      size_t want = cl == std::string::npos || cl > head ? 0 : std::strtoul(got.c_str() + cl + 16, nullptr, 10);
      if (got.size() >= head + 4 + want) return true;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
}

// A shop past its first start with 200 placed orders of three lines each,
// so the orders page has work to do.
base::Error SeedOrders(const std::string& db) {
  auto s = shop::OpenTestStore(db);
  if (!s.ok()) return s.error();
  shop::Store& st = **s;
  if (base::Error e = st.Set("setup_done", "1")) return e;
  for (int i = 0; i < 20; i++) {
    shop::Product p;
    p.SKU = "SKU" + std::to_string(i);
    p.Name = "Product " + std::to_string(i);
    p.Description = "A fine thing";
    p.Price = 10.0 + i;
    p.Stock = 1000000000;
    p.Kind = "product";
    if (base::Error e = st.UpsertProduct(p)) return e;
  }
  auto products = st.Products();
  if (!products.ok()) return products.error();
  for (int i = 0; i < 200; i++) {
    const std::string phone = "+9197000" + std::to_string(10000 + i % 50);
    auto c = st.Customer(phone, "Customer " + std::to_string(i % 50), phone.substr(1) + "@s.whatsapp.net");
    if (!c.ok()) return c.error();
    auto cart = st.EnsureCart(c->ID);
    if (!cart.ok() || !*cart) return base::Error::New("seed: no cart");
    for (int k = 0; k < 3; k++) {
      if (base::Error e = st.AddItem((*cart)->ID, (*products)[(i + k) % products->size()], 1 + k)) return e;
    }
    auto order = st.Order((*cart)->ID);
    if (!order.ok() || !*order) return base::Error::New("seed: no order");
    if (auto inv = st.Confirm(**order); !inv.ok()) return inv.error();
  }
  return {};
}

// /health beside 2,000 page requests that all arrive at once (the orders
// page of 200 orders, which reads the database and renders for some
// milliseconds): five bursts, twenty /health probes
// timed during each over a connection the probe keeps (opened before the
// burst, as a monitor keeps its own), and the first request of a fresh
// connection made during the burst.
void BM_HealthBesideSlowPages(benchmark::State& state) {
  Shop shop("serve_bench", SeedOrders);
  if (!shop.WaitHealthy()) {
    state.SkipWithError("vendara serve did not answer /health");
    return;
  }
  // A probe that gets no "vendara" (a refusal, or nothing within the
  // client's 5 s) counts with the time it took, and as failed.
  std::vector<double> ms, fresh;
  long failed = 0;
  auto since = [](std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    for (int burst = 0; burst < 5; burst++) {
      httplib::Client probe("127.0.0.1", shop.port);
      probe.set_keep_alive(true);
      probe.set_tcp_nodelay(true);
      if (!probe.Get("/health")) {
        state.SkipWithError("bad /health answer before the burst");
        return;
      }
      std::vector<std::unique_ptr<Held>> pages;
      for (int i = 0; i < 2000; i++) {
        pages.push_back(std::make_unique<Held>(shop.port, "GET /orders HTTP/1.1\r\nHost: localhost\r\n\r\n"));
      }
      {
        auto t0 = std::chrono::steady_clock::now();
        Held first(shop.port, "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
        if (!first.Await("vendara")) failed++;
        fresh.push_back(since(t0));
      }
      for (int i = 0; i < 20; i++) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = probe.Get("/health");
        ms.push_back(since(t0));
        if (!r || r->body != "vendara") failed++;
      }
      for (auto& p : pages) (void)ReadAnswer(p->fd);  // every page answered before the next burst
    }
  }
  std::sort(ms.begin(), ms.end());
  std::sort(fresh.begin(), fresh.end());
  state.counters["p50_ms"] = Quantile(ms, 0.50);
  state.counters["p99_ms"] = Quantile(ms, 0.99);
  state.counters["max_ms"] = ms.back();
  state.counters["fresh_max_ms"] = fresh.back();
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_HealthBesideSlowPages)->Iterations(1)->Unit(benchmark::kMillisecond);

// /health every 10 ms for 15 s beside 2,000 slowloris clients: each sends a
// request line and then one header line every second, never ending its
// head; when the server cuts it (its header time-out), it connects again at
// once.
void BM_HealthBesideReconnectingSlowloris(benchmark::State& state) {
  Shop shop("serve_bench");
  if (!shop.WaitHealthy()) {
    state.SkipWithError("vendara serve did not answer /health");
    return;
  }
  std::atomic<long> reconnects{0};
  std::atomic<bool> stop{false};
  std::thread loris([&] {
    struct Loris {
      int fd = -1;
      std::chrono::steady_clock::time_point next;
    };
    auto open = [&](Loris& l) {
      if (l.fd >= 0) ::close(l.fd);
      l.fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(shop.port));
      if (::connect(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const char* line = "GET /health HTTP/1.1\r\nHost: localhost\r\n";
        (void)::send(l.fd, line, std::strlen(line), MSG_NOSIGNAL);
      }
      l.next = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    };
    std::vector<Loris> all(2000);
    for (Loris& l : all) open(l);
    char buf[512];
    while (!stop.load()) {
      std::vector<pollfd> ps;
      ps.reserve(all.size());
      for (Loris& l : all) ps.push_back({l.fd, POLLIN, 0});
      ::poll(ps.data(), ps.size(), 50);
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < all.size(); i++) {
        Loris& l = all[i];
        if (ps[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          if (::recv(l.fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) {  // cut: at once again
            open(l);
            reconnects++;
            continue;
          }
        }
        if (now >= l.next) {
          (void)::send(l.fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
          l.next = now + std::chrono::milliseconds(1000);
        }
      }
    }
    for (Loris& l : all) ::close(l.fd);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // every client is in
  std::vector<double> ms;
  for (auto _ : state) {
    ms = HealthTimes(shop.port, 1500, std::chrono::milliseconds(10));
    if (ms.empty()) {
      state.SkipWithError("bad /health answer");
      break;
    }
  }
  stop = true;
  loris.join();
  if (ms.empty()) return;
  state.counters["p50_ms"] = Quantile(ms, 0.50);
  state.counters["p99_ms"] = Quantile(ms, 0.99);
  state.counters["max_ms"] = ms.back();
  state.counters["reconnects"] = static_cast<double>(reconnects.load());
}
BENCHMARK(BM_HealthBesideReconnectingSlowloris)->Iterations(1)->Unit(benchmark::kMillisecond);

// The program's resident memory while 40 clients each send 30 MiB of a
// 31 MiB shop-file upload at once and then trickle 2 KiB a second: the
// rise above idle, at its highest over ten seconds.
void BM_RSSBesideHeldUploads(benchmark::State& state) {
  Shop shop("serve_bench");
  if (!shop.WaitHealthy()) {
    state.SkipWithError("vendara serve did not answer /health");
    return;
  }
  constexpr size_t kSent = size_t{30} << 20;
  const std::string payload(kSent, 'x');
  const std::string head = "POST /products/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                           std::to_string(kSent + (1 << 20)) + "\r\n\r\n";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long idle = RssKiB(shop.proc->Pid());
  long peak = idle;
  for (auto _ : state) {
    std::vector<int> fds;
    std::vector<std::thread> senders;
    for (int i = 0; i < 40; i++) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(shop.port));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      fds.push_back(fd);
      senders.emplace_back([fd, &head, &payload] {
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        (void)::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);  // all at once, as far as it is taken
        // Then 2 KiB a second, until the benchmark shuts the socket.
        while (::send(fd, payload.data(), 400, MSG_NOSIGNAL) > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
      });
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      peak = std::max(peak, RssKiB(shop.proc->Pid()));
    }
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);  // the senders still blocked return
    for (auto& t : senders) t.join();
    for (int fd : fds) ::close(fd);
  }
  state.counters["idle_MiB"] = static_cast<double>(idle) / 1024.0;
  state.counters["rise_MiB"] = static_cast<double>(peak - idle) / 1024.0;
}
BENCHMARK(BM_RSSBesideHeldUploads)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
