/*
 * Holds the PowerShell block that proves a package before it is installed. The signature, the
 * signer and the publisher's simple name are checked first, so the package is opened as an
 * installer database only once they have passed. Publisher, product, version and upgrade codes are
 * compared with -cne, where letter case counts; the architecture template is matched without
 * regard to case and must begin with "x64;". Upgrade rows are counted while they are compared,
 * since an empty table would otherwise pass a loop that never ran. The parameters are positional,
 * so their order must stay that of the argument list built in WindowsInstaller::verify.
 */
#include "installer/windows_installer.h"

namespace updaterinstall {

namespace {

// Every error terminating; the first failed check throws its text, and only
// a run that reaches the end prints the marker.
constexpr std::string_view kScript = R"(& {
    param(
        [Parameter(Mandatory = $true, Position = 0)][string]$Path,
        [Parameter(Mandatory = $true, Position = 1)][string]$ExpectedVersion,
        [Parameter(Mandatory = $true, Position = 2)][string]$ExpectedPublisher,
        [Parameter(Mandatory = $true, Position = 3)][string]$ExpectedUpgradeCode
    )
    $ErrorActionPreference = 'Stop'
    $signature = Get-AuthenticodeSignature -LiteralPath $Path
    if ($signature.Status -ne [System.Management.Automation.SignatureStatus]::Valid) { throw 'invalid signature' }
    if ($null -eq $signature.SignerCertificate) { throw 'missing signer' }
    $publisher = $signature.SignerCertificate.GetNameInfo([System.Security.Cryptography.X509Certificates.X509NameType]::SimpleName, $false)
    if ($publisher -cne $ExpectedPublisher) { throw 'wrong publisher' }
    $installer = New-Object -ComObject WindowsInstaller.Installer
    $database = $installer.GetType().InvokeMember('OpenDatabase', 'InvokeMethod', $null, $installer, @($Path, 0))
    function Get-MsiProperty([string]$Name) {
        $view = $database.GetType().InvokeMember('OpenView', 'InvokeMethod', $null, $database, @("SELECT ``Value`` FROM ``Property`` WHERE ``Property`` = '$Name'"))
        $view.GetType().InvokeMember('Execute', 'InvokeMethod', $null, $view, $null) | Out-Null
        $record = $view.GetType().InvokeMember('Fetch', 'InvokeMethod', $null, $view, $null)
        if ($null -eq $record) { return $null }
        return $record.GetType().InvokeMember('StringData', 'GetProperty', $null, $record, 1)
    }
    if ((Get-MsiProperty 'ProductName') -cne 'Quorvantide') { throw 'wrong product' }
    if ((Get-MsiProperty 'ProductVersion') -cne $ExpectedVersion) { throw 'wrong version' }
    $summary = $database.GetType().InvokeMember('SummaryInformation', 'GetProperty', $null, $database, 0)
    $template = [string]$summary.GetType().InvokeMember('Property', 'GetProperty', $null, $summary, 7)
    if ($template -inotmatch '^x64;') { throw 'wrong architecture' }
    $view = $database.GetType().InvokeMember('OpenView', 'InvokeMethod', $null, $database, @('SELECT ``UpgradeCode`` FROM ``Upgrade``'))
    $view.GetType().InvokeMember('Execute', 'InvokeMethod', $null, $view, $null) | Out-Null
    $rows = 0
    while ($null -ne ($record = $view.GetType().InvokeMember('Fetch', 'InvokeMethod', $null, $view, $null))) {
        $rows++
        if ($record.GetType().InvokeMember('StringData', 'GetProperty', $null, $record, 1) -cne $ExpectedUpgradeCode) { throw 'wrong upgrade code' }
    }
    if ($rows -eq 0) { throw 'wrong upgrade code' }
    Write-Output 'QUORVANTIDE_MSI_VERIFIED'
})";

}  // namespace

std::string_view MsiVerificationScript() { return kScript; }

}  // namespace updaterinstall
