// The Telegram Bot API stand-in, driven as a real process over HTTP.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/http/http_client.h"
#include "base/json/json.h"
#include "base/os/process.h"
#include "base/sha256.h"
#include "tests/common/http_helpers.h"

namespace {

using base::Json;
using httptest::Answer;
using httptest::BinDir;
using httptest::Req;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// Starts the stub as a child process and talks to it only over HTTP, so each check sees what a bot
// client would see. SetUp hands it two bot tokens and learns its base address. Tests put updates
// in through the /_stub control paths and read them back with getUpdates, or make bot calls and
// read the record of them from /_stub/sent. Each test gets its own process, so queued updates,
// confirmed offsets and recorded sends start empty. The last test needs no server and checks how
// the program refuses bad flags.
const std::string kTok = "123456:AAHsecretA";
const std::string kTok2 = "777:BBHsecretB";

// An empty file name and type make a plain form field. The photo test sets both for the part that
// carries the upload.
base::MultipartPart Part(std::string name, std::string data, std::string file = "", std::string type = "") {
  base::MultipartPart p;
  p.Name = std::move(name);
  p.Data = std::move(data);
  p.FileName = std::move(file);
  p.ContentType = std::move(type);
  return p;
}

class TelegramStubTest : public ::testing::Test {
 protected:
  // Runs before each test and fills proc_ and base_, so nothing may be sent earlier. Both tokens
  // are known to the stub from the start.
  void SetUp() override { httptest::StartBotApiStub({kTok, kTok2}, &proc_, &base_); }

  Answer Send(base::HttpRequest req) {
    // Only a URL that begins with "http" is used as it stands. For "/elsewhere" the search at
    // position 0 finds nothing, so base_ is put in front.
    if (req.URL.rfind("http", 0) != 0) req.URL = base_ + req.URL;
    return httptest::Fetch(http_, std::move(req));
  }

  // POSTs a JSON body to a Bot API method.
  Answer Call(const std::string& method, const Json& body, const std::string& token = kTok) {
    // The token is part of the path, so a test picks the bot, or an unknown one, by passing
    // another token. A nullptr body goes out as JSON null.
    return Send(Req("POST", "/bot" + token + "/" + method, base::Marshal(body), "application/json"));
  }

  // Queues an update for the first bot unless the update names another.
  Json Inject(Json update) {
    // The update is taken by value, so adding the default token leaves the caller's object alone.
    if (!update.contains("token")) update["token"] = kTok;
    Answer a = Send(Req("POST", "/_stub/updates", base::Marshal(update), "application/json"));
    // EXPECT is used because a gtest ASSERT can't stand in a function that returns a value.
    EXPECT_EQ(a.status, 200) << a.raw;
    // The answer carries the new update_id and, for injected media, the file_id that later checks
    // compare with.
    return a.body;
  }

  // The status is dropped, so a failed request shows up only as a body that lacks the expected
  // keys.
  Json Get(const std::string& path) { return Send(Req("GET", path)).body; }

  // The texts of a getUpdates result.
  static std::vector<std::string> Texts(const Answer& a) {
    std::vector<std::string> out;
    // Every update passed here must hold a "message" object. One of another type, such as
    // edited_message, has to be read from the body directly. A message without text counts as an
    // empty string, so positions still match the result.
    for (const Json& u : a.body["result"]) out.push_back(u["message"].value("text", ""));
    return out;
  }

  // Members are destroyed in reverse order, so the HTTP client goes before the process it talks
  // to.
  std::unique_ptr<base::Process> proc_;
  std::string base_;
  base::HttpClient http_;
};

TEST_F(TelegramStubTest, WrongTokensAndUnknownMethodsAnswerLikeTheService) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/botWRONG/getMe", 401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"},
      {"POST", "/bot" + kTok + "x/getMe", 401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"},
      {"POST", "/bot/getMe", 401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"},
      {"GET", "/file/botWRONG/voice/file_1.oga", 401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"},
      {"POST", "/bot" + kTok + "/noSuchMethod", 404, R"({"ok":false,"error_code":404,"description":"Not Found"})"},
      {"GET", "/elsewhere", 404, R"({"ok":false,"error_code":404,"description":"Not Found"})"},
  };
  // The second case is a valid token with one letter added, so the stub must compare the whole
  // token and not a prefix. The third has an empty token and is still 401, not 404.
  for (const Case& c : cases) {
    Answer a = Send(Req(c.method, c.path));
    EXPECT_EQ(a.status, c.status) << c.path;
    // The raw text is compared, so key order and spacing count as well as the values.
    EXPECT_EQ(a.raw, c.body) << c.path;
  }
}

TEST_F(TelegramStubTest, GetMeNamesTheBotOfEachToken) {
  // The channel sends the JSON text null as getMe's body.
  Answer a = Send(Req("POST", "/bot" + kTok + "/getMe", "null", "application/json"));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["ok"], true);
  // The id is the number before the colon in the token: "123456:..." gives 123456, and the second
  // token gives 777.
  EXPECT_EQ(a.body["result"]["id"], 123456);
  EXPECT_EQ(a.body["result"]["is_bot"], true);
  EXPECT_EQ(a.body["result"]["username"], "vendara_test_bot");
  EXPECT_EQ(Call("getMe", nullptr, kTok2).body["result"]["id"], 777);
}

TEST_F(TelegramStubTest, LongPollWaitsOutItsTimeoutWhenNothingComes) {
  auto t0 = Clock::now();
  Answer a = Call("getUpdates", {{"offset", 0}, {"timeout", 1}, {"allowed_updates", {"message"}}});
  auto took = Clock::now() - t0;
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["result"], Json::array());
  // The lower bound is 50 ms short of the one-second timeout, to allow for timer rounding. The
  // upper bound leaves two seconds for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(950));
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(TelegramStubTest, LongPollAnswersAtOnceWhenAnUpdateArrives) {
  Answer polled;
  Clock::duration took{};
  // The thread writes polled and took without a lock, so both may be read only after join().
  std::thread poller([&] {
    auto t0 = Clock::now();
    polled = Call("getUpdates", {{"offset", 0}, {"timeout", 20}});
    took = Clock::now() - t0;
  });
  // Wait until the poll is held, then deliver a message to it.
  Json calls = Get("/_stub/calls?method=getUpdates&after=0&timeout=10");
  // The poll must be in the call record before the message is injected. Otherwise the message
  // could already be queued when the poll arrives, and the test would not show that a waiting poll
  // is woken.
  ASSERT_EQ(calls["calls"].size(), 1u);
  EXPECT_EQ(calls["calls"][0]["params"]["timeout"], 20);
  Inject({{"text", "hello shop"}, {"chat_id", 42}});
  poller.join();
  ASSERT_EQ(polled.status, 200) << polled.raw;
  EXPECT_EQ(Texts(polled), std::vector<std::string>{"hello shop"});
  // Ten seconds is half the poll's own timeout of 20, so this holds only if the message ended the
  // wait.
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(TelegramStubTest, OffsetsConfirmEarlierUpdatesAndNegativeOffsetsForgetThem) {
  std::vector<int64_t> ids;
  for (const char* t : {"a", "b", "c"}) ids.push_back(Inject({{"text", t}})["update_id"].get<int64_t>());
  // The offsets below are worked out from these ids, so they must be consecutive. With ids n, n+1
  // and n+2, offset n+1 drops a, -1 leaves only n+2, and n+3 empties the queue.
  ASSERT_EQ(ids[1], ids[0] + 1);
  ASSERT_EQ(ids[2], ids[1] + 1);

  EXPECT_EQ(Texts(Call("getUpdates", {{"offset", 0}, {"timeout", 0}})), (std::vector<std::string>{"a", "b", "c"}));
  // Nothing is confirmed by reading alone.
  EXPECT_EQ(Texts(Call("getUpdates", {{"timeout", 0}})), (std::vector<std::string>{"a", "b", "c"}));
  // A limit cuts the result from the front and confirms nothing: the next call still gets c.
  EXPECT_EQ(Texts(Call("getUpdates", {{"limit", 2}})), (std::vector<std::string>{"a", "b"}));
  // Offset b confirms a for good.
  EXPECT_EQ(Texts(Call("getUpdates", {{"offset", ids[1]}})), (std::vector<std::string>{"b", "c"}));
  // Going back to offset 0 doesn't bring a confirmed update back.
  EXPECT_EQ(Texts(Call("getUpdates", {{"offset", 0}})), (std::vector<std::string>{"b", "c"}));
  // -1 hands out the last update and forgets the ones before it.
  Answer last = Call("getUpdates", {{"offset", -1}, {"timeout", 0}});
  ASSERT_EQ(last.body["result"].size(), 1u);
  EXPECT_EQ(last.body["result"][0]["update_id"], ids[2]);
  EXPECT_EQ(Texts(Call("getUpdates", {{"offset", 0}})), (std::vector<std::string>{"c"}));
  // Past the last one: empty, and later updates still come.
  EXPECT_EQ(Texts(Call("getUpdates", {{"offset", ids[2] + 1}})), std::vector<std::string>{});
  Json d = Inject({{"text", "d"}});
  // Numbering goes on after the queue has been emptied, so d gets n+3 and the offset already in
  // use still matches it.
  EXPECT_EQ(d["update_id"], ids[2] + 1);
  EXPECT_EQ(Texts(Call("getUpdates", {{"offset", ids[2] + 1}})), std::vector<std::string>{"d"});
}

TEST_F(TelegramStubTest, AllowedUpdatesFilterAndStayInForce) {
  // The edited message is queued first, so it would come first in an unfiltered result.
  Inject({{"text", "edited"}, {"update_type", "edited_message"}});
  Inject({{"text", "new"}});
  Answer only = Call("getUpdates", {{"allowed_updates", {"message"}}});
  ASSERT_EQ(only.body["result"].size(), 1u);
  EXPECT_EQ(only.body["result"][0]["message"]["text"], "new");
  // Left out, the earlier choice still holds; an empty list takes every type.
  EXPECT_EQ(Call("getUpdates", Json::object()).body["result"].size(), 1u);
  Answer all = Call("getUpdates", {{"allowed_updates", Json::array()}});
  // The edited message is back, so the filter only held it out of earlier results and did not
  // remove it from the queue.
  ASSERT_EQ(all.body["result"].size(), 2u);
  EXPECT_EQ(all.body["result"][0]["edited_message"]["text"], "edited");
}

TEST_F(TelegramStubTest, ANewerPollEndsAnOlderOneWithConflict) {
  Answer older;
  std::thread poller([&] { older = Call("getUpdates", {{"timeout", 20}}); });
  // Waits until the first poll has been received. Without this the two requests could arrive in
  // either order, and it would be unclear which one should get the conflict.
  ASSERT_EQ(Get("/_stub/calls?method=getUpdates&after=0&timeout=10")["calls"].size(), 1u);
  // A zero timeout makes this poll answer at once, so join() waits only for the older poll to be
  // ended.
  Answer newer = Call("getUpdates", {{"timeout", 0}});
  poller.join();
  EXPECT_EQ(newer.status, 200);
  EXPECT_EQ(older.status, 409);
  EXPECT_EQ(older.body["ok"], false);
  // Only the start is matched, so the description may go on after it.
  EXPECT_THAT(older.body["description"].get<std::string>(), StartsWith("Conflict: terminated by other getUpdates request"));
  // Each bot polls on its own: the other token's poll is untouched.
  EXPECT_EQ(Call("getUpdates", {{"timeout", 0}}, kTok2).status, 200);
}

TEST_F(TelegramStubTest, InjectedMessagesHaveTheShapesOfTheirKind) {
  Inject({{"text", "private"}, {"from_id", 9001}, {"first_name", "Asha"}, {"last_name", "Rao"}, {"username", "asha"}});
  Inject({{"text", "group"}, {"chat_type", "group"}, {"chat_id", -4001}});
  Inject({{"text", "bot"}, {"is_bot", true}});
  Inject({{"location", {{"latitude", 12.5}, {"longitude", 77.25}}},
          {"venue", {{"title", "Shop"}, {"address", "MG Road"}}},
          {"date", 1700000000}});
  Inject({{"caption", "look"}, {"photo", {{"data_base64", base::Base64Encode("jpegbytes")}}}});
  Json r = Call("getUpdates", Json::object()).body["result"];
  // The updates are read by position below, in the order of injection, so the count must be right
  // first.
  ASSERT_EQ(r.size(), 5u);
  const Json& p = r[0]["message"];
  EXPECT_EQ(p["chat"]["type"], "private");
  // No chat_id was given for this message. In a private chat the sender's id, 9001, serves as the
  // chat id.
  EXPECT_EQ(p["chat"]["id"], 9001);
  EXPECT_EQ(p["from"]["is_bot"], false);
  EXPECT_EQ(p["from"]["first_name"], "Asha");
  EXPECT_EQ(p["from"]["last_name"], "Rao");
  EXPECT_EQ(p["from"]["username"], "asha");
  // No date was given here, so the stub fills one in. The fourth message brings its own, which
  // must come back unchanged.
  EXPECT_TRUE(p["date"].is_number_integer());
  EXPECT_EQ(r[1]["message"]["chat"]["type"], "group");
  EXPECT_EQ(r[1]["message"]["chat"]["id"], -4001);
  EXPECT_EQ(r[2]["message"]["from"]["is_bot"], true);
  EXPECT_EQ(r[3]["message"]["location"]["latitude"], 12.5);
  EXPECT_EQ(r[3]["message"]["venue"]["address"], "MG Road");
  EXPECT_EQ(r[3]["message"]["date"], 1700000000);
  EXPECT_FALSE(r[4]["message"].contains("text"));
  EXPECT_EQ(r[4]["message"]["caption"], "look");
  // The size is that of the decoded data, "jpegbytes" being 9 bytes, not that of its base64 text.
  EXPECT_EQ(r[4]["message"]["photo"][0]["file_size"], 9);
}

TEST_F(TelegramStubTest, SendsAreRecordedInOrder) {
  Answer m = Call("sendMessage", {{"chat_id", "42"}, {"text", "Hello <b>"}});
  ASSERT_EQ(m.status, 200) << m.raw;
  // The chat id was sent as the string "42" and comes back as a number. The record read further
  // down keeps the string as it was sent.
  EXPECT_EQ(m.body["result"]["chat"]["id"], 42);
  EXPECT_EQ(m.body["result"]["text"], "Hello <b>");
  EXPECT_EQ(Call("sendChatAction", {{"action", "typing"}, {"chat_id", "42"}}).body["result"], true);

  // The length is given because the data holds two zero bytes, and without it the string would end
  // at the first. The count is 1+3 for the marker and PNG, 4 control characters, 2 zeros and 4 for
  // "rest", so 14.
  std::string png("\x89PNG\r\n\x1a\n\0\0rest", 14);
  base::HttpRequest photo = Req("POST", "/bot" + kTok + "/sendPhoto");
  photo.Multipart = {Part("chat_id", "42"), Part("caption", "Blue shirt"), Part("photo", png, "shirt.png", "image/png")};
  Answer ph = Send(std::move(photo));
  ASSERT_EQ(ph.status, 200) << ph.raw;
  EXPECT_EQ(ph.body["result"]["caption"], "Blue shirt");

  // Parameters also come as a url-encoded form and in the query.
  EXPECT_EQ(Send(Req("POST", "/bot" + kTok + "/sendMessage", "chat_id=43&text=form+text",
                     "application/x-www-form-urlencoded")).status,
            200);
  EXPECT_EQ(Send(Req("GET", "/bot" + kTok2 + "/sendMessage?chat_id=44&text=q")).status, 200);

  Json sent = Get("/_stub/sent")["sent"];
  // One record is kept for both bots and every way of passing parameters: two JSON calls, the
  // upload, the form and the query.
  ASSERT_EQ(sent.size(), 5u) << sent.dump();
  EXPECT_EQ(sent[0]["method"], "sendMessage");
  EXPECT_EQ(sent[0]["chat_id"], "42");
  EXPECT_EQ(sent[0]["text"], "Hello <b>");
  EXPECT_EQ(sent[0]["bot_id"], 123456);
  EXPECT_EQ(sent[1]["method"], "sendChatAction");
  EXPECT_EQ(sent[1]["action"], "typing");
  EXPECT_EQ(sent[2]["method"], "sendPhoto");
  EXPECT_EQ(sent[2]["caption"], "Blue shirt");
  EXPECT_EQ(sent[2]["file_name"], "shirt.png");
  EXPECT_EQ(sent[2]["size"], png.size());
  // The size, the digest and the decoded bytes must all match, which shows that the upload came
  // through whole, zero bytes included.
  EXPECT_EQ(sent[2]["sha256"], base::Sha256Hex(png));
  EXPECT_EQ(base::Base64Decode(sent[2]["data_base64"].get<std::string>()).value_or(""), png);
  // In a url-encoded form a plus sign stands for a space.
  EXPECT_EQ(sent[3]["text"], "form text");
  EXPECT_EQ(sent[3]["chat_id"], "43");
  EXPECT_EQ(sent[4]["bot_id"], 777);
  // Numbers need only rise, so gaps between them are allowed.
  for (size_t i = 1; i < sent.size(); i++) EXPECT_GT(sent[i]["seq"], sent[i - 1]["seq"]);

  // Reading past a seq gives only what came later.
  Json later = Get("/_stub/sent?after=" + std::to_string(sent[2]["seq"].get<int64_t>()) + "&timeout=5")["sent"];
  // Reading after the third record's seq leaves the fourth and fifth.
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0]["text"], "form text");
}

TEST_F(TelegramStubTest, BadSendsAreRefusedAndNotRecorded) {
  struct Case {
    std::string method;
    Json body;
    std::string description;
  } cases[] = {
      {"sendMessage", {{"text", "hi"}}, "Bad Request: chat_id is empty"},
      {"sendMessage", {{"chat_id", "42"}, {"text", "  "}}, "Bad Request: message text is empty"},
      {"sendMessage", {{"chat_id", "42"}, {"text", std::string(4097, 'x')}}, "Bad Request: message is too long"},
      {"sendMessage", {{"chat_id", "abc"}, {"text", "hi"}}, "Bad Request: chat not found"},
      {"sendChatAction", {{"chat_id", "42"}, {"action", "dance"}}, "Bad Request: wrong parameter action in request"},
      {"sendPhoto", {{"chat_id", "42"}, {"caption", "x"}}, "Bad Request: there is no photo in the request"},
      {"getFile", {{"file_id", "nope"}}, "Bad Request: invalid file_id"},
      {"getUpdates", {{"offset", "x1"}}, "Bad Request: offset, limit and timeout must be integers"},
  };
  // Each case breaks one thing in the call. Text of two spaces counts as empty, and 4097
  // characters is one more than a Telegram message may hold.
  for (const Case& c : cases) {
    Answer a = Call(c.method, c.body);
    EXPECT_EQ(a.status, 400) << c.method << " " << c.body.dump();
    EXPECT_EQ(a.body["ok"], false);
    EXPECT_EQ(a.body["error_code"], 400);
    EXPECT_EQ(a.body["description"], c.description) << c.body.dump();
  }
  // The JSON breaks off in the middle, so the body can't be parsed at all. Only the status is
  // checked.
  EXPECT_EQ(Send(Req("POST", "/bot" + kTok + "/sendMessage", "{\"chat_id\":", "application/json")).status, 400);
  // Checked after all the refusals, so a single recorded one would fail here.
  EXPECT_EQ(Get("/_stub/sent")["sent"], Json::array());
}

TEST_F(TelegramStubTest, VoiceNoteFilesAreFetchedThroughGetFile) {
  // The length is given because of the zero byte: 4 for OggS, then 0, 2, five letters and 0xff
  // make 12.
  std::string audio("OggS\0\x02voice\xff", 12);
  Json injected = Inject({{"voice", {{"data_base64", base::Base64Encode(audio)}, {"duration", 3}}}});
  Json msg = Call("getUpdates", Json::object()).body["result"][0]["message"];
  ASSERT_TRUE(msg.contains("voice")) << msg.dump();
  std::string file_id = msg["voice"]["file_id"];
  // The injecting answer and the delivered message must name the same file, so a test can use
  // either id.
  EXPECT_EQ(file_id, injected["file_id"]);
  EXPECT_EQ(msg["voice"]["duration"], 3);
  EXPECT_EQ(msg["voice"]["mime_type"], "audio/ogg");

  Answer f = Call("getFile", {{"file_id", file_id}});
  ASSERT_EQ(f.status, 200) << f.raw;
  // getFile turns the id into a path, and the path then goes behind /file/bot and the token to
  // fetch the bytes.
  std::string path = f.body["result"]["file_path"];
  EXPECT_THAT(path, EndsWith(".oga"));
  EXPECT_EQ(f.body["result"]["file_size"], audio.size());

  Answer got = Send(Req("GET", "/file/bot" + kTok + "/" + path));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.raw, audio);
  // Files belong to their bot; unknown paths are not found.
  EXPECT_EQ(Send(Req("GET", "/file/bot" + kTok2 + "/" + path)).status, 404);
  EXPECT_EQ(Send(Req("GET", "/file/bot" + kTok + "/voice/none.oga")).status, 404);
  // To the other bot the id is unknown, so it gets the same 400 as an invented one.
  EXPECT_EQ(Call("getFile", {{"file_id", file_id}}, kTok2).status, 400);
}

TEST_F(TelegramStubTest, ScriptedFailuresAnswerTheNextCalls) {
  // The count of 1 limits the failure to the next sendMessage, so the identical second call
  // succeeds.
  ASSERT_EQ(Send(Req("POST", "/_stub/fail",
                     R"({"method":"sendMessage","error_code":403,"description":"Forbidden: bot was blocked by the user","count":1})",
                     "application/json"))
                .status,
            200);
  Answer a = Call("sendMessage", {{"chat_id", "42"}, {"text", "hi"}});
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.raw, R"({"ok":false,"error_code":403,"description":"Forbidden: bot was blocked by the user"})");
  EXPECT_EQ(Call("sendMessage", {{"chat_id", "42"}, {"text", "hi"}}).status, 200);
  // Two calls were made but only one is recorded: the scripted failure leaves no entry.
  EXPECT_EQ(Get("/_stub/sent")["sent"].size(), 1u);
}

TEST_F(TelegramStubTest, TokensCanBeListedAndAdded) {
  // Tokens are listed in the order in which the stub was given them.
  EXPECT_EQ(Get("/_stub/tokens")["tokens"], Json({kTok, kTok2}));
  // The same token is refused before it is added and works right after, with no restart between.
  EXPECT_EQ(Call("getMe", nullptr, "99:new").status, 401);
  ASSERT_EQ(Send(Req("POST", "/_stub/tokens", R"({"token":"99:new"})", "application/json")).status, 200);
  EXPECT_EQ(Call("getMe", nullptr, "99:new").body["result"]["id"], 99);
}

TEST(TelegramStubCommandLine, BadFlagsExitWithUsage) {
  // These cover a port that is no number, one above 65535, an unknown flag, a flag without its
  // value and a token with a slash in it.
  const std::vector<std::vector<std::string>> lines = {
      {"--port", "abc"}, {"--port", "70000"}, {"--bogus", "x"}, {"--token"}, {"--token", "a/b"}};
  for (const auto& args : lines) {
    base::ProcessOptions o;
    o.Argv = {BinDir() + "/telegram_api"};
    o.Argv.insert(o.Argv.end(), args.begin(), args.end());
    // Joins the error stream to Output, so the usage text is found whichever stream it is printed
    // on.
    o.MergeStderr = true;
    base::RunResult r = base::Run(o);
    EXPECT_EQ(r.Err.message(), "exit status 2") << args[0];
    EXPECT_THAT(r.Output, HasSubstr("usage: telegram_api"));
  }
}

}  // namespace
