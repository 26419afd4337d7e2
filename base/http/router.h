// The route table: patterns matched the way Go's ServeMux does.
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
// Thread-safety: a Router may gain routes while it serves (a shared lock
// guards its table).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"

namespace base {

// A request handler.
using Handler = std::function<void(Request&, Response&)>;

// A check of a request from its headers alone, before any of its body is
// read: true lets it go on; false means it has answered in the Response
// (a refusal), which then goes out without the body being read. It may
// lower the body limit (Request::SetBodyLimit). It runs where the request
// arrives, on the engine's own thread: it must be quick and never block
// (header compares, no database, no file).
using HeaderCheck = std::function<bool(Request&, Response&)>;

// Per-route settings.
struct RouteOptions {
  size_t BodyLimit = kDefaultBodyLimit;  // most bytes of a request body
  // Run from the headers before the body is read (see HeaderCheck): the
  // route's guards (Host, Origin, content type) and lower limits.
  HeaderCheck Check{};
  // The answer to a body past BodyLimit, in the route's own form; the plain
  // 413 "http: request body too large" when unset. It runs where the
  // handler would (so it may block like one) and sees the headers only:
  // the body is never read.
  Handler TooLarge{};
  // The handler answers where the request arrives, without a hand-off to
  // the worker pool, so it never waits behind other handlers: only for
  // handlers that never block and finish in microseconds (a health probe,
  // an embedded style sheet).
  bool Quick = false;
};

// The route table.
class Router {
 public:
  Router();
  ~Router();
  // Registers `pattern` ("[METHOD ]/path"). Fails on a malformed pattern and
  // on one that is already registered in the same form.
  Error Handle(std::string_view pattern, Handler h, RouteOptions opts = {});
  // Handles one request: the matched route, or the 404/405 answer. A
  // request not yet admitted passes its route's header check and limits
  // first (and is admitted); one in its header phase (Request::HeaderPhase)
  // stops there, its handler not run: the engine reads the body of an
  // admitted request and then serves it again in full.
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

}  // namespace base
