// The stand-in apps installed as a user's machine has them: each app's
// signed package (package.h) built once, then installed by the machine's
// msiexec (on a test machine, the stand-in in its system folder), which
// lays the app out at its entry point below Program Files.
//
//   auto apps = TRY(verbappstandin::ShippedApps::Build(*authority, dir));
//   TRY(apps.EnsureInstalled("saxel"));
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "msifixture/msifixture.h"
#include "seam/errors/errors.h"
#include "verbappstandin/package.h"

namespace verbappstandin {

inline constexpr std::array<std::string_view, 2> kApps = {"saxel", "corvinel"};

// Installs the package at msi with the machine's msiexec ("/i"); any exit
// code but 0 is an error carrying msiexec's output.
errors::Result<void> InstallPackage(const std::filesystem::path& msi);

// How many products of app's upgrade code the machine has installed.
errors::Result<std::size_t> InstalledProducts(std::string_view app);

// The folder app is installed in below programFiles.
errors::Result<std::filesystem::path> InstalledFolder(std::string_view app, const std::filesystem::path& programFiles);

class ShippedApps {
 public:
  // Builds each app's package in folder ("<app>.msi"), as options say.
  static errors::Result<ShippedApps> Build(msifixture::Authority& authority, const std::filesystem::path& folder,
                                           const PackageOptions& options = {});

  // The built package of app (one of kApps).
  const std::filesystem::path& Package(std::string_view app) const;
  // Installs app's package unless a product of the app is installed.
  errors::Result<void> EnsureInstalled(std::string_view app) const;
  // The same for every app.
  errors::Result<void> EnsureAllInstalled() const;

 private:
  std::map<std::string, std::filesystem::path, std::less<>> packages_;
};

}  // namespace verbappstandin
