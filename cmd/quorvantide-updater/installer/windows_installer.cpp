/*
 * Drives an update from the accepted request to the installed package: request and dependencies
 * are checked, PowerShell proves the package, and msiexec installs the same path. PackageUnchanged
 * is asked before the proof and again right before msiexec. Failures are wrapped with the name of
 * their stage, and the exit code travels from the runner's error into ReplacementError. Relaunch
 * is a separate call that Install never makes.
 */
#include "installer/windows_installer.h"

#include <chrono>

#include "powershellcommand/powershellcommand.h"
#include "seam/strictjson/utf8.h"

namespace updaterinstall {

namespace {

namespace fs = std::filesystem;

// msiexec's own limit; the caller's context can only shorten it.
constexpr auto kInstallDeadline = std::chrono::seconds(900);

// Both the proof and msiexec take their path from here, so the file that is checked is the file
// that is installed.
fs::path PackagePath(const appupdate::Transaction& t) {
  return t.protectedStageFile.empty() ? fs::path(t.stageFile) : fs::path(t.protectedStageFile);
}

}  // namespace

errors::Error NewReplacementError(std::string stage, int code, errors::Error cause) {
  // Built before stage is moved into the error, as the string can't be relied on afterwards.
  auto message = "appupdate: replacement failed at " + stage;
  return errors::Typed(ReplacementError{std::move(stage), code}, std::move(message), {std::move(cause)});
}

std::string encodeWindowsPowerShellInvocation(std::string_view script, const std::vector<std::string>& arguments) {
  return powershellcommand::EncodeInvocation(script, arguments);
}

std::optional<int> windowsExitCode(const errors::Error& err) {
  if (const auto* exit = errors::As<CommandExitCode>(err)) return exit->code;
  return std::nullopt;
}

errors::Result<void> WindowsInstaller::verify(const context::Context& ctx,
                                              const appupdate::Transaction& transaction) const {
  auto powershell = SystemExecutable({"WindowsPowerShell", "v1.0", "powershell.exe"});
  if (!powershell || powershell->empty()) return errors::New("appupdate: Windows signature verifier is unavailable");
  auto encoded = encodeWindowsPowerShellInvocation(
      MsiVerificationScript(), {PackagePath(transaction).string(), transaction.targetVersion,
                                std::string(kExpectedPublisher), std::string(kExpectedUpgradeCode)});
  auto output = Run(ctx, *powershell, {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", encoded});
  // Trimming removes the line end that Write-Output adds; any other text around the marker still
  // fails the comparison.
  if (!output || seam::strictjson::utf8::TrimSpace(*output) != kVerifiedMarker) {
    return errors::New("appupdate: Quorvantide MSI identity or signature verification failed");
  }
  return errors::Ok();
}

errors::Result<WindowsInstallResult> WindowsInstaller::Install(const context::Context& ctx,
                                                               appupdate::Transaction transaction,
                                                               const fs::path& executable) const {
  if (transaction.artifactKind != "msi" || transaction.targetVersion.empty() ||
      !fs::path(transaction.stageFile).is_absolute() || executable.empty()) {
    return errors::New("appupdate: invalid Windows update installation request");
  }
  if (!Run || !SystemExecutable || !Launch) {
    return errors::New("appupdate: Windows installer dependencies are incomplete");
  }
  // Asked twice below, so the callback must give a fresh answer on each call.
  auto unchanged = [&]() -> errors::Result<void> {
    if (!PackageUnchanged) return errors::Ok();
    if (auto same = PackageUnchanged(); !same) return NewReplacementError("protected-copy", 0, same.error());
    return errors::Ok();
  };
  TRY(unchanged());
  if (auto verified = verify(ctx, transaction); !verified) {
    return NewReplacementError("msi-verification", 0, verified.error());
  }
  auto msiexec = SystemExecutable({"msiexec.exe"});
  if (!msiexec || msiexec->empty()) {
    return NewReplacementError("msi-install", 0, errors::New("appupdate: Windows Installer is unavailable"));
  }
  std::vector<std::string> args = {"/i", PackagePath(transaction).string(), "/qn", "/norestart"};
  if (!DiagnosticLog.empty()) {
    if (!DiagnosticLog.is_absolute()) {
      return NewReplacementError("protected-state", 0,
                                 errors::New("appupdate: diagnostic log path is not absolute"));
    }
    args.insert(args.end(), {"/L*v", DiagnosticLog.string()});
  }
  TRY(unchanged());
  // The time limit starts here, so the time PowerShell took for the proof does not count against
  // it.
  auto [installCtx, cancel] = context::WithTimeout(ctx, kInstallDeadline);
  auto run = Run(installCtx, *msiexec, args);
  // Whether the deadline or the caller ended the run is read before the
  // derived context is released.
  auto ended = installCtx.Err();
  cancel();
  if (run) return WindowsInstallResult{};
  // An ended context is reported before any exit code, so a killed child's code is not mistaken
  // for msiexec's answer.
  if (!ended) return NewReplacementError("msi-install", 0, ended.error());
  auto code = windowsExitCode(run.error());
  // An empty optional equals neither constant, so a run without an exit code falls through to the
  // failure below.
  if (code == kWindowsRestartInitiated || code == kWindowsRestartRequired) {
    return WindowsInstallResult{.RestartRequired = true};
  }
  // A run that ended with 1603 gives Code 1603; one that never started has no code and gives 0.
  return NewReplacementError("msi-install", code.value_or(0),
                             errors::New("appupdate: Quorvantide MSI installation failed"));
}

errors::Result<void> WindowsInstaller::Relaunch(const context::Context& ctx, const fs::path& executable) const {
  if (!Launch || executable.empty()) return errors::New("appupdate: Windows relaunch is unavailable");
  if (auto launched = Launch(ctx, executable); !launched) {
    return errors::Errorf("appupdate: relaunch Quorvantide: %w", launched.error());
  }
  return errors::Ok();
}

}  // namespace updaterinstall
