/*
 * Turns the latest snapshots of health, update, onboarding and removal into one display row with a
 * state, the actions on offer and a sentence. ProjectZevko first fills the plain fields through
 * small word-mapping functions, then clears what a product that was never installed must not show.
 * After that productState, actionsFor and reasonFor run in this order, since the later ones read
 * what the earlier ones put into the row. The functions share no mutable state, and input words
 * outside the tables fall through to a general result instead of failing.
 */
#include "producthub/zevko_row.h"

#include "journey/state.h"
#include "producthub/messages.h"
#include "seam/errors/errors.h"
#include "seam/timefmt/timefmt.h"

namespace producthub {
namespace {

// Node health words.
constexpr std::string_view kHealthHealthy = "healthy";
constexpr std::string_view kHealthStopped = "stopped";
constexpr std::string_view kHealthDegraded = "degraded";
constexpr std::string_view kHealthStarting = "starting";
constexpr std::string_view kHealthCrashLoop = "crash-loop";
constexpr std::string_view kHealthUninstalled = "uninstalled";
constexpr std::string_view kCauseRegistrationMissing = "service-registration-missing";

// Zevko update words.
constexpr std::string_view kUpdateStateApplying = "applying";
constexpr std::string_view kUpdateStateApplied = "applied";
constexpr std::string_view kUpdateStateCurrent = "current";
constexpr std::string_view kUpdateStateAvailable = "available";
constexpr std::string_view kUpdateStateApplyFailed = "apply-failed";
constexpr std::string_view kUpdateStateUpdateFailed = "update-failed";
constexpr std::string_view kUpdateStateReverted = "reverted";
constexpr std::string_view kUpdateStateDegraded = "degraded";
constexpr std::string_view kUpdateStateNotInstalled = "not-installed";

// Used for an account fault that comes without its own sentence, and as the last resort of
// NeedsAttentionReason.
constexpr std::string_view kNeedsAttention = "Zevko needs attention before it can run.";

// These causes outrank the health word. TruthFor, InstallationFor, productState and actionsFor all
// ask this, so a new account cause added here reaches them together.
bool IsAccountCause(std::string_view cause) {
  return cause == "zevko-account-different" || cause == "zevko-account-unavailable";
}

// A "degraded" state without a failure word is an unreachable node, not a
// failed update.
bool FailedUpdate(const UpdateInput& u) {
  // The first three states count as failed even with an empty failure word; only "degraded" needs
  // one. "degraded" with "download" is a failed update, "degraded" alone is not.
  return u.State == kUpdateStateApplyFailed || u.State == kUpdateStateUpdateFailed ||
         u.State == kUpdateStateReverted || (u.State == kUpdateStateDegraded && !u.Failure.empty());
}

// The cause is looked at before the state, because a recognised cause is a firm finding even if
// the node does not answer. "degraded" with "service-registration-missing" is known; "degraded"
// without a cause is unreachable; an empty or unlisted word is unknown.
std::string_view TruthFor(const HealthInput& h) {
  if (h.Cause == kCauseRegistrationMissing || IsAccountCause(h.Cause)) return kTruthKnown;
  if (h.State == kHealthHealthy || h.State == kHealthCrashLoop || h.State == kHealthUninstalled) return kTruthKnown;
  if (h.State == kHealthStopped || h.State == kHealthDegraded || h.State == kHealthStarting) {
    return kTruthUnreachable;
  }
  return kTruthUnknown;
}

// An account cause means installed whatever the state word says. "degraded" is left out of the
// installed words on purpose of the mapping: it gives unknown, also when the registration is
// missing, while "stopped" and "starting" still give installed.
std::string_view InstallationFor(const HealthInput& h) {
  if (IsAccountCause(h.Cause)) return kInstallationInstalled;
  if (h.State == kHealthHealthy || h.State == kHealthStopped || h.State == kHealthStarting ||
      h.State == kHealthCrashLoop) {
    return kInstallationInstalled;
  }
  if (h.State == kHealthUninstalled) return kInstallationUninstalled;
  return kInstallationUnknown;
}

// "checking", "not-installed" and the failed states all end as unknown here; a failure shows
// through the failure kind and the operation status instead.
std::string_view UpdateFor(const UpdateInput& u) {
  if (u.State == kUpdateStateApplied || u.State == kUpdateStateCurrent) return kUpdateCurrent;
  if (u.State == kUpdateStateApplying) return kUpdateUpdating;
  if (u.State == kUpdateStateAvailable) return kUpdateAvailable;
  return kUpdateUnknown;
}

// Some of these words are not reported by the update service of this
// program; they stay mapped for services that do.
std::string_view UpdatePhaseFor(std::string_view phase) {
  if (phase == "checking" || phase == "authorizing") return kUpdatePhaseChecking;
  if (phase == "downloading") return kUpdatePhaseDownloading;
  if (phase == "verifying") return kUpdatePhaseVerifying;
  if (phase == "installing" || phase == "snapshotting" || phase == "swapping" || phase == "swapped" ||
      phase == "interrupting") {
    return kUpdatePhaseInstalling;
  }
  if (phase == "restarting" || phase == "reconnecting") return kUpdatePhaseRestarting;
  if (phase == "health-checking") return kUpdatePhaseReadiness;
  // An empty or unlisted phase still means that something is going on, so it becomes the general
  // working phase. The choice of no phase at all is made by ProjectZevko.
  return kUpdatePhaseWorking;
}

std::string_view InstallFailureKind(const journey::Snapshot& o) {
  // The phase that failed is preferred; the current phase stands in when the record does not name
  // one. With both empty the kind is unknown.
  std::string_view phase = !o.FailedPhase.empty() ? o.FailedPhase : o.OperationPhase;
  if (phase == journey::kPhaseReadiness) return kFailureReadinessFailed;
  if (phase == journey::kPhaseZevkoStartup) return kFailureStartupFailed;
  if (phase == journey::kPhaseReleaseDownload) return kFailureDownloadFailed;
  if (phase == journey::kPhasePackageVerification) return kFailureVerificationFailed;
  if (phase == journey::kPhaseApplicationInstallation) return kFailureInstallationFailed;
  return kFailureUnknown;
}

std::string_view UpdateFailureKind(const UpdateInput& u) {
  const std::string& f = u.Failure;
  if (f == "catalog" || f == "catalog-verification") return kFailureCatalogFailed;
  if (f == "download") return kFailureDownloadFailed;
  if (f == "verification") return kFailureVerificationFailed;
  if (f == "installation") return kFailureInstallationFailed;
  if (f == "confirmation") return kFailureReadinessFailed;
  if (f == "authorization" || f == "authorization-canceled") return kFailureAuthorizationFailed;
  // A timeout says nothing about what went wrong, so the phase decides: "downloading" gives a
  // failed download, while "restarting" or an empty phase gives failed readiness.
  if (f == "timeout") {
    if (u.Phase == "verifying") return kFailureVerificationFailed;
    if (u.Phase == "installing") return kFailureInstallationFailed;
    if (u.Phase == "downloading") return kFailureDownloadFailed;
    return kFailureReadinessFailed;
  }
  // Also reached by "release-changed" and by an empty failure word.
  return kFailureUpdateFailed;
}

// The first match wins: onboarding, then the update, then health. A failed install therefore hides
// a crash loop. Onboarding classes other than the two tested here, such as "unavailable", fall
// through to the update and health checks and may end with no kind.
std::string_view projectFailureKind(const HealthInput& h, const UpdateInput& u, const journey::Snapshot& o) {
  if (o.Failure == journey::kFailureInstall) return InstallFailureKind(o);
  if (o.Failure == journey::kFailureInstallIntegrity) return kFailureRecoveryNeeded;
  if (u.State == kUpdateStateReverted) return kFailureUpdateReverted;
  if (u.State == kUpdateStateUpdateFailed) return kFailureRecoveryNeeded;
  if (u.State == kUpdateStateApplyFailed || (u.State == kUpdateStateDegraded && !u.Failure.empty())) {
    return UpdateFailureKind(u);
  }
  if (h.State == kHealthCrashLoop) return kFailureRecoveryNeeded;
  if (h.Cause == kCauseRegistrationMissing) return kFailureRecoveryNeeded;
  return kFailureNone;
}

// Reads Truth, Operation, OperationStatus, Installation and Update from the row, so these must be
// final before the call. The checks are ordered by precedence, and moving one changes what users
// see.
std::string_view productState(const RemovalInput& removal, const HealthInput& h, const UpdateInput& u,
                              bool install_running, const ZevkoSnapshot& row) {
  // Changes in progress come before the truth check, since the node may well be unreachable while
  // it is being removed, installed or updated.
  if (removal.Running) return kStateUninstalling;
  if (install_running) return kStateInstalling;
  if (u.State == kUpdateStateApplying) return kStateUpdating;
  // Stands before the failure checks: a failed update on a stopped node gives the unknown state,
  // though the row keeps its failure kind.
  if (row.Truth != kTruthKnown) return kStateUnknown;
  // Must come before the uninstalled check. A first install that failed leaves the node
  // uninstalled, and the row would otherwise drop to a plain offer without Retry or Cancel.
  if (row.Operation == kOperationInstallFailed || row.OperationStatus == journey::kStatusFailed) {
    return kStateNeedsAttention;
  }
  if (row.Installation == kInstallationUninstalled) return kStateUninstalled;
  if (h.Cause == kCauseRegistrationMissing || IsAccountCause(h.Cause)) return kStateNeedsAttention;
  if (h.State == kHealthCrashLoop) return kStateNeedsAttention;
  if (row.Update == kUpdateAvailable) return kStateUpdateAvailable;
  return kStateInstalledActive;
}

// Needs State, Truth, Installation, Operation, FailureKind and RetrySafe already set in the row.
// It starts with no action on offer and adds what the state permits; Uninstall is settled
// separately at the end.
ActionAvailability actionsFor(const RemovalInput& removal, const ZevkoSnapshot& row, const HealthInput& h,
                              const UpdateInput& u) {
  ActionAvailability a;
  if (removal.Running) return a;
  const std::string& state = row.State;
  // The account test comes first, even before a running install: such a row has the state
  // "installing" and still offers Refresh.
  if (IsAccountCause(h.Cause) || state == kStateUnknown) {
    a.Refresh = true;
  } else if (state == kStateUpdating) {
    // Open depends on the node's own health during an update; a node that is not healthy leaves
    // the row with no action until the update ends.
    a.Open = h.State == kHealthHealthy;
  } else if (state == kStateInstalling) {
    // Nothing may interrupt a running install.
  } else if (state == kStateUninstalled) {
    // Install is withheld when the release needs a newer hub. That row then has no action, and its
    // sentence tells the user to update.
    a.Install = row.FailureKind != kFailureHubTooOld;
  } else if (state == kStateNeedsAttention && h.Cause == kCauseRegistrationMissing) {
    a.Repair = true;
    a.Refresh = true;
  } else if (state == kStateNeedsAttention) {
    a.Refresh = true;
    a.Retry = row.RetrySafe;
    a.Cancel = row.Operation == kOperationInstallFailed;
    // A failed update need not harm the running version, so a healthy node keeps Open and may
    // check again. A failed state of "degraded" gets no Update.
    if (FailedUpdate(u) && h.State == kHealthHealthy) {
      a.Open = true;
      a.CheckForUpdates = true;
      a.Update = u.State != kUpdateStateDegraded;
    }
  } else if (state == kStateInstalledActive) {
    a.Open = true;
    a.CheckForUpdates = true;
  } else if (state == kStateUpdateAvailable) {
    a.Open = true;
    a.Update = true;
    a.CheckForUpdates = true;
  } else {
    a.Refresh = true;
  }
  if (state != kStateInstalling && state != kStateUpdating) {
    // Withheld only from a product known to be uninstalled. When the installation is unknown,
    // Uninstall stays on offer. The running removal has already returned above.
    a.Uninstall = !(row.Truth == kTruthKnown && row.Installation == kInstallationUninstalled);
  }
  return a;
}

// An empty or unlisted phase gets the "Preparing" sentence, so a run that has not yet reported a
// step still has a text.
std::string InstallingReason(std::string_view phase) {
  if (phase == journey::kPhaseReadiness) return "Confirming Zevko is ready.";
  if (phase == journey::kPhaseZevkoStartup) return "Starting Zevko.";
  if (phase == journey::kPhaseReleaseDownload) return "Downloading Zevko.";
  if (phase == journey::kPhasePackageVerification) return "Verifying the Zevko installer.";
  if (phase == journey::kPhaseApplicationInstallation) return "Installing Zevko.";
  return "Preparing Zevko.";
}

// Chooses by the failure word alone, unlike UpdateFailureKind, which also looks at the phase of a
// timeout. A reverted update without a failure word gets the general sentence at the end.
std::string UpdateFailureReason(std::string_view failure) {
  if (failure == "catalog") {
    return "Quorvantide could not check the signed Zevko release catalog. Check your connection and try again.";
  }
  if (failure == "timeout") return "Zevko update took too long. Check its status before retrying.";
  if (failure == "download") return "Zevko could not be downloaded. Check your connection and try again.";
  if (failure == "confirmation") {
    return "Zevko was updated, but Quorvantide could not confirm completion. Check its status before retrying.";
  }
  if (failure == "installation") return "Zevko could not be installed. Try again.";
  if (failure == "verification") return "The Zevko installer could not be verified and was not installed.";
  if (failure == "authorization") {
    return "Quorvantide could not request administrator authorization. Zevko was not changed.";
  }
  if (failure == "catalog-verification") {
    return "The Zevko release catalog could not be verified and was treated as unavailable.";
  }
  if (failure == "authorization-canceled") return "Administrator authorization was canceled. Zevko was not changed.";
  // The row's kind stays "update-failed"; its sentence says why.
  if (failure == "release-changed") return AppFailureMessage(kFailureReleaseChanged, "Zevko", "");
  return "The Zevko update did not complete. Try again.";
}

// Onboarding that could not act at all, as opposed to an install that
// failed: its state could not be read, the change lock was held by another
// program, or Zevko's state or an identifier could not be had.
bool OnboardingCouldNotAct(const journey::Snapshot& o) {
  return o.Failure.empty() || o.Failure == journey::kFailureUnavailable;
}

// Follows the causes that lead to the state, and the first match speaks: account, missing
// registration, failed install, failed update, crash loop. If an install and an update have both
// failed, the sentence is about the install.
std::string NeedsAttentionReason(const ZevkoSnapshot& row, const HealthInput& h, const UpdateInput& u,
                                 const journey::Snapshot& o) {
  if (IsAccountCause(h.Cause)) {
    // Node health explains account faults itself; a snapshot without its
    // sentence still gets one.
    return h.Reason.empty() ? std::string(kNeedsAttention) : h.Reason;
  }
  if (h.Cause == kCauseRegistrationMissing) {
    return "Zevko\u2019s background service registration is missing. Repair Zevko to restore it without removing "
           "local product data.";
  }
  if (row.Operation == kOperationInstallFailed) {
    // Its own sentence says why and what to do; the install's step does not.
    if (OnboardingCouldNotAct(o) && !o.Reason.empty()) return o.Reason;
    // With no failed phase on record the general sentence below is used, as for an installation
    // whose integrity check failed.
    const std::string& phase = row.FailedPhase;
    if (phase == journey::kPhaseReadiness || phase == journey::kPhaseZevkoStartup) {
      return "Zevko was installed, but it is not ready yet. Try again.";
    }
    if (phase == journey::kPhaseReleaseDownload) return "Zevko could not be downloaded. Try again.";
    if (phase == journey::kPhasePackageVerification) return "The Zevko installer could not be verified. Try again.";
    if (phase == journey::kPhaseApplicationInstallation) return "Zevko could not be installed. Try again.";
    return "Zevko installation did not complete. Try again.";
  }
  if (FailedUpdate(u)) return UpdateFailureReason(u.Failure);
  if (h.State == kHealthCrashLoop) return "Zevko needs recovery before it can run.";
  return std::string(kNeedsAttention);
}

std::string reasonFor(const RemovalInput& removal, const ZevkoSnapshot& row, const HealthInput& h,
                      const UpdateInput& u, const journey::Snapshot& o) {
  if (removal.Running) return "Zevko removal is in progress.";
  // Needs both an outcome and a sentence, and then outranks the state's own text. After "removed"
  // the row is uninstalled and offers Install, yet still reads "Zevko was removed."
  if (!removal.Outcome.empty() && !removal.Reason.empty()) return removal.Reason;
  const std::string& state = row.State;
  if (state == kStateUpdating) return "Zevko is being updated.";
  if (state == kStateInstalling) return InstallingReason(row.OperationPhase);
  if (state == kStateUninstalled) {
    if (row.FailureKind == kFailureHubTooOld) return hubTooOldReason(row.AvailableVersion, u.MinHubVersion);
    if (row.FailureKind == kFailureCatalogFailed) {
      return "Zevko is available to install, but the Zevko release catalog could not be verified and was treated "
             "as unavailable.";
    }
    return "Zevko is available to install.";
  }
  if (state == kStateNeedsAttention) return NeedsAttentionReason(row, h, u, o);
  if (state == kStateInstalledActive) return "Zevko is ready.";
  if (state == kStateUpdateAvailable) return "A Zevko update is available.";
  return "Zevko status is unavailable. Try again.";
}

}  // namespace

std::string hubTooOldReason(std::string_view version, std::string_view min_hub_version) {
  // An empty version would leave a gap in the sentence, so a general subject takes its place.
  // Version "1.4.0" with minimum "0.40.0" gives "Zevko 1.4.0 requires Quorvantide 0.40.0 or
  // later."
  std::string subject = version.empty() ? "The latest Zevko release" : "Zevko " + std::string(version);
  if (min_hub_version.empty()) {
    return subject + " requires a newer version of Quorvantide. Update Quorvantide to install Zevko.";
  }
  // The versions are passed as arguments, not joined into the format, so a percent sign in them is
  // not read as a directive.
  return errors::Sprintf("%s requires Quorvantide %s or later. Update Quorvantide to install Zevko.", subject,
                         min_hub_version);
}

ZevkoSnapshot ProjectZevko(context::Time now, const HealthInput& health, const UpdateInput& update,
                           const journey::Snapshot& onboarding, bool install_running,
                           const std::vector<RemovalInput>& removals) {
  // Falls back to an empty record, so the code below can read removal without asking whether there
  // is one.
  const RemovalInput removal = removals.empty() ? RemovalInput{} : removals.front();
  const bool applying = update.State == kUpdateStateApplying;
  const bool failed_update = FailedUpdate(update);

  ZevkoSnapshot row;
  row.ProductID = "zevko";
  row.State = kStateUnknown;
  row.Truth = TruthFor(health);
  row.Installation = InstallationFor(health);
  row.Update = UpdateFor(update);
  if (removal.Running) {
    row.Operation = kOperationUninstalling;
  } else if (applying) {
    row.Operation = kOperationUpdating;
  } else if (onboarding.OperationStatus == journey::kStatusFailed || onboarding.Stage == journey::kStageFailed) {
    // Either sign is enough. A record with stage "failed" and no operation status still counts as
    // a failed install.
    row.Operation = kOperationInstallFailed;
  } else if (install_running) {
    row.Operation = kOperationInstalling;
  } else {
    row.Operation = kOperationIdle;
  }
  // After an update was applied its version is preferred: the update's "1.3.0" wins over the
  // node's "1.2.0". In other states the node's own report wins, and the update's version fills in
  // when the node gives none.
  if (update.State == kUpdateStateApplied && !update.InstalledVersion.empty()) {
    row.InstalledVersion = update.InstalledVersion;
  } else if (!health.NodeVersion.empty()) {
    row.InstalledVersion = health.NodeVersion;
  } else {
    row.InstalledVersion = update.InstalledVersion;
  }
  row.AvailableVersion = update.LatestVersion;
  row.OperationPhase = onboarding.OperationPhase;
  row.FailedPhase = onboarding.FailedPhase;
  // A phase left over from earlier must not show: "current" with the phase "downloading" gives no
  // phase.
  row.UpdatePhase = applying || failed_update ? UpdatePhaseFor(update.Phase) : kUpdatePhaseNone;
  row.UninstallPhase = removal.Phase;
  row.UninstallOutcome = removal.Outcome;
  row.UninstallReason = removal.Reason;
  row.UninstallRetrySafe = removal.RetrySafe;
  // The row has one operation status, and a running or failed update takes it over from
  // onboarding.
  if (applying) {
    row.OperationStatus = journey::kStatusRunning;
  } else if (failed_update) {
    row.OperationStatus = journey::kStatusFailed;
  } else {
    row.OperationStatus = onboarding.OperationStatus;
  }
  row.FailureKind = projectFailureKind(health, update, onboarding);
  row.RetrySafe = onboarding.RetrySafe;
  row.EditorOpened = onboarding.EditorOpened;
  row.SoftwareChanged = onboarding.SoftwareChanged || update.SoftwareChanged;
  row.CheckedAt = timefmt::FormatSeconds(now);

  // A product that was never installed shows nothing of earlier attempts.
  if (row.Installation == kInstallationUninstalled && onboarding.Stage == journey::kStageNone && !install_running &&
      !applying) {
    // The latest version is kept only if the update service itself says "not-installed". With
    // "current" and a latest version of "1.4.0" the fresh row shows no available version.
    const bool catalog_check = update.State == kUpdateStateNotInstalled;
    row.Update = kUpdateUnknown;
    row.Operation = kOperationIdle;
    row.InstalledVersion.clear();
    row.AvailableVersion = catalog_check ? update.LatestVersion : "";
    row.OperationPhase.clear();
    row.OperationStatus.clear();
    row.FailedPhase.clear();
    row.RetrySafe = false;
    row.SoftwareChanged = false;
    // An unreachable catalog ("catalog") is no failure of a fresh row.
    if (catalog_check && update.Failure == "catalog-verification") {
      // Tested before the hub version, so a catalog that failed verification decides the kind even
      // if a newer hub is also asked for.
      row.FailureKind = kFailureCatalogFailed;
    } else if (catalog_check && update.RequiresNewerHub) {
      row.FailureKind = kFailureHubTooOld;
    } else {
      row.FailureKind = kFailureNone;
    }
  }

  // These three steps depend on their order: the actions read the state, and the sentence reads
  // the state and the failure kind. They run after the reset above, so a fresh row is judged by
  // its cleared fields.
  row.State = productState(removal, health, update, install_running, row);
  row.Actions = actionsFor(removal, row, health, update);
  row.Reason = reasonFor(removal, row, health, update, onboarding);
  return row;
}

}  // namespace producthub
