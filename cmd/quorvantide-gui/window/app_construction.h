// The desktop apps' part of the service construction: the app installer,
// the app remover, one provider per app of lifecycle kind "verbs-v1" that is
// not blocked, and the app hub over them, linked to the hub service both
// ways. Building it starts no task and reaches no server; an app whose verb
// runner or provider cannot be built is logged and left out for the life of
// the process (its row then says it is unavailable).
#pragma once

#include <memory>

#include "appinstall/appinstall.h"
#include "escalate/escalate.h"
#include "producthub/app_hub.h"
#include "producthub/service.h"
#include "verbappservice/collaborators.h"
#include "zevkomutation/coordinator.h"

namespace quorvantide {

// The app installer: releases previewed by previewers, installed through
// the install dispatcher once the running program's own path is known.
appinstall::Service newAppInstallService(const escalate::Runner& runner, appinstall::PreviewerFactory previewers);

// The app remover. The removal of an installed app is not part of this
// build yet: every check and removal fails with errAppRemovalUnavailable,
// so an uninstall ends before the app's own uninstall verb runs.
std::shared_ptr<verbappservice::Remover> newAppUninstallService();
inline const errors::Error errAppRemovalUnavailable = errors::New("quorvantide: app removal is unavailable");

// The app hub with one provider per served app, linked to hub; the
// providers take the change lock and name Zevko as the outside holder
// while hub changes Zevko.
std::shared_ptr<producthub::AppHub> newAppHub(const std::shared_ptr<producthub::Service>& hub,
                                              const zevkomutation::Coordinator& mutations,
                                              const escalate::Runner& runner,
                                              const appinstall::PreviewerFactory& previewers);

}  // namespace quorvantide
