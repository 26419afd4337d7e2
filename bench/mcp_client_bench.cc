// Our MCP client against a local server on the official TypeScript SDK:
// one tools/call round trip over stdio and over streamable HTTP, beside the
// SDK's own client making the same call against the same kind of server in
// the same run; and loading 10 stdio servers side by side against one by
// one.
//
// Counters: cpu_us_per_call is this process's CPU time per call (every
// thread of our client: caller, reader, dispatch), wall time per call is the
// benchmark's real time; the SDK entries report the node client's own
// process.cpuUsage() and wall time per call.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/os/process.h"
#include "corvantix/mcp/load.h"
#include "tests/common/free_port.h"

namespace {

namespace fs = std::filesystem;
using base::Json;
using corvantix::mcp::CallToolParams;
using corvantix::mcp::ServerConfig;
using corvantix::mcp::Session;

const fs::path kPeers = fs::path(VENDARA_SOURCE_DIR) / "tests" / "corvantix" / "mcp" / "peers";
const fs::path kModules = fs::path(VENDARA_SOURCE_DIR) / "tests" / "peers" / "node_modules";
constexpr int kSdkCalls = 2000;

std::vector<std::string> sdkServer(const std::string& mode) {
  return {"/usr/bin/node", (kPeers / "mcp_sdk_server.js").string(), kModules.string(), mode};
}

double processCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The HTTP server for one benchmark: started, waited for, killed at the end.
struct HttpServer {
  std::unique_ptr<base::Process> proc;  // the node server
  std::string url;                      // its endpoint
  bool ok = false;                      // it said "ready <port>"
};
HttpServer startHttp() {
  HttpServer s;
  base::ProcessOptions o;
  o.Argv = sdkServer("http");
  o.Argv.push_back("0");
  o.Stdout = base::Stdio::kPipe;
  auto p = base::Process::Start(o);
  if (!p.ok()) return s;
  s.proc = std::move(*p);
  base::LineReader lines(s.proc->Stdout(), 100);
  std::string line;
  const int port = lines.Next(&line) ? vendara_test::announcedPort(line, "ready") : 0;
  s.ok = port != 0;
  s.url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  return s;
}

void callLoop(benchmark::State& state, const std::shared_ptr<Session>& s) {
  CallToolParams p;
  p.Name = "echo";
  p.Arguments = Json{{"text", "hi"}};
  for (int i = 0; i < 200; ++i) (void)s->CallTool(base::Background(), p);  // warm-up; failures show below
  double cpu0 = processCpuUs();
  for (auto _ : state) {
    auto r = s->CallTool(base::Background(), p);
    if (!r.ok()) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  state.counters["cpu_us_per_call"] = (processCpuUs() - cpu0) / static_cast<double>(state.iterations());
}

void BM_OurClientStdio(benchmark::State& state) {
  ServerConfig cfg;
  cfg.Command = sdkServer("stdio");
  auto s = corvantix::mcp::connectServer(base::Background(), "bench", cfg, nullptr, std::nullopt, nullptr);
  if (!s.ok()) return state.SkipWithError(s.error().message().c_str());
  callLoop(state, *s);
  (void)(*s)->Close();  // the child is killed either way
}
BENCHMARK(BM_OurClientStdio)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OurClientStreamableHttp(benchmark::State& state) {
  HttpServer srv = startHttp();
  if (!srv.ok) return state.SkipWithError("the SDK server did not start");
  ServerConfig cfg;
  cfg.URL = srv.url;
  auto s = corvantix::mcp::connectServer(base::Background(), "bench", cfg, nullptr, std::nullopt, nullptr);
  if (!s.ok()) return state.SkipWithError(s.error().message().c_str());
  callLoop(state, *s);
  (void)(*s)->Close();  // the server is killed either way
}
BENCHMARK(BM_OurClientStreamableHttp)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Runs the SDK's client once for kSdkCalls calls and reports its figures.
void sdkClient(benchmark::State& state, std::vector<std::string> target) {
  std::vector<std::string> argv = {"/usr/bin/node", (kPeers / "mcp_sdk_client.js").string(), kModules.string(),
                                   std::to_string(kSdkCalls)};
  argv.insert(argv.end(), target.begin(), target.end());
  for (auto _ : state) {
    base::ProcessOptions o;
    o.Argv = argv;
    base::RunResult r = base::Run(o);
    auto j = base::Parse(r.Output);
    if (r.Err || !j.ok()) return state.SkipWithError(("sdk client: " + r.Output).c_str());
    state.counters["cpu_us_per_call"] = (*j)["cpuUsPerCall"].get<double>();
    state.counters["wall_us_per_call"] = (*j)["wallUsPerCall"].get<double>();
  }
}

void BM_SdkClientStdio(benchmark::State& state) {
  std::vector<std::string> target = {"stdio"};
  for (const std::string& a : sdkServer("stdio")) target.push_back(a);
  sdkClient(state, target);
}
BENCHMARK(BM_SdkClientStdio)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SdkClientStreamableHttp(benchmark::State& state) {
  HttpServer srv = startHttp();
  if (!srv.ok) return state.SkipWithError("the SDK server did not start");
  sdkClient(state, {"http", srv.url});
}
BENCHMARK(BM_SdkClientStreamableHttp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Ten stdio servers: one load (side by side), or ten loads one after another.
std::string tenServers(int from, int to) {
  Json servers = Json::object();
  for (int i = from; i < to; ++i) servers["s" + std::to_string(i)] = Json{{"command", sdkServer("stdio")}};
  return base::Marshal(Json{{"mcpServers", servers}});
}

void BM_Load10Parallel(benchmark::State& state) {
  for (auto _ : state) {
    auto src = corvantix::mcp::LoadMcpWithOptions(base::Background(), corvantix::McpBytes{tenServers(0, 10)}, {});
    if (!src.ok() || (*src)->Tools.size() != 70) return state.SkipWithError("load failed");
    (*src)->close();
  }
}
BENCHMARK(BM_Load10Parallel)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Load10OneByOne(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) {
      auto src =
          corvantix::mcp::LoadMcpWithOptions(base::Background(), corvantix::McpBytes{tenServers(i, i + 1)}, {});
      if (!src.ok() || (*src)->Tools.size() != 7) return state.SkipWithError("load failed");
      (*src)->close();
    }
  }
}
BENCHMARK(BM_Load10OneByOne)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
