// The last proof and the installation of the package, once the desktop
// program has exited: PowerShell checks the package's Authenticode
// signature and its Windows Installer identity (publisher, product name,
// version, x64 template, every upgrade code), msiexec installs it without
// any user interface, and the program is started again through the
// launcher the caller gives.
//
// A check passes only when PowerShell ends with exit code 0 and prints
// exactly the marker line; its failure texts are never read. The arguments
// reach the script inside one encoded command (powershellcommand), so no
// path or version is ever parsed by PowerShell's command line.
//
//   updaterinstall::WindowsInstaller installer{.DiagnosticLog = log, .Run = run,
//                                              .SystemExecutable = system, .Launch = launch};
//   auto result = installer.Install(ctx, transaction, program);
//   if (!result) if (auto* failed = errors::As<updaterinstall::ReplacementError>(result.error())) ...
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appupdate/transaction.h"
#include "context/context.h"
#include "seam/errors/errors.h"

namespace updaterinstall {

inline constexpr int kWindowsRestartInitiated = 1641;
inline constexpr int kWindowsRestartRequired = 3010;

// What the package must prove; compiled in, never taken from the record.
inline constexpr std::string_view kExpectedPublisher = "Ostrevale, LLC";
inline constexpr std::string_view kExpectedProductName = "Quorvantide";
inline constexpr std::string_view kExpectedUpgradeCode = "{6B2D9E41-C835-4A07-9F5C-13E8A2D7B0C4}";
inline constexpr std::string_view kVerifiedMarker = "QUORVANTIDE_MSI_VERIFIED";

// The exit code of a child that ended with a code other than 0; the command
// runner's error carries it (errors::As<CommandExitCode>).
struct CommandExitCode {
  int code = 0;
};

// A failed replacement step. Its text is "appupdate: replacement failed at
// <stage>"; it wraps its cause, so sentinel tests see through it.
struct ReplacementError {
  std::string Stage;
  int Code = 0;
};
errors::Error NewReplacementError(std::string stage, int code, errors::Error cause);

struct WindowsInstallResult {
  bool RestartRequired = false;
};

// (context, executable, arguments): the child's combined output, or an
// error that carries CommandExitCode when it ended with a code other than 0.
using WindowsCommand = std::function<errors::Result<std::string>(
    const context::Context&, const std::filesystem::path&, const std::vector<std::string>&)>;
// The path of an executable under the Windows System folder.
using SystemExecutableFunc =
    std::function<errors::Result<std::filesystem::path>(const std::vector<std::string>& parts)>;
using LaunchFunc = std::function<errors::Result<void>(const context::Context&, const std::filesystem::path&)>;

struct WindowsInstaller {
  // The absolute path of msiexec's log, or empty for none.
  std::filesystem::path DiagnosticLog{};
  WindowsCommand Run{};
  SystemExecutableFunc SystemExecutable{};
  LaunchFunc Launch{};
  // Nothing while the package file is still the one that was proven; asked
  // before the check and again before msiexec, so that a file changed in
  // between is neither vouched for nor installed. Unset: not asked.
  std::function<errors::Result<void>()> PackageUnchanged{};

  // Proves the package (ProtectedStageFile when set, else StageFile) and
  // installs it. Request errors are plain; every failure after the request
  // was accepted is a ReplacementError.
  errors::Result<WindowsInstallResult> Install(const context::Context& ctx, appupdate::Transaction transaction,
                                               const std::filesystem::path& executable) const;
  errors::Result<void> Relaunch(const context::Context& ctx, const std::filesystem::path& executable) const;
  // The PowerShell check alone.
  errors::Result<void> verify(const context::Context& ctx, const appupdate::Transaction& transaction) const;
};

// The verification script: a script block of four positional parameters
// (Path, ExpectedVersion, ExpectedPublisher, ExpectedUpgradeCode).
std::string_view MsiVerificationScript();

// The "-EncodedCommand" text that runs script with arguments.
std::string encodeWindowsPowerShellInvocation(std::string_view script, const std::vector<std::string>& arguments);

// The exit code carried by err's chain, if any.
std::optional<int> windowsExitCode(const errors::Error& err);

// Runs executable to its end with the null device as standard input; the
// system PowerShell gets the environment without PSModulePath, any other
// child the updater's own.
errors::Result<std::string> runWindowsCommand(const context::Context& ctx, const std::filesystem::path& executable,
                                              const std::vector<std::string>& arguments);

}  // namespace updaterinstall
