/*
 * Plays back scripted HTTP answers in order and records the requests that took them. Answers come
 * from the StubAnswer factories or from script JSON, wait in a queue filled by Push, and are taken
 * by Handle on a server worker thread; the two control paths bypass both queue and capture. One
 * mutex guards that shared state, and one condition variable wakes both callers waiting for
 * requests and workers sleeping out a delay. Stopping therefore has an order: set the flag, wake
 * the sleepers, stop the server, end idle connections, then join.
 */
#include "tools/openai_stub/stub.h"

#include <httplib.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "base/http/http_server.h"
#include "base/strings.h"

namespace openai_stub {

namespace {

// Ends every kept-alive connection accepted on `port` of this process by
// shutting down its reading side (an answer being written still goes out).
// cpp-httplib's workers wait for a kept connection's next request for the
// whole keep-alive time even after stop(); accepted sockets are the
// connected ones whose own port is `port`.
void EndKeptConnections(int port) {
  // Sockets that are neither IPv4 nor IPv6 keep local_port at 0 below, so a port of 0 would match
  // them.
  if (port <= 0) return;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    // Entries such as "." and ".." do not parse as numbers, and the listing also contains the
    // descriptor opendir itself holds.
    if (end == e->d_name || *end != '\0' || fd == own) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t n = sizeof local;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &n) != 0) continue;
    int local_port = 0;
    if (local.ss_family == AF_INET) local_port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    else if (local.ss_family == AF_INET6) local_port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    if (local_port != port) continue;
    // getsockname overwrote n with the length it returned, so it must be set back to the full
    // buffer size.
    n = sizeof peer;
    // The listening socket has the same local port but no peer, so it drops out here. A client in
    // this process is spared earlier: connected from port 50000 to 8080, its own socket has local
    // port 50000.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &n) != 0) continue;
    ::shutdown(static_cast<int>(fd), SHUT_RD);
  }
  ::closedir(d);
}

}  // namespace

StubAnswer StubAnswer::Json(int status, const base::Json& body) {
  StubAnswer a;
  a.Status = status;
  a.Body = base::Marshal(body);
  return a;
}

StubAnswer StubAnswer::Chat(std::string_view text, std::string_view model) {
  base::Json body = {
      {"id", "chatcmpl-stub"},
      {"object", "chat.completion"},
      {"model", std::string(model)},
      {"choices",
       {{{"index", 0},
         {"message", {{"role", "assistant"}, {"content", std::string(text)}}},
         {"finish_reason", "stop"}}}},
      {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}},
  };
  return Json(200, body);
}

StubAnswer StubAnswer::ToolCalls(const std::vector<std::tuple<std::string, std::string, std::string>>& calls,
                                 std::string_view content) {
  base::Json list = base::Json::array();
  for (const auto& [id, name, args] : calls) {
    // The arguments stay JSON text inside a string, so {"x":1} goes out as "{\"x\":1}".
    list.push_back({{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", args}}}});
  }
  base::Json body = {
      {"id", "chatcmpl-stub"},
      {"object", "chat.completion"},
      {"choices",
       {{{"index", 0},
         {"message", {{"role", "assistant"}, {"content", std::string(content)}, {"tool_calls", list}}},
         {"finish_reason", "tool_calls"}}}},
      {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}}},
  };
  return Json(200, body);
}

StubAnswer StubAnswer::Error(int status, std::string_view message) {
  return Json(status, {{"error", {{"message", std::string(message)}}}});
}

StubAnswer StubAnswer::Events(const std::vector<std::string>& data) {
  StubAnswer a;
  a.ContentType = "text/event-stream";
  // A payload must be a single line, because only its start gets the "data: " prefix.
  for (const std::string& d : data) a.Chunks.push_back("data: " + d + "\n\n");
  a.Chunks.push_back("data: [DONE]\n\n");
  return a;
}

StubAnswer StubAnswer::SSE(std::string_view bytes, size_t piece) {
  StubAnswer a;
  a.ContentType = "text/event-stream";
  size_t at = 0;
  while (at < bytes.size()) {
    size_t end;
    if (piece > 0) {
      // Ten bytes with a piece of 4 give the ranges 0-4, 4-8 and 8-10.
      end = std::min(bytes.size(), at + piece);
    } else {
      // "a\n\nb" gives "a\n\n" and then "b": the unfinished tail is kept as a last piece. Only
      // bare line feeds count, so a stream with CRLF line ends goes out whole.
      size_t blank = bytes.find("\n\n", at);
      end = blank == std::string_view::npos ? bytes.size() : blank + 2;
    }
    a.Chunks.emplace_back(bytes.substr(at, end - at));
    at = end;
  }
  return a;
}

base::Result<StubAnswer> StubAnswerFromJson(const base::Json& j) {
  if (!j.is_object()) return base::Error::New("stub answer: not an object");
  StubAnswer a;
  // Json access throws on a value of the wrong type; the catch turns that into an error result for
  // the caller.
  try {
    if (j.contains("status")) a.Status = j.at("status").get<int>();
    if (j.contains("headers")) {
      for (const auto& [k, v] : j.at("headers").items()) a.Headers.emplace_back(k, v.get<std::string>());
    }
    if (j.contains("json")) a.Body = base::Marshal(j.at("json"));
    // Read after "json", so "body" wins when a script gives both.
    if (j.contains("body")) a.Body = j.at("body").get<std::string>();
    if (j.contains("content_type")) a.ContentType = j.at("content_type").get<std::string>();
    if (j.contains("delay_ms")) a.Delay = std::chrono::milliseconds(j.at("delay_ms").get<int64_t>());
    if (j.contains("chunks")) a.Chunks = j.at("chunks").get<std::vector<std::string>>();
    // Comes after "content_type" and "chunks" and replaces both. Only these two fields are copied
    // over, so the status, headers and delay already read survive.
    if (j.contains("sse")) {
      size_t piece = j.contains("sse_piece") ? j.at("sse_piece").get<size_t>() : 0;
      StubAnswer recorded = StubAnswer::SSE(j.at("sse").get<std::string>(), piece);
      a.ContentType = recorded.ContentType;
      a.Chunks = std::move(recorded.Chunks);
    }
    if (j.contains("chunk_delay_ms")) a.ChunkDelay = std::chrono::milliseconds(j.at("chunk_delay_ms").get<int64_t>());
  } catch (const std::exception& e) {
    return base::Error::Wrap("stub answer", base::Error::New(e.what()));
  }
  return a;
}

base::Result<std::vector<StubAnswer>> ParseStubScript(std::string_view text) {
  base::Result<base::Json> j = base::Parse(text);
  if (!j.ok()) return base::Error::Wrap("stub script", j.error());
  std::vector<StubAnswer> out;
  if (j->is_array()) {
    for (const base::Json& item : *j) {
      base::Result<StubAnswer> a = StubAnswerFromJson(item);
      // One bad item discards the whole list, so a posted script is queued completely or not at
      // all.
      if (!a.ok()) return a.error();
      out.push_back(std::move(*a));
    }
    return out;
  }
  base::Result<StubAnswer> a = StubAnswerFromJson(*j);
  if (!a.ok()) return a.error();
  out.push_back(std::move(*a));
  return out;
}

std::string StubRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (base::EqualFoldAscii(k, name)) return v;
  }
  return "";
}

base::Json StubRequest::JsonBody() const {
  base::Result<base::Json> j = base::Parse(Body);
  return j.ok() ? *j : base::Json();
}

base::Json StubRequest::ToJson() const {
  base::Json h = base::Json::object();
  for (const auto& [k, v] : Headers) {
    // A repeated header keeps its first value here; the Headers vector still has them all.
    if (!h.contains(k)) h[k] = v;
  }
  return {{"method", Method}, {"path", Path}, {"headers", h}, {"body", Body}};
}

OpenAIStub::OpenAIStub() { default_ = StubAnswer::Error(500, "openai_stub: no scripted answer left"); }

// Destroying a std::thread that is still joinable would terminate the process.
OpenAIStub::~OpenAIStub() { Stop(); }

base::Error OpenAIStub::Start(int port) {
  // Stop leaves srv_ set, so a stopped stub is refused here too.
  if (srv_) return base::Error::New("stub: already started");
  srv_ = std::make_unique<httplib::Server>();
  srv_->set_tcp_nodelay(true);
  // Streams and delayed answers each hold a worker.
  srv_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  auto h = [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); };
  srv_->Get(".*", h);
  srv_->Post(".*", h);
  srv_->Put(".*", h);
  srv_->Patch(".*", h);
  srv_->Delete(".*", h);
  srv_->Options(".*", h);
  if (port == 0) {
    port_ = srv_->bind_to_any_port("127.0.0.1");
  } else if (srv_->bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  // Both bind failures end here: a negative result for any port, or port_ still 0 for a fixed one.
  // Dropping srv_ lets the caller try Start again.
  if (port_ <= 0) {
    srv_.reset();
    port_ = 0;
    return base::Error::Format("stub: cannot listen on 127.0.0.1:{}", port);
  }
  // The port is bound before the thread exists, so bind errors reach the caller. Waiting for
  // is_running() means a Stop right after Start finds a running server.
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
  while (!srv_->is_running()) std::this_thread::yield();
  return {};
}

void OpenAIStub::Stop() {
  {
    // Without the lock, a worker between testing stopping_ and falling asleep could miss the
    // wakeup and sleep out its full delay.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (srv_) {
    srv_->stop();
    EndKeptConnections(port_);  // clients keep theirs open
  }
  if (thread_.joinable()) thread_.join();
}

std::string OpenAIStub::Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void OpenAIStub::Push(StubAnswer a) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(a));
}

void OpenAIStub::Push(std::vector<StubAnswer> answers) {
  std::lock_guard<std::mutex> lock(mu_);
  for (StubAnswer& a : answers) queue_.push_back(std::move(a));
}

void OpenAIStub::SetDefault(StubAnswer a) {
  std::lock_guard<std::mutex> lock(mu_);
  default_ = std::move(a);
}

size_t OpenAIStub::Pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Taken answers stay in queue_ and only next_ advances, never past the end: three pushed and one
  // taken leaves 2.
  return queue_.size() - next_;
}

std::vector<StubRequest> OpenAIStub::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t OpenAIStub::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

bool OpenAIStub::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Requests that arrived before the call count as well. Stop does not end this wait early.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool OpenAIStub::Pause(std::chrono::milliseconds d) {
  // No delay means no look at stopping_, so undelayed answers still go out during a stop.
  if (d.count() <= 0) return true;
  std::unique_lock<std::mutex> lock(mu_);
  // Arriving requests signal cv_ too; the predicate sends the worker back to sleep until the same
  // deadline.
  cv_.wait_for(lock, d, [&] { return stopping_; });
  return !stopping_;
}

void OpenAIStub::Handle(const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/_stub/requests" && req.method == "GET") {
    base::Json all = base::Json::array();
    for (const StubRequest& r : Requests()) all.push_back(r.ToJson());
    res.set_content(base::Marshal(all), "application/json");
    return;
  }
  if (req.path == "/_stub/answers" && req.method == "POST") {
    base::Result<std::vector<StubAnswer>> answers = ParseStubScript(req.body);
    if (!answers.ok()) {
      res.status = 400;
      res.set_content(answers.error().message() + "\n", "text/plain");
      return;
    }
    Push(std::move(*answers));
    res.status = 204;
    return;
  }

  StubAnswer a;
  {
    // Capturing and taking an answer under one lock keeps both orders in step when workers run at
    // once. The block must end before Pause, which locks mu_ itself.
    std::lock_guard<std::mutex> lock(mu_);
    StubRequest r{req.method, req.path, {}, req.body};
    for (const auto& [k, v] : req.headers) {
      // httplib adds these itself; they are not from the client.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      r.Headers.emplace_back(k, v);
    }
    requests_.push_back(std::move(r));
    if (next_ < queue_.size()) {
      a = queue_[next_++];
    } else {
      a = default_;
    }
  }
  // Signalled before the delay, so a test can act while the answer is still held back.
  cv_.notify_all();

  if (!Pause(a.Delay)) {
    res.status = 503;
    return;
  }
  res.status = a.Status;
  for (const auto& [k, v] : a.Headers) res.set_header(k, v);
  if (a.Chunks.empty()) {
    res.set_content(a.Body, a.ContentType);
    return;
  }
  // The provider runs after Handle has returned and a is gone, so it shares ownership of the
  // pieces.
  auto chunks = std::make_shared<std::vector<std::string>>(a.Chunks);
  auto delay = a.ChunkDelay;
  res.set_chunked_content_provider(a.ContentType, [this, chunks, delay, i = size_t{0}](size_t, httplib::DataSink& sink) mutable {
    if (i >= chunks->size()) {
      sink.done();
      return true;
    }
    // The first piece has only Delay before it; three pieces with a 100 ms chunk delay take about
    // 200 ms. Returning false on stop breaks the stream off without its proper end.
    if (i > 0 && !Pause(delay)) return false;
    const std::string& c = (*chunks)[i++];
    return sink.write(c.data(), c.size());
  });
}

}  // namespace openai_stub
