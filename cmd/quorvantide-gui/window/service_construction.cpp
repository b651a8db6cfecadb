#include "service_construction.h"

#include <string>

#include "browser_opener.h"
#include "buildinfo/buildinfo.h"
#include "config/builtin.h"
#include "install/install_adapters.h"
#include "journey/paths.h"
#include "logging/logging.h"
#include "nodeclient/nodeclient.h"
#include "nodehealth/receipt.h"
#include "onboarding/journey_wiring.h"
#include "pageassets/frontend.h"
#include "productcatalog/asset_route.h"
#include "productcatalog/client.h"
#include "productcatalog/local_registry.h"
#include "productcatalog/preview.h"
#include "shell_info.h"
#include "webshell/file_server.h"

namespace quorvantide {
namespace {

namespace pc = productcatalog;

// The built-in product catalog keys; none when a key does not parse (the
// anchors logged it), so that every signature check fails closed.
seam::productcatalog::TrustedKeys ProductCatalogKeys() {
  seam::productcatalog::TrustedKeys keys;
  if (auto anchors = gui::productCatalogTrustAnchors()) keys.insert(anchors->begin(), anchors->end());
  return keys;
}

std::shared_ptr<const pc::Store> NewStore(const std::filesystem::path& dir) {
  return std::make_shared<const pc::Store>(dir, std::string(buildinfo::Version), std::string(gui::builtinMakerDomain));
}

std::shared_ptr<pc::Service> PreviewCatalogService(const std::string& preview_path) {
  auto dir = pc::DefaultPreviewStatePath();
  if (!dir) {
    logging::Printf("quorvantide: preview catalog state path unavailable: %v", dir.error());
    return std::make_shared<pc::Service>(nullptr, nullptr, true);
  }
  std::shared_ptr<const pc::Source> source;
  if (auto preview = pc::NewPreviewSource(preview_path, std::string(buildinfo::Version))) {
    source = std::make_shared<const pc::PreviewSource>(std::move(*preview));
  } else {
    logging::Printf("quorvantide: preview catalog source unavailable: %v", preview.error());
  }
  return std::make_shared<pc::Service>(NewStore(*dir), std::move(source), true);
}

std::shared_ptr<pc::Service> PublishedCatalogService() {
  auto dir = pc::DefaultPath();
  if (!dir) {
    logging::Printf("quorvantide: product catalog state path unavailable: %v", dir.error());
    return std::make_shared<pc::Service>();
  }
  auto store = NewStore(*dir);
  pc::ClientConfig config;
  config.BaseURL = std::string(gui::builtinProductCatalogURL);
  config.TrustedKeys = ProductCatalogKeys();
  config.ClientVersion = std::string(buildinfo::Version);
  auto client = pc::NewClient(std::move(config));
  if (!client) {
    logging::Printf("quorvantide: product catalog client unavailable: %v", client.error());
    return std::make_shared<pc::Service>(std::move(store), nullptr, false);
  }
  return std::make_shared<pc::Service>(std::move(store), std::make_shared<const pc::Client>(std::move(*client)),
                                       false);
}

void Bind(bindings::Registry& registry, const Services& s) {
  if (auto bound = registry.Service(s.catalog, "productcatalog", "Service")
                       .Method("Load", &pc::Service::Load)
                       .Method("LaunchCheck", &pc::Service::LaunchCheck)
                       .Method("State", &pc::Service::State)
                       .Method("RefreshNow", &pc::Service::RefreshNow)
                       .Method("Refresh", &pc::Service::Refresh)
                       .Done();
      !bound) {
    logging::Printf("quorvantide: product catalog binding unavailable: %v", bound.error());
  }
  if (auto bound = registry.Service(s.onboarding, "journey", "Bridge")
                       .Method("StartInstallation", &journey::Bridge::StartInstallation)
                       .Method("RetryInstallation", &journey::Bridge::RetryInstallation)
                       .Method("State", &journey::Bridge::State)
                       .Method("Refresh", &journey::Bridge::Refresh)
                       .Method("Reset", &journey::Bridge::Reset)
                       .Method("Open", &journey::Bridge::Open)
                       .Done();
      !bound) {
    logging::Printf("quorvantide: onboarding binding unavailable: %v", bound.error());
  }
  // The shell's own information, shown in the page's header.
  if (auto bound = registry.Service(std::make_shared<shell::Info>(), "shell", "Info")
                       .Method("About", &shell::Info::About)
                       .Done();
      !bound) {
    logging::Printf("quorvantide: shell information unavailable: %v", bound.error());
  }
}

}  // namespace

std::shared_ptr<pc::Service> newProductCatalogService() {
  // Taken unchanged: any non-empty value, blanks included, selects the
  // preview catalog.
  if (std::string preview = pc::PreviewPath(); !preview.empty()) return PreviewCatalogService(preview);
  return PublishedCatalogService();
}

std::shared_ptr<Services> constructServices() {
  auto s = std::make_shared<Services>();
  // The product catalog, its one operation gate, and the hub's two catalog
  // gateways over it (the hub itself comes later in the order).
  s->catalog = newProductCatalogService();
  s->catalogGate = std::make_shared<pc::OperationGate>();
  pc::AttachOperationGate(s->catalog, s->catalogGate);
  s->catalogDestination =
      pc::NewExternalDestinationGateway(s->catalog, std::make_shared<const applicationBrowserOpener>());
  s->catalogManaged = std::make_shared<pc::ManagedGateway>(s->catalog, pc::DefaultLocalRegistry());
  // Node health on the control pipe, the change lock on the journey's lock
  // path, and the onboarding journey that installs Zevko in this process.
  auto client = nodeclient::Client::New();
  std::filesystem::path receipt;
  if (auto path = nodehealth::DefaultReceiptPath()) receipt = *path;
  s->health = nodehealth::NewService([client](const context::Context& ctx) { return client.Status(ctx); }, receipt);
  if (auto paths = journey::DefaultPaths()) s->mutations = zevkomutation::Coordinator(paths->lock);
  else s->mutations = zevkomutation::Coordinator::Unavailable(paths.error());
  escalate::Runner runner;
  runner.InstallZevko = gui::platformZevkoRunner;
  runner.InstallVerbApp = gui::installVerbAppInProcess;
  s->onboarding = gui::newJourneyBridgeWithRunnerAndMutations(s->health, runner, s->mutations);
  // The page files, with the image route in front when the catalog has a
  // store; without one the file server answers every path.
  std::shared_ptr<pc::Service> catalog = s->catalog;
  webshell::Middleware images;
  if (catalog->store()) {
    images = [catalog](std::shared_ptr<webshell::Handler> next) { return pc::CatalogAssets(*catalog, std::move(next)); };
  }
  s->assets = webshell::AssetHandler(pageassets::frontendAssets(), images);
  Bind(s->registry, *s);
  return s;
}

}  // namespace quorvantide
