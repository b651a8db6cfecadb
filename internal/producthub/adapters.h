// The program's own services behind the hub's collaborator interfaces:
// node health, the onboarding bridge, the Zevko update service and the
// Zevko removal service. Each adapter only converts the
// snapshot field by field and forwards the call.
#pragma once

#include <memory>

#include "hubupdate/update_service.h"
#include "journey/bridge.h"
#include "nodehealth/health.h"
#include "producthub/collaborators.h"
#include "zevkouninstall/removal.h"

namespace producthub {

HealthInput HealthInputOf(const nodehealth::Snapshot& snapshot);
UpdateInput UpdateInputOf(const hubupdate::Snapshot& snapshot);
RemovalInput RemovalInputOf(const zevkouninstall::Snapshot& snapshot);

std::shared_ptr<HealthService> HealthOf(std::shared_ptr<nodehealth::Service> health);
std::shared_ptr<JourneyService> JourneyOf(std::shared_ptr<journey::Bridge> bridge);
std::shared_ptr<UpdateService> UpdatesOf(std::shared_ptr<hubupdate::Service> updates);
std::shared_ptr<UninstallService> RemovalOf(std::shared_ptr<zevkouninstall::Service> removal);

}  // namespace producthub
