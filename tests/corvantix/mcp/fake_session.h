// An in-process MCP session for the tests: tools/call runs a function the
// test gives, and notifications reach the handlers on a receiving thread of
// the fake's own, as a real session delivers them. Elicitations the test
// sends go to the installed handler on that thread too.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/threads.h"
#include "corvantix/mcp/session.h"

namespace corvantix::mcp::testing {

class FakeSession : public Session {
 public:
  using CallFunc = std::function<base::Result<CallToolResult>(const base::Context&, const CallToolParams&)>;

  FakeSession() {
    base::Error e = receiver_.Go([this](const base::Context& ctx) { receive(ctx); });
    if (e) throw std::runtime_error(e.message());
  }
  ~FakeSession() override { receiver_.Stop(); }

  // What tools/call does; every call's parameters are kept in calls().
  void OnCall(CallFunc f) {
    std::lock_guard<std::mutex> l(mu_);
    call_ = std::move(f);
  }
  // Pages of tools/list, answered in turn by cursor "0", "1", ... (the first
  // page for the empty cursor).
  void SetToolPages(std::vector<ListToolsResult> pages) {
    std::lock_guard<std::mutex> l(mu_);
    pages_ = std::move(pages);
  }
  std::vector<CallToolParams> calls() const {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  std::vector<std::string> cursorsAsked() const {
    std::lock_guard<std::mutex> l(mu_);
    return cursors_;
  }
  bool closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }

  // Queues a notification for the receiving thread.
  void Notify(Notification n) {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back([this, n = std::move(n)] {
      std::vector<NotificationHandler> hs;
      {
        std::lock_guard<std::mutex> l2(mu_);
        hs = handlers_;
      }
      for (const auto& h : hs) h(n);
    });
    cv_.notify_all();
  }
  // Progress for `token` (any JSON value), through Notify.
  void Progress(const base::Json& token, double progress = 1) {
    Notify({"notifications/progress", base::Json{{"progressToken", token}, {"progress", progress}}});
  }
  // Sends an elicitation to the handler on the receiving thread; the
  // future holds its answer (an error when no handler is installed).
  std::future<base::Result<ElicitResult>> Elicit(ElicitRequest e) {
    auto done = std::make_shared<std::promise<base::Result<ElicitResult>>>();
    std::future<base::Result<ElicitResult>> f = done->get_future();
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back([this, e = std::move(e), done] {
      ElicitationHandler h;
      {
        std::lock_guard<std::mutex> l2(mu_);
        h = elicit_;
      }
      if (!h) {
        done->set_value(base::Error::New("no elicitation handler"));
        return;
      }
      done->set_value(h(base::Background(), e));
    });
    cv_.notify_all();
    return f;
  }

  void AddNotificationHandler(NotificationHandler h) override {
    std::lock_guard<std::mutex> l(mu_);
    handlers_.push_back(std::move(h));
  }
  void SetElicitationHandler(ElicitationHandler h) override {
    std::lock_guard<std::mutex> l(mu_);
    elicit_ = std::move(h);
  }
  base::Error Start(const base::Context&) override { return {}; }
  base::Result<InitializeResult> Initialize(const base::Context&, const InitializeParams& p) override {
    InitializeResult r;
    r.ProtocolVersion = p.ProtocolVersion;
    r.ServerInfo = {"fake", "1.0", ""};
    return r;
  }
  base::Result<ListToolsResult> ListTools(const base::Context&, const std::string& cursor) override {
    std::lock_guard<std::mutex> l(mu_);
    cursors_.push_back(cursor);
    size_t i = cursor.empty() ? 0 : std::stoul(cursor);
    if (i >= pages_.size()) return base::Error::New("no such page");
    return pages_[i];
  }
  base::Result<CallToolResult> CallTool(const base::Context& ctx, const CallToolParams& p) override {
    CallFunc f;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (closed_) return base::Error::New("session closed");
      calls_.push_back(p);
      f = call_;
    }
    if (!f) return base::Error::New("no call function");
    return f(ctx, p);
  }
  base::Result<ListResourcesResult> ListResources(const base::Context&, const std::string&) override {
    return ListResourcesResult{};
  }
  base::Result<ReadResourceResult> ReadResource(const base::Context&, const std::string&) override {
    return ReadResourceResult{};
  }
  base::Error Close() override {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    return {};
  }

 private:
  void receive(const base::Context& ctx) {
    base::CancelRegistration wake = ctx.OnCancel([this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    while (true) {
      cv_.wait(l, [&] { return ctx.Done() || !queue_.empty(); });
      if (ctx.Done()) return;
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      job();
      l.lock();
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  CallFunc call_;                                // guarded by mu_
  std::vector<ListToolsResult> pages_;           // guarded by mu_
  std::vector<CallToolParams> calls_;            // guarded by mu_
  std::vector<std::string> cursors_;             // guarded by mu_
  std::vector<NotificationHandler> handlers_;    // guarded by mu_
  ElicitationHandler elicit_;                    // guarded by mu_
  std::deque<std::function<void()>> queue_;      // guarded by mu_: work of the receiving thread
  bool closed_ = false;                          // guarded by mu_
  base::Threads receiver_{"fake-mcp-recv"};      // last: stopped first
};

}  // namespace corvantix::mcp::testing
