// powershell.exe of a test machine's build: as root too it keeps the
// machine's variables, so the machine root its tests give it and the
// stand-in of the elevation prompt they name stay in force, and "RunAs"
// asks that stand-in.
#include <string>
#include <vector>

#include "platform/elevatedenvironment.h"
#include "platform/process.h"
#include "platform/testing/machinevariables.h"
#include "powershellstandin/powershellstandin.h"
#include "powershellstandin/testing/standin_seam.h"

int main(int argc, char** argv) {
  platform::SealElevatedEnvironment(powershellstandin::kScriptArguments, platform::testing::kMachineVariables);
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = powershellstandin::Run(args, powershellstandin::testing::LinuxPlatformForTests(platform::testing::PromptStandIn()));
  return platform::StatusForWindowsExitCode(code);
}
