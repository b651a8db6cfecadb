// Correcting the remembered journey by what was observed of Zevko.
#include "journey/state.h"

namespace journey {

State Reconcile(const Truth& truth, context::Time now, const State& state) {
  State next = state;
  next.SchemaVersion = kSchemaVersion;
  next.UpdatedAt = timestamp(now);
  next.RequestID.clear();
  // An install whose outcome cannot be judged keeps the identifier of its
  // package install, so that a later look can still tell what it was.
  if (!(next.Stage == kStageInstalling && !truth.PackageKnown)) next.InstallOperationID.clear();

  const bool known_absent = truth.PackageKnown && !truth.PackagePresent;
  if (truth.Reachable && truth.Healthy) {
    next.Stage = kStageInstalled;
    next.Failure.clear();
    next.InstallOperationID.clear();
  } else if (next.Stage == kStageInstalling && truth.PackageKnown && truth.PackagePresent && !truth.Reachable) {
    // The package is there but never answered: the run was cut off.
    next.Stage = kStageFailed;
    next.Failure = kFailureInstall;
  } else if (known_absent) {
    if (next.Stage == kStageNone) {
      // Nothing to correct.
    } else if (next.Stage == kStageFailed) {
      // A failed install stays visible; a damaged earlier installation is
      // gone with the package.
      if (next.Failure == kFailureInstallIntegrity) {
        next.Stage = kStageNone;
        next.Failure.clear();
      }
    } else if (next.Stage == kStageInstalled || next.Stage == kStageConfirming) {
      next.Stage = kStageNone;
      next.Failure.clear();
    } else if (next.Stage == kStageInstalling) {
      next.Stage = kStageNone;
      next.Failure = kFailureInstall;
    } else {
      next.Stage = kStageNone;
    }
  } else if (next.Stage == kStageInstalled) {
    next.Stage = kStageConfirming;
    next.Failure.clear();
  }
  return next;
}

State Reset(const Truth& truth, context::Time now, const State&) {
  State next = Fresh(now);
  if (truth.Reachable && truth.Healthy) next.Stage = kStageInstalled;
  return next;
}

}  // namespace journey
