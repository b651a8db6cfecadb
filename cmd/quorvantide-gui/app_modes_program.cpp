// The app-modes program that start-up hands the desktop apps' privileged
// modes to, with the original arguments. Run elevated, it keeps nothing of
// the caller's environment that moves a folder or a program.
#include <string>
#include <vector>

#include "app_modes.h"
#include "platform/elevatedenvironment.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto modes = gui::LinuxAppModesPlatform();
  // The file the user started, which start-up (elevated itself) names right
  // before it hands over, is read before the seal. It moves nothing: only
  // an installation file that nobody but root can change passes the check
  // it is for, which this program's own file must pass too.
  auto started = modes.executable();
  platform::SealElevatedEnvironment();
  modes.executable = [started] { return started; };
  return gui::RunAppModes(args, modes);
}
