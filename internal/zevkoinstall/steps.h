// The steps of the transaction that touch the file system, the package's
// identity and the installer, as one table: the program binds the real
// ones (DefaultSteps), and tests replace a step to fail or to act at that
// moment.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "zevkoinstall/custody.h"
#include "zevkoinstall/zevkoinstall.h"

namespace zevkoinstall::detail {

struct Steps {
  std::function<errors::Result<void>(const Path& dir, bool exact)> validatePrivateDirectory;
  // Gives the release of the lock.
  std::function<errors::Result<std::function<void()>>(const Path& lockPath)> acquireLock;
  std::function<errors::Result<void>(const Path& pkg, const Path& transactionDir)> validateDownloadedPackage;
  std::function<errors::Result<void>(const Path& pkg)> protectDownloadedPackage;
  std::function<errors::Result<std::unique_ptr<HeldPackage>>(const Path& pkg, const Path& transactionDir)>
      guardPackage;
  std::function<errors::Result<FileState>(const Path& pkg)> snapshot;
  std::function<PackageIdentity()> zevkoIdentity;
  std::function<errors::Result<void>(const context::Context&, Runner&, const PackageIdentity&, const Path& pkg,
                                     const std::string& expectedVersion)>
      verifyNativePackageFor;
  std::function<errors::Result<void>(const context::Context&, Runner&, const PackageIdentity&, const Path& pkg)>
      installNativePackageFor;
};

// The real steps of this package.
const Steps& DefaultSteps();

using CreateTemp = std::function<errors::Result<DownloadTemp>(const Path& dir)>;

// The fetcher's download, making its file with createTemp.
errors::Result<Path> download(const HTTPFetcher& fetcher, const context::Context& ctx, const std::string& url,
                              const Path& folder, const CreateTemp& createTemp);

errors::Result<Result> install(const Installer& installer, const context::Context& ctx,
                               const Path& transactionDir, const Steps& steps);

}  // namespace zevkoinstall::detail
