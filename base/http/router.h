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

}  // namespace base
