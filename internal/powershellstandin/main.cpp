// powershell.exe of a machine without PowerShell.
#include <string>
#include <vector>

#include "platform/process.h"
#include "powershellstandin/powershellstandin.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = powershellstandin::Run(args, powershellstandin::LinuxPlatform());
  // A Linux exit status holds only the low byte of the Windows code.
  return platform::StatusForWindowsExitCode(code);
}
