/*
 * Builds one signed package per app and installs it with the msiexec in the system folder, unless
 * the machine already lists a product with the app's upgrade code. ShippedApps::Build has to come
 * first, since it fills the map of package paths that the install calls read. The installed
 * products are asked for again on each EnsureInstalled, so no state here goes stale.
 */
#include "verbappstandin/installed.h"

#include "appdescriptor/appdescriptor.h"
#include "context/context.h"
#include "platform/installerstate.h"
#include "platform/knownfolders.h"
#include "platform/process.h"

namespace verbappstandin {

namespace fs = std::filesystem;

errors::Result<void> InstallPackage(const fs::path& msi) {
  auto system = TRY(platform::GetKnownFolder(platform::KnownFolder::kSystem));
  auto install = TRY(platform::RunProcess(context::Context::Background(), system / "msiexec.exe",
                                          {"/i", msi.string()}, platform::ProcessOptions{.windowsExitCodes = true}));
  // TRY above covers a process that could not be run; one that ran and exited nonzero is caught
  // here. That includes 3010, Windows Installer's success with a reboot pending.
  if (install.exitCode != 0) {
    return errors::Errorf("verbappstandin: msiexec /i %s: exit %d: %s", msi.string(), install.exitCode,
                          install.output);
  }
  return errors::Ok();
}

errors::Result<std::size_t> InstalledProducts(std::string_view app) {
  auto d = appdescriptor::Lookup(app);
  if (!d) return errors::Errorf("verbappstandin: %q is no app", app);
  auto products = TRY(platform::RelatedInstalledProducts(d->Windows.UpgradeCode));
  return products.size();
}

errors::Result<fs::path> InstalledFolder(std::string_view app, const fs::path& programFiles) {
  return (programFiles / TRY(EntryPointBelowProgramFiles(app))).parent_path();
}

errors::Result<ShippedApps> ShippedApps::Build(msifixture::Authority& authority, const fs::path& folder,
                                               const PackageOptions& options) {
  ShippedApps apps;
  for (std::string_view app : kApps) {
    const fs::path out = folder / (std::string(app) + ".msi");
    auto built = BuildSignedPackage(authority, app, out, options);
    if (!built) return errors::Errorf("verbappstandin: %s's package: %v", app, built.error());
    apps.packages_.emplace(std::string(app), out);
  }
  return apps;
}

// Needs an app that Build has put in the map, as the iterator is dereferenced without a look at
// end(). The reference lives as long as this object's map.
const fs::path& ShippedApps::Package(std::string_view app) const { return packages_.find(app)->second; }

errors::Result<void> ShippedApps::EnsureInstalled(std::string_view app) const {
  if (TRY(InstalledProducts(app)) > 0) return errors::Ok();
  return InstallPackage(Package(app));
}

errors::Result<void> ShippedApps::EnsureAllInstalled() const {
  for (std::string_view app : kApps) TRY(EnsureInstalled(app));
  return errors::Ok();
}

}  // namespace verbappstandin
