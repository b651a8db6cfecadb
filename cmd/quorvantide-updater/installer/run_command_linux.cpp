// The command runner on Linux: our stand-ins of the Windows programs, whose
// exit status is a Windows code modulo 256.
#include <strings.h>

#include <unistd.h>

#include "installer/windows_installer.h"
#include "platform/process.h"

namespace updaterinstall {

namespace {

bool IsPowerShell(const std::filesystem::path& executable) {
  return ::strcasecmp(executable.filename().c_str(), "powershell.exe") == 0;
}

// The updater's own environment without PSModulePath in any letter case,
// so no module path of the user's reaches the elevated PowerShell.
std::vector<std::string> PowerShellEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    if (name.size() == 12 && ::strncasecmp(name.data(), "PSModulePath", 12) == 0) continue;
    env.emplace_back(entry);
  }
  return env;
}

}  // namespace

errors::Result<std::string> runWindowsCommand(const context::Context& ctx, const std::filesystem::path& executable,
                                              const std::vector<std::string>& arguments) {
  platform::ProcessOptions options{.windowsExitCodes = true};
  if (IsPowerShell(executable)) options.env = PowerShellEnvironment();
  auto run = TRY(platform::RunProcess(ctx, executable, arguments, options));
  if (run.exitCode == 0) return std::move(run.output);
  if (run.exitCode < 0) return errors::Errorf("%s ended by signal %d", executable, run.signal);
  return errors::Typed(CommandExitCode{run.exitCode},
                       errors::Sprintf("%s exited with code %d", executable, run.exitCode));
}

}  // namespace updaterinstall
