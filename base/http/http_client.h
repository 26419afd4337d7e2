// Outgoing HTTP client on libcurl.
//
//   auto http = std::make_shared<base::HttpClient>();
//   base::HttpRequest req{.Method = "POST", .URL = url, .Body = json};
//   req.Headers.Set("Content-Type", "application/json");
//   base::Result<base::HttpResponse> r = http->Do(ctx, req);
//
// `Open` returns as soon as the final status line and headers have arrived;
// the body is then read from the returned `HttpStream` in pieces, by line
// (server-sent events) or whole. Each transfer runs on the calling thread
// through a curl multi handle that is its own while it runs, so cancelling
// the request's Context wakes the transfer at once (curl_multi_wakeup from
// an OnCancel callback) and every blocked call returns the context's error.
//
// Connections are kept: a finished transfer hands its multi handle, with the
// connection it leaves open, back to the client, and the next request to
// the same host and port goes over that connection (HTTP keep-alive). A
// transfer that is aborted (Close, cancel, a deadline, a body left unread)
// closes its connection. Destroying the client closes the idle ones. The
// easy handle stays with its multi handle, reset between requests, so that
// nothing one request set reaches the next.
//
// Deadlines: the context's deadline, the request's Timeout and the client's
// Timeout all bound the whole exchange, body included; the earliest wins.
//
// Errors read `http <method> "<url>": <cause>` with the method in lower case,
// and a cancelled or expired context is kept as the cause (err.Is(ctx.Err())).
// A non-2xx status is no error: it is a response.
//
// Thread-safety: one HttpClient may be used from any number of threads at
// once (its cookie jar and DNS cache are shared under locks). An HttpStream
// belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base {

// HTTP header fields in the order they were added; names compare without
// regard to letter case.
class HttpHeaders {
 public:
  // Appends one field.
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one (placed where the first was).
  void Set(std::string name, std::string value);
  // Removes every field of that name.
  void Del(std::string_view name);
  // The first value of that name, or "".
  std::string Get(std::string_view name) const;
  // Every value of that name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  // True when at least one field has that name.
  bool Has(std::string_view name) const;
  // All fields, in order.
  const std::vector<std::pair<std::string, std::string>>& All() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;  // name, value
};

// One part of a multipart/form-data body.
struct MultipartPart {
  std::string Name;         // the form field name
  std::string FileName;     // file name; empty for a plain field
  std::string ContentType;  // the part's Content-Type; empty: none sent
  std::string Data;         // the part's bytes
};

// One outgoing request.
struct HttpRequest {
  std::string Method = "GET";              // request method
  std::string URL;                         // absolute http:// or https:// address
  HttpHeaders Headers;                     // request header fields
  std::string Body;                        // request body (ignored with Multipart)
  std::vector<MultipartPart> Multipart;    // non-empty: a multipart/form-data body
  std::chrono::milliseconds Timeout{0};    // whole exchange; 0: the client's
};

// A response read to its end.
struct HttpResponse {
  int Status = 0;        // HTTP status code
  HttpHeaders Headers;   // response header fields of the final response
  std::string Body;      // the whole body
};

// Options of one HttpClient.
struct HttpClientOptions {
  std::chrono::milliseconds Timeout{0};         // whole exchange; 0: none
  std::chrono::milliseconds ConnectTimeout{0};  // connection set-up; 0: curl's own
  bool Cookies = false;                         // keep a cookie jar for this client
  bool FollowRedirects = true;                  // follow up to 10 redirects
};

class HttpClient;
namespace internal {
struct HttpClientShared;
}  // namespace internal

// The body of a response being received. Destroying it (or Close) aborts
// the transfer.
class HttpStream {
 public:
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  // HTTP status code of the final response.
  int Status() const;
  // Header fields of the final response.
  const HttpHeaders& Headers() const;
  // For a client that does not follow redirects: the absolute URL a
  // redirect response points to (its Location resolved against the request
  // URL, any scheme), or "" when there is none or it cannot be resolved.
  std::string RedirectURL() const;

  // Reads up to `n` bytes into `buf`, waiting for at least one; 0 at the
  // end of the body.
  Result<size_t> Read(char* buf, size_t n);
  // The next line without its "\n" or "\r\n"; nullopt at the end of the
  // body. A last line without a newline is returned too. A line longer than
  // `max_line` bytes fails with "http: line too long".
  Result<std::optional<std::string>> ReadLine(size_t max_line);
  // The rest of the body; more than `limit` bytes fails with
  // "http: body too large".
  Result<std::string> ReadAll(size_t limit = static_cast<size_t>(-1));
  // Calls `fn` with each piece of the body as it arrives until the end or
  // until `fn` returns false (which is no error).
  Error ForEachChunk(const std::function<bool(std::string_view)>& fn);
  // Calls `fn` with each line (as ReadLine) until the end or until `fn`
  // returns false.
  Error ForEachLine(size_t max_line, const std::function<bool(std::string_view)>& fn);

  // Aborts the transfer; later reads return end of body.
  void Close();
  // Ends the transfer without reading more of it: when the rest of the body
  // has already arrived (nothing left to wait for), it is taken in and
  // dropped, and the connection stays open for the next request; otherwise
  // the transfer is aborted as by Close. Never waits for the network.
  void Finish();

 private:
  friend class HttpClient;
  struct Impl;
  explicit HttpStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The client: a cookie jar and DNS cache shared by its requests.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The process's shared default client (no time limit, no cookies).
  static std::shared_ptr<HttpClient> Default();

  // Sends `req` and reads the whole response.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req);
  // Sends `req` and returns once the final status and headers are in. The
  // context stays in force while the body is read.
  Result<std::unique_ptr<HttpStream>> Open(const Context& ctx, const HttpRequest& req);
  // The same, taking the request's body instead of copying it.
  Result<std::unique_ptr<HttpStream>> Open(const Context& ctx, HttpRequest&& req);

 private:
  // Open with the body to send (`req.Body` or what was taken from it).
  Result<std::unique_ptr<HttpStream>> Start(const Context& ctx, const HttpRequest& req, std::string body);

  HttpClientOptions opts_;                             // read-only after construction
  std::shared_ptr<internal::HttpClientShared> shared_;  // curl share handle and its locks
};

}  // namespace base
