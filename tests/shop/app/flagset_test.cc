// The flag set on its own: booleans, the flag list's short-line and default
// forms, a set without an output, and what a failed parse leaves behind.
// The sub-commands' own flag behaviour is tested with them.
#include "shop/app/flagset.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace shop::app {
namespace {

using std::chrono::nanoseconds;

// A set with one flag of each kind plus a one-letter text flag.
struct Vars {
  std::string db, x;
  // color starts false although its flag is declared with true, so a case that never names -color
  // and still expects true shows that the declared default reaches the variable.
  bool quiet = false, color = false;
  nanoseconds wait{};
  // The set is given the addresses of these fields and Parse stores through them, so a Vars must
  // stay alive and in place until the parse is over.
  void declare(FlagSet& fs) {
    fs.String("db", &db, "vendara.db", "SQLite database file");
    fs.String("x", &x, "", "one letter");
    fs.Bool("quiet", &quiet, false, "say less");
    fs.Bool("color", &color, true, "colour the output");
    fs.Duration("wait", &wait, nanoseconds(0), "how long to wait");
  }
};

TEST(FlagSetParse, BooleansAndRepeatedFlags) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool quiet, color;
    std::string db;
    std::vector<std::string> rest;
  };
  // In the first case -quiet alone means true, and "false" is then the first word that is no flag,
  // so it ends up in rest. In the repeated case -quiet=1 stores true and -quiet=f then stores
  // false.
  const Case cases[] = {
      {"a boolean never takes the next word", {"-quiet", "false"}, true, true, "vendara.db", {"false"}},
      {"boolean spellings", {"-quiet=T", "--color=0"}, true, false, "vendara.db", {}},
      {"TRUE and False", {"-quiet=TRUE", "-color=False"}, true, false, "vendara.db", {}},
      {"the last of a repeated flag wins", {"-db", "a.db", "--db=b.db", "-quiet=1", "-quiet=f"}, false, true, "b.db", {}},
      {"an empty value after =", {"-db=", "w"}, false, true, "", {"w"}},
      {"words after -- are kept as they are", {"--", "-quiet", "--"}, false, true, "vendara.db", {"-quiet", "--"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream err;
    FlagSet fs("t", err);
    Vars v;
    v.declare(fs);
    std::vector<std::string> rest;
    base::Error e = fs.Parse(c.args, &rest);
    ASSERT_FALSE(e) << e.message();
    EXPECT_EQ(v.quiet, c.quiet);
    EXPECT_EQ(v.color, c.color);
    EXPECT_EQ(v.db, c.db);
    EXPECT_EQ(rest, c.rest);
    // A parse that succeeds must write nothing to the output it was given.
    EXPECT_EQ(err.str(), "");
  }
}

TEST(FlagSetUsage, ShortLinesAndDefaultsLikeGo) {
  FlagSet fs("t");
  Vars v;
  v.declare(fs);
  // The flags come out sorted by name, not in the order declare() adds them. Defaults of false,
  // the empty string and zero are left out, so just color and db show one.
  EXPECT_EQ(fs.Usage(),
            "Usage of t:\n"
            "  -color\n    \tcolour the output (default true)\n"
            "  -db string\n    \tSQLite database file (default \"vendara.db\")\n"
            "  -quiet\n    \tsay less\n"
            "  -wait duration\n    \thow long to wait\n"
            "  -x string\n    \tone letter\n");

  FlagSet one("t");
  bool v1 = false;
  one.Bool("v", &v1, false, "verbose");
  // "  -v" is four characters long, so the usage follows on the same line after a tab; "  -x
  // string" above is longer and gets a second line.
  EXPECT_EQ(one.Usage(), "Usage of t:\n  -v\tverbose\n") << "a line of four characters keeps its usage";
}

TEST(FlagSetParse, ErrorsWithoutAnOutputCarryTheLineAndLeaveRestAlone) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {{"-quiet=maybe"}, 2, "invalid boolean value \"maybe\" for -quiet: parse error"},
      {{"-wait", "soon"}, 2, "invalid value \"soon\" for flag -wait: parse error"},
      {{"-db", "a.db", "-nope"}, 2, "flag provided but not defined: -nope"},
      {{"--=x"}, 2, "bad flag syntax: --=x"},
      {{"-x"}, 2, "flag needs an argument: -x"},
      {{"-help"}, 0, "flag: help requested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FlagSet fs("t");
    Vars v;
    v.declare(fs);
    // Filled beforehand, so that a failed parse that cleared or appended to rest would be noticed.
    std::vector<std::string> rest = {"untouched"};
    base::Error e = fs.Parse(c.args, &rest);
    ASSERT_TRUE(e);
    // Asking for help is also returned as an error, but with exit code 0 where the bad command
    // lines give 2.
    EXPECT_EQ(exitCode(e), c.code);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(rest, std::vector<std::string>{"untouched"});
  }
  FlagSet fs("t");
  Vars v;
  v.declare(fs);
  std::vector<std::string> rest;
  ASSERT_TRUE(fs.Parse({"-db", "a.db", "-nope"}, &rest));
  EXPECT_EQ(v.db, "a.db") << "flags before the bad one keep their values";
  // An error that did not come from a parse has no exit code of its own.
  EXPECT_EQ(exitCode(base::Error::New("other")), std::nullopt);
}

TEST(FlagSetParse, DeclaredHelpIsAnOrdinaryFlag) {
  std::ostringstream err;
  FlagSet fs("t", err);
  bool help = false;
  // Once "h" is declared, -h sets the variable instead of returning the help error that the
  // undeclared -help gives above.
  fs.Bool("h", &help, false, "help of my own");
  std::vector<std::string> rest;
  base::Error e = fs.Parse({"-h", "w"}, &rest);
  ASSERT_FALSE(e) << e.message();
  EXPECT_TRUE(help);
  EXPECT_EQ(rest, std::vector<std::string>{"w"});
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace shop::app
