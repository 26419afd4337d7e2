/*
 * Tests posting a request body to a model: retries, waits, fallback models, error texts and the
 * exact bytes sent. Most behaviour is seen from outside: a test queues answers on a stub server,
 * posts through postJSONModels, then checks the error, the answering model and the requests the
 * stub recorded. Waits between attempts go through a sleeper that tests replace after creating the
 * client and before posting, so only the cancellation test really waits. The plain tests call the
 * parsers, error builders and backoff directly. The last two follow a body through finalizeBody,
 * toolsWire and encodeBody.
 */
#include "corvantix/wire/provider_request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "base/log.h"
#include "base/strings.h"
#include "corvantix/client.h"
#include "corvantix/internal/client_core.h"
#include "tests/corvantix/log_capture.h"
#include "tools/openai_stub/stub.h"

namespace {

using corvantix::testlog::LogCapture;

using corvantix::ClientOptions;
using openai_stub::OpenAIStub;
using openai_stub::StubAnswer;
using namespace std::chrono_literals;

// A stub server and a client whose retry waits are recorded, not slept.
class ProviderRequestTest : public ::testing::Test {
 protected:
  // Start returns an error that converts to true when it holds a failure, so ASSERT_FALSE means
  // that it worked. The same reading applies to Post and postJSONModels below.
  void SetUp() override {
    ASSERT_FALSE(stub_.Start());
    // A value inherited from the environment would switch fallback off and change the number of
    // requests, so each test starts without it.
    unsetenv("CORVANTIX_DISABLE_MODEL_FALLBACK");
  }

  // Points the client at this fixture's stub and gives it the model "m1" unless the test named
  // one. The sleeper keeps a pointer to the fixture, so a client made here must not post after the
  // fixture is gone.
  std::shared_ptr<corvantix::Client> MakeClient(ClientOptions o) {
    o.BaseURL = stub_.BaseURL();
    if (o.Model.empty()) o.Model = "m1";
    auto c = corvantix::CreateClient(std::move(o));
    // Records the wait and returns at once. It hands back the context's error, so a cancelled
    // context still ends the retries as it would during a real wait.
    coreOf(*c).setSleeperForTesting([this](const base::Context& ctx, std::chrono::milliseconds d) {
      std::lock_guard<std::mutex> lock(mu_);
      delays_.push_back(d);
      return ctx.Err();
    });
    return c;
  }

  // Posts {"model": model, "messages": []} through postJSONModels.
  base::Error Post(const corvantix::Client& c, std::string* resp = nullptr, std::string* answered = nullptr,
                   std::map<std::string, std::string> headers = {}) {
    // The body passes through finalizeBody before it is posted, so RequestParams, BodyTransform
    // and prompt caching from the options apply to what the stub receives.
    base::Json body = {{"model", c.options().Model}, {"messages", base::Json::array()}};
    std::string r, m;
    base::Error e = coreOf(c).postJSONModels(base::Background(), Endpoint(), headers, coreOf(c).finalizeBody(body),
                                     c.options().Model, &r, &m);
    // Both results are copied out on failure too; the fallback tests read which model the final
    // error belongs to.
    if (resp) *resp = r;
    if (answered) *answered = m;
    return e;
  }

  std::string Endpoint() const { return stub_.BaseURL() + "/chat/completions"; }

  // Returns a copy made under the lock, so a test can inspect the list without holding it.
  std::vector<std::chrono::milliseconds> Delays() {
    std::lock_guard<std::mutex> lock(mu_);
    return delays_;
  }

  // Works on its own copy of the answer and returns it, which lets the tables build an answer with
  // a header in one expression.
  static StubAnswer WithHeader(StubAnswer a, std::string k, std::string v) {
    a.Headers.emplace_back(std::move(k), std::move(v));
    return a;
  }

  OpenAIStub stub_;
  // Held by the sleeper when it adds a wait and by Delays when it copies the list.
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> delays_;
};

// Three sources supply headers: the request itself, the wire's map and the options. The wire and
// the options both set the authorization header, in different case, to show which one wins.
TEST_F(ProviderRequestTest, SuccessSendsHeadersInOrderAndReturnsBody) {
  ClientOptions o;
  o.Headers = {{"authorization", "Bearer from-options"}, {"X-Extra", "1"}};
  auto c = MakeClient(o);
  stub_.Push(StubAnswer::Chat("hi"));
  std::string resp, model;
  ASSERT_FALSE(Post(*c, &resp, &model, {{"Authorization", "Bearer wire"}, {"X-Wire", "w"}}));
  EXPECT_EQ(model, "m1");
  EXPECT_EQ(corvantix::decodeResponse(resp)["choices"][0]["message"]["content"], "hi");
  auto reqs = stub_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // The names match without regard to case, and the value from the options replaces the one from
  // the wire.
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer from-options");
  EXPECT_EQ(reqs[0].Header("X-Wire"), "w");
  EXPECT_EQ(reqs[0].Header("X-Extra"), "1");
  // The exact bytes are compared. Keys are sorted in the encoded body, so messages comes before
  // model although Post lists the model first.
  EXPECT_EQ(reqs[0].Body, R"({"messages":[],"model":"m1"})");
  EXPECT_TRUE(Delays().empty());
}

// A positive value is the number of retries after the first attempt, so 5 gives 6 requests. -1
// turns retries off, while 0 and other negative values such as -5 mean the default of two retries,
// which makes 3 requests.
TEST_F(ProviderRequestTest, RetryBudgetFollowsRetries) {
  struct Case {
    int retries;
    size_t attempts;
  } cases[] = {{-1, 1}, {0, 3}, {-5, 3}, {5, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retries);
    OpenAIStub stub;
    ASSERT_FALSE(stub.Start());
    // The same failure answers every request, so only the retry budget can end the loop.
    stub.SetDefault(StubAnswer::Error(503, "overloaded"));
    ClientOptions o;
    o.Retries = c.retries;
    o.BaseURL = stub.BaseURL();
    o.Model = "m";
    auto cl = corvantix::CreateClient(o);
    // Reports no error and does not wait, so the next attempt follows at once.
    coreOf(*cl).setSleeperForTesting([](const base::Context&, std::chrono::milliseconds) { return base::Error(); });
    std::string r, m;
    base::Error e = coreOf(*cl).postJSONModels(base::Background(), stub.BaseURL() + "/chat/completions", {},
                                       base::Json{{"model", "m"}}, "m", &r, &m);
    ASSERT_TRUE(e);
    EXPECT_EQ(stub.RequestCount(), c.attempts);
  }
}

// Three attempts have two waits between them, and the error of the last attempt is the one
// returned.
TEST_F(ProviderRequestTest, ThreeOverloadsEndInProviderErrorAfterBackoff) {
  auto c = MakeClient({});
  for (int i = 0; i < 3; i++) stub_.Push(StubAnswer::Error(503, "busy"));
  base::Error e = Post(*c);
  ASSERT_TRUE(e);
  const auto* pe = e.As<corvantix::ProviderError>();
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Status, 503);
  EXPECT_EQ(e.message(), R"(LLM 503: {"error":{"message":"busy"}})");
  EXPECT_EQ(stub_.RequestCount(), 3u);
  auto d = Delays();
  ASSERT_EQ(d.size(), 2u);
  // The first wait is 500 ms plus up to 99 ms of jitter. The second doubles the base to 1000 ms
  // and adds fresh jitter, so the two ranges do not overlap.
  EXPECT_GE(d[0], 500ms);
  EXPECT_LE(d[0], 599ms);
  EXPECT_GE(d[1], 1000ms);
  EXPECT_LE(d[1], 1099ms);
}

// A readable X-Should-Retry header overrides the status in both directions, with blanks and case
// ignored. With an unreadable one such as "maybe" the status decides, and RetryableStatuses adds
// to the statuses that are retried.
TEST_F(ProviderRequestTest, RetryVerdicts) {
  struct Case {
    const char* name;
    StubAnswer first;
    std::vector<int> extra;
    size_t requests;  // requests made when the second answer succeeds
  } cases[] = {
      {"400 is final", StubAnswer::Error(400, "bad"), {}, 1},
      {"400 with X-Should-Retry true", WithHeader(StubAnswer::Error(400, "bad"), "X-Should-Retry", "true"), {}, 2},
      {"503 with X-Should-Retry false", WithHeader(StubAnswer::Error(503, "busy"), "X-Should-Retry", " FALSE "), {}, 1},
      {"503 with a bad X-Should-Retry", WithHeader(StubAnswer::Error(503, "busy"), "X-Should-Retry", "maybe"), {}, 2},
      {"418 listed as retryable", StubAnswer::Error(418, "teapot"), {418}, 2},
      {"418 not listed", StubAnswer::Error(418, "teapot"), {}, 1},
      {"429", StubAnswer::Error(429, "slow down"), {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenAIStub stub;
    ASSERT_FALSE(stub.Start());
    // The second answer is a success, so a retried first answer ends well after two requests and a
    // final one ends in an error after one. The two checks below rest on this.
    stub.Push({c.first, StubAnswer::Chat("ok")});
    ClientOptions o;
    o.BaseURL = stub.BaseURL();
    o.Model = "m";
    o.RetryableStatuses = c.extra;
    auto cl = corvantix::CreateClient(o);
    coreOf(*cl).setSleeperForTesting([](const base::Context&, std::chrono::milliseconds) { return base::Error(); });
    std::string r, m;
    base::Error e = coreOf(*cl).postJSONModels(base::Background(), stub.BaseURL() + "/chat/completions", {},
                                       base::Json{{"model", "m"}}, "m", &r, &m);
    EXPECT_EQ(stub.RequestCount(), c.requests);
    EXPECT_EQ(e.ok(), c.requests == 2) << e.message();
  }
}

// Only a plain whole number of seconds counts: "7" gives exactly 7000 ms without jitter, and 0
// means no wait. Fractions, signs, dates and numbers above 2147483647 are ignored, which leaves
// the normal first backoff of 500 to 599 ms.
TEST_F(ProviderRequestTest, RetryAfterSetsTheDelay) {
  struct Case {
    const char* value;
    int64_t minMs, maxMs;
  } cases[] = {
      {"7", 7000, 7000}, {" 0 ", 0, 0}, {"7.5", 500, 599}, {"-1", 500, 599},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 500, 599}, {"2147483648", 500, 599}, {"+3", 500, 599},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The list belongs to the fixture and would otherwise still hold the waits of the rows before.
    delays_.clear();
    auto cl = MakeClient({});
    // Each row uses up both answers, the failure and the success, so the next row starts with an
    // empty queue.
    stub_.Push({WithHeader(StubAnswer::Error(429, "later"), "Retry-After", c.value), StubAnswer::Chat("ok")});
    ASSERT_FALSE(Post(*cl));
    auto d = Delays();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_GE(d[0].count(), c.minMs);
    EXPECT_LE(d[0].count(), c.maxMs);
  }
}

// With retries off the first answer is final. The header is kept on the error as the text that
// came in, not as a number.
TEST_F(ProviderRequestTest, RetryAfterKeptOnTheError) {
  ClientOptions o;
  o.Retries = -1;
  auto c = MakeClient(o);
  stub_.Push(WithHeader(StubAnswer::Error(429, "later"), "Retry-After", "30"));
  base::Error e = Post(*c);
  ASSERT_NE(e.As<corvantix::ProviderError>(), nullptr);
  EXPECT_EQ(e.As<corvantix::ProviderError>()->RetryAfter, "30");
}

// A 503 would normally be retried and then passed to m2. The hook's verdict ends both, so one
// request is all the stub sees.
TEST_F(ProviderRequestTest, OnErrorFailStopsRetriesAndFallback) {
  ClientOptions o;
  o.FallbackModels = {"m2"};
  std::vector<corvantix::ErrorInfo> seen;
  o.OnError = [&](const corvantix::ErrorInfo& info) {
    seen.push_back(info);
    return corvantix::Tier(corvantix::kTierFail);
  };
  auto c = MakeClient(o);
  stub_.SetDefault(StubAnswer::Error(503, "busy"));
  base::Error e = Post(*c);
  ASSERT_TRUE(e);
  EXPECT_EQ(stub_.RequestCount(), 1u);
  ASSERT_EQ(seen.size(), 1u);
  // The hook is told the verdict the client had reached before asking, here retryable. Attempts
  // count from 0.
  EXPECT_EQ(seen[0].Status, 503);
  EXPECT_EQ(seen[0].Attempt, 0);
  EXPECT_TRUE(seen[0].Retryable);
  // The server did answer, so the failure is described by its status and Err stays empty.
  EXPECT_TRUE(seen[0].Err.ok());
}

// A 400 is final by itself. A tier other than kTierFail turns it into a retry, even with a name
// like this one.
TEST_F(ProviderRequestTest, OnErrorRetryOverridesTheVerdict) {
  ClientOptions o;
  o.OnError = [](const corvantix::ErrorInfo&) { return corvantix::Tier("anything"); };
  auto c = MakeClient(o);
  stub_.Push({StubAnswer::Error(400, "bad"), StubAnswer::Chat("ok")});
  EXPECT_FALSE(Post(*c));
  EXPECT_EQ(stub_.RequestCount(), 2u);
}

// The requested model comes first, then the fallbacks in order, without empty names and repeats:
// m1, "", m2, m2, m3 after m1 gives m1, m2, m3. The variable cuts the chain to the first model for
// "1" and for "TRUE", but not for "yes".
TEST_F(ProviderRequestTest, FallbackChain) {
  struct Case {
    std::vector<std::string> fallbacks;
    const char* env;
    std::vector<std::string> want;
  } cases[] = {
      {{}, nullptr, {"m1"}},
      {{"m1", "", "m2", "m2", "m3"}, nullptr, {"m1", "m2", "m3"}},
      {{"m2"}, "1", {"m1"}},
      {{"m2"}, "TRUE", {"m1"}},
      {{"m2"}, "yes", {"m1", "m2"}},
  };
  for (const Case& c : cases) {
    if (c.env) {
      setenv("CORVANTIX_DISABLE_MODEL_FALLBACK", c.env, 1);
    } else {
      unsetenv("CORVANTIX_DISABLE_MODEL_FALLBACK");
    }
    ClientOptions o;
    o.FallbackModels = c.fallbacks;
    EXPECT_EQ(coreOf(*MakeClient(o)).fallbackChain("m1"), c.want);
  }
  // The environment belongs to the whole process, so the last row's value is cleared for tests
  // that do not use this fixture.
  unsetenv("CORVANTIX_DISABLE_MODEL_FALLBACK");
}

// Each model gets a full retry budget of its own before the next one is tried, so this takes 3 + 3
// + 1 = 7 requests. The body is sent again with the model's name replaced each time.
TEST_F(ProviderRequestTest, OverloadedModelFallsBackInOrder) {
  ClientOptions o;
  o.FallbackModels = {"m2", "m3"};
  auto c = MakeClient(o);
  // m1: three 529s; m2: three 503s; m3 answers.
  for (int i = 0; i < 3; i++) stub_.Push(StubAnswer::Error(529, "overloaded"));
  for (int i = 0; i < 3; i++) stub_.Push(StubAnswer::Error(503, "busy"));
  stub_.Push(StubAnswer::Chat("from m3"));
  std::string resp, model;
  ASSERT_FALSE(Post(*c, &resp, &model));
  EXPECT_EQ(model, "m3");
  auto reqs = stub_.Requests();
  ASSERT_EQ(reqs.size(), 7u);
  std::vector<std::string> models;
  for (const auto& r : reqs) models.push_back(r.JsonBody()["model"]);
  EXPECT_EQ(models, (std::vector<std::string>{"m1", "m1", "m1", "m2", "m2", "m2", "m3"}));
}

// Falling back is for overloads such as 503 and 529. A plain 500 ends the call at m1 even though
// m2 is available.
TEST_F(ProviderRequestTest, NoFallbackForOtherFailures) {
  ClientOptions o;
  o.FallbackModels = {"m2"};
  o.Retries = -1;
  auto c = MakeClient(o);
  stub_.Push(StubAnswer::Error(500, "boom"));
  std::string model;
  base::Error e = Post(*c, nullptr, &model);
  ASSERT_TRUE(e);
  // The model is reported on failure as well, so the caller knows whose error it holds.
  EXPECT_EQ(model, "m1");
  EXPECT_EQ(stub_.RequestCount(), 1u);

  // The last model's 503 is the error, reported with that model.
  stub_.Push({StubAnswer::Error(503, "a"), StubAnswer::Error(503, "b")});
  e = Post(*c, nullptr, &model);
  ASSERT_NE(e.As<corvantix::ProviderError>(), nullptr);
  EXPECT_EQ(model, "m2");
  EXPECT_EQ(e.message(), R"(LLM 503: {"error":{"message":"b"}})");
}

// When no answer arrives there is no status, so the error is not a ProviderError. It is still
// retried within the same budget: two waits mean three attempts.
TEST_F(ProviderRequestTest, TransportErrorsRetryThenFail) {
  auto c = MakeClient({});
  // The address is taken while the stub is running, and the stub is then stopped so that nothing
  // answers there.
  std::string dead = stub_.BaseURL() + "/chat/completions";
  stub_.Stop();
  std::string r, m;
  base::Error e = coreOf(*c).postJSONModels(base::Background(), dead, {}, base::Json{{"model", "m1"}}, "m1", &r, &m);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.As<corvantix::ProviderError>(), nullptr);
  EXPECT_TRUE(e.message().starts_with("http post ")) << e.message();
  EXPECT_EQ(Delays().size(), 2u);
}

TEST_F(ProviderRequestTest, CancelledSleepReturnsTheContextError) {
  ClientOptions o;
  o.RetryBaseMs = 30000;  // a 30 s wait before the retry, which the deadline cuts short
  auto c = MakeClient(o);
  coreOf(*c).setSleeperForTesting(nullptr);  // the real sleep, cut short below
  stub_.SetDefault(StubAnswer::Error(503, "busy"));
  // The deadline falls after the first answer and well before the wait of at least 30000 ms is
  // over.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
  std::string r, m;
  auto start = std::chrono::steady_clock::now();
  base::Error e = coreOf(*c).postJSONModels(ctx, Endpoint(), {}, base::Json{{"model", "m1"}}, "m1", &r, &m);
  cancel();
  // The context's error is returned in place of the 503 that led to the wait, so a caller can tell
  // a timeout from a provider failure.
  EXPECT_TRUE(e.Is(base::DeadlineExceeded())) << e.message();
  // Far short of the 30 s wait, with room for a fully busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(stub_.RequestCount(), 1u);
}

// For 401 and 403 the body is dropped completely, whatever its shape. For other statuses it stays
// in the message with certain members masked.
TEST_F(ProviderRequestTest, ErrorBodiesAreRedacted) {
  ClientOptions o;
  o.Retries = -1;
  auto c = MakeClient(o);
  struct Case {
    StubAnswer answer;
    std::string want;
  } cases[] = {
      {StubAnswer::Json(401, {{"error", {{"message", "bad key sk-123"}}}}), "LLM 401"},
      {StubAnswer::Json(403, {{"error", "forbidden"}}), "LLM 403"},
      {StubAnswer::Json(400, {{"error", {{"message", "no"}, {"organization", "org-9"}}}}),
       R"(LLM 400: {"error":{"message":"no","organization":"«redacted»"}})"},
  };
  for (const Case& c2 : cases) {
    stub_.Push(c2.answer);
    base::Error e = Post(*c);
    EXPECT_EQ(e.message(), c2.want);
  }
  // A body of nothing but white space counts as empty, so the message ends after the status with
  // no colon.
  StubAnswer blank;
  blank.Status = 502;
  blank.Body = "  \n";
  stub_.Push(blank);
  base::Error e = Post(*c);
  ASSERT_NE(e.As<corvantix::ProviderError>(), nullptr);
  EXPECT_EQ(e.As<corvantix::ProviderError>()->Body, "");
  EXPECT_EQ(e.message(), "LLM 502");
}

// The values of user_id, account_id, org_id and organization are masked whether they are strings,
// numbers or null, and at any depth. The spacing around them survives, so the text is edited in
// place and not encoded again. An escaped quote as in x\"y does not end the value early, and names
// match in full: organization_name and user are kept.
TEST(RedactProviderBody, Members) {
  struct Case {
    int status;
    std::string in, want;
  } cases[] = {
      {401, R"({"message":"x"})", ""},
      {500, "  plain text  ", "plain text"},
      {500, "   ", ""},
      {400, R"({"user_id": "u-1", "message": "m"})", R"({"user_id": "«redacted»", "message": "m"})"},
      {400, R"({"account_id":12345,"org_id" : null})", R"({"account_id":"«redacted»","org_id" : "«redacted»"})"},
      {400, R"({"a":{"b":[{"organization":"x\"y"}]}})", R"({"a":{"b":[{"organization":"«redacted»"}]}})"},
      {400, R"({"organization_name":"keep","user":"keep"})", R"({"organization_name":"keep","user":"keep"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(corvantix::RedactProviderBody(c.status, c.in), c.want) << c.in;
  }
}

// The message shows at most 200 characters of the body. The ellipsis is added only when something
// was cut: 300 characters become 200 and the mark, while exactly 200 stay as they are.
TEST(ProviderErrorText, CutsLongBodies) {
  std::string body(300, 'a');
  base::Error e = corvantix::NewProviderError(500, body, "");
  EXPECT_EQ(e.message(), "LLM 500: " + std::string(200, 'a') + "…");
  EXPECT_EQ(corvantix::NewProviderError(500, std::string(200, 'b'), "").message(), "LLM 500: " + std::string(200, 'b'));
}

// The error answers to two questions: Is finds the general deadline error in it, and As gives
// access to the limit in milliseconds.
TEST(RunTimeoutErrorText, TextAndCause) {
  base::Error e = corvantix::NewRunTimeoutError(50);
  EXPECT_EQ(e.message(), "run timeout after 50ms");
  EXPECT_TRUE(e.Is(base::DeadlineExceeded()));
  ASSERT_NE(e.As<corvantix::RunTimeoutError>(), nullptr);
  EXPECT_EQ(e.As<corvantix::RunTimeoutError>()->TimeoutMs, 50);
}

// Both parsers return whether the text could be read and put the value in the second argument, so
// a readable "false" is not confused with a header that says nothing.
TEST(HeaderParsers, RetryAfterAndShouldRetry) {
  int64_t s = -1;
  // 2147483647 is the largest value taken; one more is refused below, as are exponents, hex digits
  // and units.
  EXPECT_TRUE(corvantix::retryAfterSeconds("2147483647", &s));
  EXPECT_EQ(s, 2147483647);
  for (const char* bad : {"", " ", "1e3", "0x10", "3s", "2147483648"}) {
    EXPECT_FALSE(corvantix::retryAfterSeconds(bad, &s)) << bad;
  }
  bool r = false;
  EXPECT_TRUE(corvantix::shouldRetryHeader(" True ", &r));
  EXPECT_TRUE(r);
  EXPECT_TRUE(corvantix::shouldRetryHeader("false", &r));
  // The variable was true from the call before, so this shows that the parser wrote to it.
  EXPECT_FALSE(r);
  EXPECT_FALSE(corvantix::shouldRetryHeader("1", &r));
}

// With a base of 100, attempt i waits 100 shifted left by i, plus 0 to 99 ms: for i = 3 that is
// 800 to 899.
TEST(BackoffDelays, DoublesWithJitterAndStaysBounded) {
  ClientOptions o;
  o.RetryBaseMs = 100;
  auto c = corvantix::CreateClient(o);
  for (int i = 0; i < 4; i++) {
    auto d = coreOf(*c).backoff(i, "");
    EXPECT_GE(d.count(), 100 << i);
    EXPECT_LE(d.count(), (100 << i) + 99);
  }
  // Shifting by 200 would overflow a 64-bit number, so the exponential part is capped. The result
  // must stay positive and at or below 2 to the power of 40, plus jitter.
  auto huge = coreOf(*c).backoff(200, "");
  EXPECT_GT(huge.count(), 0);
  EXPECT_LE(huge.count(), (int64_t{1} << 40) + 99);
}

// Both helpers accept only an object. decodeResponse gives null for other values or broken text,
// while safeJSONArgs gives an empty object, so its callers can treat the result as a map without
// checking.
TEST(JsonHelpers, DecodeAndArgs) {
  EXPECT_TRUE(corvantix::decodeResponse("[1]").is_null());
  EXPECT_TRUE(corvantix::decodeResponse("{bad").is_null());
  EXPECT_EQ(corvantix::decodeResponse(R"({"a":1})")["a"], 1);
  for (const char* t : {"", "null", "[1]", "3", "{oops", "\"s\""}) {
    base::Json a = corvantix::safeJSONArgs(t);
    EXPECT_TRUE(a.is_object() && a.empty()) << t;
  }
  EXPECT_EQ(corvantix::safeJSONArgs(R"({"q":"x"})")["q"], "x");
}

TEST_F(ProviderRequestTest, FinalizeBodyRequestParamsAndTransform) {
  ClientOptions o;
  o.RequestParams = {{"stream", true}, {"temperature", 0.2}, {"model", "override"}, {"tool_choice", "none"}};
  auto c = MakeClient(o);
  // Has to be in place before Post, because the warning about the refused key is written while the
  // body is finalized.
  LogCapture logs(LogCapture::Newline::kKeep);
  stub_.Push(StubAnswer::Chat("ok"));
  ASSERT_FALSE(Post(*c));
  base::Json sent = stub_.Requests()[0].JsonBody();
  EXPECT_FALSE(sent.contains("stream"));
  // The model from RequestParams stays in the sent body although postJSONModels is called with
  // "m1" as the model.
  EXPECT_EQ(sent["model"], "override");
  EXPECT_EQ(sent["tool_choice"], "none");
  EXPECT_EQ(sent["temperature"], 0.2);
  {
    std::vector<std::string> want = {
        "[corvantix] requestParams key \"stream\" is not allowed — ignored (use BodyTransform)\n"};
    ASSERT_EQ(logs.lines().size(), 1u);
    // The trailing newline is trimmed from both sides, so the check is about the text alone.
    EXPECT_EQ(base::TrimSuffix(logs.lines()[0], "\n"), base::TrimSuffix(want[0], "\n"));
  }

  ClientOptions t;
  t.BodyTransform = [](base::Json body) {
    if (body.contains("drop")) return base::Json();  // null keeps the body
    body["extra"] = 1;
    return body;
  };
  auto tc = MakeClient(t);
  EXPECT_EQ(coreOf(*tc).finalizeBody({{"a", 1}}), (base::Json{{"a", 1}, {"extra", 1}}));
  EXPECT_EQ(coreOf(*tc).finalizeBody({{"drop", 1}}), (base::Json{{"drop", 1}}));

  ClientOptions pc;
  pc.Style = "openai";
  // Prompt caching is applied inside finalizeBody too, and it needs the style "openai" here for
  // the key to be added.
  pc.PromptCache = std::make_shared<corvantix::PromptCacheOptions>();
  pc.PromptCache->Key = "conv-1";
  EXPECT_EQ(coreOf(*MakeClient(pc)).finalizeBody({{"a", 1}})["prompt_cache_key"], "conv-1");
}

// The body holds its tools as plain JSON, which sorts keys, while the declarations keep the order
// they were written in. apply replaces the body's list with text encoded from the declarations, so
// type comes before function on the wire.
TEST_F(ProviderRequestTest, ToolsWireEncodesDeclarationsOnceInRecordOrder) {
  std::vector<base::OrderedJson> decls;
  base::OrderedJson d;
  d["type"] = "function";
  d["function"] = {{"name", "lookup"}, {"description", "find"}, {"parameters", {{"type", "object"}}}};
  decls.push_back(d);

  // Keeps the encoded declarations between calls, so later requests with the same tools can reuse
  // them.
  corvantix::toolsWire w;
  base::Json body = {{"model", "m1"}, {"tools", base::Json::array({base::Json(d)})}, {"tool_choice", "auto"}};
  w.apply(body, decls);
  std::string want =
      R"({"model":"m1","tool_choice":"auto","tools":[{"type":"function","function":{"name":"lookup","description":"find","parameters":{"type":"object"}}}]})";
  EXPECT_EQ(corvantix::encodeBody(body), want);
  ASSERT_NE(w.kept, nullptr);
  // Holding a reference keeps the first encoding alive, so a new one could not land on the same
  // address and pass the pointer comparison below.
  std::shared_ptr<const corvantix::toolDecls> first = w.kept;
  base::Json again = {{"model", "m1"}, {"tools", base::Json::array({base::Json(d)})}, {"tool_choice", "auto"}};
  w.apply(again, decls);
  EXPECT_EQ(w.kept, first);  // not encoded again
  EXPECT_EQ(corvantix::encodeBody(again), want);

  // The stub receives exactly those bytes, also for a fallback model.
  ClientOptions fo;
  fo.FallbackModels = {"m2"};
  // Without retries the 529 moves straight on to m2, which gives exactly one request for each
  // model.
  fo.Retries = -1;
  auto fc = MakeClient(fo);
  stub_.Push({StubAnswer::Error(529, "busy"), StubAnswer::Chat("ok")});
  std::string r, m;
  ASSERT_FALSE(coreOf(*fc).postJSONModels(base::Background(), Endpoint(), {}, body, "m1", &r, &m));
  auto reqs = stub_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Body, want);
  // Apart from the model's name both requests are byte for byte the same, so the encoded tools
  // survive the change of model.
  EXPECT_EQ(reqs[1].Body, base::ReplaceAll(want, R"("model":"m1")", R"("model":"m2")"));

  // Only a list equal to the run's declarations is swapped; a list of the
  // same length that differs (a cache marker on the last tool, a
  // transform's edit) goes out as it is.
  base::Json marked = base::Json(d);
  marked["cache_control"] = {{"type", "ephemeral"}};
  base::Json other = {{"type", "function"}, {"function", {{"name", "other"}}}};
  struct Case {
    const char* label;
    base::Json tools;  // the body's "tools"; null: no such key
    bool swapped;
  };
  std::vector<Case> cases = {
      {"unchanged", base::Json::array({base::Json(d)}), true},
      {"last tool marked", base::Json::array({marked}), false},
      {"replaced by another tool", base::Json::array({other}), false},
      {"longer list", base::Json::array({base::Json(d), base::Json(d)}), false},
      {"empty list", base::Json::array(), false},
      {"no tools", nullptr, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    // Each row gets a new object, so an encoding kept from an earlier row cannot influence the
    // outcome.
    corvantix::toolsWire fresh;
    base::Json b = {{"model", "m1"}, {"tool_choice", "auto"}};
    if (!k.tools.is_null()) b["tools"] = k.tools;
    base::Json before = b;
    fresh.apply(b, decls);
    if (k.swapped) {
      EXPECT_EQ(corvantix::encodeBody(b), want);
    } else {
      EXPECT_EQ(b, before);
      // A body that was not swapped is encoded just as the plain JSON encoder would do it, with
      // sorted keys in the tools too.
      EXPECT_EQ(corvantix::encodeBody(b), base::Marshal(before));
    }
  }

  // Declarations replaced in place (a BeforeLLM override) are encoded anew,
  // also when only their key order changed.
  base::OrderedJson reordered;
  reordered["function"] = d["function"];
  reordered["type"] = "function";
  // A copy with equal content, edited in place from here on. The vector and its length stay the
  // same, so neither can show that the declarations changed.
  std::vector<base::OrderedJson> same = decls;
  base::Json b3 = {{"tools", base::Json::array({base::Json(d)})}};
  w.apply(b3, same);
  same[0] = reordered;
  // As plain JSON this list equals the one before, because key order is lost there. Only a
  // comparison of the ordered records can tell that a new encoding is needed.
  b3 = {{"tools", base::Json::array({base::Json(reordered)})}};
  w.apply(b3, same);
  EXPECT_EQ(corvantix::encodeBody(b3),
            R"({"tools":[{"function":{"name":"lookup","description":"find","parameters":{"type":"object"}},"type":"function"}]})");
  // This time a nested value changes and the key order does not, and that must lead to a new
  // encoding as well.
  same[0]["function"]["description"] = "found";
  b3 = {{"tools", base::Json::array({base::Json(same[0])})}};
  w.apply(b3, same);
  EXPECT_EQ(corvantix::encodeBody(b3),
            R"({"tools":[{"function":{"name":"lookup","description":"found","parameters":{"type":"object"}},"type":"function"}]})");
}

}  // namespace
