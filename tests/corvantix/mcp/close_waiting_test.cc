// Closing while a server's question waits for a person: on both revisions
// (an elicitation of an SDK server on the older one, an input request of
// the scripted 2026 peer), over stdio and HTTP, the close returns at once,
// the waiting call fails with a clear error, and the host's late answer
// goes nowhere.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/json/json.h"
#include "corvantix/mcp/elicitation.h"
#include "corvantix/mcp/load.h"
#include "tests/common/temp_dir.h"
#include "tests/corvantix/mcp/load_peers.h"
#include "tests/corvantix/mcp/mcp26_peer.h"

namespace corvantix::mcp {
namespace {

using base::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A host that is slow to answer: its WaitFor says when it is asked, then
// holds the answer until released (or 20 s pass).
class SlowHost {
 public:
  WaitForFunc fn() {
    return [this](const Request& r) -> base::Result<Answer> {
      std::unique_lock<std::mutex> l(mu_);
      asked_ = true;
      cv_.notify_all();
      cv_.wait_for(l, 20s, [&] { return released_; });
      returned_ = true;
      cv_.notify_all();
      return Answer{.ID = r.ID, .Ok = true, .Data = Json{{"name", "late"}}};
    };
  }
  bool waitAsked() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 20s, [&] { return asked_; });
  }
  // Lets WaitFor answer and waits until it has returned.
  bool release() {
    std::unique_lock<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
    return cv_.wait_for(l, 20s, [&] { return returned_; });
  }

 private:
  std::mutex mu_;               // guards the flags
  std::condition_variable cv_;  // any flag changed
  bool asked_ = false;          // WaitFor was called
  bool released_ = false;       // the test let it answer
  bool returned_ = false;       // WaitFor returned
};

struct Case {
  const char* name;   // the revision and the way
  bool needsNode;     // an SDK server
  std::string want;   // the waiting call's output
};

TEST(CloseWhileWaiting, CloseReturnsAtOnceAndTheWaitingCallFails) {
  vendara_test::TempDir dir;
  std::unique_ptr<test::ListeningPeer> sdkHttp;
  std::unique_ptr<test::HttpPeer> http26;
  const Case cases[] = {
      {"older-stdio", true, "mcp tools/call: mcp session closed"},
      {"older-http", true, "mcp tools/call: mcp session closed"},
      {"v26-stdio", false, "tools/call ask: mcp server \"p\" closed while waiting for an answer"},
      {"v26-http", false, "tools/call ask: mcp server \"p\" closed while waiting for an answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    if (c.needsNode && !test::haveNodePeers()) continue;
    Json server;
    if (name == "older-stdio") {
      server = Json{{"command", test::sdkServer("stdio")}};
    } else if (name == "older-http") {
      sdkHttp = std::make_unique<test::ListeningPeer>(test::startListeningPeer(test::sdkServer("http")));
      server = Json{{"url", sdkHttp->url()}};
    } else if (name == "v26-stdio") {
      server = Json{{"command", {"/usr/bin/python3", test::kPeer, "--stdio", "ok"}}};
    } else {
      http26 = std::make_unique<test::HttpPeer>("ok");
      server = Json{{"url", http26->url()}};
    }
    server["timeout"] = 30000;
    SlowHost host;
    McpLoadOptions o;
    o.WaitFor = host.fn();
    auto src = corvantix::mcp::LoadMcpWithOptions(base::Background(), McpBytes{base::Marshal(Json{{"p", server}})}, o);
    ASSERT_TRUE(src.ok()) << src.error().message();
    ASSERT_EQ((*src)->Status.at("p"), "connected");

    ToolResult got;
    std::thread caller([&] { got = test::callTool((*src)->Tools, "p_ask", Json::object()); });
    ASSERT_TRUE(host.waitAsked());
    Clock::time_point t0 = Clock::now();
    (*src)->close();
    caller.join();
    EXPECT_LT(Clock::now() - t0, 5s) << "the close waited for the host";
    EXPECT_TRUE(got.IsError);
    EXPECT_EQ(got.Output, c.want);
    // The late answer goes nowhere, and nothing waits for it any more.
    EXPECT_TRUE(host.release());
  }
}

TEST(CloseWhileWaiting, AskUntilDoneGivesUpWithItsContext) {
  SlowHost host;
  WaitForFunc wait = host.fn();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread stopper([&, cancel = cancel] {
    EXPECT_TRUE(host.waitAsked());
    cancel();
  });
  Request req{.ID = "q1", .Kind = "input", .Prompt = "still there?"};
  base::Result<Answer> r = askUntilDone<Answer>(ctx, [wait, req] { return wait(req); });
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::Canceled()));
  EXPECT_TRUE(host.release());

  // An answer that comes in time is the result.
  base::Result<Answer> quick = askUntilDone<Answer>(base::Background(), [] {
    return base::Result<Answer>(Answer{.ID = "q2", .Ok = true});
  });
  ASSERT_TRUE(quick.ok());
  EXPECT_EQ(quick->ID, "q2");
  base::Result<Answer> failed =
      askUntilDone<Answer>(base::Background(), [] { return base::Result<Answer>(base::Error::New("nobody")); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "nobody");
}

}  // namespace
}  // namespace corvantix::mcp
