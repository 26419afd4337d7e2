// A bot on a real store in a temporary folder, with a scripted brain that
// runs its calls through the toolkit as the agent client would, a
// recording sender, captured diagnostic lines and a fixed clock.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "corvantix/toolkit.h"
#include "shop/bot.h"
#include "shop/db.h"

namespace shoptest {

namespace fs = std::filesystem;

// One scripted tool call of the model.
struct Call {
  std::string name;  // tool name
  base::Json args;   // arguments as the model sent them
};

// A brain that "answers" with scripted calls: each call is executed through
// the toolkit (unknown names give the toolkit's unknown-tool result) and
// listed in the result, in order.
class ScriptedBrain : public shop::Brain {
 public:
  std::vector<Call> calls;  // what the model calls this turn
  std::string text;         // the model's final text
  base::Error fail;         // returned after the calls ran
  std::vector<std::string> seen;  // texts the brain was given
  std::vector<corvantix::ToolCall> lastCalls;  // the previous turn's calls with outputs

  std::pair<corvantix::RunResult, base::Error> Run(const base::Context& ctx, const std::string& t,
                                                   const corvantix::Toolkit* tk) override {
    seen.push_back(t);
    corvantix::RunResult res;
    for (const auto& c : calls) {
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

// A sender that keeps what it was given.
class RecordingSender : public shop::Sender {
 public:
  std::vector<std::pair<shop::Customer, shop::Out>> sent;  // in order
  base::Error Send(const shop::Customer& c, const shop::Out& o) override {
    sent.emplace_back(c, o);
    return {};
  }
};

class BotFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    char tmpl[] = "/tmp/actions_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto st = shop::OpenStore(dir + "/shop.db");
    ASSERT_TRUE(st.ok()) << st.error().message();
    store = *st;
    brain = std::make_shared<ScriptedBrain>();
    sender = std::make_shared<RecordingSender>();
    bot.S = store;
    bot.M = brain;
    bot.Send = sender;
    bot.Debug = [this](const std::string& line) { debugLines.push_back(line); };
    clock = shop::Time::Local(2026, 11, 20, 9, 0);  // a Friday
    bot.Now = [this] { return clock; };
    auto c = store->Customer("+911234", "Asha Rao", "911234@chat");
    ASSERT_TRUE(c.ok()) << c.error().message();
    cust = *c;
  }

  void TearDown() override {
    store->DB.Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Adds an active product and returns it with its id.
  shop::Product product(const std::string& name, double price, int64_t stock, const std::string& keywords = "",
                        const std::string& sku = "", const std::string& kind = "product", int64_t minutes = 0) {
    shop::Product p;
    p.Name = name;
    p.Price = price;
    p.Stock = stock;
    p.Keywords = keywords;
    p.SKU = sku;
    p.Kind = kind;
    p.Minutes = minutes;
    EXPECT_FALSE(store->UpsertProduct(p));
    auto id = store->DB.QueryInt("SELECT id FROM products WHERE name=?", name);
    EXPECT_TRUE(id.ok());
    p.ID = id.ok() ? *id : 0;
    return p;
  }

  void faqRow(const std::string& q, const std::string& a, const std::string& kw) {
    ASSERT_TRUE(store->DB.Exec("INSERT INTO faq(question, answer, keywords) VALUES(?,?,?)", q, a, kw).ok());
  }

  void slot(const std::string& label, int64_t capacity = 10, int64_t used = 0) {
    ASSERT_TRUE(store->DB.Exec("INSERT INTO slots(label, capacity, used) VALUES(?,?,?)", label, capacity, used).ok());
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
  shop::Customer cust;
};

inline const std::string kHandoff = "Thanks for your message. The shop will reply shortly.";

}  // namespace shoptest
