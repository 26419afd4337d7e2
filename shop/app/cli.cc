/*
 * Turns a command line into one call and an exit code. Main first picks out the double-click
 * forms, then offers the word to `runCLI`, and only then parses the shared flags for the words in
 * kFlagWords. The work is reached through the functions in Commands, so the caller decides what is
 * available, and a command whose function is empty ends with a message and code 1. Code 0 also
 * covers a request for help, and 2 stands for an unknown word or bad flags.
 */
#include "shop/app/cli.h"

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "base/os/env.h"
#include "base/http/http_client.h"
#include "base/log.h"
#include "shop/app/flagset.h"
#include "shop/app/sample.h"
#include "shop/app/serve.h"
#include "shop/app/shop_env.h"
#include "shop/store/db.h"

namespace shop::app {

// Printed for a word Main does not know. "netcheck" and "transcribe" are accepted by Main but not
// listed here.
const char kUsage[] =
    "vendara - Vendara AI, a free, local shop assistant that works with WhatsApp, Telegram and your website\n"
    "\n"
    "Shop owners: double-click Vendara AI. Everything else happens in the browser.\n"
    "\n"
    "For developers:\n"
    "  vendara                                                     same as a double-click (add --background to skip the browser)\n"
    "  vendara serve   [--addr 127.0.0.1:2007] [--db vendara.db]              the shop in the foreground; files next to the database\n"
    "  vendara chat    [--http :8081] [--phone +31...] [--name ..]  terminal customer simulator (same bot, a fake channel)\n"
    "  vendara import  <products.xlsx> [--db vendara.db]             read a products workbook (sheets Products, FAQ, Delivery slots)\n"
    "  vendara eval    [--db vendara.db]                             score the model on the built-in customer messages\n"
    "  vendara sample  [dir]                                        write the example products.xlsx and demo QR\n"
    "  vendara webuser add <user> <password> [--name ..] | list | delete <user>   web chat test customers [--db]\n"
    "  vendara user    block|unblock <id or phone> | list          block a customer on every channel [--db]\n"
    "  vendara say     --user <u> --password <p> [--url http://127.0.0.1:2007] [--location lat,lng] \"text\"\n"
    "                                                             chat as a test customer with a running shop\n";

namespace {

// Declares the shared set on `flags`, whose values are the defaults.
void declare(FlagSet& fs, Flags* flags) {
  // Each field is both the target of its flag and the source of its default, so parsing into a
  // filled Flags keeps earlier values that are not given again. The second parse of `import`
  // relies on this: in `import --db a.db x.xlsx --quiet` the database stays a.db.
  fs.String("addr", &flags->addr, flags->addr, "web address (serve)");
  fs.String("db", &flags->db, flags->db, "SQLite database file");
  fs.String("http", &flags->http, flags->http, "web address for owner actions while chatting (chat); empty to disable");
  fs.String("name", &flags->name, flags->name, "customer name (chat)");
  fs.String("phone", &flags->phone, flags->phone, "customer phone (chat)");
  fs.Bool("quiet", &flags->quiet, flags->quiet, "hide the raw model call lines (chat)");
}

// Ends a sub-command fatally: one log line, exit code 1.
int fatal(std::string_view message) {
  // Only logs and returns the code; the caller must return it in turn for the process to end.
  base::LogLine(message);
  return 1;
}

// The words whose arguments go through the shared flag set. A new word needs an entry here and its
// own branch in Main: one without a branch would run as "transcribe", which Main handles last
// without testing the word.
const std::vector<std::string> kFlagWords = {"serve", "chat", "eval", "import", "sample", "netcheck", "transcribe"};

}  // namespace

ParseResult ParseFlags(const std::vector<std::string>& args, Flags* flags) {
  FlagSet fs("flags");  // the caller prints errors with the sub-command's word
  declare(fs, flags);
  // Collected in a local first, so a failed parse leaves flags->args as it was.
  std::vector<std::string> rest;
  base::Error e = fs.Parse(args, &rest);
  if (!e) {
    flags->args = std::move(rest);
    return {};
  }
  // A help request comes back from Parse as an error too and is told apart only by its exit code
  // of 0.
  if (exitCode(e) == 0) return {ParseStatus::kHelp, ""};
  return {ParseStatus::kError, e.message()};
}

std::string FlagUsage(std::string_view set_name) {
  // A fresh Flags makes the text show the built-in defaults, whatever values the user has typed.
  Flags defaults;
  FlagSet fs(std::string{set_name});
  declare(fs, &defaults);
  return fs.Usage();
}

int NotAvailable(std::string_view name, std::ostream& err) {
  err << "vendara: " << name << ": not available in this build\n";
  return 1;
}

// Sets the sample, transcription and HTTP functions. The other entries stay as Commands declares
// them, for the caller to fill before it calls Main.
Commands BuiltCommands() {
  Commands c;
  c.writeSample = [](const std::string& dir) { return WriteSample(dir); };
  c.transcribe = [](const std::string& db, const std::string& file) {
    // An unopenable database ends the process here, so it does not come back as an error result.
    std::shared_ptr<Store> s = mustStore(db);
    return builtTranscriber()(*s, file);
  };
  c.httpGet = [](const std::string& url, std::chrono::milliseconds timeout) -> base::Result<int> {
    base::HttpClient client(base::HttpClientOptions{.Timeout = timeout});
    base::HttpRequest req;
    req.URL = url;
    base::Result<std::unique_ptr<base::HttpStream>> r = client.Open(base::Context(), req);
    if (!r.ok()) return r.error();
    // The status is handed back without judging it; a 404 is a result here, not an error.
    int status = (*r)->Status();
    (*r)->Close();  // the body is not wanted
    return status;
  };
  return c;
}

int Main(const std::vector<std::string>& argv, const Commands& commands, std::ostream& out,
         std::ostream& err) {
  // Double-click forms.
  if (argv.size() < 2 || argv[1] == "--background" || (argv[1].size() >= 5 && argv[1].rfind("-psn_", 0) == 0)) {
    // The size is tested again because this branch is also taken with no argument at all, when
    // argv[1] does not exist. A "-psn_" argument, which macOS may add when a program is opened
    // from the Finder, counts as a normal start, not a background one.
    bool background = argv.size() >= 2 && argv[1] == "--background";
    if (!commands.runApp) return NotAvailable("double-click start", err);
    return commands.runApp(background);
  }
  const std::string& word = argv[1];
  std::vector<std::string> rest(argv.begin() + 2, argv.end());

  if (commands.runCLI) {
    // Asked before the flag words, so a word it answers does not reach the branches below even
    // when kFlagWords lists it. An empty optional means the word is not its own, and the search
    // goes on.
    if (std::optional<int> code = commands.runCLI(word, rest)) return *code;
  } else if (word == "say" || word == "user" || word == "webuser") {
    // Without this branch these words would get the general usage text, as if they did not exist.
    return NotAvailable(word, err);
  }

  bool flag_word = false;
  for (const std::string& w : kFlagWords) flag_word = flag_word || w == word;
  if (!flag_word) {
    out << kUsage;
    return 2;
  }

  Flags flags;
  ParseResult parsed = ParseFlags(rest, &flags);
  // The usage line of `import` shows --db after the workbook, so its flags
  // may follow the workbook too: what comes after it is parsed again.
  if (word == "import" && parsed.status == ParseStatus::kOk && flags.args.size() > 1) {
    // Kept aside because a successful ParseFlags replaces flags.args. For `import b.xlsx --db
    // x.db` the first parse leaves [b.xlsx, --db, x.db], the second sets the database and leaves
    // nothing, and the workbook is put back as the only argument. A second workbook would remain
    // and fail the count check further down.
    std::string book = flags.args[0];
    std::vector<std::string> after(flags.args.begin() + 1, flags.args.end());
    parsed = ParseFlags(after, &flags);
    flags.args.insert(flags.args.begin(), std::move(book));
  }
  // Tested after the second parse of `import`, so help or a bad flag behind the workbook ends up
  // here too.
  if (parsed.status == ParseStatus::kHelp) {
    err << FlagUsage(word);
    return 0;
  }
  if (parsed.status == ParseStatus::kError) {
    err << parsed.error << "\n" << FlagUsage(word);
    return 2;
  }

  if (word == "serve") {
    if (!commands.startShop) return NotAvailable(word, err);
    // The shop's folder follows from the database path: `--db data/shop.db` gives "data".
    return commands.startShop(base::DirName(flags.db), flags.db, flags.addr);
  }
  if (word == "chat") {
    if (!commands.chat) return NotAvailable(word, err);
    return commands.chat(flags);
  }
  if (word == "eval") {
    if (!commands.runEval) return NotAvailable(word, err);
    return commands.runEval(flags.db);
  }
  if (word == "import") {
    // A wrong number of arguments is a fatal log line with code 1, unlike a bad flag, which gives
    // code 2 and the flag list.
    if (flags.args.size() != 1) return fatal("usage: vendara import <products.xlsx>");
    if (!commands.importWorkbook) return NotAvailable(word, err);
    base::Result<std::pair<int, int>> counts = commands.importWorkbook(flags.db, flags.args[0]);
    if (!counts.ok()) return fatal(counts.error().message());
    // The pair holds products first and questions second. Both are ints, so the compiler would not
    // notice a swap.
    out << fmt::format("read {} products and {} questions from {}\n", counts->first, counts->second,
                       flags.args[0]);
    return 0;
  }
  if (word == "sample") {
    // Further arguments are ignored.
    std::string dir = flags.args.empty() ? "sample" : flags.args[0];
    if (!commands.writeSample) return NotAvailable(word, err);
    if (base::Error e = commands.writeSample(dir)) return fatal(e.message());
    out << "wrote " << dir << "\n";
    return 0;
  }
  if (word == "netcheck") {
    std::string url = flags.args.empty() ? kNetcheckURL : flags.args[0];
    if (!commands.httpGet) return NotAvailable(word, err);
    auto start = std::chrono::steady_clock::now();
    base::Result<int> status = commands.httpGet(url, std::chrono::seconds(20));
    // Only a request that yields no status fails. An answer such as HTTP 500 is printed and still
    // ends with 0, so scripts must read the output to see it.
    if (!status.ok()) return fatal(status.error().message());
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out << fmt::format("{} -> HTTP {} ({:.2f}s)\n", url, *status, secs);
    return 0;
  }
  // transcribe
  if (flags.args.size() != 1) return fatal("usage: vendara transcribe <voice-note.ogg>");
  if (!commands.transcribe) return NotAvailable(word, err);
  // With the function from BuiltCommands the measured time includes opening the database.
  auto start = std::chrono::steady_clock::now();
  base::Result<std::string> text = commands.transcribe(flags.db, flags.args[0]);
  if (!text.ok()) return fatal(text.error().message());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out << fmt::format("{}\n({:.2f}s)\n", *text, secs);
  return 0;
}

// Callers need no null or error check, as a failed open does not return.
std::shared_ptr<Store> mustStore(const std::string& path) {
  base::Result<std::shared_ptr<Store>> s = OpenStore(path, storeOptions());
  if (!s.ok()) {
    base::LogLine(s.error().message());
    // std::exit destroys static objects but not the locals of the calling functions, so call this
    // before holding anything that needs an orderly release.
    std::exit(1);
  }
  return *s;
}

}  // namespace shop::app
