// The Zevko row, projected from what Zevko's collaborators last said.
//
// The row is never stored: every call of the hub projects it afresh from
// the latest snapshots of node health, the Zevko update service, the
// onboarding journey and the Zevko removal service, and from whether an
// onboarding install run is really going on in this program. The decisions
// are layered in a fixed order (truth, installation, operation, failure
// kind, state, actions, sentence); every input, also words this program
// never reports, gives a complete row. ProjectZevko has no side effect and
// may be called from any task.
//
//   producthub::ZevkoSnapshot row = producthub::ProjectZevko(
//       clock->Now(), health, update, onboarding, bridge.Running(), {removal});
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "journey/snapshot.h"
#include "producthub/records.h"

namespace producthub {

// What the projection reads of node health's snapshot.
struct HealthInput {
  // "healthy", "stopped", "degraded", "starting", "crash-loop",
  // "uninstalled", or another word when unknown.
  std::string State{};
  std::string Cause{};        // such as "service-registration-missing"
  std::string Reason{};       // a user sentence
  std::string NodeVersion{};  // the running Zevko's version
};

// What the projection reads of the Zevko update service's snapshot.
struct UpdateInput {
  // "checking", "current", "available", "applying", "applied",
  // "apply-failed", "degraded", "not-installed"; also "update-failed" and
  // "reverted", which the update service does not report.
  std::string State{};
  std::string InstalledVersion{};
  std::string LatestVersion{};
  bool RequiresNewerHub = false;
  std::string MinHubVersion{};
  std::string Failure{};  // such as "catalog", "download", "timeout"
  std::string Phase{};    // the step of an update in progress
  bool SoftwareChanged = false;
};

// What the projection reads of the Zevko removal service's snapshot.
struct RemovalInput {
  bool Running = false;
  std::string Phase{};    // "waiting-authorization", "removing", "confirming" or empty
  std::string Outcome{};  // "removed", "canceled", "incomplete" or empty
  std::string Reason{};
  bool RetrySafe = false;
};

// The row for these inputs. install_running says that an onboarding install
// run is going on in this program now (the bridge runs one, or this
// process holds the change lease for it); the onboarding snapshot's own
// Busy is not trusted for this, since a run cut off by a crash leaves a
// record that still says "installing". Only the first removal snapshot
// counts; none means no removal with every field empty. A failed onboarding
// that could not act at all (no failure class, or "unavailable") gives the
// row its own sentence: its state could not be read, or another program's
// install holds the change lock.
ZevkoSnapshot ProjectZevko(context::Time now, const HealthInput& health, const UpdateInput& update,
                           const journey::Snapshot& onboarding, bool install_running,
                           const std::vector<RemovalInput>& removals = {});

// The sentence of an uninstalled row whose latest release needs a newer
// Quorvantide; version and minimum hub version are inserted as plain text.
std::string hubTooOldReason(std::string_view version, std::string_view min_hub_version);

}  // namespace producthub
