// The command runner on Linux: our stand-ins of the Windows programs, whose
// exit status is a Windows code modulo 256.
#include <strings.h>

#include "appupdate/windowsprocesses.h"
#include "installer/windows_installer.h"
#include "platform/process.h"

namespace updaterinstall {

namespace {

bool IsPowerShell(const std::filesystem::path& executable) {
  return ::strcasecmp(executable.filename().c_str(), "powershell.exe") == 0;
}

}  // namespace

errors::Result<std::string> runWindowsCommand(const context::Context& ctx, const std::filesystem::path& executable,
                                              const std::vector<std::string>& arguments) {
  platform::ProcessOptions options{.windowsExitCodes = true};
  if (IsPowerShell(executable)) options.env = appupdate::windowsPowerShellEnvironment({});
  auto run = TRY(platform::RunProcess(ctx, executable, arguments, options));
  if (run.exitCode == 0) return std::move(run.output);
  if (run.exitCode < 0) return errors::Errorf("%s ended by signal %d", executable, run.signal);
  return errors::Typed(CommandExitCode{run.exitCode},
                       errors::Sprintf("%s exited with code %d", executable, run.exitCode));
}

}  // namespace updaterinstall
