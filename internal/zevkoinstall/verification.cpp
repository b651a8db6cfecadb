/*
 * Runs the two system programs of an installation and turns their results into short errors. Both
 * steps first build the program's path from the system folder, so nothing is looked up through a
 * search path, and stop before the runner if that fails. The check then compares PowerShell's
 * whole output with the expected marker, while the installation reads just the exit code and the
 * state of the context.
 */
#include "zevkoinstall/verification.h"

#include "platform/knownfolders.h"

namespace zevkoinstall {

namespace {

// Cuts white space at both ends and leaves the inside alone: "\r\n OK \n" gives "OK", and blank
// text gives an empty view. The view points into text, which must outlive it.
std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

errors::Result<std::filesystem::path> windowsSystemExecutable(const std::vector<std::string>& parts) {
  auto folder = platform::GetKnownFolder(platform::KnownFolder::kSystem);
  if (!folder) return errors::Errorf("resolve Windows system directory: %w", folder.error());
  // Joining onto an empty folder would give the relative path "msiexec.exe", which could name a
  // program in some other directory.
  if (folder->empty()) {
    return errors::Errorf("resolve Windows system directory: %w",
                          errors::New("the system folder is empty"));
  }
  std::filesystem::path path = *folder;
  for (const auto& part : parts) path /= part;
  return path;
}

errors::Result<std::filesystem::path> systemPowerShellPath() {
  return windowsSystemExecutable({"WindowsPowerShell", "v1.0", "powershell.exe"});
}

errors::Result<std::filesystem::path> systemMsiexecPath() { return windowsSystemExecutable({"msiexec.exe"}); }

errors::Result<void> verifyNativePackageFor(const context::Context& ctx, Runner& runner, const PackageIdentity& id,
                                            const std::filesystem::path& msiPath,
                                            const std::string& expectedVersion) {
  auto powershell = systemPowerShellPath();
  if (!powershell) return errors::New("zevkoinstall: Windows signature verifier is unavailable");
  auto verification = msiVerification(id, msiPath, expectedVersion);
  auto output = runner.Run(ctx, powershell->string(),
                           {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand", verification.encoded});
  // The failed run is tested first because there is no output to read then. A warning line beside
  // the marker fails the comparison too.
  if (!output || TrimSpace(*output) != verification.marker) {
    return errors::New("zevkoinstall: " + id.DisplayName + " MSI identity or signature verification failed");
  }
  return errors::Ok();
}

errors::Result<void> installNativePackageFor(const context::Context& ctx, Runner& runner, const PackageIdentity& id,
                                             const std::filesystem::path& msiPath) {
  auto msiexec = systemMsiexecPath();
  if (!msiexec) return errors::New("zevkoinstall: Windows Installer is unavailable");
  auto run = runner.Run(ctx, msiexec->string(), {"/i", msiPath.string()});
  if (run) return errors::Ok();
  // Asked before the exit code, since a program killed with its context may leave any code, 1602
  // included.
  if (auto ended = ctx.Err(); !ended) return ended.error();
  // The pointer is null when the error carries no exit code, as when the program could not start;
  // that falls through to the general failure.
  if (const auto* exit = errors::As<ExitError>(run.error()); exit && exit->code == windowsInstallerCanceled) {
    return ErrUserCanceled;
  }
  return errors::New("zevkoinstall: " + id.DisplayName + " MSI installation failed");
}

}  // namespace zevkoinstall
