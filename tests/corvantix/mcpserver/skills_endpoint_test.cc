// The skills extension end to end over HTTP: our endpoint on revision
// 2026-07-28 with a ListSkills hook, and our own 2026 client downloading
// what it publishes; the extension announced only with the hook.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "base/http/http_server.h"
#include "corvantix/mcp/mcp26_source.h"
#include "corvantix/mcpserver/endpoint.h"
#include "corvantix/mcpserver/skills.h"
#include "tests/common/files.h"
#include "tests/common/http_helpers.h"
#include "tests/corvantix/log_capture.h"

namespace corvantix {
namespace {

namespace fs = std::filesystem;

// Runs each test over real HTTP: serve() publishes an endpoint and fills url_, then connect()
// returns our client for it, so serve() has to come first. The skills tests then call loadSkills()
// and compare skillDir() on disk, and the captured log, with what the hook published.
class SkillsOverHttp : public ::testing::Test {
 protected:
  // Serves an endpoint of revision 2026-07-28 alone with `cfg`.
  void serve(MCPHandlerConfig cfg) {
    // Replaces any versions the caller set, so the connection can only settle on the revision that
    // carries the skills extension.
    cfg.ProtocolVersions = {kMcpRevision2026};
    handler_ = MCPHandler(&tk_, std::move(cfg));
    // The route captures its own shared_ptr copy, so the handler lives as long as the router can
    // call it, whatever happens to handler_.
    std::shared_ptr<MCPHTTPHandler> h = handler_;
    ASSERT_FALSE(router_.Handle("/mcp", [h](base::Request& q, base::Response& s) { h->ServeHTTP(q, s); },
                                {.BodyLimit = h->BodyLimit()}));
    httptest::ServeLocal(router_, &server_, &url_);
  }
  // The EXPECTs here record a failure but do not stop the test, and the source can still be null.
  // That is why the callers assert on it before the first use.
  std::shared_ptr<mcp::Mcp26Source> connect() {
    mcp::ServerConfig cfg;
    cfg.Type = "remote";
    cfg.URL = url_ + "/mcp";
    mcp::Mcp26Connect c = mcp::connect2026(base::Background(), "ours", {}, cfg);
    EXPECT_FALSE(c.err) << c.err.message();
    EXPECT_FALSE(c.fallBack);
    return c.server;
  }
  void TearDown() override {
    // server_ is still null when serve() gave up before ServeLocal, since its ASSERT returns from
    // serve() alone.
    if (server_) server_->Stop();
  }

  Toolkit tk_;
  std::shared_ptr<MCPHTTPHandler> handler_;
  base::Router router_;
  std::unique_ptr<base::HttpServer> server_;
  std::string url_;
};

TEST_F(SkillsOverHttp, OurClientDownloadsWhatTheHookPublishes) {
  MCPHandlerConfig cfg;
  cfg.ListSkills = [](const base::Context&) -> base::Result<std::vector<MCPSkill>> {
    return std::vector<MCPSkill>{
        {"pdf",
         base::Json{{"name", "pdf"}, {"description", "Fill forms"}},
         {{"ref/forms.md", "# Forms\n"}, {"SKILL.md", "---\nname: pdf\n---\nUse forms.\n"}, {"empty.txt", ""}}},
        {"loose", base::Json(), {{"a.txt", "no SKILL.md listed"}}},
    };
  };
  serve(std::move(cfg));
  std::shared_ptr<mcp::Mcp26Source> s = connect();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->discovery().skills);
  testlog::LogCapture logs;
  s->loadSkills(base::Background());
  // The streamed message is evaluated only when the check fails, which means there is at least one
  // line, so index 0 is valid.
  EXPECT_TRUE(logs.lines().empty()) << logs.lines()[0];
  const fs::path dir = s->skillDir();
  // An empty path has to stop the test here, or the checks below would look for "pdf" relative to
  // the working directory.
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(vendara_test::readFile(dir / "pdf" / "SKILL.md"), "---\nname: pdf\n---\nUse forms.\n");
  EXPECT_EQ(vendara_test::readFile(dir / "pdf" / "ref" / "forms.md"), "# Forms\n");
  EXPECT_TRUE(fs::is_regular_file(dir / "pdf" / "empty.txt"));
  EXPECT_EQ(vendara_test::readFile(dir / "loose" / "a.txt"), "no SKILL.md listed");
  EXPECT_FALSE(fs::exists(dir / "loose" / "SKILL.md"));

  // Errors keep their code and text, on HTTP status 200.
  base::Json get = {{"uri", "skill://pdf/other.md"}};
  // The URI parses and names a published skill, but skills/get takes only the SKILL.md URI of a
  // skill, so this reaches the lookup error and not the parser's.
  base::Result<base::Json> r = s->client().Call(base::Background(), "skills/get", &get);
  ASSERT_FALSE(r.ok());
  const auto* rpc = r.error().As<mcp::McpRPCError>();
  ASSERT_NE(rpc, nullptr) << r.error().message();
  EXPECT_EQ(rpc->Code, -32602);
  EXPECT_EQ(rpc->Message, "Unknown skill: skill://pdf/other.md");
  s->close();
  EXPECT_FALSE(fs::exists(dir));
}

// The hook is asked afresh on every request, so a skill edited while it is
// downloaded reads back with another digest than skills/get gave: only that
// skill is skipped, and none of its files is written.
TEST_F(SkillsOverHttp, ASkillEditedDuringTheDownloadIsSkippedAlone) {
  // The hook runs on the server's side and the test's locals are gone before TearDown stops the
  // server, so the counter is atomic and owned jointly with the hook.
  auto calls = std::make_shared<std::atomic<int>>(0);
  MCPHandlerConfig cfg;
  cfg.ListSkills = [calls](const base::Context&) -> base::Result<std::vector<MCPSkill>> {
    // "version 2" and "version 3" are both 9 bytes long, so the change shows in the digest and not
    // in the size.
    const std::string edit = "version " + std::to_string(++*calls);
    return std::vector<MCPSkill>{
        {"edited", base::Json(), {{"SKILL.md", "stays\n"}, {"notes.md", edit}}},
        {"stable", base::Json(), {{"SKILL.md", "the same every time\n"}}},
    };
  };
  serve(std::move(cfg));
  std::shared_ptr<mcp::Mcp26Source> s = connect();
  ASSERT_NE(s, nullptr);
  testlog::LogCapture logs;
  s->loadSkills(base::Background());
  // The whole log is compared: one line, naming the skill by its entry URI and then the file that
  // did not match. "stable" must add nothing.
  EXPECT_EQ(logs.lines(), std::vector<std::string>{
                              R"([corvantix] MCP server "ours" skill "skill://edited/SKILL.md" skipped: )"
                              R"(skill://edited/notes.md: digest mismatch)"});
  const fs::path dir = s->skillDir();
  ASSERT_FALSE(dir.empty());
  // SKILL.md of this skill did not change and would verify on its own, yet it is not kept either:
  // a skill arrives whole or not at all.
  EXPECT_FALSE(fs::exists(dir / "edited"));
  EXPECT_EQ(vendara_test::readFile(dir / "stable" / "SKILL.md"), "the same every time\n");
  s->close();
}

TEST_F(SkillsOverHttp, AFailingHookIsLoggedAndLeavesNoFolder) {
  MCPHandlerConfig cfg;
  cfg.ListSkills = [](const base::Context&) -> base::Result<std::vector<MCPSkill>> {
    return base::Error::New("skill store offline");
  };
  serve(std::move(cfg));
  std::shared_ptr<mcp::Mcp26Source> s = connect();
  ASSERT_NE(s, nullptr);
  testlog::LogCapture logs;
  s->loadSkills(base::Background());
  // An empty skillDir() tells the caller that no folder was made, so there is nothing to read or
  // remove.
  EXPECT_EQ(s->skillDir(), "");
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{R"([corvantix] MCP server "ours" skills/list failed: skill store offline)"});
  s->close();
}

TEST_F(SkillsOverHttp, WithoutTheHookTheExtensionIsNotOffered) {
  serve({});
  std::shared_ptr<mcp::Mcp26Source> s = connect();
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(s->discovery().skills);
  // Calls the method directly, past the client's own check of the announcement, to show that the
  // server refuses it as well.
  base::Result<base::Json> r = s->client().Call(base::Background(), "skills/list", nullptr);
  ASSERT_FALSE(r.ok());
  const auto* rpc = r.error().As<mcp::McpRPCError>();
  ASSERT_NE(rpc, nullptr) << r.error().message();
  EXPECT_EQ(rpc->Code, -32601);
  EXPECT_EQ(rpc->Message, "Method not found: skills/list");
  s->loadSkills(base::Background());  // not announced: nothing is asked or made
  EXPECT_EQ(s->skillDir(), "");
  s->close();
}

}  // namespace
}  // namespace corvantix
