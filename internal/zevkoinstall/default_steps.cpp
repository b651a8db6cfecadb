// The real steps of the transaction and the fetcher.
#include "zevkoinstall/custody.h"
#include "zevkoinstall/steps.h"
#include "zevkoinstall/verification.h"

namespace zevkoinstall {

namespace detail {

// The table is built once, on the first call, and stays const for the rest of the program, so the
// returned reference remains valid and callers share it without locking.
const Steps& DefaultSteps() {
  // Entries must keep the order in which Steps declares its members, as C++ requires of designated
  // initializers. The two lambdas only fix the argument list and pass everything through
  // unchanged.
  static const Steps steps{
      .validatePrivateDirectory = validatePrivateDirectory,
      .acquireLock = acquireLock,
      .validateDownloadedPackage = validateDownloadedPackage,
      .protectDownloadedPackage = protectDownloadedPackage,
      .guardPackage = guardPackage,
      .snapshot = snapshot,
      .zevkoIdentity = ZevkoPackageIdentity,
      .verifyNativePackageFor =
          [](const context::Context& ctx, Runner& runner, const PackageIdentity& id, const Path& pkg,
             const std::string& version) { return verifyNativePackageFor(ctx, runner, id, pkg, version); },
      .installNativePackageFor =
          [](const context::Context& ctx, Runner& runner, const PackageIdentity& id, const Path& pkg) {
            return installNativePackageFor(ctx, runner, id, pkg);
          },
  };
  return steps;
}

}  // namespace detail

errors::Result<Result> Installer::Install(const context::Context& ctx, const std::filesystem::path& transactionDir) const {
  // Work happens in detail::install, which takes its steps as a parameter.
  return detail::install(*this, ctx, transactionDir, detail::DefaultSteps());
}

}  // namespace zevkoinstall
