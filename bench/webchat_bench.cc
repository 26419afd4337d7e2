// The web chat under load: 10, 50 or 200 test customers of a real
// `vendara serve` (with the model-server stand-in) each send one message at
// the same moment and poll /webchat/messages until the shop's reply shows.
// One iteration is one such round. Reported: messages per second over the
// rounds and the latency from send to reply visible (median, 99th
// percentile, worst). The guard does not pace web chat replies, so every
// reply should show well within its 2 s gap plus 50 ms.
//
// Beside it, a log-in flood: 150 loops of wrong passwords for 10 test
// customers for 20 s while /health is asked every 20 ms. Reported: /health
// latency (median, 99th percentile, worst), the passwords the shop checked
// (answered 401) in all and for one name, and the log-ins it refused
// unchecked (429).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "base/os/process.h"
#include "bench/served_shop.h"
#include "shop/channels/webchat_store.h"
#include "shop/store/db.h"
#include "tests/shop/store/test_store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How often a waiting customer polls: fine enough to time the reply, coarse
// enough that the pollers do not crowd the bot out of the database.
constexpr int kPollMs = 10;
// Every customer's password: hashed once, so setting up 200 customers does
// not cost 200 hashes.
constexpr const char* kPassword = "pw-bench";

std::string UserName(int i) { return "bench" + std::to_string(i); }

// A running `vendara serve` in a fresh folder with `n` test customers.
struct Shop : bench::ServedShop {
  explicit Shop(int n)
      : ServedShop("webchat_bench", [n](const std::string& db) -> base::Error {
          auto s = shop::OpenTestStore(db);
          if (!s.ok()) return s.error();
          // Every reply of the rounds must count under the daily cap.
          if (base::Error e = (*s)->Set("daily_send_cap", "100000000")) return e;
          auto hash = shop::channels::hashPassword(kPassword);
          if (!hash.ok()) return hash.error();
          for (int i = 0; i < n; i++) {
            if (base::Error e = (*s)->InsertWebUser(UserName(i), *hash, UserName(i))) return e;
          }
          return {};
        }) {
    if (err.empty()) (void)WaitHealthy();
  }
};

// One logged-in test customer with its own keep-alive connection.
struct Customer {
  std::unique_ptr<httplib::Client> c;
  httplib::Headers cookie;
  int64_t last = 0;  // the newest message id seen
  std::string why;   // what went wrong in the last round trip

  bool LogIn(int port, int i) {
    c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
    c->set_read_timeout(10, 0);
    base::Json body = {{"username", UserName(i)}, {"password", kPassword}};
    auto r = c->Post("/webchat/login", base::Marshal(body), "application/json");
    if (!r || r->status != 200) return false;
    std::string sc = r->get_header_value("Set-Cookie");
    cookie = {{"Cookie", sc.substr(0, sc.find(';'))}};
    return true;
  }

  // Reads what is new, so the connection is fresh when the round begins
  // (the log-ins of many customers take longer than the shop keeps an idle
  // connection open); false on failure.
  bool CatchUp() {
    auto g = c->Get(("/webchat/messages?after=" + std::to_string(last)).c_str(), cookie);
    auto j = g && g->status == 200 ? base::Parse(g->body) : base::Result<base::Json>(base::Error::New("no answer"));
    if (!j.ok()) {
      why = "catching up failed";
      return false;
    }
    for (const base::Json& m : (*j)["messages"]) last = std::max(last, m["id"].get<int64_t>());
    return true;
  }

  // Sends `text`, then polls until a reply of the shop shows; the time from
  // send to reply, or a negative value on failure or after 10 s.
  double RoundTrip(const std::string& text) {
    auto t0 = Clock::now();
    base::Json body = {{"text", text}};
    auto r = c->Post("/webchat/send", cookie, base::Marshal(body), "application/json");
    if (!r || r->status != 200) {
      why = r ? "send answered " + std::to_string(r->status) + " " + r->body : "send failed";
      return -1;
    }
    while (Clock::now() - t0 < std::chrono::seconds(10)) {
      auto g = c->Get(("/webchat/messages?after=" + std::to_string(last)).c_str(), cookie);
      if (!g || g->status != 200) {
        why = g ? "poll answered " + std::to_string(g->status) + " " + g->body : "poll failed";
        return -1;
      }
      auto j = base::Parse(g->body);
      if (!j.ok()) {
        why = "poll answered no JSON";
        return -1;
      }
      bool replied = false;
      for (const base::Json& m : (*j)["messages"]) {
        last = std::max(last, m["id"].get<int64_t>());
        replied = replied || m["direction"] == "out";
      }
      if (replied) return std::chrono::duration<double>(Clock::now() - t0).count();
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    why = "no reply showed within 10 s";
    return -1;
  }
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void RunRounds(benchmark::State& state, const std::string& text) {
  const int n = static_cast<int>(state.range(0));
  Shop shop(n);
  if (!shop.err.empty()) {
    state.SkipWithError(shop.err.c_str());
    return;
  }
  std::vector<Customer> users(n);
  {
    // A few log-ins side by side: each costs a password check, and the
    // shop counts the ones under way against the client's address.
    constexpr int kLogInThreads = 4;
    std::atomic<int> next{0}, failed{0};
    std::vector<std::thread> ts;
    for (int k = 0; k < kLogInThreads; k++) {
      ts.emplace_back([&] {
        for (int i = next++; i < n; i = next++) {
          if (!users[i].LogIn(shop.port, i)) failed++;
        }
      });
    }
    for (auto& t : ts) t.join();
    if (failed > 0) {
      state.SkipWithError("log-in failed");
      return;
    }
  }
  std::vector<double> lat;
  double total = 0;
  for (auto _ : state) {
    std::vector<double> round(n, -1);
    // All customers wait at one gate and send together.
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    int waiting = 0;  // customers caught up and at the gate
    std::vector<std::thread> ts;
    for (int i = 0; i < n; i++) {
      ts.emplace_back([&, i] {
        const bool ready = users[i].CatchUp();
        {
          std::unique_lock<std::mutex> l(mu);
          waiting++;
          cv.notify_all();
          cv.wait(l, [&] { return go; });
        }
        if (ready) round[i] = users[i].RoundTrip(text);
      });
    }
    {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return waiting == n; });
    }
    auto t0 = Clock::now();
    {
      std::lock_guard<std::mutex> l(mu);
      go = true;
    }
    cv.notify_all();
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    total += secs;
    for (int i = 0; i < n; i++) {
      if (round[i] < 0) {
        state.SkipWithError((UserName(i) + ": " + users[i].why).c_str());
        return;
      }
      lat.push_back(round[i]);
    }
  }
  state.counters["msgs_per_s"] = static_cast<double>(lat.size()) / total;
  state.counters["p50_ms"] = Percentile(lat, 0.50) * 1000;
  state.counters["p99_ms"] = Percentile(lat, 0.99) * 1000;
  state.counters["max_ms"] = Percentile(lat, 1.0) * 1000;
  state.counters["within_2050ms"] = Percentile(lat, 1.0) <= 2.050 ? 1 : 0;
}

void BM_HealthDuringLogInFlood(benchmark::State& state) {
  constexpr int kLoops = 150;
  constexpr int kNames = 10;
  const auto kFor = std::chrono::seconds(20);
  Shop shop(kNames);
  if (!shop.err.empty()) {
    state.SkipWithError(shop.err.c_str());
    return;
  }
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> checked{0}, checkedOne{0}, refused{0}, other{0};
    std::vector<std::thread> loops;
    for (int i = 0; i < kLoops; i++) {
      loops.emplace_back([&, i] {
        httplib::Client c("127.0.0.1", shop.port);
        c.set_keep_alive(true);
        c.set_read_timeout(30, 0);
        const std::string body = base::Marshal(base::Json{{"username", UserName(i % kNames)}, {"password", "guess"}});
        while (!stop.load()) {
          auto r = c.Post("/webchat/login", body, "application/json");
          if (r && r->status == 401) {
            checked++;
            if (i % kNames == 0) checkedOne++;
          } else if (r && r->status == 429) {
            refused++;
          } else {
            other++;
          }
        }
      });
    }
    std::vector<double> ms;
    httplib::Client probe("127.0.0.1", shop.port);
    probe.set_keep_alive(true);
    probe.set_read_timeout(30, 0);
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < kFor) {
      const auto s0 = Clock::now();
      auto r = probe.Get("/health");
      if (r && r->status == 200) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop = true;
    for (auto& t : loops) t.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    state.counters["health_p50_ms"] = Percentile(ms, 0.50);
    state.counters["health_p99_ms"] = Percentile(ms, 0.99);
    state.counters["health_max_ms"] = Percentile(ms, 1.0);
    state.counters["checked"] = static_cast<double>(checked.load());
    state.counters["checked_one_name"] = static_cast<double>(checkedOne.load());
    state.counters["refused"] = static_cast<double>(refused.load());
    state.counters["failed"] = static_cast<double>(other.load());
  }
}
BENCHMARK(BM_HealthDuringLogInFlood)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// A greeting: answered by the bot's own rules.
void BM_WebChatGreeting(benchmark::State& state) { RunRounds(state, "hi"); }
BENCHMARK(BM_WebChatGreeting)->Arg(10)->Arg(50)->Arg(200)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// A product question: a model turn against the stand-in model server.
void BM_WebChatModelTurn(benchmark::State& state) { RunRounds(state, "do you have honey?"); }
BENCHMARK(BM_WebChatModelTurn)->Arg(10)->Arg(50)->Arg(200)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
