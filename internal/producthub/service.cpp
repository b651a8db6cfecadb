/*
 * Turns calls from the page into checked actions on the collaborators and answers with a newly
 * projected snapshot. An action projects the current row, returns it unchanged if the needed flag
 * is off, and otherwise calls the collaborator and projects again with the snapshot that call
 * returned. Most actions first take a catalog operation, so that the check and the change happen
 * under the same hold. The one mutex guards just the links to the gate and the app service, which
 * are copied out before use.
 */
#include "producthub/service.h"

#include <optional>
#include <utility>

#include "producthub/catalog_operation.h"

namespace producthub {

namespace {

constexpr const char* kZevko = "zevko";

// A finished update that must be checked again before it is applied: the
// update service would otherwise retry a release that is no longer latest.
bool failedUpdate(const UpdateInput& update) {
  // "degraded" counts only together with a failure text; with an empty one the update is applied
  // without a new check.
  return update.State == "apply-failed" || update.State == "update-failed" || update.State == "reverted" ||
         (update.State == "degraded" && !update.Failure.empty());
}

}  // namespace

// An empty optional makes project ask the collaborator. A filled one wins even when the snapshot
// in it is blank, so an action's own result is shown and not a later reading.
struct Service::Given {
  std::optional<HealthInput> health{};
  std::optional<UpdateInput> update{};
  std::optional<journey::Snapshot> onboarding{};
};

// config_ is const, so a missing clock must be filled in before the move. apps_ copies from
// config_, since the parameter has been moved from by then; this relies on config_ being declared
// before apps_.
Service::Service(ServiceConfig config)
    : config_([&] {
        if (!config.clock) config.clock = context::SystemClock();
        return std::move(config);
      }()),
      apps_(config_.apps) {}

// Returns a copy, so the caller's app service stays alive if attachApps replaces it meanwhile.
std::shared_ptr<AppsService> Service::apps() const {
  std::lock_guard lock(linkMu_);
  return apps_;
}

void Service::attachApps(std::shared_ptr<AppsService> apps) {
  std::lock_guard lock(linkMu_);
  apps_ = std::move(apps);
}

// For the health, update and onboarding parts, a given snapshot comes first, then the
// collaborator's State, then an empty value. The removal and the running flag are read here in
// each projection, so changes to them must be made before this call.
Snapshot Service::project(const Given& given) const {
  HealthInput health = given.health ? *given.health : config_.health ? config_.health->State() : HealthInput{};
  UpdateInput update = given.update ? *given.update : config_.update ? config_.update->State() : UpdateInput{};
  journey::Snapshot onboarding =
      given.onboarding ? *given.onboarding : config_.journey ? config_.journey->State() : journey::Snapshot{};
  const bool installRunning = config_.journey && config_.journey->Running();
  RemovalInput removal = config_.uninstall ? config_.uninstall->State() : RemovalInput{};
  Snapshot out;
  out.Platform = config_.platform;
  out.Zevko = ProjectZevko(config_.clock->Now(), health, update, onboarding, installRunning, {removal});
  if (auto apps = this->apps()) out.Apps = apps->Rows();
  return out;
}

Snapshot Service::currentProjection() const { return project(Given{}); }

// Holding linkMu_ during Begin would deadlock: the busy probe calls apps(), which locks the same
// non-recursive mutex.
std::function<void()> Service::beginCatalogOperation() const {
  std::shared_ptr<productcatalog::OperationGate> gate;
  {
    std::lock_guard lock(linkMu_);
    gate = gate_;
  }
  // Begin asks the busy probe under the gate's lock; no lock of ours is held.
  return gate ? gate->Begin() : std::function<void()>{};
}

// Without a managed gateway the answer is yes, the opposite of appAllowed.
bool Service::allows(const char* capability) const {
  return !config_.catalogManaged || config_.catalogManaged->Allows(kZevko, capability, kZevko);
}

bool Service::appAllowed(const std::string& appID, const std::string& capability) const {
  return config_.catalogManaged && config_.catalogManaged->Allows(appID, capability, appID);
}

Snapshot Service::State() const { return currentProjection(); }

// Health is read once, after the journey's refresh, and handed to project, so the row shows the
// same health that chose the kind of update check.
Snapshot Service::refresh() {
  Given given;
  if (config_.journey) given.onboarding = config_.journey->Refresh();
  HealthInput health = config_.health ? config_.health->State() : HealthInput{};
  given.health = health;
  if (config_.update) {
    if (health.State == "healthy" || health.State == "stopped" || health.State == "starting" ||
        health.State == "crash-loop") {
      given.update = config_.update->CheckNow();
    } else if (health.State == "uninstalled") {
      given.update = config_.update->CheckLatestRelease();
    } else {
      // Other health words, and the empty one of an absent health service, start no check and just
      // read the last state.
      given.update = config_.update->State();
    }
  }
  return project(given);
}

Snapshot Service::Refresh() { return refresh(); }

// The hold is taken before the projection, so the offer is judged under it. When both Install and
// Repair are offered, the repair path runs.
Snapshot Service::StartInstall() {
  CatalogOperation operation(beginCatalogOperation());
  Snapshot current = currentProjection();
  const ActionAvailability& offered = current.Zevko.Actions;
  if (!allows("install") || !(offered.Install || offered.Repair)) return current;
  Given given{.onboarding = journey::Snapshot{}};
  if (config_.journey) {
    if (offered.Repair) {
      given.onboarding = config_.journey->Reset();
      // A failed reset ends the call before the removal record is cleared or an install starts,
      // and the row shows that failure.
      if (given.onboarding->Stage == "failed") return project(given);
    }
    // Comes before project, which reads the removal's State for the answer.
    if (config_.uninstall) config_.uninstall->Clear();
    given.onboarding = config_.journey->StartInstallation();
  }
  return project(given);
}

Snapshot Service::RetryInstall() {
  CatalogOperation operation(beginCatalogOperation());
  Snapshot current = currentProjection();
  if (!allows("install") || !current.Zevko.Actions.Retry || !config_.journey) return current;
  if (config_.uninstall) config_.uninstall->Clear();
  return project(Given{.onboarding = config_.journey->RetryInstallation()});
}

// Takes no catalog operation and does not ask the catalog; the row's Cancel flag decides.
Snapshot Service::CancelInstall() {
  Snapshot current = currentProjection();
  if (!current.Zevko.Actions.Cancel || !config_.journey) return current;
  if (config_.uninstall) config_.uninstall->Clear();
  return project(Given{.onboarding = config_.journey->Reset()});
}

// Refreshes first, unlike the other actions, so the Open flag rests on a new reading; that can
// include an update check.
Snapshot Service::Open() {
  Snapshot refreshed = refresh();
  if (refreshed.Zevko.Actions.Open && config_.journey) {
    if (config_.uninstall) config_.uninstall->Clear();
    journey::Snapshot opened = config_.journey->Open();
    Snapshot out = project(Given{.onboarding = opened});
    // The row has no word for an editor that would not open: the bridge's
    // sentence travels as the call's action error, or the user sees nothing.
    if (opened.OpenEnabled && !opened.EditorOpened) out.ActionError = opened.Reason;
    return out;
  }
  // Nothing was opened by this call, so the flag is cleared whatever the projection carried.
  refreshed.Zevko.EditorOpened = false;
  return refreshed;
}

Snapshot Service::CheckForUpdates() {
  CatalogOperation operation(beginCatalogOperation());
  Snapshot current = currentProjection();
  if (!current.Zevko.Actions.CheckForUpdates || !config_.update) return current;
  if (config_.uninstall) config_.uninstall->Clear();
  return project(Given{.update = config_.update->CheckNow()});
}

Snapshot Service::InstallUpdate() {
  CatalogOperation operation(beginCatalogOperation());
  Snapshot current = currentProjection();
  if (!allows("update") || !current.Zevko.Actions.Update || !config_.update) return current;
  if (config_.uninstall) config_.uninstall->Clear();
  // After a failed update, Apply is reached only if the new check answers "available". With any
  // other word that answer becomes the row and nothing is applied.
  if (failedUpdate(config_.update->State())) {
    UpdateInput rechecked = config_.update->CheckNow();
    if (rechecked.State != "available") return project(Given{.update = rechecked});
  }
  return project(Given{.update = config_.update->Apply()});
}

// The catalog's permission is not asked for a removal. Start's result is dropped; the outcome
// shows through the removal state read by the closing projection.
Snapshot Service::StartUninstall() {
  CatalogOperation operation(beginCatalogOperation());
  Snapshot current = currentProjection();
  if (!current.Zevko.Actions.Uninstall || !config_.uninstall) return current;
  (void)config_.uninstall->Start();
  return currentProjection();
}

bool Service::OpenDestination(const std::string& id) const { return config_.outward && config_.outward->Open(id); }

productcatalog::DestinationResult Service::OpenCatalogDestination(const std::string& product_id,
                                                                  const std::string& action_id) const {
  // Without a gateway the page still gets a sentence to show and is told it may retry.
  if (!config_.catalogDestination) {
    return {.Opened = false, .Retry = true, .Reason = std::string(kReasonDestinationUnavailable)};
  }
  return config_.catalogDestination->Open(context::Context::Background(), product_id, action_id);
}

// Runs inside the gate's probe, so it must not begin a catalog operation itself. Of the update
// states only "applying" counts as busy.
bool Service::zevkoBusy() const {
  // The bridge's running flag, not the record's stage: a record left at
  // "installing" by a run that was cut off must not hold the catalog back.
  if (config_.journey && config_.journey->Running()) return true;
  if (config_.update && config_.update->State().State == "applying") return true;
  return config_.uninstall && config_.uninstall->State().Running;
}

void AttachCatalogOperationGate(const std::shared_ptr<Service>& hub,
                                const std::shared_ptr<productcatalog::OperationGate>& gate) {
  if (!hub || !gate) return;
  {
    // The lock ends before SetBusyProbe. The probe takes linkMu_ while the gate holds its own
    // lock, so calling the gate with linkMu_ held would risk the reverse order.
    std::lock_guard lock(hub->linkMu_);
    hub->gate_ = gate;
  }
  // The gate keeps the probe and the hub keeps the gate: the probe holds
  // the hub weakly so that neither keeps the other alive.
  std::weak_ptr<Service> weak = hub;
  // A hub that is already gone counts as not busy. While the probe runs, the locked pointer keeps
  // the hub alive.
  gate->SetBusyProbe([weak] {
    auto service = weak.lock();
    if (!service) return false;
    if (service->zevkoBusy()) return true;
    auto apps = service->apps();
    return apps && apps->Busy();
  });
}

}  // namespace producthub
