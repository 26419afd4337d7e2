/*
 * Runs the command line's Main in-process and checks what it dispatches, prints, logs and returns.
 * CliTest::run puts a program name before the words, hands Main a Commands table and two string
 * streams, and returns the exit code with both outputs. By default that table comes from a
 * Recorder, whose lambdas write what they were given back into the fixture's rec, so a test reads
 * rec after run. A log sink set in SetUp feeds rec.log and is removed in TearDown. Tests swap in
 * their own table for failing, absent or real commands, and replace rec when leftovers from an
 * earlier run would confuse a check.
 */
#include "shop/app/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/http/http_server.h"
#include "base/log.h"

namespace shop::app {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Records which sub-command ran and with what.
struct Recorder {
  // Each command overwrites this, so it holds the last one that ran. Commands set it before they
  // choose their result, so it is filled even when the import fails, and empty means no recording
  // command was reached.
  std::string ran;                 // "runApp(bg=1)", "serve(dir|db|addr)", ...
  std::vector<std::string> cli;    // words offered to runCLI
  Flags chat_flags;                // flags the chat got
  std::vector<std::string> log;    // process-wide log lines

  // The lambdas keep a pointer to this Recorder, so it must stay at the same address for as long
  // as a returned Commands is in use.
  Commands commands() {
    Commands c;
    c.runApp = [this](bool bg) {
      ran = fmt::format("runApp(bg={})", bg ? 1 : 0);
      return 0;
    };
    c.runCLI = [this](const std::string& word, const std::vector<std::string>& rest) -> std::optional<int> {
      // The word is noted before the decision below, so declined words show up in the list too.
      cli.push_back(word);
      // An empty optional means "not mine" and lets Main go on to its own sub-commands. The 5
      // returned further down is a code no other command here gives, so seeing it from Main proves
      // the result was passed through unchanged.
      if (word != "say" && word != "user" && word != "webuser") return std::nullopt;
      ran = fmt::format("cli({}|{})", word, fmt::join(rest, ","));
      return 5;
    };
    c.startShop = [this](const std::string& dir, const std::string& db, const std::string& addr) {
      ran = fmt::format("serve({}|{}|{})", dir, db, addr);
      return 0;
    };
    c.chat = [this](const Flags& f) {
      chat_flags = f;
      ran = "chat";
      return 0;
    };
    c.runEval = [this](const std::string& db) {
      ran = "eval(" + db + ")";
      return 0;
    };
    c.importWorkbook = [this](const std::string& db, const std::string& wb) -> base::Result<std::pair<int, int>> {
      ran = fmt::format("import({}|{})", db, wb);
      // This one file name picks the failure path; other names succeed with 3 products and 2
      // questions, two different numbers so that swapped counts would show in the printed line.
      if (wb == "broken.xlsx") return base::Error::New("open broken.xlsx: not a workbook");
      return std::pair<int, int>{3, 2};
    };
    c.writeSample = [this](const std::string& dir) -> base::Error {
      ran = "sample(" + dir + ")";
      return {};
    };
    c.transcribe = [this](const std::string& db, const std::string& file) -> base::Result<std::string> {
      ran = fmt::format("transcribe({}|{})", db, file);
      return std::string("two jars of honey please");
    };
    c.httpGet = [this](const std::string& url, std::chrono::milliseconds timeout) -> base::Result<int> {
      ran = fmt::format("get({}|{}ms)", url, timeout.count());
      // An error status on purpose: netcheck must still exit with 0, because an answer with any
      // status proves the connection works.
      return 404;
    };
    return c;
  }
};

// What a single run gave back; log lines are not part of it and are found in rec.log.
struct Outcome {
  int code;
  std::string out, err;
};

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the prefix a log line is just its message and newline, so tests can compare whole
    // lines exactly.
    base::SetLogPrefix(false);
    base::SetLogSink([this](std::string_view line) { rec.log.emplace_back(line); });
  }
  void TearDown() override {
    // The sink is process-wide and its lambda points at this fixture, so it has to go before the
    // fixture is destroyed.
    base::SetLogSink({});
    base::SetLogPrefix(true);
  }
  // Takes the words by value, so adding the program name leaves the caller's list as it was. With
  // a null commands the recording set is used; otherwise the caller's table is copied.
  Outcome run(std::vector<std::string> args, const Commands* commands = nullptr) {
    args.insert(args.begin(), "vendara");
    std::ostringstream out, err;
    Commands c = commands ? *commands : rec.commands();
    int code = Main(args, c, out, err);
    return {code, out.str(), err.str()};
  }
  Recorder rec;
};

TEST_F(CliTest, ArgumentFormsDispatch) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string ran;  // "" = nothing ran
    bool usage;       // the usage text on standard output
  };
  // Rows worth tracing: the folder given to serve is the parent of the database path, so
  // data/shop.db gives "data" and a bare vendara.db gives ".". "-psn_" with nothing after it still
  // counts as a double-click start, while "-psn" lacks the underscore and gets the usage text. In
  // "eval extra -db e.db" the flags end at "extra", so the default database is used. A lone "--"
  // ends the flags, which makes "--odd.xlsx" a file name.
  const Case cases[] = {
      {{}, 0, "runApp(bg=0)", false},
      {{"--background"}, 0, "runApp(bg=1)", false},
      {{"-psn_0_12345"}, 0, "runApp(bg=0)", false},
      {{"-psn_"}, 0, "runApp(bg=0)", false},
      {{"--background", "serve"}, 0, "runApp(bg=1)", false},
      {{"-psn"}, 2, "", true},
      {{"help"}, 2, "", true},
      {{"-background"}, 2, "", true},
      {{"say", "--user", "u", "hi"}, 5, "cli(say|--user,u,hi)", false},
      {{"webuser", "list"}, 5, "cli(webuser|list)", false},
      {{"serve"}, 0, "serve(.|vendara.db|127.0.0.1:2007)", false},
      {{"serve", "--db", "data/shop.db", "--addr=:9000"}, 0, "serve(data|data/shop.db|:9000)", false},
      {{"serve", "-db=/var/x/v.db"}, 0, "serve(/var/x|/var/x/v.db|127.0.0.1:2007)", false},
      {{"eval", "-db", "e.db"}, 0, "eval(e.db)", false},
      {{"eval", "extra", "-db", "e.db"}, 0, "eval(vendara.db)", false},
      {{"import", "--db", "other.db", "book.xlsx"}, 0, "import(other.db|book.xlsx)", false},
      {{"import", "--", "--odd.xlsx"}, 0, "import(vendara.db|--odd.xlsx)", false},
      {{"sample"}, 0, "sample(sample)", false},
      {{"sample", "kit"}, 0, "sample(kit)", false},
      {{"transcribe", "--db", "t.db", "note.ogg"}, 0, "transcribe(t.db|note.ogg)", false},
      {{"netcheck"}, 0, std::string("get(") + kNetcheckURL + "|20000ms)", false},
      {{"netcheck", "http://127.0.0.1:9/"}, 0, "get(http://127.0.0.1:9/|20000ms)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("args: [{}]", fmt::join(c.args, " ")));
    // Assigning in place clears the old results but keeps the address that the log sink and the
    // commands rely on.
    rec = Recorder();
    Outcome o = run(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(rec.ran, c.ran);
    // Compares two truths, so a row with usage false also fails if the usage text appears.
    EXPECT_EQ(o.out == kUsage, c.usage) << o.out;
  }
}

TEST_F(CliTest, RunCLIIsAskedBeforeTheFlagSetAndDeclinesOtherWords) {
  run({"help"});
  run({"serve"});
  EXPECT_EQ(rec.cli, (std::vector<std::string>{"help", "serve"}));
  // The first two runs left their words here, and the check below needs an empty list.
  rec.cli.clear();
  run({});
  run({"-psn_1"});
  EXPECT_TRUE(rec.cli.empty()) << "double-click forms never reach runCLI";
}

TEST_F(CliTest, ChatGetsEveryFlag) {
  // Mixes one and two dashes, and values given after a space or after "=". "-http=" is an explicit
  // empty value, which must differ from leaving the flag out: the second run, without it, gets
  // :8081.
  Outcome o = run({"chat", "--quiet", "--phone", "+4477", "-name=Ravi Rao", "-http="});
  ASSERT_EQ(o.code, 0);
  EXPECT_EQ(rec.chat_flags.phone, "+4477");
  EXPECT_EQ(rec.chat_flags.name, "Ravi Rao");
  EXPECT_EQ(rec.chat_flags.http, "") << "an empty --http switches the console off";
  EXPECT_TRUE(rec.chat_flags.quiet);
  EXPECT_EQ(rec.chat_flags.db, "vendara.db");

  // No reset is needed here, since the chat command replaces chat_flags as a whole and nothing of
  // the first run can remain.
  run({"chat", "-quiet=false"});
  EXPECT_FALSE(rec.chat_flags.quiet);
  EXPECT_EQ(rec.chat_flags.http, ":8081");
  EXPECT_EQ(rec.chat_flags.phone, "+31600000001");
  EXPECT_EQ(rec.chat_flags.name, kSampleCustomerName);
}

TEST_F(CliTest, FlagErrorsPrintTheErrorAndTheFlagListWithCode2) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"serve", "--bogus"}, "flag provided but not defined: -bogus"},
      {{"serve", "--db"}, "flag needs an argument: -db"},
      {{"chat", "-quiet=maybe"}, "invalid boolean value \"maybe\" for -quiet: parse error"},
      {{"eval", "---db", "x"}, "bad flag syntax: ---db"},
      {{"import", "-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    rec = Recorder();
    Outcome o = run(c.args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    // The message names the flag with one dash even if two were typed, as "--bogus" gives
    // "-bogus". The flag list that follows is the one titled with the sub-command, args[0].
    EXPECT_EQ(o.err, c.error + "\n" + FlagUsage(c.args[0]));
    EXPECT_EQ(rec.ran, "") << "nothing runs after a flag error";
  }
}

TEST_F(CliTest, HelpPrintsTheFlagListWithCode0) {
  for (const char* h : {"-h", "--help", "-help", "--h"}) {
    SCOPED_TRACE(h);
    rec = Recorder();
    Outcome o = run({"eval", h});
    // Asking for help is not an error, so the code is 0 rather than 2, though the list still goes
    // to the error stream.
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.err, FlagUsage("eval"));
    EXPECT_EQ(rec.ran, "");
  }
}

TEST_F(CliTest, FlagListMatchesGoFlagPackageLayout) {
  // The list for serve includes the chat flags as well. Flags are in alphabetical order, string
  // defaults are quoted, and the boolean shows neither a type word nor a default.
  EXPECT_EQ(FlagUsage("serve"),
            "Usage of serve:\n"
            "  -addr string\n"
            "    \tweb address (serve) (default \"127.0.0.1:2007\")\n"
            "  -db string\n"
            "    \tSQLite database file (default \"vendara.db\")\n"
            "  -http string\n"
            "    \tweb address for owner actions while chatting (chat); empty to disable (default \":8081\")\n"
            "  -name string\n"
            "    \tcustomer name (chat) (default \"Asha Verma\")\n"
            "  -phone string\n"
            "    \tcustomer phone (chat) (default \"+31600000001\")\n"
            "  -quiet\n"
            "    \thide the raw model call lines (chat)\n");
}

TEST_F(CliTest, UsageTextKeepsItsExactLayout) {
  std::string u = kUsage;
  ASSERT_FALSE(u.empty());
  EXPECT_EQ(u.back(), '\n');
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 15);
  EXPECT_THAT(u, StartsWith("vendara - Vendara AI, a free, local shop assistant that works with WhatsApp, "
                            "Telegram and your website\n\nShop owners:"));
  EXPECT_THAT(u, HasSubstr("\n  vendara serve   [--addr 127.0.0.1:2007] [--db vendara.db]              the shop"));
  EXPECT_THAT(u, HasSubstr("\n  vendara sample  [dir]                                        write the example"));
  EXPECT_THAT(u, HasSubstr("\n                                                             chat as a test customer "
                           "with a running shop\n"));
  // Both words are accepted by Main but are deliberately absent from the usage text.
  EXPECT_THAT(u, Not(HasSubstr("netcheck")));
  EXPECT_THAT(u, Not(HasSubstr("transcribe")));
}

// The usage line writes `import <products.xlsx> [--db vendara.db]`, so the
// flags of `import` may follow the workbook; a second word is still refused.
TEST_F(CliTest, ImportTakesItsFlagsAfterTheWorkbookToo) {
  Outcome o = run({"import", "book.xlsx", "--db", "other.db"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(rec.ran, "import(other.db|book.xlsx)");
  EXPECT_EQ(o.out, "read 3 products and 2 questions from book.xlsx\n");

  rec = Recorder();
  // The database is set on both sides of the workbook: first.db is read, then replaced by
  // second.db.
  o = run({"import", "--db", "first.db", "book.xlsx", "-db=second.db"});
  EXPECT_EQ(rec.ran, "import(second.db|book.xlsx)") << "the later flag wins";

  // The extra word is tried after the trailing flags and directly behind the workbook, as the two
  // positions could be parsed differently.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"import", "book.xlsx", "--db", "other.db", "more.xlsx"},
        std::vector<std::string>{"import", "book.xlsx", "more.xlsx", "--db", "other.db"}}) {
    SCOPED_TRACE(fmt::format("args: [{}]", fmt::join(args, " ")));
    rec = Recorder();
    o = run(args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(rec.ran, "") << "two workbooks: nothing is imported";
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(rec.log, (std::vector<std::string>{"usage: vendara import <products.xlsx>\n"}));
  }

  rec = Recorder();
  o = run({"import", "book.xlsx", "--dbx", "other.db"});
  // A bad flag behind the workbook is still a flag error: code 2 with the list on the error
  // stream, unlike the extra word above, which gives code 1 and a log line.
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(rec.ran, "");
  EXPECT_THAT(o.err, HasSubstr("flag provided but not defined: -dbx\nUsage of import:\n"));
}

// Only `import` reads flags after its argument: the others keep the rule
// that flags end at the first word.
TEST_F(CliTest, TranscribeWithTheFileBeforeTheFlagsIsAFatalUsageError) {
  // Flags end at note.ogg, so "--db" and "other.db" count as words too, which makes three where
  // one is allowed.
  Outcome o = run({"transcribe", "note.ogg", "--db", "other.db"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(rec.ran, "") << "three positional arguments: nothing is transcribed";
  EXPECT_EQ(rec.log, (std::vector<std::string>{"usage: vendara transcribe <voice-note.ogg>\n"}));
}

TEST_F(CliTest, SubCommandOutputsAndFailures) {
  Outcome o = run({"import", "--db", "other.db", "book.xlsx"});
  EXPECT_EQ(o.out, "read 3 products and 2 questions from book.xlsx\n");

  o = run({"import", "broken.xlsx"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "") << "a failed load prints nothing on standard output";
  // The log is not reset between the runs of this test, so the newest line is the one to look at.
  EXPECT_EQ(rec.log.back(), "open broken.xlsx: not a workbook\n");

  o = run({"sample"});
  EXPECT_EQ(o.out, "wrote sample\n");

  o = run({"transcribe", "note.ogg"});
  // The elapsed time varies from run to run, so just its form is checked: digits, a point and two
  // decimals.
  EXPECT_THAT(o.out, MatchesRegex("two jars of honey please\n\\([0-9]+\\.[0-9][0-9]s\\)\n"));
  for (auto args : {std::vector<std::string>{"transcribe"}, std::vector<std::string>{"transcribe", "a", "b"}}) {
    rec.log.clear();
    o = run(args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(rec.log, (std::vector<std::string>{"usage: vendara transcribe <voice-note.ogg>\n"}));
  }

  o = run({"netcheck", "http://x/"});
  EXPECT_THAT(o.out, MatchesRegex("http://x/ -> HTTP 404 \\([0-9]+\\.[0-9][0-9]s\\)\n"));
}

TEST_F(CliTest, SampleAndNetcheckFailuresAreFatal) {
  // Starts from the recording set and replaces two entries; both runs share this table, and their
  // failures gather in rec.log in run order for the final comparison.
  Commands c = rec.commands();
  c.writeSample = [](const std::string&) { return base::Error::New("mkdir sample: read-only file system"); };
  c.httpGet = [](const std::string&, std::chrono::milliseconds) -> base::Result<int> {
    return base::Error::New("http get \"http://x/\": couldn't connect");
  };
  Outcome o = run({"sample"}, &c);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  o = run({"netcheck", "http://x/"}, &c);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(rec.log, (std::vector<std::string>{"mkdir sample: read-only file system\n",
                                               "http get \"http://x/\": couldn't connect\n"}));
}

TEST_F(CliTest, MissingMachinerySaysSoAndFails) {
  Commands none;  // nothing built
  struct Case {
    std::vector<std::string> args;
    std::string name;
  };
  // With no words there is no sub-command to name, hence "double-click start". The words that go
  // through runCLI are reported by their own names. Import and transcribe get a file, so a missing
  // argument cannot be the cause of code 1.
  const Case cases[] = {
      {{}, "double-click start"}, {{"serve"}, "serve"},       {{"chat"}, "chat"},
      {{"eval"}, "eval"},         {{"import", "x.xlsx"}, "import"}, {{"sample"}, "sample"},
      {{"transcribe", "a.ogg"}, "transcribe"}, {{"say", "hi"}, "say"}, {{"user", "list"}, "user"},
      {{"webuser", "list"}, "webuser"},        {{"netcheck"}, "netcheck"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.args, &none);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "vendara: " + c.name + ": not available in this build\n");
    EXPECT_EQ(o.out, "");
  }
  // Words of nobody still get the usage text.
  Outcome o = run({"help"}, &none);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, kUsage);
}

// netcheck as built: a real GET against a local listener; any status counts.
TEST_F(CliTest, NetcheckAgainstARealListener) {
  base::Router router;
  ASSERT_FALSE(router.Handle("GET /teapot", [](base::Request&, base::Response& res) {
    res.Text(418, std::string(1 << 20, 'x'));  // a body that is never read
  }));
  base::HttpServer server(router);
  // Port 0 lets the system choose a free port, and the URL is built from the number Start returns.
  base::Result<int> port = server.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.ok()) << port.error().message();
  // The real commands do not write to rec, but their log lines still arrive in rec.log through the
  // sink.
  Commands built = BuiltCommands();
  std::string url = fmt::format("http://127.0.0.1:{}/teapot", *port);
  Outcome o = run({"netcheck", url}, &built);
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, MatchesRegex(".*/teapot -> HTTP 418 \\([0-9]+\\.[0-9][0-9]s\\)\n"));
  server.Stop();

  rec.log.clear();
  // The same URL is used after Stop, so the listener being gone is the one thing that differs from
  // the successful run.
  o = run({"netcheck", url}, &built);  // nobody listens any more
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  // Stops the test here if the line is missing, before the next check indexes into the list.
  ASSERT_EQ(rec.log.size(), 1u);
  EXPECT_THAT(rec.log[0], HasSubstr("/teapot"));
}

}  // namespace
}  // namespace shop::app
