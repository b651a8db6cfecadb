// The elevated scripts, as text.
#include <string>

#include "zevkoinstall/verification.h"
#include "zevkouninstall/facade.h"

namespace zevkouninstall {

namespace {

// The quotes belong to the placeholder. They are replaced along with it, because the quoted folder
// brings its own.
constexpr std::string_view kProgramFilesPlaceholder = "'__PROGRAM_FILES__'";
constexpr std::string_view kStartMenuPlaceholder = "'__START_MENU_PROGRAMS__'";

// Each placeholder stands once in the script, on a line of its own, so
// that a folder's text can never meet the other placeholder.
constexpr std::string_view kCleanupTemplate =
    "$ErrorActionPreference = 'Stop'\n"
    "$programFiles = '__PROGRAM_FILES__'\n"
    "$startMenuPrograms = '__START_MENU_PROGRAMS__'\n"
    "$service = Get-Service -Name 'OstrevaleZevko' -ErrorAction SilentlyContinue\n"
    "if ($null -ne $service) {\n"
    "    if ($service.Status -ne 'Stopped') {\n"
    "        Stop-Service -Name 'OstrevaleZevko' -Force\n"
    "    }\n"
    "    $sc = Join-Path $env:SystemRoot 'System32\\sc.exe'\n"
    "    & $sc delete 'OstrevaleZevko' | Out-Null\n"
    "    if ($LASTEXITCODE -ne 0 -and $LASTEXITCODE -ne 1060) {\n"
    "        throw 'service removal failed'\n"
    "    }\n"
    "}\n"
    "$installFolder = Join-Path $programFiles 'Ostrevale\\Zevko'\n"
    "if (Test-Path -LiteralPath $installFolder) {\n"
    "    Remove-Item -LiteralPath $installFolder -Recurse -Force\n"
    "}\n"
    "$shortcut = Join-Path $startMenuPrograms 'Zevko\\Zevko.lnk'\n"
    "if (Test-Path -LiteralPath $shortcut) {\n"
    "    Remove-Item -LiteralPath $shortcut -Force\n"
    "}\n";

// Removes one value and leaves the key and its other values. A missing key or value is not an
// error, so the script can run again.
constexpr std::string_view kRetainedAccountScript =
    "$ErrorActionPreference = 'Stop'\n"
    "$key = 'Registry::HKEY_LOCAL_MACHINE\\Software\\Ostrevale\\Zevko'\n"
    "if (Test-Path -LiteralPath $key) {\n"
    "    Remove-ItemProperty -LiteralPath $key -Name 'serviceAccount' -ErrorAction SilentlyContinue\n"
    "}\n";

}  // namespace

// Builds an unelevated script that starts PowerShell elevated and hands back its exit code. The
// inner script travels encoded, so its own quotes and line breaks need no escaping here.
std::string elevatedPowerShellWrapper(const std::filesystem::path& powerShell, std::string_view encodedScript) {
  using zevkoinstall::powerShellSingleQuoted;
  std::string text = "$ErrorActionPreference = 'Stop'\n";
  text += "try {\n";
  // -Wait and -PassThru belong together: one lets the process end, the other returns the object
  // whose ExitCode is read next.
  text += "    $process = Start-Process -FilePath " + powerShellSingleQuoted(powerShell.string()) +
          " -Verb RunAs -ArgumentList @('-NoLogo', '-NoProfile', '-NonInteractive', '-EncodedCommand', " +
          powerShellSingleQuoted(encodedScript) + ") -Wait -PassThru\n";
  text += "    exit $process.ExitCode\n";
  text += "} catch {\n";
  // The number is 0x800704C7, whose low half 0x04C7 is 1223. A refused prompt thus leaves as exit
  // code 1223, which the runner reads as canceled. Other errors are thrown on.
  text += "    if ($_.Exception.HResult -eq -2147023673) {\n";
  text += "        exit 1223\n";
  text += "    }\n";
  text += "    throw\n";
  text += "}\n";
  return text;
}

// The template itself, with its placeholders still in place. Its steps test for the service,
// folder and shortcut before removing them, so it can run again after a partial clean-up. A failed
// service deletion throws before any file is removed.
std::string_view cleanupFallbackTemplate() { return kCleanupTemplate; }

std::string cleanupFallbackScript(const std::filesystem::path& programFiles,
                                  const std::filesystem::path& startMenuPrograms) {
  // Replaced where each placeholder stands in the template, never by
  // searching the text built so far.
  std::string_view rest = kCleanupTemplate;
  // Both placeholders must be in the template, in this order, because the positions found are used
  // as they are.
  auto first = rest.find(kProgramFilesPlaceholder);
  std::string script(rest.substr(0, first));
  script += zevkoinstall::powerShellSingleQuoted(programFiles.string());
  rest.remove_prefix(first + kProgramFilesPlaceholder.size());
  // Searches the rest of the template, not the script, so a folder that contains the second
  // placeholder's text is left alone.
  auto second = rest.find(kStartMenuPlaceholder);
  script += rest.substr(0, second);
  script += zevkoinstall::powerShellSingleQuoted(startMenuPrograms.string());
  script += rest.substr(second + kStartMenuPlaceholder.size());
  return script;
}

std::string_view retainedAccountScript() { return kRetainedAccountScript; }

}  // namespace zevkouninstall
