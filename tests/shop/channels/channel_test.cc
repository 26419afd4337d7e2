// The channel hub: registration by name and account, start failures,
// replacement (also when two adds race), the message callback and the
// routing of replies and typing indicators.
#include "shop/channels/channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace shop::channels {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A channel that records what the hub asks of it.
class FakeChannel : public Channel {
 public:
  FakeChannel(std::string name, std::string account) : name_(std::move(name)), account_(std::move(account)) {}

  std::string Account() override { return account_; }
  std::string Name() override { return name_; }
  // The entry is recorded before sendErr is returned, so a send that fails still shows up in sent.
  // Sending "x" to "j1" is kept as "text j1 x".
  base::Error Send(const std::string& to, const std::string& text) override {
    std::lock_guard<std::mutex> hold(mu);
    sent.push_back("text " + to + " " + text);
    return sendErr;
  }
  base::Error SendImage(const std::string& to, const std::string& path, const std::string& caption) override {
    std::lock_guard<std::mutex> hold(mu);
    sent.push_back("image " + to + " " + path + " " + caption);
    return sendErr;
  }
  // The hook runs before the context and callback are stored, so it can look at other channels
  // while this one is still starting. Both are stored even when startErr is set, which lets a test
  // ask cancelled() after a failed start.
  base::Error Start(const base::Context& ctx, MessageFunc onMessage) override {
    if (beforeStart) beforeStart();
    ctx_ = ctx;
    deliver = std::move(onMessage);
    started = true;
    return startErr;
  }
  std::string Status() override { return "ok"; }

  // Reads the context that Start was given, so the answer says what the hub did with this channel
  // only after Add has called Start.
  bool cancelled() const { return ctx_.Done(); }

  std::mutex mu;                      // guards sent
  std::vector<std::string> sent;      // what Send and SendImage were asked
  base::Error startErr;               // Start's result
  base::Error sendErr;                // Send's and SendImage's result
  std::function<void()> beforeStart;  // runs first in Start
  MessageFunc deliver;                // the callback the hub gave
  bool started = false;               // Start was called

 private:
  std::string name_, account_;
  base::Context ctx_;
};

// A channel with a typing indicator.
class TypingChannel : public FakeChannel, public shop::Typer {
 public:
  using FakeChannel::FakeChannel;
  // Each change is kept as the chat and its state, so switching "555" on reads "555 on". Nothing
  // is written to sent, which stays for real messages.
  void Typing(const std::string& chat, bool on) override { typing.push_back(chat + (on ? " on" : " off")); }
  std::vector<std::string> typing;  // the indicator changes asked
};

// The jid is the address the hub sends to. The phone matters only in the refusal for a customer
// without a channel, so most callers leave it at its default.
shop::Customer customer(std::string channel, std::string account, std::string jid = "jid-1",
                        std::string phone = "+911234") {
  shop::Customer c;
  c.Phone = std::move(phone);
  c.JID = std::move(jid);
  c.Channel = std::move(channel);
  c.Account = std::move(account);
  return c;
}

// Keeps the order List gives, so one ElementsAre on the result checks both which channels are
// registered and how they are sorted.
std::vector<std::string> keys(Hub& hub) {
  std::vector<std::string> out;
  for (const auto& ch : hub.List()) out.push_back(chanKey(ch->Name(), ch->Account()));
  return out;
}

TEST(Hub, AddingUnderTheSameKeyCancelsTheFirstBeforeTheSecondStarts) {
  Hub hub;
  auto first = std::make_shared<FakeChannel>("whatsapp", "shop1");
  ASSERT_FALSE(hub.Add(first));
  EXPECT_FALSE(first->cancelled());

  auto second = std::make_shared<FakeChannel>("whatsapp", "shop1");
  bool firstCancelledAtStart = false;
  // Sampled from inside the second channel's Start. Looking only after Add returned could not tell
  // a cancel before the start from one after it.
  second->beforeStart = [&] { firstCancelledAtStart = first->cancelled(); };
  ASSERT_FALSE(hub.Add(second));

  EXPECT_TRUE(firstCancelledAtStart);
  EXPECT_FALSE(second->cancelled());
  ASSERT_EQ(hub.List().size(), 1u);
  EXPECT_EQ(hub.List()[0], second);
  EXPECT_EQ(hub.Get("whatsapp", "shop1"), second);
}

TEST(Hub, FailedStartRegistersNothingAndLeavesItsContextCancelled) {
  Hub hub;
  auto old = std::make_shared<FakeChannel>("telegram", "42");
  ASSERT_FALSE(hub.Add(old));
  // Takes the key of a running channel, so the test also shows that a failed replacement does not
  // bring the earlier channel back.
  auto bad = std::make_shared<FakeChannel>("telegram", "42");
  bad->startErr = base::Error::New("getMe: 401 Unauthorized");

  base::Error err = hub.Add(bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "getMe: 401 Unauthorized");
  EXPECT_TRUE(bad->cancelled());
  EXPECT_TRUE(old->cancelled());  // the one that ran before is gone too
  EXPECT_EQ(hub.Get("telegram", "42"), nullptr);
  EXPECT_TRUE(hub.List().empty());
}

TEST(Hub, TwoRacingAddsOfOneKeyLeaveOneRunningAndCancelTheOther) {
  // Which thread registers last differs from run to run, so the race is repeated to give both
  // outcomes a chance.
  for (int round = 0; round < 20; round++) {
    Hub hub;
    auto a = std::make_shared<FakeChannel>("web", "local");
    auto b = std::make_shared<FakeChannel>("web", "local");
    // Both are inside Start before either returns, so both passed the
    // removal step before anything was registered.
    std::latch bothStarting(2);
    // Each hook blocks until the other has arrived. A hub that held its lock while calling Start
    // would never let the second one in, and the test would hang here.
    a->beforeStart = [&] { bothStarting.arrive_and_wait(); };
    b->beforeStart = [&] { bothStarting.arrive_and_wait(); };
    // Both adds report success, also the one whose channel ends up replaced. Losing the race is
    // not an error for the caller.
    std::thread ta([&] { EXPECT_FALSE(hub.Add(a)); });
    std::thread tb([&] { EXPECT_FALSE(hub.Add(b)); });
    ta.join();
    tb.join();

    std::shared_ptr<Channel> kept = hub.Get("web", "local");
    ASSERT_TRUE(kept == a || kept == b);
    auto loser = kept == a ? b : a;
    EXPECT_TRUE(loser->cancelled()) << "round " << round;
    EXPECT_FALSE((kept == a ? a : b)->cancelled()) << "round " << round;
    EXPECT_EQ(hub.List().size(), 1u);
  }
}

TEST(Hub, MessagesWithoutCallbackAreDroppedAndALaterCallbackTakesEffect) {
  Hub hub;
  auto ch = std::make_shared<FakeChannel>("web", "local");
  ASSERT_FALSE(hub.Add(ch));
  // The channel gets a callable forwarder even though the hub has no callback yet, so it can
  // deliver without checking first.
  ASSERT_TRUE(ch->deliver);

  shop::Inbound m;
  m.Channel = "web";
  m.Text = "first";
  ch->deliver(m);  // dropped: nothing to check but that it returns

  std::vector<std::string> got;
  // Set after Add, so the forwarder has to look up the callback at each delivery rather than keep
  // the one present at the start. The earlier message is not held back for it: got ends with
  // "second" alone.
  hub.SetOnMessage([&](const shop::Inbound& in) { got.push_back(in.Text); });
  m.Text = "second";
  ch->deliver(m);
  EXPECT_THAT(got, ElementsAre("second"));
}

TEST(Hub, ForwarderOfAChannelThatOutlivesTheHubDoesNothing) {
  auto ch = std::make_shared<FakeChannel>("web", "local");
  std::atomic<int> calls{0};
  {
    // The inner scope ends the hub while the test still owns the channel and, through it, the
    // forwarder. Calling that forwarder afterwards must not reach into the destroyed hub.
    Hub hub;
    hub.SetOnMessage([&](const shop::Inbound&) { calls++; });
    ASSERT_FALSE(hub.Add(ch));
  }
  EXPECT_TRUE(ch->cancelled());  // the hub's end cancels what it still held
  ch->deliver(shop::Inbound{});
  EXPECT_EQ(calls.load(), 0);
}

TEST(Hub, ListIsInByteOrderOfTheKeys) {
  Hub hub;
  // Added out of order on purpose. Capital letters have lower byte values than small ones, so
  // "whatsapp/Shop1" comes before "whatsapp/shop2", and "telegram" comes before "terminal" because
  // l precedes r.
  for (auto [name, account] : std::vector<std::pair<std::string, std::string>>{
           {"whatsapp", "shop2"}, {"web", "local"}, {"telegram", "12345"}, {"terminal", "chat"}, {"whatsapp", "Shop1"}}) {
    ASSERT_FALSE(hub.Add(std::make_shared<FakeChannel>(name, account)));
  }
  EXPECT_THAT(keys(hub), ElementsAre("telegram/12345", "terminal/chat", "web/local", "whatsapp/Shop1", "whatsapp/shop2"));
}

TEST(Hub, RemoveCancelsOnlyItsKeyAndAnUnknownKeyChangesNothing) {
  Hub hub;
  auto wa = std::make_shared<FakeChannel>("whatsapp", "shop1");
  auto web = std::make_shared<FakeChannel>("web", "local");
  ASSERT_FALSE(hub.Add(wa));
  ASSERT_FALSE(hub.Add(web));

  // Both calls match a registered channel only in part: the first shares a name, the second pairs
  // the name of one channel with the account of the other. Only the full pair may match.
  hub.Remove("whatsapp", "shop9");
  hub.Remove("web", "shop1");
  EXPECT_THAT(keys(hub), ElementsAre("web/local", "whatsapp/shop1"));
  EXPECT_FALSE(wa->cancelled());
  EXPECT_FALSE(web->cancelled());

  hub.Remove("whatsapp", "shop1");
  EXPECT_TRUE(wa->cancelled());
  EXPECT_FALSE(web->cancelled());
  EXPECT_THAT(keys(hub), ElementsAre("web/local"));
}

TEST(Hub, CloseCancelsEveryChannel) {
  Hub hub;
  auto a = std::make_shared<FakeChannel>("web", "local");
  auto b = std::make_shared<FakeChannel>("terminal", "chat");
  ASSERT_FALSE(hub.Add(a));
  ASSERT_FALSE(hub.Add(b));
  hub.Close();
  EXPECT_TRUE(a->cancelled());
  EXPECT_TRUE(b->cancelled());
  EXPECT_TRUE(hub.List().empty());
}

TEST(Hub, SendRoutesByTheCustomersChannelAndAccount) {
  Hub hub;
  auto shop1 = std::make_shared<FakeChannel>("whatsapp", "shop1");
  auto shop2 = std::make_shared<FakeChannel>("whatsapp", "shop2");
  ASSERT_FALSE(hub.Add(shop1));
  ASSERT_FALSE(hub.Add(shop2));

  // Two accounts under one channel name show that the account takes part in the choice. The
  // address handed on is the customer's JID, not the phone.
  ASSERT_FALSE(hub.Send(customer("whatsapp", "shop2", "9199@s.whatsapp.net"), shop::Out{.Text = "Hello"}));
  EXPECT_THAT(shop2->sent, ElementsAre("text 9199@s.whatsapp.net Hello"));
  EXPECT_TRUE(shop1->sent.empty());

  // An image goes with the text as its caption, and only as an image.
  ASSERT_FALSE(hub.Send(customer("whatsapp", "shop1", "j1"), shop::Out{.Text = "Your receipt", .Image = "/r/1.png"}));
  EXPECT_THAT(shop1->sent, ElementsAre("image j1 /r/1.png Your receipt"));

  // The channel's own failure comes back unchanged.
  shop1->sendErr = base::Error::New("wacli send: exit status 1");
  base::Error err = hub.Send(customer("whatsapp", "shop1", "j1"), shop::Out{.Text = "x"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "wacli send: exit status 1");
}

TEST(Hub, SendRefusesCustomersItCannotRoute) {
  Hub hub;
  auto shop1 = std::make_shared<FakeChannel>("whatsapp", "shop1");
  ASSERT_FALSE(hub.Add(shop1));

  struct Case {
    shop::Customer c;
    std::string want;
  };
  // A missing channel is reported first and by phone, even when an account is given. Otherwise the
  // account is quoted with inner quotes escaped, so shop"2 appears as "shop\"2". In the last case
  // the account exists, but under another channel name.
  const Case cases[] = {
      {customer("", "shop1", "j1", "+31600000001"),
       "+31600000001 has no channel; Vendara AI only replies to people who wrote first"},
      {customer("", "", "", "tg:77"), "tg:77 has no channel; Vendara AI only replies to people who wrote first"},
      {customer("whatsapp", "shop\"2", "j1"), "whatsapp account \"shop\\\"2\" is not connected"},
      {customer("telegram", "shop1", "j1"), "telegram account \"shop1\" is not connected"},
  };
  for (const Case& tc : cases) {
    base::Error err = hub.Send(tc.c, shop::Out{.Text = "hi"});
    ASSERT_TRUE(err) << tc.want;
    EXPECT_EQ(err.message(), tc.want);
  }
  // The hub must not fall back to the one channel that is running.
  EXPECT_TRUE(shop1->sent.empty());
}

TEST(Hub, TypingReachesOnlyChannelsWithAnIndicator) {
  Hub hub;
  auto tg = std::make_shared<TypingChannel>("telegram", "42");
  auto web = std::make_shared<FakeChannel>("web", "local");
  ASSERT_FALSE(hub.Add(tg));
  ASSERT_FALSE(hub.Add(web));

  // The customer's JID is passed as the chat, hence "555 on" and "555 off" below. The later calls
  // return without an error to check, so the recorded list is the only evidence.
  hub.Typing(customer("telegram", "42", "555"), true);
  hub.Typing(customer("telegram", "42", "555"), false);
  hub.Typing(customer("web", "local", "asha"), true);   // no indicator: nothing
  hub.Typing(customer("", "", "", "+31"), true);         // no channel: nothing
  hub.Typing(customer("telegram", "43", "555"), true);   // not running: nothing
  EXPECT_THAT(tg->typing, ElementsAre("555 on", "555 off"));
  EXPECT_TRUE(web->sent.empty());
}

}  // namespace
}  // namespace shop::channels
