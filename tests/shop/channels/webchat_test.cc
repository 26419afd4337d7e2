// The web chat: the channel itself, its routes on a real listener (log-in,
// cookie, sending, polling, images, the local-only and session guards), the
// page in both states, and the round trip through the real program.
#include "shop/channels/webchat.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "base/os/process.h"
#include "shop/channels/channel.h"
#include "shop/app/compose.h"
#include "shop/app/serve.h"
#include "shop/store/db.h"
#include "shop/bot/guard.h"
#include "tests/common/raw_http.h"
#include "tests/common/thread_names.h"
#include "tests/common/vendara_proc.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace shop::channels {
namespace {

namespace fs = std::filesystem;

using vendara_test::TempDir;

// ---- the channel on its own ----

struct storeFixture {
  // Declared before the store so that it is destroyed after it: the database is let go of before
  // its folder is removed.
  TempDir dir;
  std::shared_ptr<Store> store;
  storeFixture() {
    auto s = OpenTestStore(dir.str("vendara.db"));
    EXPECT_TRUE(s.ok()) << s.error().message();
    store = *s;
  }
  std::vector<WebMsg> msgs(const std::string& user) {
    // Reads from id 0 and takes one page, which is enough here because a page holds up to 500
    // messages and these tests store a few.
    auto [m, err] = webMsgs(*store, user, 0);
    EXPECT_FALSE(err) << err.message();
    return m;
  }
};

TEST(WebChatChannel, NamesAndSendsIntoTheStore) {
  storeFixture f;
  WebChat ch(f.store);
  EXPECT_EQ(ch.Name(), "web");
  EXPECT_EQ(ch.Account(), "local");
  EXPECT_EQ(ch.Status(), "test customers at /webchat (this computer only)");
  // The pointer is first turned into a plain Channel, the way a caller holding channels would see
  // it, and then asked at run time for the typing interface. Null means that such a caller finds
  // none.
  EXPECT_EQ(dynamic_cast<shop::Typer*>(static_cast<Channel*>(&ch)), nullptr) << "no typing indicator";

  EXPECT_FALSE(ch.Send("ann", "Hello Ann"));
  // The file does not exist and the call still succeeds: sending records the path, and the file
  // matters only when the image is fetched.
  EXPECT_FALSE(ch.SendImage("ann", "/tmp/receipt.png", "Your invoice"));
  auto m = f.msgs("ann");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].Direction, "out");
  EXPECT_EQ(m[0].Text, "Hello Ann");
  EXPECT_EQ(m[0].Path, "");
  EXPECT_EQ(m[1].Text, "Your invoice");
  EXPECT_EQ(m[1].Path, "/tmp/receipt.png");
  // The address is built from the row's id, so it is known only once the message has been stored.
  EXPECT_EQ(m[1].Image, "/webchat/image/" + std::to_string(m[1].ID));

  // A reply that cannot be stored is reported, not counted as sent.
  ASSERT_TRUE(shop::StorePeer::DB(*f.store).Exec("DROP TABLE web_messages").ok());
  EXPECT_EQ(ch.Send("ann", "lost").message(), "web chat: the reply could not be stored");
  // Both kinds of send write to the dropped table, and each has its own text, so a log tells a
  // lost reply from a lost image.
  EXPECT_EQ(ch.SendImage("ann", "/tmp/x.png", "lost").message(), "web chat: the image could not be stored");
}

TEST(WebChatChannel, InboundRecord) {
  WebUser u{.ID = 3, .Username = "ann", .DisplayName = "Ann Lee", .Created = ""};
  const shop::Time sent = shop::Time::Local(2026, 3, 9, 10, 15);
  // The sending time is passed in, which lets the whole record be compared without a clock.
  shop::Inbound in = WebChat::inbound(u, "  two apples \n", 12.5, 77.25, sent);
  EXPECT_EQ(in.Channel, "web");
  EXPECT_EQ(in.Account, "local");
  EXPECT_EQ(in.SenderID, "ann");
  // The prefix keeps web customers apart from real phone numbers in the shop's records, while
  // SenderID stays the bare user name that replies are sent to.
  EXPECT_EQ(in.Phone, "web:ann");
  EXPECT_EQ(in.Name, "Ann Lee");
  EXPECT_EQ(in.Text, "two apples");
  EXPECT_FALSE(in.Voice);
  EXPECT_EQ(in.AudioPath, "");
  EXPECT_EQ(in.LocLabel, "");
  EXPECT_EQ(in.Lat, 12.5);
  EXPECT_EQ(in.Lng, 77.25);
  EXPECT_EQ(in.Time, sent);
}

TEST(WebChatChannel, ReceiveStoresAndHandsOnOnlyAfterStart) {
  storeFixture f;
  auto ch = std::make_shared<WebChat>(f.store);
  WebUser u{.ID = 1, .Username = "ann", .DisplayName = "Ann", .Created = ""};

  // Not started: stored, unanswered.
  EXPECT_FALSE(ch->Receive(u, " hello ", 0, 0));
  auto m = f.msgs("ann");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].Direction, "in");
  EXPECT_EQ(m[0].Text, "hello");

  // Carries messages from the channel's worker thread to the test. The callback shares ownership
  // of it, so it stays valid for as long as the callback does.
  struct latch {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<shop::Inbound> got;
  };
  auto l = std::make_shared<latch>();
  ASSERT_FALSE(ch->Start(base::Background(), [l](const shop::Inbound& in) {
    std::lock_guard<std::mutex> g(l->mu);
    l->got.push_back(in);
    l->cv.notify_all();
  }));
  // One coordinate other than zero is enough to make this a location, even with the other one at
  // 0.
  EXPECT_FALSE(ch->Receive(u, "typed text is dropped", 12.97, 0));
  {
    std::unique_lock<std::mutex> g(l->mu);
    // The wait tests the list itself, so it also ends at once if the message arrived before the
    // test began to wait.
    ASSERT_TRUE(l->cv.wait_for(g, std::chrono::seconds(5), [&] { return !l->got.empty(); }));
    EXPECT_EQ(l->got[0].Text, "typed text is dropped") << "the bot still gets the text";
    EXPECT_EQ(l->got[0].Lat, 12.97);
  }
  m = f.msgs("ann");
  ASSERT_EQ(m.size(), 2u);
  // The expected text comes from the same conversion the channel uses. The default time here
  // differs from the real one without harm, as the location text does not depend on it.
  shop::Inbound want = WebChat::inbound(u, "typed text is dropped", 12.97, 0, shop::Time());
  EXPECT_EQ(m[1].Text, "[location] " + want.LocationText());
  // The stored row holds the location in place of the typed words, although the bot was given
  // both.
  EXPECT_EQ(m[1].Text.find("typed"), std::string::npos);
}

TEST(WebChatChannel, DestroyingTheChannelJoinsItsMessageTasks) {
  storeFixture f;
  auto ch = std::make_shared<WebChat>(f.store);
  WebUser u{.ID = 1, .Username = "ann", .DisplayName = "Ann", .Created = ""};
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool release = false;
  std::atomic<int> answered{0};
  ASSERT_FALSE(ch->Start(base::Background(), [&](const shop::Inbound&) {
    std::unique_lock<std::mutex> g(mu);
    inside++;
    cv.notify_all();
    // Waiting gives up the mutex, so the three callbacks can be held here side by side; otherwise
    // inside would stop at 1.
    cv.wait(g, [&] { return release; });
    answered++;
  }));
  for (int i = 0; i < 3; i++) EXPECT_FALSE(ch->Receive(u, "hi " + std::to_string(i), 0, 0));
  {
    std::unique_lock<std::mutex> g(mu);
    // Three callbacks inside at once need three workers. Waiting for them makes sure that the
    // destructor later meets running tasks and not queued ones.
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(5), [&] { return inside == 3; }));
  }
  EXPECT_EQ(testing_threads::threadsNamed("vd-webchat"), 3);
  // With the callbacks still held, the wait must run out of time and say so instead of reporting
  // an idle channel.
  EXPECT_FALSE(ch->WaitIdle(std::chrono::milliseconds(20)));

  // Released only once destruction has begun: the destructor must wait.
  std::thread releaser([&] {
    // The pause gives reset() below time to enter the destructor. A destructor that did not wait
    // would return while answered is still 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> g(mu);
    release = true;
    cv.notify_all();
  });
  // Drops the last reference, so the destructor runs here and blocks until the callbacks return.
  // They use the test's local variables, which must therefore outlive this line.
  ch.reset();
  EXPECT_EQ(answered.load(), 3) << "every message handed on was answered before the channel went";
  // Joined; a joined thread can stay listed in /proc for a moment.
  EXPECT_TRUE(testing_threads::waitThreadsNamed("vd-webchat", 0, std::chrono::seconds(2)));
  // The helper thread has set release by now, since the callbacks could not have ended without it;
  // a std::thread must still be joined before it goes out of scope.
  releaser.join();
}

TEST(WebChatChannel, AnsweredTasksDoNotPileUp) {
  storeFixture f;
  auto ch = std::make_shared<WebChat>(f.store);
  WebUser u{.ID = 1, .Username = "ann", .DisplayName = "Ann", .Created = ""};
  std::atomic<int> answered{0};
  ASSERT_FALSE(ch->Start(base::Background(), [&](const shop::Inbound&) { answered++; }));
  for (int i = 0; i < 40; i++) EXPECT_FALSE(ch->Receive(u, "hi", 0, 0));
  // Receive returns before the callback has run, so the count is final only after the channel
  // reports that it is idle.
  ASSERT_TRUE(ch->WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(answered.load(), 40);
  // The channel is still alive at this point: workers end when they run out of messages, not just
  // when the channel is destroyed.
  EXPECT_TRUE(testing_threads::waitThreadsNamed("vd-webchat", 0));
}

// ---- the routes on a real listener ----

// Counts the messages the bot has finished, so tests wait on a signal.
struct handledCount {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  // Counts from the start of the fixture, not from the call: after two handled messages,
  // waitFor(2) returns at once. The result is false after ten seconds without reaching the count.
  bool waitFor(int want) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return n >= want; });
  }
};

// Holds the bot back while closed, so a test can keep the workers busy.
struct botGate {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  int waiting = 0;  // callbacks held at the gate now
  void pass() {
    std::unique_lock<std::mutex> g(mu);
    waiting++;
    // Wakes a test blocked in waitWaiting, which shares this condition variable with the held
    // callbacks. That sharing is why notify_all is used: notify_one could wake the wrong kind of
    // waiter.
    cv.notify_all();
    // With the gate open the condition already holds, so a callback goes straight through.
    cv.wait(g, [&] { return !closed; });
    waiting--;
  }
  bool waitWaiting(int n) {
    std::unique_lock<std::mutex> g(mu);
    // Asks for an exact number, so it suits a gate that is closed and has a known number of
    // workers behind it; with an open gate the count may pass too quickly to be seen.
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return waiting == n; });
  }
  // Opening releases all held callbacks at once. Closing stops only those that come later, so a
  // test has to close the gate before it sends.
  void set(bool close) {
    std::lock_guard<std::mutex> g(mu);
    closed = close;
    cv.notify_all();
  }
};

// A whole web application: store, hub (with or without the web chat
// channel, its workers sized by `pool`), guard, bot with no model, and the
// console's route table served on 127.0.0.1.
struct webFixture {
  // First member and so the last one destroyed: the store, bot and server that use the folder are
  // gone before it is removed.
  TempDir dir;
  std::shared_ptr<Store> store;
  std::shared_ptr<Hub> hub = std::make_shared<Hub>();
  std::shared_ptr<shop::Bot> bot = std::make_shared<shop::Bot>();
  // Shared with the message callback, which keeps its own references to the counter and the gate
  // and does not depend on the fixture's address.
  std::shared_ptr<handledCount> handled = std::make_shared<handledCount>();
  std::shared_ptr<botGate> gate = std::make_shared<botGate>();
  WebchatDeps deps;
  std::shared_ptr<base::Router> router;
  std::unique_ptr<base::HttpServer> server;
  int port = 0;

  explicit webFixture(bool withChannel = true, base::WorkerPoolOptions pool = WebChat::kPool) {
    auto s = OpenTestStore(dir.str("vendara.db"));
    EXPECT_TRUE(s.ok()) << s.error().message();
    store = *s;
    // Shown in the page's title, where a page test looks for it.
    EXPECT_FALSE(store->Set("shop_name", "Corner Shop"));
    bot->S = store;
    bot->M = std::make_shared<app::noBrain>(base::Error::New("no model here"));
    // The bot's replies go through the guard to the hub, which picks the channel. For web
    // customers they end as "out" rows in the store.
    bot->Send = NewGuard(hub, store);
    // Local copies let the callback own what it uses through shared pointers instead of capturing
    // this.
    auto st = store;
    auto b = bot;
    auto h = handled;
    auto gt = gate;
    hub->SetOnMessage([st, b, h, gt](const shop::Inbound& m) {
      // Comes before the bot sees the message, so a closed gate keeps a worker busy with nothing
      // answered yet.
      gt->pass();
      app::receive(*st, *b, m, {});
      std::lock_guard<std::mutex> g(h->mu);
      // Raised only after receive has returned, so a test that has waited for the count can go on
      // to look for the reply.
      h->n++;
      h->cv.notify_all();
    });
    if (withChannel) {
      // Leaving this out gives a console whose log-in and polling work but which has nothing to
      // take a send.
      EXPECT_FALSE(hub->Add(std::make_shared<WebChat>(store, pool)));
    }
    deps.S = store;
    deps.Hub = hub;
    router = app::webRoutes({store, bot, hub, nullptr, dir.str()});
    server = std::make_unique<base::HttpServer>(*router);
    // Port 0 lets the system choose a free port, so tests can run next to each other; the port it
    // got comes back in the result.
    auto p = server->Start("127.0.0.1", 0);
    EXPECT_TRUE(p.ok()) << p.error().message();
    port = p.ok() ? *p : 0;
  }
  ~webFixture() {
    // The gate opens first: a callback still held would keep the channel from becoming idle. The
    // server stops next, so no new send can arrive during the wait below.
    gate->set(false);
    server->Stop();
    // A send's answer comes before the bot has finished with it: let the
    // bot finish before the store's folder and the process go away.
    if (auto ch = std::dynamic_pointer_cast<WebChat>(hub->Get("web", "local"))) {
      // EXPECT and not ASSERT, so that the hub is still closed and its callback cleared when the
      // wait runs out of time.
      EXPECT_TRUE(ch->WaitIdle(std::chrono::seconds(10)));
    }
    hub->Close();
    hub->SetOnMessage(nullptr);  // the callback holds the bot, whose guard holds the hub
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_tcp_nodelay(true);
    // A route that hangs makes the request fail after five seconds instead of stopping the whole
    // run.
    c.set_read_timeout(5, 0);
    return c;
  }
  void addUser(const std::string& name, const std::string& password, const std::string& display = "") {
    // ASSERT_FALSE returns from this helper only. The calling test goes on, and its log-in then
    // fails as well.
    ASSERT_FALSE(AddWebUser(*store, name, password, display));
  }
};

struct answer {
  int status = 0;            // 0: no answer
  std::string body;          // the body
  httplib::Headers headers;  // response headers
  std::string header(const std::string& k) const {
    // httplib compares header names without regard to case and may hold several values for one
    // name; this takes the first one found.
    auto it = headers.find(k);
    return it == headers.end() ? "" : it->second;
  }
  base::Json json() const {
    auto j = base::Parse(body);
    // A body that does not parse becomes null, so later checks fail on the missing fields and not
    // on an exception from the parser.
    return j.ok() ? *j : base::Json();
  }
};

answer from(const httplib::Result& r) {
  answer a;
  // No answer keeps status 0, which matches no expected status, so a lost connection fails a test
  // without a separate check.
  if (!r) return a;
  a.status = r->status;
  a.body = r->body;
  a.headers = r->headers;
  return a;
}

answer post(webFixture& f, const std::string& path, const std::string& body, httplib::Headers h = {},
            const std::string& ctype = "application/json") {
  // A new client for each request carries no state over: the cookie is sent only when the caller
  // passes it.
  auto c = f.client();
  return from(c.Post(path.c_str(), h, body, ctype.c_str()));
}

answer get(webFixture& f, const std::string& path, httplib::Headers h = {}) {
  auto c = f.client();
  return from(c.Get(path.c_str(), h));
}

httplib::Headers withCookie(const std::string& token) { return {{"Cookie", std::string(kWebCookie) + "=" + token}}; }

// Logs in and returns the session token of the cookie.
std::string login(webFixture& f, const std::string& user, const std::string& password) {
  // Marshal does the quoting, so names and passwords with quotes or backslashes still make a valid
  // body.
  answer a = post(f, "/webchat/login", base::Marshal(base::Json{{"username", user}, {"password", password}}));
  EXPECT_EQ(a.status, 200) << a.body;
  std::string c = a.header("Set-Cookie");
  std::string prefix = std::string(kWebCookie) + "=";
  if (c.rfind(prefix, 0) != 0) return "";
  // Takes what lies between the '=' and the first ';': "name=abc; Path=/webchat" gives "abc".
  // Without the right cookie the line above has already returned an empty token.
  return c.substr(prefix.size(), c.find(';') - prefix.size());
}

TEST(WebChatRoutes, LogInSendHiAndReadTheReply) {
  webFixture f;
  f.addUser("ann", "s3cret pass", "Ann Lee");

  // The name is sent with spaces around it and comes back trimmed in the answer below.
  answer a = post(f, "/webchat/login", R"({"username":" ann ","password":"s3cret pass"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header("Content-Type"), "application/json");
  EXPECT_EQ(a.body, "{\"ok\":true,\"username\":\"ann\",\"display_name\":\"Ann Lee\"}\n");
  const std::string cookie = a.header("Set-Cookie");
  // kWebCookie is an array, so sizeof counts its closing NUL. That one extra stands for the '=': a
  // four-letter name gives 5, the index at which the token starts.
  const std::string token = cookie.substr(sizeof(kWebCookie), 48);
  // Compares the whole header, so an added or missing attribute fails. HttpOnly keeps the token
  // from page scripts, SameSite=Strict keeps it off requests from other sites, and having no
  // Max-Age makes it last for the browser session.
  EXPECT_EQ(cookie, std::string(kWebCookie) + "=" + token + "; Path=/webchat; HttpOnly; SameSite=Strict");
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  // substr gives a shorter string if the header ends early, so the length is checked too: 48 hex
  // digits stand for 24 bytes.
  EXPECT_EQ(token.size(), 48u);

  a = post(f, "/webchat/send", R"({"text":"hi"})", withCookie(token));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  // The answer to a send comes before the bot has dealt with it, so the reply can be expected only
  // after this wait.
  ASSERT_TRUE(f.handled->waitFor(1));

  a = get(f, "/webchat/messages", withCookie(token));
  ASSERT_EQ(a.status, 200) << a.body;
  base::Json j = a.json();
  ASSERT_TRUE(j["messages"].is_array()) << a.body;
  // At least two and not exactly two: the bot may answer one message with more than one reply.
  ASSERT_GE(j["messages"].size(), 2u) << a.body;
  const base::Json& in = j["messages"][0];
  EXPECT_EQ(in["direction"], "in");
  EXPECT_EQ(in["text"], "hi");
  EXPECT_TRUE(in["ts"].is_string());
  EXPECT_FALSE(in.contains("image"));
  const base::Json& out = j["messages"][1];
  EXPECT_EQ(out["direction"], "out");
  EXPECT_FALSE(out["text"].get<std::string>().empty());
  // Ids rise in the order of storing, which is what makes polling from the last id work.
  EXPECT_GT(out["id"].get<int64_t>(), in["id"].get<int64_t>());

  // The shop knows this customer by the web chat's phone prefix.
  auto log = f.store->ChatLog(10);
  ASSERT_TRUE(log.ok());
  bool seen = false;
  for (auto& r : *log) seen = seen || r.Text == "hi";
  EXPECT_TRUE(seen);

  // Polling from the last id gives nothing new.
  a = get(f, "/webchat/messages?after=" + std::to_string(out["id"].get<int64_t>()), withCookie(token));
  EXPECT_EQ(a.body, "{\"messages\":[]}\n");
}

TEST(WebChatRoutes, LogInFailures) {
  webFixture f;
  f.addUser("ann", "right-password");
  // Together with the start of the real password this goes over 72 bytes, and the answer must not
  // differ from that to any other wrong password.
  const std::string long73(73, 'p');
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;
  };
  // Two groups: readable credentials that do not match answer 401, and a body that is not an
  // object with text fields answers 400 before any log-in is tried.
  const Case cases[] = {
      {"wrong password", R"({"username":"ann","password":"wrong"})", 401, "wrong username or password"},
      {"unknown user", R"({"username":"bob","password":"right-password"})", 401, "wrong username or password"},
      {"password over 72 bytes", R"({"username":"ann","password":"right-password)" + long73 + R"("})", 401,
       "wrong username or password"},
      {"not JSON", "username=ann", 400, "bad JSON"},
      {"an array", "[1,2]", 400, "bad JSON"},
      {"password of another type", R"({"username":"ann","password":12})", 400, "bad JSON"},
      {"nothing", "", 400, "bad JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer a = post(f, "/webchat/login", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, base::Marshal(base::Json{{"error", c.want}}) + "\n");
    // A failed log-in must not hand out a cookie, not even one without a valid session behind it.
    EXPECT_EQ(a.header("Set-Cookie"), "");
  }
  // Keys match without regard to letter case; other keys are ignored.
  answer a = post(f, "/webchat/login", R"({"USERNAME":"ann","Password":"right-password","remember":true})");
  EXPECT_EQ(a.status, 200) << a.body;

  // A long password that shares its first 72 bytes with a stored one never
  // matches (bcrypt alone would only look at those 72 bytes).
  const std::string p72(72, 'x');
  f.addUser("max", p72);
  // Checks first that exactly 72 bytes are accepted; otherwise the refusal of the longer password
  // below would prove nothing.
  EXPECT_EQ(post(f, "/webchat/login", base::Marshal(base::Json{{"username", "max"}, {"password", p72}})).status,
            200);
  EXPECT_EQ(
      post(f, "/webchat/login", base::Marshal(base::Json{{"username", "max"}, {"password", p72 + "tail"}})).status,
      401);
}

TEST(WebChatRoutes, SessionsAndLogOut) {
  webFixture f;
  f.addUser("ann", "pw-ann");

  // No cookie, an unknown token: 401 on every session route.
  for (const httplib::Headers& h : {httplib::Headers{}, withCookie("0123abcd")}) {
    // Two requests check body and status separately; both must come out the same, since a refused
    // request changes nothing.
    EXPECT_EQ(get(f, "/webchat/messages", h).body, "{\"error\":\"log in first\"}\n");
    EXPECT_EQ(get(f, "/webchat/messages", h).status, 401);
    EXPECT_EQ(post(f, "/webchat/send", R"({"text":"hi"})", h).status, 401);
    EXPECT_EQ(get(f, "/webchat/image/1", h).status, 401);
  }

  // Each log-in makes a new token; earlier ones stay valid.
  std::string t1 = login(f, "ann", "pw-ann");
  std::string t2 = login(f, "ann", "pw-ann");
  ASSERT_FALSE(t1.empty());
  // A repeated token would tie two browsers together, so that logging out in one of them ended the
  // other.
  EXPECT_NE(t1, t2);
  EXPECT_EQ(get(f, "/webchat/messages", withCookie(t1)).status, 200);
  EXPECT_EQ(get(f, "/webchat/messages", withCookie(t2)).status, 200);

  // Log-out ends that session only, and clears the cookie.
  answer a = post(f, "/webchat/logout", "{}", withCookie(t1));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  // A browser replaces a cookie only if name and path match, hence the same Path as at log-in;
  // Max-Age=0 then removes it at once.
  EXPECT_EQ(a.header("Set-Cookie"), std::string(kWebCookie) + "=; Path=/webchat; Max-Age=0");
  // The old token is sent again on purpose: the session must have ended on the server, not just in
  // the browser's cookie store.
  EXPECT_EQ(get(f, "/webchat/messages", withCookie(t1)).status, 401);
  EXPECT_EQ(get(f, "/webchat/messages", withCookie(t2)).status, 200);

  // Without a cookie it still answers and clears the cookie.
  a = post(f, "/webchat/logout", "{}");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  EXPECT_EQ(a.header("Set-Cookie"), std::string(kWebCookie) + "=; Path=/webchat; Max-Age=0");

  // A deleted test customer's session stops working (the page then shows
  // the log-in form), and works again once the user name is added back.
  ASSERT_FALSE(DeleteWebUser(*f.store, "ann"));
  EXPECT_EQ(get(f, "/webchat/messages", withCookie(t2)).status, 401);
  // The page answers 200 with the log-in form where the data routes answer 401, so a customer who
  // reloads it can log in again.
  answer page = get(f, "/webchat", withCookie(t2));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Log in as a test customer."), std::string::npos);
  EXPECT_EQ(page.body.find("Web chat as"), std::string::npos);
  f.addUser("ann", "new-pw");
  // The session hangs on the user name, not on the row or the password: t2 was made with "pw-ann",
  // and the user now has another row and "new-pw".
  EXPECT_EQ(get(f, "/webchat/messages", withCookie(t2)).status, 200);
}

TEST(WebChatRoutes, LocalOnlyGuard) {
  webFixture f;
  f.addUser("ann", "pw");
  const std::string token = login(f, "ann", "pw");
  // Plain text with a line end, unlike the routes' own JSON errors, which shows that the guard
  // answered and not the route behind it.
  const std::string hostRefused = "web chat is served on this computer only\n";
  struct Case {
    const char* name;
    httplib::Headers h;
    int status;
    std::string body;  // "" for a pass (the route's own answer)
  };
  const Case cases[] = {
      {"localhost with port", {{"Host", "localhost:2007"}}, 200, ""},
      {"127.0.0.1 with port", {{"Host", "127.0.0.1:2007"}}, 200, ""},
      {"[::1] with port", {{"Host", "[::1]:2007"}}, 200, ""},
      {"bare ::1", {{"Host", "::1"}}, 200, ""},
      {"upper case", {{"Host", "LOCALHOST:2007"}}, 403, hostRefused},
      {"another loopback address", {{"Host", "127.0.0.2"}}, 403, hostRefused},
      {"a network address", {{"Host", "192.168.1.20:2007"}}, 403, hostRefused},
      {"a rebound name", {{"Host", "shop.attacker.example"}}, 403, hostRefused},
      {"foreign host is refused before its origin", {{"Host", "evil.example"}, {"Origin", "null"}}, 403,
       hostRefused},
      {"local origin", {{"Origin", "http://localhost:2007"}}, 200, ""},
      {"null origin", {{"Origin", "null"}}, 403, "forbidden origin\n"},
      {"foreign origin", {{"Origin", "http://evil.example"}}, 403, "forbidden origin\n"},
      {"origin naming a local user part", {{"Origin", "http://localhost@evil.example"}}, 403, "forbidden origin\n"},
      {"unreadable origin", {{"Origin", "localhost:2007"}}, 403, "forbidden origin\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers h = c.h;
    // A valid session goes along each time, so a refusal can only come from the guard and a pass
    // reaches the route itself.
    h.emplace("Cookie", std::string(kWebCookie) + "=" + token);
    // One page, one read and one write, so that a guard missing from any one of the three is
    // noticed.
    for (const answer& a : {get(f, "/webchat", h), get(f, "/webchat/messages", h),
                            post(f, "/webchat/send", R"({"text":"hello"})", h)}) {
      EXPECT_EQ(a.status, c.status) << a.body;
      if (!c.body.empty()) {
        EXPECT_EQ(a.body, c.body);
        EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
      }
    }
  }
}

TEST(WebChatRoutes, PostsMustBeJSON) {
  webFixture f;
  f.addUser("ann", "pw");
  const std::string token = login(f, "ann", "pw");
  for (const char* path : {"/webchat/login", "/webchat/logout", "/webchat/send"}) {
    SCOPED_TRACE(path);
    // The body is valid JSON and the session is good, so the content type is the only reason left
    // to refuse.
    answer a = post(f, path, R"({"text":"hi"})", withCookie(token), "text/plain");
    EXPECT_EQ(a.status, 415);
    EXPECT_EQ(a.body, "send Content-Type: application/json\n");
    // A plain HTML form on another site can send this type without the browser asking first, while
    // application/json makes it ask. That is why the type counts as a guard.
    a = post(f, path, R"({"text":"hi"})", withCookie(token), "application/x-www-form-urlencoded");
    EXPECT_EQ(a.status, 415);
  }
  // A JSON type with a charset passes.
  answer a = post(f, "/webchat/send", R"({"text":"hi"})", withCookie(token), "application/json; charset=utf-8");
  EXPECT_EQ(a.status, 200) << a.body;
  // The session check comes after the guard: no session, no JSON type: 415.
  EXPECT_EQ(post(f, "/webchat/send", "x", {}, "text/plain").status, 415);
}

TEST(WebChatRoutes, SendAnswers) {
  webFixture f;
  f.addUser("ann", "pw");
  const std::string token = login(f, "ann", "pw");
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;  // the error, "" for {"ok":true}
  };
  // The limit of 64 KiB is 65536 bytes for the whole body. The wrapping {"text":""} takes 11, so
  // 65000 letters make 65011 and pass, and 70000 go over. Coordinates count when one of them is
  // not zero, and a null field reads as left out.
  const Case cases[] = {
      {"only spaces", R"({"text":"   \n "})", 400, "empty message"},
      {"nothing at all", "{}", 400, "empty message"},
      {"zero coordinates", R"({"lat":0,"lng":0})", 400, "empty message"},
      {"not JSON", "hello", 400, "bad JSON"},
      {"text of another type", R"({"text":5})", 400, "bad JSON"},
      {"coordinates as text", R"({"lat":"12.9","lng":"77.5"})", 400, "bad JSON"},
      {"over 64 KiB", R"({"text":")" + std::string(70000, 'a') + R"("})", 400, "bad JSON"},
      {"latitude only", R"({"lat":12.97,"lng":0})", 200, ""},
      {"text", R"({"text":"  two apples  ","lat":null})", 200, ""},
      {"just under the limit", R"({"text":")" + std::string(65000, 'b') + R"("})", 200, ""},
  };
  int accepted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer a = post(f, "/webchat/send", c.body, withCookie(token));
    EXPECT_EQ(a.status, c.status) << a.body.substr(0, 200);
    // An empty want marks a send that must pass; these are counted, so adding a case needs no
    // change to the wait below.
    if (c.want.empty()) {
      EXPECT_EQ(a.body, "{\"ok\":true}\n");
      accepted++;
    } else {
      EXPECT_EQ(a.body, base::Marshal(base::Json{{"error", c.want}}) + "\n");
    }
  }
  // Lets the bot finish the accepted sends before the messages are read; the refused ones must not
  // be counted, or this would wait in vain.
  ASSERT_TRUE(f.handled->waitFor(accepted));
  std::vector<std::string> in;
  auto [msgs, err] = webMsgs(*f.store, "ann", 0);
  ASSERT_FALSE(err);
  for (const WebMsg& m : msgs)
    if (m.Direction == "in") in.push_back(m.Text);
  ASSERT_EQ(in.size(), 3u) << "refused sends store nothing";
  // Rows stand in the order of the accepted cases: the location, the trimmed text, then the long
  // one.
  EXPECT_EQ(in[0].rfind("[location] ", 0), 0u) << in[0];
  EXPECT_EQ(in[1], "two apples");
  // The long text must arrive whole, with nothing cut off on its way into the store.
  EXPECT_EQ(in[2], std::string(65000, 'b'));
}

using httptest::rawExchange;

TEST(WebChatRoutes, AnyOversizedBodyIsBadJSON) {
  webFixture f;
  f.addUser("ann", "pw");
  const std::string token = login(f, "ann", "pw");
  // Far past any body limit: refused before a byte of the body is read.
  for (const char* path : {"/webchat/send", "/webchat/login"}) {
    SCOPED_TRACE(path);
    // Written by hand because a client library would send the body it announces. Here 50000000
    // bytes are promised and only the first few follow, so a server that waited for the rest would
    // not answer.
    std::string got = rawExchange(f.port, std::string("POST ") + path +
                                              " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                              "Cookie: " + kWebCookie + "=" + token +
                                              "\r\nContent-Length: 50000000\r\n\r\n{\"text\":\"");
    // The size refusal looks like any other unreadable body, so the page needs no special handling
    // for it.
    EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got;
    EXPECT_NE(got.find("{\"error\":\"bad JSON\"}\n"), std::string::npos) << got;
  }
}

TEST(WebChatRoutes, SendWithoutTheChannelAnswers503WhileLogInAndPollingWork) {
  webFixture f(/*withChannel=*/false);
  f.addUser("ann", "pw");
  const std::string token = login(f, "ann", "pw");
  ASSERT_FALSE(token.empty());
  // Reading needs only the store, so it works without a channel and gives an empty list instead of
  // an error.
  EXPECT_EQ(get(f, "/webchat/messages", withCookie(token)).body, "{\"messages\":[]}\n");
  answer a = post(f, "/webchat/send", R"({"text":"hi"})", withCookie(token));
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "{\"error\":\"web chat channel is not running\"}\n");
  // Another channel under the same name is not the web chat.
  struct other : Channel {
    // Takes the same name and account as the web chat, so a lookup by these two finds it.
    std::string Account() override { return "local"; }
    std::string Name() override { return "web"; }
    base::Error Send(const std::string&, const std::string&) override { return {}; }
    base::Error SendImage(const std::string&, const std::string&, const std::string&) override { return {}; }
    base::Error Start(const base::Context&, MessageFunc) override { return {}; }
    std::string Status() override { return ""; }
  };
  ASSERT_FALSE(f.hub->Add(std::make_shared<other>()));
  // Finding a channel is not enough: its type has to be right too, or the send would use an object
  // that has no Receive.
  EXPECT_EQ(post(f, "/webchat/send", R"({"text":"hi"})", withCookie(token)).status, 503);
  EXPECT_EQ(webChat(f.deps), nullptr);
  // Its hub pointer is null, so the lookup has to test for that before it asks the hub.
  WebchatDeps bare;
  EXPECT_EQ(webChat(bare), nullptr) << "no hub at all";
}

// Every message of `user`, through as many pages as it takes.
std::vector<WebMsg> allMsgs(Store& s, const std::string& user) {
  std::vector<WebMsg> out;
  for (;;) {
    // The last id read is the next starting point, with 0 for the first page. 1200 messages take
    // four calls: 500, 500, 200 and the empty page that ends the loop.
    auto [page, err] = webMsgs(s, user, out.empty() ? 0 : out.back().ID);
    EXPECT_FALSE(err) << err.message();
    // Stopping on an error matters: the starting point would not move, and the loop would repeat
    // the same failing query.
    if (err || page.empty()) return out;
    out.insert(out.end(), page.begin(), page.end());
  }
}

TEST(WebChatRoutes, ABurstOfSendsRunsOnThePoolsWorkersAndEveryMessageIsAnswered) {
  webFixture f;
  constexpr int kUsers = 10, kPerUser = 50;
  // Filled before the threads start and only read by them afterwards, so it needs no lock.
  std::vector<std::string> tokens;
  for (int u = 0; u < kUsers; u++) {
    const std::string name = "user" + std::to_string(u);
    f.addUser(name, "pw");
    tokens.push_back(login(f, name, "pw"));
  }
  std::atomic<bool> sending{true};
  std::atomic<int> mostThreads{0};
  std::thread sampler([&] {
    while (sending) {
      // Load, compare and store are separate steps, which is fine because this thread is the only
      // one that writes the value.
      mostThreads = std::max(mostThreads.load(), testing_threads::threadsNamed("vd-webchat"));
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  // One browser per customer, all at once, each sending as fast as it is answered.
  std::atomic<int> ok{0};
  std::vector<std::thread> browsers;
  for (int u = 0; u < kUsers; u++) {
    browsers.emplace_back([&, u] {
      // One client per thread, so the requests really run side by side and do not queue on a
      // shared connection.
      auto c = f.client();
      for (int i = 0; i < kPerUser; i++) {
        auto r = c.Post("/webchat/send", withCookie(tokens[u]), R"({"text":"hi"})", "application/json");
        // r is false when no answer came; testing it first avoids reading a status that does not
        // exist.
        if (r && r->status == 200) ok++;
      }
    });
  }
  for (auto& b : browsers) b.join();
  EXPECT_EQ(ok.load(), kUsers * kPerUser);
  auto ch = webChat(f.deps);
  ASSERT_NE(ch, nullptr);
  // The browsers are done once their sends are accepted, while the bot may still have a queue to
  // work through; totals are final only after this.
  EXPECT_TRUE(ch->WaitIdle(std::chrono::seconds(60)));
  // Sampling ends after the channel is idle, so it covers the work on the queue as well as the
  // sending.
  sending = false;
  sampler.join();
  EXPECT_LE(mostThreads.load(), static_cast<int>(WebChat::kPool.Workers)) << "no thread per message";
  // Proves that the sampler saw workers at all; with a highest count of 0 the upper bound above
  // would hold without meaning anything.
  EXPECT_GE(mostThreads.load(), 1);
  {
    std::lock_guard<std::mutex> g(f.handled->mu);
    EXPECT_EQ(f.handled->n, kUsers * kPerUser) << "the bot took every message";
  }
  // Each message got a reply, or (past the daily send cap) a hand-off to the owner.
  auto handoffs = f.store->Handoffs();
  ASSERT_TRUE(handoffs.ok()) << handoffs.error().message();
  for (int u = 0; u < kUsers; u++) {
    const std::string name = "user" + std::to_string(u);
    SCOPED_TRACE(name);
    int in = 0, out = 0, handed = 0;
    // The condition chooses which of the two counters is raised, so a direction other than "in"
    // counts as a reply.
    for (const WebMsg& m : allMsgs(*f.store, name)) (m.Direction == "in" ? in : out)++;
    // The comparison adds 1 for each hand-off that belongs to this user. Hand-offs carry the
    // prefixed phone, not the bare name.
    for (const auto& h : *handoffs) handed += h.Phone == "web:" + name;
    EXPECT_EQ(in, kPerUser);
    // Not an equality, because one message may bring several replies. A silent loss would still
    // push the sum below the number received.
    EXPECT_GE(out + handed, in) << out << " replies, " << handed << " hand-offs";
  }
}

TEST(WebChatRoutes, ASendThePoolCannotTakeIsRefusedAndNothingIsLeftUnanswered) {
  // Room for two messages in total: one in the hands of the worker and one in the queue.
  webFixture f(true, {.Workers = 1, .QueueLimit = 1});
  f.addUser("ann", "pw");
  const std::string token = login(f, "ann", "pw");
  auto send = [&](const std::string& text) {
    return post(f, "/webchat/send", base::Marshal(base::Json{{"text", text}}), withCookie(token));
  };
  f.gate->set(true);
  EXPECT_EQ(send("one").status, 200);
  // Needed before the next send: until the worker has taken "one" it still fills the only queue
  // place, and "two" would be refused instead of "three".
  ASSERT_TRUE(f.gate->waitWaiting(1)) << "the only worker holds the first message";
  EXPECT_EQ(send("two").status, 200) << "the queue takes one more";
  // The worker is held and the queue is full, so the refusal does not depend on timing.
  answer refused = send("three");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "{\"error\":\"the shop is busy: the message was not sent, send it again\"}\n");
  auto texts = [&](const std::string& dir) {
    std::vector<std::string> out;
    for (const WebMsg& m : allMsgs(*f.store, "ann"))
      if (m.Direction == dir) out.push_back(m.Text);
    return out;
  };
  // The check for room has to come before the insert. Stored and then refused, "three" would stay
  // in the chat without an answer and show up twice after being sent again.
  EXPECT_EQ(texts("in"), (std::vector<std::string>{"one", "two"})) << "the refused message is not stored";

  f.gate->set(false);
  // Both held messages must be finished before the next send; right after the gate opens the queue
  // may still be full.
  ASSERT_TRUE(f.handled->waitFor(2));
  EXPECT_EQ(send("four").status, 200) << "taken again once there is room";
  ASSERT_TRUE(f.handled->waitFor(3));
  auto ch = webChat(f.deps);
  ASSERT_NE(ch, nullptr);
  EXPECT_TRUE(ch->WaitIdle(std::chrono::seconds(10)));
  {
    std::lock_guard<std::mutex> g(f.handled->mu);
    EXPECT_EQ(f.handled->n, 3) << "each stored message went to the bot, the refused one did not";
  }
  EXPECT_EQ(texts("in"), (std::vector<std::string>{"one", "two", "four"}));
  EXPECT_FALSE(texts("out").empty());
}

TEST(WebChatRoutes, MessagesPagingAndFailure) {
  webFixture f;
  f.addUser("ann", "pw");
  f.addUser("bob", "pw");
  const std::string token = login(f, "ann", "pw");
  // Stored ahead of ann's messages, so a query that forgot the user name would return this row
  // first.
  ASSERT_NE(addWebMsg(*f.store, "bob", "in", "not ann's", ""), 0);
  const int64_t first = addWebMsg(*f.store, "ann", "in", "m0", "");
  ASSERT_NE(first, 0);
  // 500 more in one statement (one insert each would take a second).
  ASSERT_TRUE(shop::StorePeer::DB(*f.store)
                  .Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<500) "
                        "INSERT INTO web_messages(username, ts, direction, text) "
                        "SELECT 'ann', '2026-01-01 10:00:00', 'out', 'm' || i FROM n ORDER BY i")
                  .ok());
  // ann has 501 messages, one more than a page holds, so the reads from the start stop at 500 and
  // leave one over.
  struct Case {
    std::string query;
    size_t count;
    int64_t firstID;
  };
  // A starting point that is missing, not a number, negative or too large for 64 bits is read from
  // the beginning and not refused. Starting at first + 499 leaves just the last row, first + 500.
  const Case cases[] = {
      {"", 500, first},
      {"?after=abc", 500, first},
      {"?after=", 500, first},
      {"?after=-3", 500, first},
      {"?after=" + std::to_string(first + 499), 1, first + 500},
      {"?after=99999999999999999999", 500, first},  // does not read: 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    answer a = get(f, "/webchat/messages" + c.query, withCookie(token));
    ASSERT_EQ(a.status, 200);
    base::Json j = a.json();
    ASSERT_EQ(j["messages"].size(), c.count);
    EXPECT_EQ(j["messages"][0]["id"], c.firstID);
    for (const base::Json& m : j["messages"]) EXPECT_NE(m["text"], "not ann's");
  }
  // A failing query answers 500 with the database error.
  ASSERT_TRUE(shop::StorePeer::DB(*f.store).Exec("DROP TABLE web_messages").ok());
  answer a = get(f, "/webchat/messages", withCookie(token));
  EXPECT_EQ(a.status, 500);
  // The default keeps this line from failing when the field is missing; the next check then
  // reports it together with the body.
  std::string err = a.json().value("error", "");
  // The table's name in the text shows that the database's own message is passed on and not a
  // general one.
  EXPECT_NE(err.find("web_messages"), std::string::npos) << a.body;
}

TEST(WebChatRoutes, ImagesOnlyForTheirOwnUser) {
  webFixture f;
  f.addUser("ann", "pw");
  f.addUser("bob", "pw");
  const std::string ann = login(f, "ann", "pw");
  const std::string png = f.dir.str("receipt.png");
  // The unnamed stream closes at the end of this statement, so the file is complete on disk before
  // any request reads it.
  std::ofstream(png, std::ios::binary) << "\x89PNG\r\n\x1a\nfake";
  auto ch = webChat(f.deps);
  ASSERT_NE(ch, nullptr);
  ASSERT_FALSE(ch->SendImage("ann", png, "Your invoice"));
  ASSERT_FALSE(ch->SendImage("bob", png, "Bob's invoice"));
  // This file is not created: the message is stored all the same and its image then answers 404.
  ASSERT_FALSE(ch->SendImage("ann", f.dir.str("gone.png"), "gone"));
  ASSERT_FALSE(ch->Send("ann", "no image"));
  auto [msgs, err] = webMsgs(*f.store, "ann", 0);
  ASSERT_FALSE(err);
  ASSERT_EQ(msgs.size(), 3u);
  auto [bobs, err2] = webMsgs(*f.store, "bob", 0);
  ASSERT_EQ(bobs.size(), 1u);

  answer a = get(f, msgs[0].Image, withCookie(ann));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "image/png");
  // The body holds a byte above 127 and line ends, so the file must be sent as it is, without any
  // text conversion.
  EXPECT_EQ(a.body, std::string("\x89PNG\r\n\x1a\nfake"));
  // A range request is honoured.
  httplib::Headers ranged = withCookie(ann);
  // Both ends of a byte range are included: 0-3 is four bytes, 0x89 and the letters PNG.
  ranged.emplace("Range", "bytes=0-3");
  a = get(f, msgs[0].Image, ranged);
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.body, "\x89PNG");

  // One answer for five causes: another customer's image, a file that is gone, a message without
  // an image, an id that is not a number, and an id without a row. An asker cannot tell that
  // someone else's image exists.
  const std::string notFound = "404 page not found\n";
  for (const std::string& path :
       {bobs[0].Image, std::string("/webchat/image/") + std::to_string(msgs[1].ID),
        std::string("/webchat/image/") + std::to_string(msgs[2].ID), std::string("/webchat/image/abc"),
        std::string("/webchat/image/999")}) {
    SCOPED_TRACE(path);
    a = get(f, path, withCookie(ann));
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, notFound);
  }
}

// The script blocks of a page, one after the other.
std::string scripts(const std::string& html) {
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t open = html.find("<script>", at);
    if (open == std::string::npos) break;
    size_t close = html.find("</script>", open);
    // A block that is not closed is dropped, and the search ends with what has been collected so
    // far.
    if (close == std::string::npos) break;
    // "<script>" has 8 characters. For "<script>a()</script>" open is 0 and close is 11, so 3
    // characters are taken from index 8: "a()". A tag with attributes is not matched.
    out += html.substr(open + 8, close - open - 8) + "\n";
    at = close;
  }
  return out;
}

// Whether node reads the text as a script without syntax errors.
void expectScriptParses(const TempDir& dir, const std::string& js) {
  // Leaves only this helper; the calling test carries on with its other checks but is listed as
  // skipped.
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
  const std::string path = dir.str("page.js");
  std::ofstream(path) << js;
  base::ProcessOptions o;
  // With --check node parses the file and does not run it, so the browser objects the script uses
  // need not exist.
  o.Argv = {"/usr/bin/node", "--check", path};
  o.Stdout = base::Stdio::kPipe;
  o.Stderr = base::Stdio::kPipe;
  auto p = base::Process::Start(o);
  ASSERT_TRUE(p.ok()) << p.error().message();
  (void)(*p)->Wait();
  EXPECT_EQ((*p)->Status().Code, 0) << js;
}

TEST(WebChatPage, LogInFormAndChatView) {
  webFixture f;
  // Markup in the display name, to see whether the page shows it as text or lets it become part of
  // the HTML.
  f.addUser("ann", "pw", "Ann <b>Lee</b>");

  answer a = get(f, "/webchat");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.header("Content-Type"), "text/html; charset=utf-8");
  for (const char* want : {"<title>Web chat - Corner Shop</title>", "/style.css", "<h1>Web chat</h1>",
                           "Log in as a test customer. The shop owner adds test customers on the Users page.",
                           "Username", "Password", "Log in", "/webchat/login"}) {
    EXPECT_NE(a.body.find(want), std::string::npos) << want;
  }
  // The chat view must not be sent to someone who is not logged in, not even hidden in the page.
  EXPECT_EQ(a.body.find("Type a message"), std::string::npos);
  expectScriptParses(f.dir, scripts(a.body));

  const std::string token = login(f, "ann", "pw");
  a = get(f, "/webchat", withCookie(token));
  ASSERT_EQ(a.status, 200);
  for (const char* want :
       {"Web chat as Ann &lt;b&gt;Lee&lt;/b&gt; (ann)", "Log out", "Type a message", "Send", "Share location",
        "or type lat,lng", "Send location", "/webchat/messages?after=", "1500", "Not connected to the shop.",
        "This browser cannot share location; type lat,lng.", "Location not available; type lat,lng.",
        "Type the location as lat,lng, for example 12.9716,77.5946", "application/json", "max-width: 560px",
        "calc(100vh - 120px)", "pre-wrap"}) {
    EXPECT_NE(a.body.find(want), std::string::npos) << want;
  }
  // Finding the escaped form above is not enough, because the raw form could stand elsewhere in
  // the same page, for example in the script.
  EXPECT_EQ(a.body.find("Ann <b>"), std::string::npos) << "display names are escaped";
  EXPECT_EQ(a.body.find("Log in as a test customer."), std::string::npos);
  expectScriptParses(f.dir, scripts(a.body));
}

// The page's own script, run by node against the real listener. Node stands
// in for the browser's window: a few elements with the ids the page uses,
// location.reload counted, a switchable location service, and the real
// fetch with the session cookie added (and a switch that makes it fail).
const char kPageHarness[] = R"JS(
const vm = require("vm");
const fs = require("fs");
const base = process.env.BASE;
let cookie = process.env.COOKIE || "";
let offline = false;
let inflight = 0;
let requests = [];
const els = {};
function node(tag) {
  return { tag, id: "", value: "", textContent: "", className: "", src: "", alt: "", children: [], listeners: {},
           scrollTop: 0, scrollHeight: 0,
           addEventListener(t, f) { this.listeners[t] = f; },
           appendChild(c) { this.children.push(c); this.scrollHeight += 10; } };
}
function el(id) { if (!els[id]) { els[id] = node("div"); els[id].id = id; } return els[id]; }
let reloads = 0;
globalThis.document = { getElementById: el, createElement: node };
globalThis.location = { reload() { reloads++; } };
globalThis.navigator = {};
let tick = null, every = 0;
globalThis.setInterval = (f, ms) => { tick = f; every = ms; return 0; };
const realFetch = fetch;
globalThis.fetch = (url, opts = {}) => {
  requests.push({ url, method: opts.method || "GET", body: opts.body || "",
                  type: (opts.headers || {})["Content-Type"] || "" });
  if (offline) return Promise.reject(new TypeError("fetch failed"));
  const headers = Object.assign({}, opts.headers || {});
  if (cookie) headers.Cookie = cookie;
  inflight++;
  return realFetch(base + url, Object.assign({}, opts, { headers })).finally(() => { inflight--; });
};
async function settle() {
  for (let quiet = 0; quiet < 5;) {
    await new Promise(r => setTimeout(r, 5));
    quiet = inflight === 0 ? quiet + 1 : 0;
  }
}
const ev = { preventDefault() {} };
function bubbles() {
  return el("msgs").children.map(b => ({ cls: b.className, img: b.children.length === 3 ? b.children[0].src : "",
                                         text: b.children[b.children.length - 2].textContent,
                                         ts: b.children[b.children.length - 1].textContent }));
}
(async () => {
  vm.runInThisContext(fs.readFileSync(process.env.SCRIPT, "utf8"));
  const out = {};
  await settle();
  if (process.env.VIEW === "login") {
    el("username").value = "ann"; el("password").value = "wrong";
    el("login").listeners.submit(ev); await settle();
    out.wrong = el("loginerr").textContent; out.reloadsAfterWrong = reloads;
    el("password").value = "pw";
    el("login").listeners.submit(ev); await settle();
    out.reloadsAfterRight = reloads;
    out.loginBody = requests[requests.length - 1].body;
    out.types = requests.map(r => r.type);
  } else {
    out.first = bubbles();
    out.scrolled = el("msgs").scrollTop === el("msgs").scrollHeight;
    el("text").value = "  hello there  ";
    let n = requests.length;
    el("sendform").listeners.submit(ev); await settle();
    out.sendBody = requests[n].body; out.cleared = el("text").value;
    out.pollAfterSend = requests.length > n + 1 && requests[n + 1].url.startsWith("/webchat/messages?after=");
    out.afterSend = bubbles().slice(out.first.length).map(b => b.cls);
    n = requests.length;
    el("text").value = "   ";
    el("sendform").listeners.submit(ev); await settle();
    out.blankSent = requests.length !== n;
    out.badLoc = [];
    for (const v of ["12.9", "abc,1", "1,2,3", ",5", ""]) {
      el("err").textContent = ""; el("loc").value = v; n = requests.length;
      el("sendloc").listeners.click(ev); await settle();
      out.badLoc.push({ v, err: el("err").textContent, sent: requests.length !== n });
    }
    el("loc").value = " 12.97 , 77.59 ";
    el("sendloc").listeners.click(ev); await settle();
    out.locBody = requests.filter(r => r.url === "/webchat/send").pop().body; out.locCleared = el("loc").value;
    globalThis.navigator = {};
    el("share").listeners.click(ev); out.noGeo = el("err").textContent;
    globalThis.navigator = { geolocation: { getCurrentPosition(ok, fail) { fail({ code: 1 }); } } };
    el("share").listeners.click(ev); out.geoFails = el("err").textContent;
    globalThis.navigator = { geolocation: { getCurrentPosition(ok) { ok({ coords: { latitude: 1.5, longitude: 2.25 } }); } } };
    el("share").listeners.click(ev); await settle();
    out.geoBody = requests.filter(r => r.url === "/webchat/send").pop().body;
    el("text").value = "x".repeat(70000);
    el("sendform").listeners.submit(ev); await settle();
    out.refused = el("err").textContent;
    tick(); await settle();
    out.refusedAfterPoll = el("err").textContent;
    el("text").value = "fine";
    el("sendform").listeners.submit(ev); await settle();
    out.clearedBySend = el("err").textContent;
    offline = true;
    el("text").value = "are you there?";
    el("sendform").listeners.submit(ev); await settle();
    out.offline = el("err").textContent;
    offline = false;
    out.every = every;
    tick(); await settle();
    out.recovered = el("err").textContent;
    el("text").value = "back";
    el("sendform").listeners.submit(ev); await settle();
    out.shown = bubbles().length;
    const saved = cookie;
    cookie = process.env.COOKIE.split("=")[0] + "=stale";
    el("text").value = "lost session";
    el("sendform").listeners.submit(ev); await settle();
    out.reloadsOn401 = reloads;
    cookie = saved;
    el("logout").listeners.click(ev); await settle();
    out.reloadsAfterLogout = reloads;
    out.logoutReq = requests[requests.length - 1];
    out.postTypes = [...new Set(requests.filter(r => r.method === "POST").map(r => r.type))];
  }
  console.log(JSON.stringify(out));
})().catch(e => { console.log(JSON.stringify({ crash: String(e && e.stack || e) })); });
)JS";

// Runs the page's script of `html` in the harness; its observations.
base::Json runPage(webFixture& f, const std::string& html, const std::string& view, const std::string& token) {
  // Page script and harness are separate files: the harness sets up the window first and then
  // loads the script named by SCRIPT, so the script runs unchanged.
  const std::string script = f.dir.str("page-script.js"), harness = f.dir.str("harness.js");
  std::ofstream(script) << scripts(html);
  std::ofstream(harness) << kPageHarness;
  base::ProcessOptions o;
  o.Argv = {"/usr/bin/node", harness};
  // BASE is put in front of the page's relative addresses, VIEW selects the steps to run, and
  // COOKIE stands for the browser's stored cookie; it stays empty for the log-in form, where there
  // is no session yet.
  o.Env = {"BASE=http://127.0.0.1:" + std::to_string(f.port), "SCRIPT=" + script, "VIEW=" + view,
           "COOKIE=" + (token.empty() ? "" : std::string(kWebCookie) + "=" + token)};
  o.Stdout = base::Stdio::kPipe;
  auto p = base::Process::Start(o);
  EXPECT_TRUE(p.ok()) << p.error().message();
  if (!p.ok()) return {};
  // Read to the end before waiting: a child that fills the pipe would block on writing while the
  // parent waits for it to exit. The limit is 1 MiB.
  base::Result<std::string> out = base::ReadAll((*p)->Stdout(), 1 << 20);
  (void)(*p)->Wait();
  // A failed read is parsed as an empty text, which is not valid JSON, so both kinds of failure
  // end in the same check.
  auto j = base::Parse(out.ok() ? *out : "");
  EXPECT_TRUE(j.ok()) << (out.ok() ? *out : out.error().message());
  return j.ok() ? *j : base::Json();
}

TEST(WebChatPage, ScriptDrivesTheRoutesLikeTheBrowser) {
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
  webFixture f;
  f.addUser("ann", "pw");
  const std::string token = login(f, "ann", "pw");
  const std::string png = f.dir.str("photo.png");
  std::ofstream(png) << "png";
  auto ch = webChat(f.deps);
  ASSERT_FALSE(ch->SendImage("ann", png, "Our honey"));
  // Seeds a message from the customer, which is later the first "in" row; its line break must
  // survive up to the page.
  ASSERT_NE(addWebMsg(*f.store, "ann", "in", "line one\nline two", ""), 0);

  // Any view other than "login" runs the chat steps. The HTML comes from a request with the same
  // cookie that the script then uses, so page and session belong together.
  base::Json o = runPage(f, get(f, "/webchat", withCookie(token)).body, "chat", token);
  // The harness catches an exception and reports it under this key, so its stack shows here
  // instead of a row of missing fields.
  ASSERT_FALSE(o.contains("crash")) << o["crash"];
  // Taken before the script has sent anything, so just the two messages stored above may appear.
  ASSERT_EQ(o["first"].size(), 2u) << o;
  EXPECT_EQ(o["first"][0]["cls"], "wc-msg out");
  EXPECT_EQ(o["first"][0]["img"].get<std::string>().rfind("/webchat/image/", 0), 0u);
  EXPECT_EQ(o["first"][0]["text"], "Our honey");
  EXPECT_FALSE(o["first"][0]["ts"].get<std::string>().empty());
  EXPECT_EQ(o["first"][1]["cls"], "wc-msg in");
  EXPECT_EQ(o["first"][1]["text"], "line one\nline two");
  EXPECT_EQ(o["scrolled"], true);

  EXPECT_EQ(o["sendBody"], R"({"text":"  hello there  "})") << "the text goes as typed";
  EXPECT_EQ(o["cleared"], "");
  // A send is followed at once by a poll, so the customer need not wait for the timer to see the
  // message.
  EXPECT_EQ(o["pollAfterSend"], true);
  ASSERT_FALSE(o["afterSend"].empty()) << "the page shows its own message at once";
  // Only the first new bubble is fixed: the shop's reply may or may not have arrived by the time
  // the page polls.
  EXPECT_EQ(o["afterSend"][0], "wc-msg in");
  EXPECT_EQ(o["blankSent"], false);
  // Five inputs: one number, a word for a number, three numbers, an empty first part and nothing
  // at all. Each must be stopped in the page, without a request.
  for (const base::Json& c : o["badLoc"]) {
    EXPECT_EQ(c["err"], "Type the location as lat,lng, for example 12.9716,77.5946") << c;
    EXPECT_EQ(c["sent"], false) << c;
  }
  // The spaces around the typed numbers are gone, and the values travel as numbers; the send route
  // refuses coordinates given as text.
  EXPECT_EQ(o["locBody"], R"({"lat":12.97,"lng":77.59})");
  EXPECT_EQ(o["locCleared"], "");
  EXPECT_EQ(o["noGeo"], "This browser cannot share location; type lat,lng.");
  EXPECT_EQ(o["geoFails"], "Location not available; type lat,lng.");
  EXPECT_EQ(o["geoBody"], R"({"lat":1.5,"lng":2.25})");
  // Comes from a text of 70000 letters, which is over the body limit of the send route.
  EXPECT_EQ(o["refused"], "bad JSON") << "an answer's error shows in the error line";
  EXPECT_EQ(o["refusedAfterPoll"], "bad JSON") << "the poll after a send does not wipe its error";
  // The next accepted send is what removes the error, as the poll in between had to leave it
  // alone.
  EXPECT_EQ(o["clearedBySend"], "");
  // The interval in milliseconds that the page gave to setInterval; the harness keeps it and calls
  // the function by hand, so the test does not wait for it.
  EXPECT_EQ(o["every"], 1500);
  EXPECT_EQ(o["offline"], "Not connected to the shop.");
  EXPECT_EQ(o["recovered"], "") << "a good poll clears the error line";
  // The harness swaps in a token without a session; the send answers 401 and the page reloads,
  // which would show the log-in form.
  EXPECT_EQ(o["reloadsOn401"], 1);
  // The count runs on from the one above: the reload after the 401 and then the one after logging
  // out.
  EXPECT_EQ(o["reloadsAfterLogout"], 2);
  EXPECT_EQ(o["logoutReq"]["url"], "/webchat/logout");
  EXPECT_EQ(o["logoutReq"]["body"], "{}");
  // The harness removes duplicates, so a single entry means that no POST of the page used another
  // type, the log-out included.
  EXPECT_EQ(o["postTypes"], base::Json::array({"application/json"}));
  EXPECT_EQ(get(f, "/webchat/messages", withCookie(token)).status, 401) << "the log-out ended the session";

  // What reached the shop: trimmed text and the two locations.
  auto [msgs, err] = webMsgs(*f.store, "ann", 0);
  ASSERT_FALSE(err);
  std::vector<std::string> in;
  for (const WebMsg& m : msgs)
    if (m.Direction == "in") in.push_back(m.Text);
  // The seeded message and five accepted sends. Missing are the blank text, the five bad
  // locations, the oversized text, the one sent while offline and the one with the stale session.
  ASSERT_EQ(in.size(), 6u);
  // The page sent this text with its spaces, so the trimming happened on the server.
  EXPECT_EQ(in[1], "hello there");
  EXPECT_EQ(in[2].rfind("[location] ", 0), 0u) << in[2];
  EXPECT_NE(in[2].find("12.97"), std::string::npos) << in[2];
  EXPECT_NE(in[3].find("1.5"), std::string::npos) << in[3];
  EXPECT_EQ(in[4], "fine");
  EXPECT_EQ(in[5], "back");

  // The log-in form: a failure shows the error under the button, a success
  // reloads the page.
  o = runPage(f, get(f, "/webchat").body, "login", "");
  ASSERT_FALSE(o.contains("crash")) << o["crash"];
  EXPECT_EQ(o["wrong"], "wrong username or password");
  // Staying on the page after a failure is what keeps the error readable; a reload would wipe it.
  EXPECT_EQ(o["reloadsAfterWrong"], 0);
  EXPECT_EQ(o["reloadsAfterRight"], 1);
  EXPECT_EQ(o["loginBody"], R"({"username":"ann","password":"pw"})");
  // Exactly two requests, the wrong try and the right one: the log-in form does not poll for
  // messages.
  EXPECT_EQ(o["types"], base::Json::array({"application/json", "application/json"}));
}

// ---- the real program ----

struct programRun {
  TempDir dir;
  int port = 0;  // asked for on the command line; then the one the listener got
  // Folders for programs, configuration and home all point below the temporary folder, so a run
  // neither reads nor changes the settings of the person who starts the tests.
  std::vector<std::string> env() const {
    return {"VENDARA_BIN_DIR=" + dir.str("bin"), "XDG_CONFIG_HOME=" + dir.str("cfg"), "HOME=" + dir.str(),
            "VENDARA_MODELS="};
  }
  std::string db() const { return dir.str("shop/vendara.db"); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  programRun() {
    // The database's folder has to exist before the store is opened inside it.
    fs::create_directories(dir.path() / "shop");
    auto s = OpenTestStore(db());
    EXPECT_TRUE(s.ok());
    // The customer is added before the program starts. The store here is a local of the
    // constructor, so this process lets go of it before the program opens the same file.
    EXPECT_FALSE(AddWebUser(**s, "ann", "pw-ann", "Ann"));
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5, 0);
    return c;
  }
  // Waits until the listener answers /health (it may bind a moment after
  // the start-up line).
  bool healthy() const {
    // 250 tries with 20 ms between them give at least five seconds. A refused connection counts as
    // not ready yet and is tried again.
    for (int i = 0; i < 250; ++i) {
      auto r = client().Get("/health");
      if (r && r->status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string login() const {
    auto r = client().Post("/webchat/login", R"({"username":"ann","password":"pw-ann"})", "application/json");
    // Failure gives an empty token; the tests check for 48 characters and so stop here instead of
    // going on without a session.
    if (!r || r->status != 200) return "";
    std::string c = r->get_header_value("Set-Cookie");
    return c.substr(sizeof(kWebCookie), 48);
  }
};

TEST(WebChatProgram, ServeAnswersAWebChatCustomer) {
  programRun r;
  // The port is still 0 when the command line is built, so the program is asked to pick a free
  // one; the real port is filled in below before any client is made.
  vendara_test::Vendara v({"serve", "--addr", r.addr(), "--db", r.db()}, r.env(), r.dir.str());
  ASSERT_TRUE(v.proc) << v.startError;
  r.port = v.waitPort();
  // The program's error output goes into the failure message, since a start-up problem is visible
  // only there.
  ASSERT_NE(r.port, 0) << v.Err();
  ASSERT_TRUE(r.healthy());
  const std::string token = r.login();
  ASSERT_EQ(token.size(), 48u);
  httplib::Headers h = {{"Cookie", std::string(kWebCookie) + "=" + token}};
  auto sent = r.client().Post("/webchat/send", h, R"({"text":"hi"})", "application/json");
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->status, 200) << sent->body;

  // The browser's way: poll until the shop's reply shows.
  base::Json reply;
  // Up to 500 polls with 20 ms between them, at least ten seconds, and it stops with the first
  // page that holds a reply.
  for (int i = 0; i < 500 && reply.is_null(); ++i) {
    auto got = r.client().Get("/webchat/messages", h);
    // A poll without an answer ends the test at once, as the program had already reported itself
    // healthy.
    ASSERT_TRUE(got);
    auto j = base::Parse(got->body);
    ASSERT_TRUE(j.ok()) << got->body;
    for (const base::Json& m : (*j)["messages"])
      if (m["direction"] == "out") reply = m;
    if (reply.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(reply.is_null()) << v.Err();
  EXPECT_FALSE(reply["text"].get<std::string>().empty());
}

TEST(WebChatProgram, TerminalChatConsoleRefusesSendsButLogsIn) {
  programRun r;
  // Runs the chat in the terminal with the console beside it. That console serves the web chat's
  // routes but has no channel for them.
  vendara_test::Vendara v({"chat", "--db", r.db(), "--http", r.addr()}, r.env(), r.dir.str());
  ASSERT_TRUE(v.proc) << v.startError;
  // The prompt shows that the program has reached its input loop, so closing the input later ends
  // a chat that is running.
  ASSERT_TRUE(v.waitOut("Type a message, Ctrl-D to quit.")) << v.Out() << v.Err();
  r.port = v.waitListener();
  ASSERT_NE(r.port, 0) << v.Err();
  ASSERT_TRUE(r.healthy());
  const std::string token = r.login();
  ASSERT_EQ(token.size(), 48u);
  httplib::Headers h = {{"Cookie", std::string(kWebCookie) + "=" + token}};
  auto polled = r.client().Get("/webchat/messages", h);
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->status, 200);
  EXPECT_EQ(polled->body, "{\"messages\":[]}\n");
  auto sent = r.client().Post("/webchat/send", h, R"({"text":"hi"})", "application/json");
  ASSERT_TRUE(sent);
  // Log-in and polling above worked with the same session, so the refusal is about the channel and
  // not about the customer.
  EXPECT_EQ(sent->status, 503);
  EXPECT_EQ(sent->body, "{\"error\":\"web chat channel is not running\"}\n");
  // Closing the input is what Ctrl-D does in a terminal: the chat ends by itself, and the exit
  // code 0 shows an orderly end with the console still open.
  v.proc->CloseStdin();
  EXPECT_EQ(v.exitCode(), 0) << v.Err();
}

}  // namespace
}  // namespace shop::channels
