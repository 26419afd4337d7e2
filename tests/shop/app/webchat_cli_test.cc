// The web chat command-line tools: durations and flag parsing, webuser and
// user on a real database file, say against a listener on 127.0.0.1 that
// speaks the web chat's JSON routes (with a test clock, so time-outs run at
// once), and the real program for exit codes and the block list.
#include "shop/app/webchat_cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/http/http_server.h"
#include "base/os/process.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "shop/app/serve.h"
#include "shop/channels/webchat_store.h"
#include "shop/bot/bot.h"
#include "shop/store/db.h"
#include "tests/common/vendara_proc.h"
#include "tests/shop/store/store_peer.h"
#include "tests/shop/store/test_store.h"

namespace shop::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;

// Each accepted row makes a round trip: text to nanoseconds, then nanoseconds back to text. The
// printed form is normalised and need not equal the input: "2m" prints as "2m0s" and ".5m" as
// "30s".
TEST(Durations, ParseAndFormatLikeGo) {
  // The lowest int64 marks a refused row. Zero could not do that job, because "0" is a valid
  // duration in the first row.
  constexpr int64_t kRefused = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* text;
    int64_t ns;           // kRefused: not a duration
    const char* printed;  // how formatDuration writes the value
  };
  // As a worked row, "1h2m3.25s" is 3600 + 120 + 3.25 = 3723.25 seconds. The last row is well
  // formed, but its hours do not fit in int64 nanoseconds. "\xc2\xb5" is the UTF-8 micro sign; the
  // "s" after it is no hex digit, so the escape ends where it should.
  const Case cases[] = {
      {"0", 0, "0s"},
      {"3s", 3'000'000'000, "3s"},
      {"500ms", 500'000'000, "500ms"},
      {"1.5s", 1'500'000'000, "1.5s"},
      {"2m", 120'000'000'000, "2m0s"},
      {"1m", 60'000'000'000, "1m0s"},
      {"1h2m3.25s", 3'723'250'000'000, "1h2m3.25s"},
      {"250us", 250'000, "250\xc2\xb5s"},
      {"7ns", 7, "7ns"},
      {"1.000001ms", 1'000'001, "1.000001ms"},
      {"-2s", -2'000'000'000, "-2s"},
      {".5m", 30'000'000'000, "30s"},
      {"", kRefused, ""},
      {"5", kRefused, ""},
      {"5x", kRefused, ""},
      {"s", kRefused, ""},
      {"1..5s", kRefused, ""},
      {"abc", kRefused, ""},
      {"99999999999h", kRefused, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<nanoseconds> d = parseDuration(c.text);
    // A refused row stops here, since there is no value to read or print below.
    if (c.ns == kRefused) {
      EXPECT_FALSE(d.ok());
      continue;
    }
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(d->count(), c.ns);
    EXPECT_EQ(formatDuration(*d), c.printed);
  }
  // The messages quote the whole input, and the second also quotes the unit, so a user can tell a
  // missing unit from an unknown one.
  EXPECT_EQ(parseDuration("5").error().message(), "time: missing unit in duration \"5\"");
  EXPECT_EQ(parseDuration("5x").error().message(), "time: unknown unit \"x\" in duration \"5x\"");
}

TEST(Flags, WordsAndFlagsMixInAnyOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> words;
    std::string db, display;
  };
  // One and two dashes are equal, and a value may follow "=" or be the next argument. "--" itself
  // is dropped from the words, while "-ann" after it survives as a word instead of being looked up
  // as a flag.
  const Case cases[] = {
      {"flags first", {"--name", "Ann", "add", "ann", "pw"}, {"add", "ann", "pw"}, "vendara.db", "Ann"},
      {"flag between words", {"add", "-name=Ann", "ann", "pw"}, {"add", "ann", "pw"}, "vendara.db", "Ann"},
      {"flags last", {"add", "ann", "pw", "--db", "x.db", "--name", "A B"}, {"add", "ann", "pw"}, "x.db", "A B"},
      {"double dash makes the next word plain", {"add", "--", "-ann", "pw"}, {"add", "-ann", "pw"}, "vendara.db", ""},
      {"a lone dash is a word", {"list", "-"}, {"list", "-"}, "vendara.db", ""},
      {"a value may begin with a dash", {"--name", "-x-", "list"}, {"list"}, "vendara.db", "-x-"},
      {"nothing", {}, {}, "vendara.db", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag set and its targets are made anew for each row, so a value set by one row cannot
    // hide a missing default in the next.
    std::ostringstream err;
    FlagSet fs("webuser", err);
    std::string db, name;
    fs.String("db", &db, "vendara.db", "SQLite database file");
    fs.String("name", &name, "", "display name (add)");
    // The result holds only the plain words, in their order; flag values arrive through the
    // pointers registered above.
    auto words = parseAny(fs, c.args);
    ASSERT_TRUE(words.ok()) << words.error().message();
    EXPECT_EQ(*words, c.words);
    EXPECT_EQ(db, c.db);
    EXPECT_EQ(name, c.display);
    EXPECT_EQ(err.str(), "");
  }
}

// Asking for help gives 0 and a bad flag gives 2. Both print the usage on the error stream and
// leave the output stream empty, so a script reading the output never gets usage text.
TEST(Flags, BadFlagsAndHelpCarryTheirExitCodes) {
  // The flags come in alphabetical order. A string default is quoted and a duration default is
  // not; flags with an empty default show none.
  const std::string sayUsage =
      "Usage of say:\n"
      "  -location string\n    \tsend a location instead of text: lat,lng\n"
      "  -password string\n    \tweb chat password\n"
      "  -quiet duration\n    \tstop after this long without a new reply (default 3s)\n"
      "  -timeout duration\n    \tgive up after this long (default 1m0s)\n"
      "  -url string\n    \tVendara AI address (default \"http://127.0.0.1:2007\")\n"
      "  -user string\n    \tweb chat username\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // "-5" after a plain word is still taken as a flag, so message text that starts with a dash
  // needs "--" before it. Errors name the flag with one dash even when two were typed, except for
  // the syntax error, which repeats the argument as given.
  const Case cases[] = {
      {{"-h"}, 0, sayUsage},
      {{"hi", "--help"}, 0, sayUsage},
      {{"--user", "ann", "hi", "-5"}, 2, "flag provided but not defined: -5\n" + sayUsage},
      {{"--quiet", "soon", "hi"}, 2, "invalid value \"soon\" for flag -quiet: parse error\n" + sayUsage},
      {{"hi", "--user"}, 2, "flag needs an argument: -user\n" + sayUsage},
      {{"---user", "x"}, 2, "bad flag syntax: ---user\n" + sayUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::ostringstream out, err;
    std::optional<int> code = runCLI("say", c.args, out, err);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, c.code);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(out.str(), "");
  }
  std::ostringstream out, err;
  // An empty optional means "not handled", which differs from every exit code. A caller can try
  // its other commands then, because nothing was printed.
  EXPECT_FALSE(runCLI("serve", {"--db", "x"}, out, err).has_value()) << "other words are not ours";
  EXPECT_EQ(out.str() + err.str(), "");
}

// ---- webuser and user on a database file ----

struct CLIRun {
  // -1 is the mark for a word that runCLI did not handle, so such a result fails a check for 0 or
  // 1.
  int code = -1;
  std::string out, err;
};

// Each test gets its own folder and database file, so rows left by one test never reach another.
class DbTools : public ::testing::Test {
 protected:
  // The database flag goes after the test's own arguments, which works because flags may follow
  // words. Arguments must not end in a flag that still needs its value: it would take "--db" as
  // that value.
  CLIRun run(const std::string& word, std::vector<std::string> args) {
    args.push_back("--db");
    args.push_back(db_);
    std::ostringstream out, err;
    CLIRun r;
    r.code = runCLI(word, args, out, err).value_or(-1);
    r.out = out.str();
    r.err = err.str();
    return r;
  }
  // Opens the file the commands write to, so a test can check the stored rows and not just the
  // printed text. On failure it records the error and returns null.
  std::shared_ptr<Store> store() {
    auto s = OpenTestStore(db_);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : nullptr;
  }

  // dir_ must stay declared before db_, whose initialiser calls it; members are initialised in
  // declaration order.
  vendara_test::TempDir dir_;
  std::string db_ = dir_.str("vendara.db");
};

TEST_F(DbTools, WebuserAddListDelete) {
  CLIRun add = run("webuser", {"add", " ann ", "pw", "--name", "Ann A"});
  EXPECT_EQ(add.code, 0) << add.err;
  // The confirmation repeats the argument with its spaces, while the list below shows the stored
  // name as "ann" without them.
  EXPECT_EQ(add.out, "added  ann \n") << "the name as typed";
  // An empty display name is accepted; the list then shows the username in its place, as the "bob"
  // line further down proves.
  EXPECT_EQ(run("webuser", {"--name=", "add", "bob", "pw"}).code, 0);

  auto users = channels::WebUsers(*store());
  ASSERT_TRUE(users.ok());
  ASSERT_EQ(users->size(), 2u);
  CLIRun list = run("webuser", {"list", "ignored", "words"});
  EXPECT_EQ(list.code, 0) << list.err;
  // The expected text is built from the stored rows because the creation time is not known in
  // advance. The two substring checks after it pin the names independently of that loop.
  std::string want;
  for (const WebUser& u : *users) {
    want += std::to_string(u.ID) + "\t" + u.Username + "\t" + u.DisplayName + "\t" + u.Created + "\n";
  }
  EXPECT_EQ(list.out, want);
  EXPECT_THAT(list.out, HasSubstr("\tann\tAnn A\t"));
  EXPECT_THAT(list.out, HasSubstr("\tbob\tbob\t"));

  // Delete takes either the number or the username, and the confirmation echoes whichever was
  // given.
  CLIRun del = run("webuser", {"delete", std::to_string((*users)[0].ID)});
  EXPECT_EQ(del.code, 0) << del.err;
  EXPECT_EQ(del.out, "deleted " + std::to_string((*users)[0].ID) + "\n");
  EXPECT_EQ(run("webuser", {"delete", "bob"}).out, "deleted bob\n");
  EXPECT_EQ(run("webuser", {"list"}).out, "");
}

// Ordinary failures give exit code 1, unlike the 2 for a bad flag. The one account added first is
// what the duplicate row collides with.
TEST_F(DbTools, WebuserAndUserFailures) {
  ASSERT_EQ(run("webuser", {"add", "ann", "pw"}).code, 0);
  // With no words at all the usage line ends in the --db hint; with wrong words it does not. The
  // two texts must stay separate.
  const std::string longUsage =
      "usage: vendara webuser add <username> <password> [--name ..] | list | delete <username> [--db vendara.db]";
  const std::string shortUsage = "usage: vendara webuser add <username> <password> [--name ..] | list | delete <username>";
  const std::string userUsage = "usage: vendara user block|unblock <id or phone> | list [--db vendara.db]";
  struct Case {
    std::string word;
    std::vector<std::string> args;
    std::string err;  // after "vendara <word>: "
  };
  // 73 characters is one byte past bcrypt's limit of 72, so the password is refused rather than
  // cut. The row with "no way" fails on the space in the username.
  const Case cases[] = {
      {"webuser", {}, longUsage},
      {"webuser", {"add", "ann"}, shortUsage},
      {"webuser", {"add", "a", "b", "c"}, shortUsage},
      {"webuser", {"delete"}, shortUsage},
      {"webuser", {"remove", "ann"}, shortUsage},
      {"webuser", {"add", "ann", "pw2"}, "username ann already exists"},
      {"webuser", {"add", "zed", ""}, "password is empty"},
      {"webuser", {"add", "zed", std::string(73, 'x')}, "bcrypt: password length exceeds 72 bytes"},
      {"webuser", {"add", "no way", "pw"}, "username: letters, digits, dot, dash or underscore, up to 40"},
      {"webuser", {"delete", "nobody"}, "no web user nobody"},
      {"user", {}, userUsage},
      {"user", {"list", "more"}, userUsage},
      {"user", {"block"}, userUsage},
      {"user", {"ban", "+316"}, userUsage},
      {"user", {"block", "+31699999999"}, "no customer +31699999999"},
      {"user", {"unblock", "77"}, "no customer 77"},
  };
  // All rows share one database, so a failing command that left something behind would show up in
  // the count after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word + " " + ::testing::PrintToString(c.args));
    CLIRun r = run(c.word, c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "vendara " + c.word + ": " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  auto users = channels::WebUsers(*store());
  ASSERT_TRUE(users.ok());
  EXPECT_EQ(users->size(), 1u) << "no failure added or removed anybody";
}

TEST_F(DbTools, DatabaseThatCannotOpenIsTheError) {
  // The loop variable is a std::string so that the "+" below joins strings; the list itself holds
  // plain character pointers.
  for (const std::string word : {"user", "webuser"}) {
    std::ostringstream out, err;
    // A folder where the database file should be.
    std::optional<int> code = runCLI(word, {"list", "--db", dir_.str()}, out, err);
    EXPECT_EQ(code, 1);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    // The rest of the message comes from the database layer and is left open.
    EXPECT_EQ(err.str().rfind("vendara " + word + ": ", 0), 0u) << err.str();
  }
  // user opens the database before it looks at the words.
  std::ostringstream out, err;
  // "nonsense" would earn a usage error if the words were checked first. Getting another error
  // proves that the open comes before them.
  EXPECT_EQ(runCLI("user", {"nonsense", "--db", dir_.str()}, out, err), 1);
  EXPECT_THAT(err.str(), ::testing::Not(HasSubstr("usage:")));
}

TEST_F(DbTools, UserBlockUnblockList) {
  // This store stays open while the commands open the same file for themselves, so the checks at
  // the end also show that it sees their changes.
  auto s = store();
  auto a = s->Customer("+31600000001", "Ravi", "31600000001@s.whatsapp.net");
  ASSERT_TRUE(a.ok());
  s->SetCustomerChannel(a->ID, "whatsapp", "main");
  auto b = s->Customer("tg:42", "", "42");
  ASSERT_TRUE(b.ok());
  s->SetCustomerChannel(b->ID, "telegram", "bot");
  // The cart is turned into a paid order by direct SQL, which gives the first customer the "1
  // orders" in the list. The second customer has no cart and shows 0.
  auto cart = s->EnsureCart(a->ID);
  ASSERT_TRUE(cart.ok() && cart->has_value());
  ASSERT_TRUE(shop::StorePeer::DB(*s).Exec("UPDATE orders SET status='paid' WHERE id=?", (*cart)->ID).ok());

  EXPECT_EQ(run("user", {"block", "tg:42"}).out, "blocked tg:42\n");
  EXPECT_EQ(run("user", {"block", "tg:42"}).code, 0) << "blocking twice succeeds";
  // Unblocking someone who was never blocked succeeds too. The key may be the customer number, and
  // it is echoed as typed.
  EXPECT_EQ(run("user", {"unblock", std::to_string(a->ID)}).out, "unblocked " + std::to_string(a->ID) + "\n");
  CLIRun list = run("user", {"list"});
  EXPECT_EQ(list.code, 0) << list.err;
  // The customer created second is listed first. Empty columns keep their tabs: "tg:42" has no
  // name, and the line of an unblocked customer ends in a tab before the newline.
  EXPECT_EQ(list.out, std::to_string(b->ID) + "\ttg:42\t\ttelegram\t0 orders\tblocked\n" + std::to_string(a->ID) +
                          "\t+31600000001\tRavi\twhatsapp\t1 orders\t\n");
  EXPECT_TRUE(s->isBlocked("tg:42"));
  EXPECT_FALSE(s->isBlocked("+31600000001"));
}

// ---- say against a listener that speaks the web chat routes ----

// A test clock: time moves only when say sleeps.
struct testClock {
  // Atomic because say advances the value on the test's thread while the listener's handlers read
  // it. It starts at one second, which leaves -1 free to mean "nothing sent" in the shop.
  std::atomic<int64_t> ns{1'000'000'000};
  // Both functions hold a pointer to this object, so it must outlive the clock it hands out.
  // Sleeping returns at once and only adds to the time.
  SayClock clock() {
    return SayClock{[this] { return std::chrono::steady_clock::time_point(nanoseconds(ns.load())); },
                    [this](nanoseconds d) { ns += d.count(); }};
  }
};

// One reply the shop makes visible some time after the send.
struct scripted {
  milliseconds after;        // after the send, on the test clock
  base::Json message;        // the message object
};

// The shop side: log-in with one test customer, a message history, and
// replies that appear on the test clock.
class fakeShop {
 public:
  // Routes are registered first and the server starts last, as requests may arrive as soon as it
  // listens. Port 0 lets the system choose a free port, which then goes into url.
  explicit fakeShop(testClock& clock) : clock_(clock) {
    // A lambda because ASSERT macros need a function that returns void. Handle returns an error,
    // which tests false on success.
    auto h = [this](const char* pattern, base::Handler fn) { ASSERT_FALSE(router_.Handle(pattern, std::move(fn))); };
    h("POST /webchat/login", [this](base::Request& r, base::Response& w) {
      // Requests are noted before they are judged, so a refused log-in counts as well.
      note(r);
      auto j = r.JsonBody();
      if (j.ok() && base::GetString(*j, "username") == "ann" && base::GetString(*j, "password") == "pw") {
        base::Cookie c;
        c.Name = "vendara_webchat";
        c.Value = "tok";
        c.Path = "/webchat";
        c.HttpOnly = true;
        w.SetCookie(c);
        w.Json(200, base::Json{{"ok", true}, {"username", "ann"}, {"display_name", "Ann"}});
        return;
      }
      w.Json(401, base::Json{{"error", "wrong username or password"}});
    });
    h("GET /webchat/messages", [this](base::Request& r, base::Response& w) {
      note(r);
      // This is the cookie that the log-in sets; a client that does not carry it over gets 401 and
      // no messages.
      if (r.CookieValue("vendara_webchat") != "tok") {
        w.Json(401, base::Json{{"error", "log in first"}});
        return;
      }
      // The text is sent raw, so a test can give an answer with the wrong shape. The check comes
      // after the cookie, so the log-in must have worked first.
      if (!badAnswer.empty()) {
        w.Bytes(200, "application/json", badAnswer);
        return;
      }
      // atoll gives 0 for empty text, and then every message with an id above 0 qualifies.
      int64_t after = std::atoll(r.Query("after").c_str());
      base::Json list = base::Json::array();
      std::lock_guard<std::mutex> l(mu_);
      for (const base::Json& m : history) {
        if (m["id"].get<int64_t>() > after) list.push_back(m);
      }
      // Replies stay hidden until something was sent, so the read of the history before the send
      // cannot pick them up.
      if (sentAt_ >= 0) {
        for (const scripted& s : replies) {
          // With a send at 1000 ms and a delay of 500 ms, a poll at 1250 ms does not see the reply
          // and one at 1500 ms does. The id test then keeps it out of polls that already passed
          // it.
          if (clock_.ns.load() - sentAt_ >= nanoseconds(s.after).count() && s.message["id"].get<int64_t>() > after) {
            list.push_back(s.message);
          }
        }
      }
      w.Json(200, base::Json{{"messages", list}});
    });
    h("POST /webchat/send", [this](base::Request& r, base::Response& w) {
      // note takes the mutex itself, so it has to run before the lock below; a std::mutex must not
      // be locked twice by one thread.
      note(r);
      std::lock_guard<std::mutex> l(mu_);
      sentAt_ = clock_.ns.load();
      w.Json(200, base::Json{{"ok", true}});
    });
    server_ = std::make_unique<base::HttpServer>(router_);
    auto port = server_->Start("127.0.0.1", 0);
    EXPECT_TRUE(port.ok());
    url = "http://127.0.0.1:" + std::to_string(port.ok() ? *port : 0);
  }
  // Stops the server while the members its handlers use still exist.
  ~fakeShop() { server_->Stop(); }

  // "METHOD path body" of every request so far.
  std::vector<std::string> requests() {
    // Returns a copy made under the lock, so the caller can read it while handlers go on adding
    // lines.
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

  std::string url;                   // the shop's address
  std::vector<base::Json> history;   // messages before the send
  std::vector<scripted> replies;     // messages after it
  std::string badAnswer;             // when set, the messages route answers this

 private:
  // A send is noted as: POST /webchat/send {"text":"hi"} [application/json]. The content type is
  // added for POST only, and the query follows the path after "?".
  void note(base::Request& r) {
    auto body = r.Body();
    std::string line = r.Method() + " " + r.Path() + (r.RawQuery().empty() ? "" : "?" + r.RawQuery());
    if (body.ok() && !body->empty()) line += " " + *body;
    if (r.Method() == "POST") line += " [" + r.Header("Content-Type") + "]";
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(line);
  }

  testClock& clock_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  int64_t sentAt_ = -1;  // test-clock time of the send, -1 before it
  base::Router router_;
  // Declared after the router, so it is destroyed before it.
  std::unique_ptr<base::HttpServer> server_;
};

// "in" is a message from the customer and "out" one from the shop; say prints only the latter. The
// image key is left out, not set to null, when there is no image.
base::Json msg(int64_t id, const char* dir, const char* text, const char* image = nullptr) {
  base::Json m{{"id", id}, {"ts", "2026-11-21 10:00:00"}, {"direction", dir}, {"text", text}};
  if (image) m["image"] = image;
  return m;
}

// err is what the command returned, while errText is what it wrote to the error stream.
struct SayRun {
  base::Error err;
  std::string out, errText;
};

// Calls sayCmd directly because the test clock has to be passed in. Errors therefore come back
// bare, without the "vendara say: " that the program puts before them.
SayRun say(const std::vector<std::string>& args, testClock& clock) {
  std::ostringstream out, err;
  SayRun r;
  r.err = sayCmd(args, out, err, clock.clock());
  r.out = out.str();
  r.errText = err.str();
  return r;
}

TEST(Say, PrintsRepliesAndEndsQuietAfterTheLast) {
  testClock clock;
  fakeShop shop(clock);
  shop.history = {msg(1, "in", "earlier"), msg(2, "out", "an old reply")};
  // Message 3 is the customer's own text coming back and must not be printed. Messages 5 and 6
  // test an image alone and an image with text.
  shop.replies = {{milliseconds(500), msg(3, "in", "hello there")},
                  {milliseconds(500), msg(4, "out", "Hello!\nWhat can I get you?")},
                  {milliseconds(1500), msg(5, "out", "", "/webchat/image/5")},
                  {milliseconds(1500), msg(6, "out", "Our menu", "/webchat/image/6")}};
  const int64_t before = clock.ns.load();
  // The words around the flags are joined with a space into "hello there", and the slashes at the
  // end of the address are dropped before paths are added.
  SayRun r = say({"--user", "ann", "hello", "--password", "pw", "there", "--url", shop.url + "///"}, clock);
  ASSERT_FALSE(r.err) << r.err.message();
  // Each line of a text gets its own prefix, with the time on a line after it. An image carries
  // its time on the same line and comes before its caption, so message 6 shows the time twice.
  EXPECT_EQ(r.out,
            "shop> Hello!\n"
            "shop> What can I get you?\n"
            "      (0.50s)\n"
            "shop> [image] " + shop.url + "/webchat/image/5  (1.50s)\n"
            "shop> [image] " + shop.url + "/webchat/image/6  (1.50s)\n"
            "shop> Our menu\n"
            "      (1.50s)\n");
  // The last reply came with the poll at 1.5 s; quiet for 3 s ends at 4.5 s.
  EXPECT_EQ(clock.ns.load() - before, nanoseconds(milliseconds(4500)).count());

  std::vector<std::string> reqs = shop.requests();
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(reqs[0], "POST /webchat/login {\"username\":\"ann\",\"password\":\"pw\"} [application/json]");
  EXPECT_EQ(reqs[1], "GET /webchat/messages");
  EXPECT_EQ(reqs[2], "POST /webchat/send {\"text\":\"hello there\"} [application/json]");
  EXPECT_EQ(reqs[3], "GET /webchat/messages?after=2") << "polling starts after the history";
  EXPECT_EQ(reqs.back(), "GET /webchat/messages?after=6");
  // 4500 / 250 = 18 polls, plus the log-in, the read of the history and the send.
  EXPECT_EQ(reqs.size(), 3u + 18u) << "one poll every 250 ms up to 4.5 s";
}

TEST(Say, NoReplyFailsAtTheTimeOut) {
  struct Case {
    std::vector<std::string> extra;
    std::string want;
    int64_t ms;
  };
  // The first row uses the default limit. The second shows that the message prints the parsed
  // duration, not the typed text: "1500ms" becomes "1.5s".
  const Case cases[] = {
      {{}, "no reply within 1m0s", 60'000},
      {{"--timeout", "1500ms"}, "no reply within 1.5s", 1'500},
  };
  for (const Case& c : cases) {
    // A new clock and shop for each row, so no send time carries over from the row before.
    testClock clock;
    fakeShop shop(clock);
    std::vector<std::string> args = {"--user", "ann", "--password", "pw", "--url", shop.url, "anyone?"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const int64_t before = clock.ns.load();
    SayRun r = say(args, clock);
    EXPECT_EQ(r.err.message(), c.want);
    EXPECT_EQ(r.out, "");
    // Exactly the limit passes on the test clock, so a whole minute costs almost no real time.
    EXPECT_EQ(clock.ns.load() - before, nanoseconds(milliseconds(c.ms)).count());
  }
}

TEST(Say, ReplyBeforeTheTimeOutIsSuccessEvenWhenNotQuietYet) {
  testClock clock;
  fakeShop shop(clock);
  // The reply comes at 750 ms and the default quiet time would last until 3750 ms. The limit of 1
  // s ends the wait first, and one printed reply is enough for success.
  shop.replies = {{milliseconds(750), msg(1, "out", "ok")}};
  SayRun r = say({"--user", "ann", "--password", "pw", "--url", shop.url, "--timeout", "1s", "hi"}, clock);
  EXPECT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.out, "shop> ok\n      (0.75s)\n");
}

TEST(Say, LocationAndUsage) {
  testClock clock;
  fakeShop shop(clock);
  shop.replies = {{milliseconds(250), msg(1, "out", "got it")}};
  SayRun r = say({"--user", "ann", "--password", "pw", "--url", shop.url, "--location", " 12.97 , 77.59",
                  "--quiet", "250ms"},
                 clock);
  ASSERT_FALSE(r.err) << r.err.message();
  std::vector<std::string> reqs = shop.requests();
  ASSERT_GE(reqs.size(), 3u);
  // Spaces around the numbers are dropped, both go out as JSON numbers, and the text is sent empty
  // rather than left out.
  EXPECT_EQ(reqs[2], "POST /webchat/send {\"text\":\"\",\"lat\":12.97,\"lng\":77.59} [application/json]");

  const std::string usage =
      "usage: vendara say --user <name> --password <pw> [--url http://127.0.0.1:2007] [--location lat,lng] \"text\"";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The location rows give no password and still get the location error, so a missing password
  // does not hide it. "nan" is refused although number parsers commonly accept it.
  const Case cases[] = {
      {{"hello", "there"}, usage},
      {{"--user", "ann"}, usage},
      {{"--user", "ann", "--location", "12.97"}, "--location must be lat,lng"},
      {{"--user", "ann", "--location", "12.97,east"}, "--location must be lat,lng"},
      {{"--user", "ann", "--location", ",77.59"}, "--location must be lat,lng"},
      {{"--user", "ann", "--location", "nan,1"}, "--location must be lat,lng"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    // The address of the live shop is added so that a request sent too early would be recorded and
    // raise the count.
    args.push_back("--url");
    args.push_back(shop.url);
    size_t seen = shop.requests().size();
    EXPECT_EQ(say(args, clock).err.message(), c.want);
    EXPECT_EQ(shop.requests().size(), seen) << "no request before the arguments are good";
  }
}

TEST(Say, FailedStepsEndTheCommand) {
  testClock clock;
  fakeShop shop(clock);
  SayRun wrong = say({"--user", "ann", "--password", "nope", "--url", shop.url, "hi"}, clock);
  EXPECT_EQ(wrong.err.message(), "POST /webchat/login: HTTP 401 {\"error\":\"wrong username or password\"}");
  // The log-in alone was sent: after a refusal neither the history is read nor the text sent.
  EXPECT_EQ(shop.requests().size(), 1u);

  // The id is text where a number is expected. The log-in still succeeds, so the error names the
  // messages route.
  shop.badAnswer = "{\"messages\": [{\"id\": \"seven\"}]}";
  SayRun bad = say({"--user", "ann", "--password", "pw", "--url", shop.url, "hi"}, clock);
  EXPECT_THAT(bad.err.message(), HasSubstr("GET /webchat/messages: json: "));

  SayRun noScheme = say({"--user", "ann", "--password", "pw", "--url", "127.0.0.1:1", "hi"}, clock);
  // The request cannot be built: that error alone, with no step before it.
  EXPECT_EQ(noScheme.err.message(), "bad address \"127.0.0.1:1\": it needs http:// or https://");

  // Nothing listens on that port: the log-in's transport error.
  const vendara_test::ClosedPort closed;
  SayRun down = say(
      {"--user", "ann", "--password", "pw", "--url", "http://127.0.0.1:" + std::to_string(closed.port()), "hi"}, clock);
  EXPECT_THAT(down.err.message(), HasSubstr("/webchat/login"));
  // Without an answer there is no status, which separates a failed connection from a refusal by
  // the server.
  EXPECT_THAT(down.err.message(), ::testing::Not(HasSubstr("HTTP ")));
}

// ---- the real program ----

TEST(Program, ExitCodesAndStreams) {
  vendara_test::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string errStart;
  };
  // The rows run in order in one folder: the second needs the account that the first one added.
  const Case cases[] = {
      {{"webuser", "add", "kim", "pw"}, 0, "added kim\n", ""},
      {{"webuser", "add", "kim", "pw"}, 1, "", "vendara webuser: username kim already exists\n"},
      {{"webuser", "--bogus"}, 2, "", "flag provided but not defined: -bogus\nUsage of webuser:\n"},
      {{"user", "-h"}, 0, "", "Usage of user:\n  -db string\n"},
      {{"user", "block", "nobody"}, 1, "", "vendara user: no customer nobody\n"},
      {{"say", "hi"}, 1, "", "vendara say: usage: vendara say --user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The database default is vendara.db in the current folder.
    vendara_test::Vendara v(c.args, {}, dir.str());
    ASSERT_TRUE(v.proc) << v.startError;
    EXPECT_EQ(v.exitCode(), c.code) << v.Err();
    EXPECT_EQ(v.Out(), c.out);
    // A prefix check, so an empty errStart accepts whatever the error stream holds. The failure
    // rows pin only the start because usage text may follow.
    EXPECT_EQ(v.Err().rfind(c.errStart, 0), 0u) << v.Err();
  }
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "vendara.db"));
}

// Records the replies the bot hands on.
struct recorder : shop::Sender {
  // Guards the list in case replies are sent from more than one thread.
  std::mutex mu;
  std::vector<std::string> to;  // phone keys of the customers answered
  base::Error Send(const Customer& c, const Out&) override {
    std::lock_guard<std::mutex> l(mu);
    to.push_back(c.Phone);
    return {};
  }
};

// The bot runs in this process while the block is set by the real program, so the bot has to
// notice a change that another process made in the file.
TEST(Program, BlockedCustomerGetsNoReplyOnAnyChannel) {
  vendara_test::TempDir dir;
  auto s = OpenTestStore(dir.str("vendara.db"));
  ASSERT_TRUE(s.ok());
  shop::Bot bot;
  bot.S = *s;
  // The model is built around an error, yet the first greetings below must still get an answer, so
  // no working model is needed here.
  bot.M = std::make_shared<noBrain>(base::Error::New("no model here"));
  auto sent = std::make_shared<recorder>();
  bot.Send = sent;
  // Inside this test the name hides shop::Sender, which recorder has already taken as its base.
  struct Sender {
    const char* channel;
    const char* id;
    const char* phone;
  };
  const Sender senders[] = {{"whatsapp", "31600000005@s.whatsapp.net", "+31600000005"},
                            {"telegram", "42", "tg:42"},
                            {"web", "ann", "web:ann"}};
  // An empty result from Handle means that the customer gets no answer; the checks below rest on
  // that.
  auto hello = [&](const Sender& who) {
    shop::Inbound in;
    in.Channel = who.channel;
    in.SenderID = who.id;
    in.Phone = who.phone;
    in.Text = "hello";
    return bot.Handle(base::Background(), in);
  };
  // This round also stores the three customers. The block command needs them, as it fails for a
  // customer it does not know.
  for (const Sender& who : senders) {
    EXPECT_FALSE(hello(who).empty()) << who.channel << " answers before the block";
  }
  // Block two of them with the program: by phone key and by number.
  auto tg = (*s)->Customer("tg:42", "", "");
  ASSERT_TRUE(tg.ok());
  for (const std::string& key : {std::string("web:ann"), std::to_string(tg->ID)}) {
    vendara_test::Vendara v({"user", "block", key, "--db", dir.str("vendara.db")}, {}, dir.str());
    ASSERT_TRUE(v.proc) << v.startError;
    EXPECT_EQ(v.exitCode(), 0) << v.Err();
    EXPECT_EQ(v.Out(), "blocked " + key + "\n");
  }
  // Drops what the first round recorded, so the final check covers only sends made after the
  // block.
  sent->to.clear();
  EXPECT_TRUE(hello(senders[1]).empty());
  EXPECT_TRUE(hello(senders[2]).empty());
  EXPECT_FALSE(hello(senders[0]).empty()) << "others still get answers";
  // Compares with a list of the same length that holds only the WhatsApp number. It passes for any
  // count of sends, as long as none went to a blocked customer.
  EXPECT_EQ(sent->to, std::vector<std::string>(sent->to.size(), "+31600000005"));

  vendara_test::Vendara v({"user", "unblock", "web:ann", "--db", dir.str("vendara.db")}, {}, dir.str());
  ASSERT_TRUE(v.proc) << v.startError;
  EXPECT_EQ(v.exitCode(), 0) << v.Err();
  EXPECT_FALSE(hello(senders[2]).empty()) << "answers again once unblocked";
}


// A running shop (the real program with its stand-in model server) and the
// real say, user and webuser against it.
TEST(Program, SayTalksToARunningShopAndABlockSilencesIt) {
  vendara_test::TempDir dir;
  // SQLite creates a missing database file but not the folder for it.
  std::filesystem::create_directories(dir.path() / "shop");
  const std::string db = dir.str("shop/vendara.db");
  // The home, configuration and program folders all point into the temporary folder, so a run does
  // not touch those of the user.
  const std::vector<std::string> env = {"VENDARA_BIN_DIR=" + dir.str("bin"), "XDG_CONFIG_HOME=" + dir.str("cfg"),
                                        "HOME=" + dir.str(), "VENDARA_MODELS="};
  // Returned by pointer so that the caller keeps the process object for its exit code and output.
  // The check inside is an EXPECT because an ASSERT cannot be used in a function that returns a
  // value.
  auto tool = [&](std::vector<std::string> args) {
    auto v = std::make_unique<vendara_test::Vendara>(std::move(args), env, dir.str());
    EXPECT_TRUE(v->proc) << v->startError;
    return v;
  };
  {
    auto add = tool({"webuser", "add", "ann", "pw", "--name", "Ann", "--db", db});
    ASSERT_EQ(add->exitCode(), 0) << add->Err();
  }
  vendara_test::Vendara shop({"serve", "--addr", "127.0.0.1:0", "--db", db}, env, dir.str());
  ASSERT_TRUE(shop.proc) << shop.startError;
  // The server picks its own port, so the test has to wait until it is known; 0 means that it
  // never was.
  const int port = shop.waitPort();
  ASSERT_NE(port, 0) << shop.Err();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  auto hello = tool({"say", "--user", "ann", "--password", "pw", "--url", url + "/", "--quiet", "250ms", "hello"});
  EXPECT_EQ(hello->exitCode(), 0) << hello->Err();
  const std::string out = hello->Out();
  EXPECT_EQ(out.rfind("shop> ", 0), 0u) << out;
  // The reply's lines, then one time line.
  const size_t timeLine = out.rfind("\n      (");
  ASSERT_NE(timeLine, std::string::npos) << out;
  EXPECT_THAT(out.substr(timeLine + 1), ::testing::MatchesRegex("      \\([0-9]+\\.[0-9][0-9]s\\)\n")) << out;

  auto wrong = tool({"say", "--user", "ann", "--password", "nope", "--url", url, "hello"});
  EXPECT_EQ(wrong->exitCode(), 1);
  // The same words as the fake shop's refusal give in the test above, so the fake agrees with the
  // real server here.
  EXPECT_EQ(wrong->Err(), "vendara say: POST /webchat/login: HTTP 401 {\"error\":\"wrong username or password\"}\n");

  // The web chat customer is on the block list now; blocking it silences it.
  auto list = tool({"user", "list", "--db", db});
  EXPECT_EQ(list->exitCode(), 0) << list->Err();
  EXPECT_THAT(list->Out(), HasSubstr("\tweb:ann\tAnn\tweb\t0 orders\t\n"));
  auto block = tool({"user", "block", "web:ann", "--db", db});
  EXPECT_EQ(block->exitCode(), 0) << block->Err();
  // The log-in and the send still succeed for a blocked customer. The block shows only as silence,
  // so the limit is kept short: this wait is in real time.
  auto silent = tool({"say", "--user", "ann", "--password", "pw", "--url", url, "--timeout", "1s", "hello"});
  EXPECT_EQ(silent->exitCode(), 1);
  EXPECT_EQ(silent->Err(), "vendara say: no reply within 1s\n");
  EXPECT_EQ(silent->Out(), "");

  auto unblock = tool({"user", "unblock", "web:ann", "--db", db});
  EXPECT_EQ(unblock->exitCode(), 0) << unblock->Err();
  auto again = tool({"say", "--user", "ann", "--password", "pw", "--url", url, "--quiet", "250ms", "hello"});
  EXPECT_EQ(again->exitCode(), 0) << again->Err();
  EXPECT_EQ(again->Out().rfind("shop> ", 0), 0u) << again->Out();
}

// A customer with more history than one answer of the messages route
// holds: say waits after the newest message, so no old reply is printed.
TEST(Program, SayWithALongHistoryPrintsOnlyTheNewReply) {
  vendara_test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "shop");
  const std::string db = dir.str("shop/vendara.db");
  const std::vector<std::string> env = {"VENDARA_BIN_DIR=" + dir.str("bin"), "XDG_CONFIG_HOME=" + dir.str("cfg"),
                                        "HOME=" + dir.str(), "VENDARA_MODELS="};
  // Set inside the block below and needed after it, to tell the new messages from the old ones.
  int64_t newest = 0;
  {
    // The block releases this store before the server opens the same file.
    auto s = OpenTestStore(db);
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_FALSE(channels::AddWebUser(**s, "ann", "pw", "Ann"));
    // Lets SQLite skip waiting for the disk after each of the many single inserts. Durability does
    // not matter in a temporary file.
    ASSERT_TRUE(shop::StorePeer::DB(**s).Exec("PRAGMA synchronous=OFF").ok());
    // 1234 messages: past two full answers of 500, so the history takes
    // three reads.
    for (int i = 1; i <= 617; i++) {
      ASSERT_GT(channels::addWebMsg(**s, "ann", "in", fmt::format("question {}", i), ""), 0);
      newest = channels::addWebMsg(**s, "ann", "out", fmt::format("old reply {}", i), "");
      ASSERT_GT(newest, 0);
    }
  }
  vendara_test::Vendara shop({"serve", "--addr", "127.0.0.1:0", "--db", db}, env, dir.str());
  ASSERT_TRUE(shop.proc) << shop.startError;
  const int port = shop.waitPort();
  ASSERT_NE(port, 0) << shop.Err();

  vendara_test::Vendara say({"say", "--user", "ann", "--password", "pw", "--url",
                             "http://127.0.0.1:" + std::to_string(port), "--quiet", "250ms", "hello"},
                            env, dir.str());
  ASSERT_TRUE(say.proc) << say.startError;
  EXPECT_EQ(say.exitCode(), 0) << say.Err();
  const std::string out = say.Out();
  EXPECT_EQ(out.rfind("shop> ", 0), 0u) << out;
  EXPECT_THAT(out, ::testing::Not(HasSubstr("old reply"))) << out;

  // The reply printed is the one stored after the history.
  auto s = OpenTestStore(db);
  ASSERT_TRUE(s.ok());
  // Only messages after the history come back: first the text that say sent, then the shop's
  // answer to it.
  auto [msgs, err] = channels::webMsgs(**s, "ann", newest);
  ASSERT_FALSE(err) << err.message();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Text, "hello");
  // Only the first line of the stored reply is compared, because say puts its prefix before each
  // line of a longer one.
  EXPECT_THAT(out, HasSubstr("shop> " + base::Split(msgs[1].Text, "\n")[0] + "\n")) << out;
}

// The README's commands run inside a checkout leave only files that the
// checkout's .gitignore covers (a sub-command opens ./vendara.db even when
// its words are wrong).
TEST(Program, CommandsRunInACheckoutLeaveOnlyIgnoredFiles) {
  vendara_test::TempDir dir;
  std::filesystem::copy_file(std::string(VENDARA_SOURCE_DIR) + "/.gitignore", dir.path() / ".gitignore");
  std::filesystem::create_directories(dir.path() / "data");  // as ./run.sh makes it
  // Error output is merged into the result, so a failed git command shows its reason in the test's
  // message.
  auto git = [&](std::vector<std::string> args) {
    base::ProcessOptions o;
    o.Argv = {"git"};
    o.Argv.insert(o.Argv.end(), args.begin(), args.end());
    o.Dir = dir.str();
    o.MergeStderr = true;
    return base::Run(std::move(o));
  };
  ASSERT_FALSE(git({"init", "-q"}).Err);
  // Kept apart from the checkout because programs and settings written there would otherwise show
  // up as untracked files.
  vendara_test::TempDir home;  // the user's folders, outside the checkout
  const std::vector<std::string> env = {"VENDARA_BIN_DIR=" + home.str("bin"), "XDG_CONFIG_HOME=" + home.str("cfg"),
                                        "HOME=" + home.str(), "VENDARA_MODELS="};
  const std::vector<std::vector<std::string>> commands = {
      {"user"},                                     // a usage error after the open
      {"webuser", "list"},
      {"user", "list", "--db", "data/vendara.db"},
      {"sample"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // The exit code is waited for but not checked, since the first command is meant to fail. What
    // counts is the files left behind.
    vendara_test::Vendara v(args, env, dir.str());
    ASSERT_TRUE(v.proc) << v.startError;
    (void)v.exitCode();
  }
  {
    // The block ends the server object before git looks at the folder. Waiting for the start
    // message makes sure that start-up got far enough to create its files.
    vendara_test::Vendara shop({"serve", "--addr", "127.0.0.1:0"}, env, dir.str());
    ASSERT_TRUE(shop.proc) << shop.startError;
    ASSERT_TRUE(shop.waitErr("Vendara AI is running")) << shop.Err();
  }
  // Without these two checks the test could pass merely because the commands wrote nothing, or
  // wrote somewhere else.
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "vendara.db"));
  ASSERT_TRUE(std::filesystem::exists(dir.path() / "orders.csv"));
  // With "all", git names each untracked file, also inside folders. Ignored files are left out, so
  // a file that the rules miss would add a line.
  base::RunResult status = git({"status", "--porcelain", "--untracked-files=all"});
  ASSERT_FALSE(status.Err) << status.Output;
  // The copied .gitignore was never added to the repository, so it is the one untracked file
  // expected.
  EXPECT_EQ(status.Output, "?? .gitignore\n");
}

}  // namespace
}  // namespace shop::app
