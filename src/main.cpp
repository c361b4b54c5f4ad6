#include <cstdio>
#include <string>
#include <vector>

#include "lib/startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  vm::begin_startup(args);
  auto state = vm::build_startup_state(vm::built_in_config());
  // The window shell comes next; until it stands the program has nothing to show.
  std::fputs("velmora-manager: the window is not built into this version yet\n", stderr);
  return 0;
}
