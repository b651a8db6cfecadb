/*
 * Builds the two PowerShell scripts that verify an MSI package and packs them, with their
 * arguments, into an encoded command. Both scripts grow from one template holding the signature
 * checks and the property reader, then add their own comparisons and end by writing a marker.
 * msiVerification picks the script by the package identity and returns the command together with
 * the marker that this script writes. The marker is reached only when no check has thrown.
 */
#include <string>

#include "powershellcommand/powershellcommand.h"
#include "zevkoinstall/verification.h"

namespace zevkoinstall {

namespace {

// The checks both scripts share, from the signature to the property reader;
// {PARAMS} is replaced by the script's parameter list.
constexpr std::string_view kSignatureAndReader = R"(& {
    param(
{PARAMS}
    )
    $ErrorActionPreference = 'Stop'
    $signature = Get-AuthenticodeSignature -LiteralPath $Path
    if ($signature.Status -ne [System.Management.Automation.SignatureStatus]::Valid) { throw 'invalid signature' }
    if ($null -eq $signature.SignerCertificate) { throw 'missing signer' }
    $publisher = $signature.SignerCertificate.GetNameInfo([System.Security.Cryptography.X509Certificates.X509NameType]::SimpleName, $false)
    if ($publisher -cne $ExpectedPublisher) { throw 'wrong publisher' }
    if ($null -eq $signature.TimeStamperCertificate) { throw 'missing timestamp' }
    $installer = New-Object -ComObject WindowsInstaller.Installer
    $database = $installer.GetType().InvokeMember('OpenDatabase', [System.Reflection.BindingFlags]::InvokeMethod, $null, $installer, @($Path, 0))
    function Get-MsiProperty([string]$Name) {
        $query = 'SELECT `Value` FROM `Property` WHERE `Property` = ''' + $Name + ''''
        $view = $database.GetType().InvokeMember('OpenView', [System.Reflection.BindingFlags]::InvokeMethod, $null, $database, @($query))
        [void]$view.GetType().InvokeMember('Execute', [System.Reflection.BindingFlags]::InvokeMethod, $null, $view, $null)
        $record = $view.GetType().InvokeMember('Fetch', [System.Reflection.BindingFlags]::InvokeMethod, $null, $view, $null)
        if ($null -eq $record) { return $null }
        return $record.GetType().InvokeMember('StringData', [System.Reflection.BindingFlags]::GetProperty, $null, $record, @(1))
    }
)";

// Replaces the first occurrence only and returns the text unchanged when there is none, which is
// enough for a placeholder that stands once in the template.
std::string Replace(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Zevko's product and manufacturer are constants, so they are quoted into the script and only
// three parameters remain. Their order has to match the argument list in msiVerification.
std::string BuildZevkoScript() {
  std::string script = Replace(std::string(kSignatureAndReader), "{PARAMS}",
                               "        [string]$Path,\n"
                               "        [string]$ExpectedVersion,\n"
                               "        [string]$ExpectedPublisher");
  // -cne respects case, so "zevko" does not pass for a name spelt with a capital. A property
  // missing from the package reads as $null, which differs from the expected text and throws too.
  script += "    if ((Get-MsiProperty 'ProductName') -cne " + powerShellSingleQuoted(kZevkoProductName) +
            ") { throw 'wrong product' }\n";
  script += "    if ((Get-MsiProperty 'Manufacturer') -cne " + powerShellSingleQuoted(kZevkoManufacturer) +
            ") { throw 'wrong manufacturer' }\n";
  script += "    if ((Get-MsiProperty 'ProductVersion') -cne $ExpectedVersion) { throw 'wrong version' }\n";
  // The marker has to come last, since each failed check throws before it. The closing brace ends
  // the block opened by "& {" in the template.
  script += "    Write-Output " + powerShellSingleQuoted(kZevkoVerifiedMarker) + "\n}";
  return script;
}

// One script serves all apps, so what is expected of the package arrives as parameters and the
// script text stays constant. The six names stand in the order in which msiVerification passes the
// values.
std::string BuildAppScript() {
  std::string script = Replace(std::string(kSignatureAndReader), "{PARAMS}",
                               "        [string]$Path,\n"
                               "        [string]$ExpectedVersion,\n"
                               "        [string]$ExpectedPublisher,\n"
                               "        [string]$ExpectedProduct,\n"
                               "        [string]$ExpectedManufacturer,\n"
                               "        [string]$ExpectedUpgradeCode");
  script += "    if ((Get-MsiProperty 'ProductName') -cne $ExpectedProduct) { throw 'wrong product' }\n";
  script += "    if ((Get-MsiProperty 'Manufacturer') -cne $ExpectedManufacturer) { throw 'wrong manufacturer' }\n";
  // -ne ignores case, unlike the -cne used around it, so an upgrade code in lower case still
  // matches. An empty expected code turns the check off.
  script +=
      "    if ($ExpectedUpgradeCode -ne '' -and (Get-MsiProperty 'UpgradeCode') -ne $ExpectedUpgradeCode) "
      "{ throw 'wrong upgrade code' }\n";
  script += "    if ((Get-MsiProperty 'ProductVersion') -cne $ExpectedVersion) { throw 'wrong version' }\n";
  script += "    Write-Output " + powerShellSingleQuoted(kAppVerifiedMarker) + "\n}";
  return script;
}

}  // namespace

std::string_view ZevkoVerificationScript() {
  // Built on the first call and kept until the program ends, so the returned view stays valid.
  static const std::string script = BuildZevkoScript();
  return script;
}

std::string_view AppVerificationScript() {
  static const std::string script = BuildAppScript();
  return script;
}

// PowerShell also reads the typographic quotes U+2018 to U+201B as single quotes, so each is
// doubled like the plain one; left single, it would end the literal early. The text it's becomes
// 'it''s'.
std::string powerShellSingleQuoted(std::string_view text) {
  static constexpr std::string_view kTypographic[] = {"\u2018", "\u2019", "\u201A", "\u201B"};
  std::string out = "'";
  // The loop header does not advance i. Each branch moves it by what it consumed: one byte for a
  // plain quote or other byte, the whole UTF-8 sequence for a typographic quote.
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\'') {
      out += "''";
      ++i;
      continue;
    }
    bool doubled = false;
    for (auto quote : kTypographic) {
      // substr stops at the end of the text, so a shorter remainder simply compares unequal.
      if (text.substr(i, quote.size()) == quote) {
        out.append(quote).append(quote);
        i += quote.size();
        doubled = true;
        break;
      }
    }
    if (!doubled) out.push_back(text[i++]);
  }
  return out + "'";
}

std::string powerShellInvocationText(std::string_view script, const std::vector<std::string>& args) {
  return powershellcommand::InvocationText(script, args);
}

std::string encodePowerShellInvocation(std::string_view script, const std::vector<std::string>& args) {
  return encodePowerShellCommand(powerShellInvocationText(script, args));
}

std::string encodePowerShellCommand(std::string_view text) { return powershellcommand::EncodeCommand(text); }

MsiVerification msiVerification(const PackageIdentity& id, const std::filesystem::path& msiPath,
                                const std::string& expectedVersion) {
  // The arguments are positional and follow the order of each script's param block. The Zevko
  // branch takes the publisher from a constant and not from the identity.
  if (id.VerifyPackageIdentity) {
    return {encodePowerShellInvocation(AppVerificationScript(),
                                       {msiPath.string(), expectedVersion, id.AuthenticodePublisher,
                                        id.MSIProductName, id.MSIManufacturer, id.MSIUpgradeCode}),
            kAppVerifiedMarker};
  }
  return {encodePowerShellInvocation(ZevkoVerificationScript(),
                                     {msiPath.string(), expectedVersion, std::string(kZevkoPublisher)}),
          kZevkoVerifiedMarker};
}

}  // namespace zevkoinstall
