// The chat channels block over a real listener and router: WhatsApp
// numbers connected, paired (the QR image read back by zbarimg), linked
// again and removed, driving the real `wacli` stand-in; the Telegram bot
// saved and removed against the real Bot API stand-in, its token never
// shown; concurrent edits of the number list; escaping; the local-only
// checks.
#include "shop/console/channels.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "base/log.h"
#include "base/os/env.h"
#include "base/os/process.h"
#include "base/strings.h"
#include "formats/image.h"
#include "shop/app/serve.h"
#include "shop/channels/channel.h"
#include "shop/channels/telegram.h"
#include "shop/channels/whatsapp.h"
#include "shop/console/web.h"
#include "shop/store/db.h"
#include "tests/common/http_helpers.h"
#include "tests/common/shell.h"
#include "tests/common/temp_dir.h"
#include "tests/common/vendara_proc.h"
#include "tests/common/wait.h"
#include "tests/shop/store/test_store.h"

namespace shop::console {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vendara_test::eventually;
using namespace std::chrono_literals;

// These tests run the channel routes inside the test process, on a listener that Serve starts from
// deps_. The fixture fills deps_ with a store, a hub and two factories, which also keep a pointer
// to each channel they make so that TearDown can wait for it to end. Do and Post go through HTTP,
// Render builds the settings block without a server, and some tests call the list helpers
// directly. Requests can run at the same time, so madeMu_ guards the lists of channels and lastMu_
// guards the last redirect.
constexpr const char kToken[] = "123456:ABCsecretTokenPart";

// SetUp opens no listener: a test first adjusts deps_ if it needs to, then calls Serve. A test
// that saves a Telegram token calls StartApi before that, because the bot factory reads api_ at
// the moment it makes a bot.
class ChannelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.str();
    auto s = OpenTestStore(dir_ + "/vendara.db");
    ASSERT_TRUE(s.ok()) << s.error().message();
    s_ = *s;
    hub_ = std::make_shared<channels::Hub>();
    deps_.Frame.S = s_;
    deps_.Hub = hub_;
    deps_.NewWhatsApp = [this](const std::string& acct) {
      auto w = std::make_shared<channels::Wacli>(vendara_test::buildDir() + "/wacli", acct, dir_ + "/wacli/" + acct);
      // Retry pauses of 100 ms keep the tests quick, and the 10 s limits bound a client that
      // hangs. They are set before the channel is handed over.
      w->busyRetry = 100ms;
      w->startRetry = 100ms;
      w->reconnect = 100ms;
      w->linkedTimeout = 10s;
      w->runTimeout = 10s;
      // Several connect requests may call this factory at once, as
      // ConcurrentConnectsKeepEveryNumber provokes.
      std::lock_guard<std::mutex> lk(madeMu_);
      made_.push_back(w);
      return w;
    };
    // The real start function runs here with only its Telegram maker replaced, so the test covers
    // how the hub's bot is swapped.
    deps_.StartTelegram = [this] {
      app::ChannelMakers makers;
      makers.telegram = [this](const std::shared_ptr<Store>& st) -> std::shared_ptr<channels::Channel> {
        // The token is read from the store on each call, so a restart after saving picks up the
        // new one.
        auto tg = std::make_shared<channels::Telegram>(st->Get("telegram_token"), api_, nullptr);
        std::lock_guard<std::mutex> lk(madeMu_);
        bots_.push_back(tg);
        return tg;
      };
      app::startTelegram(s_, *hub_, makers);
    };
  }
  void TearDown() override {
    // The order matters: with the server stopped no request can make another channel, closing the
    // hub ends those still in it, and only then are they waited for. Channels replaced or removed
    // during the test are in the lists too, so they must have ended as well.
    if (server_) server_->Stop();
    hub_->Close();
    for (auto& w : made_) EXPECT_TRUE(w->WaitStopped(10s));
    for (auto& t : bots_) EXPECT_TRUE(t->WaitStopped(10s));
  }

  void Serve() {
    if (server_) server_->Stop();  // a second call serves the deps as they are now
    // The old server is destroyed before router_ is reassigned, which frees the router that server
    // was started on.
    server_.reset();
    router_ = std::make_shared<base::Router>();
    ChannelsRoutes(*router_, deps_);
    // This fills in base_ as well, so requests sent after a second Serve reach the new listener.
    httptest::ServeLocal(*router_, &server_, &base_);
  }

  base::HttpResponse Do(const std::string& method, const std::string& path, const std::string& form = "",
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    base::HttpClient client(base::HttpClientOptions{.Timeout = std::chrono::seconds(20), .FollowRedirects = false});
    base::HttpRequest req;
    req.Method = method;
    req.URL = base_ + path;
    if (method == "POST") req.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
    // The caller's headers are set after the default one, so a test can replace what would be
    // sent, as the foreign Host test does.
    for (auto& [k, v] : headers) req.Headers.Set(k, v);
    req.Body = form;
    auto res = client.Do(base::Background(), req);
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : base::HttpResponse{};
  }

  // Posts the form; the redirect's path and feedback line.
  std::pair<std::string, std::string> Post(const std::string& path, const std::string& form = "") {
    base::HttpResponse r = Do("POST", path, form);
    EXPECT_EQ(r.Status, 303) << path << ": " << r.Body;
    const std::string location = r.Headers.Get("Location");
    {
      // Several threads post at once in the concurrency tests.
      std::lock_guard<std::mutex> lk(lastMu_);
      // With several threads posting this holds whichever redirect came last, so only tests that
      // post from one thread read it.
      lastLocation_ = location;
    }
    const size_t q = location.find("?msg=");
    // "/setup/4?msg=Done" splits into "/setup/4" and "Done". A redirect without feedback comes
    // back whole, with an empty message.
    if (q == std::string::npos) return {location, ""};
    return {location.substr(0, q), base::ParseQuery(location.substr(q + 1)).Get("msg")};
  }

  // The block as the settings page shows it, with the frame around it.
  std::string Render(const std::string& msg = "") {
    // The added "chantest" template wraps the channels block in the page's own head and foot, so
    // checks on refresh tags see the whole page.
    auto set = parsePageTemplates(std::string(pageTemplateText()) +
                                  "{{define \"chantest\"}}{{template \"head\" .}}{{template \"channels\" .}}"
                                  "{{template \"foot\" .}}{{end}}");
    EXPECT_TRUE(set.ok()) << set.error().message();
    if (!set.ok()) return "";
    // The frame is copied so that the test's template set does not end up in deps_.
    App frame = deps_.Frame;
    frame.Pages = *set;
    // Ret decides the "ret=settings" part of the form addresses that tests look for in the page.
    base::TemplateMap data{{"Ret", std::string("settings")}, {"Msg", msg}};
    channelData(deps_, data);
    base::Response w;
    frame.page(w, "chantest", data);
    EXPECT_EQ(w.Status(), 200) << w.BodyText();
    return w.BodyText();
  }

  // Scripts the pairing of `acct`: one code, waiting for a scan.
  void ScriptPairing(const std::string& acct, const std::string& code) {
    // This is the folder that the factory in SetUp gives the same account, and the script has to
    // be there before the channel starts. The code is pasted into the JSON as it is, so it must
    // hold no quotes or backslashes. A failed assertion here leaves only this helper, not the
    // calling test.
    const std::string store = dir_ + "/wacli/" + acct;
    ASSERT_FALSE(base::Env::Default()->MkdirAll(store, 0700));
    ASSERT_FALSE(base::Env::Default()->WriteFile(store + "/pair.json",
                                                 R"({"codes":[")" + code + R"("],"result":"wait"})"));
  }

  void StartApi() { httptest::StartBotApiStub({kToken}, &apiProc_, &api_); }

  // Members are destroyed in reverse order: the server goes before its router, and the temporary
  // folder outlives everything that has files in it.
  vendara_test::TempDir tmp_{"vendara_ch_"};
  std::string dir_;
  std::shared_ptr<Store> s_;
  std::shared_ptr<channels::Hub> hub_;
  ChannelsDeps deps_;
  // Guards made_ and bots_ while requests are being served. TearDown reads them without it, after
  // the server has stopped.
  std::mutex madeMu_;
  std::vector<std::shared_ptr<channels::Wacli>> made_;
  std::vector<std::shared_ptr<channels::Telegram>> bots_;
  std::unique_ptr<base::Process> apiProc_;
  std::string api_;
  std::shared_ptr<base::Router> router_;
  std::unique_ptr<base::HttpServer> server_;
  std::string base_;
  std::mutex lastMu_;
  std::string lastLocation_;  // of the last Post (guarded by lastMu_)
};

TEST_F(ChannelsTest, NextNumberNameFillsTheFirstGap) {
  struct Case {
    const char* list;  // wa_accounts
    const char* next;  // nextWAName
  };
  // The lowest free number wins: "shop1,shop3" gives shop2, and "shop2" alone gives shop1. Spaces
  // and the empty entry after a trailing comma are ignored, so " shop1 , shop2 ," gives shop3. A
  // name of another form, such as "main", takes up no number.
  const Case cases[] = {
      {"", "shop1"}, {"shop1,shop3", "shop2"}, {" shop1 , shop2 ,", "shop3"}, {"shop2", "shop1"}, {"main", "shop1"}};
  for (const Case& c : cases) {
    ASSERT_FALSE(s_->Set("wa_accounts", c.list));
    EXPECT_EQ(nextWAName(*s_), c.next) << c.list;
  }
}

TEST_F(ChannelsTest, BadNumberNamesStartNothing) {
  Serve();
  ASSERT_FALSE(s_->Set("wa_accounts", "shop1"));
  // One name for each way to fail: a leading hyphen, 41 characters where 40 is the limit, two with
  // path characters, a space and a letter outside ASCII. Escaping carries each of them to the
  // handler unchanged.
  for (const std::string& name : {std::string("-shop"), std::string(41, 'a'), std::string("../x"),
                                  std::string("a/b"), std::string("shop 2"), std::string("é")}) {
    auto [to, msg] = Post("/channels/whatsapp", "account=" + base::QueryEscape(name));
    EXPECT_EQ(to, "/settings");
    EXPECT_EQ(msg, kBadWAName) << name;
  }
  // The refusal has to come before any side effect: no channel, no change to the list and no
  // client folder.
  EXPECT_TRUE(hub_->List().empty());
  EXPECT_EQ(s_->Get("wa_accounts"), "shop1");
  EXPECT_FALSE(base::Env::Default()->Stat(dir_ + "/wacli")->exists);
  // 40 characters is still a name.
  EXPECT_TRUE(channels::validWacliAccount(std::string(40, 'a')));
}

TEST_F(ChannelsTest, ANumberThatCannotStartIsNotListedOneThatCannotPairIs) {
  // No client executable: the channel refuses to start.
  deps_.NewWhatsApp = [this](const std::string& acct) {
    // Channels from this factory are not recorded in made_, so TearDown will not wait for them.
    return std::make_shared<channels::Wacli>("", acct, dir_ + "/wacli/" + acct);
  };
  Serve();
  // The feedback is a fixed prefix followed by the channel's own error text.
  EXPECT_EQ(Post("/channels/whatsapp", "account=shop1").second,
            std::string(kWACannotStart) + "wacli is not available in this Vendara AI build");
  EXPECT_EQ(s_->Get("wa_accounts"), "");
  EXPECT_TRUE(hub_->List().empty());

  // An empty factory must give a readable answer too, and the name must again stay off the list.
  deps_.NewWhatsApp = nullptr;
  Serve();
  EXPECT_EQ(Post("/channels/whatsapp", "account=shop1").second,
            std::string(kWACannotStart) + "the WhatsApp channel is not part of this build");
  EXPECT_EQ(s_->Get("wa_accounts"), "");

  // An executable that cannot run: the channel starts, its pairing fails;
  // it stays listed and running, with the error as the feedback.
  deps_.NewWhatsApp = [this](const std::string& acct) {
    return std::make_shared<channels::Wacli>(dir_ + "/no-such-wacli", acct, dir_ + "/wacli/" + acct);
  };
  Serve();
  EXPECT_THAT(Post("/channels/whatsapp", "account=shop1").second, HasSubstr("no-such-wacli"));
  EXPECT_EQ(s_->Get("wa_accounts"), "shop1");
  // The test keeps its own pointer because the hub drops its one on Remove. TearDown does not know
  // this channel, so its end is awaited here.
  auto wa = wacliOf(deps_, "shop1");
  ASSERT_TRUE(wa);
  hub_->Remove("whatsapp", "shop1");
  EXPECT_TRUE(wa->WaitStopped(10s));
}

TEST_F(ChannelsTest, WithoutAHubTheFormsSaySoAndTheBlockIsEmpty) {
  // Only the pointer in deps_ is cleared. hub_ itself stays set, since TearDown closes it.
  deps_.Hub = nullptr;
  Serve();
  auto [to, msg] = Post("/channels/whatsapp?ret=setup", "account=shop1");
  EXPECT_EQ(to, "/setup/4");
  EXPECT_EQ(msg, kChannelsNotRunning);
  EXPECT_EQ(s_->Get("wa_accounts"), "");
  // Linking asks for one running number, so its answer differs from that of the connect form.
  EXPECT_EQ(Post("/channels/whatsapp/shop1/link?ret=setup").second, kWANotRunning);
  EXPECT_EQ(Do("GET", "/channels/whatsapp/shop1/qr.png").Status, 404);
  // Without a hub even a listed number gives no row, while with an empty hub it gives a row marked
  // as not installed.
  ASSERT_FALSE(s_->Set("wa_accounts", "shop1"));
  EXPECT_TRUE(channelRows(deps_).empty());
  EXPECT_THAT(Render(), HasSubstr("No chat channel connected yet."));
}

TEST_F(ChannelsTest, ConnectPairScanLinkAgainAndRemove) {
  Serve();
  // The script must be in place before the connect form starts the client.
  ScriptPairing("shop1", "2@PAIR-code-one,xyz");
  // An empty account name takes the next free one, which is shop1 on an empty list.
  auto [to, msg] = Post("/channels/whatsapp?ret=setup", "account=");
  EXPECT_EQ(to, "/setup/4");
  EXPECT_EQ(msg, kWAPairingFirst);
  EXPECT_EQ(s_->Get("wa_accounts"), "shop1");
  std::shared_ptr<channels::Wacli> wa = wacliOf(deps_, "shop1");
  ASSERT_TRUE(wa);
  // The form returns before the code exists, so the test waits for it. Asking for the image any
  // earlier could give a 404.
  ASSERT_TRUE(eventually([&] { return wa->QR() == "2@PAIR-code-one,xyz"; }, 10s)) << wa->Status();

  // The image is a real QR code of the pairing text.
  base::HttpResponse png = Do("GET", "/channels/whatsapp/shop1/qr.png");
  ASSERT_EQ(png.Status, 200);
  EXPECT_EQ(png.Headers.Get("Content-Type"), "image/png");
  EXPECT_EQ(png.Headers.Get("Cache-Control"), "no-store");
  ASSERT_FALSE(base::Env::Default()->WriteFile(dir_ + "/qr.png", png.Body));
  auto read = testshell::RunShell("zbarimg --raw -q -Sbinary " + dir_ + "/qr.png 2>/dev/null", testshell::ErrStream::kInherited);
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(base::TrimSpace(read.output), "2@PAIR-code-one,xyz");
  auto hdr = formats::sniffImage(png.Body);
  ASSERT_TRUE(hdr);
  // The size matches the width and height that the page gives the image below.
  EXPECT_EQ(hdr->W, 300);
  EXPECT_EQ(hdr->H, 300);

  std::string page = Render();
  // The pairing block refreshes itself; the whole page only without scripts.
  EXPECT_THAT(page, HasSubstr("<div class=\"card chans\" id=\"channels\" data-refresh=\"5\">"));
  EXPECT_THAT(page, HasSubstr("getElementById(\"channels\")"));
  EXPECT_THAT(page, HasSubstr("<noscript><meta http-equiv=\"refresh\" content=\"5\"></noscript>"));
  EXPECT_THAT(page, HasSubstr("<b>WhatsApp number shop1</b>"));
  EXPECT_THAT(page, HasSubstr("src=\"/channels/whatsapp/shop1/qr.png\" width=\"300\" height=\"300\""));
  EXPECT_THAT(page, HasSubstr("Link a device, then point the camera at this code."));
  EXPECT_THAT(page, HasSubstr("action=\"/channels/whatsapp/shop1/link?ret=settings\""));
  EXPECT_THAT(page, HasSubstr("action=\"/channels/whatsapp/shop1/remove?ret=settings\""));
  // The form already proposes the next free name, which is shop2 now that shop1 is taken.
  EXPECT_THAT(page, HasSubstr("name=\"account\" value=\"shop2\""));

  // Linking again while the code waits starts nothing new.
  EXPECT_EQ(Post("/channels/whatsapp/shop1/link").second, kWAPairingAgain);
  // Without a ret parameter the forms lead back to the settings page.
  EXPECT_EQ(lastLocation_.substr(0, lastLocation_.find('?')), "/settings");
  EXPECT_EQ(Post("/channels/whatsapp/shop7/link").second, kWANotRunning);

  // Connecting shop1 again restarts its channel and keeps one entry.
  EXPECT_EQ(Post("/channels/whatsapp", "account=+shop1+").second, kWAPairingFirst);
  EXPECT_EQ(s_->Get("wa_accounts"), "shop1");
  EXPECT_EQ(hub_->List().size(), 1u);
  // The test still holds the old channel, so its address cannot be reused and different pointers
  // do mean a new object.
  EXPECT_NE(wacliOf(deps_, "shop1"), wa);
  EXPECT_TRUE(wa->WaitStopped(10s));  // the replaced channel ended its processes

  EXPECT_EQ(Post("/channels/whatsapp/shop1/remove").second, kWARemoved);
  EXPECT_EQ(s_->Get("wa_accounts"), "");
  EXPECT_EQ(hub_->Get("whatsapp", "shop1"), nullptr);
  EXPECT_EQ(Do("GET", "/channels/whatsapp/shop1/qr.png").Status, 404);
  EXPECT_TRUE(base::Env::Default()->Stat(dir_ + "/wacli/shop1")->exists);  // its store stays
  // No code is waiting any more, so neither way of refreshing the page may remain.
  EXPECT_THAT(Render(), Not(HasSubstr("http-equiv=\"refresh\"")));
  EXPECT_THAT(Render(), Not(HasSubstr("data-refresh")));
}

TEST_F(ChannelsTest, AConfiguredNumberThatIsNotRunningCanOnlyBeRemoved) {
  // The name is only stored and nothing is started, so the hub stays empty and the row comes from
  // the setting alone.
  ASSERT_FALSE(s_->Set("wa_accounts", "shop9"));
  std::vector<chanRow> rows = channelRows(deps_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Name, "whatsapp");
  EXPECT_EQ(rows[0].Label, "WhatsApp number shop9");
  EXPECT_EQ(rows[0].Status, kWANotInstalled);
  // A row that is not linkable loses its "Link again" button but keeps the remove form, as the
  // page checks below confirm.
  EXPECT_FALSE(rows[0].Linkable);
  std::string page = Render();
  EXPECT_THAT(page, HasSubstr("/channels/whatsapp/shop9/remove?ret=settings"));
  EXPECT_THAT(page, Not(HasSubstr("Link again")));
  EXPECT_THAT(page, HasSubstr(kWANotInstalled));
  EXPECT_THAT(page, Not(HasSubstr("http-equiv=\"refresh\"")));
}

TEST_F(ChannelsTest, StoredTextIsEscapedInTheBlock) {
  // Writing the setting directly goes around the form's name check, so this text can only be made
  // harmless by the page's escaping.
  ASSERT_FALSE(s_->Set("wa_accounts", "<img src=x onerror=alert(1)>"));
  std::string page = Render("</script><script>alert(1)</script>");
  EXPECT_THAT(page, HasSubstr("WhatsApp number &lt;img src=x onerror=alert(1)&gt;"));
  EXPECT_THAT(page, Not(HasSubstr("<img src=x")));
  EXPECT_THAT(page, HasSubstr("&lt;/script&gt;&lt;script&gt;alert(1)&lt;/script&gt;"));
  // The search includes the word after the tag because the page can carry scripts of its own.
  EXPECT_THAT(page, Not(HasSubstr("<script>alert")));
}

TEST_F(ChannelsTest, ConcurrentEditsOfTheNumberListLoseNoName) {
  // Directly: many read-change-write rounds from several threads.
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
      threads.emplace_back([this, t] {
        for (int i = 0; i < 25; i++) {
          const std::string name = "n" + std::to_string(t) + "x" + std::to_string(i);
          // Eight threads with 25 rounds each add 200 different names, from n0x0 to n7x24. If two
          // edits read the same old list, one name would be overwritten and the count would fall
          // short.
          EXPECT_FALSE(editWAAccounts(*s_, [&](std::vector<std::string>& names) { names.push_back(name); }));
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(waAccountNames(*s_).size(), 200u);
  }
  // Through the forms: removals at the same moment each remove their own.
  Serve();
  std::vector<std::string> names = waAccountNames(*s_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([this, t, &names] {
      // Thread t takes the indexes t, t+8, t+16 and so on, so no name is posted twice. The step of
      // 8 keeps an index as even or odd as t, so threads 0, 2, 4 and 6 send 25 removals each.
      for (size_t i = static_cast<size_t>(t); i < names.size(); i += 8) {
        if (i % 2 == 0) {
          // None of these numbers has a running channel, and removing one must still succeed.
          auto [to, msg] = Post("/channels/whatsapp/" + names[i] + "/remove");
          EXPECT_EQ(msg, kWARemoved);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> left = waAccountNames(*s_);
  std::vector<std::string> want;
  // The names at odd indexes remain, 100 of the 200.
  for (size_t i = 1; i < names.size(); i += 2) want.push_back(names[i]);
  // Sorting both sides compares which names are left and not their order in the list.
  std::sort(left.begin(), left.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
}

TEST_F(ChannelsTest, ConcurrentConnectsKeepEveryNumber) {
  Serve();
  std::vector<std::thread> threads;
  for (int t = 1; t <= 4; t++) {
    threads.emplace_back([this, t] {
      const std::string acct = "num" + std::to_string(t);
      // Each thread scripts its own account folder, so the threads share only the server, the list
      // and the hub.
      ScriptPairing(acct, "2@" + acct);
      EXPECT_EQ(Post("/channels/whatsapp", "account=" + acct).second, kWAPairingFirst);
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> names = waAccountNames(*s_);
  // The requests finish in any order, so the list is sorted before it is compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"num1", "num2", "num3", "num4"}));
  EXPECT_EQ(hub_->List().size(), 4u);
}

TEST_F(ChannelsTest, TelegramTokenIsCheckedSavedMaskedAndRemoved) {
  StartApi();
  std::mutex logMu;
  std::vector<std::string> logs;
  // Log lines can come from the bot's threads as well as from requests, so the sink takes a lock.
  // It gathers everything from here on, to be searched for the token at the end.
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard<std::mutex> lk(logMu);
    logs.emplace_back(line);
  });
  Serve();
  struct Case {
    const char* token;  // what was pasted
    const char* msg;    // the feedback
  };
  // Blanks alone count as nothing pasted. A token without a colon, or with a space or tab inside,
  // is refused as malformed.
  const Case bad[] = {{"", kTGPaste},          {"   ", kTGPaste},           {"123456ABC", kTGBadToken},
                      {"123:AB C", kTGBadToken}, {"123:AB\tC", kTGBadToken}};
  for (const Case& c : bad) {
    EXPECT_EQ(Post("/channels/telegram?ret=setup", "token=" + base::QueryEscape(c.token)).second, c.msg) << c.token;
  }
  EXPECT_EQ(s_->Get("telegram_token"), "");
  EXPECT_TRUE(hub_->List().empty());

  // Spaces around a pasted token are trimmed, and the stored value below has none.
  auto [to, msg] = Post("/channels/telegram?ret=setup", "token=" + base::QueryEscape(std::string("  ") + kToken + " "));
  EXPECT_EQ(to, "/setup/4");
  EXPECT_EQ(msg, kTGSaved);
  // The redirect address must not carry the secret part either.
  EXPECT_THAT(lastLocation_, Not(HasSubstr("ABCsecret")));
  EXPECT_EQ(s_->Get("telegram_token"), kToken);
  ASSERT_EQ(hub_->List().size(), 1u);
  // The hub files the bot under the part of its token before the colon, here 123456.
  auto tg = hub_->Get("telegram", "123456");
  ASSERT_TRUE(tg);
  // Any status other than "starting" will do; the wait only makes sure the bot has got past its
  // start before the page is drawn.
  ASSERT_TRUE(eventually([&] { return tg->Status() != "starting"; }, 10s));

  std::string page = Render();
  EXPECT_THAT(page, HasSubstr("Connected bot token: 123456:****"));
  EXPECT_THAT(page, HasSubstr("<b>Telegram bot</b>"));
  EXPECT_THAT(page, HasSubstr("name=\"remove\" value=\"1\""));
  EXPECT_THAT(page, Not(HasSubstr("ABCsecret")));

  // Saving again restarts the bot: one Telegram channel, a new one.
  EXPECT_EQ(Post("/channels/telegram", std::string("token=") + kToken).second, kTGSaved);
  ASSERT_EQ(hub_->List().size(), 1u);
  // tg still holds the first bot, so a different pointer proves that a new one took its place.
  EXPECT_NE(hub_->Get("telegram", "123456"), tg);

  // Remove with an empty token field clears the token and stops the bot.
  EXPECT_EQ(Post("/channels/telegram", "token=&remove=1").second, kTGSaved);
  EXPECT_EQ(s_->Get("telegram_token"), "");
  EXPECT_TRUE(hub_->List().empty());
  page = Render();
  EXPECT_THAT(page, Not(HasSubstr("Connected bot token")));
  EXPECT_THAT(page, Not(HasSubstr("name=\"remove\" value=\"1\"")));
  // The bots must have stopped before the sink is taken away, so that their last lines are
  // searched too and nothing is added to logs while the loop below reads it without the lock.
  for (auto& t : bots_) EXPECT_TRUE(t->WaitStopped(10s));
  base::SetLogSink(nullptr);
  for (const std::string& line : logs) EXPECT_THAT(line, Not(HasSubstr("ABCsecret")));
}

TEST_F(ChannelsTest, ForeignPagesCannotDriveTheForms) {
  Serve();
  // The token is well formed, so only the foreign Origin header can be the reason for the refusal.
  base::HttpResponse cross =
      Do("POST", "/channels/telegram", std::string("token=") + kToken, {{"Origin", "http://evil.example"}});
  EXPECT_EQ(cross.Status, 403);
  // Here the request reaches the local listener under a foreign host name, as happens when a web
  // page's own name is made to resolve to this machine.
  base::HttpResponse rebound = Do("POST", "/channels/whatsapp", "account=shop1", {{"Host", "evil.example"}});
  EXPECT_EQ(rebound.Status, 403);
  // No such number is running, which would give a 404. The 403 shows that the host is checked
  // first, for reads as well as for posts.
  EXPECT_EQ(Do("GET", "/channels/whatsapp/shop1/qr.png", "", {{"Host", "evil.example"}}).Status, 403);
  // A refused request must leave no trace in the settings or the hub.
  EXPECT_EQ(s_->Get("telegram_token"), "");
  EXPECT_EQ(s_->Get("wa_accounts"), "");
  EXPECT_TRUE(hub_->List().empty());
}

}  // namespace
}  // namespace shop::console
