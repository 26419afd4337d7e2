// A response as a handler builds it: status, headers, a body set whole,
// a file with byte ranges, or a streamed body (Stream, Push).
//
// Thread-safety: a Response belongs to the one thread that runs its
// handler; a PushStream may be used from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/request.h"

namespace base {

// The SameSite attribute of a cookie.
enum class SameSite { kDefault, kLax, kStrict, kNone };

// A cookie to set in a response.
struct Cookie {
  std::string Name;           // cookie name
  std::string Value;          // cookie value (quoted when it has a space or comma)
  std::string Path{};           // Path attribute, omitted when empty
  std::string Domain{};         // Domain attribute, omitted when empty
  std::optional<int> MaxAge{};  // Max-Age attribute when set (negative writes 0)
  bool HttpOnly = false;      // HttpOnly attribute
  bool Secure = false;        // Secure attribute
  SameSite Same = SameSite::kDefault;  // SameSite attribute, omitted by default
};

// The Set-Cookie header value of `c`.
std::string FormatSetCookie(const Cookie& c);

// Writes a streamed response body (server-sent events and the like).
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends `data` at once; false when the client has gone.
  virtual bool Write(std::string_view data) = 0;
};

// A streamed response body fed from outside the handler: the handler takes
// one with Response::Push and returns; any thread may then Write to it and
// Close it. No thread waits for the client meanwhile: the engine parks the
// connection while nothing is queued and wakes it on a Write.
//
//   std::shared_ptr<base::PushStream> s = res.Push("text/event-stream");
//   s->OnClose([id] { subscribers.Remove(id); });
//   subscribers.Add(id, s);                       // handler returns
//   ...
//   s->Write("data: hello\n\n");                // any thread, any time
//   s->Close();                                   // ends the body
//
// Thread-safety: every method may be called from any thread at any time,
// also after the client has gone or the server has stopped (then Write
// returns false). Writes keep their order.
class PushStream {
 public:
  // The most bytes queued and not yet taken by the client; a Write that
  // would go past it fails and closes the stream (a client that reads
  // nothing must not grow the server's memory).
  static constexpr size_t kMaxQueued = size_t{4} << 20;

  PushStream() = default;
  PushStream(const PushStream&) = delete;
  PushStream& operator=(const PushStream&) = delete;

  // Queues `data` for the client; false when the stream is closed (by Close,
  // by the client going, by the server stopping) or past kMaxQueued.
  bool Write(std::string_view data);
  // Ends the body once what is queued has gone out. Idempotent.
  void Close();
  // Whether the stream is closed.
  bool Closed() const;
  // Runs `fn` once when the stream closes for any reason (at once when it is
  // closed already), on the thread that closed it. `fn` must not call back
  // into this stream's OnClose.
  void OnClose(std::function<void()> fn);
  // The bytes queued and not yet taken by the client.
  size_t Queued() const;

  // For the engine: moves up to `max` queued bytes to `out`; returns the
  // count, 0 with `*ended` true once closed and empty, 0 with `*ended` false
  // when nothing is queued (then `park` runs under the stream's lock, and
  // the next Write or Close runs the `wake` given to Attach).
  size_t Take(char* out, size_t max, bool* ended, const std::function<void()>& park);
  // For the engine: what wakes a parked connection (run under the stream's
  // lock; null detaches).
  void Attach(std::function<void()> wake);
  // For blocking writers: waits until fewer than `bytes` are queued or the
  // stream is closed; false when closed.
  bool WaitRoom(size_t bytes);

 private:
  void CloseLocked(std::unique_lock<std::mutex>& lk);

  mutable std::mutex mu_;              // guards everything below
  std::condition_variable room_;       // signalled when bytes are taken or the stream closes
  std::deque<char> queue_;             // bytes not yet taken
  bool closed_ = false;                // no more writes
  bool parked_ = false;                // the engine waits for a Write
  std::function<void()> wake_;         // resumes the parked connection
  std::function<void()> on_close_;     // the OnClose callback, until it runs
};

// The response a handler builds; sent after the handler returns.
class Response {
 public:
  using StreamFn = std::function<void(StreamWriter&)>;

  // Status code; 200 unless set.
  int Status() const { return status_; }
  void SetStatus(int code) {
    status_ = code;
    answered_ = true;
  }
  // Whether an answer was set (a status, a body, a redirect, a stream);
  // headers alone do not count.
  bool Answered() const { return answered_; }
  // Replaces a header (every earlier value of it goes).
  void SetHeader(std::string name, std::string value);
  // Adds one more value of a header.
  void AddHeader(std::string name, std::string value);
  // The first value of a header in the response, "" when absent.
  std::string Header(std::string_view name) const;
  const Headers& AllHeaders() const { return headers_; }
  // Adds a Set-Cookie header.
  void SetCookie(const Cookie& c);

  // 303 See Other (or `code`) to `location`.
  void Redirect(std::string location, int code = 303);
  // A text body: Content-Type "text/plain; charset=utf-8".
  void Text(int code, std::string body);
  // A plain-text error answer: the text and a line end, like Go's http.Error
  // (and X-Content-Type-Options: nosniff).
  void Error(int code, std::string_view text);
  // A JSON body written with base::Marshal and a line end,
  // Content-Type "application/json".
  void Json(int code, const base::Json& value);
  void Json(int code, const OrderedJson& value);
  // Bytes with a content type.
  void Bytes(int code, std::string content_type, std::string body);
  // A file from disk: content type from its extension, Last-Modified with
  // If-Modified-Since (304), byte ranges (206; at most kMaxRanges of them,
  // a request for more gets the whole file); 404 when it cannot be read.
  // The only answer that honours Range: every other one is sent whole.
  void File(const Request& req, const std::string& path);
  // A streamed body sent with chunked transfer encoding; `fn` runs on a pool
  // thread after the handler returns (holding that thread until it returns)
  // and ends the body by returning.
  void Stream(std::string content_type, StreamFn fn);
  // A streamed body fed through the returned handle from any thread, with
  // chunked transfer encoding and no thread held (see PushStream).
  std::shared_ptr<PushStream> Push(std::string content_type);

  // The most byte ranges File serves in one answer.
  static constexpr size_t kMaxRanges = 8;

  // The body as set so far (not for streamed bodies).
  const std::string& BodyText() const { return body_; }
  // Whether the body is streamed (Stream or Push).
  bool Streaming() const { return static_cast<bool>(stream_) || static_cast<bool>(push_); }
  // For the engine: takes the function of Stream.
  StreamFn TakeStream() { return std::move(stream_); }
  // For the engine: the stream of Push (or of Stream, set by the engine).
  std::shared_ptr<PushStream> PushHandle() const { return push_; }
  void SetPushHandle(std::shared_ptr<PushStream> p) { push_ = std::move(p); }

 private:
  int status_ = 200;                   // status code
  bool answered_ = false;              // an answer was set
  Headers headers_;                    // response headers
  std::string body_;                   // body unless streamed
  StreamFn stream_;                    // set by Stream
  std::shared_ptr<PushStream> push_;   // set by Push
};

}  // namespace base
