// The command line: how `vendara` decides between the double-click start and
// a developer's sub-command, the one flag set the sub-commands share, and
// the dispatch to what each sub-command runs.
//
//   vendara                    double-click start (browser opened)
//   vendara --background       double-click start without the browser
//   vendara -psn_0_12345       double-click start (a macOS launcher argument)
//   vendara say|user|webuser   handed to the web chat command-line tools
//   vendara serve|chat|eval|import|sample|netcheck|transcribe [flags] [args]
//   vendara <anything else>    the usage text, exit code 2
//
// Flags are parsed like Go's flag package (shop/app/flagset.h): one or two
// dashes, the value as the next argument or after "=", a boolean set by its
// name alone, parsing stops at the first argument that is no flag (or after
// "--"), so flags must come before the positional arguments. `import`
// alone also takes flags after its workbook, as its usage line shows them
// ("vendara import book.xlsx --db shop.db").
//
// What the sub-commands run lives in other modules; `Commands` is the seam.
// A member left empty is machinery this build does not have: the
// sub-command then says so on standard error and ends with exit code 1.
//
// Thread-safety: `Main` runs on the process's main thread; the parser is a
// pure function and safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace shop {
class Store;
}

namespace shop::app {

// The usage text, printed for a word that names no sub-command.
extern const char kUsage[];

// The sample customer of the terminal chat's --name default and of the
// tool-choice evaluation's find_customer case.
inline constexpr const char kSampleCustomerName[] = "Asha Verma";

// The default URL of `netcheck`: the Telegram Bot API's getMe method with a
// dummy token of bot id 0 (any answer proves the network path works).
inline constexpr const char kNetcheckURL[] = "https://api.telegram.org/bot0:netcheck/getMe";

// Values of the flag set the sub-commands share.
struct Flags {
  std::string db = "vendara.db";                 // SQLite database file
  std::string addr = "127.0.0.1:2007";           // web address (serve)
  std::string http = ":8081";                    // owner console beside the terminal chat; "" = none
  std::string phone = "+31600000001";            // customer phone (chat)
  std::string name = kSampleCustomerName;        // customer name (chat)
  bool quiet = false;                            // hide the raw model call lines (chat)
  std::vector<std::string> args;                 // positional arguments after the flags
};

// How a parse ended.
enum class ParseStatus {
  kOk,     // flags set, positional arguments collected
  kHelp,   // -h or -help: the flag list was asked for (exit code 0)
  kError,  // a bad flag or value (exit code 2)
};

// The outcome of ParseFlags.
struct ParseResult {
  ParseStatus status = ParseStatus::kOk;  // how the parse ended
  std::string error;                      // the error line for kError ("flag provided but not defined: -x")
};

// Parses `args` (the arguments after the sub-command word) into `flags`,
// which holds the defaults on entry.
ParseResult ParseFlags(const std::vector<std::string>& args, Flags* flags);

// The flag list with defaults, as printed after a flag error or for -h:
// "Usage of <set>:\n  -addr string\n    \tweb address (serve) (default ...)\n...".
std::string FlagUsage(std::string_view set_name);

// What the sub-commands run. Each returns the process's exit code, writing
// its own output; fatal errors go through the process-wide logger.
struct Commands {
  // The double-click start; `background` skips opening the browser.
  std::function<int(bool background)> runApp;
  // The web chat command-line tools (say, user, webuser): nullopt when the
  // word is not theirs, else the exit code.
  std::function<std::optional<int>(const std::string& word, const std::vector<std::string>& rest)> runCLI;
  // The shop in the foreground: data folder, database path, listen address.
  std::function<int(const std::string& dir, const std::string& db, const std::string& addr)> startShop;
  // The terminal chat with the parsed flags (db, http, phone, name, quiet).
  std::function<int(const Flags& flags)> chat;
  // The tool-choice evaluation on the database.
  std::function<int(const std::string& db)> runEval;
  // Reads the workbook into the store at `db`; the counts of products and
  // questions read.
  std::function<base::Result<std::pair<int, int>>(const std::string& db, const std::string& workbook)> importWorkbook;
  // Writes the sample kit into a folder.
  std::function<base::Error(const std::string& dir)> writeSample;
  // Transcribes a voice note with the store at `db`; the transcript.
  std::function<base::Result<std::string>(const std::string& db, const std::string& file)> transcribe;
  // One GET of `url` within `timeout`; the status code. `netcheck` uses it.
  std::function<base::Result<int>(const std::string& url, std::chrono::milliseconds timeout)> httpGet;
};

// The commands this build has: `netcheck` over the libcurl client,
// `sample` (shop/app/sample.h) and `transcribe` (builtTranscriber on the
// store at --db); main fills in the others.
Commands BuiltCommands();

// Reports a sub-command whose machinery this build lacks on `err`
// ("vendara: <name>: not available in this build") and returns exit code 1.
int NotAvailable(std::string_view name, std::ostream& err);

// Runs the command line `argv` (argv[0] is the program) and returns the exit
// code. Standard output and error are `out` and `err`.
int Main(const std::vector<std::string>& argv, const Commands& commands, std::ostream& out,
         std::ostream& err);

// Opens the store at `path`; on failure the error goes through the
// process-wide logger and the process ends with exit code 1.
std::shared_ptr<Store> mustStore(const std::string& path);

}  // namespace shop::app
