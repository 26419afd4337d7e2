#include "shop/app/cli.h"

#include <chrono>
#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "base/env.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/strings.h"
#include "shop/app/sample.h"
#include "shop/db.h"

namespace shop::app {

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

// One flag of the shared set, in name order (the order of the flag list).
struct FlagDef {
  const char* name;    // flag name without dashes
  bool boolean;        // set by its name alone
  const char* usage;   // help text
  std::string Flags::*text;  // the text field it sets (null for the boolean)
};

const std::vector<FlagDef>& flagDefs() {
  static const std::vector<FlagDef> defs = {
      {"addr", false, "web address (serve)", &Flags::addr},
      {"db", false, "SQLite database file", &Flags::db},
      {"http", false, "web address for owner actions while chatting (chat); empty to disable", &Flags::http},
      {"name", false, "customer name (chat)", &Flags::name},
      {"phone", false, "customer phone (chat)", &Flags::phone},
      {"quiet", true, "hide the raw model call lines (chat)", nullptr},
  };
  return defs;
}

// strconv.ParseBool.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") return false;
  return std::nullopt;
}

// Ends a sub-command fatally: one log line, exit code 1.
int fatal(std::string_view message) {
  base::LogLine(message);
  return 1;
}

const std::vector<std::string> kFlagWords = {"serve", "chat", "eval", "import", "sample", "netcheck", "transcribe"};

}  // namespace

ParseResult ParseFlags(const std::vector<std::string>& args, Flags* flags) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags and is dropped
        i++;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {ParseStatus::kError, "bad flag syntax: " + s};
    }
    i++;
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const FlagDef* def = nullptr;
    for (const FlagDef& d : flagDefs()) {
      if (name == d.name) def = &d;
    }
    if (def == nullptr) {
      if (name == "help" || name == "h") return {ParseStatus::kHelp, ""};
      return {ParseStatus::kError, "flag provided but not defined: -" + name};
    }
    if (def->boolean) {
      if (has_value) {
        std::optional<bool> b = parseBool(value);
        if (!b) {
          return {ParseStatus::kError,
                  fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(value), name)};
        }
        flags->quiet = *b;
      } else {
        flags->quiet = true;
      }
      continue;
    }
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return {ParseStatus::kError, "flag needs an argument: -" + name};
    flags->*(def->text) = value;
  }
  flags->args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagUsage(std::string_view set_name) {
  Flags defaults;
  std::string out = fmt::format("Usage of {}:\n", set_name);
  for (const FlagDef& d : flagDefs()) {
    std::string line = fmt::format("  -{}", d.name);
    if (!d.boolean) line += " string";
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += d.usage;
    if (!d.boolean) {
      const std::string& def = defaults.*(d.text);
      if (!def.empty()) line += fmt::format(" (default {})", base::Quote(def));
    }
    out += line + "\n";
  }
  return out;
}

int NotAvailable(std::string_view name, std::ostream& err) {
  err << "vendara: " << name << ": not available in this build\n";
  return 1;
}

Commands BuiltCommands() {
  Commands c;
  c.writeSample = [](const std::string& dir) { return WriteSample(dir); };
  c.httpGet = [](const std::string& url, std::chrono::milliseconds timeout) -> base::Result<int> {
    base::HttpClient client(base::HttpClientOptions{.Timeout = timeout});
    base::HttpRequest req;
    req.URL = url;
    base::Result<std::unique_ptr<base::HttpStream>> r = client.Open(base::Context(), req);
    if (!r.ok()) return r.error();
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
    bool background = argv.size() >= 2 && argv[1] == "--background";
    if (!commands.runApp) return NotAvailable("double-click start", err);
    return commands.runApp(background);
  }
  const std::string& word = argv[1];
  std::vector<std::string> rest(argv.begin() + 2, argv.end());

  if (commands.runCLI) {
    if (std::optional<int> code = commands.runCLI(word, rest)) return *code;
  } else if (word == "say" || word == "user" || word == "webuser") {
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
    if (flags.args.size() != 1) return fatal("usage: vendara import <products.xlsx>");
    if (!commands.importWorkbook) return NotAvailable(word, err);
    base::Result<std::pair<int, int>> counts = commands.importWorkbook(flags.db, flags.args[0]);
    if (!counts.ok()) return fatal(counts.error().message());
    out << fmt::format("read {} products and {} questions from {}\n", counts->first, counts->second,
                       flags.args[0]);
    return 0;
  }
  if (word == "sample") {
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
    if (!status.ok()) return fatal(status.error().message());
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out << fmt::format("{} -> HTTP {} ({:.2f}s)\n", url, *status, secs);
    return 0;
  }
  // transcribe
  if (flags.args.size() != 1) return fatal("usage: vendara transcribe <voice-note.ogg>");
  if (!commands.transcribe) return NotAvailable(word, err);
  auto start = std::chrono::steady_clock::now();
  base::Result<std::string> text = commands.transcribe(flags.db, flags.args[0]);
  if (!text.ok()) return fatal(text.error().message());
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out << fmt::format("{}\n({:.2f}s)\n", *text, secs);
  return 0;
}

std::shared_ptr<Store> mustStore(const std::string& path) {
  base::Result<std::shared_ptr<Store>> s = OpenStore(path);
  if (!s.ok()) {
    base::LogLine(s.error().message());
    std::exit(1);
  }
  return *s;
}

}  // namespace shop::app
