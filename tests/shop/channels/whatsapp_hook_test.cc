// The WhatsApp webhook receiver and message delivery: signed posts over
// real HTTP, the delivery rules, voice-note files, and the whole road from
// the stand-in client's inbox to a reply in its outbox.

#include "shop/channels/whatsapp_hook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/http/http_client.h"
#include "base/sha256.h"
#include "shop/store/db.h"
#include "tests/common/failing_env.h"
#include "tests/common/thread_names.h"
#include "tests/shop/channels/whatsapp_fixture.h"
#include "tests/shop/store/test_store.h"

namespace {

using namespace wa_test;
using shop::channels::waHook;
using shop::channels::Wacli;
using ::testing::StartsWith;

// RFC 3339 text of now + `offset`, in UTC.
std::string stamp(std::chrono::seconds offset) {
  // The offset is added in whole seconds and the clock's fraction is dropped. stamp(-660s) gives a
  // time eleven minutes ago, which the tests use for messages older than the channel's start.
  std::time_t t = std::time(nullptr) + offset.count();
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Sets a file's modification time `age` into the past.
void age(const std::string& path, std::chrono::milliseconds ago) {
  auto when = std::chrono::system_clock::now() - ago;
  // A timespec wants seconds and the leftover nanoseconds apart, so the total is split by division
  // and remainder: 1500000000 ns becomes 1 s and 500000000 ns.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec ts[2];
  // Entry 0 is the access time and entry 1 the modification time. utimensat sets both in one call,
  // so both get the same value.
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// The decoder on its own: members by name in any letter case, the time
// stamp forms, and what refuses the whole body. Times the clock cannot hold
// are refused too, instead of overflowing it.
TEST(ParseWacliMessage, ReadsMembersAndRefusesWhatItCannotHold) {
  using shop::channels::parseWacliMessage;
  // The names are mixed on purpose: "chat", "FROMME" and "longitude" must all find their members,
  // and a whole number such as -2 must do for a coordinate.
  auto m = shop::channels::parseWacliMessage(R"({"chat":"1@lid","ID":"x","FROMME":true,"Media":{"type":"audio"},)"
                             R"("Location":{"Latitude":1.5,"longitude":-2,"Name":"Shop"},"Text":"hi"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Chat, "1@lid");
  EXPECT_TRUE(m->FromMe);
  ASSERT_TRUE(m->Media);
  EXPECT_EQ(m->Media->Type, "audio");
  ASSERT_TRUE(m->Location);
  EXPECT_EQ(m->Location->Longitude, -2);
  EXPECT_EQ(m->Location->Name, "Shop");
  // A missing time stamp leaves the member empty and does not refuse the body.
  EXPECT_FALSE(m->Timestamp);

  struct Case {
    const char* stamp;
    bool body;        // the body decodes
    int64_t seconds;  // its time, seconds since 1970, when it has one
  };
  // The outer accepted dates follow from a signed 64-bit count of nanoseconds, which reaches about
  // 9223372036 s either side of 1970. 2262-04-11T00:00:00Z is 9223286400 s and fits; one day later
  // does not. The +02:00 case is 08:00:00.5 in UTC, hence 1777622400. Just the exact zero time
  // means "none": five minutes after it is refused, as are 29 February 2026 and a blank in place
  // of the T.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", true, 0},  // the zero time: none
      {"1970-01-01T00:00:01Z", true, 1},
      {"2026-05-01T10:00:00.5+02:00", true, 1777622400},
      {"1677-09-22T00:00:00Z", true, -9223286400},
      {"2262-04-11T00:00:00Z", true, 9223286400},
      {"0001-01-01T00:05:00Z", false, 0},
      {"1600-01-01T00:00:00Z", false, 0},
      {"2262-04-12T00:00:00Z", false, 0},
      {"9999-12-31T23:59:59.999999999-23:59", false, 0},
      {"2026-02-29T00:00:00Z", false, 0},
      {"2026-05-01 10:00:00Z", false, 0},
  };
  for (const Case& c : cases) {
    auto got = shop::channels::parseWacliMessage(std::string(R"({"ID":"1","Timestamp":")") + c.stamp + "\"}");
    ASSERT_EQ(got.has_value(), c.body) << c.stamp;
    if (!got) continue;
    // A 0 in the table stands for a body that decodes but carries no time, so the moment
    // 1970-01-01T00:00:00Z itself cannot be a case here.
    if (c.seconds == 0) {
      EXPECT_FALSE(got->Timestamp) << c.stamp;
      continue;
    }
    ASSERT_TRUE(got->Timestamp) << c.stamp;
    // Rounding down gives the second a time lies in on both sides of 1970, whereas a plain
    // duration_cast would move -1.5 s up to -1.
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(got->Timestamp->time_since_epoch()).count(), c.seconds)
        << c.stamp;
  }
  // One wrong type refuses the whole body, even inside Media or Location; the bad member is not
  // just skipped. The last entry is an object without its closing brace.
  for (const char* bad : {"", "[]", "null", "{\"Chat\":1}", "{\"Media\":\"audio\"}", "{\"FromMe\":\"yes\"}",
                          "{\"Location\":{\"Latitude\":\"north\"}}", "{\"Text\":\"a\""}) {
    EXPECT_FALSE(shop::channels::parseWacliMessage(bad)) << bad;
  }
}

// The cases fix the order of the steps. Control characters go first, so "\x01.\x02" shrinks to "."
// and becomes "unknown". Separators, "@" and other special characters turn into "_", and a leading
// ".." does too: "../../etc" gives one "_" for each ".." and each "/", so "____etc". No result can
// therefore climb out of its parent folder.
TEST(WacliSegment, MakesOneSafeFolderName) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "unknown"},
      {"   \t ", "unknown"},
      {".", "unknown"},
      {"..", "_"},
      {"...", "_."},
      {"a/b\\c:d", "a_b_c_d"},
      {"15551234567@s.whatsapp.net", "15551234567_s.whatsapp.net"},
      {"?#*<>|", "______"},
      {"  3EB0ABC  ", "3EB0ABC"},
      {"a\x01" "b\x7f" "c", "abc"},
      {"x\xc2\x85y", "xy"},  // U+0085, a C1 control
      {"\x01.\x02", "unknown"},
      {"../../etc", "____etc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shop::channels::wacliSegment(c.in), c.want) << base::Quote(c.in);
  }
}

class WaitVoiceTest : public ::testing::Test {
 protected:
  std::string folder() { return dir.str("store"); }
  // The chat's folder is its id as wacliSegment() writes it, with "_" for "@". If the two
  // differed, waitVoice() would look elsewhere and find nothing.
  std::string media() { return dir.str("store/media/1555_s.whatsapp.net/3EB0A"); }
  // The default age of two seconds makes a file count as finished at once; 0ms makes it look as if
  // it were still being written. The age is set last because writing renews the modification time.
  void put(const std::string& name, const std::string& data, std::chrono::milliseconds old = 2000ms) {
    ASSERT_FALSE(env()->MkdirAll(media(), 0700));
    ASSERT_FALSE(env()->WriteFile(media() + "/" + name, data));
    age(media() + "/" + name, old);
  }
  // The short default limit keeps the tests that expect nothing quick, as those use up the whole
  // wait.
  std::string wait(std::chrono::milliseconds limit = 50ms) {
    std::string got = shop::channels::waitVoice(folder(), "1555@s.whatsapp.net", "3EB0A", limit);
    if (!got.empty()) copies.push_back(got);
    return got;
  }
  ~WaitVoiceTest() override {
    for (const std::string& c : copies) (void)env()->Remove(c);
  }
  vendara_test::TempDir dir;
  std::vector<std::string> copies;
};

TEST_F(WaitVoiceTest, NothingToWaitForGivesEmptyAtOnce) {
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(shop::channels::waitVoice("", "c@lid", "id", 5000ms), "");
  EXPECT_EQ(shop::channels::waitVoice(folder(), "c@lid", "", 5000ms), "");
  // Both calls were given five seconds, so ending within one shows that an empty store folder or
  // message id skips the wait altogether.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  // A media folder that never appears: empty once the wait is over.
  EXPECT_EQ(wait(100ms), "");
}

TEST_F(WaitVoiceTest, TakesOnlyAFinishedFileAndCopiesIt) {
  // Each of these five entries has one reason to be passed over: the .tmp ending, the leading dot,
  // no content, being a folder, and a modification time that is too recent.
  put("a.ogg.tmp", "partial");
  put(".b.ogg", "hidden");
  put("c.ogg", "");
  ASSERT_FALSE(env()->MkdirAll(media() + "/d.ogg", 0700));
  put("e.ogg", "still growing", 0ms);
  EXPECT_EQ(wait(), "");
  // Older than 300 ms now: taken.
  age(media() + "/e.ogg", 400ms);
  std::string copy = wait();
  ASSERT_FALSE(copy.empty());
  EXPECT_THAT(copy, StartsWith("/tmp/vendara-voice-"));
  EXPECT_EQ(copy.substr(copy.size() - 4), ".ogg");
  EXPECT_EQ(env()->ReadFile(copy).value_or(""), "still growing");
  EXPECT_EQ(env()->ReadFile(media() + "/e.ogg").value_or(""), "still growing");  // left in place
  // Every call makes a copy of its own.
  std::string again = wait();
  EXPECT_NE(again, copy);
  EXPECT_EQ(env()->ReadFile(again).value_or(""), "still growing");
}

TEST_F(WaitVoiceTest, ExtensionComesFromTheLastDotAndHugeFilesAreSkipped) {
  put("voice", "no extension");
  std::string copy = wait();
  ASSERT_FALSE(copy.empty());
  // The search covers the whole path, so this check also needs a temporary folder without a dot in
  // its name.
  EXPECT_EQ(copy.find('.'), std::string::npos) << copy;
  // Without this the next waits would take "voice" again and say nothing about the large file.
  ASSERT_FALSE(env()->Remove(media() + "/voice"));

  // Beyond the 20 MiB cap: passed over for the next file.
  std::string big = media() + "/a.opus";
  int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // ftruncate sets the length to 20971521 bytes, one more than 20 MiB, without writing any data.
  ASSERT_EQ(::ftruncate(fd, (off_t{20} << 20) + 1), 0);
  ::close(fd);
  // Old enough to count as finished, so the size alone can keep it from being taken.
  age(big, 2000ms);
  EXPECT_EQ(wait(), "");
  // a.opus is still in the folder, so this also shows that an oversized file does not block the
  // one after it. The last dot counts: the copy ends in ".oga", not ".x.oga".
  put("b.x.oga", "small note");
  copy = wait();
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(copy.substr(copy.size() - 4), ".oga");
  EXPECT_EQ(env()->ReadFile(copy).value_or(""), "small note");
}

// A copy that cannot be made, written or closed gives "" and leaves no part
// of itself in the temporary folder.
TEST_F(WaitVoiceTest, AFailedCopyGivesNothingAndLeavesNothing) {
  put("v.ogg", std::string(100000, 'o'));
  const std::string tmp = dir.str("tmp");
  ASSERT_FALSE(env()->MkdirAll(tmp, 0700));
  const char* old = std::getenv("TMPDIR");
  // The value is copied because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  using vendara_test::FsOp;
  // One round for each step of the copy: creating the temporary file, writing to it and closing
  // it. A fresh FailingEnv per round keeps the rounds apart.
  for (FsOp op : {FsOp::kTempFile, FsOp::kAppend, FsOp::kClose}) {
    SCOPED_TRACE(static_cast<int>(op));
    vendara_test::FailingEnv failing(op);
    EXPECT_EQ(shop::channels::waitVoice(folder(), "1555@s.whatsapp.net", "3EB0A", 50ms, &failing), "");
    // An empty result could also come from a wait that found nothing. Checking that the failure
    // fired, and on a path in the temporary folder, shows that the copy was really begun.
    EXPECT_TRUE(failing.Fired());
    EXPECT_THAT(failing.FailedPath(), StartsWith(tmp));
    // The placeholder name keeps a folder that cannot be listed from passing as an empty one.
    EXPECT_EQ(env()->ListDir(tmp).value_or({"<unlistable>"}), std::vector<std::string>{});
  }
  // The same note copies whole once nothing fails.
  vendara_test::FailingEnv none(FsOp::kAppend, 2);
  std::string got = shop::channels::waitVoice(folder(), "1555@s.whatsapp.net", "3EB0A", 50ms, &none);
  // TMPDIR belongs to the whole process, so it is put back before the next ASSERT, which could
  // leave the test early. A variable that was not set before is removed again, not set to empty.
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_THAT(got, StartsWith(tmp + "/vendara-voice-"));
  EXPECT_EQ(env()->ReadFile(got).value_or(""), std::string(100000, 'o'));
}

TEST_F(WaitVoiceTest, WaitsForAFileThatComesLater) {
  // The file gets its final name after about 200 ms, but the rename keeps its fresh modification
  // time. It must then reach the 300 ms age, so the copy comes after roughly half a second, well
  // within the limit of five.
  std::thread later([this] {
    std::this_thread::sleep_for(200ms);  // the downloader's own pace
    put("note.ogg.tmp", "audio bytes", 0ms);
    ASSERT_EQ(::rename((media() + "/note.ogg.tmp").c_str(), (media() + "/note.ogg").c_str()), 0);
  });
  std::string copy = wait(5000ms);
  // Joined before any ASSERT can return, since destroying a thread that is still joinable ends the
  // process.
  later.join();
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(env()->ReadFile(copy).value_or(""), "audio bytes");
}

// A started (not linked) account registered at the receiver, and a client
// that posts to the receiver the way a follower does.
class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w = rig.make("hook1");
    ASSERT_FALSE(rig.hub.Add(w));
  }
  // Without `sig` the header is left out altogether. A refusal such as 403 is still an ok result
  // here; only a request that got no answer fails the expectation, and the caller then sees an
  // empty response.
  base::HttpResponse post(const std::string& url, const std::string& body, std::optional<std::string> sig,
                          const std::string& method = "POST") {
    base::HttpRequest req;
    req.Method = method;
    req.URL = url;
    req.Body = body;
    req.Headers.Set("Content-Type", "application/json");
    if (sig) req.Headers.Set("X-Wacli-Signature", *sig);
    auto res = http.Do(base::Background(), req);
    EXPECT_TRUE(res.ok()) << res.error().message();
    return res.ok() ? *res : base::HttpResponse{};
  }
  // The signature covers the exact body bytes, so a body must be signed in the form it is sent in.
  // The result has 71 characters: the prefix of 7 and 64 hex digits.
  static std::string sign(const std::string& body) {
    return "sha256=" + base::HmacSha256Hex(shop::channels::waHook().secretText(), body);
  }
  base::HttpResponse signedPost(const std::string& account, const std::string& body) {
    return post(shop::channels::waHook().url(account), body, sign(body));
  }
  static std::string msg(const std::string& id, const std::string& text) {
    return base::Marshal(Json{{"EventType", "message"}, {"Chat", "15551234567@s.whatsapp.net"}, {"ID", id},
                              {"Timestamp", stamp(0s)}, {"Text", text}, {"PushName", "Ann"}});
  }

  Rig rig;
  std::shared_ptr<shop::channels::Wacli> w;
  base::HttpClient http{base::HttpClientOptions{.Timeout = std::chrono::seconds(10)}};
};

TEST_F(HookTest, OnlySignedPostsUnderTheWebhookPathAreTaken) {
  std::string body = msg("3EB001", "hello");
  std::string url = shop::channels::waHook().url("hook1");
  // What is left is scheme, host and port. The variable shares its name with the namespace, but a
  // name followed by :: is looked up among namespaces and types, so base::HmacSha256Hex below
  // still works.
  std::string base = url.substr(0, url.find("/wacli/"));
  // Each case breaks one condition and keeps the others. The GET signs its empty body, so the
  // method alone is wrong; "upper-case hex" leaves the 7-character prefix as it is; "cut short"
  // sends 60 of the 71 characters.
  struct Case {
    const char* why;
    std::string method, url, body;
    std::optional<std::string> sig;
  } refused[] = {
      {"GET", "GET", url, "", sign("")},
      {"PUT", "PUT", url, body, sign(body)},
      {"outside /wacli/", "POST", base + "/hook1", body, sign(body)},
      {"root", "POST", base + "/", body, sign(body)},
      {"signed other bytes", "POST", url, body, sign(body + " ")},
      {"no signature", "POST", url, body, std::nullopt},
      {"no prefix", "POST", url, body, base::HmacSha256Hex(shop::channels::waHook().secretText(), body)},
      {"upper-case hex", "POST", url, body, "sha256=" + base::ToUpperAscii(sign(body).substr(7))},
      {"other key", "POST", url, body, "sha256=" + base::HmacSha256Hex("not the secret", body)},
      {"cut short", "POST", url, body, sign(body).substr(0, 60)},
  };
  for (const Case& c : refused) {
    base::HttpResponse res = post(c.url, c.body, c.sig, c.method);
    EXPECT_EQ(res.Status, 403) << c.why;
    EXPECT_EQ(res.Body, "forbidden\n") << c.why;
  }
  // Deliveries run in tasks of their own, so an empty list proves something only after they have
  // ended.
  ASSERT_TRUE(w->WaitDelivered(5s));
  EXPECT_TRUE(rig.messages().empty());

  // The same body and message id as in the refused posts: they must not have marked the id as
  // seen, or this one would be dropped as a repeat.
  base::HttpResponse ok = signedPost("hook1", body);
  EXPECT_EQ(ok.Status, 200);
  EXPECT_EQ(ok.Body, "");
  ASSERT_TRUE(rig.waitMessages(1));
  EXPECT_EQ(rig.messages()[0].Text, "hello");
}

TEST_F(HookTest, DeliveryTasksBelongToTheChannelAndEndWithIt) {
  // Deliveries block in the callback until released, so their tasks are
  // still running when the channel goes.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int inside = 0;
  // Started directly with its own callback and not added to the hub, so the only owners to drop
  // later are `held` and the rig's list.
  auto held = rig.make("hook2");
  ASSERT_FALSE(held->Start(base::Background(), [&](const shop::Inbound&) {
    std::unique_lock<std::mutex> g(mu);
    inside++;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
  }));
  // The ids must differ, as a second post with the same id would be dropped and the count would
  // never reach 2.
  for (const char* id : {"3EB101", "3EB102"}) EXPECT_EQ(signedPost("hook2", msg(id, "hi")).Status, 200);
  {
    std::unique_lock<std::mutex> g(mu);
    ASSERT_TRUE(cv.wait_for(g, 5s, [&] { return inside == 2; }));
  }
  EXPECT_EQ(testing_threads::threadsNamed("vd-whatsapp"), 2);
  std::weak_ptr<shop::channels::Wacli> weak = held;
  // make() appended hook2 last, so this drops the rig's reference to it. The rig's destructor will
  // not wait for this channel, so the test has to see its tasks end itself.
  rig.made.pop_back();
  held.reset();
  EXPECT_FALSE(weak.expired()) << "each delivery holds its channel";
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
    cv.notify_all();
  }
  // The tasks must be gone before the weak pointer is checked, because they hold the last
  // references, and before the test returns, because the callback uses its local variables.
  EXPECT_TRUE(testing_threads::waitThreadsNamed("vd-whatsapp", 0));
  EXPECT_TRUE(weak.expired());
}

TEST_F(HookTest, UnknownAndEndedAccountsAreAnsweredButGetNothing) {
  EXPECT_EQ(signedPost("nobody", msg("3EB010", "hi")).Status, 200);
  rig.hub.Remove("whatsapp", "hook1");
  EXPECT_EQ(shop::channels::waHook().find("hook1"), nullptr);
  EXPECT_EQ(signedPost("hook1", msg("3EB011", "hi")).Status, 200);
  // The fixture's own pointer keeps the channel object alive after the hub has removed it, so it
  // can still be asked here.
  ASSERT_TRUE(w->WaitDelivered(5s));
  EXPECT_TRUE(rig.messages().empty());
}

TEST_F(HookTest, BodiesBeyondOneMiBAreRefused) {
  // Signed over every byte; the receiver reads at most 1 MiB.
  std::string body = msg("3EB020", std::string((1 << 20) + 10, 'a'));
  // The receiver checks the signature against the part it has read, which no longer matches, so
  // the answer is the same 403 as for a wrong signature.
  EXPECT_EQ(signedPost("hook1", body).Status, 403);
  // Just under the limit passes.
  std::string fits = msg("3EB021", std::string((1 << 20) - 300, 'b'));
  // The text takes 1048276 bytes and leaves 300 for the JSON around it; this stops the test if the
  // other members outgrow that room.
  ASSERT_LE(fits.size(), size_t{1} << 20);
  EXPECT_EQ(signedPost("hook1", fits).Status, 200);
  ASSERT_TRUE(rig.waitMessages(1));
  ASSERT_TRUE(w->WaitDelivered(5s));
  EXPECT_EQ(rig.messages().size(), 1u);
}

TEST_F(HookTest, DeliveryRules) {
  auto base = [](const std::string& id) {
    return Json{{"EventType", "message"}, {"Chat", "15551234567@s.whatsapp.net"}, {"ID", id},
                {"Timestamp", stamp(0s)}, {"Text", "hello"}, {"PushName", "Ann"}};
  };
  struct Case {
    const char* why;
    std::function<std::string(Json)> body;  // from the base message
    bool delivered;
  };
  // Each entry changes the base message in one respect. The two start cases leave a minute or so
  // of slack on either side: stamp() counts from now, while the rule counts from the channel's
  // start a moment earlier.
  std::vector<Case> cases = {
      {"plain text", [](Json j) { return base::Marshal(j); }, true},
      {"event kind left empty", [](Json j) { j["EventType"] = ""; return base::Marshal(j); }, true},
      {"no event kind", [](Json j) { j.erase("EventType"); return base::Marshal(j); }, true},
      {"other event", [](Json j) { j["EventType"] = "receipt"; return base::Marshal(j); }, false},
      {"from me", [](Json j) { j["FromMe"] = true; return base::Marshal(j); }, false},
      {"no id", [](Json j) { j["ID"] = ""; return base::Marshal(j); }, false},
      {"group", [](Json j) { j["Chat"] = "1203630@g.us"; return base::Marshal(j); }, false},
      {"broadcast", [](Json j) { j["Chat"] = "status@broadcast"; return base::Marshal(j); }, false},
      {"channel", [](Json j) { j["Chat"] = "1203@newsletter"; return base::Marshal(j); }, false},
      {"hidden number", [](Json j) { j["Chat"] = "8812345@lid"; return base::Marshal(j); }, true},
      {"11 minutes before start", [](Json j) { j["Timestamp"] = stamp(-660s); return base::Marshal(j); }, false},
      {"9 minutes before start", [](Json j) { j["Timestamp"] = stamp(-540s); return base::Marshal(j); }, true},
      {"no time stamp", [](Json j) { j.erase("Timestamp"); return base::Marshal(j); }, true},
      {"zero time stamp", [](Json j) { j["Timestamp"] = "0001-01-01T00:00:00Z"; return base::Marshal(j); }, true},
      {"bad time stamp", [](Json j) { j["Timestamp"] = "yesterday"; return base::Marshal(j); }, false},
      {"blank text", [](Json j) { j["Text"] = "  \n "; return base::Marshal(j); }, false},
      {"image without caption",
       [](Json j) { j["Text"] = ""; j["Media"] = {{"Type", "image"}}; return base::Marshal(j); }, false},
      {"location at 0,0 without text",
       [](Json j) {
         // With the text gone, only the location could carry the message, and 0,0 counts as no
         // location even when it has a name.
         j["Text"] = "";
         j["Location"] = {{"Latitude", 0}, {"Longitude", 0}, {"Name", "Nowhere"}};
         return base::Marshal(j);
       },
       false},
      {"text of the wrong type", [](Json j) { j["Text"] = 5; return base::Marshal(j); }, false},
      {"media of the wrong type", [](Json j) { j["Media"] = "audio"; return base::Marshal(j); }, false},
      {"not JSON", [](Json) { return std::string("{not json"); }, false},
      {"an array", [](Json) { return std::string("[]"); }, false},
      {"names in other letter case",
       [](Json j) {
         // Built anew, because changing `j` would leave the members with the usual spelling in
         // place beside the new ones.
         return base::Marshal(Json{{"chat", j["Chat"]}, {"id", j["ID"]}, {"TEXT", "hello"}, {"eventtype", "message"}});
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    size_t before = rig.messages().size();
    // Each case gets an id of its own, 3EB10, 3EB11 and so on; with one shared id the repeat rule
    // would drop every message after the first delivered one.
    w->deliver(c.body(base("3EB1" + std::to_string(n++))));
    ASSERT_TRUE(w->WaitDelivered(5s));
    EXPECT_EQ(rig.messages().size(), before + (c.delivered ? 1 : 0)) << c.why;
  }
}

TEST_F(HookTest, InboundCarriesWhoWroteWhatAndWhen) {
  w->deliver(base::Marshal(Json{{"Chat", "15551234567@s.whatsapp.net"}, {"ID", "A1"},
                                {"Timestamp", "2030-01-02T03:04:05.25+01:00"}, {"Text", "  two cakes \n"},
                                {"PushName", "Ann"}, {"ChatName", "Ann B"}}));
  w->deliver(base::Marshal(Json{{"Chat", "8812345@lid"}, {"ID", "A2"}, {"Text", "hi"}, {"ChatName", "Bob"}}));
  w->deliver(base::Marshal(Json{{"Chat", "15551234567@s.whatsapp.net"}, {"ID", "A3"}, {"Text", "ignored"},
                                {"Location", {{"Latitude", 52.5}, {"Longitude", 0}, {"Name", " Cafe\t Blue "},
                                              {"Address", "Main  St 1\n Town"}}}}));
  w->deliver(base::Marshal(Json{{"Chat", "15551234567@s.whatsapp.net"}, {"ID", "A4"},
                                {"Media", {{"Type", "image"}, {"Caption", "  cake  "}}}}));
  // Count and order are checked without waiting, which relies on deliver() having run the callback
  // by the time it returns. Posts over HTTP give no such order.
  ASSERT_EQ(rig.messages().size(), 4u);
  shop::Inbound a = rig.messages()[0];
  EXPECT_EQ(a.Channel, "whatsapp");
  EXPECT_EQ(a.Account, "hook1");
  EXPECT_EQ(a.SenderID, "15551234567@s.whatsapp.net");
  EXPECT_EQ(a.Phone, "+15551234567");
  // PushName wins over ChatName when both are there; the second message has just ChatName and
  // takes its name from that.
  EXPECT_EQ(a.Name, "Ann");
  EXPECT_EQ(a.Text, "two cakes");
  EXPECT_EQ(a.Time.Unix(), 1893549845);  // 2030-01-02T02:04:05Z
  EXPECT_FALSE(a.Voice);

  shop::Inbound b = rig.messages()[1];
  // An @lid chat hides the number, so Phone stays empty and Key() falls back on the full chat id.
  EXPECT_EQ(b.Phone, "");
  EXPECT_EQ(b.Key(), "whatsapp:8812345@lid");
  EXPECT_EQ(b.Name, "Bob");
  EXPECT_TRUE(b.Time.IsZero());

  shop::Inbound c = rig.messages()[2];
  EXPECT_EQ(c.Lat, 52.5);
  // A single 0 is a valid coordinate; only latitude and longitude both at 0 mean that there is no
  // location.
  EXPECT_EQ(c.Lng, 0);
  // A message with a location loses its text: "ignored" does not arrive.
  EXPECT_EQ(c.Text, "");
  // Name and address are joined by a blank, and each run of blanks, tabs and line breaks shrinks
  // to one.
  EXPECT_EQ(c.LocLabel, "Cafe Blue Main St 1 Town");

  EXPECT_EQ(rig.messages()[3].Text, "cake");
}

TEST_F(HookTest, SameIdOnceUntilTheTableStartsAgain) {
  auto m = [](int i) {
    return base::Marshal(Json{{"Chat", "15551234567@s.whatsapp.net"}, {"ID", "id" + std::to_string(i)}, {"Text", "x"}});
  };
  // Fills the table of seen ids to its limit of 5000. The next new id, id5000, empties it and
  // becomes its first entry. That is why id0 is delivered a second time below, while id5000 is
  // still known and dropped.
  for (int i = 0; i < 5000; i++) w->deliver(m(i));
  ASSERT_EQ(rig.messages().size(), 5000u);
  w->deliver(m(0));
  EXPECT_EQ(rig.messages().size(), 5000u);  // seen
  w->deliver(m(5000));                       // the 5001st: the table starts again from it
  EXPECT_EQ(rig.messages().size(), 5001u);
  w->deliver(m(0));
  EXPECT_EQ(rig.messages().size(), 5002u);
  w->deliver(m(5000));
  EXPECT_EQ(rig.messages().size(), 5002u);
}

TEST_F(HookTest, VoiceNoteWithoutAStoreFolderComesAtOnceWithoutAudio) {
  // Never linked: no lock check has told where the client keeps its media.
  auto t0 = std::chrono::steady_clock::now();
  w->deliver(base::Marshal(Json{{"Chat", "15551234567@s.whatsapp.net"}, {"ID", "V1"}, {"Media", {{"Type", "audio"}}}}));
  ASSERT_TRUE(rig.waitMessages(1));
  // The rig sets voiceWait to five seconds, so arriving within two shows that no wait took place.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_TRUE(rig.messages()[0].Voice);
  EXPECT_EQ(rig.messages()[0].AudioPath, "");
}

// The whole road: the stand-in's follower posts what lands in its inbox.
class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session file must be there before the hub starts the channel, so that the account counts
    // as linked from the outset.
    rig.link();
    w = rig.make();
    // Set before Add(), since messages may come in on other threads from then on. The rig calls it
    // while holding its mutex, so calling rig.messages() in here would deadlock. In return, once
    // waitMessages() succeeds, this work is done for the message waited for and `audio` is filled.
    rig.onMessage = [this](const shop::Inbound& m) {
      if (!m.AudioPath.empty()) audio = env()->ReadFile(m.AudioPath).value_or("<unreadable>");
      shop::Customer c;
      c.Phone = m.Phone;
      c.Name = m.Name;
      c.JID = m.SenderID;
      c.Channel = m.Channel;
      c.Account = m.Account;
      rig.hub.Typing(c, true);
      shop::Out reply;
      reply.Text = "Thanks, " + m.Name + ": " + m.Text;
      EXPECT_FALSE(rig.hub.Send(c, reply));
    };
    ASSERT_FALSE(rig.hub.Add(w));
    // Both conditions are needed before files are dropped: the channel reports its link, and a
    // live follower process holds the store's lock.
    ASSERT_TRUE(eventually([&] { return w->Status() == "connected" && rig.followerPid() != 0; })) << w->Status();
  }
  // Carries no time stamp, so the rule about messages from before the start does not apply unless
  // a test adds one.
  Json chat(const std::string& id, const std::string& text, const std::string& jid = "15557654321@s.whatsapp.net") {
    return Json{{"Chat", jid}, {"ID", id}, {"Text", text}, {"PushName", "Cleo"}};
  }
  Rig rig;
  std::shared_ptr<shop::channels::Wacli> w;
  std::string audio;  // the bytes of the last voice note's copy
};

TEST_F(RoadTest, InboxMessageReachesTheHubAndTheReplyGoesOut) {
  rig.drop("01.json", chat("R1", " one loaf please "));
  ASSERT_TRUE(rig.waitMessages(1));
  shop::Inbound m = rig.messages()[0];
  EXPECT_EQ(m.Phone, "+15557654321");
  EXPECT_EQ(m.Text, "one loaf please");
  EXPECT_EQ(m.Account, "shop1");
  // One incoming message leaves two lines: the typing notice first, then the reply, in the order
  // in which the callback asks for them.
  ASSERT_TRUE(eventually([&] { return rig.outbox().size() == 2; }));
  std::vector<Json> out = rig.outbox();
  EXPECT_EQ(out[0]["command"], "presence");
  EXPECT_EQ(out[0]["state"], "typing");
  EXPECT_EQ(out[1]["command"], "send text");
  EXPECT_EQ(out[1]["jid"], "15557654321@s.whatsapp.net");
  EXPECT_EQ(out[1]["message"], "Thanks, Cleo: one loaf please");
}

TEST_F(RoadTest, GroupsOwnMessagesReplaysAndRepeatsAreDropped) {
  rig.drop("01.json", chat("G1", "group talk", "120363@g.us"));
  Json mine = chat("G2", "sent from the phone");
  mine["FromMe"] = true;
  rig.drop("02.json", mine);
  Json old = chat("G3", "from before the start");
  old["Timestamp"] = stamp(-660s);
  rig.drop("03.json", old);
  rig.drop("04.json", chat("G4", "first"));
  rig.drop("05.json", chat("G4", "first again"));
  rig.drop("06.json", chat("G5", "last"));
  ASSERT_TRUE(rig.waitMessages(2));
  // Two messages alone would not show that no third one follows. The last file in done/ shows that
  // the follower has got through the inbox, and WaitDelivered() then lets the remaining tasks end
  // before the count.
  ASSERT_TRUE(eventually([&] { return env()->Stat(rig.store + "/inbox/done/06.json").value_or(base::FileInfo{}).exists; }));
  ASSERT_TRUE(w->WaitDelivered(5s));
  // Each post has a task of its own: which copy of G4 wins, and the order
  // of the two messages, are not fixed.
  std::vector<std::string> texts;
  for (const shop::Inbound& m : rig.messages()) texts.push_back(m.Text);
  // Sorting makes the check independent of arrival order: either copy of G4 starts with "first"
  // and so comes before "last".
  std::sort(texts.begin(), texts.end());
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_THAT(texts[0], ::testing::AnyOf("first", "first again"));
  EXPECT_EQ(texts[1], "last");
}

TEST_F(RoadTest, VoiceNoteWaitsForTheDownloadedFile) {
  // The inbox file carries the note's bytes in base64, and they turn up later as note.ogg in the
  // message's media folder. The message must therefore be held back until that file is finished.
  rig.drop("01.json", Json{{"Chat", "15557654321@s.whatsapp.net"},
                           {"ID", "VOICE1"},
                           {"PushName", "Cleo"},
                           {"Media", {{"Type", "audio"}}},
                           {"_media_base64", base::Base64Encode("OggS fake opus")},
                           {"_media_name", "note.ogg"},
                           {"_media_delay_ms", 300}});
  // Twice the rig's voiceWait of five seconds, so a message that came without its audio would
  // still arrive and fail the checks below, not this wait.
  ASSERT_TRUE(rig.waitMessages(1, 10s));
  shop::Inbound m = rig.messages()[0];
  EXPECT_TRUE(m.Voice);
  ASSERT_FALSE(m.AudioPath.empty());
  EXPECT_THAT(m.AudioPath, StartsWith("/tmp/vendara-voice-"));
  EXPECT_EQ(m.AudioPath.substr(m.AudioPath.size() - 4), ".ogg");
  EXPECT_EQ(audio, "OggS fake opus");
  // The channel hands out a copy, so the original must still be in the store, under the chat's
  // folder name and the message id.
  EXPECT_EQ(env()->ReadFile(rig.store + "/media/15557654321_s.whatsapp.net/VOICE1/note.ogg").value_or(""),
            "OggS fake opus");
  (void)env()->Remove(m.AudioPath);
}

}  // namespace

namespace {

// The real program: an account from the settings, linked in the data
// folder's WhatsApp store, answers through the bot.
TEST(WhatsAppProgram, InboxMessageIsAnsweredByTheShop) {
  vendara_test::TempDir dir;
  // The program looks for an account's store beside its database, in wacli/ and then the account's
  // name, so this path must match the --db argument and the wa_accounts setting.
  std::string store = dir.str("shop/wacli/shop1");
  ASSERT_FALSE(env()->MkdirAll(store, 0700));
  ASSERT_FALSE(env()->WriteFile(store + "/session.json", R"({"jid":"15550001111@s.whatsapp.net"})"));
  {
    // The inner block closes the database before the program opens the same file.
    auto s = shop::OpenTestStore(dir.str("shop/vendara.db"));
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_FALSE((*s)->Set("wa_accounts", "shop1"));
  }
  // Port 0 lets the system pick a free port. The home, settings and binary folders all lie in the
  // test's own folder, so the program does not touch those of the user running the test.
  vendara_test::Vendara v({"serve", "--addr", "127.0.0.1:0", "--db", dir.str("shop/vendara.db")},
                          {"VENDARA_BIN_DIR=" + dir.str("bin"), "XDG_CONFIG_HOME=" + dir.str("cfg"),
                           "HOME=" + dir.str(), "VENDARA_MODELS="},
                          dir.str());
  ASSERT_TRUE(v.proc) << v.startError;
  ASSERT_TRUE(v.waitErr("Vendara AI is running")) << v.Err();
  Rig files;  // only for its readers, pointed at the program's store
  // The rig's hub has no channels, so its destructor has nothing to wait for. The program owns the
  // follower, and the rig merely reads and writes files.
  files.store = store;
  ASSERT_TRUE(eventually([&] { return files.followerPid() != 0; }, 20s)) << v.Err();
  files.drop("01.json", Json{{"Chat", "15557654321@s.whatsapp.net"}, {"ID", "P1"}, {"Text", "hello"},
                             {"PushName", "Cleo"}});
  ASSERT_TRUE(eventually(
      [&] {
        // Other lines, such as a typing notice, are passed over, and the default values cover
        // lines that lack one of the members.
        for (const Json& l : files.outbox()) {
          if (l.value("command", "") == "send text" && l.value("jid", "") == "15557654321@s.whatsapp.net") return true;
        }
        return false;
      },
      30s))
      << v.Err();
  // Read before the signal, because followerPid() returns 0 once the process has ended.
  pid_t follower = files.followerPid();
  ::kill(v.proc->Pid(), SIGTERM);
  // A status of 0 means the program handled SIGTERM and ended in order; a process killed by the
  // signal would have no such status.
  EXPECT_EQ(v.exitCode(), 0) << v.Err();
  // Killed with the shop; it may take a moment to be gone.
  EXPECT_TRUE(eventually([&] { return !alive(follower); })) << "the follower ends with the shop";
}

}  // namespace
