// The probe's parts on this machine: the started executable, Program Files
// from the known folders, the installer's product records of the machine
// state (platform/installerstate.h) and the system PowerShell's signature
// check (answered by our PowerShell stand-in). Paths are compared by the
// host's rule: real paths, byte for byte, as Linux file systems name files
// case-sensitively.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "appupdate/eligibility.h"
#include "appupdate/startedexecutable.h"
#include "platform/installerstate.h"
#include "platform/knownfolders.h"

namespace appupdate {

namespace {

namespace fs = std::filesystem;

std::string hostJoin(const std::vector<std::string>& parts) {
  fs::path joined;
  for (const auto& part : parts) joined /= part;
  return joined.string();
}

// The real path of what exists of path, the rest cleaned lexically.
std::string realPath(std::string_view path) {
  std::error_code ec;
  auto real = fs::weakly_canonical(fs::path(path), ec);
  if (ec) real = fs::path(path).lexically_normal();
  auto text = real.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool hostSame(std::string_view left, std::string_view right) { return realPath(left) == realPath(right); }

}  // namespace

errors::Result<std::string> msiRelatedProduct(std::string_view upgradeCode) {
  auto related = platform::RelatedInstalledProducts(upgradeCode);
  if (!related) return errors::Errorf("Windows Installer could not find the registered product: %w", related.error());
  if (related->empty()) return errors::New("Windows Installer has no registered product for the upgrade code");
  if (related->front().productCode.empty()) return errors::New("Windows Installer returned an empty product code");
  return related->front().productCode;
}

errors::Result<std::string> windowsInstallerRegistry::InstallPath(std::string_view upgradeCode) {
  auto code = TRY(msiRelatedProduct(upgradeCode));
  auto product = platform::FindInstalledProduct(code);
  if (!product) return product.error();
  if (!*product) return errors::Errorf("open uninstall key of %s: the product is not registered", code);
  if ((*product)->installLocation.empty()) {
    return errors::Errorf("read InstallLocation of %s: the value is missing", code);
  }
  return (*product)->installLocation;
}

WindowsProbe NewOfficialInstallProbeForExecutable(std::string executable) {
  WindowsProbe probe;
  probe.Executable = [executable]() -> errors::Result<std::string> { return executable; };
  probe.ProgramFiles = []() -> errors::Result<std::string> {
    auto folder = TRY(platform::GetKnownFolder(platform::KnownFolder::kProgramFiles));
    return folder.string();
  };
  probe.Registry = std::make_shared<windowsInstallerRegistry>();
  probe.VerifyExecutable = verifyWindowsExecutable;
  probe.Paths = PathRules{.join = hostJoin, .same = hostSame};
  return probe;
}

WindowsProbe NewOfficialInstallProbe() {
  auto probe = NewOfficialInstallProbeForExecutable("");
  probe.Executable = startedExecutable;
  return probe;
}

}  // namespace appupdate
