/*
 * Lets the hub use the program's services through its own interfaces. Each adapter shares
 * ownership of one service, forwards calls to it and keeps no state besides that pointer, so an
 * answer reflects the service at the time of the call. Health, update and removal snapshots are
 * converted by the functions below, while journey snapshots pass through as they are. The
 * factories are the way to get an adapter, since the classes are local to this translation unit.
 */
#include "producthub/adapters.h"

namespace producthub {

namespace {

// Expects a non-null service, because State dereferences it unchecked; HealthOf keeps null out.
class NodeHealth final : public HealthService {
 public:
  explicit NodeHealth(std::shared_ptr<nodehealth::Service> health) : health_(std::move(health)) {}
  HealthInput State() const override { return HealthInputOf(health_->State()); }

 private:
  std::shared_ptr<nodehealth::Service> health_;
};

// The interface uses journey::Snapshot itself, so there is no conversion step, and a new field in
// it needs no change here.
class Onboarding final : public JourneyService {
 public:
  explicit Onboarding(std::shared_ptr<journey::Bridge> bridge) : bridge_(std::move(bridge)) {}
  journey::Snapshot Open() override { return bridge_->Open(); }
  journey::Snapshot Refresh() override { return bridge_->Refresh(); }
  journey::Snapshot Reset() override { return bridge_->Reset(); }
  journey::Snapshot RetryInstallation() override { return bridge_->RetryInstallation(); }
  journey::Snapshot StartInstallation() override { return bridge_->StartInstallation(); }
  journey::Snapshot State() const override { return bridge_->State(); }
  bool Running() const override { return bridge_->Running(); }

 private:
  std::shared_ptr<journey::Bridge> bridge_;
};

// The actions return the snapshot their own call produced, converted, rather than asking State
// afterwards, which could already show a later state.
class ZevkoUpdates final : public UpdateService {
 public:
  explicit ZevkoUpdates(std::shared_ptr<hubupdate::Service> updates) : updates_(std::move(updates)) {}
  UpdateInput Apply() override { return UpdateInputOf(updates_->Apply()); }
  UpdateInput CheckLatestRelease() override { return UpdateInputOf(updates_->CheckLatestRelease()); }
  UpdateInput CheckNow() override { return UpdateInputOf(updates_->CheckNow()); }
  UpdateInput State() const override { return UpdateInputOf(updates_->State()); }

 private:
  std::shared_ptr<hubupdate::Service> updates_;
};

// Clear gives no snapshot back; a caller that wants the result has to ask State.
class ZevkoRemoval final : public UninstallService {
 public:
  explicit ZevkoRemoval(std::shared_ptr<zevkouninstall::Service> removal) : removal_(std::move(removal)) {}
  void Clear() override { removal_->Clear(); }
  RemovalInput Start() override { return RemovalInputOf(removal_->Start()); }
  RemovalInput State() const override { return RemovalInputOf(removal_->State()); }

 private:
  std::shared_ptr<zevkouninstall::Service> removal_;
};

}  // namespace

// Only the fields named here cross over: a field added to both structs keeps its default in the
// result until it is named here too. Designated initializers have to follow the declaration order
// of UpdateInput.
UpdateInput UpdateInputOf(const hubupdate::Snapshot& s) {
  return {.State = s.State, .InstalledVersion = s.InstalledVersion, .LatestVersion = s.LatestVersion,
          .RequiresNewerHub = s.RequiresNewerHub, .MinHubVersion = s.MinHubVersion, .Failure = s.Failure,
          .Phase = s.Phase, .SoftwareChanged = s.SoftwareChanged};
}

RemovalInput RemovalInputOf(const zevkouninstall::Snapshot& s) {
  return {.Running = s.Running, .Phase = s.Phase, .Outcome = s.Outcome, .Reason = s.Reason, .RetrySafe = s.RetrySafe};
}

HealthInput HealthInputOf(const nodehealth::Snapshot& snapshot) {
  return {.State = snapshot.state, .Cause = snapshot.cause, .Reason = snapshot.reason,
          .NodeVersion = snapshot.nodeVersion};
}

// A null service gives a null interface pointer instead of an adapter that would fail on its first
// call, so callers can test for absence. The three factories below keep the same rule.
std::shared_ptr<HealthService> HealthOf(std::shared_ptr<nodehealth::Service> health) {
  if (!health) return nullptr;
  return std::make_shared<NodeHealth>(std::move(health));
}

std::shared_ptr<UpdateService> UpdatesOf(std::shared_ptr<hubupdate::Service> updates) {
  if (!updates) return nullptr;
  return std::make_shared<ZevkoUpdates>(std::move(updates));
}

std::shared_ptr<UninstallService> RemovalOf(std::shared_ptr<zevkouninstall::Service> removal) {
  if (!removal) return nullptr;
  return std::make_shared<ZevkoRemoval>(std::move(removal));
}

std::shared_ptr<JourneyService> JourneyOf(std::shared_ptr<journey::Bridge> bridge) {
  if (!bridge) return nullptr;
  return std::make_shared<Onboarding>(std::move(bridge));
}

}  // namespace producthub
