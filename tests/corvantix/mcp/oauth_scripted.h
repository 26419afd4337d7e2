// A scripted HTTP peer for the OAuth tests: answers each path with a reply
// set by the test (404 for the rest) and records every request it got.
// Safe to script and read from the test thread while it serves.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/http/http_server.h"
#include "base/json/json.h"

namespace corvantix::mcp::testing {

// One scripted answer.
struct Reply {
  int status = 200;                                      // status code
  std::string body;                                      // body bytes
  std::string type = "application/json";                 // Content-Type
  std::vector<std::pair<std::string, std::string>> headers;  // more header fields
};

// One request as it arrived.
struct Seen {
  std::string method;                 // request method
  std::string path;                   // decoded path
  std::string query;                  // raw query
  std::string body;                   // body bytes
  std::string authorization;          // the Authorization header
};

class ScriptedPeer {
 public:
  ScriptedPeer() {
    srv_ = std::make_unique<base::HttpServer>([this](base::Request& req, base::Response& res) {
      std::string body = req.Body().value_or("");
      std::function<Reply(const Seen&)> fn;
      Seen s{req.Method(), req.Path(), req.RawQuery(), body, req.Header("Authorization")};
      {
        std::lock_guard<std::mutex> lk(mu_);
        seen_.push_back(s);
        auto it = replies_.find(req.Path());
        if (it != replies_.end()) fn = it->second;
      }
      if (!fn) return res.Error(404, "404 page not found");
      Reply r = fn(s);
      for (const auto& [k, v] : r.headers) res.SetHeader(k, v);
      res.Bytes(r.status, r.type, r.body);
    });
    auto port = srv_->Start("127.0.0.1", 0);
    EXPECT_TRUE(port.ok());
    url_ = "http://127.0.0.1:" + std::to_string(port.value_or(0));
  }
  ~ScriptedPeer() { srv_->Stop(); }

  // "http://127.0.0.1:<port>".
  const std::string& url() const { return url_; }
  // Answers `path` with `r` from now on.
  void On(const std::string& path, Reply r) {
    On(path, [r](const Seen&) { return r; });
  }
  void On(const std::string& path, std::function<Reply(const Seen&)> fn) {
    std::lock_guard<std::mutex> lk(mu_);
    replies_[path] = std::move(fn);
  }
  // A JSON answer with status 200.
  void OnJson(const std::string& path, const base::Json& j) { On(path, Reply{200, base::Marshal(j)}); }
  // Every request so far.
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lk(mu_);
    return seen_;
  }
  // The paths requested so far, in order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const Seen& s : seen()) out.push_back(s.path);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    seen_.clear();
  }

 private:
  mutable std::mutex mu_;                                         // guards the two below
  std::map<std::string, std::function<Reply(const Seen&)>> replies_;  // path -> answer
  std::vector<Seen> seen_;                                        // requests in order
  std::string url_;                                               // base URL
  std::unique_ptr<base::HttpServer> srv_;                         // declared last: stopped first
};

}  // namespace corvantix::mcp::testing
