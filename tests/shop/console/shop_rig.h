// Shared rig of the orders and chats page tests: a real store in a temp data
// folder with the after-order hook, a channel hub with the web chat on it, a
// bot whose sender is the real send guard (pauses recorded instead of slept),
// and the whole web application's router from the composition root served on
// 127.0.0.1, with a plain client that does not follow redirects.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "shop/app/compose.h"
#include "shop/app/serve.h"
#include "shop/bot/bot.h"
#include "shop/bot/guard.h"
#include "shop/channels/channel.h"
#include "shop/channels/webchat.h"
#include "shop/channels/webchat_store.h"
#include "shop/store/db.h"
#include "tests/common/raw_http.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace console_test {

using namespace std::chrono_literals;

class ShopRig {
 public:
  ShopRig() {
    auto s = shop::OpenTestStore(dir.str("vendara.db"), shop::PinnedClock(now));
    EXPECT_TRUE(s.ok()) << s.error().message();
    store = *s;
    EXPECT_FALSE(store->Set("shop_name", "Corner Shop"));
    EXPECT_FALSE(store->Set("currency", "INR"));
    shop::app::setAfterOrder(store, nullptr, dir.str());
    web = std::make_shared<shop::channels::WebChat>(store);
    EXPECT_FALSE(hub->Add(web));
    std::weak_ptr<shop::channels::Hub> weakHub = hub;
    guard = shop::NewGuard(hub, store, [weakHub](const shop::Customer& c, bool on) {
      if (auto h = weakHub.lock()) h->Typing(c, on);
    });
    guard->Sleep = [this](shop::Guard::Clock::duration d) {
      std::lock_guard<std::mutex> l(mu);
      pauses.push_back(d);
    };
    bot->S = store;
    bot->Dir = dir.str();
    bot->M = std::make_shared<shop::app::noBrain>(base::Error::New("no model here"));
    bot->Send = guard;
    router = shop::app::webRoutes({store, bot, hub, nullptr, dir.str()});
    server = std::make_unique<base::HttpServer>(*router);
    auto p = server->Start("127.0.0.1", 0);
    EXPECT_TRUE(p.ok()) << p.error().message();
    base = "http://127.0.0.1:" + std::to_string(p.ok() ? *p : 0);
  }
  ~ShopRig() {
    server->Stop();
    hub->Close();
  }

  // One request; a POST body is sent as a url-encoded form.
  base::HttpResponse Do(const std::string& method, const std::string& path, const std::string& form = "",
                        const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    base::HttpClient client(base::HttpClientOptions{.Timeout = 10s, .FollowRedirects = false});
    base::HttpRequest req;
    req.Method = method;
    req.URL = base + path;
    if (method == "POST") req.Headers.Set("Content-Type", "application/x-www-form-urlencoded");
    for (const auto& [k, v] : headers) req.Headers.Set(k, v);
    req.Body = form;
    auto res = client.Do(base::Background(), req);
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : base::HttpResponse{};
  }
  base::HttpResponse Get(const std::string& path) { return Do("GET", path); }

  // Posts a form and returns the feedback line of its redirect, after
  // checking it is a 303 to `page`.
  std::string Post(const std::string& path, const std::string& form, const std::string& page) {
    base::HttpResponse r = Do("POST", path, form);
    EXPECT_EQ(r.Status, 303) << path << ": " << r.Body;
    const std::string loc = r.Headers.Get("Location");
    const std::string prefix = page + "?msg=";
    EXPECT_EQ(loc.rfind(prefix, 0), 0u) << loc;
    if (loc.rfind(prefix, 0) != 0) return "";
    return base::ParseQuery(loc.substr(loc.find('?') + 1)).Get("msg");
  }

  // Posts the same form `n` times at one moment: each request is sent but
  // for its last byte, then all last bytes go out from n threads at once,
  // while this thread holds the store's connection for a moment, so every
  // handler is under way and waiting for the store before any goes on.
  // The feedback line of each answer (empty when it is not a redirect).
  std::vector<std::string> PostAtOnce(const std::string& path, const std::string& form, int n) {
    const std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form;
    std::vector<std::unique_ptr<httptest::HeldRequest>> held;
    for (int i = 0; i < n; ++i) held.push_back(std::make_unique<httptest::HeldRequest>(server->Port(), req));
    std::vector<std::string> out(static_cast<size_t>(n));
    auto hold = shop::StorePeer::DB(*store).Begin();
    EXPECT_TRUE(hold.ok());
    std::latch go(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        const std::string answer = held[static_cast<size_t>(i)]->Release();
        const size_t at = answer.find("\r\nLocation: ");
        if (at == std::string::npos) return;
        const std::string loc = answer.substr(at + 12, answer.find("\r\n", at + 12) - at - 12);
        const size_t q = loc.find('?');
        if (q != std::string::npos) out[static_cast<size_t>(i)] = base::ParseQuery(loc.substr(q + 1)).Get("msg");
      });
    }
    // Long enough for the requests to reach their handlers on a busy
    // machine; the answers do not depend on it.
    std::this_thread::sleep_for(300ms);
    if (hold.ok()) hold->Rollback();
    for (auto& t : threads) t.join();
    return out;
  }

  // A customer who wrote on `channel`/`account` from `jid` (empty: never).
  shop::Customer customer(const std::string& key, const std::string& name, const std::string& jid,
                          const std::string& channel, const std::string& account) {
    auto c = store->Customer(key, name, jid);
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) return {};
    store->SetCustomerChannel(c->ID, channel, account);
    auto again = store->CustomerByID(c->ID);
    return again.ok() ? *again : *c;
  }

  // A web chat test customer `user` (password "pw") who wrote once.
  shop::Customer webCustomer(const std::string& user, const std::string& display) {
    EXPECT_FALSE(shop::channels::AddWebUser(*store, user, "pw", display));
    return customer("web:" + user, display, user, "web", "local");
  }

  // What the web chat page of `user` fetches: every message of the chat,
  // through its real log-in and message routes.
  std::vector<base::Json> webChatOf(const std::string& user) {
    base::HttpClient client(base::HttpClientOptions{.Timeout = 10s, .Cookies = true, .FollowRedirects = false});
    base::HttpRequest login;
    login.Method = "POST";
    login.URL = base + "/webchat/login";
    login.Headers.Set("Content-Type", "application/json");
    login.Body = base::Marshal(base::Json{{"username", user}, {"password", "pw"}});
    auto in = client.Do(base::Background(), login);
    EXPECT_TRUE(in.ok() && in->Status == 200) << (in.ok() ? in->Body : in.error().message());
    base::HttpRequest get;
    get.Method = "GET";
    get.URL = base + "/webchat/messages?after=0";
    auto msgs = client.Do(base::Background(), get);
    EXPECT_TRUE(msgs.ok() && msgs->Status == 200) << (msgs.ok() ? msgs->Body : msgs.error().message());
    std::vector<base::Json> out;
    if (!msgs.ok()) return out;
    auto j = base::Parse(msgs->Body);
    if (j.ok() && (*j)["messages"].is_array()) {
      for (const base::Json& m : (*j)["messages"]) out.push_back(m);
    }
    return out;
  }

  // The chat log rows with tool "owner", oldest first.
  std::vector<std::string> ownerLines() {
    std::vector<std::string> out;
    auto st = shop::StorePeer::DB(*store).Query("SELECT direction || ' ' || phone || ' ' || text FROM chat_log WHERE tool='owner' ORDER BY id");
    if (!st.ok()) return out;
    while (true) {
      auto row = st->Step();
      if (!row.ok() || !*row) break;
      out.push_back(st->Text(0));
    }
    return out;
  }

  std::vector<shop::Guard::Clock::duration> paused() {
    std::lock_guard<std::mutex> l(mu);
    return pauses;
  }

  vendara_test::TempDir dir;                                   // the data folder; removed last
  const shop::Time now = shop::Time::Local(2026, 3, 4, 9, 0);  // the shop's present, a Wednesday
  std::shared_ptr<shop::Store> store;                          // the shop database
  std::shared_ptr<shop::channels::Hub> hub = std::make_shared<shop::channels::Hub>();  // the channels
  std::shared_ptr<shop::channels::WebChat> web;                     // the web chat channel on the hub
  std::shared_ptr<shop::Guard> guard;                          // the bot's sender
  std::shared_ptr<shop::Bot> bot = std::make_shared<shop::Bot>();  // Notify and status messages
  std::shared_ptr<base::Router> router;                        // the whole web application
  std::unique_ptr<base::HttpServer> server;                    // serving it
  std::string base;                                            // "http://127.0.0.1:<port>"

 private:
  std::mutex mu;                                      // guards pauses
  std::vector<shop::Guard::Clock::duration> pauses;   // what the guard would have slept
};

}  // namespace console_test
