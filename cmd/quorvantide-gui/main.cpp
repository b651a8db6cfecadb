/*
 * Hands the arguments after the program name to the GUI.
 */
#include <string>
#include <vector>

#include "startup.h"

int main(int argc, char** argv) {
  // With an argc of 0 nothing is skipped, which keeps the range valid.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return gui::Run(args, gui::LinuxStartupPlatform());
}
