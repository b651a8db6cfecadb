// The package installer the Zevko update service installs through: it
// checks that Zevko runs as this user, finds the running program and hands
// the install, pinned to the release the update's check resolved, to the
// privileged-install dispatcher. Its failures are the update service's
// sentinels where the service tells them apart (a dismissed prompt, an
// update out of time, a channel that no longer offers the pinned release)
// and one generic failure otherwise; progress is the
// transaction's phases, whatever their status.
//
//   auto updater = std::make_shared<gui::privilegedZevkoPackageUpdater>(
//       gui::newPrivilegedZevkoPackageUpdater(runner, runningProgramPath));
//   hubupdate::Service updates({.status = ..., .installer = updater, ...});
#pragma once

#include <functional>
#include <string>

#include "escalate/escalate.h"
#include "hubupdate/update_service.h"
#include "nodehealth/probes.h"

namespace gui {

using privilegedZevkoInstallWithProgressFunc =
    std::function<escalate::ExitResult(const context::Context&, const std::string& appPath,
                                       const zevkoinstall::ExpectedRelease& pin, const escalate::ProgressCallback&)>;

struct privilegedZevkoPackageUpdater final : hubupdate::PackageInstaller {
  std::function<errors::Result<void>(const context::Context&)> authorize;
  std::function<errors::Result<std::string>()> runningAppPath;
  privilegedZevkoInstallWithProgressFunc installWithProgress;

  errors::Result<void> Install(const context::Context& ctx, const hubupdate::UpdateTarget& target,
                               const hubupdate::PackageProgressFunc& progress) override;
};

// Bound to authorizeZevkoMutation and the dispatcher's pinned install.
privilegedZevkoPackageUpdater newPrivilegedZevkoPackageUpdater(escalate::Runner runner,
                                                               std::function<errors::Result<std::string>()> runningAppPath);

// Zevko's service account must be this program's effective user.
errors::Result<void> authorizeZevkoMutation(const context::Context& ctx);
using ZevkoAccountProbe = std::function<errors::Result<nodehealth::ZevkoAccountState>(const context::Context&)>;
errors::Result<void> authorizeZevkoMutationWith(const ZevkoAccountProbe& probe, const context::Context& ctx);

}  // namespace gui
