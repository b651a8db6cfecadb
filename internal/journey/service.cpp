#include "journey/service.h"

#include <optional>
#include <utility>

#include "logging/logging.h"
#include "platform/files.h"

namespace journey {
namespace {

bool retryableFailure(std::string_view failure) {
  return failure == kFailureInstall || failure == kFailureUnavailable;
}

// The snapshot of a record. Busy stays false: outside the progress reports
// of a run that is going on, a record saying "installing" is what a run
// cut off earlier left behind, and nothing is running.
Snapshot snapshotOf(const State& record, std::string_view reason = {}) {
  Snapshot s;
  s.Stage = record.Stage;
  s.OpenEnabled = OpenEnabled(record);
  s.Reason = std::string(reason);
  s.Failure = record.Failure;
  return s;
}

// The snapshot of a record read back by a refresh: a failed run it records
// may be retried as safely as the run itself said, whichever program ran
// it and however long ago.
Snapshot refreshedSnapshot(const State& record, std::string_view reason) {
  Snapshot s = snapshotOf(record, reason);
  s.RetrySafe = record.Stage == kStageFailed && retryableFailure(record.Failure);
  return s;
}

// A snapshot of a failure before any record was read or changed.
Snapshot failedSnapshot(std::string_view failure, std::string_view reason) {
  State record;
  record.Stage = std::string(kStageFailed);
  record.Failure = std::string(failure);
  return snapshotOf(record, reason);
}

// Why a lease was refused. The change lock lies beside the state file, so a
// folder there that the platform refuses (one another account can change,
// a loop of links) is the state's own fault, not another action running;
// the log names the folder.
std::string_view leaseRefusal(const errors::Error& err) {
  if (!errors::Is(err, platform::ErrUnsafeFolder)) return kReasonLockRefused;
  logging::Printf("quorvantide: onboarding: change lock refused: %v", err);
  return kReasonUnreadable;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Snapshot& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["stage"] = s.Stage;
  j["openEnabled"] = s.OpenEnabled;
  j["editorOpened"] = s.EditorOpened;
  j["busy"] = s.Busy;
  j["reason"] = s.Reason;
  j["failure"] = s.Failure;
  j["operationPhase"] = s.OperationPhase;
  j["operationStatus"] = s.OperationStatus;
  j["failedPhase"] = s.FailedPhase;
  j["retrySafe"] = s.RetrySafe;
  j["softwareChanged"] = s.SoftwareChanged;
  return j;
}

void to_json(nlohmann::json& j, const Snapshot& s) { j = nlohmann::json(ToJSON(s)); }

// The progress of one install run, folded into the snapshots it reports.
class Service::Tracker {
 public:
  explicit Tracker(SnapshotCallback report) : report_(std::move(report)) {}

  void advance(const OperationProgress& p, const State& record) {
    if (p.Phase.empty()) return;
    phase_ = p.Phase;
    status_ = p.Status.empty() ? std::string(kStatusRunning) : p.Status;
    if (!p.FailedPhase.empty()) failed_phase_ = p.FailedPhase;
    if (status_ == kStatusFailed && failed_phase_.empty()) failed_phase_ = phase_;
    if (p.SoftwareChanged) software_changed_ = true;
    if (!report_) return;
    Snapshot s = withProgress(snapshotOf(record));
    s.Busy = record.Stage == kStageInstalling || status_ == kStatusRunning;
    report_(s);
  }

  Snapshot finish(Snapshot result) {
    if (result.Stage == kStageInstalled) {
      phase_ = std::string(kPhaseReadiness);
      status_ = std::string(kStatusCompleted);
    } else {
      status_ = std::string(kStatusFailed);
      failed_phase_ = phase_;
    }
    Snapshot s = withProgress(std::move(result));
    if (report_) report_(s);
    return s;
  }

 private:
  Snapshot withProgress(Snapshot s) const {
    s.OperationPhase = phase_;
    s.OperationStatus = status_;
    s.FailedPhase = failed_phase_;
    s.SoftwareChanged = software_changed_;
    s.RetrySafe = retryableFailure(s.Failure) && status_ == kStatusFailed;
    return s;
  }

  SnapshotCallback report_;
  std::string phase_;
  std::string status_;
  std::string failed_phase_;
  bool software_changed_ = false;
};

Service::Service(ServiceDeps deps)
    : store_(std::move(deps.store)),
      probe_(std::move(deps.probe)),
      installer_(std::move(deps.installer)),
      clock_(deps.now ? std::move(deps.now) : context::SystemClock()),
      newID_(deps.newID ? std::move(deps.newID) : IDSource(randomID)),
      mutations_(std::move(deps.mutations)) {}

context::Time Service::now() const { return clock_->Now(); }

void Service::SetMutationCoordinator(zevkomutation::Coordinator coordinator) {
  std::lock_guard lock(mutations_mu_);
  mutations_ = std::move(coordinator);
}

// One write of the flow: change is applied to the record as it is in the
// file now, so fields of other writers survive. When the write fails, the
// in-memory record still takes the change, so that the snapshot shows what
// the flow meant to record.
bool Service::persist(State& record, const std::function<void(State&)>& change) {
  Updated updated = store_->Update([&](State& current) -> errors::Result<void> {
    change(current);
    return errors::Ok();
  });
  if (updated) {
    record = std::move(updated.state);
    return true;
  }
  change(record);
  record.UpdatedAt = timestamp(now());
  return false;
}

namespace {

// The flow's own fields of a record, set on whatever the file holds.
std::function<void(State&)> setFlowFields(const State& record) {
  return [record](State& s) {
    s.SchemaVersion = kSchemaVersion;
    s.Stage = record.Stage;
    s.RequestID = record.RequestID;
    s.InstallOperationID = record.InstallOperationID;
    s.Failure = record.Failure;
  };
}

}  // namespace

Snapshot Service::RunInstallation(const context::Context& ctx, const SnapshotCallback& callback) {
  Tracker tracker(callback);
  std::optional<Snapshot> result;
  {
    std::lock_guard lock(mu_);
    zevkomutation::Coordinator mutations;
    {
      std::lock_guard m(mutations_mu_);
      mutations = mutations_;
    }
    result = install(ctx, tracker, mutations);
  }
  return tracker.finish(std::move(*result));
}

Snapshot Service::install(const context::Context& ctx, Tracker& tracker, const zevkomutation::Coordinator& mutations) {
  zevkomutation::Lease lease;
  if (mutations) {
    auto acquired = mutations.Acquire();
    if (!acquired) return failedSnapshot(kFailureUnavailable, leaseRefusal(acquired.error()));
    lease = std::move(*acquired);
  }
  // Released before the service's mutex, whatever way the run ends.
  struct Releaser {
    zevkomutation::Lease& lease;
    ~Releaser() { (void)lease.Release(); }
  } releaser{lease};

  auto loaded = store_->Load();
  if (!loaded) return failedSnapshot(kFailureUnavailable, kReasonUnreadable);
  State record = std::move(*loaded);

  auto truth = probe_->Probe(ctx);
  if (!truth) {
    const context::Time t = now();
    bool saved = persist(record, [t](State& s) {
      s = Reconcile(Truth{}, t, s);
      if (s.Stage == kStageNone) {
        s.Stage = std::string(kStageFailed);
        s.Failure = std::string(kFailureUnavailable);
      }
    });
    return snapshotOf(record, saved ? kReasonProbeFailed : kReasonUnsaved);
  }
  {
    const context::Time t = now();
    const Truth seen = *truth;
    if (!persist(record, [t, seen](State& s) { s = Reconcile(seen, t, s); })) {
      return snapshotOf(record, kReasonUnsaved);
    }
  }
  if (record.Stage == kStageInstalled) return snapshotOf(record);

  bool installed_package = false;
  if (truth->PackagePresent) {
    record.Stage = std::string(kStageConfirming);
    record.Failure.clear();
    if (!persist(record, setFlowFields(record))) return snapshotOf(record, kReasonUnsaved);
  } else {
    auto request = newID_();
    auto operation = request ? newID_() : request;
    if (!request || !operation) {
      record.Stage = std::string(kStageFailed);
      record.Failure = std::string(kFailureUnavailable);
      (void)persist(record, setFlowFields(record));
      return snapshotOf(record, kReasonCannotStart);
    }
    record.Stage = std::string(kStageInstalling);
    record.RequestID = *request;
    record.InstallOperationID = *operation;
    record.Failure.clear();
    if (!persist(record, setFlowFields(record))) return snapshotOf(record, kReasonUnsaved);

    errors::Result<InstallResult> outcome = InstallResult{};
    if (auto progressive = std::dynamic_pointer_cast<const ProgressivePackageInstaller>(installer_)) {
      outcome = progressive->InstallWithProgress(ctx, [&](const OperationProgress& p) { tracker.advance(p, record); });
    } else {
      tracker.advance({std::string(kPhaseApplicationInstallation), std::string(kStatusRunning), {}, false}, record);
      outcome = installer_->Install(ctx);
    }
    record.RequestID.clear();
    record.InstallOperationID.clear();
    if (!outcome || outcome->Stage != kStageConfirming) {
      record.Stage = std::string(kStageFailed);
      record.Failure = std::string(kFailureInstall);
      (void)persist(record, setFlowFields(record));
      return snapshotOf(record, kReasonInstallFailed);
    }
    record.Stage = std::string(kStageConfirming);
    record.Failure.clear();
    if (!persist(record, setFlowFields(record))) return snapshotOf(record, kReasonUnsaved);
    installed_package = true;
  }

  tracker.advance({std::string(kPhaseReadiness), std::string(kStatusRunning), {}, installed_package}, record);
  auto confirmed = probe_->Probe(ctx);
  if (!confirmed) return snapshotOf(record, kReasonNotConfirmed);
  {
    const context::Time t = now();
    const Truth seen = *confirmed;
    if (!persist(record, [t, seen](State& s) { s = Reconcile(seen, t, s); })) {
      return snapshotOf(record, kReasonUnsaved);
    }
  }
  if (record.Stage == kStageInstalled) return snapshotOf(record);
  return snapshotOf(record, kReasonNotConfirmed);
}

Snapshot Service::Refresh(const context::Context& ctx) {
  std::lock_guard lock(mu_);
  // The probe comes first: it is what refreshes node health, which the hub
  // shows beside this snapshot whether or not the file can be read.
  auto truth = probe_->Probe(ctx);
  auto loaded = store_->Load();
  if (!loaded) return failedSnapshot({}, kReasonUnreadable);
  State record = std::move(*loaded);
  // A record that says "installing" while another program holds the change
  // lock belongs to a run that is going on there, not to one cut off: it is
  // left as it is, and this program is told what the other's run refuses.
  // What the read above shows is answered at once, without the store's
  // lock; what decides is the record re-read under that lock, so that a
  // run which took the change lock and wrote "installing" after the read
  // is never reconciled away. Asking about the change lock takes nothing
  // and never waits, so it may run under the store's lock.
  if (record.Stage == kStageInstalling && lockHeldElsewhere()) return failedSnapshot({}, kReasonLockRefused);
  const context::Time t = now();
  const Truth seen = truth ? *truth : Truth{};
  bool runningElsewhere = false;
  Updated updated = store_->Update([&](State& current) -> errors::Result<void> {
    if (current.Stage == kStageInstalling && lockHeldElsewhere()) {
      runningElsewhere = true;
      return ErrAlreadyRunning;
    }
    current = Reconcile(seen, t, current);
    return errors::Ok();
  });
  if (runningElsewhere) return failedSnapshot({}, kReasonLockRefused);
  if (!updated) {
    // As persist does: the snapshot shows what the refresh meant to record.
    record = Reconcile(seen, t, record);
    record.UpdatedAt = timestamp(now());
    return refreshedSnapshot(record, kReasonUnsaved);
  }
  record = std::move(updated.state);
  return refreshedSnapshot(record, truth ? std::string_view{} : kReasonProbeFailed);
}

bool Service::lockHeldElsewhere() {
  zevkomutation::Coordinator mutations;
  {
    std::lock_guard m(mutations_mu_);
    mutations = mutations_;
  }
  // A lock that cannot be asked about counts as free: the record is then
  // judged by the truth alone, as a run would judge it once it holds the lock.
  auto held = mutations.HeldElsewhere();
  return held && *held;
}

Snapshot Service::Reset(const context::Context& ctx) {
  std::lock_guard lock(mu_);
  zevkomutation::Coordinator mutations;
  {
    std::lock_guard m(mutations_mu_);
    mutations = mutations_;
  }
  zevkomutation::Lease lease;
  if (mutations) {
    auto acquired = mutations.Acquire();
    if (!acquired) return failedSnapshot({}, leaseRefusal(acquired.error()));
    lease = std::move(*acquired);
  }
  struct Releaser {
    zevkomutation::Lease& lease;
    ~Releaser() { (void)lease.Release(); }
  } releaser{lease};

  auto loaded = store_->Load();
  if (!loaded) return failedSnapshot({}, kReasonUnreadable);
  auto truth = probe_->Probe(ctx);
  State fresh = journey::Reset(truth ? *truth : Truth{}, now(), *loaded);
  if (!store_->Save(fresh)) return snapshotOf(fresh, kReasonUnsaved);
  return snapshotOf(fresh, truth ? std::string_view{} : kReasonResetUnknown);
}

}  // namespace journey
