// The model server stand-in, run as a real process from the copy this build
// stores (the same bytes the shop unpacks as "llama-server").
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "base/os/env.h"
#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "base/os/process.h"
#include "base/strings.h"
#include "shop/app/bundle.h"
#include "shop/app/cli.h"
#include "shop/app/eval.h"
#include "tests/common/temp_dir.h"

namespace shop::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string kRules = std::string(VENDARA_SOURCE_DIR) + "/tools/llama_server/shop-rules.json";

// The shop's ten tools as the model request declares them.
base::Json shopTools() {
  // `args` become the declared properties and `required` the ones a call must carry. A tool with
  // an empty `required`, such as order_status, may be called without its order_id.
  struct Row {
    const char* name;
    std::vector<std::string> args, required;
  };
  const Row rows[] = {
      {"faq", {"question"}, {"question"}},
      {"search_product", {"query"}, {"query"}},
      {"add_to_order", {"product", "quantity"}, {"product", "quantity"}},
      {"pick_slot", {"slot"}, {"slot"}},
      {"confirm_order", {"answer"}, {"answer"}},
      {"send_payment_qr", {"order_id"}, {}},
      {"order_status", {"order_id"}, {}},
      {"about_shop", {"topic"}, {"topic"}},
      {"none", {"reason"}, {"reason"}},
      {"find_customer", {"name"}, {"name"}},
  };
  base::Json out = base::Json::array();
  for (const Row& r : rows) {
    base::Json props = base::Json::object();
    // quantity is the one argument declared as an integer. The evaluation test below checks the
    // type of required arguments by that same name, so a second integer argument needs a change in
    // both places.
    for (const std::string& a : r.args) props[a] = {{"type", a == "quantity" ? "integer" : "string"}};
    out.push_back({{"type", "function"},
                   {"function",
                    {{"name", r.name},
                     {"description", std::string("tool ") + r.name},
                     {"parameters", {{"type", "object"}, {"properties", props}, {"required", r.required}}}}}});
  }
  return out;
}

// Only the named tools of the shop's ten.
base::Json someTools(const std::vector<std::string>& names) {
  // Starts as an explicit array, so that no names at all gives `[]` and not null. The result keeps
  // the order of shopTools(), not that of `names`, and a name that matches no tool is dropped
  // without an error.
  base::Json out = base::Json::array();
  for (const base::Json& t : shopTools()) {
    for (const std::string& n : names) {
      if (t["function"]["name"] == n) out.push_back(t);
    }
  }
  return out;
}

// A complete request with `user` as its last message. Tests change single fields of the returned
// object, such as tool_choice, or append further messages before sending it.
base::Json request(const std::string& user, const base::Json& tools) {
  return {{"model", "local"},
          {"messages", {{{"role", "system"}, {"content", "You are the assistant."}}, {{"role", "user"}, {"content", user}}}},
          {"tools", tools},
          {"tool_choice", "required"},
          {"temperature", 0},
          {"max_tokens", 120}};
}

// The stored stand-in, unpacked once for this test program.
std::string stubPath() {
  // The lambda runs on the first call only, and its result is kept for the whole program. That
  // holds for a failure too: an absent or unextractable executable gives an empty path on every
  // later call.
  static const std::string path = [] {
    // Static because the executable must outlive this lambda; a plain local would remove the
    // folder, and the program in it, on return.
    static const vendara_test::TempDir folder("llama_stub_test_bin_");  // removed at exit
    const std::string bin = folder.str();
    auto stored = storedExecutables().find("llama-server");
    if (stored == storedExecutables().end()) return std::string();
    base::Result<std::string> p = extract(bin, "llama-server", stored->second);
    return p.ok() ? *p : std::string();
  }();
  return path;
}

// A running stand-in on a port of its own.
class Stub {
 public:
  // Starts it with the rules file and `extra` arguments; `env` entries are
  // added to its environment.
  static std::unique_ptr<Stub> Start(std::vector<std::string> extra = {}, std::vector<std::string> env = {},
                                     std::string* failure = nullptr) {
    // Starts the process, then reads its stderr until it announces the port it listens on. A
    // returned stub therefore already accepts connections, though /health may still answer 503 if
    // a script says so.
    base::ProcessOptions o;
    o.Argv = {stubPath(), "-m", kRules, "--host", "127.0.0.1", "--port", "0", "--jinja", "-c", "4096"};
    o.Argv.insert(o.Argv.end(), extra.begin(), extra.end());
    o.Env = std::move(env);
    o.Stderr = base::Stdio::kPipe;
    base::Result<std::unique_ptr<base::Process>> p = base::Process::Start(o);
    if (!p.ok()) {
      if (failure) *failure = p.error().message();
      return nullptr;
    }
    // The constructor is private, which std::make_unique cannot reach, hence the plain `new`.
    auto stub = std::unique_ptr<Stub>(new Stub());
    stub->proc_ = std::move(*p);
    base::LineReader lines(stub->proc_->Stderr(), 4096);
    std::string line, all;
    int port = 0;
    // Ends at the announcement or when stderr closes, as it does when the process exits early.
    // Everything read on the way is kept for the failure text.
    while (lines.Next(&line)) {
      all += line + "\n";
      if (RE2::PartialMatch(line, R"(server is listening on http://127\.0\.0\.1:(\d+))", &port)) break;
    }
    // Still 0 means stderr ended without an announcement. The failure text is then what the
    // process printed, followed by how it exited.
    if (port == 0) {
      if (failure) *failure = all + stub->proc_->Wait().message();
      return nullptr;
    }
    stub->url_ = "http://127.0.0.1:" + std::to_string(port);
    return stub;
  }

  const std::string& url() const { return url_; }

  // Only a failed exchange counts as a test failure here. A status such as 503 comes back as an
  // ordinary response, which the health tests depend on. After a failed exchange the caller gets a
  // default response and goes on.
  base::HttpResponse get(const std::string& path) {
    base::HttpRequest req;
    req.URL = url_ + path;
    base::Result<base::HttpResponse> r = http_.Do(base::Context(), req);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : base::HttpResponse{};
  }

  // Takes the body as raw text, not as Json, so that tests can also send something that is not
  // valid JSON.
  base::HttpResponse post(const std::string& body) {
    base::HttpRequest req;
    req.Method = "POST";
    req.URL = url_ + "/v1/chat/completions";
    req.Headers.Set("Content-Type", "application/json");
    req.Body = body;
    base::Result<base::HttpResponse> r = http_.Do(base::Context(), req);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : base::HttpResponse{};
  }

  // Checks the status and decodes the body; a body that does not parse becomes a null Json. The
  // checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  base::Json chat(const base::Json& body, int want_status = 200) {
    base::HttpResponse r = post(base::Marshal(body));
    EXPECT_EQ(r.Status, want_status) << r.Body;
    return base::Parse(r.Body).value_or(base::Json());
  }

 private:
  Stub() = default;
  std::unique_ptr<base::Process> proc_;
  std::string url_;
  base::HttpClient http_;
};

// The executed calls of an answer: name and arguments decoded from their text.
std::vector<std::pair<std::string, base::Json>> callsOf(const base::Json& answer) {
  // An empty result means the answer carried no tool calls, which is how the tests recognise a
  // text answer. Calls keep the order they have in the answer.
  std::vector<std::pair<std::string, base::Json>> out;
  // The answer must hold choices[0].message: indexing a const Json does not add what is absent. An
  // error body has no place here.
  const base::Json& msg = answer["choices"][0]["message"];
  if (!msg.contains("tool_calls")) return out;
  for (const base::Json& c : msg["tool_calls"]) {
    // Arguments arrive as a string holding JSON, so they need a second parse. Text that does not
    // parse gives null arguments, which then fail the caller's comparison.
    out.emplace_back(c["function"]["name"].get<std::string>(),
                     base::Parse(c["function"]["arguments"].get<std::string>()).value_or(base::Json()));
  }
  return out;
}

// Gives a string without the quotes dump() would add, so honey stays `honey`, while the number 2
// becomes `2`. Strings and numbers can then go through the same substring check.
std::string plain(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

class LlamaStubTest : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp_;  // the folder, removed after every other member
  static void SetUpTestSuite() {
    std::string failure;
    // Held as a raw pointer for the life of the suite; TearDownTestSuite deletes it.
    shared_ = Stub::Start({}, {}, &failure).release();
    ASSERT_NE(shared_, nullptr) << failure;
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(shared_, nullptr);
    dir_ = tmp_.path();
  }

  std::string writeScript(const base::Json& script) {
    std::string p = (dir_ / "script.json").string();
    EXPECT_FALSE(base::Env::Default()->WriteFile(p, base::Marshal(script)));
    return p;
  }

  static Stub* shared_;
  fs::path dir_;
};
Stub* LlamaStubTest::shared_ = nullptr;

TEST_F(LlamaStubTest, HealthAnswersOkWhenReady) {
  base::HttpResponse r = shared_->get("/health");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(base::Parse(r.Body).value_or(base::Json()), (base::Json{{"status", "ok"}}));
}

// The customer messages the tool-choice evaluation scores: the rules must
// pick the expected tool and arguments for every one of them.
TEST_F(LlamaStubTest, PicksTheExpectedToolForTheEvaluationMessages) {
  // The cases come from the shop's own evaluation, so a message added there is tested here too,
  // and the rules file may need a rule for it.
  for (const shop::app::evalCase& c : shop::app::evalCases()) {
    SCOPED_TRACE(c.msg);
    base::Json answer = shared_->chat(request(c.msg, shopTools()));
    auto calls = callsOf(answer);
    // Fatal, because calls[0] is read right below.
    ASSERT_FALSE(calls.empty()) << answer.dump();
    EXPECT_EQ(calls[0].first, c.tool);
    for (const auto& [k, want] : c.args) {
      ASSERT_TRUE(calls[0].second.contains(k)) << calls[0].second.dump();
      // Only the answer is lowered, so the expected text must be written in lower case. It is a
      // substring check: `honey` would accept `Raw Honey`.
      EXPECT_THAT(base::ToLowerAscii(plain(calls[0].second[k])), HasSubstr(want));
    }
    // Every required argument is present and typed as declared.
    for (const base::Json& t : shopTools()) {
      if (t["function"]["name"] != calls[0].first) continue;
      for (const base::Json& r : t["function"]["parameters"]["required"]) {
        ASSERT_TRUE(calls[0].second.contains(r.get<std::string>())) << r;
        // Works in both directions: quantity must be a JSON integer, not the text "2", and no
        // other required argument may be one.
        EXPECT_EQ(calls[0].second[r.get<std::string>()].is_number_integer(), r == "quantity");
      }
    }
  }
}

TEST_F(LlamaStubTest, AnswersInTheChatCompletionForm) {
  base::Json a = shared_->chat(request("has order 1042 shipped?", shopTools()));
  EXPECT_EQ(a["object"], "chat.completion");
  EXPECT_EQ(a["model"], "local");
  const base::Json& choice = a["choices"][0];
  EXPECT_EQ(choice["finish_reason"], "tool_calls");
  EXPECT_EQ(choice["message"]["role"], "assistant");
  EXPECT_TRUE(choice["message"]["content"].is_null());
  const base::Json& call = choice["message"]["tool_calls"][0];
  EXPECT_EQ(call["type"], "function");
  EXPECT_TRUE(call["id"].is_string());
  // Fatal, since get<std::string>() below would throw on an object.
  ASSERT_TRUE(call["function"]["arguments"].is_string()) << "arguments travel as a JSON text";
  // The order number stays a string, as its declaration says, although it is all digits.
  EXPECT_EQ(base::Parse(call["function"]["arguments"].get<std::string>()).value_or(base::Json()),
            (base::Json{{"order_id", "1042"}}));
  const base::Json& usage = a["usage"];
  ASSERT_TRUE(usage["prompt_tokens"].is_number_integer());
  EXPECT_GT(usage["prompt_tokens"].get<int>(), 0);
  EXPECT_GT(usage["completion_tokens"].get<int>(), 0);
  EXPECT_EQ(usage["total_tokens"].get<int>(), usage["prompt_tokens"].get<int>() + usage["completion_tokens"].get<int>());

  // Content given as a list of parts; the last user message counts.
  base::Json req = request("tell me a joke", shopTools());
  req["messages"].push_back({{"role", "assistant"}, {"content", "..."}});
  // The braces make content a list holding one text part. The earlier user message asks for a
  // joke, so search_product shows that the later one was used.
  req["messages"].push_back({{"role", "user"}, {"content", {{{"type", "text"}, {"text", "do you have honey?"}}}}});
  auto calls = callsOf(shared_->chat(req));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "search_product");
}

TEST_F(LlamaStubTest, ChoosesOnlyAmongTheOfferedTools) {
  struct Case {
    const char* message;
    std::vector<std::string> offered;
    std::string want;  // "" = a text answer
  };
  const Case cases[] = {
      {"add 2 honey", {"search_product", "faq"}, "search_product"},  // add_to_order is not offered
      {"hello", {"search_product", "faq"}, ""},                       // nothing fits and no none tool
      {"hello", {"search_product", "none"}, "none"},
      {"what is the weather today", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    base::Json a = shared_->chat(request(c.message, someTools(c.offered)));
    auto calls = callsOf(a);
    // request() sends tool_choice "required" in these cases too. A text answer with finish_reason
    // "stop" is still expected when none of the offered tools fits.
    if (c.want.empty()) {
      EXPECT_TRUE(calls.empty());
      EXPECT_EQ(a["choices"][0]["finish_reason"], "stop");
      EXPECT_TRUE(a["choices"][0]["message"]["content"].is_string());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].first, c.want);
    }
  }
  // With only the search tool offered, the amount is left out of the query: `add 2 honey` becomes
  // `honey`.
  auto calls = callsOf(shared_->chat(request("add 2 honey", someTools({"search_product"}))));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second, (base::Json{{"query", "honey"}}));
}

TEST_F(LlamaStubTest, ToolChoiceNoneAndNamedFunction) {
  base::Json req = request("add 2 honey", shopTools());
  // The message would otherwise lead to an order, so an empty list shows that "none" wins over the
  // rules.
  req["tool_choice"] = "none";
  EXPECT_TRUE(callsOf(shared_->chat(req)).empty());
  // Naming a function forces it even though the message reads like an order. With no question to
  // pick out, the whole message becomes the argument.
  req["tool_choice"] = {{"type", "function"}, {"function", {{"name", "faq"}}}};
  auto calls = callsOf(shared_->chat(req));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "faq");
  EXPECT_EQ(calls[0].second, (base::Json{{"question", "add 2 honey"}}));
}

TEST_F(LlamaStubTest, SeveralItemsInOneMessageGiveOneCallEach) {
  auto calls = callsOf(shared_->chat(request("add 2 honey, 1 coconut oil and three herbal tea", shopTools())));
  // The message is split at the comma and at `and`, giving calls in message order. The number word
  // `three` becomes 3, and `coconut oil` stays one product.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].second, (base::Json{{"product", "honey"}, {"quantity", 2}}));
  EXPECT_EQ(calls[1].second, (base::Json{{"product", "coconut oil"}, {"quantity", 1}}));
  EXPECT_EQ(calls[2].second, (base::Json{{"product", "herbal tea"}, {"quantity", 3}}));
  for (const auto& c : calls) EXPECT_EQ(c.first, "add_to_order");
}

TEST_F(LlamaStubTest, BadRequestsGetAnErrorBody) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"not json", "not a JSON object"},
      {"{}", "'messages' is required"},
      {R"({"messages":[{"role":"user","content":"hi"}],"stream":true})", "streaming"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    base::HttpResponse r = shared_->post(c.body);
    EXPECT_EQ(r.Status, 400);
    base::Json j = base::Parse(r.Body).value_or(base::Json());
    // `j` is not const, so an absent error or message becomes null, and the check fails with a
    // readable text instead of ending the program.
    EXPECT_THAT(plain(j["error"]["message"]), HasSubstr(c.message));
  }
}

TEST_F(LlamaStubTest, HealthDelayAnswers503UntilLoaded) {
  std::string script = writeScript({{"health_delay_ms", 400}});
  std::string failure;
  // The script's path goes in through the environment here; other tests use --stub-script, so both
  // ways are covered.
  auto stub = Stub::Start({}, {"VENDARA_LLAMA_STUB=" + script}, &failure);
  ASSERT_NE(stub, nullptr) << failure;
  auto start = std::chrono::steady_clock::now();
  base::HttpResponse first = stub->get("/health");
  EXPECT_EQ(first.Status, 503);
  EXPECT_THAT(first.Body, HasSubstr("Loading model"));
  EXPECT_EQ(stub->post(base::Marshal(request("hello", shopTools()))).Status, 503) << "no answers while loading";
  int polls = 0;
  while (stub->get("/health").Status != 200) {
    // Gives up at the 200th answer that is not 200, after about 4 seconds of sleeping, ten times
    // the scripted delay.
    ASSERT_LT(++polls, 200) << "never became healthy";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the health wait polls by contract
  }
  // The clock starts only after Start() has returned, when part of the 400 ms may already be gone.
  // The bound of 300 ms leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(callsOf(stub->chat(request("hello", shopTools())))[0].first, "about_shop");
}

TEST_F(LlamaStubTest, NeverHealthyAndScriptedFailures) {
  std::string script = writeScript({{"never_healthy", true}});
  auto sick = Stub::Start({"--stub-script", script});
  ASSERT_NE(sick, nullptr);
  EXPECT_EQ(sick->get("/health").Status, 503);

  // Overwrites the script of `sick`, which is already up and has answered. Scripts are read at
  // start, as the start failure test shows with an absent one.
  script = writeScript({{"fail_requests", 2}, {"fail_status", 502}});
  auto flaky = Stub::Start({"--stub-script", script});
  ASSERT_NE(flaky, nullptr);
  // The health check does not use up a scripted failure; only the posts below are counted.
  EXPECT_EQ(flaky->get("/health").Status, 200);
  std::string body = base::Marshal(request("hello", shopTools()));
  // Declarators in one declaration are evaluated from left to right, so these are the first,
  // second and third post. With fail_requests at 2, the third is the first to succeed.
  base::HttpResponse r1 = flaky->post(body), r2 = flaky->post(body), r3 = flaky->post(body);
  EXPECT_EQ(r1.Status, 502);
  EXPECT_THAT(r1.Body, HasSubstr("scripted failure 1 of 2"));
  EXPECT_EQ(r2.Status, 502);
  EXPECT_EQ(r3.Status, 200);
}

TEST_F(LlamaStubTest, ScriptedTextAndCallAnswers) {
  // The message would give a tool call by the rules, so the text answer shows that the script goes
  // before them.
  auto texty = Stub::Start({"--stub-script", writeScript({{"answer", "text"}, {"text", "Hello there!"}})});
  ASSERT_NE(texty, nullptr);
  base::Json a = texty->chat(request("add 2 honey", shopTools()));
  EXPECT_EQ(a["choices"][0]["message"]["content"], "Hello there!");
  EXPECT_EQ(a["choices"][0]["finish_reason"], "stop");
  EXPECT_FALSE(a["choices"][0]["message"].contains("tool_calls"));

  // The script gives arguments as objects, while the answer carries them as text. callsOf()
  // decodes that text, so both can be compared as Json.
  base::Json calls = base::Json::array({{{"name", "search_product"}, {"arguments", {{"query", "honey"}}}},
                                        {{"name", "add_to_order"}, {"arguments", {{"product", "tea"}, {"quantity", 2}}}}});
  auto two = Stub::Start({"--stub-script", writeScript({{"calls", calls}})});
  ASSERT_NE(two, nullptr);
  auto got = callsOf(two->chat(request("whatever", shopTools())));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<std::string, base::Json>{"search_product", {{"query", "honey"}}}));
  EXPECT_EQ(got[1], (std::pair<std::string, base::Json>{"add_to_order", {{"product", "tea"}, {"quantity", 2}}}));
}

TEST_F(LlamaStubTest, RequestLogHoldsEveryBodyInOrder) {
  std::string log = (dir_ / "requests.jsonl").string();
  auto stub = Stub::Start({}, {"VENDARA_LLAMA_STUB=" + writeScript({{"request_log", log}, {"fail_requests", 1}})});
  ASSERT_NE(stub, nullptr);
  base::Json first = request("hello", shopTools()), second = request("add 2 honey", someTools({"add_to_order"}));
  stub->post(base::Marshal(first));  // fails, still logged
  stub->chat(second);
  base::Result<std::string> text = base::Env::Default()->ReadFile(log);
  ASSERT_TRUE(text.ok());
  std::vector<std::string> lines = base::Split(*text, "\n");
  ASSERT_EQ(lines.size(), 3u) << *text;  // two lines and the empty piece after the last line end
  // Compared as parsed Json, so the check does not depend on key order or spacing in the log.
  EXPECT_EQ(base::Parse(lines[0]).value_or(base::Json()), first);
  EXPECT_EQ(base::Parse(lines[1]).value_or(base::Json()), second);
  EXPECT_EQ(lines[2], "");
}

TEST_F(LlamaStubTest, StartFailuresExitNonZeroWithAMessage) {
  std::string bad_rules = (dir_ / "bad.gguf").string();
  ASSERT_FALSE(base::Env::Default()->WriteFile(bad_rules, "GGUF\x03binary"));
  // Valid JSON with the right format line, so loading gets as far as compiling the pattern. The
  // message counts rules from 1.
  std::string bad_pattern = (dir_ / "pattern.gguf").string();
  ASSERT_FALSE(base::Env::Default()->WriteFile(
      bad_pattern, R"({"format":"vendara-rules 1","rules":[{"tool":"faq","patterns":["(unclosed"]}]})"));
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string message;
  };
  const Case cases[] = {
      {{"-m", (dir_ / "missing.gguf").string()}, {}, "failed to load model"},
      {{"-m", bad_rules}, {}, "failed to load model"},
      {{"-m", bad_pattern}, {}, "rule 1: bad pattern"},
      {{}, {}, "no model file given"},
      {{"-m", kRules, "--port", "99999"}, {}, "invalid port"},
      {{"-m", kRules}, {"VENDARA_LLAMA_STUB=" + (dir_ / "nope.json").string()}, "stub script"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    base::ProcessOptions o;
    o.Argv = {stubPath()};
    o.Argv.insert(o.Argv.end(), c.argv.begin(), c.argv.end());
    o.Argv.insert(o.Argv.end(), {"--host", "127.0.0.1", "--port", "0"});
    // Takes the four common arguments off again, so that a later `--port 0` does not follow the
    // bad port. Here 1 + 4 + 4 arguments shrink to 5. The case is found by its message text, so a
    // change to that text must be made here too.
    if (c.message == "invalid port") o.Argv.resize(o.Argv.size() - 4);
    o.Env = c.env;
    // Puts stderr into Output, where the message is looked for.
    o.MergeStderr = true;
    o.Timeout = std::chrono::seconds(10);
    base::RunResult r = base::Run(o);
    EXPECT_EQ(r.Err.message(), "exit status 1");
    EXPECT_THAT(r.Output, HasSubstr(c.message));
  }
}

// The shop asks for /health right after starting the server. The port is
// bound before the rules are read, so that first request waits in the
// listen queue and is answered once the rules are in, instead of being
// refused. The rules come through a pipe the test holds: when the test's
// open of its writing end returns, the stand-in is reading them.
TEST_F(LlamaStubTest, ThePortIsBoundBeforeTheRulesAreReadAndAnEarlyHealthCheckIsAnswered) {
  base::Result<int> port = [] {
    base::Router r;
    base::HttpServer s(r);
    return s.Bind("127.0.0.1", 0);
  }();
  ASSERT_TRUE(port.ok());
  std::string fifo = (dir_ / "rules.gguf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  base::ProcessOptions o;
  o.Argv = {stubPath(), "-m", fifo, "--host", "127.0.0.1", "--port", std::to_string(*port), "--log-disable"};
  base::Result<std::unique_ptr<base::Process>> p = base::Process::Start(o);
  ASSERT_TRUE(p.ok()) << p.error().message();

  int w = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // returns once the stand-in opened it
  ASSERT_GE(w, 0);
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(*port));
  EXPECT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "refused: not bound yet";
  // `Connection: close` makes the server end the connection after its answer; ReadAll below reads
  // until then.
  const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(::write(sock, req.data(), req.size()), static_cast<ssize_t>(req.size()));

  base::Result<std::string> rules = base::Env::Default()->ReadFile(kRules);
  ASSERT_TRUE(rules.ok());
  EXPECT_EQ(::write(w, rules->data(), rules->size()), static_cast<ssize_t>(rules->size()));
  ::close(w);
  base::Result<std::string> answer = base::ReadAll(sock, 1 << 16);
  ::close(sock);
  ASSERT_TRUE(answer.ok());
  EXPECT_THAT(*answer, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(*answer, HasSubstr(R"({"status":"ok"})"));
}

// Exactly the command line the shop uses, with unknown flags of the real
// server tolerated, on the default model file a fresh build provides.
TEST_F(LlamaStubTest, TheShopsCommandLineOnTheDefaultModelFile) {
  std::string model = findFile("models/qwen35-0.8b-q4km.gguf");
  ASSERT_TRUE(fs::exists(model)) << model;
  // A free port, as the shop picks one.
  base::Result<int> port = [] {
    base::Router r;
    base::HttpServer s(r);
    base::Result<int> p = s.Bind("127.0.0.1", 0);
    return p;
  }();
  ASSERT_TRUE(port.ok());
  base::ProcessOptions o;
  // The trailing flags include one with a value and one without, so skipping unknown flags must
  // work for both shapes.
  o.Argv = {stubPath(), "-m", model, "--host", "127.0.0.1", "--port", std::to_string(*port), "--jinja",
            "-c", "4096", "--log-disable", "--n-gpu-layers", "99", "--flash-attn"};
  // Piped to check at the end that nothing was printed. The port is already known, so no
  // announcement is needed.
  o.Stderr = base::Stdio::kPipe;
  base::Result<std::unique_ptr<base::Process>> p = base::Process::Start(o);
  ASSERT_TRUE(p.ok()) << p.error().message();
  base::HttpClient http;
  base::HttpRequest req;
  req.URL = "http://127.0.0.1:" + std::to_string(*port) + "/health";
  int status = 0;
  // Sleeps only when the request itself fails, as it does while the port is not bound yet. Status
  // stays 0 if no answer ever comes, about 3 seconds of sleeping at most.
  for (int i = 0; i < 300 && status != 200; i++) {
    base::Result<base::HttpResponse> r = http.Do(base::Context(), req);
    if (r.ok()) status = r->Status;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Not fatal, so the process is killed and reaped below even when this fails.
  EXPECT_EQ(status, 200);
  (*p)->Kill();
  (void)(*p)->Wait();  // reaping only
  // Read after the process has ended: what it wrote stays in the pipe, and the closed writing end
  // lets the read finish.
  base::Result<std::string> err = base::ReadAll((*p)->Stderr(), 1 << 16);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(*err, "") << "--log-disable keeps it quiet";
}

}  // namespace
}  // namespace shop::app
