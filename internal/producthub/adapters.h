// The program's own services behind the hub's collaborator interfaces:
// node health and the onboarding bridge. Each adapter only converts the
// snapshot field by field and forwards the call.
#pragma once

#include <memory>

#include "journey/bridge.h"
#include "nodehealth/health.h"
#include "producthub/collaborators.h"

namespace producthub {

HealthInput HealthInputOf(const nodehealth::Snapshot& snapshot);

std::shared_ptr<HealthService> HealthOf(std::shared_ptr<nodehealth::Service> health);
std::shared_ptr<JourneyService> JourneyOf(std::shared_ptr<journey::Bridge> bridge);

}  // namespace producthub
