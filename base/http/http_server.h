// HTTP server: our own router and request/response API on cpp-httplib.
//
// cpp-httplib does the sockets, the HTTP/1.1 framing and the worker pool;
// everything a handler sees goes through `Request` and `Response` below.
// One catch-all handler per method hands each request to a `Router`, which
// matches patterns the way Go's ServeMux does:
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
// Request bodies are read lazily and never past the body limit: the route's
// limit (RouteOptions), which a wrapper may lower with SetBodyLimit. A
// Content-Length above the route's limit is refused with 413 before the
// handler runs.
//
// Thread-safety: a Router may gain routes while it serves (a shared lock
// guards its table). Each Request/Response pair belongs to the one worker
// thread that runs its handler. HttpServer's Start/Stop may be called from any
// thread; Stop is idempotent and joins the serving thread and the workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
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

namespace httplib {
class ContentReader;
class DataSink;
class Server;
struct Request;
struct Response;
}  // namespace httplib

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
  // Wraps a cpp-httplib request; `reader` is null for methods without body.
  Request(const httplib::Request& raw, const httplib::ContentReader* reader, Context ctx,
          size_t body_limit);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // "GET", "POST", ...
  const std::string& Method() const;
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

  // The context of this request: cancelled when the server stops.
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

  // Reads and drops what is left of the body, so the connection can serve the
  // next request; false when that was not done (too much left).
  bool DrainBody();

 private:
  Error ReadBody();

  const httplib::Request& raw_;
  const httplib::ContentReader* reader_;  // null when the method has no body
  Context ctx_;
  size_t body_limit_;
  Headers headers_;
  std::string path_, raw_path_, raw_query_;
  FormValues query_;
  std::vector<std::pair<std::string, std::string>> path_values_;
  bool body_read_ = false;    // the reader was used (it may be used once)
  bool drained_ = false;      // nothing of the body is left on the connection
  bool too_large_ = false;    // Content-Length alone was past the limit
  Error body_err_;            // error of that read
  std::string body_;          // the body when read without error
  bool form_parsed_ = false;  // ParseForm ran
  Error form_err_;            // its result
  FormValues form_;
  std::multimap<std::string, FormFile> files_;
};

// Writes a streamed response body (server-sent events and the like).
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends `data` at once; false when the client has gone.
  virtual bool Write(std::string_view data) = 0;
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
  // If-Modified-Since (304), byte ranges; 404 when it cannot be read.
  void File(const Request& req, const std::string& path);
  // A streamed body sent with chunked transfer encoding; `fn` runs on the
  // worker thread after the handler returns and ends the body by returning.
  void Stream(std::string content_type, StreamFn fn);

  // The body as set so far (not for streamed bodies).
  const std::string& BodyText() const { return body_; }
  bool Streaming() const { return static_cast<bool>(stream_); }
  // For File(): leave the status to the range logic of the transport.
  bool RangeStatus() const { return range_status_; }
  StreamFn TakeStream() { return std::move(stream_); }

 private:
  int status_ = 200;
  Headers headers_;
  std::string body_;
  StreamFn stream_;
  bool range_status_ = false;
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
  size_t Threads = 64;            // worker threads (SSE streams each hold one)
  int ReadTimeoutSec = 300;       // a stalled read of a request fails after this
  int WriteTimeoutSec = 300;      // a stalled write fails after this
  int KeepAliveTimeoutSec = 5;    // an idle keep-alive connection is closed after this
  size_t DefaultBodyLimit = kDefaultBodyLimit;  // limit when no router sets one
};

// Ends every kept-alive connection accepted on `port` of this process by
// shutting down its reading side (an answer being written still goes out).
// cpp-httplib's workers wait for a kept connection's next request for the
// whole keep-alive time even after stop(); call this right after stop() so
// a client that keeps its connection open cannot hold the shut-down.
// HttpServer::Stop does it; servers on bare cpp-httplib call it themselves.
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
  // Stops accepting, cancels every request context, waits for the workers.
  void Stop();

 private:
  void Dispatch(const httplib::Request& raw, httplib::Response& out,
                const httplib::ContentReader* reader);
  Handler handler_;
  ServerOptions opts_;
  std::unique_ptr<httplib::Server> svr_;
  Context ctx_;
  std::function<void()> cancel_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> serving_{false};  // Serve is running (or about to)
  int port_ = 0;
};

}  // namespace base
