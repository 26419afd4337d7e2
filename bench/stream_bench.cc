// Streaming runs.
//
// BM_FirstTextStreamed: a streamed run against a loopback stub that sends
// 200 chunks 1 ms apart, timed from Stream to the first "text" event;
// BM_FirstChunkBare: the same request through base::HttpClient, timed to
// the stub's first data line. Their difference is what the stream adds
// (it should stay under 1 ms). Both also report "whole_ms", the time to the
// end of the stream.
//
// BM_ParseRecorded: a recorded 10 MB chat-completions stream (text
// fragments and two interleaved tool calls) read from memory by the SSE
// reader and the chunk reader. It reports "sdk_MBps", the openai SDK's own
// stream accumulator on the same bytes (node, run once in this process's
// run), and "ratio" (ours over the SDK's).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/http/http_client.h"
#include "base/json/json.h"
#include "base/os/env.h"
#include "corvantix/client.h"
#include "corvantix/records.h"
#include "corvantix/stream.h"
#include "corvantix/wire/openai_stream.h"
#include "corvantix/wire/sse.h"
#include "tests/common/temp_dir.h"
#include "tools/openai_stub/stub.h"

namespace {

using Clock = std::chrono::steady_clock;
using openai_stub::OpenAIStub;
using openai_stub::StubAnswer;

std::string chunk(const base::Json& delta, const char* finish = nullptr) {
  base::Json c = {{"id", "chatcmpl-bench"},
                  {"object", "chat.completion.chunk"},
                  {"created", 1766800000},
                  {"model", "bench-model"},
                  {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish ? base::Json(finish) : base::Json()}}}}};
  return "data: " + base::Marshal(c) + "\n\n";
}

// 200 text chunks, then the finish and the end marker, 1 ms apart.
StubAnswer twoHundredChunks() {
  StubAnswer a;
  a.ContentType = "text/event-stream";
  for (int i = 0; i < 200; ++i) a.Chunks.push_back(chunk({{"content", "word" + std::to_string(i) + " "}}));
  a.Chunks.push_back(chunk(base::Json::object(), "stop"));
  a.Chunks.push_back("data: [DONE]\n\n");
  a.ChunkDelay = std::chrono::milliseconds(1);
  return a;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_FirstTextStreamed(benchmark::State& state) {
  OpenAIStub stub;
  if (stub.Start()) return state.SkipWithError("stub did not start");
  corvantix::ClientOptions o;
  o.BaseURL = stub.BaseURL();
  o.Model = "m";
  o.APIKey = "local";
  o.Retries = -1;
  auto c = corvantix::CreateClient(o);
  double whole = 0;
  double arrived = 0;       // until the stub has the request
  double afterRequest = 0;  // from then until the first text event
  size_t requests = 0;
  for (auto _ : state) {
    stub.Push(twoHundredChunks());
    Clock::time_point t0 = Clock::now();
    auto s = c->Stream(base::Background(), "hi", nullptr);
    if (!s.ok()) return state.SkipWithError(s.error().message().c_str());
    if (!stub.WaitForRequests(++requests, std::chrono::seconds(5))) return state.SkipWithError("no request");
    Clock::time_point t1 = Clock::now();
    arrived += ms(t1 - t0);
    std::optional<corvantix::StreamEvent> ev;
    while ((ev = (*s)->Next()) && ev->Type != "text") {
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    afterRequest += ms(Clock::now() - t1);
    if (!ev) return state.SkipWithError("no text event");
    while ((ev = (*s)->Next())) {
      if (ev->Type == "error") return state.SkipWithError(ev->Err.message().c_str());
    }
    whole += ms(Clock::now() - t0);
  }
  state.counters["whole_ms"] = whole / static_cast<double>(state.iterations());
  state.counters["request_ms"] = arrived / static_cast<double>(state.iterations());
  state.counters["text_after_request_ms"] = afterRequest / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FirstTextStreamed)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_FirstChunkBare(benchmark::State& state) {
  OpenAIStub stub;
  if (stub.Start()) return state.SkipWithError("stub did not start");
  auto http = std::make_shared<base::HttpClient>();
  const std::string body =
      R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,"stream_options":{"include_usage":true}})";
  double whole = 0;
  for (auto _ : state) {
    stub.Push(twoHundredChunks());
    Clock::time_point t0 = Clock::now();
    base::HttpRequest req;
    req.Method = "POST";
    req.URL = stub.BaseURL() + "/chat/completions";
    req.Body = body;
    req.Headers.Set("Content-Type", "application/json");
    req.Headers.Set("Authorization", "Bearer local");
    auto st = http->Open(base::Background(), req);
    if (!st.ok()) return state.SkipWithError(st.error().message().c_str());
    for (;;) {
      auto line = (*st)->ReadLine(1 << 20);
      if (!line.ok() || !*line) return state.SkipWithError("stream ended early");
      if ((*line)->starts_with("data:")) break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!(*st)->ReadAll().ok()) return state.SkipWithError("read failed");
    whole += ms(Clock::now() - t0);
  }
  state.counters["whole_ms"] = whole / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FirstChunkBare)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

// A delta with one tool-call fragment.
base::Json callFrag(int index, const std::string& args, const std::string& id = "", const std::string& name = "") {
  base::Json fn = {{"arguments", args}};
  if (!name.empty()) fn["name"] = name;
  base::Json frag = {{"index", index}, {"function", fn}};
  if (!id.empty()) {
    frag["id"] = id;
    frag["type"] = "function";
  }
  base::Json list = base::Json::array();
  list.push_back(frag);
  return base::Json{{"tool_calls", list}};
}

// A recorded-style stream of about 10 MB: mostly text fragments, with two
// tool calls whose argument fragments interleave.
const std::string& tenMegabytes() {
  static const std::string bytes = [] {
    std::string s = chunk({{"role", "assistant"}, {"content", ""}});
    const char* words[] = {"The ", "rice ", "is ", "₹52 ", "a kilo, ", "and ", "dal ", "costs ", "more. ", "Café ☕ "};
    int i = 0;
    while (s.size() < 9 * 1000 * 1000) {
      s += chunk({{"content", std::string(words[i % 10]) + words[(i * 7) % 10]}});
      ++i;
    }
    s += chunk(callFrag(0, "", "call_a", "search"));
    s += chunk(callFrag(1, "", "call_b", "stock"));
    s += chunk(callFrag(0, "{\"q\":\""));
    s += chunk(callFrag(1, "{\"sku\":\""));
    while (s.size() < 10 * 1000 * 1000) {
      s += chunk(callFrag(i % 2, "abcdefghij"));
      ++i;
    }
    s += chunk(callFrag(0, "\"}"));
    s += chunk(callFrag(1, "\"}"));
    s += chunk(base::Json::object(), "tool_calls");
    s += "data: " + base::Marshal(base::Json{{"choices", base::Json::array()}, {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2000000}, {"total_tokens", 2000010}}}}) + "\n\n";
    s += "data: [DONE]\n\n";
    return s;
  }();
  return bytes;
}

// The SDK's rate on the same bytes, measured once with node.
double sdkMBps() {
  static const double rate = [] {
    vendara_test::TempDir tmp{"streambench-"};  // removed with what is in it
    std::string path = tmp.str("recorded.sse");
    if (base::Env::Default()->WriteFile(path, tenMegabytes())) return -1.0;
    std::string cmd = "node " VENDARA_SOURCE_DIR "/tests/corvantix/run/sdk_stream.mjs bench-openai " + path;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    if (p != nullptr) {
      char buf[512];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    base::Result<base::Json> j = base::Parse(out);
    if (!j.ok() || !j->contains("mbPerSecond")) return -1.0;
    std::fprintf(stderr, "openai SDK accumulator: %.1f MB/s (%.3f s for %zu bytes)\n",
                 (*j)["mbPerSecond"].get<double>(), (*j)["seconds"].get<double>(), tenMegabytes().size());
    return (*j)["mbPerSecond"].get<double>();
  }();
  return rate;
}

void BM_ParseRecorded(benchmark::State& state) {
  const std::string& bytes = tenMegabytes();
  size_t calls = 0;
  double seconds = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    corvantix::Usage usage;
    size_t texts = 0;
    auto reader = corvantix::newOpenAIStreamReader(&usage, [&](const std::string&) { ++texts; });
    size_t at = 0;
    base::Error err = corvantix::scanSSE(
        base::Background(),
        [&](char* buf, size_t n) -> base::Result<size_t> {
          size_t k = std::min(n, bytes.size() - at);
          std::memcpy(buf, bytes.data() + at, k);
          at += k;
          return k;
        },
        [&](std::string_view line) -> base::Result<bool> { return reader->line(line); });
    if (err) return state.SkipWithError(err.message().c_str());
    corvantix::WireAnswer a = reader->finish();
    calls = a.Calls.size();
    benchmark::DoNotOptimize(texts);
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  if (calls != 2) return state.SkipWithError("the two calls were not assembled");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  double ours = static_cast<double>(bytes.size()) * static_cast<double>(state.iterations()) / 1e6 / seconds;
  double sdk = sdkMBps();
  state.counters["ours_MBps"] = ours;
  state.counters["sdk_MBps"] = sdk;
  state.counters["ratio"] = sdk > 0 ? ours / sdk : 0;
}
BENCHMARK(BM_ParseRecorded)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
