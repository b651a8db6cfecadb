// msiexec.exe of a test machine's build: an unelevated call asks the
// stand-in of the elevation prompt the machine's tests name
// (QUORVANTIDE_PKEXEC), where the installed build always asks pkexec.
#include <filesystem>
#include <string>
#include <vector>

#include "msiexecstandin/msiexecstandin.h"
#include "msiexecstandin/testing/standin_seam.h"
#include "platform/elevatedenvironment.h"
#include "platform/process.h"
#include "platform/testing/machinevariables.h"

int main(int argc, char** argv) {
  platform::SealElevatedEnvironment(platform::kMachineRootVariable);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::error_code ec;  // an unknown path of our own only fails the elevated run
  int code = msiexecstandin::Run(args, msiexecstandin::testing::LinuxPlatformForTests(
                                           std::filesystem::read_symlink("/proc/self/exe", ec),
                                           platform::testing::PromptStandIn()));
  return platform::StatusForWindowsExitCode(code);
}
