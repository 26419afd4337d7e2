// tools/call requests per second through the MCP endpoint, on one session
// and on 8 sessions at once, beside the official MCP SDK's own server (node,
// streamable HTTP, JSON answers, sessions) serving the same tool in the same
// run; and the latency of one call with and without 1,000 open
// notification streams held by the endpoint; and tools/call of revision
// 2026-07-28 (one self-contained POST each) on one connection.
//
// Needs the npm test peers (scripts/install-npm.sh); without them the SDK
// benchmarks report an error and the rest still runs.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "base/os/env.h"
#include "base/os/process.h"
#include "corvantix/mcpserver/endpoint.h"
#include "corvantix/toolkit.h"
#include "tests/common/free_port.h"

namespace {

namespace fs = std::filesystem;
using base::Json;

const fs::path kModules = fs::path(VENDARA_SOURCE_DIR) / "tests" / "peers" / "node_modules";

const char* kSdkServer = R"js(
const [modules, port] = process.argv.slice(2);
const sdk = modules + '/@modelcontextprotocol/sdk/dist/cjs/';
const { McpServer } = require(sdk + 'server/mcp.js');
const { StreamableHTTPServerTransport } = require(sdk + 'server/streamableHttp.js');
const { isInitializeRequest } = require(sdk + 'types.js');
const { z } = require(modules + '/zod');
const http = require('http');
const { randomUUID } = require('crypto');
const transports = {};
const server = http.createServer(async (req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  await new Promise((r) => req.on('end', r));
  const msg = body ? JSON.parse(body) : undefined;
  const sid = req.headers['mcp-session-id'];
  let t = sid && transports[sid];
  if (!t && msg && isInitializeRequest(msg)) {
    t = new StreamableHTTPServerTransport({ sessionIdGenerator: () => randomUUID(), enableJsonResponse: true,
      onsessioninitialized: (id) => { transports[id] = t; } });
    const s = new McpServer({ name: 'sdk', version: '1.0.0' });
    s.tool('echo', { text: z.string() }, async ({ text }) => ({ content: [{ type: 'text', text: 'echo:' + text }] }));
    await s.connect(t);
  }
  if (!t) { res.writeHead(400).end(); return; }
  await t.handleRequest(req, res, msg);
});
server.keepAliveTimeout = 60000;
server.listen(Number(port), '127.0.0.1', () => process.stdout.write('ready ' + server.address().port + '\n'));
)js";

// Our endpoint with one echo tool, served on 127.0.0.1.
struct Ours {
  corvantix::Toolkit tk;
  std::shared_ptr<corvantix::MCPHTTPHandler> h;
  std::unique_ptr<base::HttpServer> srv;
  std::string url;
  explicit Ours(std::vector<std::string> versions = {"2025-11-25", "2025-06-18"}) {
    corvantix::Tool t;
    t.Name = "echo";
    t.Source = "native";
    t.Execute = [](const Json& a, const corvantix::ToolContext*) -> base::Result<corvantix::ToolResult> {
      corvantix::ToolResult r;
      r.Output = "echo:" + a.value("text", std::string());
      return r;
    };
    tk.Register(t);
    h = corvantix::MCPHandler(&tk, {.ProtocolVersions = std::move(versions), .MaxSessions = 4096});
    srv = std::make_unique<base::HttpServer>([h = h](base::Request& q, base::Response& s) { h->ServeHTTP(q, s); });
    url = "http://127.0.0.1:" + std::to_string(srv->Start("127.0.0.1", 0).value()) + "/mcp";
  }
};

Ours& ours() {
  static Ours* o = new Ours();  // lives for the whole run
  return *o;
}

// The SDK's server as a node child; empty url when node or the peers are missing.
struct Sdk {
  std::unique_ptr<base::Process> proc;
  std::string url;
  Sdk() {
    if (!fs::exists(kModules / "@modelcontextprotocol" / "sdk") || !fs::exists("/usr/bin/node")) return;
    std::string script = (fs::temp_directory_path() / ("mcpserver-bench-" + std::to_string(::getpid()) + ".js")).string();
    if (base::Env::Default()->WriteFile(script, kSdkServer)) return;
    base::ProcessOptions o;
    o.Argv = {"/usr/bin/node", script, kModules.string(), "0"};
    o.Stdout = base::Stdio::kPipe;
    o.KillWithParent = true;
    auto p = base::Process::Start(o);
    if (!p.ok()) return;
    proc = std::move(*p);
    base::LineReader lines(proc->Stdout(), 256);
    std::string line;
    const int port = lines.Next(&line) ? vendara_test::announcedPort(line, "ready") : 0;
    if (port != 0) url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    (void)base::Env::Default()->Remove(script);  // node has read it by the time it is ready
  }
  ~Sdk() {
    if (proc) proc->Kill();
  }
};

Sdk& sdk() {
  static Sdk* s = new Sdk();
  return *s;
}

base::HttpRequest post(const std::string& url, const std::string& sid, std::string body) {
  base::HttpRequest r;
  r.Method = "POST";
  r.URL = url;
  r.Body = std::move(body);
  r.Headers.Set("Content-Type", "application/json");
  r.Headers.Set("Accept", "application/json, text/event-stream");
  if (!sid.empty()) {
    r.Headers.Set("Mcp-Session-Id", sid);
    r.Headers.Set("MCP-Protocol-Version", "2025-06-18");
  }
  return r;
}

// Opens a session (initialize, then the initialized notification).
std::string openSession(base::HttpClient& http, const std::string& url) {
  auto r = http.Do(base::Background(), post(url, "", R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"));
  if (!r.ok() || r->Status != 200) return "";
  std::string sid = r->Headers.Get("Mcp-Session-Id");
  (void)http.Do(base::Background(), post(url, sid, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  return sid;
}

const std::string kCall = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})";

// Runs `sessions` clients, each on its own session and connection, for
// `perClient` calls each; returns false on any failed call.
bool load(const std::string& url, int sessions, int perClient) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> ts;
  for (int s = 0; s < sessions; ++s) {
    ts.emplace_back([&] {
      base::HttpClient http;
      std::string sid = openSession(http, url);
      if (sid.empty()) {
        ok = false;
        return;
      }
      base::HttpRequest req = post(url, sid, kCall);
      for (int i = 0; i < perClient; ++i) {
        auto r = http.Do(base::Background(), req);
        if (!r.ok() || r->Status != 200 || r->Body.find("echo:hi") == std::string::npos) {
          ok = false;
          return;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  return ok;
}

void calls(benchmark::State& state, const std::string& url) {
  if (url.empty()) {
    state.SkipWithError("node or the npm test peers are missing");
    return;
  }
  const int sessions = static_cast<int>(state.range(0));
  const int perClient = sessions == 1 ? 2000 : 500;
  int64_t done = 0;
  for (auto _ : state) {
    if (!load(url, sessions, perClient)) {
      state.SkipWithError("a call failed");
      return;
    }
    done += int64_t{sessions} * perClient;
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
}

void BM_OursToolsCall(benchmark::State& state) { calls(state, ours().url); }
void BM_SdkToolsCall(benchmark::State& state) { calls(state, sdk().url); }
BENCHMARK(BM_OursToolsCall)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SdkToolsCall)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// One tools/call through the handler alone, without HTTP: what the
// endpoint itself costs of each call above.
void BM_OursHandlerOnly(benchmark::State& state) {
  Ours& o = ours();
  base::HttpClient http;
  std::string sid = openSession(http, o.url);
  base::Headers hd;
  hd.emplace("Host", "127.0.0.1");
  hd.emplace("Content-Type", "application/json");
  hd.emplace("Mcp-Session-Id", sid);
  hd.emplace("MCP-Protocol-Version", "2025-06-18");
  for (auto _ : state) {
    base::Request req("POST", "/mcp", hd, kCall, "127.0.0.1:1", base::Background());
    base::Response res;
    o.h->ServeHTTP(req, res);
    benchmark::DoNotOptimize(res.BodyText().data());
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OursHandlerOnly);

// The latency of one call on one session, with `streams` notification
// streams held open by other connections.
void BM_OursCallLatencyBesideStreams(benchmark::State& state) {
  Ours& o = ours();
  const int n = static_cast<int>(state.range(0));
  base::HttpClient http;
  std::string sid = openSession(http, o.url);
  int port = std::stoi(o.url.substr(17, o.url.size() - 21));
  std::vector<int> fds;
  const std::string get = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\nMcp-Session-Id: " + sid + "\r\n\r\n";
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::send(fd, get.data(), get.size(), MSG_NOSIGNAL) < 0) {
      ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  for (int i = 0; i < 200 && o.h->Stats().Streams < fds.size(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  state.counters["streams"] = static_cast<double>(o.h->Stats().Streams);
  base::HttpRequest req = post(o.url, sid, kCall);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = http.Do(base::Background(), req);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!r.ok() || r->Status != 200) {
      state.SkipWithError("a call failed");
      break;
    }
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
  for (int fd : fds) ::close(fd);
}
BENCHMARK(BM_OursCallLatencyBesideStreams)->Arg(0)->Arg(1000)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// tools/call of revision 2026-07-28 on one connection: no session, every
// request with its headers and "_meta".
void BM_Ours2026ToolsCall(benchmark::State& state) {
  static Ours* o = new Ours({"2026-07-28"});  // lives for the whole run
  base::HttpRequest req;
  req.Method = "POST";
  req.URL = o->url;
  req.Body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"},)"
             R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})";
  req.Headers.Set("Content-Type", "application/json");
  req.Headers.Set("MCP-Protocol-Version", "2026-07-28");
  req.Headers.Set("Mcp-Method", "tools/call");
  req.Headers.Set("Mcp-Name", "echo");
  base::HttpClient http;
  for (auto _ : state) {
    auto r = http.Do(base::Background(), req);
    if (!r.ok() || r->Status != 200 || r->Body.find("echo:hi") == std::string::npos) {
      state.SkipWithError("a call failed");
      return;
    }
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Ours2026ToolsCall)->UseRealTime();

}  // namespace
