/*
 * Checks how a server's elicitation becomes a question for the host and how the host's answer goes
 * back. ElicitationToRequest builds the Request with a fresh ID, the host's function returns an
 * Answer, and AnswerToElicitResult turns that into an action with content. The first tests take
 * each step alone. The bridge tests then join them, once through a FakeSession that calls the
 * handler on its receiving thread and once directly with a cancelled context.
 */
#include "corvantix/mcp/elicitation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "tests/corvantix/mcp/fake_session.h"

namespace corvantix::mcp {
namespace {

using testing::FakeSession;

TEST(Elicitation, RequestsForFormAndUrlModes) {
  const base::Json schema = base::Json::parse(R"({"type":"object","properties":{"name":{"type":"string"}}})");
  // The mode alone decides the kind; an empty mode counts as a form. A schema is wrapped under
  // "schema" for forms, gives null data when absent, and is ignored in url mode. An empty URL
  // still yields an authorization request.
  struct Case {
    ElicitRequest e;
    std::string kind;
    std::string url;
    base::Json data;
  } cases[] = {
      {{"form", "Your name?", schema, "", ""}, "input", "", base::Json{{"schema", schema}}},
      {{"", "Your name?", schema, "", ""}, "input", "", base::Json{{"schema", schema}}},  // mode absent: a form
      {{"form", "Confirm?", nullptr, "", ""}, "input", "", nullptr},
      {{"url", "Sign in", schema, "el-9", "https://auth.example/start"}, "authorization",
       "https://auth.example/start", nullptr},
      {{"url", "Sign in", nullptr, "el-9", ""}, "authorization", "", nullptr},
  };
  for (const Case& c : cases) {
    Request r = ElicitationToRequest(c.e);
    EXPECT_EQ(r.Kind, c.kind) << c.e.Mode;
    EXPECT_EQ(r.Prompt, c.e.Message);
    EXPECT_EQ(r.URL, c.url);
    EXPECT_EQ(r.Data, c.data) << c.e.Mode;
    EXPECT_TRUE(r.ExpiresAt.empty());
  }
}

TEST(Elicitation, IdsAreTimeInBase36AndACounter) {
  // The first group is the time in milliseconds, written in base 36, and the second is the decimal
  // counter.
  const std::regex shape("elc-([0-9a-z]+)-([0-9]+)");
  std::smatch m1, m2;
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  std::string a = nextElicitationID();
  // Converting a request draws its ID from the same counter as nextElicitationID, which is why b
  // must be exactly one after a.
  std::string b = ElicitationToRequest(ElicitRequest{}).ID;
  ASSERT_TRUE(std::regex_match(a, m1, shape)) << a;
  ASSERT_TRUE(std::regex_match(b, m2, shape)) << b;
  int64_t ms = std::stoll(m1[1].str(), nullptr, 36);
  EXPECT_GE(ms, before);
  // One minute of slack allows for a slow run while still catching a wrong unit or number base.
  EXPECT_LT(ms, before + 60000);
  EXPECT_EQ(std::stoll(m2[2].str()), std::stoll(m1[2].str()) + 1);
}

TEST(Elicitation, AnswersBecomeActions) {
  // An accepted answer without data gets an empty object as content. Among refusals only the
  // reason "declined" gives decline; any other reason here, even an empty one, gives cancel, and
  // data sent along is dropped.
  struct Case {
    Answer a;
    std::string action;
    base::Json content;
  } cases[] = {
      {{"id", true, base::Json{{"name", "Asha"}}, ""}, "accept", base::Json{{"name", "Asha"}}},
      {{"id", true, nullptr, ""}, "accept", base::Json::object()},
      {{"id", false, nullptr, "declined"}, "decline", nullptr},
      {{"id", false, base::Json{{"x", 1}}, "expired"}, "cancel", nullptr},
      {{"id", false, nullptr, ""}, "cancel", nullptr},
  };
  for (const Case& c : cases) {
    ElicitResult r = AnswerToElicitResult(c.a);
    EXPECT_EQ(r.Action, c.action) << c.a.Reason;
    EXPECT_EQ(r.Content, c.content) << c.a.Reason;
  }
}

TEST(Elicitation, TheBridgeAsksTheHostFromTheSessionsThread) {
  FakeSession s;
  // Guards asked, which the handler fills on the fake's receiving thread and the test reads on its
  // own.
  std::mutex mu;
  std::vector<Request> asked;
  s.SetElicitationHandler(elicitationHandler([&](const Request& r) -> base::Result<Answer> {
    std::lock_guard<std::mutex> l(mu);
    asked.push_back(r);
    if (r.Prompt == "fail") return base::Error::New("no one is there");
    if (r.Prompt == "decline") return Answer{r.ID, false, nullptr, "declined"};
    return Answer{r.ID, true, base::Json{{"ok", true}}, ""};
  }));

  // Waiting on each future before sending the next keeps the requests in a known order, which the
  // indexes into asked rely on.
  base::Result<ElicitResult> accepted =
      s.Elicit({"form", "name?", base::Json{{"type", "object"}}, "", ""}).get();
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted->Action, "accept");
  EXPECT_EQ(accepted->Content, (base::Json{{"ok", true}}));

  base::Result<ElicitResult> declined = s.Elicit({"url", "decline", nullptr, "e1", "https://x"}).get();
  ASSERT_TRUE(declined.ok());
  EXPECT_EQ(declined->Action, "decline");

  base::Result<ElicitResult> failed = s.Elicit({"form", "fail", nullptr, "", ""}).get();
  // An error from the host stays an error and is not turned into a cancel action.
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "no one is there");

  std::lock_guard<std::mutex> l(mu);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].Kind, "input");
  EXPECT_EQ(asked[0].Data, (base::Json{{"schema", {{"type", "object"}}}}));
  EXPECT_EQ(asked[1].Kind, "authorization");
  EXPECT_EQ(asked[1].URL, "https://x");
  EXPECT_NE(asked[0].ID, asked[1].ID);

  EXPECT_FALSE(static_cast<bool>(elicitationHandler(nullptr)));  // no WaitFor: no capability
}

TEST(Elicitation, AnEndedContextStillWaitsForThePerson) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The context has ended before the bridge is even called, yet the host must still be asked and
  // its answer returned.
  cancel();
  bool asked = false;
  elicitationBridge bridge([&asked](const Request& r) -> base::Result<Answer> {
    asked = true;
    return Answer{r.ID, true, nullptr, ""};
  });
  base::Result<ElicitResult> r = bridge.Elicit(ctx, {"form", "still there?", nullptr, "", ""});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(asked);
  EXPECT_EQ(r->Action, "accept");
}

}  // namespace
}  // namespace corvantix::mcp
