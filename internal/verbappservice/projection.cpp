/*
 * Turns the state kept for one app into the row the hub shows, through functions that read a State
 * and change nothing. project copies the plain fields and has the derived ones worked out by the
 * functions above it. productState and actions both ask updateState whether an update is on offer,
 * so the state word, the update word and the update button agree. Three small predicates over the
 * failure kind decide separately whether it calls for attention, whether repair is offered and
 * whether a retry makes sense. Nothing here locks, so no other thread may change the State during
 * a call.
 */
#include <optional>
#include <string>
#include <string_view>

#include "appdescriptor/appdescriptor.h"
#include "producthub/messages.h"
#include "producthub/records.h"
#include "seam/timefmt/timefmt.h"
#include "semver/semver.h"
#include "verbappservice/state.h"

namespace verbappservice {

namespace {

namespace ph = producthub;

// Needs the flag as well as the word: an operation word left in an idle state does not count as
// running.
bool runningAs(const State& st, std::string_view operation) { return st.running && st.operation == operation; }

// Kinds that a row shows without calling for attention: the refusal by the
// change lock and the catalog's refusal of an action.
bool callsForAttention(std::string_view failure) {
  // A kind not named here calls for attention, so a new one is shown rather than hidden.
  return !failure.empty() && failure != ph::kFailureOperationBusy && failure != ph::kFailureActionUnavailable;
}

// A damaged installation that installing again mends.
bool repairable(std::string_view failure) {
  return failure == ph::kFailureRecoveryNeeded || failure == ph::kFailureVersionMismatch ||
         failure == ph::kFailureVerificationFailed;
}

// Kinds that trying the same again cannot mend.
bool retryCannotMend(std::string_view failure) {
  return failure == ph::kFailureHubTooOld || failure == ph::kFailureUnavailable ||
         failure == ph::kFailurePurgeProtected || failure == ph::kFailureContractMismatch ||
         failure == ph::kFailureActionUnavailable;
}

std::string_view withoutOneV(std::string_view text) {
  // Takes off one lowercase v only: "v1.3.0" becomes "1.3.0", while "V1.3.0" stays as it is.
  if (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

std::string latestCheck(const State& st) {
  if (st.checkingLatest) return std::string(ph::kLatestCheckChecking);
  if (!st.available.empty()) return std::string(ph::kLatestCheckKnown);
  return std::string(ph::kLatestCheckUnknown);
}

// The default time stands for an app that was never observed and gives an empty text.
std::string checkedAtText(context::Time at) { return at == context::Time{} ? "" : timefmt::FormatSeconds(at); }

}  // namespace

bool newer(std::string_view latest, std::string_view installed) {
  if (latest.empty() || installed.empty()) return false;
  // No order comes back when a version cannot be parsed, and that counts as not newer, so no
  // update is offered on a guess.
  auto order = semver::Compare(withoutOneV(latest), withoutOneV(installed));
  return order && *order > 0;
}

std::string updateState(const State& st) {
  if (st.installation != ph::kInstallationInstalled) return std::string(ph::kUpdateUnknown);
  if (runningAs(st, ph::kOperationUpdating)) return std::string(ph::kUpdateUpdating);
  if (st.available.empty() || st.version.empty()) return std::string(ph::kUpdateUnknown);
  // Everything else falls through to current, including versions that cannot be compared and a
  // newer release that needs a newer hub.
  if (newer(st.available, st.version) && !st.requiresNewerHub) return std::string(ph::kUpdateAvailable);
  return std::string(ph::kUpdateCurrent);
}

std::string productState(const State& st) {
  if (runningAs(st, ph::kOperationInstalling)) return std::string(ph::kStateInstalling);
  if (runningAs(st, ph::kOperationUpdating)) return std::string(ph::kStateUpdating);
  if (runningAs(st, ph::kOperationUninstalling)) return std::string(ph::kStateUninstalling);
  // Asked before the installation, so an uninstall that left files behind shows needs-attention
  // and not uninstalled.
  if (callsForAttention(st.failure)) return std::string(ph::kStateNeedsAttention);
  if (st.installation == ph::kInstallationUninstalled) return std::string(ph::kStateUninstalled);
  if (st.installation != ph::kInstallationInstalled) return std::string(ph::kStateUnknown);
  if (!st.statusRead) return std::string(ph::kStateUnknown);
  if (updateState(st) == ph::kUpdateAvailable) return std::string(ph::kStateUpdateAvailable);
  return std::string(ph::kStateInstalledActive);
}

producthub::ActionAvailability actions(const State& st) {
  ph::ActionAvailability a;
  a.Refresh = true;
  if (st.installation == ph::kInstallationUninstalled) {
    a.Install = true;
    return a;
  }
  if (st.installation != ph::kInstallationInstalled || st.failure == ph::kFailureContractMismatch) return a;
  // Set before the status is asked for, because a damaged app may give no status and must still
  // offer repair.
  a.Repair = repairable(st.failure);
  if (!st.statusRead) return a;
  a.Open = true;
  a.CheckForUpdates = true;
  a.Uninstall = true;
  a.Update = updateState(st) == ph::kUpdateAvailable;
  return a;
}

bool retrySafe(const State& st) { return !st.running && !st.failure.empty() && !retryCannotMend(st.failure); }

std::string message(const appdescriptor::Descriptor& desc, const State& st) {
  if (st.failure.empty()) return "";
  std::string holder;
  if (!st.busyHolder.empty()) {
    // A holder the registry does not know leaves the name empty, and the message then names no
    // app.
    if (auto registered = appdescriptor::Lookup(st.busyHolder)) holder = registered->DisplayName;
  }
  return ph::AppMessage(st.failure, desc.DisplayName, holder);
}

producthub::AppSnapshot project(const appdescriptor::Descriptor& desc, const State& st) {
  ph::AppSnapshot row;
  row.ProductID = desc.AppID;
  row.DisplayName = desc.DisplayName;
  row.Offered = true;
  row.State = productState(st);
  row.Truth = st.truth;
  row.Installation = st.installation;
  row.Operation = st.operation;
  row.Update = updateState(st);
  row.InstalledVersion = st.version;
  row.AvailableVersion = st.available;
  row.LatestCheck = latestCheck(st);
  row.Busy = st.running;
  row.BusyHolder = st.busyHolder;
  row.FailureKind = st.failure;
  row.RetrySafe = retrySafe(st);
  // While an operation runs the actions keep their defaults, so a busy row does not even offer
  // refresh.
  if (!st.running) row.Actions = actions(st);
  row.Extras = st.extras;
  row.Message = message(desc, st);
  row.CheckedAt = checkedAtText(st.checkedAt);
  return row;
}

}  // namespace verbappservice
