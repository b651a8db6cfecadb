// The service construction: every long-lived object of the program, built
// once on the main task before the window exists, in a fixed order, without
// starting a task or making a network request. A constructor that meets a
// failure logs one line and builds its service degraded; nothing here fails
// the program. The bound registry shares the lifetime of every object built,
// so the window keeps them all alive as long as it can call them.
#pragma once

#include <memory>

#include "bindings/registry.h"
#include "journey/bridge.h"
#include "nodehealth/health.h"
#include "productcatalog/gate.h"
#include "productcatalog/gateways.h"
#include "productcatalog/service.h"
#include "producthub/service.h"
#include "hubupdate/update_service.h"
#include "zevkouninstall/removal.h"
#include "webshell/http.h"

namespace quorvantide {

struct Services {
  std::shared_ptr<productcatalog::Service> catalog;
  std::shared_ptr<productcatalog::OperationGate> catalogGate;
  // The product hub's catalog gateways.
  std::shared_ptr<productcatalog::ExternalDestinationGateway> catalogDestination;
  std::shared_ptr<productcatalog::ManagedGateway> catalogManaged;
  // The process's one node health service and change lock, and the
  // onboarding bridge over them (handed to the hub once it exists).
  std::shared_ptr<nodehealth::Service> health;
  zevkomutation::Coordinator mutations;
  std::shared_ptr<journey::Bridge> onboarding;
  // Zevko's update and removal services, and the hub that drives
  // onboarding, them and the catalog gate for the page.
  std::shared_ptr<hubupdate::Service> updates;
  std::shared_ptr<zevkouninstall::Service> removal;
  std::shared_ptr<producthub::Service> hub;
  // The page files with the catalog image route in front when the catalog
  // has a store.
  std::shared_ptr<webshell::Handler> assets;
  // The page's bound services, in binding order.
  bindings::Registry registry;
};

std::shared_ptr<Services> constructServices();

// The product catalog service on the published catalog, or on the preview
// catalog when QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH is set.
std::shared_ptr<productcatalog::Service> newProductCatalogService();

}  // namespace quorvantide
