// The model brain: the model server started as a real child process (the
// stored stand-in), its health wait, and the requests the brain sends.
#include "shop/app/llm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "base/os/env.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "shop/app/bundle.h"
#include "corvantix/toolkit/create_toolkit.h"
#include "corvantix/tool.h"
#include "shop/store/db.h"
#include "shop/bot/model_turn.h"
#include "tests/common/vendara_proc.h"
#include "tests/shop/store/test_store.h"

namespace shop::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// The tests hand this file to StartLlama where a model file would go. It exists on disk, so the
// missing-model error cannot arise, and no real weights are needed.
const std::string kRules = std::string(VENDARA_SOURCE_DIR) + "/tools/llama_server/shop-rules.json";

// A private folder per test; the stored copies unpack into its bin folder.
class Brain : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp;  // the folder, removed after every other member
  void SetUp() override {
    // The variable set next belongs to the whole process, not to the fixture, so every Brain test
    // points it at its own folder before any server is started.
    dir = tmp.path();
    ::setenv("VENDARA_BIN_DIR", (dir / "bin").c_str(), 1);
  }

  // A stub script file; its path as the environment entry the stand-in reads.
  std::string script(const base::Json& j) {
    // The name is fixed, so a second call within one test would overwrite the first script.
    std::string p = dir / "script.json";
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before its path reaches a child process.
    std::ofstream(p) << base::Marshal(j);
    return "VENDARA_LLAMA_STUB=" + p;
  }

  // Reads one JSON document per line. A line that does not parse still adds a default value, so
  // the size counts the lines written; a log that was never created gives an empty vector.
  std::vector<base::Json> requestLog() {
    std::vector<base::Json> out;
    std::ifstream f(dir / "requests.jsonl");
    std::string line;
    while (std::getline(f, line)) out.push_back(base::Parse(line).value_or(base::Json()));
    return out;
  }

  std::string write(const std::string& name, const std::string& text, fs::perms mode = fs::perms::owner_all) {
    std::string p = dir / name;
    std::ofstream(p) << text;
    fs::permissions(p, mode);
    return p;
  }

  fs::path dir;
};

using vendara_test::portAnswers;

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// SIGKILL leaves the shop no chance to stop its model server; the server
// still ends with it. Each child is watched through a pidfd, which turns
// readable when the process ends, whoever its parent is by then.
TEST(ModelServerLifetime, EndsWhenTheShopIsKilled) {
  vendara_test::TempDir dir;
  fs::create_directories(dir.path() / "shop");
  ASSERT_TRUE(fs::exists(vendara_test::buildDir() + "/vendara")) << "build the program first";
  // Port 0 lets the kernel pick a free port, and the database, bin and config folders all lie
  // under the temporary folder, so the run depends on nothing in the user's home.
  vendara_test::Vendara v({"serve", "--addr", "127.0.0.1:0", "--db", dir.str("shop/vendara.db")},
                          {"VENDARA_BIN_DIR=" + dir.str("bin"), "XDG_CONFIG_HOME=" + dir.str("cfg"),
                           "HOME=" + dir.str(), "VENDARA_MODELS="},
                          dir.str());
  ASSERT_TRUE(v.proc) << v.startError;
  ASSERT_TRUE(v.waitErr("Vendara AI is running")) << v.Err();
  ASSERT_EQ(v.Err().find("model:"), std::string::npos) << v.Err();
  // The children are listed while the shop is still alive. Once it is dead they get another
  // parent, and a search by the shop's pid would no longer find them.
  std::vector<pid_t> kids = vendara_test::childrenOf(v.proc->Pid());
  ASSERT_FALSE(kids.empty()) << "the model server runs as a child";
  std::vector<int> pidfds;
  for (pid_t k : kids) {
    // Opened before the kill, the descriptor stays tied to this very process, so a later process
    // that reuses the pid number cannot be mistaken for it.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, k, 0));
    ASSERT_GE(fd, 0) << k;
    pidfds.push_back(fd);
  }

  ::kill(v.proc->Pid(), SIGKILL);
  // The shop ended by a signal and has no exit status of its own; the helper reports that as -1.
  EXPECT_EQ(v.exitCode(), -1);
  for (size_t i = 0; i < pidfds.size(); i++) {
    pollfd pfd{pidfds[i], POLLIN, 0};
    // poll returns 1 once the process has ended and 0 when ten seconds pass without that, so a
    // timeout counts as a server that lived on.
    bool ended = ::poll(&pfd, 1, 10'000) == 1;
    EXPECT_TRUE(ended) << "model server " << kids[i] << " outlived the shop";
    // Cleans up after a failed check, so that a surviving server does not stay behind on the
    // machine once the test is over.
    if (!ended) syscall(SYS_pidfd_send_signal, pidfds[i], SIGKILL, nullptr, 0);
    ::close(pidfds[i]);
  }
}

TEST_F(Brain, TheBrainAnswersWithTheShopToolTheStandInPicks) {
  LlamaOptions o;
  o.Env = {script({{"request_log", (dir / "requests.jsonl").string()}})};
  auto l = StartLlama("", kRules, o);
  ASSERT_TRUE(l.ok()) << l.error().message();
  EXPECT_THAT((*l)->URL, testing::MatchesRegex(R"(http://127\.0\.0\.1:[0-9]+)"));

  // The surplus slashes are deliberate: the request must still reach the server's chat path, so
  // NewBrain has to cope with a base URL that ends in them.
  auto brain = NewBrain((*l)->URL + "//", "");
  auto recorder = corvantix::CreateToolkit(base::Background(), [] {
    corvantix::ToolkitOptions t;
    t.Builtins = base::Json(false);
    return t;
  }());
  ASSERT_TRUE(recorder.ok());
  // The handlers registered below hold a reference to this vector, so it has to stay alive until
  // Run has returned.
  std::vector<std::string> ran;
  for (const auto& row : shop::shopTools()) {
    std::string name(row.Name);
    (*recorder)->Register(corvantix::NativeTool(name, std::string(row.Description), shop::toolSchema(row),
                                                [&ran, name](base::Context, const base::Json& a) -> base::Result<std::string> {
                                                  // callString renders a call as name(argument=value),
                                                  // for example search_product(query=honey), so a
                                                  // single string checks both the tool and its
                                                  // arguments.
                                                  ran.push_back(shop::callString(name, a));
                                                  return std::string("ok");
                                                }));
  }
  auto [res, err] = brain->Run(base::Background(), "do you have honey?", recorder->get());
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(res.ToolCalls.size(), 1u);
  // The call is checked twice: here as Run reports it, and below through ran, which shows that the
  // registered handler was really executed.
  EXPECT_EQ(res.ToolCalls[0].Name, "search_product");
  EXPECT_EQ(shop::stringArgs(res.ToolCalls[0].Args)["query"], "honey");
  EXPECT_THAT(ran, testing::ElementsAre("search_product(query=honey)"));

  // What the server received: the fixed declaration (not the toolkit's own
  // schemas) and the fixed parameters; the log holds the body re-encoded
  // with sorted keys, so it is compared in that form.
  std::vector<base::Json> log = requestLog();
  ASSERT_EQ(log.size(), 1u);  // one turn: no second request after the calls
  const base::Json& body = log[0];
  // Parsing the declaration into a base::Json and encoding it again sorts its keys, which brings
  // it to the same form as the logged body.
  EXPECT_EQ(base::Marshal(body["tools"]), base::Marshal(base::Parse(toolsDeclaration()).value()));
  EXPECT_EQ(body["tool_choice"], "required");
  // Comparing the encoded text is stricter than comparing numbers: 0.0 would equal 0 as a number
  // but not as text.
  EXPECT_EQ(base::Marshal(body["temperature"]), "0");
  EXPECT_EQ(base::Marshal(body["max_tokens"]), "120");
  EXPECT_EQ(base::Marshal(body["chat_template_kwargs"]), R"({"enable_thinking":false})");
  EXPECT_EQ(body["model"], "local");
  // Just the system prompt and the customer's message are sent. The empty shop context adds
  // nothing to the prompt, which therefore equals kSystemPrompt exactly.
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["content"], kSystemPrompt);
  EXPECT_EQ(body["messages"][1]["content"], "do you have honey?");
  (*l)->Stop();
  // The port is tried right after Stop returns, so Stop has to have ended the listener by then and
  // not merely asked it to end.
  EXPECT_FALSE(portAnswers(portOf((*l)->URL)));
  (*l)->Stop();  // a second stop is harmless
}

// A listener of our own sees the request bytes exactly as sent.
TEST(BrainWire, RequestCarriesTheDeclarationByteForByteWithFixedParameters) {
  // The handler runs on a thread of the server while the test body waits in Run, so the three
  // captured strings are written and read under this lock.
  std::mutex mu;
  std::string gotBody, gotAuth, gotPath;
  base::Router r;
  ASSERT_FALSE(r.Handle("POST /v1/chat/completions", [&](base::Request& req, base::Response& res) {
    std::lock_guard<std::mutex> hold(mu);
    gotBody = req.Body().value_or("");
    gotAuth = req.Header("Authorization");
    gotPath = "/v1/chat/completions";
    // A plain text answer without tool calls, which is why Run can be given a null toolkit below
    // and its result is just the text "hi".
    res.Json(200, base::Json::parse(R"({"choices":[{"index":0,"finish_reason":"stop",
        "message":{"role":"assistant","content":"hi"}}],"model":"local"})"));
  }));
  base::HttpServer srv(r);
  base::Result<int> port = srv.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.ok()) << port.error().message();

  auto brain = NewBrain("http://127.0.0.1:" + std::to_string(*port) + "///", "Raw honey and oils.");
  auto [res, err] = brain->Run(base::Background(), "hello", nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res.Text, "hi");
  // The server is stopped before the captured strings are examined, so no later request can
  // replace them.
  srv.Stop();

  std::lock_guard<std::mutex> hold(mu);
  EXPECT_EQ(gotAuth, "Bearer local");
  // Two tools written out by hand: one with an integer argument and one
  // without required arguments.
  const std::string addToOrder =
      R"({"type":"function","function":{"name":"add_to_order","description":"Add a product and quantity to the order when the customer wants to buy, e.g. 1 coconut oil please.","parameters":{"type":"object","properties":{"product":{"type":"string"},"quantity":{"type":"integer"}},"required":["product","quantity"]}}})";
  const std::string sendQR =
      R"({"type":"function","function":{"name":"send_payment_qr","description":"Send the payment QR code so the customer can pay.","parameters":{"type":"object","properties":{"order_id":{"type":"string"}},"required":[]}}})";
  EXPECT_THAT(toolsDeclaration(), HasSubstr(addToOrder));
  EXPECT_THAT(toolsDeclaration(), HasSubstr(sendQR));
  EXPECT_THAT(toolsDeclaration(), StartsWith(R"([{"type":"function","function":{"name":"faq",)"));
  // The raw body is searched, so the key order of the declaration must survive the encoding. A
  // sorted encoding would put "function" before "type" and "description" before "name", and this
  // match would fail.
  EXPECT_THAT(gotBody, HasSubstr("\"tools\":" + toolsDeclaration()));
  EXPECT_THAT(gotBody, HasSubstr(R"("chat_template_kwargs":{"enable_thinking":false})"));
  EXPECT_THAT(gotBody, HasSubstr(R"("max_tokens":120)"));
  EXPECT_THAT(gotBody, HasSubstr(R"("temperature":0)"));
  EXPECT_THAT(gotBody, HasSubstr(R"("tool_choice":"required")"));
  EXPECT_THAT(gotBody, HasSubstr(R"("model":"local")"));
  // JsonQuote applies the JSON escapes, so the line break before "Shop context" is looked for in
  // the form it has inside the body.
  EXPECT_THAT(gotBody, HasSubstr(base::JsonQuote(std::string(kSystemPrompt) + "\nShop context: Raw honey and oils.")));
  base::Result<base::Json> parsed = base::Parse(gotBody);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)["tools"].size(), 10u);
}

TEST(BrainWire, ClientOptions) {
  struct Case {
    std::string base, context, wantURL, wantPrompt;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5000", "", "http://127.0.0.1:5000/v1", kSystemPrompt},
      {"http://127.0.0.1:5000///", "", "http://127.0.0.1:5000/v1", kSystemPrompt},
      {"http://h/", "Fresh bread.", "http://h/v1", std::string(kSystemPrompt) + "\nShop context: Fresh bread."},
  };
  // However many slashes end the base, exactly one stands before v1, and the context line appears
  // in the prompt only when there is a context. The remaining options are the same for every row.
  for (const Case& c : cases) {
    corvantix::ClientOptions o = brainOptions(c.base, c.context);
    EXPECT_EQ(o.BaseURL, c.wantURL);
    EXPECT_EQ(o.SystemPrompt, c.wantPrompt);
    EXPECT_EQ(o.Style, "openai");
    EXPECT_EQ(o.Model, "local");
    EXPECT_EQ(o.APIKey, "local");
    EXPECT_EQ(o.MaxTurns, 1);
    EXPECT_EQ(o.MaxToolConcurrency, 1);
    EXPECT_EQ(o.Retries, 0);
    EXPECT_EQ(o.TimeoutMs, 0);
    // Marshal writes the keys in sorted order, so the expected text must list them alphabetically
    // whatever order they were set in.
    EXPECT_EQ(base::Marshal(o.RequestParams),
              R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":120,"temperature":0,"tool_choice":"required"})");
  }
}

TEST_F(Brain, ServerThatAnswers503ForAWhileIsAccepted) {
  LlamaOptions o;
  o.Env = {script({{"health_delay_ms", 500}})};
  auto start = Clock::now();
  auto l = StartLlama("", kRules, o);
  auto took = Clock::now() - start;
  ASSERT_TRUE(l.ok()) << l.error().message();
  // The lower bound sits 50 ms under the scripted delay to allow for timing slack, and shows that
  // the start really waited. The upper bound shows that it returned soon after the server turned
  // healthy.
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::milliseconds(5000));
}

TEST_F(Brain, ServerNeverHealthyIsKilledAndTheErrorNamesThePort) {
  LlamaOptions o;
  o.HealthWait = std::chrono::milliseconds(700);
  o.Env = {script({{"never_healthy", true}})};
  auto l = StartLlama("", kRules, o);
  ASSERT_FALSE(l.ok());
  int port = 0;
  // FullMatch needs the whole message to fit the pattern, so any extra text fails the test. The
  // captured number is then used to check that nothing listens there any more.
  ASSERT_TRUE(RE2::FullMatch(l.error().message(), R"(llama-server did not become healthy on port (\d+))", &port))
      << l.error().message();
  EXPECT_FALSE(portAnswers(port));  // the server is gone
}

TEST_F(Brain, ServerThatAcceptsAndNeverAnswersCannotHoldTheStart) {
  // The script listens on the port it is given and keeps each accepted socket in a list, since
  // Python would close a dropped one. Connections therefore succeed but bring no answer, and a
  // health request without a time limit of its own would hang.
  std::string exe = write("silent-server",
                          "#!/usr/bin/python3\n"
                          "import socket, sys\n"
                          "a = sys.argv\n"
                          "s = socket.socket()\n"
                          "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                          "s.bind(('127.0.0.1', int(a[a.index('--port') + 1])))\n"
                          "s.listen(16)\n"
                          "held = []\n"
                          "while True:\n"
                          "    c, _ = s.accept()\n"
                          "    held.append(c)\n");
  LlamaOptions o;
  o.HealthWait = std::chrono::milliseconds(800);
  auto start = Clock::now();
  auto l = StartLlama(exe, kRules, o);
  auto took = Clock::now() - start;
  ASSERT_FALSE(l.ok());
  EXPECT_THAT(l.error().message(), StartsWith("llama-server did not become healthy on port "));
  // The wait is 800 ms, so the limit of 3000 leaves room for starting Python and ending it, yet
  // catches a single health request that runs far past the wait.
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

TEST_F(Brain, StartFailures) {
  // With no execute bit for anyone, starting this file fails even for root.
  std::string notExe = write("not-executable", "x", fs::perms::owner_read);
  struct Case {
    std::string configured, model, wantPrefix;
  };
  // The first row fails on the model file. The other two pass kRules, which exists, so they get as
  // far as starting the configured server and fail there.
  const Case cases[] = {
      {"", (dir / "missing.gguf").string(), "model file " + (dir / "missing.gguf").string() + ": "},
      {notExe, kRules, "start " + notExe + ": "},
      {(dir / "no-such-server").string(), kRules, "start " + (dir / "no-such-server").string() + ": "},
  };
  for (const Case& c : cases) {
    auto l = StartLlama(c.configured, c.model);
    ASSERT_FALSE(l.ok()) << c.wantPrefix;
    EXPECT_THAT(l.error().message(), StartsWith(c.wantPrefix));
  }
  auto l = StartLlama("", (dir / "missing.gguf").string());
  ASSERT_FALSE(l.ok());
  // Behind the prefix the message must also carry the system's reason, in lower case.
  EXPECT_THAT(l.error().message(), HasSubstr("no such file or directory"));
}

TEST_F(Brain, StartBrainReadsTheSettings) {
  auto s = shop::OpenTestStore((dir / "shop.db").string());
  ASSERT_TRUE(s.ok()) << s.error().message();
  // An unset-looking server name uses the stored copy; the model path names
  // the rules file; the soul goes into the prompt only with "on".
  ASSERT_FALSE((*s)->Set("llama_server", "llama-server.exe"));
  ASSERT_FALSE((*s)->Set("model_path", kRules));
  ASSERT_FALSE((*s)->Set("soul", std::string(400, 'x')));
  ASSERT_FALSE((*s)->Set("soul_in_prompt", "off"));
  auto started = StartBrain(**s);
  ASSERT_TRUE(started.ok()) << started.error().message();
  // The unpacked copy in the bin folder proves that "llama-server.exe" was not taken as the path
  // of a program.
  EXPECT_TRUE(fs::exists(dir / "bin" / "llama-server"));
  started->stop();

  // The same store is used again with one setting changed, so StartBrain has to read the settings
  // anew on each call.
  ASSERT_FALSE((*s)->Set("model_path", (dir / "gone.gguf").string()));
  auto failed = StartBrain(**s);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), StartsWith("model file " + (dir / "gone.gguf").string() + ": "));
}

TEST(CompactSoul, Cases) {
  auto withMark = [](size_t at, char mark) {
    std::string s(500, 'a');
    // Spaces go to indexes 7, 15, 23 and so on, one at a time. The marks used below, at 250, 80
    // and 100, all replace a letter, so there are no runs of white space to shorten and the
    // expected results are plain prefixes.
    for (size_t i = 7; i < s.size(); i += 8) s[i] = ' ';
    s[at] = mark;
    return s;
  };
  std::string at250 = withMark(250, '.');
  std::string at80 = withMark(80, '!');
  std::string at100 = withMark(100, '?');
  // The mark at index 250 lies within the first 300 characters and past 100, so the text ends with
  // it: 251 characters, the mark included.
  EXPECT_EQ(CompactSoul(at250), at250.substr(0, 251));
  // A mark this early would throw away too much, so it is ignored and the text is cut at 300
  // characters.
  EXPECT_EQ(CompactSoul(at80), at80.substr(0, 300));
  EXPECT_EQ(CompactSoul(at100), at100.substr(0, 300));  // 100 is not past 100
  EXPECT_EQ(CompactSoul("  honey \n\n\t  shop  "), "honey shop");
  EXPECT_EQ(CompactSoul(""), "");
  std::string exact(300, 'b');
  // Exactly 300 characters is still within the limit and comes back whole, although it has no
  // sentence mark.
  EXPECT_EQ(CompactSoul(exact), exact);
}

TEST(ToolsDeclaration, IsTheShopTableInOrder) {
  // The ordered type keeps the keys as they stand in the text. With the sorting type, the
  // comparison at the end would fail on key order alone.
  base::Result<base::OrderedJson> d = base::ParseOrdered(toolsDeclaration());
  ASSERT_TRUE(d.ok());
  std::vector<std::string> names;
  for (const auto& t : *d) names.push_back(t["function"]["name"].get<std::string>());
  EXPECT_THAT(names, testing::ElementsAre("faq", "search_product", "add_to_order", "pick_slot", "confirm_order",
                                          "send_payment_qr", "order_status", "about_shop", "none", "find_customer"));
  // No white space outside the strings: re-encoding changes nothing.
  EXPECT_EQ(base::Marshal(*d), toolsDeclaration());
}

}  // namespace
}  // namespace shop::app
