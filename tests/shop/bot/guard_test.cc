/*
 * Tests the guard that stands between the bot and a sender. It refuses customers without a sender
 * id, hands replies over once the day's cap is reached, and otherwise counts, spaces and "types" a
 * reply before passing it on. The fixture gives the guard a fake clock that its sleeps move
 * forward, so pauses cost no real time and can be compared exactly. Cap and counters live in the
 * test store under settings keys, which the tests preset and read back. Two tests install a Sleep
 * of their own to run Send from several threads.
 */
#include "shop/bot/guard.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shop/hours/daytime.h"
#include "shop/store/db.h"
#include "tests/common/temp_dir.h"
#include "tests/shop/store/test_store.h"

namespace {

using namespace std::chrono_literals;
using Clock = shop::Guard::Clock;

// Records every reply handed to it, with the fake time it arrived.
class RecordingSender : public shop::Sender {
 public:
  struct Sent {
    shop::Customer c;
    shop::Out o;
    Clock::time_point at;
  };
  explicit RecordingSender(std::function<Clock::time_point()> now) : now_(std::move(now)) {}
  // Records the reply before returning the set error, so a failed hand-over still shows up in
  // sent(). The fake clock is read with this lock held; that takes the fixture's lock second, and
  // no fixture code calls the sender while holding its own.
  base::Error Send(const shop::Customer& c, const shop::Out& o) override {
    std::lock_guard<std::mutex> l(mu_);
    sent_.push_back({c, o, now_()});
    return fail_;
  }
  // Returns a copy, so callers can look through it while another thread is still sending.
  std::vector<Sent> sent() {
    std::lock_guard<std::mutex> l(mu_);
    return sent_;
  }
  // The error stays in force for every later Send. It is set without the lock, so call this before
  // any sending thread starts.
  void failWith(base::Error e) { fail_ = std::move(e); }

 private:
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::vector<Sent> sent_;
  base::Error fail_;
};

class GuardTest : public ::testing::Test {
 protected:
  vendara_test::TempDir tmp_;  // the folder, removed after every other member
  void SetUp() override {
    dir_ = tmp_.str();
    auto s = shop::OpenTestStore(dir_ + "/shop.db");
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = *s;
    // The counter keys contain the local date, so the start is given in local time. Ten in the
    // morning leaves room for the seconds the tests spend without crossing midnight, while an
    // advance of 24 hours lands on the 22nd.
    t0_ = Clock::from_time_t(shop::Time::Local(2026, 11, 21, 10, 0, 0).Unix());
    clock_ = t0_;
    inner_ = std::make_shared<RecordingSender>([this] { return now(); });
    guard_ = shop::NewGuard(inner_, store_, [this](const shop::Customer& c, bool on) {
      std::lock_guard<std::mutex> l(mu_);
      // Reads clock_ directly: now() would lock mu_ a second time and hang.
      typing_.push_back({c.Phone, on, clock_});
    });
    guard_->Now = [this] { return now(); };
    // Sleeping moves the fake clock instead of waiting. Later calls to Now therefore see the pause
    // as spent, and the recorded arrival times include it.
    guard_->Sleep = [this](Clock::duration d) {
      std::lock_guard<std::mutex> l(mu_);
      sleeps_.push_back(d);
      clock_ += d;
    };
  }
  void TearDown() override {
    // The guard was given the store, so it is let go first. Both must be gone before the temporary
    // folder with the database is removed.
    guard_.reset();
    store_.reset();
  }

  Clock::time_point now() {
    std::lock_guard<std::mutex> l(mu_);
    return clock_;
  }
  void advance(Clock::duration d) {
    std::lock_guard<std::mutex> l(mu_);
    clock_ += d;
  }

  // The defaults describe a customer who has written to the shop. An empty jid means one who never
  // did, which the guard refuses.
  static shop::Customer customer(std::string phone, std::string channel = "whatsapp",
                                 std::string account = "acc1", std::string jid = "jid-1") {
    shop::Customer c;
    c.ID = 1;
    c.Phone = std::move(phone);
    c.Channel = std::move(channel);
    c.Account = std::move(account);
    c.JID = std::move(jid);
    return c;
  }
  static shop::Out text(size_t bytes) { return shop::Out{std::string(bytes, 'x'), "", "", ""}; }

  struct TypingEvent {
    std::string phone;
    bool on;
    Clock::time_point at;
  };

  std::string dir_;
  std::shared_ptr<shop::Store> store_;
  std::shared_ptr<RecordingSender> inner_;
  std::shared_ptr<shop::Guard> guard_;
  std::mutex mu_;
  Clock::time_point t0_;
  Clock::time_point clock_;
  std::vector<Clock::duration> sleeps_;
  std::vector<TypingEvent> typing_;
};

// 25 ms a byte, held between 1 and 4 seconds: 40 bytes make exactly 1000 ms, 41 make 1025, 159
// make 3975, and from 160 on the upper limit applies. The cases sit on both sides of each limit.
TEST(GuardTypingTime, TwentyFiveMsPerByteBetweenOneAndFourSeconds) {
  struct Case {
    size_t bytes;
    Clock::duration want;
  } cases[] = {
      {0, 1s}, {10, 1s}, {40, 1s}, {41, 1025ms}, {100, 2500ms}, {159, 3975ms}, {160, 4s}, {200, 4s}, {100000, 4s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shop::Guard::typingTime(c.bytes), c.want) << c.bytes << " bytes";
  }
}

TEST_F(GuardTest, FirstReplyTypesForItsLengthThenGoesOut) {
  struct Case {
    size_t bytes;
    Clock::duration typing;
  } cases[] = {{10, 1s}, {100, 2500ms}, {200, 4s}};
  int n = 0;
  for (const Case& c : cases) {
    // A chat of its own each time: no pause, only the typing time.
    shop::Customer cust = customer("+9100" + std::to_string(n++));
    Clock::time_point start = now();
    sleeps_.clear();
    typing_.clear();
    ASSERT_TRUE(guard_->Send(cust, text(c.bytes)).ok());
    EXPECT_EQ(sleeps_, std::vector<Clock::duration>{c.typing}) << c.bytes;
    ASSERT_EQ(typing_.size(), 2u);
    EXPECT_TRUE(typing_[0].on);
    // Typing is switched on before the sleep and off after it, and the reply leaves at that same
    // fake moment, so the customer does not see typing go on after the message.
    EXPECT_EQ(typing_[0].at, start);
    EXPECT_FALSE(typing_[1].on);
    EXPECT_EQ(typing_[1].at, start + c.typing);
    EXPECT_EQ(typing_[0].phone, cust.Phone);
    EXPECT_EQ(inner_->sent().back().at, start + c.typing);
    EXPECT_EQ(inner_->sent().back().o.Text, std::string(c.bytes, 'x'));
  }
}

TEST_F(GuardTest, SecondReplyToOneChatWaitsForTheGapAfterTheFirst) {
  shop::Customer a = customer("+911");
  ASSERT_TRUE(guard_->Send(a, text(10)).ok());  // typed 1 s, handed over at t0+1s
  ASSERT_TRUE(guard_->Send(a, text(100)).ok());
  auto sent = inner_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].at, t0_ + 1s);
  // Waits until 2 s after the first was handed over, then types 2.5 s.
  EXPECT_EQ(sleeps_, (std::vector<Clock::duration>{1s, 2s, 2500ms}));
  // Ends 5.5 s after the start: 1 s for the first typing, 2 s of gap, 2.5 s for the second typing.
  EXPECT_EQ(sent[1].at, t0_ + 1s + 2s + 2500ms);

  // Another chat is not held up by this one's gap.
  sleeps_.clear();
  ASSERT_TRUE(guard_->Send(customer("+912"), text(10)).ok());
  EXPECT_EQ(sleeps_, std::vector<Clock::duration>{1s});

  // Once the gap has passed there is no pause, only typing.
  advance(10s);
  sleeps_.clear();
  ASSERT_TRUE(guard_->Send(a, text(10)).ok());
  EXPECT_EQ(sleeps_, std::vector<Clock::duration>{1s});

  // Part of the gap left: only the rest is waited.
  advance(500ms);
  sleeps_.clear();
  ASSERT_TRUE(guard_->Send(a, text(10)).ok());
  // The last reply went out 500 ms ago, so 1.5 s of the 2 s gap remain, followed by the usual
  // second of typing.
  EXPECT_EQ(sleeps_, (std::vector<Clock::duration>{1500ms, 1s}));
}

TEST_F(GuardTest, ChatKeyIsChannelAccountAndCustomerKey) {
  ASSERT_TRUE(guard_->Send(customer("+911", "whatsapp", "acc1"), text(10)).ok());
  // The same customer on another account or channel is another chat.
  sleeps_.clear();
  ASSERT_TRUE(guard_->Send(customer("+911", "whatsapp", "acc2"), text(10)).ok());
  ASSERT_TRUE(guard_->Send(customer("+911", "telegram", "acc1"), text(10)).ok());
  // If either reply shared the first one's chat, a 2 s pause would show up before its typing
  // second.
  EXPECT_EQ(sleeps_, (std::vector<Clock::duration>{1s, 1s}));
}

// The whole value must be a number that is not negative. A leading space, trailing letters or a
// minus sign give the default of 200, while "+3" is accepted and "0" is a real cap. The setting is
// read on each call, so a change works without a new guard.
TEST_F(GuardTest, DailyCapSetting) {
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {{"", 200}, {"abc", 200}, {"-5", 200}, {"12x", 200}, {" 7", 200}, {"0", 0}, {"7", 7}, {"+3", 3}, {"1000", 1000}};
  for (const Case& c : cases) {
    ASSERT_TRUE(store_->Set("daily_send_cap", c.value).ok());
    EXPECT_EQ(guard_->DailyCap(), c.want) << '"' << c.value << '"';
  }
}

TEST_F(GuardTest, CapZeroHandsEveryReplyOver) {
  ASSERT_TRUE(store_->Set("daily_send_cap", "0").ok());
  shop::Customer c = customer("+911");
  // The refusal comes before any pause or typing, and the full text is kept in the hand-off, so
  // the shop can see what the customer did not get.
  base::Error err = guard_->Send(c, shop::Out{"Your order 1042: Paid.", "", "", ""});
  EXPECT_EQ(err.message(), "daily send cap of 0 reached");
  EXPECT_TRUE(inner_->sent().empty());
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_TRUE(typing_.empty());
  auto hs = store_->Handoffs();
  ASSERT_TRUE(hs.ok());
  ASSERT_EQ(hs->size(), 1u);
  EXPECT_EQ((*hs)[0].Phone, "+911");
  EXPECT_EQ((*hs)[0].Text, "Your order 1042: Paid.");
  EXPECT_EQ((*hs)[0].Reason, "not sent: daily send cap reached (Settings)");
  // A refused reply is not counted.
  EXPECT_EQ(guard_->sentToday(c).second, 0);
}

TEST_F(GuardTest, TwoHundredthSentTwoHundredFirstHandedOverPerAccount) {
  shop::Customer c = customer("+911", "whatsapp", "acc1");
  // Returns the counter's key along with its value. The key joins the local date, the channel and
  // the account, and the test presets the count through it instead of sending 199 replies.
  auto [key, count] = guard_->sentToday(c);
  EXPECT_EQ(key, "sent_2026-11-21_whatsapp_acc1");
  EXPECT_EQ(count, 0);
  ASSERT_TRUE(store_->Set(key, "199").ok());

  ASSERT_TRUE(guard_->Send(c, text(10)).ok());  // the 200th
  EXPECT_EQ(store_->Get(key), "200");
  base::Error err = guard_->Send(c, text(10));  // the 201st
  EXPECT_EQ(err.message(), "daily send cap of 200 reached");
  EXPECT_EQ(inner_->sent().size(), 1u);
  // The refused reply leaves the counter at the cap and does not push it past.
  EXPECT_EQ(store_->Get(key), "200");
  auto hs = store_->Handoffs();
  ASSERT_TRUE(hs.ok());
  EXPECT_EQ(hs->size(), 1u);

  // The same customer on another account has a count of its own.
  shop::Customer other = customer("+911", "whatsapp", "acc2");
  ASSERT_TRUE(guard_->Send(other, text(10)).ok());
  EXPECT_EQ(store_->Get("sent_2026-11-21_whatsapp_acc2"), "1");
  EXPECT_EQ(inner_->sent().size(), 2u);
}

TEST_F(GuardTest, CounterStartsAgainOnANewLocalDay) {
  ASSERT_TRUE(store_->Set("daily_send_cap", "1").ok());
  shop::Customer c = customer("+911");
  ASSERT_TRUE(guard_->Send(c, text(10)).ok());
  EXPECT_FALSE(guard_->Send(c, text(10)).ok());
  // No counter is reset. The new date makes a new key that has no value yet, so counting starts at
  // 1 with the same cap of 1.
  advance(24h);
  ASSERT_TRUE(guard_->Send(c, text(10)).ok());
  EXPECT_EQ(store_->Get("sent_2026-11-21_whatsapp_acc1"), "1");  // past days stay
  EXPECT_EQ(store_->Get("sent_2026-11-22_whatsapp_acc1"), "1");
}

TEST_F(GuardTest, UnreadableCounterCountsAsZero) {
  shop::Customer c = customer("+911");
  // Text that is no number must not block sending: it reads as 0, and the next reply overwrites it
  // with 1.
  ASSERT_TRUE(store_->Set("sent_2026-11-21_whatsapp_acc1", "lots").ok());
  EXPECT_EQ(guard_->sentToday(c).second, 0);
  ASSERT_TRUE(guard_->Send(c, text(10)).ok());
  EXPECT_EQ(store_->Get("sent_2026-11-21_whatsapp_acc1"), "1");
}

TEST_F(GuardTest, WebRepliesAreCountedButNotPaced) {
  // The web channel skips both the gap and the typing: three replies of 200 bytes, each worth 4 s
  // elsewhere, all arrive at the start time. With an empty account the key simply ends in an
  // underscore.
  shop::Customer c = customer("web:tester", "web", "");
  for (int i = 0; i < 3; i++) ASSERT_TRUE(guard_->Send(c, text(200)).ok());
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_TRUE(typing_.empty());
  auto sent = inner_->sent();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& s : sent) EXPECT_EQ(s.at, t0_);
  EXPECT_EQ(store_->Get("sent_2026-11-21_web_"), "3");
}

TEST_F(GuardTest, WebRepliesStillMeetTheCap) {
  ASSERT_TRUE(store_->Set("daily_send_cap", "1").ok());
  shop::Customer c = customer("web:tester", "web", "");
  ASSERT_TRUE(guard_->Send(c, text(5)).ok());
  EXPECT_EQ(guard_->Send(c, text(5)).message(), "daily send cap of 1 reached");
  EXPECT_EQ(inner_->sent().size(), 1u);
}

// The sender id is checked before the cap, the counter and the pauses. Such a customer leaves no
// trace: no count, no typing and no hand-off.
TEST_F(GuardTest, NoSenderIdGetsNothingAndChangesNothing) {
  shop::Customer c = customer("+911", "whatsapp", "acc1", "");
  base::Error err = guard_->Send(c, text(10));
  EXPECT_EQ(err.message(), "+911 never wrote to the shop; Vendara AI only replies");
  EXPECT_TRUE(inner_->sent().empty());
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_TRUE(typing_.empty());
  // A key that was never written reads as an empty string.
  EXPECT_EQ(store_->Get("sent_2026-11-21_whatsapp_acc1"), "");
  auto hs = store_->Handoffs();
  ASSERT_TRUE(hs.ok());
  EXPECT_TRUE(hs->empty());
  // Refused even when the cap is already reached: no hand-off either.
  ASSERT_TRUE(store_->Set("daily_send_cap", "0").ok());
  EXPECT_EQ(guard_->Send(c, text(10)).message(), "+911 never wrote to the shop; Vendara AI only replies");
  hs = store_->Handoffs();
  ASSERT_TRUE(hs.ok());
  EXPECT_TRUE(hs->empty());
}

TEST_F(GuardTest, CustomerWithoutChannelCountsUnderTheDateAlone) {
  // With an empty channel the key leaves out channel and account altogether, unlike the web case,
  // where the account's underscore stays. The default jid lets this customer past the sender id
  // check.
  shop::Customer c = customer("walkin:Asha", "", "");
  EXPECT_EQ(guard_->sentToday(c).first, "sent_2026-11-21");
  ASSERT_TRUE(guard_->Send(c, text(10)).ok());
  EXPECT_EQ(store_->Get("sent_2026-11-21"), "1");
}

TEST_F(GuardTest, InnerErrorIsReturnedAndTheReplyStillCounts) {
  inner_->failWith(base::Error::New("whatsapp: not connected"));
  shop::Customer c = customer("+911");
  // The counter goes up even though the sender failed: it counts attempts, not deliveries.
  EXPECT_EQ(guard_->Send(c, text(10)).message(), "whatsapp: not connected");
  EXPECT_EQ(store_->Get("sent_2026-11-21_whatsapp_acc1"), "1");
  // The chat's reserved time stays too: the next reply is paced.
  sleeps_.clear();
  EXPECT_FALSE(guard_->Send(c, text(10)).ok());
  EXPECT_EQ(sleeps_, (std::vector<Clock::duration>{2s, 1s}));
}

TEST_F(GuardTest, WithoutTypingCallbackStillWaitsTheTypingTime) {
  guard_->Typing = nullptr;
  ASSERT_TRUE(guard_->Send(customer("+911"), text(100)).ok());
  EXPECT_EQ(sleeps_, std::vector<Clock::duration>{2500ms});
  EXPECT_EQ(inner_->sent().size(), 1u);
}

// The pauses happen outside the lock: while one chat's reply sleeps, a reply
// to another chat goes through.
TEST_F(GuardTest, NeverSleepsHoldingItsLock) {
  std::promise<void> asleep, release;
  std::shared_future<void> released = release.get_future().share();
  // True only on the thread that sends for chat A, so the shared Sleep blocks that one and returns
  // at once for chat B.
  static thread_local bool chatA = false;
  guard_->Sleep = [&](Clock::duration) {
    if (chatA) {
      // A promise can be set only once. This holds because chat A's first reply has no gap to wait
      // for and so sleeps just once, for its typing.
      asleep.set_value();
      ASSERT_EQ(released.wait_for(10s), std::future_status::ready);
    }
  };
  std::thread a([&] {
    chatA = true;
    EXPECT_TRUE(guard_->Send(customer("+911"), text(10)).ok());
  });
  auto asleepF = asleep.get_future();
  if (asleepF.wait_for(10s) != std::future_status::ready) {
    // Thread A has to be released and joined before the test gives up, since destroying a running
    // std::thread ends the whole program.
    release.set_value();
    a.join();
    FAIL() << "first reply never slept";
  }
  // Chat A is asleep inside Send; chat B must not wait for it.
  auto b = std::async(std::launch::async, [&] { return guard_->Send(customer("+912"), text(10)); });
  EXPECT_EQ(b.wait_for(10s), std::future_status::ready);
  // Released even if chat B was held up, so both threads can finish and the joins below cannot
  // hang.
  release.set_value();
  a.join();
  EXPECT_TRUE(b.get().ok());
  EXPECT_EQ(inner_->sent().size(), 2u);
  // Chat B arrives first although chat A started earlier, which shows that it went through while A
  // was asleep.
  EXPECT_EQ(inner_->sent()[0].c.Phone, "+912");
}

// Two replies to one chat from two threads at the same moment: each
// reserves its time first, so one of them waits for the other's gap.
TEST_F(GuardTest, RepliesToOneChatFromTwoThreadsAreSpaced) {
  std::vector<std::vector<Clock::duration>> perThread(2);
  std::mutex m;
  std::map<std::thread::id, int> idx;
  // Each thread's sleeps are kept apart. Since the clock does not move, the pauses can only come
  // from the times reserved inside the guard and not from one thread having already slept.
  guard_->Sleep = [&](Clock::duration d) {  // the clock stands still
    std::lock_guard<std::mutex> l(m);
    perThread[idx.at(std::this_thread::get_id())].push_back(d);
  };
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto send = [&](int i) {
    {
      std::lock_guard<std::mutex> l(m);
      // Registered before the start signal, because Sleep looks the thread up with at(), which
      // throws for an unknown one.
      idx[std::this_thread::get_id()] = i;
    }
    start.wait();
    EXPECT_TRUE(guard_->Send(customer("+911"), text(10)).ok());
  };
  std::thread t1(send, 0), t2(send, 1);
  go.set_value();
  t1.join();
  t2.join();
  std::vector<std::vector<Clock::duration>> got = perThread;
  // Either thread may win the race, so the lists are sorted: {1s} comes before {3s, 1s} whoever
  // was first.
  std::sort(got.begin(), got.end());
  // One typed at once; the other paused 1 s typing + 2 s gap, then typed.
  EXPECT_EQ(got, (std::vector<std::vector<Clock::duration>>{{1s}, {3s, 1s}}));
  // Both replies were counted, so neither update of the counter overwrote the other.
  EXPECT_EQ(store_->Get("sent_2026-11-21_whatsapp_acc1"), "2");
}

}  // namespace
