/*
 * Works through the eligibility checks from plain path comparison to the costly PowerShell run and
 * stops at the first refusal, so later parts are not asked once an earlier one has failed. Check
 * draws on the functions held by the probe; verifyWindowsExecutable is one such verifier and hands
 * windowsSignatureScript to runWindowsPowerShell. Error details end at Check, which returns a bare
 * reason, while a direct call of the verifier still carries the script's output.
 */
#include "appupdate/eligibility.h"

#include "appupdate/installfolder.h"
#include "appupdate/windowspath.h"
#include "appupdate/windowsprocesses.h"
#include "platform/process.h"

namespace appupdate {

PathRules windowsPathRules() {
  return PathRules{.join = windowsJoin, .same = sameWindowsPath};
}

EligibilityResult WindowsProbe::Check(const context::Context& deadline) const {
  auto refused = [](std::string_view reason) { return EligibilityResult{false, std::string(reason), ""}; };
  // Calling an empty std::function throws, so missing parts are refused before any is used.
  // VerifyExecutable is tested only further down, so a probe without one still reports a wrong
  // location or registration first.
  if (!Executable || !ProgramFiles || !Registry || !Paths.join || !Paths.same) return refused(reasonUnavailable);
  auto executable = Executable();
  if (!executable) return refused(reasonUnavailable);
  auto programFiles = ProgramFiles();
  if (!programFiles || programFiles->empty()) return refused(reasonUnavailable);

  auto installFolder = Paths.join(
      {*programFiles, std::string(officialInstallSubfolders[0]), std::string(officialInstallSubfolders[1])});
  if (!Paths.same(*executable, Paths.join({installFolder, std::string(quorvantideExecutableName)}))) {
    return refused(reasonUnsupportedLocation);
  }
  auto registered = Registry->InstallPath(quorvantideUpgradeCode);
  if (!registered || !Paths.same(*registered, installFolder)) return refused(reasonIdentityMismatch);
  if (!VerifyExecutable) return refused(reasonUnavailable);
  if (!VerifyExecutable(deadline, *executable)) return refused(reasonIdentityMismatch);
  // The folder returned is the one joined from Program Files, not the registered text, so a
  // registration with a trailing separator yields the same InstallPath.
  return EligibilityResult{true, std::string(reasonEligible), installFolder};
}

std::string windowsSignatureScript() {
  // 'Stop' makes a cmdlet error end the script as a failure instead of running on. The signer's
  // name is spelled out here apart from quorvantideSignerName, so the two must change together.
  return "$ErrorActionPreference = 'Stop'\n"
         "$signature = Get-AuthenticodeSignature -LiteralPath $env:QUORVANTIDE_SIGNATURE_PATH\n"
         "if ($signature.Status -ne [System.Management.Automation.SignatureStatus]::Valid) {\n"
         "  Write-Output \"Authenticode status: $($signature.Status)\"\n"
         "  exit 1\n"
         "}\n"
         "if ($null -eq $signature.SignerCertificate) {\n"
         "  Write-Output 'Signer certificate is missing'\n"
         "  exit 1\n"
         "}\n"
         "$name = $signature.SignerCertificate.GetNameInfo("
         "[System.Security.Cryptography.X509Certificates.X509NameType]::SimpleName, $false)\n"
         "if (-not [string]::Equals($name, 'Ostrevale, LLC', [System.StringComparison]::Ordinal)) {\n"
         "  Write-Output \"Signer name: $name\"\n"
         "  exit 1\n"
         "}\n";
}

PowerShellRun runWindowsPowerShell(const context::Context& deadline, const std::string& script,
                                   const std::string& path) {
  auto program = quorvantideWindowsSystemExecutable({"WindowsPowerShell", "v1.0", "powershell.exe"});
  if (!program) return {"", program.error()};
  // On Windows the script travels as one quoted argument of the command
  // line; here the argument list reaches the child unchanged as it is.
  platform::ProcessOptions options{
      .env = windowsPowerShellEnvironment({std::string(signaturePathVariable) + "=" + path}),
  };
  auto run = platform::RunProcess(deadline, *program, {"-NoProfile", "-NonInteractive", "-Command", script}, options);
  if (!run) return {"", run.error()};
  // The signal is looked at before the exit status, so a killed child is reported as killed
  // whatever exitCode holds.
  if (run->signal != 0) return {run->output, errors::Errorf("powershell killed by signal %d", run->signal)};
  if (run->exitCode != 0) return {run->output, errors::Errorf("powershell exit status %d", run->exitCode)};
  return {run->output, std::nullopt};
}

errors::Result<void> verifyWindowsExecutable(const context::Context& deadline, const std::string& path) {
  auto run = runWindowsPowerShell(deadline, windowsSignatureScript(), path);
  if (run.error) {
    return errors::Errorf("Quorvantide executable signature verification failed: %w: %s", *run.error, run.output);
  }
  return errors::Ok();
}

}  // namespace appupdate
