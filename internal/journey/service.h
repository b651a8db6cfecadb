// The onboarding flow: installs Zevko for a user who has none, confirms
// that it came up healthy, and keeps the state file in step with what is
// observed of Zevko.
//
// The service is synchronous and runs on the caller's task. Its three
// operations run one at a time (its own mutex); an install run and a reset
// also hold the change lock for their whole length, so that no other change
// of Zevko overlaps them in this or another process. Every write of the
// state file is one Update of the store: the flow sets only its own fields
// on the record as it is in the file at that moment, so the guidance
// fields another writer changed meanwhile are never undone. A Reset is the
// one exception: it replaces the record, guidance fields included.
//
// What a snapshot guarantees: Busy is true only in the progress reports of
// a run that is going on; a record left "installing" by a run that was cut
// off is shown as it is, not as a running install.
//
//   journey::Service flow(deps);
//   journey::Snapshot s = flow.RunInstallation(ctx, [](const journey::Snapshot& p) { show(p); });
//
// Lock order: the service's mutex, then the change lease, then the store's.
// A refresh asks whether the change lock is held while it holds the
// store's; asking takes nothing and never waits.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "context/context.h"
#include "journey/snapshot.h"
#include "journey/state.h"
#include "journey/store.h"
#include "seam/errors/errors.h"
#include "zevkomutation/busy.h"
#include "zevkomutation/coordinator.h"

namespace journey {

// The change lock's busy answer under the journey's name: the very same
// value, so either identity matches both.
inline const errors::Error& ErrAlreadyRunning = zevkomutation::ErrBusy;

// The sentences of the snapshots.
inline constexpr std::string_view kReasonLockRefused = "Another onboarding action is already running.";
inline constexpr std::string_view kReasonUnreadable = "Onboarding state could not be read. Contact support.";
inline constexpr std::string_view kReasonUnsaved = "Onboarding state could not be saved. Try again.";
inline constexpr std::string_view kReasonProbeFailed = "Couldn't determine the Zevko service state. Try again.";
inline constexpr std::string_view kReasonCannotStart = "Onboarding could not start safely. Try again.";
inline constexpr std::string_view kReasonInstallFailed = "Zevko installation failed. Try again.";
inline constexpr std::string_view kReasonNotConfirmed = "Zevko installation could not be confirmed. Try again.";
inline constexpr std::string_view kReasonResetUnknown = "Onboarding was reset, but Zevko's current state is unavailable.";

// All eleven keys, always, in field order.
nlohmann::ordered_json ToJSON(const Snapshot& snapshot);
// The same keys for the bound methods (whose JSON sorts keys).
void to_json(nlohmann::json& j, const Snapshot& snapshot);

// What an installer reports while it works.
struct OperationProgress {
  std::string Phase{};        // one of kOperationPhases; empty reports are ignored
  std::string Status{};       // one of kOperationStatuses; empty counts as "running"
  std::string FailedPhase{};  // the step that failed, empty if none
  bool SoftwareChanged = false;
  friend bool operator==(const OperationProgress&, const OperationProgress&) = default;
};

// A successful package install gives the stage "confirming".
struct InstallResult {
  std::string Stage{};
};

class TruthProbe {
 public:
  virtual ~TruthProbe() = default;
  virtual errors::Result<Truth> Probe(const context::Context& ctx) const = 0;
};

class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  virtual errors::Result<InstallResult> Install(const context::Context& ctx) const = 0;
};

using ProgressCallback = std::function<void(const OperationProgress&)>;

// An installer that also reports its steps; the service prefers this.
class ProgressivePackageInstaller : public PackageInstaller {
 public:
  virtual errors::Result<InstallResult> InstallWithProgress(const context::Context& ctx,
                                                            const ProgressCallback& progress) const = 0;
};

using SnapshotCallback = std::function<void(const Snapshot&)>;
using IDSource = std::function<errors::Result<std::string>()>;

struct ServiceDeps {
  std::shared_ptr<const StateStore> store;
  std::shared_ptr<const TruthProbe> probe;
  std::shared_ptr<const PackageInstaller> installer;
  std::shared_ptr<const context::Clock> now;  // the system clock when empty
  IDSource newID;                             // randomID when empty
  zevkomutation::Coordinator mutations;       // the null coordinator takes no lease
};

class Service {
 public:
  explicit Service(ServiceDeps deps);

  // One install run. callback (may be empty) gets every intermediate
  // snapshot on this task while the run holds the mutex and the lease, and
  // last the final one, after both are released. It must not call back
  // into the service.
  Snapshot RunInstallation(const context::Context& ctx, const SnapshotCallback& callback);
  // Reconciles the file with the observed truth; takes no lease. The truth
  // is probed first, also when the file cannot be read. A record left
  // "installing" while another program holds the change lock is not
  // reconciled: that run is going on, and the answer is the lock's refusal.
  // A failed record whose failure may be retried says RetrySafe.
  Snapshot Refresh(const context::Context& ctx);
  // Replaces the file with a fresh record of the observed truth.
  Snapshot Reset(const context::Context& ctx);

  void SetMutationCoordinator(zevkomutation::Coordinator coordinator);

 private:
  class Tracker;
  Snapshot install(const context::Context& ctx, Tracker& tracker, const zevkomutation::Coordinator& mutations);
  bool persist(State& record, const std::function<void(State&)>& change);
  bool lockHeldElsewhere();
  context::Time now() const;

  std::shared_ptr<const StateStore> store_;
  std::shared_ptr<const TruthProbe> probe_;
  std::shared_ptr<const PackageInstaller> installer_;
  std::shared_ptr<const context::Clock> clock_;
  IDSource newID_;
  std::mutex mu_;  // runs the three operations one at a time; outermost lock
  std::mutex mutations_mu_;  // guards mutations_ against the setters; never held while waiting
  zevkomutation::Coordinator mutations_;
};

}  // namespace journey
