// The transaction, step by step. Every way out releases, in this order, the
// held package, the downloaded file, the install lock, and then reports the
// open phase failed.
#include <system_error>

#include "zevkoinstall/progress.h"
#include "zevkoinstall/steps.h"

namespace zevkoinstall {

namespace detail {

namespace {

// What the steps have taken so far, released on the way out.
struct Taken {
  std::function<void()> unlock;
  std::optional<Path> downloaded;
  std::unique_ptr<HeldPackage> held;

  // Each field is emptied once it is released, so a second call does nothing. The file is removed
  // while the lock is still held, before another transaction can take it.
  void releaseAll() {
    if (held) {
      held->release();
      held.reset();
    }
    if (downloaded) {
      // With an error code, remove does not throw, so a file that cannot be deleted still leaves
      // the unlock below to run.
      std::error_code ignored;
      std::filesystem::remove(*downloaded, ignored);
      downloaded.reset();
    }
    if (unlock) {
      unlock();
      unlock = nullptr;
    }
  }
};

// A malformed pin fails with its own error and not as ErrReleaseChanged. The message names the
// versions alone, so a differing digest reads as "resolved 1.4.0, pinned 1.4.0".
errors::Result<void> checkPin(const ExpectedRelease& pin, const hubupdate::ResolvedRelease& release) {
  TRY(pin.Validate());
  if (release.Version != pin.Version || release.Digest != pin.Digest) {
    return errors::Errorf("%w: resolved %s, pinned %s", ErrReleaseChanged, release.Version, pin.Version);
  }
  return errors::Ok();
}

// Records in taken what it acquires and releases nothing itself, so an early return, a TRY
// included, leaves the cleanup to install.
errors::Result<Result> run(const Installer& in, const context::Context& ctx, const Path& transactionDir,
                           const Steps& steps, InstallerProgress& progress, Taken& taken) {
  if (!in.Resolver || !in.Fetcher || !in.Runner) {
    return errors::New("zevkoinstall: installer dependencies are incomplete");
  }
  if (auto ok = steps.validatePrivateDirectory(transactionDir, true); !ok) {
    return errors::Errorf("zevkoinstall: transaction directory: %w", ok.error());
  }
  TRY(checkFolderChain(transactionDir));
  // The checks up to and including the lock come before the first advance, so their failures
  // report no phase.
  taken.unlock = TRY(steps.acquireLock(in.LockPath));

  TRY(progress.advance(kPhaseReleaseDownload));
  auto resolved = in.Resolver->ResolveLatestPackage(ctx);
  if (!resolved) return errors::Errorf("zevkoinstall: resolve latest Zevko package: %w", resolved.error());
  const hubupdate::ResolvedRelease& release = *resolved;
  if (in.Expected) TRY(checkPin(*in.Expected, release));
  if (release.Kind != "msi") {
    return errors::Errorf("zevkoinstall: resolved artifact kind %q is not %s", release.Kind, "msi");
  }
  auto downloaded = in.Fetcher->Download(ctx, release.URL, transactionDir);
  if (!downloaded) return errors::Errorf("zevkoinstall: download Zevko package: %w", downloaded.error());
  // Recorded before the check below, so that a refused file is removed too.
  taken.downloaded = *downloaded;
  const Path pkg = *downloaded;
  TRY(steps.validateDownloadedPackage(pkg, transactionDir));

  TRY(progress.advance(kPhasePackageVerification));
  if (auto ok = release.VerifyArtifact(pkg); !ok) {
    return errors::Errorf("zevkoinstall: authenticate Zevko package: %w", ok.error());
  }
  if (auto ok = steps.protectDownloadedPackage(pkg); !ok) {
    return errors::Errorf("zevkoinstall: make Zevko package read-only: %w", ok.error());
  }
  taken.held = TRY(steps.guardPackage(pkg, transactionDir));
  const FileState before = TRY(steps.snapshot(pkg));
  // An empty AppID alone decides: fields set beside it are dropped, not merged.
  const PackageIdentity identity = in.Identity.AppID.empty() ? steps.zevkoIdentity() : in.Identity;
  TRY(steps.verifyNativePackageFor(ctx, *in.Runner, identity, pkg, release.Version));
  const FileState after = TRY(steps.snapshot(pkg));
  if (before != after) return errors::New("zevkoinstall: Zevko package changed during verification");
  // Equal snapshots do not prove equal bytes, so the package is authenticated again from what the
  // held file contains, not from what the path names.
  const platform::FileMapping held = TRY(taken.held->readAll());
  if (auto ok = release.VerifyArtifactBytes(held.bytes()); !ok) {
    return errors::Errorf("zevkoinstall: re-authenticate Zevko package: %w", ok.error());
  }
  // The install step is given the path, so the path must still name the file just read.
  TRY(taken.held->matches(pkg));

  TRY(progress.advance(kPhaseApplicationInstallation));
  TRY(steps.installNativePackageFor(ctx, *in.Runner, identity, pkg));
  // Must stay between the install and the commit: a commit failure is then reported with the
  // software marked as changed.
  progress.markSoftwareChanged();
  if (auto ok = in.Resolver->CommitResolvedRelease(release); !ok) {
    return errors::Errorf("zevkoinstall: Zevko installed but rollback state could not be committed: %w",
                          ok.error());
  }
  TRY(progress.complete());
  return Result{release.Generation, release.Version, release.Digest};
}

}  // namespace

errors::Result<Result> install(const Installer& installer, const context::Context& ctx,
                               const Path& transactionDir, const Steps& steps) {
  const Installer in = installer;
  InstallerProgress progress(in.Progress);
  Taken taken;
  auto result = run(in, ctx, transactionDir, steps, progress, taken);
  taken.releaseAll();
  if (!result) progress.fail();
  return result;
}

}  // namespace detail

}  // namespace zevkoinstall
