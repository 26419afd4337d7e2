// The HTTP benchmarks' baseline and their client loop: a bare cpp-httplib
// server on 127.0.0.1 answering GET /health with "vendara" and POST /echo
// with the body it got, with keep-alive uncapped (its default closes a kept
// connection after 5 requests; ours keeps it for as long as it is used), and
// the keep-alive /health loop the benchmarks time against it and against
// ours.
//
// Not thread-safe to construct; BareServer() makes the one server of a run.
#pragma once

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <thread>

namespace bench {

struct BareHttplib {
  httplib::Server srv;
  std::thread thread;
  int port = 0;
  BareHttplib() {
    srv.set_tcp_nodelay(true);
    srv.set_keep_alive_max_count(1 << 30);
    srv.Get("/health", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("vendara", "text/plain; charset=utf-8");
    });
    srv.Post("/echo", [](const httplib::Request& q, httplib::Response& s) { s.set_content(q.body, "application/json"); });
    port = srv.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~BareHttplib() {
    srv.stop();
    thread.join();
  }
};

// The baseline server of this run, started on first use and stopped (its
// thread joined) when the program exits.
inline BareHttplib& BareServer() {
  static BareHttplib bare;
  return bare;
}

// GET /health over one keep-alive cpp-httplib client for every iteration;
// each benchmark thread has its own connection.
inline void HammerHealth(benchmark::State& state, int port) {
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

}  // namespace bench
