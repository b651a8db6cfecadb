// The app-modes program of a test machine's build: elevated, it keeps the
// machine's variables, so that the machine root its tests give it (and the stand-in
// of the elevation prompt its children ask) stay in force.
#include <string>
#include <vector>

#include "app_modes.h"
#include "platform/elevatedenvironment.h"
#include "platform/testing/machinevariables.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto modes = gui::LinuxAppModesPlatform();
  auto started = modes.executable();
  platform::SealElevatedEnvironment(platform::testing::kMachineVariables);
  modes.executable = [started] { return started; };
  return gui::RunAppModes(args, modes);
}
