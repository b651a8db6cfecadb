// The Runner of the program: the platform's one process runner, with the
// program's environment, both streams captured and the child killed with
// the context. Our stand-ins of Windows programs exit with the Windows code
// modulo 256; the runner reads it back. PowerShell's package checks are
// answered natively.
#include "platform/process.h"
#include "zevkoinstall/nativepowershell.h"
#include "zevkoinstall/zevkoinstall.h"

namespace zevkoinstall {

errors::Result<std::string> ExecRunner::Run(const context::Context& ctx, const std::string& program,
                                            const std::vector<std::string>& args) {
  if (IsSystemPowerShell(program)) return RunPowerShellNatively(ctx, args, Trust);
  platform::ProcessOptions options;
  options.windowsExitCodes = true;
  auto run = TRY(platform::RunProcess(ctx, program, args, options));
  if (run.signal != 0) {
    return errors::Typed(ExitError{-1}, errors::Sprintf("signal: killed by signal %d", run.signal));
  }
  if (run.exitCode != 0) {
    return errors::Typed(ExitError{run.exitCode}, errors::Sprintf("exit status %d", run.exitCode));
  }
  return std::move(run.output);
}

}  // namespace zevkoinstall
