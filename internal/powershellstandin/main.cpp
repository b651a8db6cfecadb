// powershell.exe of a machine without PowerShell. Its "RunAs" asks pkexec,
// whatever the environment names. Run as root it keeps nothing of the
// caller's environment that moves a folder or names a program: a root
// process that kept an unprivileged caller's environment (sudo -E, a
// wrapper) would otherwise have it judge packages against a trust file the
// caller chose.
#include <string>
#include <vector>

#include "platform/elevatedenvironment.h"
#include "platform/process.h"
#include "powershellstandin/powershellstandin.h"

int main(int argc, char** argv) {
  platform::SealElevatedEnvironment(powershellstandin::kScriptArguments);
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = powershellstandin::Run(args, powershellstandin::LinuxPlatform());
  // A Linux exit status holds only the low byte of the Windows code.
  return platform::StatusForWindowsExitCode(code);
}
