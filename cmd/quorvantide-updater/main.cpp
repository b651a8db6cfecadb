// quorvantide-updater <transaction identifier>: installs the staged
// self-update of the desktop program and starts the program again. Exit
// code 0 on success (also when Windows must restart first), 1 on any
// failure, whose text goes to standard error, one line per joined error.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/askingaccount.h"
#include "platform/elevatedenvironment.h"
#include "flow/flow.h"

int main(int argc, char** argv) {
  // What the prompt says of its caller, which the seal drops.
  const auto said = platform::PromptsCaller();
  // Before anything reads a folder or starts a child.
  platform::SealElevatedEnvironment();
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto asking = platform::AskingAccount(said);
  auto ran = updaterflow::Run(context::Context::Background(), args,
                              updaterflow::LinuxFlowPlatform(updaterinstall::runWindowsCommand, {}, asking));
  if (ran) return 0;
  std::fprintf(stderr, "%s\n", ran.error().Message().c_str());
  return 1;
}
