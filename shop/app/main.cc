// vendara: the shop assistant's one executable (see shop/app/cli.h).
#include <iostream>
#include <string>
#include <vector>

#include "shop/app/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  shop::app::Commands commands = shop::app::BuiltCommands();
  return shop::app::Main(args, commands, std::cout, std::cerr);
}
