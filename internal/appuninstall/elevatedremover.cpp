// The remover of this machine and the script that starts the helper
// elevated.
#include "appupdate/startedexecutable.h"
#include "appuninstall/removal.h"
#include "zevkoinstall/verification.h"

namespace appuninstall {

// Builds a PowerShell script that starts the executable, waits for it and ends with its exit code,
// so the caller of PowerShell sees the helper's own result.
std::string ElevatedHelperScript(std::string_view executable, const std::vector<std::string>& arguments) {
  using zevkoinstall::powerShellSingleQuoted;
  // Makes a failed start end the script here. Otherwise it would run on without a process and
  // could exit with 0.
  std::string script = "$ErrorActionPreference = 'Stop'\n";
  script += "$process = Start-Process -FilePath " + powerShellSingleQuoted(executable) + " -ArgumentList @(";
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) script += ",";
    script += powerShellSingleQuoted(arguments[i]);
  }
  // -PassThru is what yields the process object, and -Wait lets it finish before its ExitCode is
  // read.
  script += ") -Wait -PassThru -WindowStyle Hidden\n";
  script += "exit $process.ExitCode\n";
  return script;
}

errors::Result<WindowsRemover> NewWindowsRemover(std::function<errors::Result<std::string>()> ownExecutable,
                                                 zevkouninstall::SystemCalls sys) {
  auto installer = TRY(zevkouninstall::NewWindowsInstaller(std::move(sys)));
  // An empty function means the executable this program was started from.
  auto executable = ownExecutable ? ownExecutable() : appupdate::startedExecutable();
  if (!executable || executable->empty()) return errors::New("appuninstall: the Quorvantide executable is unavailable");
  // Installer and path are captured by value, so the remover stays usable after this call returns.
  return WindowsRemover{
      .Products = ProductsOf(installer),
      .Elevate = [installer, exe = *executable](const context::Context& ctx,
                                                const std::vector<std::string>& args) -> errors::Result<void> {
        return installer.RunElevatedPowerShell(ctx, ElevatedHelperScript(exe, args));
      },
      .EntryPoint = [](const appdescriptor::Descriptor& desc) { return desc.Windows.ResolveEntryPoint(); },
      .PurgePaths = {},
      .Exists = {},
  };
}

}  // namespace appuninstall
