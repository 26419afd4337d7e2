// Resuming an answer's event stream on streamable HTTP: a stream that closes
// before its answer after naming an event id is picked up again with a GET
// carrying Last-Event-ID once the server's retry time has passed. Against a
// scripted server (peers/sse_resume_server.py).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/http/http_client.h"
#include "base/os/process.h"
#include "corvantix/mcp/load.h"
#include "tests/common/free_port.h"
#include "tests/common/http_helpers.h"
#include "tests/corvantix/mcp/load_peers.h"

namespace corvantix::mcp {
namespace {

namespace fs = std::filesystem;
using base::Json;

const fs::path kScript = fs::path(VENDARA_SOURCE_DIR) / "tests" / "corvantix" / "mcp" / "peers" / "sse_resume_server.py";

struct Peer {
  std::unique_ptr<base::Process> proc;  // killed with the peer
  std::string base;                     // "http://127.0.0.1:<port>"
  Json log() const {
    base::HttpClient http;
    return httptest::Fetch(http, httptest::Req("GET", base + "/_log")).body;
  }
};

Peer startPeer(const std::string& mode) {
  test::ListeningPeer lp = test::startListeningPeer({"/usr/bin/python3", kScript.string(), mode});
  return Peer{std::move(lp.proc), lp.url("")};
}

base::Result<std::shared_ptr<Session>> connect(const Peer& p) {
  ServerConfig cfg;
  cfg.Type = "remote";
  cfg.URL = p.base + "/mcp";
  cfg.Timeout = 10000;
  return connectServer(base::Background(), "resume", cfg, nullptr, std::nullopt, nullptr);
}

TEST(SseResume, AClosedAnswerStreamIsResumedWithItsLastEventIdAfterTheRetryTime) {
  Peer peer = startPeer("resume");
  auto s = connect(peer);
  ASSERT_TRUE(s.ok()) << s.error().message();
  base::Result<std::vector<McpTool>> tools = ListAllTools(base::Background(), **s);
  ASSERT_TRUE(tools.ok()) << tools.error().message();
  base::Result<CallToolResult> r = (*s)->CallTool(base::Background(), CallToolParams{"wait", Json::object(), nullptr});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->Content.size(), 1u);
  int waited = -1;
  char id[32] = {0};
  ASSERT_EQ(std::sscanf(r->Content[0].Text.c_str(), "resumed after %d ms with %31s", &waited, id), 2)
      << r->Content[0].Text;
  EXPECT_STREQ(id, "call-1");
  EXPECT_GE(waited, 200);  // the server's retry time
  EXPECT_LT(waited, 2000);
  (void)(*s)->Close();

  // The server stream was open before the first request after the handshake.
  Json order = peer.log()["order"];
  std::vector<std::string> got;
  for (const Json& o : order) got.push_back(o.get<std::string>());
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
            (std::vector<std::string>{"POST initialize", "POST notifications/initialized", "GET", "POST tools/list"}));
}

TEST(SseResume, StreamsThatCannotBeResumedFailTheCall) {
  struct Case {
    std::string mode;
    std::vector<std::string> resumes;  // the Last-Event-ID of each resumption
  };
  const std::vector<Case> cases = {
      {"noid", {}},  // nothing to resume from: no GET at all
      {"never", {"call-1", "resume-1", "resume-2", "resume-3", "resume-4"}},  // bounded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Peer peer = startPeer(c.mode);
    auto s = connect(peer);
    ASSERT_TRUE(s.ok()) << s.error().message();
    base::Result<CallToolResult> r =
        (*s)->CallTool(base::Background(), CallToolParams{"wait", Json::object(), nullptr});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("ended without an answer"), std::string::npos) << r.error().message();
    (void)(*s)->Close();
    Json log = peer.log();
    std::vector<std::string> resumes;
    for (const Json& id : log["resumes"]) resumes.push_back(id.get<std::string>());
    EXPECT_EQ(resumes, c.resumes) << log.dump();
  }
}

}  // namespace
}  // namespace corvantix::mcp
