// The Telegram channel against the Bot API stand-in (a real process) and,
// for answers the stand-in cannot give, a small in-process Bot API.

#include "shop/channels/telegram.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/os/process.h"
#include "base/sha256.h"
#include "tests/common/failing_env.h"
#include "tests/common/http_helpers.h"
#include "tests/common/thread_names.h"
#include "tests/common/files.h"
#include "tests/common/temp_dir.h"
#include "tests/common/wait.h"

namespace {

using base::Json;
using shop::channels::Telegram;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string kTok = "123456:AAHsecretA";
// The part of kTok after the colon. Tests search for this part alone, because the part before the
// colon may be shown as the account.
const std::string kSecret = "AAHsecretA";

// Waits up to `limit` for `pred`, checking every few milliseconds (for
// states that only the channel's own task changes).
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  return vendara_test::eventually(pred, limit, std::chrono::milliseconds(2));
}

// The messages a channel delivered, with a wait for the next ones.
class Inbox {
 public:
  // Runs on the thread that delivers the message while the test waits on its own, so the list is
  // changed under the lock and waiters are woken.
  void Put(const shop::Inbound& m) {
    std::lock_guard<std::mutex> lk(mu_);
    got_.push_back(m);
    cv_.notify_all();
  }
  // Waits until at least n messages arrived; a copy of them.
  std::vector<shop::Inbound> WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lk(mu_);
    // Extra messages end the wait as well, so WaitFor(1) may return two. When the limit passes,
    // whatever has arrived is returned, and the caller has to check the size.
    cv_.wait_for(lk, limit, [&] { return got_.size() >= n; });
    return got_;
  }
  // Does not wait. It suits checks that nothing more came, once some other sign shows that the
  // channel has moved on.
  std::vector<shop::Inbound> All() {
    std::lock_guard<std::mutex> lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<shop::Inbound> got_;
};

// The stand-in Bot API process and one running channel.
class TelegramTest : public ::testing::Test {
 protected:
  // Runs for each test, so queued updates, planned failures and call numbers do not carry over
  // from one test to the next.
  void SetUp() override { httptest::StartBotApiStub({kTok}, &proc_, &api_); }

  // The callback given to the channel uses this fixture and its inbox, so the channel has to end
  // before the members are destroyed. A test may already have called stop_ or given up tg_, so
  // both are checked.
  void TearDown() override {
    if (stop_) stop_();
    if (tg_) {
      EXPECT_TRUE(tg_->WaitStopped(std::chrono::seconds(5)));
    }
  }

  // A JSON request (no body when `body` is null) to the stand-in; the
  // parsed answer, or null.
  Json Control(const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto req = body.is_null() ? httptest::Req(method, api_ + path)
                              : httptest::Req(method, api_ + path, base::Marshal(body), "application/json");
    httptest::Answer a = httptest::Fetch(http_, std::move(req));
    if (a.status == 0) return nullptr;  // Fetch reported the failure
    auto j = base::Parse(a.raw);
    EXPECT_TRUE(j.ok()) << a.raw;
    return j.ok() ? *j : Json();
  }

  // Queues an update; its answer ({"update_id", ...}).
  Json Inject(const Json& spec) { return Control("POST", "/_stub/updates", spec); }

  // Bot API calls of `method` with a sequence number above `after`,
  // waiting up to 5 s for at least one.
  Json Calls(const std::string& method, int64_t after) {
    // The bound is exclusive: passing the number of the last call seen returns only newer ones.
    return Control("GET", "/_stub/calls?method=" + method + "&after=" + std::to_string(after) + "&timeout=5")["calls"];
  }
  // What the bot sent past `after`, waiting up to `secs` for one entry.
  Json Sent(int64_t after, double secs = 5) {
    return Control("GET", "/_stub/sent?after=" + std::to_string(after) + "&timeout=" + std::to_string(secs))["sent"];
  }
  // The sequence number of the last recorded call (0 when none).
  int64_t LastSeq() {
    Json calls = Control("GET", "/_stub/calls")["calls"];
    return calls.empty() ? 0 : calls.back()["seq"].get<int64_t>();
  }

  // Waits for a getUpdates call with `pred` on its parameters past `after`;
  // its sequence number, or 0.
  template <typename Pred>
  int64_t WaitPoll(int64_t after, Pred pred) {
    auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
      for (const Json& c : Calls("getUpdates", after)) {
        after = c["seq"].get<int64_t>();
        if (pred(c["params"])) return after;
      }
    }
    return 0;
  }
  // Waits until the channel is in its long poll (a call with timeout 25).
  int64_t WaitLongPoll(int64_t after = 0) {
    // The first getUpdates call, which deals with the backlog, has timeout 0. Seeing 25 therefore
    // means that step is over and an update injected from now on counts as new.
    return WaitPoll(after, [](const Json& p) { return p.value("timeout", Json(0)) == 25; });
  }

  // Builds and starts the channel; replies "echo: <text>" when `echo`.
  void StartChannel(bool echo = false, std::function<bool()> voice = nullptr, std::string base = "") {
    tg_ = std::make_shared<shop::channels::Telegram>(kTok, base.empty() ? api_ : base, std::move(voice));
    // Both pauses are shortened before Start, so the tests run quickly and the values do not
    // change under the running poller. The 300 ms are still long enough for a test to see the
    // status in between.
    tg_->pollRetry = std::chrono::milliseconds(300);
    tg_->meRetry = std::chrono::milliseconds(50);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ctx_ = ctx;
    stop_ = cancel;
    // The channel is handed this callback, so a shared pointer inside it could keep the channel
    // alive through itself. The weak one lets the channel be freed once its owners are gone.
    std::weak_ptr<shop::channels::Telegram> weak = tg_;
    ASSERT_FALSE(tg_->Start(ctx, [this, echo, weak](const shop::Inbound& m) {
      inbox_.Put(m);
      if (auto t = weak.lock(); t && echo) {
        EXPECT_FALSE(t->Send(m.SenderID, "echo: " + m.Text));
      }
    }));
  }

  std::unique_ptr<base::Process> proc_;
  std::string api_;
  base::HttpClient http_;
  std::shared_ptr<shop::channels::Telegram> tg_;
  base::Context ctx_;
  std::function<void()> stop_;
  // Declared last and so destroyed first, which is one more reason for TearDown to wait until
  // deliveries have ended.
  Inbox inbox_;
};

TEST(TelegramToken, MaskAndAccount) {
  struct Case {
    std::string token, mask, account;
  };
  // The mask keeps everything up to and including the first colon: "123:abc:def" becomes
  // "123:****", so a second colon is hidden with the rest. Without a colon nothing is kept. An
  // empty token stays empty rather than turning into stars.
  for (const Case& c : std::vector<Case>{
           {"", "", ""},
           {"123456:AAHsecret", "123456:****", "123456"},
           {"123:abc:def", "123:****", "123"},
           {"nocolon", "****", "nocolon"},
           {":secret", ":****", ""},
       }) {
    EXPECT_EQ(shop::channels::MaskToken(c.token), c.mask) << c.token;
    auto tg = std::make_shared<shop::channels::Telegram>(c.token, "", nullptr);
    EXPECT_EQ(tg->Account(), c.account) << c.token;
    EXPECT_EQ(tg->Name(), "telegram");
    // The empty address given to the constructor is replaced by the default one.
    EXPECT_EQ(tg->Base, shop::channels::kTelegramAPI);
    EXPECT_EQ(tg->Status(), "starting");
  }
}

TEST(TelegramToken, StartWithoutTokenFails) {
  auto tg = std::make_shared<shop::channels::Telegram>("", "http://127.0.0.1:1", nullptr);
  base::Error e = tg->Start(base::Background(), nullptr);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "no bot token");
  // The refusal comes before any poller runs, so there is nothing to wait for and a limit of zero
  // is enough.
  EXPECT_TRUE(tg->WaitStopped(std::chrono::milliseconds(0)));
}

TEST(TelegramUpdates, ParsesMembersAndRefusesWrongTypes) {
  // The second update shows that member names match whatever their case and that null counts as
  // absent. The third holds only an edit, which still gives an update with an id but no Message.
  auto ok = shop::channels::parseUpdates(base::Parse(R"([
    {"update_id": 7, "message": {"date": 1700000000, "text": "hi", "chat": {"id": -5, "type": "group"},
      "from": {"is_bot": true, "first_name": "A", "last_name": "B", "username": "ab"},
      "voice": {"file_id": "F1"}, "location": {"latitude": 1.5, "longitude": -2},
      "venue": {"title": "T", "address": "Ad"}, "photo": [{"file_id": "x"}]}},
    {"Update_ID": 8, "MESSAGE": {"Text": null, "chat": null}},
    {"update_id": 9, "edited_message": {"text": "ignored"}}
  ])").value());
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  ASSERT_EQ(ok->size(), 3u);
  const auto& m = *(*ok)[0].Message;
  EXPECT_EQ((*ok)[0].UpdateID, 7);
  EXPECT_EQ(m.Date, 1700000000);
  EXPECT_EQ(m.Text, "hi");
  EXPECT_EQ(m.ChatID, -5);
  EXPECT_EQ(m.ChatType, "group");
  EXPECT_TRUE(m.FromBot);
  EXPECT_EQ(m.FirstName + m.LastName + m.Username, "ABab");
  // The fallback makes a missing file id fail the comparison with a readable value instead of an
  // access to an empty optional.
  EXPECT_EQ(m.VoiceFileID.value_or("-"), "F1");
  ASSERT_TRUE(m.Location);
  EXPECT_DOUBLE_EQ(m.Location->Latitude, 1.5);
  EXPECT_DOUBLE_EQ(m.Location->Longitude, -2);
  EXPECT_TRUE(m.HasVenue);
  EXPECT_EQ(m.VenueTitle + m.VenueAddress, "TAd");
  EXPECT_EQ((*ok)[1].UpdateID, 8);
  ASSERT_TRUE((*ok)[1].Message);
  EXPECT_EQ((*ok)[1].Message->Text, "");
  EXPECT_FALSE((*ok)[2].Message);

  // One wrong member refuses the whole list instead of leaving that update out.
  for (const char* bad : {R"({"update_id": 1})", R"([{"update_id": "1"}])",
                          R"([{"update_id": 1, "message": {"text": 5}}])",
                          R"([{"update_id": 1, "message": {"chat": {"id": 1.5}}}])",
                          R"([{"update_id": 1, "message": {"location": {"latitude": "n"}}}])",
                          R"([3])"}) {
    EXPECT_FALSE(shop::channels::parseUpdates(base::Parse(bad).value()).ok()) << bad;
  }
}

// A refused update names the member (by the decoder's name for it) and what
// it should have been, for the channel's status line; an integral number
// counts as a whole number.
TEST(TelegramUpdates, ErrorsNameTheMember) {
  struct Case {
    const char* updates;
    const char* want;  // "" when the updates are read
  };
  // 3.0 and -1e3 are whole numbers and read as 3 and -1000, while 1.5 is refused.
  // 18446744073709551615 is 2^64-1, which does not fit a signed 64-bit id and is refused rather
  // than wrapped. A null entry passes as an empty update, so the fourth error points at index 1.
  // In the last case "Message" and "From" are reported in the decoder's lower-case names.
  const Case cases[] = {
      {R"([{"update_id": 3.0, "message": {"chat": {"id": -1e3}}}])", ""},
      {R"({"update_id": 1})", "json: result: want a list, got object"},
      {R"([3])", "json: result[0]: want an object, got number"},
      {R"([null, {"update_id": "1"}])", "json: result[1].update_id: want an integer, got string"},
      {R"([{"update_id": 1, "message": {"chat": {"id": 1.5}}}])",
       "json: result[0].message.chat.id: want an integer, got number"},
      {R"([{"update_id": 1, "message": {"chat": {"id": 18446744073709551615}}}])",
       "json: result[0].message.chat.id: want an integer, got number"},
      {R"([{"update_id": 1, "message": {"location": {"latitude": "n"}}}])",
       "json: result[0].message.location.latitude: want a number, got string"},
      {R"([{"update_id": 1, "Message": {"From": []}}])", "json: result[0].message.from: want an object, got array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.updates);
    auto ups = shop::channels::parseUpdates(base::Parse(c.updates).value());
    if (*c.want == '\0') {
      ASSERT_TRUE(ups.ok()) << ups.error().message();
      EXPECT_EQ((*ups)[0].UpdateID, 3);
      EXPECT_EQ((*ups)[0].Message->ChatID, -1000);
    } else {
      ASSERT_FALSE(ups.ok());
      EXPECT_EQ(ups.error().message(), c.want);
    }
  }
}

TEST_F(TelegramTest, AnswersPrivateMessageAndNeverTheBacklog) {
  // Queued before the channel exists, so these two form the backlog. They have different senders,
  // so a reply to either would be visible as an extra entry.
  Inject({{"text", "sent while the shop was closed"}, {"from_id", 41}});
  Inject({{"text", "also while closed"}, {"from_id", 42}});
  StartChannel(/*echo=*/true);
  ASSERT_GT(WaitLongPoll(), 0);
  EXPECT_EQ(tg_->Status(), "connected as @vendara_test_bot");

  int64_t before = LastSeq();
  // The blanks around the text show that it is trimmed before delivery: the echo sends back "Do
  // you have apples?" without them.
  Json id = Inject({{"text", "  Do you have apples?  "},
                    {"from_id", 5550001},
                    {"first_name", "Ana"},
                    {"last_name", "Lima"},
                    {"date", 1767261600}});
  Json sent = Sent(before);
  ASSERT_EQ(sent.size(), 1u) << sent.dump();
  EXPECT_EQ(sent[0]["method"], "sendMessage");
  EXPECT_EQ(sent[0]["chat_id"], "5550001");
  EXPECT_EQ(sent[0]["text"], "echo: Do you have apples?");

  // No wait is needed, since the callback stores a message before it answers and the answer has
  // already been seen.
  auto got = inbox_.All();
  ASSERT_EQ(got.size(), 1u);  // the backlog was skipped
  const shop::Inbound& m = got[0];
  EXPECT_EQ(m.Channel, "telegram");
  EXPECT_EQ(m.Account, "123456");
  EXPECT_EQ(m.SenderID, "5550001");
  // A Telegram sender has no phone number here, so the user id with the prefix "tg:" takes that
  // place.
  EXPECT_EQ(m.Phone, "tg:5550001");
  EXPECT_EQ(m.Name, "Ana Lima");
  EXPECT_EQ(m.Text, "Do you have apples?");
  EXPECT_EQ(m.Time.Unix(), 1767261600);
  EXPECT_FALSE(m.Voice);
  EXPECT_FALSE(m.HasLocation());

  // The next poll confirms the answered update.
  int64_t next = id["update_id"].get<int64_t>() + 1;
  // The offset is the id after the handled one, and such a poll tells the server that everything
  // below it is done.
  EXPECT_GT(WaitPoll(0, [&](const Json& p) { return p.value("offset", Json(0)) == next; }), 0);
  // The first call asked only for the last waiting update; polls ask for messages.
  Json first = Calls("getUpdates", 0)[0]["params"];
  EXPECT_EQ(first["offset"], -1);
  EXPECT_EQ(first["timeout"], 0);
  Json poll = Calls("getUpdates", 0).back()["params"];
  EXPECT_EQ(poll["allowed_updates"], Json::array({"message"}));
}

TEST_F(TelegramTest, SkipsWhatIsNotAPrivateMessageOfAPersonButConfirmsIt) {
  StartChannel();
  ASSERT_GT(WaitLongPoll(), 0);
  int64_t last = 0;
  // Each entry has one reason to be skipped. A photo is not read even with a caption, latitude and
  // longitude both at zero count as no location, and a text of blanks is empty after trimming. The
  // edit comes last because the id arithmetic below relies on that.
  for (const Json& spec : std::vector<Json>{
           {{"chat_type", "group"}, {"text", "hello group"}},
           {{"chat_type", "supergroup"}, {"text", "hello supergroup"}},
           {{"chat_type", "channel"}, {"text", "a channel post"}},
           {{"is_bot", true}, {"text", "from another bot"}},
           {{"caption", "look at this"}, {"photo", {{"data_base64", base::Base64Encode("JPEG")}}}},
           {{"location", {{"latitude", 0}, {"longitude", 0}}}},
           {{"text", "   "}},
           {{"update_type", "edited_message"}, {"text", "an edit"}},
       }) {
    last = Inject(spec)["update_id"].get<int64_t>();
  }
  // The channel only asked for messages, so the edit is never handed out;
  // every other update is confirmed by the offset of a later poll.
  int64_t edit = last;
  int64_t lastMessage = edit - 1;
  EXPECT_GT(WaitPoll(0, [&](const Json& p) { return p.value("offset", Json(0)).get<int64_t>() > lastMessage; }), 0);
  // Updates are handled in order, so once this message is in the inbox as the only one, the
  // entries before it were dropped and are not merely late.
  Json id = Inject({{"text", "a real question"}});
  auto got = inbox_.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, "a real question");
  // A poll with this offset comes after the message was handled, so the count on the next line is
  // taken after the channel has moved on.
  EXPECT_GT(WaitPoll(0, [&](const Json& p) { return p.value("offset", Json(0)) == id["update_id"].get<int64_t>() + 1; }), 0);
  EXPECT_EQ(inbox_.All().size(), 1u);
}

TEST_F(TelegramTest, TheLargestUpdateIdIsConfirmedWithoutOverflow) {
  StartChannel();
  ASSERT_GT(WaitLongPoll(), 0);
  // Adding one to this id would overflow a signed 64-bit integer, which is undefined behaviour in
  // C++, so the usual offset of id plus one cannot be used.
  const int64_t top = std::numeric_limits<int64_t>::max();
  Inject({{"text", "at the top"}, {"update_id", top}});
  auto got = inbox_.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Text, "at the top");
  // The next poll asks from the same id rather than a wrapped-round one.
  auto atTop = [&](const Json& p) { return p.value("offset", Json(0)) == top; };
  int64_t seq = WaitPoll(0, atTop);
  ASSERT_GT(seq, 0);
  // The server offers that update again on every such poll; it is handled
  // once all the same.
  for (int again = 0; again < 2; ++again) {
    // Passing the last match back in makes each round find a newer poll. After two rounds the
    // update has been offered again at least once, and the inbox must still hold one entry.
    seq = WaitPoll(seq, atTop);
    ASSERT_GT(seq, 0);
  }
  EXPECT_EQ(inbox_.All().size(), 1u);
}

TEST_F(TelegramTest, NamesLocationsAndVenues) {
  StartChannel();
  ASSERT_GT(WaitLongPoll(), 0);
  // The name is built from the parts that are not blank: an empty first name gives "Lima" without
  // a leading space, and with no usable first or last name the username is taken.
  Inject({{"text", "a"}, {"first_name", "Ana"}});
  Inject({{"text", "b"}, {"first_name", ""}, {"last_name", "Lima"}});
  Inject({{"text", "c"}, {"first_name", "  "}, {"username", "ana_l"}});
  // One coordinate at zero is still a place. Only the pair 0/0 is treated as having no location.
  Inject({{"location", {{"latitude", 12.5}, {"longitude", 0}}}});
  // Title and address are joined with a space and only the ends of the result are trimmed. The
  // blank after "Cafe Uno" stays and meets the joining space, which gives the two spaces in the
  // expected label.
  Inject({{"text", "here"},
          {"location", {{"latitude", 48.85}, {"longitude", 2.35}}},
          {"venue", {{"title", " Cafe Uno "}, {"address", "1 Main St "}}}});
  auto got = inbox_.WaitFor(5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].Name, "Ana");
  EXPECT_EQ(got[1].Name, "Lima");
  EXPECT_EQ(got[2].Name, "ana_l");
  EXPECT_EQ(got[3].Text, "");
  EXPECT_DOUBLE_EQ(got[3].Lat, 12.5);
  EXPECT_EQ(got[3].LocLabel, "");
  EXPECT_DOUBLE_EQ(got[4].Lat, 48.85);
  EXPECT_DOUBLE_EQ(got[4].Lng, 2.35);
  EXPECT_EQ(got[4].LocLabel, "Cafe Uno  1 Main St");
}

TEST_F(TelegramTest, VoiceNoteDownloadedOnlyWhenVoiceIsOn) {
  // Atomic because the channel reads it from its own thread while the test changes it.
  std::atomic<bool> voiceOn{true};
  StartChannel(false, [&] { return voiceOn.load(); });
  ASSERT_GT(WaitLongPoll(), 0);
  std::string audio = "OggS\x00\x02 fake opus bytes";
  audio += std::string(100000, 'x');
  Inject({{"voice", {{"data_base64", base::Base64Encode(audio)}}}});
  auto got = inbox_.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].Voice);
  EXPECT_EQ(got[0].Text, "");
  const std::string& path = got[0].AudioPath;
  ASSERT_FALSE(path.empty());
  EXPECT_THAT(fs::path(path).filename().string(), StartsWith("vendara-voice-"));
  EXPECT_EQ(fs::path(path).extension(), ".oga");
  EXPECT_EQ(vendara_test::readFile(path), audio);
  // The channel leaves the file in place for the receiver of the message, so the test has to
  // delete it.
  fs::remove(path);
  EXPECT_EQ(Calls("getFile", 0).size(), 1u);

  // The function is asked again for each voice note, so switching it off takes effect without a
  // restart. The message is still marked as voice and only the path stays empty.
  voiceOn = false;
  int64_t before = LastSeq();
  Inject({{"voice", {{"data_base64", base::Base64Encode("OggS")}}}});
  got = inbox_.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].Voice);
  EXPECT_EQ(got[1].AudioPath, "");
  EXPECT_GT(WaitLongPoll(before), 0);
  Json calls = Control("GET", "/_stub/calls?after=" + std::to_string(before))["calls"];
  for (const Json& c : calls) {
    EXPECT_NE(c["method"], "getFile");
  }
}

TEST_F(TelegramTest, SendsPhotoAsMultipartAndTypingOnlyWhenOn) {
  StartChannel();
  ASSERT_GT(WaitLongPoll(), 0);
  vendara_test::TempDir folder("tg-photo-");
  const std::string dir = folder.str();
  std::string path = dir + "/receipt-7.png";
  // The PNG signature holds a CR LF pair and other control characters, which the multipart body
  // must carry unchanged. The hash compared below would show any altered byte. The explicit length
  // takes exactly these eight bytes.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(5000, '\x01');
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // SendImage reads it.
  std::ofstream(path, std::ios::binary) << png;

  int64_t before = LastSeq();
  ASSERT_FALSE(tg_->SendImage("5550001", path, "Your receipt"));
  // Switching the indicator off makes no call, so chat 5550002 must not appear among the two
  // entries below.
  tg_->Typing("5550002", false);
  tg_->Typing("5550003", true);
  Json sent = Sent(before);
  // Sent returns as soon as one entry exists, so it is repeated until the second one has arrived
  // as well.
  ASSERT_TRUE(Eventually([&] { return (sent = Sent(before)).size() >= 2; }));
  ASSERT_EQ(sent.size(), 2u) << sent.dump();
  EXPECT_EQ(sent[0]["method"], "sendPhoto");
  EXPECT_EQ(sent[0]["chat_id"], "5550001");
  EXPECT_EQ(sent[0]["caption"], "Your receipt");
  EXPECT_EQ(sent[0]["file_name"], "receipt-7.png");
  EXPECT_EQ(sent[0]["sha256"], base::Sha256Hex(png));
  EXPECT_EQ(sent[1]["method"], "sendChatAction");
  EXPECT_EQ(sent[1]["chat_id"], "5550003");
  EXPECT_EQ(sent[1]["action"], "typing");

  // A missing file is refused with the file system's error, nothing sent.
  base::Error e = tg_->SendImage("5550001", dir + "/missing.png", "x");
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("missing.png"));
}

TEST_F(TelegramTest, TokenNeverInLogsErrorsOrStatus) {
  std::vector<std::string> lines;
  // Log lines can come from the channel's thread as well as from this one.
  std::mutex linesMu;
  base::SetLogPrefix(false);
  base::SetLogSink([&](std::string_view l) {
    std::lock_guard<std::mutex> lk(linesMu);
    lines.emplace_back(l);
  });

  // An answer whose description holds the token shows it masked.
  Control("POST", "/_stub/fail",
          {{"method", "sendMessage"}, {"error_code", 403}, {"description", "Forbidden: bot " + kTok + " was blocked"}});
  StartChannel();
  ASSERT_GT(WaitLongPoll(), 0);
  base::Error e = tg_->Send("5550001", "hi");
  ASSERT_TRUE(e);
  // The text sent back by the server is masked too, and the account part stays readable.
  EXPECT_EQ(e.message(), "telegram sendMessage: Forbidden: bot 123456:**** was blocked");

  // A refused token: the Bot API's own words, no token.
  auto wrong = std::make_shared<shop::channels::Telegram>("999:WrongSecret", api_, nullptr);
  e = wrong->Send("1", "x");
  // Send works on a channel that was never started, so a refused token can be tried without a
  // poller.
  EXPECT_EQ(e.message(), "telegram sendMessage: Unauthorized");

  // A transport failure: no address, no token, still the method's name.
  auto down = std::make_shared<shop::channels::Telegram>(kTok, "http://127.0.0.1:1", nullptr);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Start succeeds although nothing answers at that address. The failure shows up later in the
  // status, and the channel keeps trying until it is cancelled.
  ASSERT_FALSE(down->Start(ctx, nullptr));
  ASSERT_TRUE(Eventually([&] { return down->Status() != "starting"; }));
  std::string status = down->Status();
  EXPECT_THAT(status, StartsWith("not connected: telegram getMe: "));
  e = down->Send("1", "x");
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), StartsWith("telegram sendMessage: "));
  // The Bot API carries the token in the path after "/bot", so a request address in an error text
  // would give it away. The method name put in front is the only hint of which call failed.
  for (const std::string& text : {status, e.message()}) {
    EXPECT_THAT(text, Not(HasSubstr(kSecret)));
    EXPECT_THAT(text, Not(HasSubstr("/bot")));
    EXPECT_THAT(text, Not(HasSubstr("http post")));
  }
  cancel();
  EXPECT_TRUE(down->WaitStopped(std::chrono::seconds(2)));  // its 30 s wait ends at once

  // The sink refers to the local list and mutex, so it has to be removed before this function
  // ends.
  base::SetLogSink(nullptr);
  base::SetLogPrefix(true);
  for (const std::string& l : lines) EXPECT_THAT(l, Not(HasSubstr(kSecret)));
  // Connecting is told in one line that names the bot, not its token.
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("telegram: connected as @vendara_test_bot")));
  EXPECT_THAT(tg_->Status(), Not(HasSubstr(kSecret)));
}

TEST_F(TelegramTest, FailedPollReconnectsAndNextMessageArrives) {
  StartChannel();
  int64_t seq = WaitLongPoll();
  ASSERT_GT(seq, 0);
  // Set up while a poll is already open. If the message were queued first, the next poll could
  // begin before the failure was in place.
  Control("POST", "/_stub/fail",
          {{"method", "getUpdates"}, {"error_code", 502}, {"description", "Bad Gateway"}, {"count", 1}});
  Inject({{"text", "first"}});  // ends the current poll; the next one fails
  // The status holds this text only during the pause before the next poll, 300 ms here, and the
  // check every 2 ms is frequent enough to catch it.
  ASSERT_TRUE(Eventually([&] { return tg_->Status() == "reconnecting: telegram getUpdates: Bad Gateway"; }))
      << tg_->Status();
  // The poll after the pause gets the next message and the status is back.
  Inject({{"text", "second"}});
  auto got = inbox_.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Text, "first");
  EXPECT_EQ(got[1].Text, "second");
  // Read without waiting, so the status has to be restored before the message of that poll is
  // delivered.
  EXPECT_EQ(tg_->Status(), "connected as @vendara_test_bot");
}

TEST_F(TelegramTest, GetMeFailureRetriedAndCancelStopsLongPollAtOnce) {
  Control("POST", "/_stub/fail", {{"method", "getMe"}, {"error_code", 500}, {"description", "Internal"}});
  StartChannel();  // getMe is retried after 50 ms here
  ASSERT_GT(WaitLongPoll(), 0);
  // One call that failed and one that succeeded: after the answer the channel goes on to polling
  // and does not ask again.
  EXPECT_EQ(Calls("getMe", 0).size(), 2u);
  EXPECT_EQ(tg_->Status(), "connected as @vendara_test_bot");

  auto t0 = Clock::now();
  stop_();
  ASSERT_TRUE(tg_->WaitStopped(std::chrono::seconds(3)));
  // The limit lies well below the 25 s of the poll, so the test passes only when the cancel
  // interrupts the open request.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));  // not the 25 s poll
  int64_t after = LastSeq();
  Inject({{"text", "after stop"}});
  // The wait is short because nothing is expected, and an empty answer costs the full time.
  EXPECT_TRUE(Sent(after, 0.2).empty());
  EXPECT_TRUE(inbox_.All().empty());
}

TEST_F(TelegramTest, StoppedChannelLeavesNoThreadAndIsFreed) {
  StartChannel();
  ASSERT_GT(WaitLongPoll(), 0);
  EXPECT_EQ(testing_threads::threadsNamed("vd-telegram"), 1);
  // Taken before the test's own pointer is dropped, so it can tell whether anyone else still holds
  // the channel.
  std::weak_ptr<shop::channels::Telegram> weak = tg_;
  tg_.reset();  // the poller still holds the channel
  EXPECT_FALSE(weak.expired());
  // The cancel function is kept apart from the channel and still works after tg_ was reset.
  // TearDown then has no channel left to wait for.
  stop_();
  // The poller ends, lets go of the channel, and the channel's owner of
  // threads reaps it.
  EXPECT_TRUE(testing_threads::waitThreadsNamed("vd-telegram", 0, std::chrono::seconds(5)));
  auto end = Clock::now() + std::chrono::seconds(5);
  while (!weak.expired() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The last reference may go slightly later than the thread's name disappears, hence the loop
  // above in place of a single look.
  EXPECT_TRUE(weak.expired());
}

// A Bot API in this process, for answers the stand-in does not give.
class FakeApi {
 public:
  // One handler gets every path and decides by itself what to answer. It runs on the server's
  // threads, so state it shares with a test has to be atomic or locked. Port 0 lets the system
  // choose a free port, which then goes into url.
  explicit FakeApi(std::function<void(base::Request&, base::Response&)> h) : h_(std::move(h)) {
    EXPECT_FALSE(router_.Handle("/", [this](base::Request& q, base::Response& s) { h_(q, s); }));
    server_ = std::make_unique<base::HttpServer>(router_);
    auto port = server_->Start("127.0.0.1", 0);
    EXPECT_TRUE(port.ok());
    url = "http://127.0.0.1:" + std::to_string(port.value_or(0));
  }
  // Stops the server before the handler and router it uses are destroyed.
  ~FakeApi() { server_->Stop(); }
  std::string url;

 private:
  std::function<void(base::Request&, base::Response&)> h_;
  base::Router router_;
  // Built on router_, so it is declared after it and destroyed before it.
  std::unique_ptr<base::HttpServer> server_;
};

// Wraps a result in the envelope of a successful Bot API answer.
void Ok(base::Response& res, const Json& result) {
  res.Bytes(200, "application/json", "{\"ok\":true,\"result\":" + base::Marshal(result) + "}");
}

TEST(TelegramFake, NotJsonAnswerGivesStatusCode) {
  FakeApi api([](base::Request&, base::Response& res) { res.Bytes(502, "text/html", "<html>bad gateway</html>"); });
  auto tg = std::make_shared<shop::channels::Telegram>(kTok, api.url, nullptr);
  base::Error e = tg->Send("1", "x");
  ASSERT_TRUE(e);
  // An HTML body has no description to quote, so the HTTP status is reported in its place.
  EXPECT_EQ(e.message(), "telegram sendMessage: HTTP 502");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ASSERT_FALSE(tg->Start(ctx, nullptr));
  ASSERT_TRUE(Eventually([&] { return tg->Status() != "starting"; }));
  EXPECT_EQ(tg->Status(), "not connected: telegram getMe: HTTP 502");
  cancel();
  EXPECT_TRUE(tg->WaitStopped(std::chrono::seconds(2)));
}

TEST(TelegramFake, VoiceAboveTwentyMiBRefusedWithoutLeftovers) {
  // The limit itself is allowed: the test serves one file of exactly this size and one that is a
  // single byte longer.
  const size_t limit = shop::channels::kMaxVoiceBytes;
  std::atomic<int> polls{0};
  FakeApi api([&](base::Request& req, base::Response& res) {
    const std::string& p = req.Path();
    auto body = req.JsonBody();
    // The upper-case member name checks that getMe answers are read without regard to case, as the
    // connected status further down shows.
    if (p.find("/getMe") != std::string::npos) return Ok(res, {{"USERNAME", "fake_bot"}});
    if (p.find("/getUpdates") != std::string::npos) {
      // The backlog request is answered before the counter is touched, so the first real poll is
      // the one that receives the two notes.
      if (body.ok() && body->value("offset", Json(0)) == -1) return Ok(res, Json::array());
      // Later polls are held for up to two seconds and then return nothing, which imitates a long
      // poll and keeps the channel from asking in a tight loop.
      if (polls++ == 0) {
        Json chat = {{"id", 9}, {"type", "private"}};
        Json from = {{"is_bot", false}, {"first_name", "V"}};
        // The note that is too large comes first, so the test also shows that refusing it does not
        // stop the next one.
        return Ok(res, Json::array({
                           {{"update_id", 1}, {"message", {{"chat", chat}, {"from", from}, {"voice", {{"file_id", "big"}}}}}},
                           {{"update_id", 2}, {"message", {{"chat", chat}, {"from", from}, {"voice", {{"file_id", "fit"}}}}}},
                       }));
      }
      (void)req.Ctx().Sleep(std::chrono::seconds(2));
      return Ok(res, Json::array());
    }
    if (p.find("/getFile") != std::string::npos) {
      // The file id becomes part of the path, so the download request shows which of the two notes
      // is being fetched.
      return Ok(res, {{"file_path", "voice/" + body->value("file_id", std::string()) + ".ogg"}});
    }
    if (p == "/file/bot" + kTok + "/voice/big.ogg") return res.Bytes(200, "audio/ogg", std::string(limit + 1, 'b'));
    if (p == "/file/bot" + kTok + "/voice/fit.ogg") return res.Bytes(200, "audio/ogg", std::string(limit, 'f'));
    res.Bytes(404, "text/plain", "not found");
  });

  vendara_test::TempDir folder("tg-voice-");
  const std::string tmp = folder.str();
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer from getenv. After that the pointer serves
  // only to tell whether the variable was set at all.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);

  Inbox inbox;
  auto tg = std::make_shared<shop::channels::Telegram>(kTok, api.url, [] { return true; });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ASSERT_FALSE(tg->Start(ctx, [&](const shop::Inbound& m) { inbox.Put(m); }));
  auto got = inbox.WaitFor(2, std::chrono::seconds(10));
  EXPECT_EQ(tg->Status(), "connected as @fake_bot");
  cancel();
  EXPECT_TRUE(tg->WaitStopped(std::chrono::seconds(3)));
  // Restored before the assertions, since a failing ASSERT leaves the function and the later tests
  // would inherit the changed directory.
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }

  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].Voice);
  EXPECT_EQ(got[0].AudioPath, "");
  ASSERT_FALSE(got[1].AudioPath.empty());
  EXPECT_EQ(fs::path(got[1].AudioPath).parent_path(), fs::path(tmp));
  // The accepted file arrives whole, up to the last allowed byte.
  EXPECT_EQ(fs::file_size(got[1].AudioPath), limit);
  EXPECT_EQ(fs::path(got[1].AudioPath).extension(), ".ogg");
  // The directory was made for this test and TMPDIR pointed at it, so a partly written file of the
  // refused note would be counted here.
  size_t files = 0;
  for (const auto& ent : fs::directory_iterator(tmp)) {
    (void)ent;
    files++;
  }
  EXPECT_EQ(files, 1u);  // the refused note left nothing behind
}

// A voice file that cannot be made, written or closed: the message still
// arrives (as a voice note without audio) and no part of the file is left.
TEST(TelegramFake, AFailedVoiceFileLeavesNothingBehind) {
  using vendara_test::FsOp;
  // Creating, writing and closing fail at different stages, and after the last two a file already
  // exists that has to be removed. Each round gets its own server, directory and channel.
  for (FsOp op : {FsOp::kTempFile, FsOp::kAppend, FsOp::kClose}) {
    SCOPED_TRACE(static_cast<int>(op));
    std::atomic<int> polls{0};
    FakeApi api([&](base::Request& req, base::Response& res) {
      const std::string& p = req.Path();
      auto body = req.JsonBody();
      if (p.find("/getMe") != std::string::npos) return Ok(res, {{"USERNAME", "fake_bot"}});
      if (p.find("/getUpdates") != std::string::npos) {
        if (body.ok() && body->value("offset", Json(0)) == -1) return Ok(res, Json::array());
        if (polls++ == 0) {
          Json chat = {{"id", 9}, {"type", "private"}};
          Json from = {{"is_bot", false}, {"first_name", "V"}};
          return Ok(res, Json::array({{{"update_id", 1},
                                       {"message", {{"chat", chat}, {"from", from}, {"voice", {{"file_id", "v"}}}}}}}));
        }
        (void)req.Ctx().Sleep(std::chrono::seconds(2));
        return Ok(res, Json::array());
      }
      if (p.find("/getFile") != std::string::npos) return Ok(res, {{"file_path", "voice/v.ogg"}});
      // The body is not empty, so the channel has something to append and the write failure can
      // occur.
      if (p == "/file/bot" + kTok + "/voice/v.ogg") return res.Bytes(200, "audio/ogg", std::string(200000, 'v'));
      res.Bytes(404, "text/plain", "not found");
    });

    vendara_test::TempDir folder("tg-voice-fail-");
    const std::string tmp = folder.str();
    const char* old = std::getenv("TMPDIR");
    std::string saved = old ? old : "";
    ::setenv("TMPDIR", tmp.c_str(), 1);

    // Declared before the channel, which only gets a pointer to it, so that it is destroyed after
    // the channel.
    vendara_test::FailingEnv env(op);
    Inbox inbox;
    auto tg = std::make_shared<shop::channels::Telegram>(kTok, api.url, [] { return true; });
    // Set before Start, so the poller uses the failing file operations from its first note.
    tg->Files = &env;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    ASSERT_FALSE(tg->Start(ctx, [&](const shop::Inbound& m) { inbox.Put(m); }));
    auto got = inbox.WaitFor(1, std::chrono::seconds(10));
    cancel();
    EXPECT_TRUE(tg->WaitStopped(std::chrono::seconds(3)));
    if (old) {
      ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }

    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].Voice);
    EXPECT_EQ(got[0].AudioPath, "");
    // Without this, an empty path could come from some other cause, such as a download that never
    // happened, and the test would pass without trying the failure.
    EXPECT_TRUE(env.Fired());
    // Shows that the failing file lay in the directory checked next, so finding it empty means
    // something.
    EXPECT_THAT(env.FailedPath(), StartsWith(tmp));
    EXPECT_TRUE(fs::is_empty(tmp)) << "no voice file left";
  }
}

}  // namespace
