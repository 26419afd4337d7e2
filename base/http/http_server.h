// HTTP server: our own router and request/response API on an event-driven
// engine (libmicrohttpd with one epoll thread).
//
// The engine reads headers and bodies, keeps idle keep-alive connections and
// feeds long streams without holding a thread for any of them; a handler runs
// on a bounded worker pool once its request's body has arrived in full.
// Everything a handler sees goes through `Request` and `Response` below.
// A `Router` matches patterns the way Go's ServeMux does:
//
//   "GET /orders/{id}/status"  method and path, {id} is a path value
//   "/health"                  any method
//   "GET /{$}"                 exactly "/" (a trailing {$} ends the match)
//   "GET /static/"             the whole subtree below /static/
//   "GET /files/{rest...}"     the rest of the path as one value
//
// At each segment a literal beats a {name} wildcard, which beats a subtree or
// {rest...}; a pattern with the request's method beats one without; GET
// patterns also serve HEAD. A path that no pattern matches answers 404
// "404 page not found\n"; a path that matches only with other methods
// answers 405 "Method Not Allowed\n" with Allow listing those methods.
//
// Request bodies are never kept past the body limit: the route's limit
// (RouteOptions), which a wrapper may lower with SetBodyLimit. A
// Content-Length above the route's limit is answered 413 before any of the
// body is read; a chunked body that grows past it is answered 413 once it
// ends. Either way nothing of it reaches a handler and the connection closes
// after the answer, but only once the rest of the body has been read and
// dropped, so a client still sending it reads the 413 instead of a reset.
// That drain is bounded: at most four times the limit (no less than 1 MiB,
// no more than 64 MiB), at no less than MinBodyRate, with no pause longer
// than IdleTimeout; past any of these the connection is cut.
//
// Connections are bounded in number (in total and per client address) and
// in time (ServerOptions): headers must arrive within HeaderTimeout, a body
// at no less than MinBodyRate, and an idle kept-alive connection closes after
// IdleTimeout. Requests framed in a way a trusting server could misread (two
// differing Content-Length headers, a repeated or unknown Transfer-Encoding,
// a malformed chunk size) are answered 400 and the connection is closed.
//
// Each request has a context of its own (Request::Ctx), cancelled when its
// client goes before the answer is complete and when the server stops.
//
// Thread-safety: a Router may gain routes while it serves (a shared lock
// guards its table). Each Request/Response pair belongs to the one pool
// thread that runs its handler. A PushStream may be written and closed from
// any thread. HttpServer's Start/Stop may be called from any thread; Stop is
// idempotent and joins the engine thread and the workers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"

namespace base {

// The error of a body read that went past the body limit:
// "http: request body too large".
const Error& ErrBodyTooLarge();

// The default body limit of a route: 10 MiB.
inline constexpr size_t kDefaultBodyLimit = size_t{10} << 20;

// Header names compare without regard to letter case.
struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, HeaderLess>;

// One uploaded file of a multipart form.
struct FormFile {
  std::string FileName;     // the file name the client sent (may be empty)
  std::string ContentType;  // the part's Content-Type, "" when absent
  std::string Data;         // the file's bytes
};

// Decoded form fields, in the order they came.
struct FormValues {
  std::vector<std::pair<std::string, std::string>> Items;  // name, value

  // The first value of `name`, "" when absent.
  std::string Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> All(std::string_view name) const;
  // Whether `name` occurs at all.
  bool Has(std::string_view name) const;
};

// Parses "a=1&b=x+y%21" (query strings and url-encoded bodies). Malformed
// escapes keep their bytes as they are.
FormValues ParseQuery(std::string_view query);
// Escapes a text as a URL query component (space becomes "+").
std::string QueryEscape(std::string_view s);
// Percent-decodes a path segment ("+" stays "+").
std::string PathUnescape(std::string_view s);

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

// The request a handler sees.
class Request {
 public:
  // A request from plain data: `target` as sent on the request line
  // ("/path?query", or an absolute URI), the whole `body` as read, the
  // client's "ip:port". The server builds one per request; tests and fuzz
  // targets may build their own.
  Request(std::string method, std::string target, Headers headers, std::string body,
          std::string remote_addr, Context ctx, size_t body_limit = kDefaultBodyLimit);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // "GET", "POST", ...
  const std::string& Method() const { return method_; }
  // The decoded path ("/orders/7/status").
  const std::string& Path() const { return path_; }
  // The path as sent, without the query.
  const std::string& RawPath() const { return raw_path_; }
  // The query as sent, without "?".
  const std::string& RawQuery() const { return raw_query_; }
  // The first query value of `name`, "" when absent.
  std::string Query(std::string_view name) const { return query_.Get(name); }
  // All query values.
  const FormValues& QueryValues() const { return query_; }
  // The value of the path wildcard `name` of the matched route, "" when none.
  std::string PathValue(std::string_view name) const;
  // Sets a path value (done by the router).
  void SetPathValue(std::string name, std::string value);

  // The first value of a header, "" when absent.
  std::string Header(std::string_view name) const;
  // Whether the header is present.
  bool HasHeader(std::string_view name) const;
  // Every header.
  const Headers& AllHeaders() const;
  // The Host header.
  std::string Host() const { return Header("Host"); }
  // Whether the request came over TLS.
  bool TLS() const;
  // "ip:port" of the client.
  std::string RemoteAddr() const;

  // The first cookie called `name`.
  std::optional<std::string> CookieValue(std::string_view name) const;
  // Every cookie of the Cookie headers, in order.
  std::vector<std::pair<std::string, std::string>> Cookies() const;

  // The context of this request: cancelled when the client goes (its
  // connection closes or ends its side) before the answer is complete, also
  // while the handler runs or a Stream/Push answer waits for its next bytes,
  // and when the server stops. A handler that answers later (Stream, Push)
  // may keep a copy: it stays valid, and is not cancelled merely because the
  // handler function returned or the answer completed.
  const Context& Ctx() const { return ctx_; }

  // The current body limit; SetBodyLimit changes it before the body is read.
  size_t BodyLimit() const { return body_limit_; }
  void SetBodyLimit(size_t n) { body_limit_ = n; }
  // The whole body (read once, then kept). Past the limit: ErrBodyTooLarge.
  Result<std::string> Body();
  // The body as JSON.
  Result<Json> JsonBody();
  // Parses the body as a form (url-encoded or multipart/form-data, by its
  // Content-Type; other types give no fields). Called by the accessors
  // below; the first call's error is kept and returned again.
  Error ParseForm();
  // A form value of the body, else of the query ("" when absent).
  std::string FormValue(std::string_view name);
  // A form value of the body only.
  std::string PostFormValue(std::string_view name);
  // The body's form fields (after ParseForm).
  const FormValues& PostForm() const { return form_; }
  // The first uploaded file of the multipart field `name`, null when none.
  const FormFile* File(std::string_view name);
  // Every uploaded file, by field name.
  const std::multimap<std::string, FormFile>& Files() const { return files_; }

  // Whether nothing of the body is left unread on the connection; always
  // true, as the server reads a body in full before the handler runs or
  // (see MarkBodyUnread) closes the connection after the answer.
  bool DrainBody() { return true; }
  // For the server: the body was left unread, being larger than the server
  // reads for this route; Body then fails with ErrBodyTooLarge.
  void MarkBodyUnread() { body_unread_ = true; }

 private:
  std::string method_;        // request method
  std::string remote_addr_;   // "ip:port" of the client
  Context ctx_;               // cancelled when the client goes or the server stops
  size_t body_limit_;         // current body limit
  Headers headers_;           // request headers
  std::string path_;          // decoded path
  std::string raw_path_;      // path as sent
  std::string raw_query_;     // query as sent
  FormValues query_;          // parsed query
  std::vector<std::pair<std::string, std::string>> path_values_;  // router wildcards
  std::string body_;          // the whole body as read
  bool body_unread_ = false;  // the body was too large to read
  bool form_parsed_ = false;  // ParseForm ran
  Error form_err_;            // its result
  FormValues form_;           // body form fields
  std::multimap<std::string, FormFile> files_;  // uploaded files by field
};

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
  void SetStatus(int code) { status_ = code; }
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
  Headers headers_;                    // response headers
  std::string body_;                   // body unless streamed
  StreamFn stream_;                    // set by Stream
  std::shared_ptr<PushStream> push_;   // set by Push
};

// A request handler.
using Handler = std::function<void(Request&, Response&)>;

// Per-route settings.
struct RouteOptions {
  size_t BodyLimit = kDefaultBodyLimit;  // most bytes of a request body
};

// The route table.
class Router {
 public:
  Router();
  ~Router();
  // Registers `pattern` ("[METHOD ]/path"). Fails on a malformed pattern and
  // on one that is already registered in the same form.
  Error Handle(std::string_view pattern, Handler h, RouteOptions opts = {});
  // Handles one request: the matched route, or the 404/405 answer.
  void ServeHTTP(Request& req, Response& res) const;
  // The body limit of the route `method` and `raw_path` match; 0 when none
  // does (the answer is then a 404 or 405 that reads no body).
  size_t BodyLimitFor(std::string_view method, std::string_view raw_path) const;
  // The answer ServeHTTP would give without running anything: the matched
  // pattern as registered, or "" with the 404/405 status in `status` and the
  // allowed methods in `allow`.
  std::string Match(std::string_view method, std::string_view raw_path,
                    std::vector<std::pair<std::string, std::string>>* values = nullptr,
                    int* status = nullptr, std::string* allow = nullptr) const;

 private:
  struct Node;
  struct Route;
  const Route* Find(std::string_view method, std::string_view raw_path,
                    std::vector<std::pair<std::string, std::string>>* values, int* status,
                    std::string* allow) const;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<Node>> trees_;  // by method; "" = any
  std::vector<std::unique_ptr<Route>> routes_;
};

// Server settings.
struct ServerOptions {
  // Pool threads running handlers (and Stream functions, which hold one
  // each while they run); reading, idle connections and Push streams take
  // none.
  size_t Threads = 64;
  // Requests whose body has arrived and that wait for a pool thread; past
  // it a request is answered 503 at once.
  size_t QueueLimit = 1024;
  // The caps on open connections: in total, and from one client address.
  // Past either the engine closes a new connection at once instead of
  // queueing it. Everything local comes from 127.0.0.1, so the per-address
  // cap is most of the total; both leave room for 2,000+ connections (the
  // process may open 20,000 files here).
  size_t MaxConnections = 4096;
  size_t MaxConnectionsPerClient = 3072;
  // A request's headers must be complete this long after its request line
  // (which itself must come within IdleTimeout of the connection or of the
  // previous answer).
  std::chrono::milliseconds HeaderTimeout{10000};
  // A body must arrive at no less than MinBodyRate bytes a second, averaged
  // from its headers on, once BodyGrace has passed (1 KiB/s after 5 s).
  size_t MinBodyRate = 1024;
  std::chrono::milliseconds BodyGrace{5000};
  // A kept-alive connection with no request under way closes after this;
  // so does a new connection that sends no request line in that time.
  std::chrono::milliseconds IdleTimeout{5000};
  // An answer the client takes nothing of for this many seconds is dropped
  // with its connection.
  int WriteTimeoutSec = 60;
  // The body limit when the handler is no Router and no BodyLimits are set.
  size_t DefaultBodyLimit = kDefaultBodyLimit;
  // The router whose routes' body limits apply before a body is read, when
  // the server's handler wraps one (HttpServer(const Router&) sets it).
  // Must outlive the server.
  const Router* BodyLimits = nullptr;
};

// Ends every kept-alive connection accepted on `port` of this process by
// shutting down its reading side (an answer being written still goes out).
// For servers on bare cpp-httplib, whose workers wait for a kept
// connection's next request for the whole keep-alive time even after
// stop(): call this right after stop().
void EndKeptConnections(int port);

// The HTTP server: serves one handler (usually a Router's ServeHTTP).
class HttpServer {
 public:
  explicit HttpServer(Handler h, ServerOptions opts = {});
  // Serves `router`, which must outlive the server.
  explicit HttpServer(const Router& router, ServerOptions opts = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (port 0 picks a free one) and returns the bound port.
  // Fails with "listen tcp HOST:PORT: reason" when the address is in use or
  // cannot be had.
  Result<int> Bind(const std::string& host, int port);
  // Serves on the bound socket until Stop; returns an error when serving
  // failed for another reason.
  base::Error Serve();
  // Bind, then Serve on a thread of the server's own; returns the port.
  Result<int> Start(const std::string& host, int port);
  // The bound port (0 before Bind).
  int Port() const { return port_; }
  // Stops accepting, cancels every request context, closes every Push
  // stream, waits for the handlers, then closes every connection.
  void Stop();

  class Engine;

 private:
  Handler handler_;                 // what every request runs
  ServerOptions opts_;              // settings
  std::unique_ptr<Engine> engine_;  // the event loop and its state
  std::thread thread_;              // Start's serving thread
  int port_ = 0;                    // bound port, 0 before Bind
};

}  // namespace base
