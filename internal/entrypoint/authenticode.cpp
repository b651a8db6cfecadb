/*
 * Puts together the PowerShell call for the signature check as plain data and starts nothing. The
 * script text is constant, and what differs between checks travels in the environment, so
 * AnswerAuthenticodeCheck can recognize the command by comparing its arguments whole.
 */
#include "entrypoint/authenticode.h"

namespace entrypoint {

namespace {

// Compares the part before '=' without regard to ASCII letter case: "psmodulepath=x" matches
// PSModulePath, while "PSModulePathOld=x" does not, as no '=' follows the name's length. The size
// test comes first so that the index stays in range.
bool NameIs(std::string_view entry, std::string_view name) {
  if (entry.size() <= name.size() || entry[name.size()] != '=') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(entry[i]) != lower(name[i])) return false;
  }
  return true;
}

}  // namespace

const std::string& AuthenticodeScript() {
  // AnswerSignatureCheck repeats these steps and texts natively, so a change here needs the same
  // change there. The publisher comparison, -cne, is case-sensitive.
  static const std::string script =
      "$ErrorActionPreference = 'Stop'\n"
      "$signature = Get-AuthenticodeSignature -LiteralPath $env:QUORVANTIDE_VERBAPP_PATH\n"
      "if ($signature.Status -ne 'Valid') {\n"
      "  Write-Output ('Authenticode status: ' + $signature.Status)\n"
      "  exit 1\n"
      "}\n"
      "if ($null -eq $signature.SignerCertificate) {\n"
      "  Write-Output 'Signer certificate is missing'\n"
      "  exit 1\n"
      "}\n"
      "$name = $signature.SignerCertificate.GetNameInfo("
      "[System.Security.Cryptography.X509Certificates.X509NameType]::SimpleName, $false)\n"
      "if ($name -cne $env:QUORVANTIDE_VERBAPP_PUBLISHER) {\n"
      "  Write-Output ('Signer name: ' + $name)\n"
      "  exit 1\n"
      "}\n"
      "exit 0\n";
  return script;
}

std::vector<std::string> PowerShellEnvironment(const std::vector<std::string>& own, const std::filesystem::path& path,
                                               const std::string& publisher) {
  std::vector<std::string> env;
  env.reserve(own.size() + 2);
  for (const std::string& entry : own) {
    // Windows names of variables are compared without regard to letter case.
    if (NameIs(entry, "PSModulePath") || NameIs(entry, kPathVariable) || NameIs(entry, kPublisherVariable)) continue;
    env.push_back(entry);
  }
  env.push_back(std::string(kPathVariable) + "=" + path.string());
  env.push_back(std::string(kPublisherVariable) + "=" + publisher);
  return env;
}

AuthenticodeCommand BuildAuthenticodeCommand(const std::filesystem::path& systemFolder,
                                             const std::vector<std::string>& own, const std::filesystem::path& path,
                                             const std::string& publisher) {
  return AuthenticodeCommand{
      .program = systemFolder / "WindowsPowerShell" / "v1.0" / "powershell.exe",
      .args = {"-NoProfile", "-NonInteractive", "-Command", AuthenticodeScript()},
      .env = PowerShellEnvironment(own, path, publisher),
  };
}

}  // namespace entrypoint
