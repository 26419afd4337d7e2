// Served over a real connection, a tools/call whose client goes away in the
// middle: the call's context ends at once, whether the tool is running or
// the call waits for the client's confirmation, and once the call is over
// the endpoint holds nothing of it.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "base/http/http_server.h"
#include "corvantix/mcpserver/endpoint.h"
#include "corvantix/toolkit.h"
#include "tests/common/raw_http.h"
#include "tests/common/wait.h"

namespace corvantix {
namespace {

using base::Json;
using Clock = std::chrono::steady_clock;

std::string post(const std::string& sid, const std::string& body, const std::string& extra = "") {
  std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Accept: application/json, text/event-stream\r\n";
  if (!sid.empty()) head += "Mcp-Session-Id: " + sid + "\r\n";
  return head + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A client connection that sends one request and is then dropped.
class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool Send(const std::string& s) {
    return ok_ && ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // Reads until `text` has come (or 5 s pass).
  bool ReadUntil(const std::string& text) {
    auto end = Clock::now() + std::chrono::seconds(5);
    char buf[4096];
    while (got_.find(text) == std::string::npos) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& got() const { return got_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string got_;
};

TEST(ClientGone, ACallWhoseClientGoesEndsAtOnceAndLeavesNothingHeld) {
  struct Case {
    const char* name;  // what the call is doing when the client goes
    bool confirm;      // the policy asks the client first
  } cases[] = {{"the tool runs", false}, {"the confirmation is awaited", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> started;
    std::promise<base::Error> ended;  // the tool's context's error when it ended
    Toolkit tk;
    Tool t;
    t.Name = "wait";
    t.Source = "native";
    t.Execute = [&](const Json&, const ToolContext* tc) -> base::Result<ToolResult> {
      started.set_value();
      // Far longer than the test waits: only the context can end it in time.
      tc->Ctx.WaitUntil(Clock::now() + std::chrono::seconds(60));
      ended.set_value(tc->Ctx.Err());
      return tc->Ctx.Err();
    };
    tk.Register(t);
    std::mutex mu;
    std::vector<MCPCallEvent> events;
    MCPHandlerConfig cfg;
    cfg.ConfirmTimeout = std::chrono::seconds(60);
    cfg.OnCall = [&](const MCPCallEvent& e) {
      std::lock_guard lk(mu);
      events.push_back(e);
    };
    if (c.confirm) {
      cfg.BeforeCall = [](const base::Context&, const Tool&, const std::string&) -> base::Result<MCPDecision> {
        return MCPDecision{kDecisionConfirm, "Wait?", std::nullopt};
      };
    }
    auto h = MCPHandler(&tk, cfg);
    base::HttpServer server([h](base::Request& q, base::Response& s) { h->ServeHTTP(q, s); });
    auto port = server.Start("127.0.0.1", 0);
    ASSERT_TRUE(port.ok()) << port.error().message();

    std::string init = httptest::rawExchange(
        *port, post("", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
                        R"("capabilities":{"elicitation":{}}}})",
                    "Connection: close\r\n"));
    size_t at = init.find("Mcp-Session-Id: ");
    ASSERT_NE(at, std::string::npos) << init;
    const std::string sid = init.substr(at + 16, 32);

    auto client = std::make_unique<Client>(*port);
    ASSERT_TRUE(client->Send(post(sid, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"wait"}})")));
    if (c.confirm) {
      ASSERT_TRUE(client->ReadUntil("elicitation/create")) << client->got();
      EXPECT_TRUE(vendara_test::eventually([&] { return h->Stats().Pending == 1; }));
    } else {
      ASSERT_EQ(started.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
    EXPECT_EQ(h->Stats().ActiveCalls, 1);
    client.reset();  // the client goes away mid-call

    if (!c.confirm) {
      auto f = ended.get_future();
      ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
      EXPECT_EQ(f.get().message(), "context canceled");
    }
    EXPECT_TRUE(vendara_test::eventually([&] {
      std::lock_guard lk(mu);
      return events.size() == 1;
    }));
    MCPHandlerStats st = h->Stats();
    EXPECT_EQ(st.ActiveCalls, 0);
    EXPECT_EQ(st.Pending, 0u);
    EXPECT_EQ(st.Streams, 0u);
    {
      std::lock_guard lk(mu);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_TRUE(events[0].IsError);
      if (c.confirm) {
        EXPECT_EQ(events[0].Decision, kDecisionConfirm);
      }
    }
    // The session itself stays usable.
    std::string ping = httptest::rawExchange(
        *port, post(sid, R"({"jsonrpc":"2.0","id":3,"method":"ping"})", "Connection: close\r\n"));
    EXPECT_EQ(ping.rfind("HTTP/1.1 200", 0), 0u) << ping;
    server.Stop();
  }
}

}  // namespace
}  // namespace corvantix
