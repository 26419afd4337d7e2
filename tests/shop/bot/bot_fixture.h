// A bot on a real store in a temporary folder, shared by the bot tests: a
// brain whose tool calls are scripted and run through the real toolkit as
// the agent client would, a sender that records (and can refuse) replies,
// captured diagnostic lines and a settable clock. TZ is UTC.
//
// Two fixtures build on the common `BotBase`:
//  - `shoptest::BotFixture` (action and model-turn tests): a customer made
//    up front, products with an explicit SKU, a clock in 2026.
//  - `handletest::BotTest` (rule, fast-path and message-handling tests):
//    customers made on demand, products whose SKU is their name, a clock in
//    2037 before opening time.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json/json.h"
#include "corvantix/toolkit.h"
#include "shop/bot/bot.h"
#include "tests/shop/bot/bot_peer.h"
#include "shop/store/chatlog.h"
#include "shop/store/db.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace shoptest {

namespace fs = std::filesystem;

// One scripted tool call of the model.
struct Call {
  std::string name;  // tool name
  base::Json args;   // arguments as the model sent them
};

// A brain that "answers" with scripted calls: each call is executed through
// the toolkit (unknown names give the toolkit's unknown-tool result) and
// listed in the result, in order. A turn takes the front of `turns` when
// there is one, else `calls`.
class ScriptedBrain : public shop::Brain {
 public:
  std::vector<Call> calls;                     // what the model calls on every unscripted turn
  std::deque<std::vector<Call>> turns;         // the calls of each coming turn, used up in order
  std::string text;                            // the model's final text
  base::Error fail;                            // returned after the calls ran
  std::vector<std::string> seen;               // texts the brain was given
  std::vector<corvantix::ToolCall> lastCalls;  // the previous turn's calls with outputs

  std::pair<corvantix::RunResult, base::Error> Run(const base::Context& ctx, const std::string& t,
                                                   const corvantix::Toolkit* tk) override {
    seen.push_back(t);
    std::vector<Call> plan = calls;
    if (!turns.empty()) {
      plan = std::move(turns.front());
      turns.pop_front();
    }
    corvantix::RunResult res;
    for (const auto& c : plan) {
      corvantix::ToolCall tc;
      tc.Name = c.name;
      tc.Args = c.args;
      auto r = tk->Execute(ctx, c.name, c.args);
      if (r.ok()) {
        tc.Output = r->Output;
        tc.IsError = r->IsError;
      }
      res.ToolCalls.push_back(tc);
    }
    res.ToolCallCount = static_cast<int64_t>(res.ToolCalls.size());
    res.Text = text;
    lastCalls = res.ToolCalls;
    return {res, fail};
  }
};

// A sender that keeps what it was given; `refuse` makes it fail.
class RecordingSender : public shop::Sender {
 public:
  std::vector<std::pair<shop::Customer, shop::Out>> sent;  // in order
  bool refuse = false;                                     // fail every send
  base::Error Send(const shop::Customer& c, const shop::Out& o) override {
    sent.emplace_back(c, o);
    if (refuse) return base::Error::New("daily cap reached");
    return {};
  }
  // The texts sent, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.second.Text);
    return out;
  }
};

// The store, brain, sender, debug lines and clock every bot test needs.
// Subclasses set `clock` after calling SetUp.
class BotBase : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp;  // the folder, removed after every other member
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    dir = tmp.str();
    auto st = shop::OpenTestStore(dir + "/shop.db");
    ASSERT_TRUE(st.ok()) << st.error().message();
    store = *st;
    brain = std::make_shared<ScriptedBrain>();
    sender = std::make_shared<RecordingSender>();
    bot.S = store;
    bot.M = brain;
    bot.Send = sender;
    bot.Debug = [this](const std::string& line) { debugLines.push_back(line); };
    bot.Now = [this] { return clock; };
  }

  void TearDown() override {
    if (store) (void)shop::StorePeer::DB(*store).Close();  // tearing down: nothing reads the store after this
  }

  // Stores an active product and returns it with its id.
  shop::Product addProduct(const std::string& name, double price, int64_t stock, const std::string& keywords,
                           const std::string& sku, const std::string& kind, int64_t minutes) {
    shop::Product p;
    p.Name = name;
    p.SKU = sku;
    p.Price = price;
    p.Stock = stock;
    p.Keywords = keywords;
    p.Kind = kind;
    p.Minutes = minutes;
    EXPECT_FALSE(store->UpsertProduct(p));
    auto id = shop::StorePeer::DB(*store).QueryInt("SELECT id FROM products WHERE name=?", p.Name);
    EXPECT_TRUE(id.ok());
    p.ID = id.ok() ? *id : 0;
    return p;
  }

  void faqRow(const std::string& q, const std::string& a, const std::string& kw) {
    ASSERT_TRUE(shop::StorePeer::DB(*store).Exec("INSERT INTO faq(question, answer, keywords) VALUES(?,?,?)", q, a, kw).ok());
  }

  void slot(const std::string& label, int64_t capacity = 10, int64_t used = 0) {
    ASSERT_TRUE(shop::StorePeer::DB(*store).Exec("INSERT INTO slots(label, capacity, used) VALUES(?,?,?)", label, capacity, used).ok());
  }

  bool hasLine(const std::string& line) const {
    for (const auto& l : debugLines)
      if (l == line) return true;
    return false;
  }

  std::string dir;
  std::shared_ptr<shop::Store> store;
  std::shared_ptr<ScriptedBrain> brain;
  std::shared_ptr<RecordingSender> sender;
  std::vector<std::string> debugLines;
  shop::Time clock;
  shop::Bot bot;
  shop::BotPeer peer{bot};  // the bot's private steps
};

// The action and model-turn tests' bot: one customer `cust` exists and the
// clock stands on a Friday morning.
class BotFixture : public BotBase {
 protected:
  void SetUp() override {
    BotBase::SetUp();
    if (HasFatalFailure()) return;
    clock = shop::Time::Local(2026, 11, 20, 9, 0);  // a Friday
    auto c = store->Customer("+911234", "Asha Rao", "911234@chat");
    ASSERT_TRUE(c.ok()) << c.error().message();
    cust = *c;
  }

  // Adds an active product and returns it with its id.
  shop::Product product(const std::string& name, double price, int64_t stock, const std::string& keywords = "",
                        const std::string& sku = "", const std::string& kind = "product", int64_t minutes = 0) {
    return addProduct(name, price, stock, keywords, sku, kind, minutes);
  }

  // The customer's open cart (asserting there is one).
  shop::Order cart() {
    auto o = store->Cart(cust.ID);
    EXPECT_TRUE(o.ok() && o->has_value());
    return o.ok() && o->has_value() ? **o : shop::Order{};
  }

  bool hasCart() {
    auto o = store->Cart(cust.ID);
    return o.ok() && o->has_value();
  }

  std::vector<shop::HandoffRow> handoffs() {
    auto h = store->Handoffs();
    EXPECT_TRUE(h.ok());
    return h.ok() ? *h : std::vector<shop::HandoffRow>{};
  }

  // A cart of `qty` x p with a confirmed (awaiting payment) order made of it.
  shop::Order placedOrder(const shop::Product& p, int64_t qty) {
    auto c = store->EnsureCart(cust.ID);
    EXPECT_TRUE(c.ok() && c->has_value());
    EXPECT_FALSE(store->AddItem((*c)->ID, p, qty));
    auto o = store->Order((*c)->ID);
    auto inv = store->Confirm(**o);
    EXPECT_TRUE(inv.ok()) << (inv.ok() ? "" : inv.error().message());
    return **store->Order((*c)->ID);
  }

  void touch(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x";
  }

  shop::Customer cust;  // the customer made at set-up
};

inline const std::string kHandoff = "Thanks for your message. The shop will reply shortly.";

}  // namespace shoptest

namespace handletest {

namespace fs = std::filesystem;
using shoptest::Call;
using shoptest::kHandoff;

// The rule, fast-path and message-handling tests' bot: no customer yet and
// the clock on a Friday before opening time.
class BotTest : public shoptest::BotBase {
 protected:
  void SetUp() override {
    BotBase::SetUp();
    if (HasFatalFailure()) return;
    clock = shop::Time::Local(2037, 11, 20, 9, 0);  // a Friday, before opening
  }

  void set(const std::string& k, const std::string& v) { ASSERT_FALSE(store->Set(k, v)) << k; }

  // Adds an active product (its SKU is its name) and returns it with its id.
  shop::Product product(const std::string& name, double price, int64_t stock, const std::string& keywords = "",
                        const std::string& kind = "product", int64_t minutes = 0) {
    return addProduct(name, price, stock, keywords, name, kind, minutes);
  }

  shop::Product service(const std::string& name, double price, int64_t minutes) {
    return product(name, price, 0, "", "service", minutes);
  }

  shop::Customer customer(const std::string& key = "+911234", const std::string& name = "Asha Rao") {
    auto c = store->Customer(key, name, key + "@chat");
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : shop::Customer{};
  }

  // The customer's open cart, when any.
  std::optional<shop::Order> cartOf(const shop::Customer& c) {
    auto o = store->Cart(c.ID);
    if (!o.ok() || !*o) return std::nullopt;
    return **o;
  }

  // Chat log rows oldest first.
  std::vector<shop::LogRow> logRows() {
    auto rows = store->ChatLog(1000);
    EXPECT_TRUE(rows.ok());
    std::vector<shop::LogRow> out = rows.ok() ? *rows : std::vector<shop::LogRow>{};
    return {out.rbegin(), out.rend()};
  }

  // Reasons of the open hand-offs, oldest first.
  std::vector<std::string> reasons() {
    auto h = store->Handoffs();
    EXPECT_TRUE(h.ok());
    std::vector<std::string> out;
    if (h.ok())
      for (auto it = h->rbegin(); it != h->rend(); ++it) out.push_back(it->Reason);
    return out;
  }

  static std::vector<std::string> texts(const std::vector<shop::Out>& outs) {
    std::vector<std::string> t;
    for (const auto& o : outs) t.push_back(o.Text);
    return t;
  }
};

}  // namespace handletest
