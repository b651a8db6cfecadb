// msiexec.exe of a machine without Windows Installer: an unelevated call
// asks pkexec, whatever the environment names.
#include <filesystem>
#include <string>
#include <vector>

#include "msiexecstandin/msiexecstandin.h"
#include "platform/elevatedenvironment.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  platform::SealElevatedEnvironment(platform::kMachineRootVariable);
  std::vector<std::string> args(argv + 1, argv + argc);
  std::error_code ec;  // an unknown path of our own only fails the elevated run
  int code =
      msiexecstandin::Run(args, msiexecstandin::LinuxPlatform(std::filesystem::read_symlink("/proc/self/exe", ec)));
  // A Linux exit status holds only the low byte of the Windows code.
  return platform::StatusForWindowsExitCode(code);
}
