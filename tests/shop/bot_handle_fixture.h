// A bot on a real store in a temporary folder, for the rule, fast-path and
// message-handling tests: a brain whose tool calls are scripted per turn
// and run through the real toolkit, a sender that records (and can refuse)
// replies, captured diagnostic lines and a settable clock. TZ is UTC.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "corvantix/toolkit.h"
#include "shop/bot.h"
#include "shop/chatlog.h"
#include "shop/db.h"

namespace handletest {

namespace fs = std::filesystem;

// One scripted tool call.
struct Call {
  std::string name;  // tool name
  base::Json args;   // arguments as the model sent them
};

// A brain that plays one scripted turn per Run: each call is executed
// through the toolkit and listed in the result, in order.
class TurnBrain : public shop::Brain {
 public:
  std::deque<std::vector<Call>> turns;  // the calls of each coming turn
  base::Error fail;                     // returned after the calls ran
  std::vector<std::string> seen;        // texts the brain was given

  std::pair<corvantix::RunResult, base::Error> Run(const base::Context& ctx, const std::string& t,
                                                   const corvantix::Toolkit* tk) override {
    seen.push_back(t);
    corvantix::RunResult res;
    std::vector<Call> calls;
    if (!turns.empty()) {
      calls = turns.front();
      turns.pop_front();
    }
    for (const auto& c : calls) {
      corvantix::ToolCall tc;
      tc.Name = c.name;
      tc.Args = c.args;
      auto r = tk->Execute(ctx, c.name, c.args);
      if (r.ok()) tc.Output = r->Output;
      res.ToolCalls.push_back(tc);
    }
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
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.second.Text);
    return out;
  }
};

class BotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    char tmpl[] = "/tmp/handle_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto st = shop::OpenStore(dir + "/shop.db");
    ASSERT_TRUE(st.ok()) << st.error().message();
    store = *st;
    brain = std::make_shared<TurnBrain>();
    sender = std::make_shared<RecordingSender>();
    bot.S = store;
    bot.M = brain;
    bot.Send = sender;
    bot.Debug = [this](const std::string& line) { debugLines.push_back(line); };
    clock = shop::Time::Local(2037, 11, 20, 9, 0);  // a Friday, before opening
    bot.Now = [this] { return clock; };
  }

  void TearDown() override {
    store->DB.Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void set(const std::string& k, const std::string& v) { ASSERT_FALSE(store->Set(k, v)) << k; }

  // Adds an active product and returns it with its id.
  shop::Product product(const std::string& name, double price, int64_t stock, const std::string& keywords = "",
                        const std::string& kind = "product", int64_t minutes = 0) {
    shop::Product p;
    p.Name = name;
    p.SKU = name;
    p.Price = price;
    p.Stock = stock;
    p.Keywords = keywords;
    p.Kind = kind;
    p.Minutes = minutes;
    EXPECT_FALSE(store->UpsertProduct(p));
    auto id = store->DB.QueryInt("SELECT id FROM products WHERE name=?", name);
    EXPECT_TRUE(id.ok());
    p.ID = id.ok() ? *id : 0;
    return p;
  }

  shop::Product service(const std::string& name, double price, int64_t minutes) {
    return product(name, price, 0, "", "service", minutes);
  }

  void faqRow(const std::string& q, const std::string& a, const std::string& kw) {
    ASSERT_TRUE(store->DB.Exec("INSERT INTO faq(question, answer, keywords) VALUES(?,?,?)", q, a, kw).ok());
  }

  void slot(const std::string& label, int64_t capacity = 10) {
    ASSERT_TRUE(store->DB.Exec("INSERT INTO slots(label, capacity) VALUES(?,?)", label, capacity).ok());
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

  bool hasLine(const std::string& line) const {
    for (const auto& l : debugLines)
      if (l == line) return true;
    return false;
  }

  static std::vector<std::string> texts(const std::vector<shop::Out>& outs) {
    std::vector<std::string> t;
    for (const auto& o : outs) t.push_back(o.Text);
    return t;
  }

  std::string dir;
  std::shared_ptr<shop::Store> store;
  std::shared_ptr<TurnBrain> brain;
  std::shared_ptr<RecordingSender> sender;
  std::vector<std::string> debugLines;
  shop::Time clock;
  shop::Bot bot;
};

inline const std::string kHandoff = "Thanks for your message. The shop will reply shortly.";

}  // namespace handletest
