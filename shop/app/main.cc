// vendara: the shop assistant's one executable (see shop/app/cli.h).
#include <iostream>
#include <string>
#include <vector>

#include "shop/app/cli.h"
#include "shop/app/eval.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Sub-commands that wait for signals (serve, chat, the double-click start)
  // must call base::BlockShutdownSignals() before they start any thread.
  shop::app::Commands commands = shop::app::BuiltCommands();
  commands.runEval = shop::app::runEval;
  return shop::app::Main(args, commands, std::cout, std::cerr);
}
