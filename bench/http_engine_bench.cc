// Keep-alive round trips through the serving engine, from one client and
// from 8 at once, each on its own connection, beside a bare cpp-httplib
// server doing the same (its keep-alive uncapped, as ours is): POST /echo
// with a plain-socket client that costs next to nothing, so the figure is
// the engine's own (reading, the hand-over to the pool and back, the
// answer), GET /health (a quick route, answered on the event thread) with
// cpp-httplib's client, and POST /echo with base::HttpClient, the client
// the MCP benchmark uses.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "bench/bare_httplib.h"

namespace {

const std::string kBody = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})";

// An engine answering POST /echo with the body it got.
struct Echo {
  base::Router router;
  std::unique_ptr<base::HttpServer> srv;
  int port = 0;
  Echo() {
    (void)router.Handle("POST /echo", [](base::Request& q, base::Response& s) {
      auto b = q.Body();
      s.Bytes(200, "application/json", b.ok() ? std::move(*b) : std::string());
    });
    (void)router.Handle("GET /health", [](base::Request&, base::Response& s) { s.Text(200, "vendara"); },
                        {.Quick = true});
    srv = std::make_unique<base::HttpServer>(router);
    port = srv->Start("127.0.0.1", 0).value_or(0);
  }
};

Echo& echo() {
  static Echo* e = new Echo();  // lives for the whole run
  return *e;
}

void PostRawClient(benchmark::State& state, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("cannot connect");
    ::close(fd);
    return;
  }
  const std::string req = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(kBody.size()) + "\r\n\r\n" + kBody;
  std::string got;
  char buf[4096];
  for (auto _ : state) {
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      state.SkipWithError("send failed");
      break;
    }
    got.clear();
    // The answer is whole once its head and the echoed body are in.
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos && got.size() >= head + 4 + kBody.size()) break;
    }
    if (got.rfind("HTTP/1.1 200", 0) != 0) {
      state.SkipWithError("not answered");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}

void BM_EnginePostRawClient(benchmark::State& state) { PostRawClient(state, echo().port); }
BENCHMARK(BM_EnginePostRawClient)->UseRealTime()->Threads(1)->Threads(8);

void BM_HttplibPostRawClient(benchmark::State& state) { PostRawClient(state, bench::BareServer().port); }
BENCHMARK(BM_HttplibPostRawClient)->UseRealTime()->Threads(1)->Threads(8);

void BM_EngineHealth(benchmark::State& state) { bench::HammerHealth(state, echo().port); }
BENCHMARK(BM_EngineHealth)->UseRealTime()->Threads(1)->Threads(8);

void BM_HttplibHealth(benchmark::State& state) { bench::HammerHealth(state, bench::BareServer().port); }
BENCHMARK(BM_HttplibHealth)->UseRealTime()->Threads(1)->Threads(8);

void BM_EnginePostHttpClient(benchmark::State& state) {
  base::HttpClient http;
  base::HttpRequest req;
  req.Method = "POST";
  req.URL = "http://127.0.0.1:" + std::to_string(echo().port) + "/echo";
  req.Body = kBody;
  req.Headers.Set("Content-Type", "application/json");
  for (auto _ : state) {
    auto r = http.Do(base::Background(), req);
    if (!r.ok() || r->Status != 200) {
      state.SkipWithError("a request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnginePostHttpClient)->UseRealTime();

}  // namespace
