// Our revision-2026-07-28 client against the scripted 2026 peer
// (tools/mcp26_peer/peer.py): one tools/call round trip over stdio and over
// HTTP, and loading 10 such servers side by side against one by one through
// the loader (probe, listing, conversion).
//
// Counters: cpu_us_per_call is this process's CPU time per call (every
// thread of our client: caller, reader); the wall time per call is the
// benchmark's real time, which includes the python peer's own work.
#include <benchmark/benchmark.h>
#include <time.h>

#include <memory>
#include <string>

#include "base/json/json.h"
#include "base/os/process.h"
#include "corvantix/mcp/load.h"
#include "corvantix/mcp/mcp26_client.h"
#include "tests/common/free_port.h"

namespace {

using base::Json;
using corvantix::mcp::Mcp26Client;
using corvantix::mcp::startMcp26Stdio;
using corvantix::mcp::ServerConfig;

const std::string kPeer = std::string(VENDARA_SOURCE_DIR) + "/tools/mcp26_peer/peer.py";

double processCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void callLoop(benchmark::State& state, Mcp26Client& c) {
  if (auto d = c.Discover(base::Background()); !d.ok()) return state.SkipWithError(d.error().message().c_str());
  if (c.stdio() != nullptr) c.stdio()->KeepReading();
  Json params = {{"name", "echo"}, {"arguments", {{"text", "hi"}}}};
  for (int i = 0; i < 100; ++i) (void)c.Call(base::Background(), "tools/call", &params);  // warm-up; failures show below
  double cpu0 = processCpuUs();
  for (auto _ : state) {
    auto r = c.Call(base::Background(), "tools/call", &params);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  state.counters["cpu_us_per_call"] = (processCpuUs() - cpu0) / static_cast<double>(state.iterations());
}

void BM_Ours2026Stdio(benchmark::State& state) {
  ServerConfig cfg;
  cfg.Command = {"/usr/bin/python3", kPeer, "--stdio", "ok"};
  auto s = startMcp26Stdio(cfg);
  if (!s.ok()) return state.SkipWithError(s.error().message().c_str());
  Mcp26Client c(std::move(*s));
  callLoop(state, c);
  c.Close();
}
BENCHMARK(BM_Ours2026Stdio)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Ours2026Http(benchmark::State& state) {
  base::ProcessOptions o;
  o.Argv = {"/usr/bin/python3", kPeer, "--http", "0", "ok"};
  o.Stdout = base::Stdio::kPipe;
  auto p = base::Process::Start(o);
  if (!p.ok()) return state.SkipWithError(p.error().message().c_str());
  base::LineReader lines((*p)->Stdout(), 100);
  std::string line;
  const int port = lines.Next(&line) ? vendara_test::announcedPort(line, "listening") : 0;
  if (port == 0) return state.SkipWithError("the peer did not start");
  Mcp26Client c("http://127.0.0.1:" + std::to_string(port) + "/mcp", {}, nullptr, nullptr);
  callLoop(state, c);
}  // the peer is killed with its process
BENCHMARK(BM_Ours2026Http)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Servers from..to-1 of the 2026 peer over stdio, as one configuration.
std::string peers(int from, int to) {
  Json servers = Json::object();
  for (int i = from; i < to; ++i) {
    servers["s" + std::to_string(i)] = Json{{"command", {"/usr/bin/python3", kPeer, "--stdio", "ok"}}};
  }
  return base::Marshal(Json{{"mcpServers", servers}});
}

// Loads `n` servers per load, 10 in all; every server must bring its 8 tools.
void loadTen(benchmark::State& state, int n) {
  for (auto _ : state) {
    for (int i = 0; i < 10; i += n) {
      auto src = corvantix::mcp::LoadMcpWithOptions(base::Background(), corvantix::McpBytes{peers(i, i + n)}, {});
      if (!src.ok() || (*src)->Tools.size() != static_cast<size_t>(8 * n)) return state.SkipWithError("load failed");
      (*src)->close();
    }
  }
}

void BM_Load10Parallel2026(benchmark::State& state) { loadTen(state, 10); }
BENCHMARK(BM_Load10Parallel2026)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Load10OneByOne2026(benchmark::State& state) { loadTen(state, 1); }
BENCHMARK(BM_Load10OneByOne2026)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
