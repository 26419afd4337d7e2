// Command-line flags parsed the way Go's flag package parses them, for the
// sub-commands of `vendara`:
//
//   - a flag is "-name" or "--name"; its value follows "=" or is the next
//     argument ("-db x.db", "--db=x.db"); a boolean flag is set by its name
//     alone and takes a value only after "=" ("-quiet", "-quiet=false");
//   - parsing stops at the first argument that is no flag ("-" alone is
//     none), or after "--", which is dropped;
//   - "-h" or "-help", when not declared, asks for the flag list;
//   - a bad flag ends the parse with Go's error line: "flag provided but
//     not defined: -x", "bad flag syntax: ---x", "flag needs an argument:
//     -db", "invalid boolean value \"maybe\" for -quiet: parse error",
//     "invalid value \"soon\" for flag -quiet: parse error".
//
// Example:
//
//   std::ostringstream err;
//   FlagSet fs("user", err);
//   std::string db;
//   fs.String("db", &db, "vendara.db", "SQLite database file");
//   std::vector<std::string> rest;
//   if (base::Error e = fs.Parse({"--db", "x.db", "list"}, &rest)) return *exitCode(e);
//   // db == "x.db", rest == {"list"}
//
// Durations are written as Go writes them ("500ms", "1.5s", "1m0s").
//
// Thread-safety: a FlagSet belongs to one thread (it writes the variables
// it was given); parseDuration and formatDuration are pure and safe from
// any thread.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace shop::app {

// A Go-style duration text ("500ms", "1.5s", "2m", "1h2m3s"; "0" alone) as
// nanoseconds; "time: invalid duration ..." and the like when it is none.
base::Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

// A duration written with unit letters as Go writes it: "1m0s", "3s",
// "500ms", "1.5s", "0s".
std::string formatDuration(std::chrono::nanoseconds d);

// One flag set of a sub-command. Declare the flags, then Parse once.
class FlagSet {
 public:
  // A set named `name` (the sub-command's word) that writes nothing: the
  // caller prints the error line (the returned error's message) itself.
  explicit FlagSet(std::string name);
  // A set named `name` writing the error line and the flag list to `err`.
  FlagSet(std::string name, std::ostream& err);

  // Declares a text flag; `target` holds the default on return.
  void String(std::string name, std::string* target, std::string def, std::string usage);
  // Declares a boolean flag; `target` holds the default on return.
  void Bool(std::string name, bool* target, bool def, std::string usage);
  // Declares a duration flag; `target` holds the default on return.
  void Duration(std::string name, std::chrono::nanoseconds* target, std::chrono::nanoseconds def,
                std::string usage);

  // The flag list in name order, as printed after a flag error and for -h:
  // "Usage of <name>:\n  -db string\n    \tSQLite database file (default \"vendara.db\")\n...".
  // A boolean has no type word; a default equal to the zero value is left out.
  std::string Usage() const;

  // Parses flags from the front of `args` and stores the words after them
  // in `rest`. On a bad flag it returns an error whose message is the error
  // line and whose exitCode is 2 (with an output, the line and the flag
  // list are written there first); on -h or -help an error whose exitCode
  // is 0 (with an output, the list is written there). Flags before the bad
  // one keep the values they were given; `rest` is then left alone.
  base::Error Parse(const std::vector<std::string>& args, std::vector<std::string>* rest);

 private:
  enum class Kind { kString, kBool, kDuration };
  struct Def {
    std::string name;                         // flag name without dashes
    std::string usage;                        // help text
    std::string defText;                      // the default as written in the list; "" = zero value
    Kind kind = Kind::kString;                // the value's type
    std::string* text = nullptr;              // where a text flag goes
    bool* boolean = nullptr;                  // where a boolean flag goes
    std::chrono::nanoseconds* dur = nullptr;  // where a duration flag goes
  };
  void add(Def d);
  base::Error fail(const std::string& line);

  std::string name_;               // the sub-command's word
  std::ostream* err_ = nullptr;    // where errors and the flag list go; null = nowhere
  std::vector<Def> defs_;          // declared flags, kept in name order
};

// The exit code a flag-parsing error carries: 2 for a bad flag, 0 for -h;
// nullopt for every other error.
std::optional<int> exitCode(const base::Error& e);

}  // namespace shop::app
