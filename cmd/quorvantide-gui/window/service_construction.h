// The service construction: every long-lived object of the program, built
// once on the main task before the window exists, in a fixed order, without
// starting a task or making a network request. A constructor that meets a
// failure logs one line and builds its service degraded; nothing here fails
// the program. The bound registry shares the lifetime of every object built,
// so the window keeps them all alive as long as it can call them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "bindings/registry.h"
#include "install/install_adapters.h"
#include "guidance/guidance.h"
#include "journey/bridge.h"
#include "msipackage/msipackage.h"
#include "nodeactivity/nodeactivity.h"
#include "nodehealth/health.h"
#include "productcatalog/gate.h"
#include "productcatalog/gateways.h"
#include "productcatalog/service.h"
#include "seam/productcatalog/productcatalog.h"
#include "producthub/app_hub.h"
#include "producthub/service.h"
#include "appdescriptor/appdescriptor.h"
#include "appupdate/resolver.h"
#include "appupdate/service.h"
#include "hubupdate/hubupdate.h"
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
  // The desktop apps' rows, linked to the hub.
  std::shared_ptr<producthub::AppHub> apps;
  // The program's own update, its hand-over holding the change lock.
  std::shared_ptr<appupdate::Service> selfUpdate;
  // Node activity for the binding, apart from the hub's readers.
  std::shared_ptr<nodeactivity::Service> activity;
  // The first-steps checklist, on readers of its own.
  std::shared_ptr<guidance::Service> guidance;
  // The page files with the catalog image route in front when the catalog
  // has a store.
  std::shared_ptr<webshell::Handler> assets;
  // The page's bound services, in binding order.
  bindings::Registry registry;
};

// What a test machine changes in the construction: Zevko's releases come
// from its release server, with its keys and its certificate authority, for
// the installs and the update checks alike. The program sets none.
struct ConstructionOptions {
  std::optional<gui::InstallSettings> zevkoReleases;
  // The program's own releases: server, trust keys and certificate
  // authority of a test machine.
  struct SelfUpdateReleases {
    std::string baseURL;
    appupdate::TrustKeys keys;
    std::string extraCAPEM;
    // The executable the services take as the one the user started: the
    // eligibility probe judges it and the updater is started from beside
    // it (a test machine's installed program). Empty: the file the user
    // started.
    std::string startedExecutable;
    // The elevation prompt the hand-over to the updater asks: the test
    // machine's stand-in. Empty: pkexec.
    std::filesystem::path elevationPrompt{};
  };
  std::optional<SelfUpdateReleases> selfUpdateReleases;
  // False only in the window benchmark's build without the self-update,
  // the baseline the self-update's cost at start is measured against:
  // nothing of it is built or bound, and the page keeps its stand-in.
  bool selfUpdate = true;

  // What the desktop apps' entry points are proven against in place of
  // the system store: the certificate authority of a test machine's
  // signer.
  std::optional<msipackage::Trust> appEntryPointTrust;

  // The product catalog's host, trust keys and certificate authority of a
  // test machine, in place of the published catalog's (a preview catalog
  // named by QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH still comes first).
  struct ProductCatalogHost {
    std::string baseURL;
    seam::productcatalog::TrustedKeys keys;
    std::string extraCAPEM;
  };
  std::optional<ProductCatalogHost> productCatalogHost;
};

// Built in this order: node health, the change lock, the onboarding bridge,
// the Zevko update service, the self-update service, the product catalog
// and its gate, the hub with its gateways and the Zevko removal service, the
// app hub, the page files, node activity, guidance. Bound in this order: hub,
// app hub, product catalog, onboarding bridge, node health, node activity,
// guidance, Zevko update service, self-update service, then the program's
// own information.
std::shared_ptr<Services> constructServices(const ConstructionOptions& options = {});

// Node health on a control client of its own with the live probes.
std::shared_ptr<nodehealth::Service> newNodeHealthService();
// The self-update service: each part that cannot be had logs one line and
// the service is built degraded, failing when used.
std::shared_ptr<appupdate::Service> newQuorvantideUpdateService(
    const zevkomutation::Coordinator& mutations,
    const std::optional<ConstructionOptions::SelfUpdateReleases>& releases = std::nullopt);
// Node activity on a control client of its own.
std::shared_ptr<nodeactivity::Service> newNodeActivityService();
// The first-steps checklist on readers of its own (node health, node
// activity, a facts client) and a second store on the onboarding state file.
std::shared_ptr<guidance::Service> newGuidanceService();

// An app's release previewer: the app's checker on the built-in release
// server (never the overridable Zevko catalog address) with the production
// release-channel keys. Only this build's app channel, "production", is
// accepted.
errors::Result<hubupdate::CatalogChecker> newVerbAppPreviewer(const appdescriptor::Descriptor& app,
                                                              std::string_view channel);

// The product catalog service on the published catalog, or on the preview
// catalog when QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH is set.
std::shared_ptr<productcatalog::Service> newProductCatalogService(
    const std::optional<ConstructionOptions::ProductCatalogHost>& host = std::nullopt);

}  // namespace quorvantide
