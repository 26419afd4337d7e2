// A scripted OpenAI-style server on 127.0.0.1 for tests and for the
// openai_stub program.
//
//   openai_stub::OpenAIStub stub;
//   ASSERT_TRUE(stub.Start().ok());
//   stub.Push(openai_stub::StubAnswer::Chat("hello"));
//   opts.BaseURL = stub.BaseURL();   // "http://127.0.0.1:<port>/v1"
//   ... run ...
//   EXPECT_EQ(stub.Requests()[0].Path, "/v1/chat/completions");
//
// Every request to any path (except the control paths below) takes the
// next scripted answer from the queue; when the queue is empty the default
// answer is sent (500 with an error body unless SetDefault changed it).
// Every request is captured (method, path, headers, body) when it arrives,
// before any delay.
//
// Control paths, for driving a running openai_stub program from outside:
//   GET  /_stub/requests  the captured requests as a JSON array
//   POST /_stub/answers   appends one answer object or an array of them
//
// Script JSON (one answer): {"status": 200, "headers": {"Retry-After": "1"},
// "body": "text" or "json": {...}, "content_type": "...", "delay_ms": 0,
// "chunks": ["data: ...\n\n", ...], "chunk_delay_ms": 0}; "sse": "recorded
// stream text" with "sse_piece": 0 stands for the chunks of StubAnswer::SSE.
//
// Thread-safety: every method may be called from any thread while serving.
// Stop (also from the destructor) cuts pending delays short.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace openai_stub {

// One scripted answer.
struct StubAnswer {
  int Status = 200;                                          // HTTP status
  std::vector<std::pair<std::string, std::string>> Headers;  // extra response headers
  std::string Body;                                          // whole body (without Chunks)
  std::string ContentType = "application/json";              // Content-Type of the body
  std::chrono::milliseconds Delay{0};                        // wait before answering
  std::vector<std::string> Chunks;                           // non-empty: body sent in these pieces
  std::chrono::milliseconds ChunkDelay{0};                   // wait before each later piece

  // An answer with a JSON body.
  static StubAnswer Json(int status, const base::Json& body);
  // A chat completion whose first choice is an assistant message with
  // `text`, finish_reason "stop" and a small usage object.
  static StubAnswer Chat(std::string_view text, std::string_view model = "stub-model");
  // A chat completion calling tools: each call is (id, name, arguments text).
  static StubAnswer ToolCalls(const std::vector<std::tuple<std::string, std::string, std::string>>& calls,
                              std::string_view content = "");
  // An error answer {"error": {"message": message}} with `status`.
  static StubAnswer Error(int status, std::string_view message);
  // A server-sent-event stream of these data payloads, then "data: [DONE]".
  static StubAnswer Events(const std::vector<std::string>& data);
  // A recorded event stream sent as it is: one piece per event (up to and
  // including its blank line) or, with `piece` above 0, pieces of that many
  // bytes, so lines and JSON values are cut across network writes.
  static StubAnswer SSE(std::string_view bytes, size_t piece = 0);
};

// Reads one answer from its script JSON.
base::Result<StubAnswer> StubAnswerFromJson(const base::Json& j);
// Reads an answer object or an array of them.
base::Result<std::vector<StubAnswer>> ParseStubScript(std::string_view text);

// One captured request.
struct StubRequest {
  std::string Method;                                        // request method
  std::string Path;                                          // path without the query
  std::vector<std::pair<std::string, std::string>> Headers;  // header fields as received
  std::string Body;                                          // the body

  // The first header value of that name (any letter case), or "".
  std::string Header(std::string_view name) const;
  // The body decoded as JSON (null when it is not JSON).
  base::Json JsonBody() const;
  // The request as a JSON object {"method","path","headers","body"}.
  base::Json ToJson() const;
};

// The server.
class OpenAIStub {
 public:
  OpenAIStub();
  ~OpenAIStub();
  OpenAIStub(const OpenAIStub&) = delete;
  OpenAIStub& operator=(const OpenAIStub&) = delete;

  // Listens on 127.0.0.1:`port` (0: any free port) and serves on a thread.
  base::Error Start(int port = 0);
  // Stops serving and joins the threads; idempotent.
  void Stop();

  // The port listened on (0 before Start).
  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" and that followed by "/v1".
  std::string Origin() const;
  std::string BaseURL() const { return Origin() + "/v1"; }

  // Queues answers, taken in order.
  void Push(StubAnswer a);
  void Push(std::vector<StubAnswer> answers);
  // The answer sent once the queue is empty.
  void SetDefault(StubAnswer a);
  // Answers still queued.
  size_t Pending() const;

  // Every captured request, in arrival order.
  std::vector<StubRequest> Requests() const;
  size_t RequestCount() const;
  // Waits until at least `n` requests arrived; false after `timeout`.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);
  // Waits `d` unless Stop comes first; false when stopped.
  bool Pause(std::chrono::milliseconds d);

  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;                   // guards everything below
  mutable std::condition_variable cv_;      // requests arrive, stop
  std::vector<StubAnswer> queue_;           // scripted answers, front first
  size_t next_ = 0;                         // next answer of queue_
  StubAnswer default_;                      // answer for an empty queue
  std::vector<StubRequest> requests_;       // captured requests
  bool stopping_ = false;                   // Stop has begun
};

}  // namespace openai_stub
