// The web chat command-line tools: work with the test customers and the
// block list without the browser, and chat with a running shop as a test
// customer from a terminal.
//
//   vendara webuser add <username> <password> [--name ..] | list | delete <username> [--db vendara.db]
//   vendara user block|unblock <id or phone> | list [--db vendara.db]
//   vendara say --user <name> --password <pw> [--url http://127.0.0.1:2007]
//               [--location lat,lng] [--quiet 3s] [--timeout 1m] words...
//
// Flags and words may be mixed in any order (parseAny); every word that
// begins with a dash is read as a flag, also inside the text of say. A bad
// flag prints the error and the flag list on standard error and ends with
// exit code 2; -h prints the flag list and ends with exit code 0. Any other
// failure prints "vendara <sub-command>: <error>" on standard error and
// ends with exit code 1.
//
// say logs in through the web chat's JSON routes (POST /webchat/login),
// notes the id of the customer's newest message (GET /webchat/messages,
// following full pages with ?after= to the end), sends one message
// (POST /webchat/send), then polls every 250 ms and prints each reply of the
// shop as "shop> " lines with the seconds since the send; it ends --quiet
// after the last reply, or fails "no reply within <timeout>" when none came.
// The session cookie lives in the tool's own HTTP client for this one run.
//
// The flag sets are shop/app/flagset.h's FlagSet, writing to `err`.
//
// Thread-safety: the functions run on the calling thread and share nothing.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "shop/app/flagset.h"

namespace shop::app {

// Flags and positional words in any order: parses flags, takes the next
// word as a positional word, and parses flags again after it, until no
// argument is left.
base::Result<std::vector<std::string>> parseAny(FlagSet& flags, const std::vector<std::string>& args);

// The clock say runs on; both members empty mean the real steady clock and
// a real sleep.
struct SayClock {
  std::function<std::chrono::steady_clock::time_point()> now;  // the current time
  std::function<void(std::chrono::nanoseconds)> sleep;        // waits that long
};

// vendara webuser ...: adds, lists and deletes test customers.
base::Error webuserCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// vendara user ...: blocks, unblocks and lists customers.
base::Error userCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// vendara say ...: one message to a running shop as a test customer; the
// replies go to `out`.
base::Error sayCmd(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                   const SayClock& clock = {});

// Runs say, user or webuser and returns its exit code (0, 1 after the
// "vendara <word>: <error>" line on `err`, or the flag parser's 0 or 2);
// nullopt and nothing done for any other word.
std::optional<int> runCLI(const std::string& word, const std::vector<std::string>& args, std::ostream& out,
                          std::ostream& err);

}  // namespace shop::app
