// A request as a handler sees it: method, target, headers, body, the
// client's address and a context of its own, with form, multipart, query
// and cookie parsing.
//
// Thread-safety: a Request belongs to the one thread that runs its handler.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/json.h"

namespace base {

// The error of a body read that went past the body limit:
// "http: request body too large".
const Error& ErrBodyTooLarge();

// The refusal of a request the server has no room for now (memory for
// bodies in flight, a worker, a turn at a shared resource): answered with
// kServerBusyStatus and this error's text, "server busy, try again".
const Error& ErrServerBusy();
inline constexpr int kServerBusyStatus = 503;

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

// The authority of an absolute-form request target ("host:port" of
// "http://host:port/path"), nullopt for any other form ("/path", "*").
std::optional<std::string_view> TargetAuthority(std::string_view target);

// Whether `host` is a valid Host header value, host[:port]: a registered
// name or IPv4 address of unreserved characters, escapes and
// sub-delimiters, or an IPv6 literal in brackets, then an optional port of
// digits. "localhost:1@evil.example" and "[localhost]" are not; "" is (it
// names no host, which the local-only guards refuse).
bool ValidHost(std::string_view host);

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
  // The host the request names: the authority of an absolute-form target
  // ("GET http://host:port/path"), which a server must prefer to the Host
  // header, else the Host header ("" when absent). Every local-only guard
  // judges this one value.
  const std::string& Host() const { return host_; }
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
  // reads for this route; Body then fails with ErrBodyTooLarge. `past_route`:
  // larger than the route's own limit too, so the router answers for the
  // route (RouteOptions::TooLarge) and its handler never runs.
  void MarkBodyUnread(bool past_route = false) {
    body_unread_ = true;
    body_past_route_ = body_past_route_ || past_route;
  }
  bool BodyPastRouteLimit() const { return body_past_route_; }
  // For the server: sets the body once it has arrived.
  void SetBody(std::string body) { body_ = std::move(body); }

  // For the server and the router. A request in its header phase has its
  // headers and no body yet: the router matches it, runs its route's header
  // check and limits, and admits it (or answers it) without running the
  // handler. The same request, admitted, then runs in full once its body is
  // in; the checks do not run twice.
  bool HeaderPhase() const { return header_phase_; }
  void SetHeaderPhase(bool on) { header_phase_ = on; }
  // Whether the router admitted the request: its route matched and its
  // header check and limits passed.
  bool Admitted() const { return admitted_; }
  // Whether the admitting route answers where the request arrives (see
  // RouteOptions::Quick).
  bool Quick() const { return quick_; }
  // The admitting route's own body limit (before any check lowered it).
  size_t RouteBodyLimit() const { return route_body_limit_; }
  void Admit(bool quick, size_t route_limit) {
    admitted_ = true;
    quick_ = quick;
    route_body_limit_ = route_limit;
  }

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
  std::string host_;          // the authority of an absolute-form target, else the Host header
  bool body_unread_ = false;  // the body was too large to read
  bool body_past_route_ = false;  // ... and larger than the route's own limit
  bool header_phase_ = false; // only the headers are in (see HeaderPhase)
  bool admitted_ = false;     // the router admitted it (see Admitted)
  bool quick_ = false;        // the admitting route is quick
  size_t route_body_limit_ = 0;  // the admitting route's own body limit
  bool form_parsed_ = false;  // ParseForm ran
  Error form_err_;            // its result
  FormValues form_;           // body form fields
  std::multimap<std::string, FormFile> files_;  // uploaded files by field
};

}  // namespace base
