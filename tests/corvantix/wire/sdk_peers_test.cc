// The official SDKs of both providers as peers: each one, pointed at the
// same stub our wires talk to, sends the bodies our wires built, accepts
// the stub's answers, and posts to the same path as ours.
// The SDKs come from tests/peers (installed by scripts/install-npm.sh).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/os/env.h"
#include "corvantix/client.h"
#include "corvantix/toolkit.h"
#include "corvantix/translate.h"
#include "tests/common/shell.h"
#include "tests/common/temp_dir.h"
#include "tests/corvantix/anthropic_answers.h"
#include "tests/corvantix/run/run_test_util.h"
#include "tools/openai_stub/stub.h"

namespace corvantix {
namespace {

namespace fs = std::filesystem;
using base::Json;
using openai_stub::OpenAIStub;
using openai_stub::StubAnswer;

// tests/peers/node_modules of this source tree; "" when the peers are not
// installed.
std::string peerModules() {
  fs::path m = fs::path(VENDARA_SOURCE_DIR) / "tests" / "peers" / "node_modules";
  if (fs::exists(m / "@anthropic-ai" / "sdk") && fs::exists(m / "openai")) return m.string();
  return {};
}

// Sends each body of `bodies` through the SDK and prints the parsed answers
// as one JSON array.
const char* kScript = R"js(
const fs = require('fs');
const [modules, which, baseURL, bodiesFile] = process.argv.slice(2);
const bodies = JSON.parse(fs.readFileSync(bodiesFile, 'utf8'));
(async () => {
  const out = [];
  if (which === 'anthropic') {
    const Anthropic = require(modules + '/@anthropic-ai/sdk').default;
    const client = new Anthropic({ apiKey: 'sk-ant-sdk', baseURL, maxRetries: 0 });
    for (const b of bodies) out.push(await client.messages.create(b));
  } else {
    const OpenAI = require(modules + '/openai').default;
    const client = new OpenAI({ apiKey: 'sk-sdk', baseURL, maxRetries: 0 });
    for (const b of bodies) out.push(await client.chat.completions.create(b));
  }
  process.stdout.write(JSON.stringify(out));
})().catch((e) => { process.stderr.write(String(e && e.stack || e)); process.exit(1); });
)js";

class SdkPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    modules = peerModules();
    if (modules.empty() || !fs::exists("/usr/bin/node")) GTEST_SKIP() << "node or the npm test peers are missing";
    ASSERT_TRUE(stub.Start().ok());
  }
  // Runs the SDK on `bodies`; returns its parsed answers.
  Json runSdk(const std::string& which, const std::string& baseURL, const std::vector<Json>& bodies) {
    std::string script = (dir.path() / "peer.js").string();
    std::string input = (dir.path() / "bodies.json").string();
    EXPECT_FALSE(base::Env::Default()->WriteFile(script, kScript));
    EXPECT_FALSE(base::Env::Default()->WriteFile(input, Json(bodies).dump()));
    testshell::ShellResult r = testshell::RunShell("/usr/bin/node '" + script + "' '" + modules + "' " + which +
                                                   " '" + baseURL + "' '" + input + "' 2>/dev/null",
                                                   testshell::ErrStream::kInherited);
    EXPECT_EQ(r.status, 0) << r.output;
    auto parsed = base::Parse(r.output);
    EXPECT_TRUE(parsed.ok()) << r.output;
    return parsed.ok() ? *parsed : Json();
  }
  std::string modules;
  vendara_test::TempDir dir;
  OpenAIStub stub;
};

TEST_F(SdkPeers, AnthropicSdkTakesOurBodiesAndTheStubAnswers) {
  std::vector<StubAnswer> answers = {
      anthtest::Answer(Json::array({anthtest::Thinking("plan"), anthtest::Text(""),
                                    anthtest::ToolUse("toolu_1", "lookup", {{"sku", "A1"}})}),
                       "tool_use"),
      anthtest::Answer(Json::array({anthtest::Text("A1 is in stock")}), "end_turn",
                       {{"input_tokens", 30}, {"output_tokens", 5}, {"cache_read_input_tokens", 8}}),
  };
  Toolkit tk;
  tk.Register(runtest::fnTool("lookup", [](const Json&) { return "12 left"; }));
  ClientOptions o = runtest::stubOptions(stub);
  o.BaseURL = stub.Origin();
  o.Style = kStyleAnthropic;
  o.SystemPrompt = "shop helper";
  o.PromptCache = std::make_shared<PromptCacheOptions>();
  stub.Push(answers);
  auto [res, err] = CreateClient(o)->Run(base::Background(), "is A1 in stock?", &tk);
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(res.Text, "A1 is in stock");
  std::vector<openai_stub::StubRequest> ours = stub.Requests();
  ASSERT_EQ(ours.size(), 2u);
  std::vector<Json> bodies = {ours[0].JsonBody(), ours[1].JsonBody()};

  stub.Push(answers);
  Json got = runSdk("anthropic", stub.Origin(), bodies);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["content"], Json::parse(answers[0].Body)["content"]);
  EXPECT_EQ(got[0]["stop_reason"], "tool_use");
  EXPECT_EQ(got[0]["content"][2]["input"], (Json{{"sku", "A1"}}));
  EXPECT_EQ(got[1]["content"][0]["text"], "A1 is in stock");
  EXPECT_EQ(got[1]["usage"]["cache_read_input_tokens"], 8);

  std::vector<openai_stub::StubRequest> sdk = stub.Requests();
  ASSERT_EQ(sdk.size(), 4u);
  for (size_t i = 0; i < 2; ++i) {
    const openai_stub::StubRequest& mine = ours[i];
    const openai_stub::StubRequest& theirs = sdk[2 + i];
    EXPECT_EQ(mine.Method, theirs.Method);
    EXPECT_EQ(mine.Path, theirs.Path);
    // This SDK release names a newer protocol version and sends its key as a
    // bearer token; the Messages wire keeps "2023-06-01" and "x-api-key".
    EXPECT_EQ(mine.Header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(mine.Header("x-api-key"), "local");
    EXPECT_EQ(theirs.JsonBody(), bodies[i]);  // the SDK sent our body unchanged
  }
}

TEST_F(SdkPeers, OpenAISdkTakesOurBodiesAndTheStubAnswers) {
  std::vector<StubAnswer> answers = {
      StubAnswer::ToolCalls({{"call_1", "lookup", R"({"sku":"A1"})"}}),
      StubAnswer::Chat("A1 is in stock"),
  };
  stub.Push(answers);
  TranslateRequest req;
  req.Messages = {Json{{"role", "user"}, {"content", "is A1 in stock?"}}};
  req.Tools = {{{"type", "function"},
                {"function", {{"name", "lookup"}, {"parameters", {{"type", "object"}}}}}}};
  req.ToolChoice = "auto";
  auto c = CreateClient(runtest::stubOptions(stub));
  auto first = c->Translate(base::Background(), req);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->FinishReason, "tool_calls");
  req.Messages.push_back({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", first->ToolCallsJSON()}});
  req.Messages.push_back({{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "12 left"}});
  auto second = c->Translate(base::Background(), req);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->Text, "A1 is in stock");
  std::vector<openai_stub::StubRequest> ours = stub.Requests();
  std::vector<Json> bodies = {ours[0].JsonBody(), ours[1].JsonBody()};

  stub.Push(answers);
  Json got = runSdk("openai", stub.BaseURL(), bodies);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"], R"({"sku":"A1"})");
  EXPECT_EQ(got[1]["choices"][0]["message"]["content"], "A1 is in stock");
  std::vector<openai_stub::StubRequest> sdk = stub.Requests();
  ASSERT_EQ(sdk.size(), 4u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(ours[i].Path, sdk[2 + i].Path);
    EXPECT_EQ(sdk[2 + i].Header("authorization"), "Bearer sk-sdk");
    EXPECT_EQ(ours[i].Header("authorization"), "Bearer local");
    EXPECT_EQ(sdk[2 + i].JsonBody(), bodies[i]);
  }
}

}  // namespace
}  // namespace corvantix
