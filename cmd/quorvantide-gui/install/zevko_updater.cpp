/*
 * Applies a Zevko update as a privileged install pinned to one version and digest. Install asks
 * for authorization, then the program path, and only then calls the installer, so a refusal at
 * either check leaves the machine untouched. The factory fills the function slots that Install
 * calls, and the authorization slot reduces an account probe to yes or no. Installer errors come
 * back as hubupdate sentinels or as one generic failure.
 */
#include "install/zevko_updater.h"

#include <utility>

namespace gui {

namespace {

// A phase outside these three gives an empty name, but its event is still forwarded, so its
// SoftwareChanged flag is not lost.
hubupdate::PackagePhase packagePhaseOf(const zevkoinstall::ProgressPhase& phase) {
  if (phase == "release_download") return "download";
  if (phase == "package_verification") return "verification";
  if (phase == "application_installation") return "installation";
  return {};
}

}  // namespace

errors::Result<void> privilegedZevkoPackageUpdater::Install(const context::Context& ctx,
                                                            const hubupdate::UpdateTarget& target,
                                                            const hubupdate::PackageProgressFunc& progress) {
  // Calling an empty std::function throws, so a partly filled updater is refused here first.
  if (!authorize || !runningAppPath || !installWithProgress) {
    return errors::New("quorvantide: privileged Zevko package updater is unavailable");
  }
  if (!authorize(ctx)) return errors::New("quorvantide: Zevko update is unavailable for this account");
  auto path = runningAppPath();
  if (!path || path->empty()) return errors::New("quorvantide: running Quorvantide app is unavailable");
  // Holds its own copy of progress and is passed on even when progress is null; the check inside
  // covers that case.
  escalate::ProgressCallback events = [progress](const zevkoinstall::ProgressEvent& event) {
    if (progress) progress(hubupdate::PackageProgress{packagePhaseOf(event.Phase), event.SoftwareChanged});
  };
  const zevkoinstall::ExpectedRelease pin{.Version = target.Version, .Digest = target.Digest};
  auto result = installWithProgress(ctx, *path, pin, events);
  // Each sentinel is returned bare instead of wrapping the installer's error, so callers match on
  // hubupdate's values alone.
  if (result.error) {
    if (errors::Is(*result.error, escalate::ErrUserCanceled)) return std::unexpected(hubupdate::ErrAuthorizationCanceled);
    if (errors::Is(*result.error, context::DeadlineExceeded)) return std::unexpected(hubupdate::ErrApplyTimedOut);
    if (errors::Is(*result.error, zevkoinstall::ErrReleaseChanged)) {
      return std::unexpected(hubupdate::ErrReleaseChanged);
    }
  }
  // Either sign is a failure: exit code 3 without an error ends here, and so does an error that
  // matched no sentinel above.
  if (result.error || result.code != 0) return errors::New("quorvantide: privileged Zevko package update failed");
  return errors::Ok();
}

privilegedZevkoPackageUpdater newPrivilegedZevkoPackageUpdater(
    escalate::Runner runner, std::function<errors::Result<std::string>()> runningAppPath) {
  privilegedZevkoPackageUpdater updater;
  updater.authorize = authorizeZevkoMutation;
  updater.runningAppPath = std::move(runningAppPath);
  updater.installWithProgress = [runner = std::move(runner)](const context::Context& ctx, const std::string& appPath,
                                                             const zevkoinstall::ExpectedRelease& pin,
                                                             const escalate::ProgressCallback& report) {
    return runner.InstallPinnedWithProgress(ctx, appPath, pin, report);
  };
  return updater;
}

errors::Result<void> authorizeZevkoMutationWith(const ZevkoAccountProbe& probe, const context::Context& ctx) {
  auto account = probe(ctx);
  // A failed probe and every state but kMatching give the same refusal, so an undecided account
  // does not pass.
  if (!account || *account != nodehealth::ZevkoAccountState::kMatching) {
    return errors::New("quorvantide: Zevko update is unavailable for this account");
  }
  return errors::Ok();
}

errors::Result<void> authorizeZevkoMutation(const context::Context& ctx) {
  return authorizeZevkoMutationWith(nodehealth::ProbeZevkoAccount, ctx);
}

}  // namespace gui
