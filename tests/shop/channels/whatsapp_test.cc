// The WhatsApp channel against the real `wacli` stand-in: account names,
// command lines, replies, pairing, the follower's life and its statuses.

#include "shop/channels/whatsapp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/os/process.h"
#include "shop/app/serve.h"
#include "shop/store/db.h"
#include "tests/common/thread_names.h"
#include "tests/shop/channels/whatsapp_fixture.h"
#include "tests/shop/store/test_store.h"

namespace {

using namespace wa_test;
using shop::channels::Wacli;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Log lines captured for one test.
class LogCapture {
 public:
  // The sink lambda keeps `this`, so the object has to stay in place while it is installed. The
  // prefix is switched off so that a captured line begins with the message itself, which the
  // StartsWith matchers below rely on.
  LogCapture() {
    base::SetLogPrefix(false);
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(line);
    });
  }
  // The body runs before the members are destroyed, so the sink is unhooked while the mutex and
  // the vector still exist. The prefix is set back to true, not to a remembered earlier value.
  ~LogCapture() {
    base::SetLogSink(nullptr);
    base::SetLogPrefix(true);
  }
  // Returns a copy made under the lock, so a test can walk through it while channel threads go on
  // logging.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lk(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The length limit is tested on both sides, 40 bytes accepted and 41 refused. Punctuation is fine
// inside a name but not as its first character, and the accented letter, two bytes in UTF-8, shows
// that letters means ASCII letters.
TEST(WacliAccount, NamesOfOneToFortyLettersDigitsAndPunctuation) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a", true},
      {std::string(40, 'b'), true},
      {"Shop-1.main_2", true},
      {"7", true},
      {std::string(41, 'b'), false},
      {".shop", false},
      {"_shop", false},
      {"-shop", false},
      {"shop 1", false},
      {" shop", false},
      {"caf\xc3\xa9", false},
      {"", false},
      {"shop/1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shop::channels::validWacliAccount(c.name), c.ok) << base::Quote(c.name);
  }
}

// Add reports the error from starting the channel, and a channel whose start failed must not be
// found through Get afterwards.
TEST(WacliAccount, StartRefusesBadNamesAndMissingClientAndIsNotRegistered) {
  Rig rig;
  for (std::string bad : {std::string(41, 'x'), std::string(".x"), std::string("caf\xc3\xa9")}) {
    auto w = rig.make(bad);
    base::Error e = rig.hub.Add(w);
    EXPECT_EQ(e.message(), "account name " + base::Quote(bad) +
                               ": use letters, digits, . _ - and start with a letter or digit");
    EXPECT_EQ(rig.hub.Get("whatsapp", bad), nullptr);
  }
  // The account name is a good one here, so the refusal comes from the client argument alone. The
  // refused object still has to answer its getters with the unlinked state.
  auto none = std::make_shared<shop::channels::Wacli>("", "shop1", rig.store);
  EXPECT_EQ(rig.hub.Add(none).message(), "wacli is not available in this Vendara AI build");
  EXPECT_EQ(rig.hub.Get("whatsapp", "shop1"), nullptr);
  EXPECT_EQ(none->Name(), "whatsapp");
  EXPECT_EQ(none->Account(), "shop1");
  EXPECT_EQ(none->Status(), "not linked");
  EXPECT_EQ(none->QR(), "");
}

// Nine lines go in and three events come out. Skipped are the non-JSON line, the empty and the
// numeric event name, the array as data, the array at top level and the overlong line. Reading
// must carry on after each of them, since two of the good events come last.
TEST(WacliEvents, ReadsEventLinesAndSkipsEverythingElse) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The text holds a line of 2 << 20 = 2097152 bytes, far more than a pipe buffers by default.
  // Writing it from the test's own thread would block before the reading had begun, so the writer
  // gets its own thread.
  std::thread writer([fd = fds[1]] {
    std::string text =
        R"({"event":"qr_code","data":{"code":"2@abc"}})"
        "\n"
        "not json\n"
        R"({"event":"","data":{}})"
        "\n"
        R"({"event":"x","data":[1,2]})"
        "\n"
        R"({"event":7,"data":{}})"
        "\n"
        R"(["event"])"
        "\n" +
        std::string(2 << 20, 'z') +
        "\n"
        R"({"Event":"error","Data":{"message":"boom"}})"
        "\r\n"
        R"({"event":"ping"})"
        "\n";
    // A write to a pipe may take only part of what is offered, so the loop moves on by the count
    // returned. Closing the descriptor afterwards gives the reader its end of file.
    for (size_t off = 0; off < text.size();) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  std::vector<std::pair<std::string, Json>> seen;
  shop::channels::drainEvents(fds[0], [&](const std::string& name, const Json& data) { seen.emplace_back(name, data); });
  // Joining has to follow the draining: the writer cannot finish until the pipe has been read, so
  // the opposite order would hang.
  writer.join();
  ::close(fds[0]);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, "qr_code");
  EXPECT_EQ(seen[0].second["code"], "2@abc");
  // This event was sent as "Event" and "Data" with a carriage return before the newline, so
  // neither the case of the keys nor the line ending matters.
  EXPECT_EQ(seen[1].first, "error");
  EXPECT_EQ(seen[1].second["message"], "boom");
  EXPECT_EQ(seen[2].first, "ping");
  // The ping line has no data member at all; the callback still gets an object, so handlers can
  // look up members without testing for null first.
  EXPECT_TRUE(seen[2].second.is_object());
}

// A linked, started account with its follower running.
class WacliTest : public ::testing::Test {
 protected:
  // The store is marked as linked before the channel is added, because the start checks for that
  // and only then launches the follower. `tune` runs between make and Add, so changed timings are
  // in place before any channel thread can read them. The wait needs both the status and a process
  // id, as one may show before the other.
  void StartLinked(const std::function<void(shop::channels::Wacli&)>& tune = nullptr) {
    rig.link();
    w = rig.make();
    if (tune) tune(*w);
    ASSERT_FALSE(rig.hub.Add(w));
    ASSERT_TRUE(eventually([&] { return w->Status() == "connected" && rig.followerPid() != 0; }))
        << w->Status();
  }
  Rig rig;
  std::shared_ptr<shop::channels::Wacli> w;
};

// The outbox is read straight after the calls with no waiting, so each call must have run its
// client command to the end before it returns. That also fixes the order: text, file, typing,
// paused.
TEST_F(WacliTest, RepliesImagesAndTypingGoOutAsClientCommands) {
  StartLinked();
  std::string image = rig.dir.str("photo.jpg");
  ASSERT_FALSE(env()->WriteFile(image, "jpeg-bytes"));
  ASSERT_FALSE(w->Send("15551230000@s.whatsapp.net", "Hello there"));
  ASSERT_FALSE(w->SendImage("15551230000@s.whatsapp.net", image, "Our cake"));
  w->Typing("15551230000@s.whatsapp.net", true);
  w->Typing("15551230000@s.whatsapp.net", false);
  std::vector<Json> out = rig.outbox();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]["command"], "send text");
  EXPECT_EQ(out[0]["jid"], "15551230000@s.whatsapp.net");
  EXPECT_EQ(out[0]["message"], "Hello there");
  EXPECT_EQ(out[0]["no_preview"], true);
  EXPECT_EQ(out[1]["command"], "send file");
  EXPECT_EQ(out[1]["caption"], "Our cake");
  EXPECT_EQ(out[1]["as"], "image");
  EXPECT_EQ(out[1]["file"], image);
  EXPECT_EQ(out[2]["command"], "presence");
  EXPECT_EQ(out[2]["state"], "typing");
  EXPECT_EQ(out[3]["state"], "paused");
}

TEST_F(WacliTest, EmptyAddressRunsNothing) {
  StartLinked();
  // Counted after the start, so only later command lines are examined. Those may still include
  // some from the running follower's side, which is why the loop looks for "send" instead of
  // expecting no new lines.
  size_t before = argvLog().size();
  EXPECT_EQ(w->Send("", "hi").message(), "no WhatsApp address");
  EXPECT_EQ(w->SendImage("", rig.dir.str("x.jpg"), "c").message(), "no WhatsApp address");
  for (size_t i = before; i < argvLog().size(); i++) EXPECT_FALSE(has(argvLog()[i], "send"));
  EXPECT_TRUE(rig.outbox().empty());
}

// The error text is the command's label, the exit status, and then at most 300 bytes of what the
// client printed.
TEST_F(WacliTest, FailedRepliesCarryTheClientsWordsCutTo300Bytes) {
  StartLinked();
  // Created after the start, so the lines logged while linking are not captured.
  LogCapture log;
  rig.write("send.json", R"({"error":"not connected to WhatsApp"})");
  EXPECT_EQ(w->Send("15551230000@s.whatsapp.net", "hi").message(),
            "wacli send: exit status 1 wacli: not connected to WhatsApp");
  rig.write("send.json", base::Marshal(Json{{"error", std::string(1000, 'e')}, {"exit_code", 3}}));
  std::string msg = w->SendImage("15551230000@s.whatsapp.net", rig.dir.str("x.jpg"), "c").message();
  // The prefix "wacli: " takes 7 of the 300 bytes, so 293 of the 1000 letters are left. The cut
  // applies to the client's words only, not to the "wacli send: exit status 3 " in front of them.
  EXPECT_EQ(msg, "wacli send: exit status 3 " + ("wacli: " + std::string(1000, 'e')).substr(0, 300));
  // A failed typing indicator is not handed to the caller; it shows up only as a log line, which
  // names the account and the presence command.
  w->Typing("15551230000@s.whatsapp.net", true);
  EXPECT_THAT(log.lines(), ::testing::Contains(StartsWith("whatsapp shop1: typing indicator: wacli presence: exit status 3 wacli: eee")));
}

TEST_F(WacliTest, ReplyThatHangsIsKilledAtItsDeadline) {
  StartLinked();
  // The scripted delay is 20000 ms against a limit of 300 ms. Returning in under 5 s therefore
  // proves that the client was killed and not waited for, with ample room for a slow machine.
  w->runTimeout = 300ms;
  rig.write("send.json", R"({"delay_ms":20000})");
  auto t0 = std::chrono::steady_clock::now();
  base::Error e = w->Send("15551230000@s.whatsapp.net", "hi");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_THAT(e.message(), StartsWith("wacli send: signal: killed"));
  EXPECT_TRUE(rig.outbox().empty());
}

TEST(WacliSelector, StoreFolderOrAccountNameNeverBoth) {
  // With a store folder: every line carries --store, none --account.
  {
    Rig rig;
    rig.write("pair.json", R"({"codes":["2@one"],"result":"link","exit_after_ms":0})");
    auto w = rig.make("sel1");
    // The command log also holds lines from earlier channels, so the check starts at this position
    // and then keeps only the lines that name this rig's store.
    size_t from = argvLog().size();
    ASSERT_FALSE(rig.hub.Add(w));
    ASSERT_FALSE(w->Link());
    ASSERT_TRUE(eventually([&] { return w->Status() == "connected"; })) << w->Status();
    (void)w->Send("1555@s.whatsapp.net", "x");
    w->Typing("1555@s.whatsapp.net", true);
    auto lines = argvLog();
    int mine = 0;
    for (size_t i = from; i < lines.size(); i++) {
      if (!has(lines[i], rig.store)) continue;
      mine++;
      // The selector has to be the very first argument, ahead of the subcommand.
      EXPECT_EQ(lines[i][0], "--store");
      EXPECT_FALSE(has(lines[i], "--account"));
    }
    EXPECT_GE(mine, 5);  // status, pairing, lock check, follower, send, presence
  }
  // Without one: the account is registered once, then selected by name.
  {
    Rig rig;
    auto w = rig.make("sel2", /*withStore=*/false);
    // With no store folder the client keeps the account below its own home, so the pairing script
    // has to be put there and not in the rig's store.
    std::string home = procDir() + "/home/accounts/sel2";
    size_t from = argvLog().size();
    ASSERT_FALSE(rig.hub.Add(w));
    EXPECT_EQ(w->Status(), "not linked");
    std::error_code ec;
    // Creating the account's folder beforehand makes the registration find an existing account,
    // the case that Link must accept.
    std::filesystem::create_directories(home, ec);
    ASSERT_FALSE(env()->WriteFile(home + "/pair.json", R"({"codes":["2@one"],"result":"fail","error":"no phone"})"));
    ASSERT_FALSE(w->Link());  // "already exists" is no failure
    ASSERT_TRUE(eventually([&] { return w->Status() == "link did not finish; try again"; })) << w->Status();
    auto lines = argvLog();
    bool registered = false, paired = false;
    for (size_t i = from; i < lines.size(); i++) {
      if (!has(lines[i], "sel2")) continue;
      EXPECT_FALSE(has(lines[i], "--store"));
      // Registration is the one command without a selector, since it creates the account that the
      // selector would name. The other lines for this account must lead with --account and its
      // name.
      if (lines[i][0] == "accounts") {
        registered = true;
        EXPECT_EQ(lines[i], (std::vector<std::string>{"accounts", "add", "sel2", "--no-auth"}));
      } else {
        EXPECT_EQ(lines[i][0], "--account");
        EXPECT_EQ(lines[i][1], "sel2");
        paired = paired || (has(lines[i], "auth") && has(lines[i], "--qr-format"));
      }
    }
    EXPECT_TRUE(registered);
    EXPECT_TRUE(paired);
  }
}

TEST(WacliSelector, RegistrationFailureIsReportedAndLinkCanBeTriedAgain) {
  Rig rig;
  auto w = rig.make("reg1", /*withStore=*/false);
  ASSERT_FALSE(rig.hub.Add(w));
  EXPECT_EQ(w->Status(), "not linked");
  // A home the client cannot create makes the registration fail.
  ASSERT_FALSE(env()->WriteFile(rig.dir.str("blocker"), "x"));
  // "blocker" is a plain file, so no directory can be made beneath it. The client process inherits
  // this variable; it is put back right after the call, before any assertion, so that the second
  // Link and later tests get the working home.
  setenv("WACLI_HOME", rig.dir.str("blocker/home").c_str(), 1);
  // Registration runs inside Link itself, so its failure is returned directly and does not have to
  // be read from the status later.
  base::Error e = w->Link();
  setenv("WACLI_HOME", (procDir() + "/home").c_str(), 1);
  EXPECT_THAT(e.message(), StartsWith("wacli accounts add: wacli: add account: "));
  EXPECT_EQ(w->Status(), "not linked");
  // The pairing was given up, so the next Link registers and pairs.
  ASSERT_FALSE(w->Link());
  EXPECT_TRUE(eventually([&] { return !w->QR().empty(); })) << w->Status();
  EXPECT_EQ(w->Status(), shop::channels::kWacliScan);
}

TEST(WacliPairing, LinkBeforeStartFailsAndDoesNotBlockLaterLinks) {
  Rig rig;
  auto w = rig.make();
  // While a pairing is under way, Link succeeds and does nothing. If this refused call left the
  // channel marked as pairing, the Link after Add would be swallowed that way and no code would
  // ever appear.
  EXPECT_EQ(w->Link().message(), "not started");
  rig.write("pair.json", R"({"codes":["2@only"],"result":"wait"})");
  ASSERT_FALSE(rig.hub.Add(w));
  ASSERT_FALSE(w->Link());
  EXPECT_TRUE(eventually([&] { return w->QR() == "2@only"; })) << w->Status();
}

TEST(WacliPairing, FromCodeToLinkedStartsTheFollowerAndASecondLinkDoesNothing) {
  Rig rig;
  // The "wait" result keeps the pairing process alive after its code until the scan file appears,
  // which gives the test time to look at the state in between.
  rig.write("pair.json", R"({"codes":["2@first"],"result":"wait","exit_after_ms":0})");
  auto w = rig.make();
  ASSERT_FALSE(rig.hub.Add(w));
  EXPECT_EQ(w->Status(), "not linked");
  EXPECT_EQ(rig.followerPid(), 0);
  // Taken once Add has returned, so the checks made at the start lie before it and the first line
  // from here on is the pairing command.
  size_t from = argvLog().size();
  ASSERT_FALSE(w->Link());
  ASSERT_TRUE(eventually([&] { return w->QR() == "2@first"; })) << w->Status();
  EXPECT_EQ(w->Status(), shop::channels::kWacliScan);
  EXPECT_FALSE(w->Link());  // still pairing: nothing more
  int pairings = 0;
  // `has` yields a bool, so the sum counts the pairing processes launched; the second Link must
  // not have added one.
  for (size_t i = from; i < argvLog().size(); i++) pairings += has(argvLog()[i], "--qr-format");
  EXPECT_EQ(pairings, 1);
  EXPECT_EQ(argvLog()[from],
            (std::vector<std::string>{"--store", rig.store, "auth", "--qr-format", "text", "--events", "--idle-exit",
                                      "10s", "--history-days", "1", "--history-max-per-chat", "1"}));

  rig.write("scan", "");  // the owner scans the code
  ASSERT_TRUE(eventually([&] { return rig.followerPid() != 0 && w->Status() == "connected"; })) << w->Status();
  EXPECT_EQ(w->QR(), "");
  // The follower's line carries the receiver's address and secret.
  std::vector<std::string> follower;
  // Keeps the last matching line, that is, the most recent follower started on this store.
  for (const auto& l : argvLog()) {
    if (has(l, "sync") && has(l, rig.store)) follower = l;
  }
  EXPECT_EQ(follower, (std::vector<std::string>{"--store", rig.store, "sync", "--follow", "--webhook",
                                                shop::channels::waHook().url("shop1"), "--webhook-allow-private",
                                                "--webhook-secret", shop::channels::waHook().secretText(),
                                                "--webhook-events", "message", "--download-media", "--events"}));
  std::string secret = shop::channels::waHook().secretText();
  // The secret is 48 lowercase hexadecimal digits, which stands for 24 bytes.
  EXPECT_EQ(secret.size(), 48u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(WacliPairing, ErrorEventShowsAndAFailedExitLeavesNoFollower) {
  Rig rig;
  rig.write("pair.json", R"({"codes":["2@x"],"result":"wait","error_event":"phone said no"})");
  auto w = rig.make();
  ASSERT_FALSE(rig.hub.Add(w));
  ASSERT_FALSE(w->Link());
  ASSERT_TRUE(eventually([&] { return w->Status() == "link failed: phone said no"; })) << w->Status();
  EXPECT_EQ(w->QR(), "");  // every status but the scan one clears the code

  // Both channels use the same account and store, so the first one's pairing process must be gone
  // before its script is replaced and the second one starts.
  rig.hub.Remove("whatsapp", "shop1");
  ASSERT_TRUE(w->WaitStopped(5s));

  rig.write("pair.json", R"({"codes":["2@x"],"interval_ms":0,"result":"fail","error":"gone"})");
  auto w2 = rig.make();
  ASSERT_FALSE(rig.hub.Add(w2));
  ASSERT_FALSE(w2->Link());
  // Nothing has removed this channel. It counts as stopped because the failed pairing was its only
  // task and no follower came after it, so the status can then be read without polling.
  ASSERT_TRUE(w2->WaitStopped(5s));  // the pairing reader has ended
  EXPECT_EQ(w2->Status(), "link did not finish; try again");
  EXPECT_EQ(w2->QR(), "");
  EXPECT_EQ(rig.followerPid(), 0);
}

TEST(WacliPairing, LinkingALinkedAccountStopsItsFollowerUntilThePairingSucceeds) {
  Rig rig;
  rig.link();
  rig.write("pair.json", R"({"codes":["2@again"],"result":"wait","exit_after_ms":0})");
  auto w = rig.make();
  ASSERT_FALSE(rig.hub.Add(w));
  ASSERT_TRUE(eventually([&] { return rig.followerPid() != 0; }));
  // Remembered so that the end of the test can tell a newly started follower from the old one
  // having survived.
  pid_t before = rig.followerPid();
  ASSERT_FALSE(w->Link());
  ASSERT_TRUE(eventually([&] { return !alive(before); }));
  ASSERT_TRUE(eventually([&] { return w->QR() == "2@again"; })) << w->Status();
  EXPECT_EQ(rig.followerPid(), 0);  // the pairing process holds the store now
  rig.write("scan", "");
  ASSERT_TRUE(eventually([&] { return rig.followerPid() != 0 && w->Status() == "connected"; })) << w->Status();
  EXPECT_NE(rig.followerPid(), before);
}

TEST(WacliPairing, FinishingStatusComesOnlyWhenCodesStopComing) {
  Rig rig;
  // Codes 300 ms apart, quiet time 500 ms: a timer that were not replaced
  // would fire between the codes.
  rig.write("pair.json", R"({"codes":["2@a","2@b","2@c"],"interval_ms":300,"result":"wait"})");
  auto w = rig.make();
  // The codes come at about 0, 300 and 600 ms. A timer left over from the first would fire at 500,
  // before the third code; one restarted by each code fires at about 1100.
  w->finishAfter = 500ms;
  ASSERT_FALSE(rig.hub.Add(w));
  ASSERT_FALSE(w->Link());
  std::vector<std::string> statuses;
  // Records each change of status seen while polling, so a finishing status that showed up briefly
  // between two codes would be noticed too.
  auto track = [&] {
    std::string s = w->Status();
    if (statuses.empty() || statuses.back() != s) statuses.push_back(s);
  };
  ASSERT_TRUE(eventually([&] { track(); return w->QR() == "2@c"; }));
  auto third = std::chrono::steady_clock::now();
  for (const std::string& s : statuses) EXPECT_NE(s, shop::channels::kWacliFinishing);
  EXPECT_EQ(w->Status(), shop::channels::kWacliScan);
  ASSERT_TRUE(eventually([&] { return w->Status() == shop::channels::kWacliFinishing; }));
  // The clock is read when polling notices the third code, which can be a little after the quiet
  // time began. The measured gap may thus fall short of 500 ms, and 400 allows for that.
  EXPECT_GE(std::chrono::steady_clock::now() - third, 400ms);
  EXPECT_EQ(w->QR(), "");
}

TEST_F(WacliTest, HeldLockShowsBusyUntilTheOtherProgramLetsGo) {
  // The store is linked by hand instead of through StartLinked, because the other program has to
  // hold the lock before the channel is added.
  rig.link();
  // Another program follows the same number.
  base::ProcessOptions o;
  o.Argv = {wacliBin(), "--store", rig.store, "sync", "--follow"};
  auto other = base::Process::Start(o);
  ASSERT_TRUE(other.ok());
  // Without this wait the channel could take the lock first and never show the busy status.
  ASSERT_TRUE(eventually([&] { return rig.lockPid() == (*other)->Pid(); }));
  w = rig.make();
  ASSERT_FALSE(rig.hub.Add(w));
  ASSERT_TRUE(eventually([&] { return w->Status() == shop::channels::kWacliBusy; })) << w->Status();
  (*other)->Kill();
  (void)(*other)->Wait();
  // No second Add or Link is made: the channel keeps trying by itself and connects once the lock
  // is free.
  ASSERT_TRUE(eventually([&] { return w->Status() == "connected" && rig.followerPid() != 0; })) << w->Status();
}

TEST_F(WacliTest, FollowerThatEndsIsStartedAgainAndErrorEventsShow) {
  // Shortens the real pause before a restart but still leaves polling time to see the disconnected
  // status. The status text says 10 seconds whatever this value is.
  StartLinked([](shop::channels::Wacli& c) { c.reconnect = 400ms; });
  pid_t first = rig.followerPid();
  rig.drop("01.json", Json{{"_event", {{"event", "error"}, {"data", {{"message", "stream replaced"}}}}}});
  ASSERT_TRUE(eventually([&] { return w->Status() == "wacli: stream replaced"; })) << w->Status();
  // An error event without a message is shown as "<nil>", the same word that stands for a clean
  // exit with status 0 further down.
  rig.drop("02.json", Json{{"_event", {{"event", "error"}, {"data", Json::object()}}}});
  ASSERT_TRUE(eventually([&] { return w->Status() == "wacli: <nil>"; })) << w->Status();
  rig.drop("03.json", Json{{"_exit", 0}});
  ASSERT_TRUE(eventually([&] { return w->Status() == "disconnected (<nil>); reconnecting in 10 seconds"; }))
      << w->Status();
  // Comparing with the earlier process id makes sure that this is a new follower and not the old
  // one still being reported.
  ASSERT_TRUE(eventually([&] { return rig.followerPid() != 0 && rig.followerPid() != first; }));
  EXPECT_EQ(w->Status(), "connected");
  pid_t second = rig.followerPid();
  rig.drop("04.json", Json{{"_exit", 3}});
  ASSERT_TRUE(eventually([&] { return w->Status() == "disconnected (exit status 3); reconnecting in 10 seconds"; }))
      << w->Status();
  ASSERT_TRUE(eventually([&] { return rig.followerPid() != 0 && rig.followerPid() != second; }));
}

TEST(WacliFollower, ClientThatCannotBeStartedIsRetried) {
  Rig rig;
  // A copy of the client that goes away once the pairing process runs.
  std::string bin = rig.dir.str("wacli-copy");
  std::filesystem::copy_file(wacliBin(), bin);
  ::chmod(bin.c_str(), 0755);
  rig.write("pair.json", R"({"codes":["2@q"],"result":"wait","exit_after_ms":0})");
  auto w = rig.make();
  // Set before Add, so that the checks, the pairing and the follower all use the copy, and
  // deleting it leaves the shared client untouched.
  w->Bin = bin;
  ASSERT_FALSE(rig.hub.Add(w));
  ASSERT_FALSE(w->Link());
  ASSERT_TRUE(eventually([&] { return w->QR() == "2@q"; }));
  // A running process survives the removal of its executable, so the pairing can still finish.
  // Only the next launch, that of the follower, fails.
  ASSERT_EQ(::unlink(bin.c_str()), 0);
  rig.write("scan", "");
  ASSERT_TRUE(eventually([&] { return base::Contains(w->Status(), "could not start wacli: "); })) << w->Status();
  EXPECT_THAT(w->Status(), StartsWith("could not start wacli: "));
  EXPECT_THAT(w->Status(), HasSubstr("no such file or directory"));
  // Retried: the client coming back gets the follower going.
  std::filesystem::copy_file(wacliBin(), bin);
  ::chmod(bin.c_str(), 0755);
  ASSERT_TRUE(eventually([&] { return w->Status() == "connected" && rig.followerPid() != 0; })) << w->Status();
}

TEST_F(WacliTest, RemovingTheChannelEndsItsFollowerAndPairingProcesses) {
  StartLinked();
  pid_t follower = rig.followerPid();
  rig.hub.Remove("whatsapp", "shop1");
  ASSERT_TRUE(w->WaitStopped(5s));
  EXPECT_FALSE(alive(follower));
  // Signal 0 delivers nothing and only tests whether the process exists. An ended child that
  // nobody has waited for would still be found, so -1 shows that it was reaped as well.
  EXPECT_EQ(::kill(follower, 0), -1);

  // A pairing process ends the same way.
  rig.write("pair.json", R"({"codes":["2@p"],"result":"wait"})");
  auto w2 = rig.make("shop2");
  ASSERT_FALSE(rig.hub.Add(w2));
  ASSERT_FALSE(w2->Link());
  ASSERT_TRUE(eventually([&] { return w2->QR() == "2@p"; }));
  // The pairing process holds the store's lock while it waits for the scan, so the lock tells its
  // process id.
  pid_t pairing = rig.lockPid();
  ASSERT_TRUE(alive(pairing));
  rig.hub.Remove("whatsapp", "shop2");
  ASSERT_TRUE(w2->WaitStopped(5s));
  EXPECT_EQ(::kill(pairing, 0), -1);
  EXPECT_EQ(w2->Status(), "link did not finish; try again");
}

TEST_F(WacliTest, RemovedChannelLeavesNoThreadAndIsFreed) {
  // Their tasks end with the channels' contexts; the last one to let go of
  // a channel frees it, and none of its threads is left.
  StartLinked();
  EXPECT_GE(testing_threads::threadsNamed("vd-whatsapp"), 1);  // the follower
  // Observes the channel without keeping it alive.
  std::weak_ptr<shop::channels::Wacli> weak = w;
  // The rig and the test give up their references before the removal, so that only the hub and the
  // channel's own tasks can still hold the object. Any reference kept here would stop `weak` from
  // expiring.
  rig.made.clear();
  w.reset();
  rig.hub.Remove("whatsapp", "shop1");
  EXPECT_TRUE(testing_threads::waitThreadsNamed("vd-whatsapp", 0));
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));

  // A pairing reader the same way.
  rig.write("pair.json", R"({"codes":["2@p"],"result":"wait"})");
  auto w2 = rig.make("shop2");
  ASSERT_FALSE(rig.hub.Add(w2));
  ASSERT_FALSE(w2->Link());
  ASSERT_TRUE(eventually([&] { return w2->QR() == "2@p"; }));
  // The count was just seen to fall to 0, so a thread found now belongs to the second channel.
  EXPECT_GE(testing_threads::threadsNamed("vd-whatsapp"), 1);
  weak = w2;
  rig.made.clear();
  w2.reset();
  rig.hub.Remove("whatsapp", "shop2");
  EXPECT_TRUE(testing_threads::waitThreadsNamed("vd-whatsapp", 0));
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

// The store really is linked each time, so "not linked" can only come from the failed check. Add
// still succeeds: an unusable answer leaves the channel registered and ready for a new pairing,
// not refused.
TEST(WacliStart, HungOrUnreadableLinkedCheckCountsAsNotLinked) {
  struct Case {
    const char* script;
    const char* why;
  } cases[] = {
      {R"({"delay_ms":20000})", "hangs"},
      {R"({"output":"not json"})", "not JSON"},
      {R"({"output":"{\"data\":{\"Authenticated\":\"yes\"}}"})", "wrong type"},
      {R"({"output":"{\"data\":[true]}"})", "data not an object"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.link();
    rig.write("checks.json", c.script);
    auto w = rig.make();
    w->linkedTimeout = 300ms;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(rig.hub.Add(w)) << c.why;
    // Add waits for the check, so its duration shows that the 300 ms limit cut off the scripted
    // 20000 ms.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.why;
    EXPECT_EQ(w->Status(), "not linked") << c.why;
    EXPECT_EQ(rig.followerPid(), 0) << c.why;
  }
}

// Only the member's name is matched loosely. Its value must be a JSON true, as the "yes" case in
// the test above is refused.
TEST(WacliStart, LinkedCheckMatchesTheMemberNameInAnyCase) {
  Rig rig;
  rig.link();
  rig.write("checks.json", R"({"output":"{\"data\":{\"AUTHENTICATED\":true}}"})");
  auto w = rig.make();
  ASSERT_FALSE(rig.hub.Add(w));
  // The lock check reads the same script, finds no lock, and the follower starts.
  EXPECT_TRUE(eventually([&] { return w->Status() == "connected"; })) << w->Status();
}

TEST(NewWacli, BuildsFromSettingsAndTheStoreRoot) {
  vendara_test::TempDir dir;
  setenv("VENDARA_BIN_DIR", dir.str("bin").c_str(), 1);
  auto s = shop::OpenTestStore(dir.str("vendara.db"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  std::shared_ptr<shop::Store> store = *s;

  // The store root is shared by the whole process, so the test sets it before each group of checks
  // and resets it at the end.
  shop::app::setWaStoreRoot("");
  auto w = shop::app::newWacli(store, "shop1");
  EXPECT_EQ(w->Acct, "shop1");
  EXPECT_EQ(w->Store, "");
  EXPECT_EQ(w->Bin, dir.str("bin") + "/wacli");
  EXPECT_EQ(w->Status(), "not linked");

  shop::app::setWaStoreRoot(dir.str("wacli"));
  ASSERT_FALSE(store->Set("wacli_bin", "wacli.exe"));
  w = shop::app::newWacli(store, "shop2");
  // Each account gets its own folder below the root, named after the account, so two accounts do
  // not share a store.
  EXPECT_EQ(w->Store, dir.str("wacli") + "/shop2");
  // The bare name "wacli.exe" does not replace the client from the program's own folder, whereas
  // the absolute path set below is taken as it stands.
  EXPECT_EQ(w->Bin, dir.str("bin") + "/wacli");

  ASSERT_FALSE(store->Set("wacli_bin", "/opt/other/wacli"));
  // The setting is read on each build, so a changed path applies to the next channel built from
  // the same store.
  EXPECT_EQ(shop::app::newWacli(store, "shop3")->Bin, "/opt/other/wacli");
  shop::app::setWaStoreRoot("");
  unsetenv("VENDARA_BIN_DIR");
  // The builder the program carries is this one.
  EXPECT_TRUE(static_cast<bool>(shop::app::builtChannels().whatsapp));
}

}  // namespace
