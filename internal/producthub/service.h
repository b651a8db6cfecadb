// The product hub as the page drives it: every call answers with a
// complete Snapshot (the platform word, the Zevko row, the app rows), made
// afresh from the collaborators' snapshots; the hub keeps no product state.
//
// An operation reads the current snapshots, checks that the current row
// offers the action (and, for installs and updates, that the product
// catalog allows it), makes at most one call that changes something and
// projects again. Installs, updates and removals run on the collaborators'
// tasks; the hub starts them and the page polls State. The operations that
// change Zevko, and the update check, hold a catalog operation while they
// run, so that no catalog revision is accepted under them. Nothing the page
// sends can make an operation fail: a refusal is the unchanged row.
//
// Any collaborator may be absent; its part is then skipped (an absent
// snapshot is empty). Calls may overlap freely: the collaborators guard
// their own state and refuse a second start, and the change lock admits
// one change of Zevko at a time.
//
//   auto hub = std::make_shared<producthub::Service>(config);
//   producthub::AttachCatalogOperationGate(hub, gate);
//   producthub::Snapshot s = hub->StartInstall();
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "context/context.h"
#include "productcatalog/gate.h"
#include "productcatalog/gateways.h"
#include "producthub/collaborators.h"
#include "producthub/destinations.h"
#include "producthub/records.h"

namespace producthub {

class AppHub;

inline constexpr std::string_view kReasonDestinationUnavailable = "This destination is unavailable. Try again.";

struct ServiceConfig {
  std::shared_ptr<HealthService> health{};
  std::shared_ptr<JourneyService> journey{};
  std::shared_ptr<UpdateService> update{};
  std::shared_ptr<const DestinationGateway> outward{};
  std::shared_ptr<productcatalog::CatalogDestinationGateway> catalogDestination{};
  std::shared_ptr<productcatalog::CatalogManagedGateway> catalogManaged{};
  std::shared_ptr<UninstallService> uninstall{};
  std::shared_ptr<AppsService> apps{};  // or linked later (LinkAppHub)
  std::shared_ptr<const context::Clock> clock{};  // the system clock when empty
  std::string platform{kPlatformWindows};
};

class Service {
 public:
  explicit Service(ServiceConfig config);

  // Bound to the page.
  Snapshot State() const;
  Snapshot Refresh();
  Snapshot StartInstall();
  Snapshot RetryInstall();
  Snapshot CancelInstall();
  Snapshot Open();
  Snapshot CheckForUpdates();
  Snapshot InstallUpdate();
  Snapshot StartUninstall();
  bool OpenDestination(const std::string& id) const;
  productcatalog::DestinationResult OpenCatalogDestination(const std::string& product_id,
                                                           const std::string& action_id) const;

  // True while Zevko is being changed: an onboarding install run is going
  // on, an update applies, or a removal runs. Reads only State of each.
  bool zevkoBusy() const;

  // For the app hub: whether the product catalog permits the capability
  // for the app (no managed gateway: no), and a catalog operation held
  // until the returned function runs (empty without a gate).
  bool appAllowed(const std::string& appID, const std::string& capability) const;
  std::function<void()> beginCatalogOperation() const;

  friend void AttachCatalogOperationGate(const std::shared_ptr<Service>& hub,
                                         const std::shared_ptr<productcatalog::OperationGate>& gate);
  friend void LinkAppHub(const std::shared_ptr<Service>& hub, const std::shared_ptr<AppHub>& apps);

 private:
  struct Given;  // snapshots a caller already holds
  Snapshot project(const Given& given) const;
  Snapshot currentProjection() const;
  bool allows(const char* capability) const;
  Snapshot refresh();
  std::shared_ptr<AppsService> apps() const;
  void attachApps(std::shared_ptr<AppsService> apps);

  const ServiceConfig config_;
  // Guards gate_ and apps_ only; never held while calling out.
  mutable std::mutex linkMu_;
  std::shared_ptr<productcatalog::OperationGate> gate_;
  std::shared_ptr<AppsService> apps_;
};

// Keeps the gate in the hub and installs the hub's busy probe on it (Zevko
// busy, or an app busy). Nothing happens when either is absent.
void AttachCatalogOperationGate(const std::shared_ptr<Service>& hub,
                                const std::shared_ptr<productcatalog::OperationGate>& gate);

}  // namespace producthub
