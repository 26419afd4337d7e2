// Shared pieces of the A2A tests: a server started in process with a task
// runner the test controls, JSON-RPC posts, and child processes (the
// scripted peer, our agent program) that announce their URL on a line.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/http/http_client.h"
#include "base/json/json.h"
#include "base/os/process.h"
#include "corvantix/a2a/server.h"
#include "tests/common/http_helpers.h"
#include "tests/common/vendara_proc.h"
#include "tests/common/wait.h"

namespace corvantix::a2atest {

inline const std::string kPeer = std::string(VENDARA_SOURCE_DIR) + "/tools/a2a_peer/peer.py";

// A task runner whose runs wait until the test releases them, then give
// the outcome the test queued (a plain answer "done: <text>" when none).
class Runner {
 public:
  // What one run gives.
  struct Outcome {
    RunResult result;   // the run's result
    base::Error error;  // the run's error
    bool raise = false;  // throw instead of returning
  };
  // Runs wait for Release unless this is false.
  explicit Runner(bool held = false) : held_(held) {}
  void Queue(Outcome o) {
    std::lock_guard<std::mutex> l(mu_);
    outcomes_.push_back(std::move(o));
  }
  // Lets every waiting and later run go on.
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // The (text, context id) of each run begun.
  std::vector<std::pair<std::string, std::string>> Calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  TaskRunner Fn() {
    return [this](const std::string& text, const std::string& ctx) -> std::pair<RunResult, base::Error> {
      std::unique_lock<std::mutex> l(mu_);
      calls_.emplace_back(text, ctx);
      cv_.wait(l, [this] { return !held_; });
      Outcome o;
      if (!outcomes_.empty()) {
        o = std::move(outcomes_.front());
        outcomes_.pop_front();
      } else {
        o.result.Text = "done: " + text;
        o.result.Status = "done";
      }
      if (o.raise) throw std::runtime_error("runner blew up");
      return {o.result, o.error};
    };
  }

 private:
  mutable std::mutex mu_;                           // guards the members below
  std::condition_variable cv_;                      // Release
  bool held_;                                       // runs wait
  std::deque<Outcome> outcomes_;                    // queued outcomes
  std::vector<std::pair<std::string, std::string>> calls_;  // runs begun
};

// A server with A2A on (in-memory store unless `cfg` says otherwise).
inline std::shared_ptr<ServeHandle> startServer(Runner& runner, std::shared_ptr<A2AConfig> cfg = nullptr,
                                               std::function<void(const OnTaskEvent&)> onTask = nullptr,
                                               std::vector<SkillInfo> skills = {}) {
  startServerOptions o;
  o.addr = "127.0.0.1:0";
  o.a2a = cfg ? std::move(cfg) : std::make_shared<A2AConfig>();
  o.runTask = runner.Fn();
  o.onTask = std::move(onTask);
  o.skills = std::move(skills);
  auto h = StartA2AServer(o);
  if (!h.ok()) throw std::runtime_error(h.error().message());
  return *h;
}

// POSTs `body` as JSON to `url`.
inline httptest::Answer post(const std::string& url, const std::string& body,
                                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  base::HttpRequest r = httptest::Req("POST", url, body, "application/json");
  for (const auto& [k, v] : headers) r.Headers.Set(k, v);
  return httptest::Fetch(*base::HttpClient::Default(), std::move(r));
}

// A SendMessage request body with these text parts (and a context id).
inline std::string sendBody(const std::vector<std::string>& texts, const std::string& contextID = "") {
  base::Json parts = base::Json::array();
  for (const auto& t : texts) parts.push_back({{"kind", "text"}, {"text", t}});
  base::Json msg = {{"role", "user"}, {"messageId", "m1"}, {"parts", parts}};
  if (!contextID.empty()) msg["contextId"] = contextID;
  return base::Marshal(base::Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "SendMessage"}, {"params", {{"message", msg}}}});
}

// The task GetTask answers for `id` (null when it answers an error).
inline base::Json getTask(const std::string& url, const std::string& id) {
  httptest::Answer a = post(url, base::Marshal(base::Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "GetTask"},
                                                              {"params", {{"id", id}}}}));
  return a.body.is_object() && a.body.contains("result") ? a.body["result"] : base::Json();
}

// Waits until the task's state is `state`.
inline bool waitState(const std::string& url, const std::string& id, const std::string& state) {
  return vendara_test::eventually([&] {
    base::Json t = getTask(url, id);
    return t.is_object() && t["status"]["state"] == state;
  });
}

// A child process that prints "listening on <url>" (and maybe more lines
// of the form "<key> <value>") when it serves; stopped with SIGTERM.
class Child {
 public:
  explicit Child(std::vector<std::string> argv, std::vector<std::string> wantLines = {}) {
    base::ProcessOptions o;
    o.Argv = std::move(argv);
    o.Stdout = base::Stdio::kPipe;
    o.Stderr = base::Stdio::kInherit;
    auto p = base::Process::Start(std::move(o));
    if (!p.ok()) throw std::runtime_error(p.error().message());
    proc_ = std::move(*p);
    base::LineReader lines(proc_->Stdout(), 4096);
    std::string line;
    if (!lines.Next(&line) || line.rfind("listening on ", 0) != 0) throw std::runtime_error("child did not start");
    url_ = line.substr(13);
    for (const std::string& key : wantLines) {
      if (!lines.Next(&line) || line.rfind(key + " ", 0) != 0) throw std::runtime_error("child did not say " + key);
      values_.push_back(line.substr(key.size() + 1));
    }
  }
  ~Child() { Stop(); }
  // Ends the child (SIGTERM, then a kill after 5 s) and waits for it.
  void Stop() {
    if (proc_) vendara_test::stopGently(*proc_);
  }
  const std::string& url() const { return url_; }
  // The values of the extra lines, in the order asked for.
  const std::vector<std::string>& values() const { return values_; }

 private:
  std::unique_ptr<base::Process> proc_;  // the child
  std::string url_;                      // from "listening on"
  std::vector<std::string> values_;      // the extra lines' values
};

}  // namespace corvantix::a2atest
