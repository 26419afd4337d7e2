// The running shop: the voice-note gate of message intake, channel start-up,
// console URLs, and the real program's start-up, health route and shut-down.
#include "shop/app/serve.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/http/http_client.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "shop/channels/channel.h"
#include "shop/store/db.h"
#include "tests/common/files.h"
#include "tests/common/http_helpers.h"
#include "tests/common/vendara_proc.h"
#include "tests/common/wait.h"
#include "tests/shop/store/test_store.h"

namespace shop::app {
namespace {

namespace fs = std::filesystem;

using vendara_test::TempDir;

// Records replies instead of sending them.
struct recordSender : shop::Sender {
  // Guards texts while Send appends to it. The tests read texts directly, after receive has
  // returned.
  std::mutex mu;
  std::vector<std::string> texts;
  base::Error Send(const Customer&, const Out& o) override {
    std::lock_guard<std::mutex> l(mu);
    texts.push_back(o.Text);
    return {};
  }
};

// Captures the process-wide log for one test.
struct logCapture {
  // The log sink belongs to the whole process, so two of these must not live at the same time: the
  // second would take over the lines of the first.
  std::mutex mu;
  std::vector<std::string> lines;
  logCapture() {
    base::SetLogPrefix(false);
    // The sink keeps a pointer to this object, so the object must stay in place until its
    // destructor takes the sink out again.
    base::SetLogSink([this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu);
      lines.emplace_back(l);
    });
  }
  ~logCapture() {
    base::SetLogSink(nullptr);
    base::SetLogPrefix(true);
  }
  // Looks for the text within one logged line; a phrase spread over two log calls is not found.
  bool has(const std::string& text) {
    std::lock_guard<std::mutex> g(mu);
    for (auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// A bot on a fresh store in a temporary folder, with a model that can't answer and a sender that
// records. The folder is declared first and so destroyed last, after bot and store have let go of
// the database inside it.
struct botFixture {
  TempDir dir;
  std::shared_ptr<Store> store;
  std::shared_ptr<recordSender> sent = std::make_shared<recordSender>();
  shop::Bot bot;
  botFixture() {
    auto s = OpenTestStore(dir.str("vendara.db"));
    EXPECT_TRUE(s.ok()) << s.error().message();
    store = *s;
    bot.S = store;
    // With this model each run ends in an error, so the replies that the Receive tests look for
    // must come from the bot's own handling and not from model text.
    bot.M = std::make_shared<noBrain>(base::Error::New("no model here"));
    // The fixture and the bot share this sender, which lets a test read through sent what the bot
    // sent.
    bot.Send = sent;
  }
};

TEST(NoBrain, EveryRunGivesItsErrorAndNoCalls) {
  noBrain b(base::Error::New("model file x: missing"));
  // Runs twice to show that the first call doesn't use up the stored error.
  for (int i = 0; i < 2; ++i) {
    auto [res, err] = b.Run(base::Background(), "hello", nullptr);
    EXPECT_EQ(err.message(), "model file x: missing");
    EXPECT_TRUE(res.ToolCalls.empty());
  }
}

TEST(Receive, VoiceNoteGate) {
  struct Case {
    const char* name;
    const char* voice;        // setting value; nullptr: missing
    bool audio;               // the message carries an audio file
    int transcriber;          // 0 none, 1 fails, 2 gives "hello"
    const char* wantReason;   // "" when the message reaches the bot
  };
  const Case cases[] = {
      {"setting missing", nullptr, true, 2, "voice notes are off (Settings)"},
      {"setting not exactly on", "ON", true, 2, "voice notes are off (Settings)"},
      {"no audio file", "on", false, 2, "whatsapp: this channel cannot fetch voice notes yet"},
      {"transcription fails", "on", true, 1, "voice: opus: bad page"},
      {"no transcription in this build", "on", true, 0, "voice: voice transcription is not part of this build"},
      {"transcribed", "on", true, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps the counts exact: one hand-off and an empty chat log mean
    // something only when earlier cases left no rows behind.
    botFixture f;
    logCapture logs;
    if (c.voice) {
      // Set returns an error that tests true on failure, hence ASSERT_FALSE for a write that must
      // succeed. A case with nullptr skips the write, so the setting is missing and not merely
      // empty.
      ASSERT_FALSE(f.store->Set("voice", c.voice));
    }
    std::string audio = f.dir.str("note.ogg");
    std::ofstream(audio) << "OggS";
    shop::Inbound m;
    m.Channel = "whatsapp";
    m.SenderID = "31600000009@s.whatsapp.net";
    m.Phone = "+31600000009";
    m.Account = "shop";
    m.Name = "Noor";
    // Differs from the transcript "hello", so the chat log shows which of the two texts reached
    // the bot.
    m.Text = "text the note carried";
    m.Voice = true;
    if (c.audio) m.AudioPath = audio;
    // Left empty when c.transcriber is 0. That stands for a build without transcription, which
    // receive must turn into a hand-off reason instead of calling it.
    Transcriber tr;
    // Holds the path that receive passed to the transcriber; the last case compares it with the
    // message's audio file.
    std::string given;
    if (c.transcriber == 1) {
      tr = [&](Store&, const std::string& p) -> base::Result<std::string> {
        given = p;
        return base::Error::New("opus: bad page");
      };
    } else if (c.transcriber == 2) {
      tr = [&](Store&, const std::string& p) -> base::Result<std::string> {
        given = p;
        return std::string("hello");
      };
    }
    receive(*f.store, f.bot, m, tr);

    // The file is created in each case, but a message without AudioPath gives receive no way to
    // find it. The check therefore counts only when the path was handed over, and then covers both
    // the failed and the successful transcription.
    EXPECT_FALSE(fs::exists(audio) && c.audio) << "the audio file must be deleted";
    auto handoffs = f.store->Handoffs();
    ASSERT_TRUE(handoffs.ok());
    auto log = f.store->ChatLog(10);
    ASSERT_TRUE(log.ok());
    // Tests the first character: an empty reason starts with the terminating zero and takes the
    // branch for a message that reached the bot.
    if (*c.wantReason) {
      ASSERT_EQ(handoffs->size(), 1u);
      EXPECT_EQ((*handoffs)[0].Text, "[voice note]");
      EXPECT_EQ((*handoffs)[0].Reason, c.wantReason);
      EXPECT_EQ((*handoffs)[0].Phone, "+31600000009");
      // The sender is recorded with the hand-off, so an answer can reach them.
      auto who = f.store->Customer("+31600000009", "", "");
      ASSERT_TRUE(who.ok());
      EXPECT_EQ(who->JID, "31600000009@s.whatsapp.net");
      EXPECT_EQ(who->Name, "Noor");
      EXPECT_EQ(who->Channel, "whatsapp");
      EXPECT_EQ(who->Account, "shop");
      EXPECT_TRUE(log->empty()) << "a handed-over voice note writes no chat log";
      EXPECT_TRUE(f.sent->texts.empty());
    } else {
      EXPECT_EQ(given, audio);
      EXPECT_TRUE(logs.has("voice note from +31600000009: hello"));
      bool in = false;
      // Searches for the incoming row instead of reading a fixed position, so other rows in the
      // log, such as a reply, don't disturb the check.
      for (auto& r : *log) in = in || (r.Direction == "in" && r.Text == "hello");
      EXPECT_TRUE(in) << "the transcript replaces the text";
      EXPECT_FALSE(f.sent->texts.empty());
    }
  }
}

TEST(Receive, PlainMessageReachesTheBot) {
  botFixture f;
  std::string audio = f.dir.str("keep.ogg");
  std::ofstream(audio) << "x";
  shop::Inbound m;
  m.Channel = "telegram";
  m.SenderID = "42";
  m.Phone = "tg:42";
  m.Text = "hello";
  m.AudioPath = audio;  // not a voice note: nothing to delete
  // An empty transcriber is enough here, because a message not marked as voice goes to the bot
  // without passing the voice-note gate.
  receive(*f.store, f.bot, m, {});
  EXPECT_TRUE(fs::exists(audio));
  EXPECT_FALSE(f.sent->texts.empty());
  auto h = f.store->Handoffs();
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->empty());
}

TEST(WaAccounts, SplitsTrimsAndDropsEmptyPieces) {
  botFixture f;
  struct Case {
    const char* value;
    std::vector<std::string> want;
  };
  // Worked example: "shop1, ,shop2," splits into "shop1", " ", "shop2" and "". Trimming turns the
  // second piece into an empty one, both empty pieces are dropped, and two accounts remain in
  // their written order.
  const Case cases[] = {
      {"", {}},
      {"shop1, ,shop2,", {"shop1", "shop2"}},
      {"  main  ", {"main"}},
      {",,", {}},
  };
  for (const Case& c : cases) {
    // The cases share one store; each write replaces the value of the case before.
    ASSERT_FALSE(f.store->Set("wa_accounts", c.value));
    EXPECT_EQ(waAccounts(*f.store), c.want) << c.value;
  }
}

// A channel whose Start fails when asked to.
struct fakeChannel : shop::channels::Channel {
  std::string name, account;
  base::Error startErr;
  fakeChannel(std::string n, std::string a, base::Error e = {}) : name(n), account(a), startErr(e) {}
  std::string Account() override { return account; }
  std::string Name() override { return name; }
  base::Error Send(const std::string&, const std::string&) override { return {}; }
  base::Error SendImage(const std::string&, const std::string&, const std::string&) override { return {}; }
  // Returns at once and ignores the context and the message callback. startErr alone decides
  // whether the caller sees a started channel or a failed one.
  base::Error Start(const base::Context&, channels::MessageFunc) override { return startErr; }
  std::string Status() override { return "ok"; }
};

// Lists the hub's channels as name/account strings in the order List gives. The tests compare
// whole vectors, so order counts too: telegram/789 is added last below and still comes first.
std::vector<std::string> keys(channels::Hub& hub) {
  std::vector<std::string> out;
  for (auto& ch : hub.List()) out.push_back(channels::chanKey(ch->Name(), ch->Account()));
  return out;
}

TEST(StartChannels, StartsEachConfiguredChannelAndLogsFailures) {
  botFixture f;
  logCapture logs;
  ASSERT_FALSE(f.store->Set("wa_accounts", "shop1, ,bad,shop2,"));
  ASSERT_FALSE(f.store->Set("telegram_token", "123:secret"));
  // Records the accounts a channel was built for, including the one whose Start fails. Comparing
  // it with the hub's keys separates "was tried" from "is running".
  std::vector<std::string> built;
  ChannelMakers makers;
  makers.whatsapp = [&](const std::shared_ptr<Store>&, const std::string& acct) -> std::shared_ptr<channels::Channel> {
    built.push_back(acct);
    return std::make_shared<fakeChannel>("whatsapp", acct,
                                         acct == "bad" ? base::Error::New("not linked") : base::Error());
  };
  makers.telegram = [](const std::shared_ptr<Store>& s) -> std::shared_ptr<channels::Channel> {
    // The part of the token before the colon becomes the account: "123:secret" gives "123". The
    // hub key thus shows which token the running bot was built from.
    return std::make_shared<fakeChannel>("telegram", s->Get("telegram_token").substr(0, 3));
  };
  makers.webChat = [](const std::shared_ptr<Store>&) -> std::shared_ptr<channels::Channel> {
    return std::make_shared<fakeChannel>("web", "local", base::Error::New("port busy"));
  };
  channels::Hub hub;
  startChannels(f.store, hub, makers);
  EXPECT_EQ(built, (std::vector<std::string>{"shop1", "bad", "shop2"}));
  // The channels whose Start failed, whatsapp/bad and web/local, are not kept in the hub, and a
  // failure doesn't stop the channels after it: shop2 follows bad and still runs.
  EXPECT_EQ(keys(hub), (std::vector<std::string>{"telegram/123", "whatsapp/shop1", "whatsapp/shop2"}));
  EXPECT_TRUE(logs.has("whatsapp bad: not linked"));
  EXPECT_TRUE(logs.has("web chat: port busy"));

  // A cleared token removes the running bot and starts none.
  ASSERT_FALSE(f.store->Set("telegram_token", ""));
  // startTelegram reads the token from the store again, so the setting must be written before the
  // call. The WhatsApp channels stay untouched.
  startTelegram(f.store, hub, makers);
  EXPECT_EQ(keys(hub), (std::vector<std::string>{"whatsapp/shop1", "whatsapp/shop2"}));

  // A new token replaces the running bot: at most one runs.
  ASSERT_FALSE(f.store->Set("telegram_token", "456:other"));
  startTelegram(f.store, hub, makers);
  ASSERT_FALSE(f.store->Set("telegram_token", "789:third"));
  startTelegram(f.store, hub, makers);
  EXPECT_EQ(keys(hub), (std::vector<std::string>{"telegram/789", "whatsapp/shop1", "whatsapp/shop2"}));
  hub.Close();
}

TEST(ConsoleURL, NamesAnAddressThisComputerCanOpen) {
  const std::pair<const char*, const char*> cases[] = {
      {":8081", "http://localhost:8081"},
      {"127.0.0.1:9000", "http://localhost:9000"},
      {"localhost:9001", "http://localhost:9001"},
      {"0.0.0.0:80", "http://localhost:80"},
      {"192.0.2.7:8080", "http://192.0.2.7:8080"},
      {"[::1]:8082", "http://[::1]:8082"},
      {"8081", "http://localhost8081"},
  };
  for (auto& [addr, want] : cases) EXPECT_EQ(consoleURLFor(addr), want) << addr;
}

TEST(SplitHostPort, ReadsOnlyWellFormedAddresses) {
  std::string host;
  int port = 0;
  EXPECT_TRUE(splitHostPort("127.0.0.1:2007", &host, &port));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, 2007);
  // Port 0 is valid and asks the system for a free port; an empty host is valid as well and comes
  // back as an empty string.
  EXPECT_TRUE(splitHostPort(":0", &host, &port));
  EXPECT_EQ(host, "");
  // In order: no colon, no digits after the colon, a port that is no number, a port above 65535,
  // an IPv6 address without brackets whose colons make the split unclear, and a negative port.
  for (const char* bad : {"2007", "host:", "host:port", "h:70000", "::1:80", "h:-1"}) {
    EXPECT_FALSE(splitHostPort(bad, &host, &port)) << bad;
  }
}

// ---- the real program ----

struct ServeRun {
  // Declare a ServeRun before the program that runs in it: the folder is removed with this object,
  // and the program's database, settings and unpacked binaries lie inside.
  TempDir dir;
  std::vector<std::string> env() const {
    return {"VENDARA_BIN_DIR=" + dir.str("bin"), "XDG_CONFIG_HOME=" + dir.str("cfg"), "HOME=" + dir.str(),
            "VENDARA_MODELS="};
  }
  // Port 0 unless given: the shop's ready line names the port it got.
  std::vector<std::string> args(int port = 0) const {
    return {"serve", "--addr", "127.0.0.1:" + std::to_string(port), "--db", dir.str("shop/vendara.db")};
  }
  // The database's folder must exist before the program starts. With a missing folder the program
  // exits with 1, as DatabaseThatCannotOpenExitsOne shows.
  ServeRun() { fs::create_directories(dir.path() / "shop"); }
};

// Gives the body whatever the HTTP status is. A failed request comes back as "error: ..." text, so
// a comparison with the expected body fails and prints the cause.
std::string get(const std::string& url) {
  base::HttpClient client(base::HttpClientOptions{.Timeout = std::chrono::seconds(5)});
  base::HttpRequest req;
  req.URL = url;
  auto r = client.Do(base::Background(), req);
  return r.ok() ? r->Body : "error: " + r.error().message();
}

TEST(ServeProgram, StartsAnswersHealthAndStopsOnSigterm) {
  ServeRun r;
  vendara_test::Vendara v(r.args(), r.env(), r.dir.str());
  ASSERT_TRUE(v.proc) << v.startError;
  // waitPort comes before the requests, because the port is unknown until the ready line is out. A
  // result of 0 means that no port was found.
  const int port = v.waitPort();
  ASSERT_NE(port, 0) << v.Err();
  const std::vector<int> bound = vendara_test::listeningPorts(v.proc->Pid());
  EXPECT_NE(std::find(bound.begin(), bound.end(), port), bound.end()) << "the line names the bound port";
  EXPECT_EQ(v.Err().find("model:"), std::string::npos) << v.Err();
  EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(port) + "/health"), "vendara");
  EXPECT_TRUE(fs::exists(r.dir.path() / "shop" / "orders.csv")) << "orders.csv is written once at start";
  // Collected while the program still runs: once a parent has ended, its children belong to
  // another process and can't be found through its pid.
  std::vector<pid_t> kids = vendara_test::childrenOf(v.proc->Pid());
  ASSERT_FALSE(kids.empty()) << "the model server runs as a child";

  ::kill(v.proc->Pid(), SIGTERM);
  EXPECT_EQ(v.exitCode(), 0) << v.Err();
  for (pid_t k : kids) EXPECT_FALSE(vendara_test::alive(k)) << "model server " << k << " left behind";
}

TEST(ServeProgram, SigtermWhileTheModelLoadsEndsTheModelServerToo) {
  ServeRun r;
  std::string script = r.dir.str("slow.json");
  // The delay of 60000 ms is twice the 30 seconds that the loop below may wait for the child, so
  // the signal arrives while the model is still loading.
  std::ofstream(script) << R"({"health_delay_ms": 60000})";
  std::vector<std::string> env = r.env();
  env.push_back("VENDARA_LLAMA_STUB=" + script);
  vendara_test::Vendara v(r.args(), env, r.dir.str());
  ASSERT_TRUE(v.proc) << v.startError;
  std::vector<pid_t> kids;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls every 20 ms until a child shows up, because a signal sent before the model server exists
  // would not test its shut-down.
  while (kids.empty() && std::chrono::steady_clock::now() < until) {
    kids = vendara_test::childrenOf(v.proc->Pid());
    if (kids.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(kids.empty()) << v.Err();
  EXPECT_EQ(vendara_test::listeningPorts(v.proc->Pid()), std::vector<int>{}) << "no listener while the model comes up";

  ::kill(v.proc->Pid(), SIGTERM);
  EXPECT_EQ(v.exitCode(), 0) << v.Err();
  // The ready line must be missing: the signal ended start-up before the shop began to serve.
  EXPECT_EQ(v.Err().find("Vendara AI is running"), std::string::npos);
  for (pid_t k : kids) EXPECT_FALSE(vendara_test::alive(k)) << "model server " << k << " left behind";
}

TEST(ServeProgram, MissingModelStillRunsAndSaysSo) {
  ServeRun r;
  {
    // The inner block closes this store before the program opens the same database, with the
    // setting already written.
    auto s = OpenTestStore(r.dir.str("shop/vendara.db"));
    ASSERT_TRUE(s.ok());
    ASSERT_FALSE((*s)->Set("model_path", r.dir.str("nowhere/missing-model.gguf")));
  }
  vendara_test::Vendara v(r.args(), r.env(), r.dir.str());
  ASSERT_TRUE(v.proc) << v.startError;
  const int port = v.waitPort();
  ASSERT_NE(port, 0) << v.Err();
  std::string err = v.Err();
  // The line is checked in three parts, since the path between them depends on the temporary
  // folder.
  EXPECT_NE(err.find("model: model file "), std::string::npos) << err;
  EXPECT_NE(err.find("missing-model.gguf"), std::string::npos) << err;
  EXPECT_NE(err.find(" (customers are handed to you until the model starts)\n"), std::string::npos) << err;
  EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(port) + "/health"), "vendara");
  ::kill(v.proc->Pid(), SIGINT);
  // SIGINT leads to the same orderly exit code 0 as SIGTERM, also when no model came up.
  EXPECT_EQ(v.exitCode(), 0) << v.Err();
}

// Whether a model server unpacked under `dir` (its VENDARA_BIN_DIR) still
// runs: its argv[0] lies in that folder.
bool modelServerRunningFor(const std::string& dir) {
  std::error_code ec;  // a process that ends mid-walk is skipped, not an exception
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    // Arguments in /proc/<pid>/cmdline are separated by zero bytes, so reading up to the first one
    // gives argv[0]. Entries without such a file, or with an empty one as kernel threads have,
    // fail the read and are skipped.
    std::ifstream f(e.path() / "cmdline");
    std::string argv0;
    if (!f || !std::getline(f, argv0, '\0')) continue;
    // The match with rfind at position 0 means "starts with". It limits the search to servers
    // unpacked in this run's folder, so those of other runs on the machine don't count.
    if (argv0.rfind(dir, 0) == 0 && argv0.find("llama-server") != std::string::npos) return true;
  }
  return false;
}

TEST(ServeProgram, AddressInUseExitsOne) {
  ServeRun r;
  // Our own listener on a port the system gives, which the shop then asks for.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // sin_port stays 0 from the initializer, so bind takes a free port; getsockname then writes the
  // chosen one back into the same struct.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  vendara_test::Vendara v(r.args(ntohs(a.sin_port)), r.env(), r.dir.str());
  ASSERT_TRUE(v.proc) << v.startError;
  std::vector<pid_t> kids;
  // The listener stays open until the exit code is in; closing it sooner could free the port and
  // let the shop start.
  EXPECT_EQ(v.exitCode(), 1);
  ::close(fd);
  std::string err = v.Err();
  EXPECT_NE(err.find("web: "), std::string::npos) << err;
  EXPECT_EQ(err.find("Vendara AI is running"), std::string::npos) << err;
  // The fatal exit ends the model server first: none is left behind.
  EXPECT_FALSE(modelServerRunningFor(r.dir.str()));
}

TEST(ServeProgram, DatabaseThatCannotOpenExitsOne) {
  ServeRun r;
  vendara_test::Vendara v({"serve", "--addr", "127.0.0.1:0", "--db", r.dir.str("no/such/folder/vendara.db")},
                          r.env(), r.dir.str());
  ASSERT_TRUE(v.proc) << v.startError;
  EXPECT_EQ(v.exitCode(), 1) << v.Err();
  EXPECT_TRUE(vendara_test::childrenOf(v.proc->Pid()).empty());
}

// Gives the permission bits without the file type: a regular file with mode 0100644 yields 0644. A
// missing file gives -1, which equals no expected mode and so fails the check.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// The database and its -wal and -shm files are this user's alone, whether
// the program made them or found them open to others, for the shop and for
// a sub-command that only opens the file.
TEST(ServeProgram, DatabaseFilesAreKeptPrivate) {
  struct Case {
    const char* name;
    bool existingOpenToAll;  // made earlier with 0644 files
    bool serve;              // the shop, else `vendara user list`
  };
  const Case cases[] = {
      {"new database, serve", false, true},
      {"0644 database, serve", true, true},
      {"0644 database, sub-command", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeRun r;
    const std::string db = r.dir.str("shop/vendara.db");
    if (c.existingOpenToAll) {
      {
        auto s = OpenTestStore(db);
        ASSERT_TRUE(s.ok()) << s.error().message();
        ASSERT_FALSE((*s)->Set("shop_name", "Ann's"));
        // Loosened while still open, so -wal and -shm exist too.
        for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_EQ(::chmod((db + suffix).c_str(), 0644), 0);
      }
      // A clean close folds the log back in; leave loose -wal/-shm behind
      // as a killed shop would.
      for (const char* suffix : {"-wal", "-shm"}) {
        // Append mode creates the file when it is missing and keeps the content of one that is
        // there.
        std::ofstream(db + suffix, std::ios::app);
        ASSERT_EQ(::chmod((db + suffix).c_str(), 0644), 0);
      }
      ASSERT_EQ(modeOf(db), 0644);
    }
    if (c.serve) {
      vendara_test::Vendara v(r.args(), r.env(), r.dir.str());
      ASSERT_TRUE(v.proc) << v.startError;
      ASSERT_TRUE(v.waitErr("Vendara AI is running")) << v.Err();
      // Checked while the shop is running and holds the database open, so the -wal and -shm files
      // must exist too.
      for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(db + suffix), 0600) << suffix;
    } else {
      vendara_test::Vendara v({"user", "list", "--db", db}, r.env(), r.dir.str());
      ASSERT_TRUE(v.proc) << v.startError;
      EXPECT_EQ(v.exitCode(), 0) << v.Err();
      for (const char* suffix : {"", "-wal", "-shm"}) {
        // The sub-command has ended by now, and closing the database may have removed -wal and
        // -shm; a missing file is fine, a loose one is not.
        if (fs::exists(db + suffix)) {
          EXPECT_EQ(modeOf(db + suffix), 0600) << suffix;
        }
      }
    }
    if (c.existingOpenToAll) {
      auto s = OpenTestStore(db);
      ASSERT_TRUE(s.ok()) << s.error().message();
      EXPECT_EQ((*s)->Get("shop_name"), "Ann's") << "tightening keeps the shop";
    }
  }
}

// The pids of WhatsApp followers (`wacli ... sync --follow`) running now.
std::vector<pid_t> followers() {
  std::vector<pid_t> out;
  std::error_code ec;  // a process that ends mid-walk is skipped, not an exception
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Process folders in /proc have names made of digits. The check also keeps std::stoi below
    // from throwing on a name such as "self".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = vendara_test::readFile((e.path() / "cmdline").string());
    // The separator needs its length given: built from the literal alone, the view would end at
    // the zero byte and be empty.
    std::vector<std::string> argv = base::Split(cmd, std::string_view("\0", 1));
    // Compares the file name alone, so the folder the client was unpacked in doesn't matter.
    bool wacli = !argv.empty() && fs::path(argv[0]).filename() == "wacli";
    bool follow = std::find(argv.begin(), argv.end(), "--follow") != argv.end();
    pid_t pid = std::stoi(name);
    if (wacli && follow && vendara_test::alive(pid)) out.push_back(pid);
  }
  return out;
}

// A WhatsApp account linked in the stand-in client's store folder.
void linkWhatsApp(ServeRun& r, const std::string& account, bool linked) {
  {
    auto s = OpenTestStore(r.dir.str("shop/vendara.db"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_FALSE((*s)->Set("wa_accounts", account));
  }
  // The client's store lies next to the database, in a folder per account: shop/wacli/<account>.
  fs::path store = r.dir.path() / "shop" / "wacli" / account;
  fs::create_directories(store);
  // Without the session file the account is configured and its folder exists, but the client has
  // no login. That is the "not linked" case.
  if (linked) std::ofstream(store / "session.json") << R"({"jid": "31600000009@s.whatsapp.net"})";
}

// Each channel says in one log line whether it connected or is not linked.
TEST(ServeProgram, ChannelsLogWhetherTheyAreLinked) {
  struct Case {
    bool linked;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {true, {"whatsapp shop: connected\n", "telegram: not linked (no bot token)\n"}},
      {false, {"whatsapp shop: not linked\n", "telegram: not linked (no bot token)\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linked ? "linked" : "not linked");
    ServeRun r;
    linkWhatsApp(r, "shop", c.linked);
    vendara_test::Vendara v(r.args(), r.env(), r.dir.str());
    ASSERT_TRUE(v.proc) << v.startError;
    ASSERT_TRUE(v.waitErr("Vendara AI is running")) << v.Err();
    // Waits for each line separately, because a channel may report after the ready line is out.
    for (const std::string& line : c.lines) EXPECT_TRUE(v.waitErr(line, std::chrono::seconds(10))) << v.Err();
  }
  // A shop with no account configured at all has no account name to log, so its line differs from
  // "whatsapp shop: not linked".
  ServeRun none;
  vendara_test::Vendara v(none.args(), none.env(), none.dir.str());
  ASSERT_TRUE(v.proc) << v.startError;
  EXPECT_TRUE(v.waitErr("whatsapp: not linked (no account)\n")) << v.Err();
}

// A shop killed outright takes its WhatsApp follower with it, so the next
// start finds the client's store free.
// A first-time customer's voice note that is handed over (voice notes are
// off) can be answered from the Chats page: the shop on the Telegram
// stand-in, the owner's reply through the console to the customer's chat.
TEST(ServeProgram, VoiceNoteHandOffOfANewCustomerCanBeAnswered) {
  const std::string token = "123456:AAHsecretA";
  std::unique_ptr<base::Process> stub;
  std::string api;
  httptest::StartBotApiStub({token}, &stub, &api);
  ServeRun r;
  {
    auto s = OpenTestStore(r.dir.str("shop/vendara.db"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_FALSE((*s)->Set("telegram_token", token));
    ASSERT_FALSE((*s)->Set("telegram_api", api));
    ASSERT_FALSE((*s)->Set("setup_done", "1"));
  }
  vendara_test::Vendara v(r.args(), r.env(), r.dir.str());
  ASSERT_TRUE(v.proc) << v.startError;
  const int port = v.waitPort();
  ASSERT_NE(port, 0) << v.Err();

  // Redirects are not followed, so the test sees the 303 and its Location header instead of the
  // page behind them.
  base::HttpClient http(base::HttpClientOptions{.Timeout = std::chrono::seconds(30), .FollowRedirects = false});
  auto control = [&](const std::string& method, const std::string& path, const base::Json& body = nullptr) {
    auto req = body.is_null() ? httptest::Req(method, api + path)
                              : httptest::Req(method, api + path, base::Marshal(body), "application/json");
    auto j = base::Parse(httptest::Fetch(http, std::move(req)).raw);
    return j.ok() ? *j : base::Json();
  };
  // Updates from before the bot's first long poll are skipped: wait for it.
  ASSERT_TRUE(vendara_test::eventually([&] {
    const base::Json calls = control("GET", "/_stub/calls?method=getUpdates&after=0&timeout=1")["calls"];
    for (const base::Json& c : calls) {
      // A getUpdates call with timeout 25 is the long poll; calls with another timeout, or none,
      // don't end the wait.
      if (c["params"].value("timeout", base::Json(0)) == 25) return true;
    }
    return false;
  }, std::chrono::seconds(30))) << v.Err();
  control("POST", "/_stub/updates",
          {{"from_id", 7000}, {"first_name", "Ravi"}, {"voice", {{"data_base64", base::Base64Encode("OggS")}}}});

  const std::string console = "http://127.0.0.1:" + std::to_string(port);
  std::string id;
  ASSERT_TRUE(vendara_test::eventually([&] {
    const std::string page = httptest::Fetch(http, httptest::Req("GET", console + "/chats")).raw;
    std::smatch m;
    // The id is known only from the page: the reply form's action carries it, as in /handoffs/12,
    // where the group captures 12.
    if (!std::regex_search(page, m, std::regex(R"re(action="/handoffs/([0-9]+)")re"))) return false;
    id = m[1];
    return page.find("[voice note]") != std::string::npos;
  }, std::chrono::seconds(30))) << v.Err();

  // In form encoding "+" is a space and "%2C" a comma, so the customer must receive "Yes, we have
  // it.", the text looked for below.
  auto reply = http.Do(base::Background(), httptest::Req("POST", console + "/handoffs/" + id, "text=Yes%2C+we+have+it.",
                                                         "application/x-www-form-urlencoded"));
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->Status, 303);
  EXPECT_EQ(reply->Headers.Get("Location"), "/chats?msg=Reply+sent.") << v.Err();
  bool sent = vendara_test::eventually([&] {
    const base::Json all = control("GET", "/_stub/sent?after=0&timeout=1")["sent"];
    for (const base::Json& m : all) {
      // The chat is that of the sender, from_id 7000 in the update, which shows that the hand-off
      // kept enough to reach a customer without earlier messages.
      if (m["method"] == "sendMessage" && m["chat_id"] == "7000" && m["text"] == "Yes, we have it.") return true;
    }
    return false;
  }, std::chrono::seconds(30));
  EXPECT_TRUE(sent) << "the owner's answer did not reach the customer's chat";
  // Fetched anew after the reply: an answered hand-off no longer offers its form, so this id's
  // action must be gone.
  const std::string page = httptest::Fetch(http, httptest::Req("GET", console + "/chats")).raw;
  EXPECT_EQ(page.find("action=\"/handoffs/" + id + "\""), std::string::npos) << "the hand-off stays open";
}

TEST(ServeProgram, SigkillLeavesNoWhatsAppFollower) {
  ServeRun r;
  linkWhatsApp(r, "shop", true);
  // Followers of other shops may already run on this machine. Those seen before the start are left
  // out, and the cleanup at the end must not kill them.
  const std::vector<pid_t> before = followers();
  vendara_test::Vendara v(r.args(), r.env(), r.dir.str());
  ASSERT_TRUE(v.proc) << v.startError;
  ASSERT_TRUE(v.waitErr("Vendara AI is running")) << v.Err();
  std::vector<pid_t> mine;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (mine.empty() && std::chrono::steady_clock::now() < until) {
    for (pid_t p : followers()) {
      if (std::find(before.begin(), before.end(), p) == before.end()) mine.push_back(p);
    }
    if (mine.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(mine.empty()) << "the follower runs: " << v.Err();

  ::kill(v.proc->Pid(), SIGKILL);
  // The program was ended by a signal and has no exit status of its own, which exitCode reports as
  // -1.
  EXPECT_EQ(v.exitCode(), -1);
  // The followers end shortly after the shop and not at the same instant, so they get up to 5
  // seconds before the check.
  until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto anyAlive = [&] {
    for (pid_t p : mine) {
      if (vendara_test::alive(p)) return true;
    }
    return false;
  };
  while (anyAlive() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(anyAlive()) << "a wacli follower outlived the killed shop";
  for (pid_t p : mine) {
    if (vendara_test::alive(p)) ::kill(p, SIGKILL);  // no stray process after a failure
  }
}

}  // namespace
}  // namespace shop::app
