// The desktop apps' part of the service construction: the app installer,
// the app remover, one provider per app of lifecycle kind "verbs-v1" that is
// not blocked, and the app hub over them, linked to the hub service both
// ways. Building it starts no task and reaches no server; an app whose verb
// runner or provider cannot be built is logged and left out for the life of
// the process (its row then says it is unavailable).
#pragma once

#include <memory>
#include <optional>

#include "appinstall/appinstall.h"
#include "escalate/escalate.h"
#include "msipackage/msipackage.h"
#include "producthub/app_hub.h"
#include "producthub/service.h"
#include "appuninstall/removal.h"
#include "verbappservice/collaborators.h"
#include "zevkomutation/coordinator.h"

namespace quorvantide {

// The app installer: releases previewed by previewers, installed through
// the install dispatcher once the running program's own path is known.
appinstall::Service newAppInstallService(const escalate::Runner& runner, appinstall::PreviewerFactory previewers);

// The app remover: the removal service over this machine's Windows
// remover, with the helper's checks (and the check of the executable it
// would elevate) as its precheck. A remover that cannot be built makes
// every removal fail with its error while the checks still run.
std::shared_ptr<verbappservice::Remover> newAppUninstallService();
// The same over a service of the caller's.
std::shared_ptr<verbappservice::Remover> appUninstallServiceOf(appuninstall::Service service);

// The app hub with one provider per served app, linked to hub; the
// providers take the change lock and name Zevko as the outside holder
// while hub changes Zevko. Each app's entry point is proven against
// entryPointTrust when given (a test machine's signer), else against the
// system store.
std::shared_ptr<producthub::AppHub> newAppHub(const std::shared_ptr<producthub::Service>& hub,
                                              const zevkomutation::Coordinator& mutations,
                                              const escalate::Runner& runner,
                                              const appinstall::PreviewerFactory& previewers,
                                              const std::optional<msipackage::Trust>& entryPointTrust = std::nullopt);

}  // namespace quorvantide
