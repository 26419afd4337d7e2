// vendara: the shop assistant's one executable (see shop/app/cli.h).
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "base/os/memory.h"
#include "base/os/signals.h"
#include "shop/app/chat.h"
#include "shop/app/cli.h"
#include "shop/app/eval.h"
#include "shop/app/serve.h"
#include "shop/app/start.h"
#include "shop/app/webchat_cli.h"
#include "shop/documents/shopfile.h"
#include "shop/voice/whisper.h"

// Wires the program together and hands control to Main, whose return value becomes the exit code.
// Process-wide settings come first, then the command table from BuiltCommands gets its entries for
// evaluation, import, command line, shop, app and chat, and Main receives the table with the
// arguments. The closures only run if called, so a store is opened by the command that needs it
// and not here.
int main(int argc, char** argv) {
  base::KeepHeapsSmall();  // before any thread starts
  vendara_quiet();  // whisper.cpp and ggml never print
  std::vector<std::string> args(argv, argv + argc);
  // Sub-commands that wait for signals (serve, chat, the double-click start)
  // must call base::BlockShutdownSignals() before they start any thread.
  shop::app::Commands commands = shop::app::BuiltCommands();
  commands.runEval = shop::app::runEval;
  commands.importWorkbook = [](const std::string& db,
                                const std::string& workbook) -> base::Result<std::pair<int, int>> {
    shop::ShopFile file(shop::app::mustStore(db), workbook);
    if (base::Error err = file.Load()) return err;
    // Read after Load has succeeded; a failed load returns its error above and gives no counts.
    // The pair holds products first, FAQ entries second.
    shop::FileStatus st = file.Status();
    return std::make_pair(static_cast<int>(st.Products), static_cast<int>(st.FAQ));
  };
  commands.runCLI = [](const std::string& word, const std::vector<std::string>& rest) {
    return shop::app::runCLI(word, rest, std::cout, std::cerr);
  };
  commands.startShop = [](const std::string& dir, const std::string& db, const std::string& addr) {
    // The empty last argument is the ready callback, which startShop tests before calling.
    return shop::app::startShop(dir, db, addr, {});
  };
  commands.runApp = [](bool background) {
    base::BlockShutdownSignals();
    return shop::app::runApp(background, shop::app::startShop);
  };
  commands.chat = [](const shop::app::Flags& f) {
    shop::app::ChatOptions o;
    o.db = f.db;
    o.http = f.http;
    o.phone = f.phone;
    o.name = f.name;
    o.quiet = f.quiet;
    return shop::app::chat(o, std::cin, std::cout);
  };
  return shop::app::Main(args, commands, std::cout, std::cerr);
}
