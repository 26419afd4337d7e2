// A one-turn run with one tool call against a loopback stub, beside bare
// libcurl POSTs of the same body to the same stub.
//
// The stub answers every POST with the same chat completion that calls the
// tool once, and keeps a connection open for any number of requests (the
// library's default closes one after 5). BM_Run measures Client::Run
// (MaxTurns 1, one native tool); BM_BarePost sends the request body the run
// sent with a fresh curl handle per POST (a new connection each time);
// BM_BarePostReused keeps one handle and its connection across iterations,
// as base::HttpClient keeps its connections between requests: it is the
// baseline of one run turn (BM_Run over BM_BarePostReused is what the loop
// adds to the exchange; BM_RunOverBarePost measures the two alternately, one
// of each per iteration, and reports the ratio); BM_HttpClientPost sends it
// through base::HttpClient.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "base/http/http_client.h"
#include "base/json/json.h"
#include "corvantix/client.h"
#include "corvantix/tool.h"
#include "corvantix/toolkit.h"

namespace {

const char* const kAnswer =
    R"({"id":"chatcmpl-1","object":"chat.completion","model":"local","choices":[{"index":0,"message":)"
    R"({"role":"assistant","content":"","tool_calls":[{"id":"call_1","type":"function","function":)"
    R"({"name":"add_to_order","arguments":"{\"product\":\"rice\",\"quantity\":2}"}}]},"finish_reason":"tool_calls"}],)"
    R"("usage":{"prompt_tokens":120,"completion_tokens":12,"total_tokens":132}})";

// A loopback server answering every POST with kAnswer; keeps the last body.
class Stub {
 public:
  Stub() {
    srv_.set_tcp_nodelay(true);
    srv_.set_keep_alive_max_count(1 << 30);
    srv_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        last_ = req.body;
      }
      res.set_content(kAnswer, "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~Stub() {
    srv_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  std::string last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::string last_;
};

Stub& stub() {
  static Stub* s = new Stub();
  return *s;
}

corvantix::Toolkit& toolkit() {
  static corvantix::Toolkit* tk = [] {
    auto* t = new corvantix::Toolkit;
    t->Register(corvantix::NativeTool(
        "add_to_order", "Add a product to the cart",
        {{"type", "object"},
         {"properties", {{"product", {{"type", "string"}}}, {"quantity", {{"type", "integer"}}}}},
         {"required", {"product", "quantity"}}},
        [](base::Context, const base::Json& args) -> base::Result<std::string> {
          return "added " + args.value("product", std::string());
        }));
    return t;
  }();
  return *tk;
}

std::shared_ptr<corvantix::Client> client() {
  corvantix::ClientOptions o;
  o.BaseURL = stub().base();
  o.Model = "local";
  o.APIKey = "local";
  o.SystemPrompt = "You are the WhatsApp assistant of a small organic shop.";
  o.MaxTurns = 1;
  o.MaxToolConcurrency = 1;
  o.RequestParams = {{"tool_choice", "required"}, {"temperature", 0}, {"max_tokens", 120}};
  return corvantix::CreateClient(o);
}

void BM_Run(benchmark::State& state) {
  auto c = client();
  for (auto _ : state) {
    auto [res, err] = c->Run(base::Background(), "2 kg rice please", &toolkit());
    if (err || res.ToolCalls.size() != 1) {
      state.SkipWithError("run failed");
      return;
    }
    benchmark::DoNotOptimize(res);
  }
}
BENCHMARK(BM_Run)->UseRealTime();

size_t discard(char*, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(size * n, '\0');
  return size * n;
}

// The body the run sends, captured once.
std::string runBody() {
  static std::string body = [] {
    client()->Run(base::Background(), "2 kg rice please", &toolkit());
    return stub().last();
  }();
  return body;
}

bool post(CURL* h, const std::string& url, const std::string& body, curl_slist* headers) {
  std::string out;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  return curl_easy_perform(h) == CURLE_OK && !out.empty();
}

void BM_BarePost(benchmark::State& state) {
  const std::string body = runBody();
  const std::string url = stub().base() + "/chat/completions";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer local");
  for (auto _ : state) {
    CURL* h = curl_easy_init();
    bool ok = post(h, url, body, headers);
    curl_easy_cleanup(h);
    if (!ok) {
      state.SkipWithError("post failed");
      break;
    }
  }
  curl_slist_free_all(headers);
}
BENCHMARK(BM_BarePost)->UseRealTime();

void BM_BarePostReused(benchmark::State& state) {
  const std::string body = runBody();
  const std::string url = stub().base() + "/chat/completions";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer local");
  CURL* h = curl_easy_init();
  for (auto _ : state) {
    if (!post(h, url, body, headers)) {
      state.SkipWithError("post failed");
      break;
    }
  }
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
}
BENCHMARK(BM_BarePostReused)->UseRealTime();

// One run turn beside one kept-handle POST of the same body, alternating
// within each iteration, so both see the same load on a shared machine:
// "ratio" is the run's time over the POST's, "run_us" and "post_us" the
// mean time of each.
void BM_RunOverBarePost(benchmark::State& state) {
  auto c = client();
  const std::string body = runBody();
  const std::string url = stub().base() + "/chat/completions";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer local");
  CURL* h = curl_easy_init();
  using Clock = std::chrono::steady_clock;
  Clock::duration inRun{}, inPost{};
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    auto [res, err] = c->Run(base::Background(), "2 kg rice please", &toolkit());
    const Clock::time_point t1 = Clock::now();
    const bool ok = post(h, url, body, headers);
    const Clock::time_point t2 = Clock::now();
    if (err || res.ToolCalls.size() != 1 || !ok) {
      state.SkipWithError("run or post failed");
      break;
    }
    inRun += t1 - t0;
    inPost += t2 - t1;
  }
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  const double n = static_cast<double>(state.iterations());
  const double runUs = std::chrono::duration<double, std::micro>(inRun).count() / n;
  const double postUs = std::chrono::duration<double, std::micro>(inPost).count() / n;
  state.counters["run_us"] = runUs;
  state.counters["post_us"] = postUs;
  state.counters["ratio"] = postUs > 0 ? runUs / postUs : 0;
}
BENCHMARK(BM_RunOverBarePost)->UseRealTime();

// The run's chat-completion POST to the stub, as a library request.
base::HttpRequest chatRequest() {
  base::HttpRequest req;
  req.Method = "POST";
  req.URL = stub().base() + "/chat/completions";
  req.Headers.Set("Content-Type", "application/json");
  req.Headers.Set("Authorization", "Bearer local");
  req.Body = runBody();
  return req;
}

// The same POST through the library's HTTP client, to tell its share of the
// run's cost from the loop's.
void BM_HttpClientPost(benchmark::State& state) {
  const base::HttpRequest req = chatRequest();
  auto http = base::HttpClient::Default();
  for (auto _ : state) {
    base::Result<base::HttpResponse> r = http->Do(base::Background(), req);
    if (!r.ok() || r->Status != 200) {
      state.SkipWithError("post failed");
      break;
    }
  }
}
BENCHMARK(BM_HttpClientPost)->UseRealTime();

// The streaming form the provider requests use: Open, then read the body.
void BM_HttpClientOpen(benchmark::State& state) {
  const base::HttpRequest req = chatRequest();
  auto http = base::HttpClient::Default();
  for (auto _ : state) {
    auto st = http->Open(base::Background(), req);
    if (!st.ok()) {
      state.SkipWithError("open failed");
      break;
    }
    auto all = (*st)->ReadAll();
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_HttpClientOpen)->UseRealTime();

}  // namespace
