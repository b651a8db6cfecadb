#include "producthub/adapters.h"

namespace producthub {

namespace {

class NodeHealth final : public HealthService {
 public:
  explicit NodeHealth(std::shared_ptr<nodehealth::Service> health) : health_(std::move(health)) {}
  HealthInput State() const override { return HealthInputOf(health_->State()); }

 private:
  std::shared_ptr<nodehealth::Service> health_;
};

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

}  // namespace

HealthInput HealthInputOf(const nodehealth::Snapshot& snapshot) {
  return {.State = snapshot.state, .Cause = snapshot.cause, .Reason = snapshot.reason,
          .NodeVersion = snapshot.nodeVersion};
}

std::shared_ptr<HealthService> HealthOf(std::shared_ptr<nodehealth::Service> health) {
  if (!health) return nullptr;
  return std::make_shared<NodeHealth>(std::move(health));
}

std::shared_ptr<JourneyService> JourneyOf(std::shared_ptr<journey::Bridge> bridge) {
  if (!bridge) return nullptr;
  return std::make_shared<Onboarding>(std::move(bridge));
}

}  // namespace producthub
