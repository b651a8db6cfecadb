// The per-user install state folders and one fresh transaction folder per
// install.
//
// Layout under the roaming application-data folder:
//   Ostrevale/Quorvantide/zevko-install/           the Zevko state folder
//   .../zevko-install/install.lock, txn-<32 hex>/  its lock and transactions
//   .../zevko-install/app-<app id>/                one state folder per app
// State and transaction folders are created private from the first instant
// and must pass the exact folder test, also when they already existed; the
// program never repairs a folder it refuses. The caller removes the
// transaction folder with the clean-up it got, which removes only that very
// folder and only when it is empty, and never fails.
//
//   auto dirs = TRY(zevkoinstall::PrepareInstallDirectories());
//   ... install into dirs.transactionDir, lock dirs.stateDir / "install.lock" ...
//   dirs.cleanup();
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "seam/errors/errors.h"

namespace zevkoinstall {

struct InstallDirectories {
  std::filesystem::path stateDir;
  std::filesystem::path transactionDir;
  std::function<void()> cleanup;
};

errors::Result<InstallDirectories> PrepareInstallDirectories();
errors::Result<InstallDirectories> PrepareAppInstallDirectories(std::string_view appID);

namespace detail {
// The same below base (<roaming>/Ostrevale/Quorvantide).
errors::Result<InstallDirectories> prepareInstallDirectories(const std::filesystem::path& base);
errors::Result<InstallDirectories> prepareAppInstallDirectories(const std::filesystem::path& base,
                                                                std::string_view appID);
}  // namespace detail

}  // namespace zevkoinstall
