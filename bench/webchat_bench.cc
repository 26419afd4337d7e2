// The web chat under load: 20 test customers of a real `vendara serve`
// (with the model-server stand-in) each send one message at the same
// moment and poll /webchat/messages until the shop's reply shows. One
// iteration is one such round. Reported: messages per second over the
// rounds and the latency from send to reply visible (median, 99th
// percentile, worst). The guard does not pace web chat replies, so every
// reply should show well within its 2 s gap plus 50 ms.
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

constexpr int kUsers = 20;
// How often a waiting customer polls: fine enough to time the reply, coarse
// enough that 20 pollers do not crowd the bot out of the database.
constexpr int kPollMs = 10;

std::string UserName(int i) { return "bench" + std::to_string(i); }

// A running `vendara serve` in a fresh folder with kUsers test customers.
struct Shop : bench::ServedShop {
  Shop()
      : ServedShop("webchat_bench", [](const std::string& db) -> base::Error {
          auto s = shop::OpenTestStore(db);
          if (!s.ok()) return s.error();
          // Every reply of the rounds must count under the daily cap.
          if (base::Error e = (*s)->Set("daily_send_cap", "100000000")) return e;
          for (int i = 0; i < kUsers; i++) {
            if (base::Error e = shop::channels::AddWebUser(**s, UserName(i), "pw-" + UserName(i), "")) return e;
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

  bool LogIn(int port, int i) {
    c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true);
    c->set_read_timeout(10, 0);
    base::Json body = {{"username", UserName(i)}, {"password", "pw-" + UserName(i)}};
    auto r = c->Post("/webchat/login", base::Marshal(body), "application/json");
    if (!r || r->status != 200) return false;
    std::string sc = r->get_header_value("Set-Cookie");
    cookie = {{"Cookie", sc.substr(0, sc.find(';'))}};
    return true;
  }

  // Sends `text`, then polls until a reply of the shop shows; the time from
  // send to reply, or a negative value on failure or after 10 s.
  double RoundTrip(const std::string& text) {
    auto t0 = Clock::now();
    base::Json body = {{"text", text}};
    auto r = c->Post("/webchat/send", cookie, base::Marshal(body), "application/json");
    if (!r || r->status != 200) return -1;
    while (Clock::now() - t0 < std::chrono::seconds(10)) {
      auto g = c->Get(("/webchat/messages?after=" + std::to_string(last)).c_str(), cookie);
      if (!g || g->status != 200) return -1;
      auto j = base::Parse(g->body);
      if (!j.ok()) return -1;
      bool replied = false;
      for (const base::Json& m : (*j)["messages"]) {
        last = std::max(last, m["id"].get<int64_t>());
        replied = replied || m["direction"] == "out";
      }
      if (replied) return std::chrono::duration<double>(Clock::now() - t0).count();
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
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
  Shop shop;
  if (!shop.err.empty()) {
    state.SkipWithError(shop.err.c_str());
    return;
  }
  std::vector<Customer> users(kUsers);
  for (int i = 0; i < kUsers; i++) {
    if (!users[i].LogIn(shop.port, i)) {
      state.SkipWithError("log-in failed");
      return;
    }
  }
  std::vector<double> lat;
  double total = 0;
  for (auto _ : state) {
    std::vector<double> round(kUsers, -1);
    // All customers wait at one gate and send together.
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    std::vector<std::thread> ts;
    for (int i = 0; i < kUsers; i++) {
      ts.emplace_back([&, i] {
        {
          std::unique_lock<std::mutex> l(mu);
          cv.wait(l, [&] { return go; });
        }
        round[i] = users[i].RoundTrip(text);
      });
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
    for (double x : round) {
      if (x < 0) {
        state.SkipWithError("a reply did not show within 10 s");
        return;
      }
      lat.push_back(x);
    }
  }
  state.counters["msgs_per_s"] = static_cast<double>(lat.size()) / total;
  state.counters["p50_ms"] = Percentile(lat, 0.50) * 1000;
  state.counters["p99_ms"] = Percentile(lat, 0.99) * 1000;
  state.counters["max_ms"] = Percentile(lat, 1.0) * 1000;
  state.counters["within_2050ms"] = Percentile(lat, 1.0) <= 2.050 ? 1 : 0;
}

// A greeting: answered by the bot's own rules.
void BM_WebChatGreeting(benchmark::State& state) { RunRounds(state, "hi"); }
BENCHMARK(BM_WebChatGreeting)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// A product question: a model turn against the stand-in model server.
void BM_WebChatModelTurn(benchmark::State& state) { RunRounds(state, "do you have honey?"); }
BENCHMARK(BM_WebChatModelTurn)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
