// The app-modes program that start-up hands the desktop apps' privileged
// modes to, with the original arguments.
#include <string>
#include <vector>

#include "app_modes.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return gui::RunAppModes(args, gui::LinuxAppModesPlatform());
}
