#include "service_construction.h"

#include <string>

#include "app_construction.h"
#include "appupdate/download.h"
#include "appupdate/elevatedrecord.h"
#include "appupdate/eligibility.h"
#include "appupdate/service_parts.h"
#include "appupdate/successstore.h"
#include "appupdate/transaction.h"
#include "browser_opener.h"
#include "replacement_launcher.h"
#include "buildinfo/buildinfo.h"
#include "config/builtin.h"
#include "guidance/guidance.h"
#include "install/install_adapters.h"
#include "install/zevko_updater.h"
#include "hubupdate/hubupdate.h"
#include "producthub/adapters.h"
#include "journey/paths.h"
#include "logging/logging.h"
#include "nodeclient/nodeclient.h"
#include "nodehealth/receipt.h"
#include "onboarding/journey_wiring.h"
#include "pageassets/frontend.h"
#include "productcatalog/asset_route.h"
#include "productcatalog/client.h"
#include "productcatalog/document_route.h"
#include "productcatalog/local_registry.h"
#include "productcatalog/preview.h"
#include "shell/info.h"
#include "webshell/file_server.h"

namespace quorvantide {
namespace {

namespace pc = productcatalog;

constexpr std::string_view kAppChannel = "production";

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

std::shared_ptr<pc::Service> PublishedCatalogService(
    const std::optional<quorvantide::ConstructionOptions::ProductCatalogHost>& host) {
  auto dir = pc::DefaultPath();
  if (!dir) {
    logging::Printf("quorvantide: product catalog state path unavailable: %v", dir.error());
    return std::make_shared<pc::Service>();
  }
  auto store = NewStore(*dir);
  pc::ClientConfig config;
  config.BaseURL = host ? host->baseURL : std::string(gui::builtinProductCatalogURL);
  config.TrustedKeys = host ? host->keys : ProductCatalogKeys();
  config.ClientVersion = std::string(buildinfo::Version);
  if (host) config.HTTP.extra_ca_pem = host->extraCAPEM;
  auto client = pc::NewClient(std::move(config));
  if (!client) {
    logging::Printf("quorvantide: product catalog client unavailable: %v", client.error());
    return std::make_shared<pc::Service>(std::move(store), nullptr, false);
  }
  return std::make_shared<pc::Service>(std::move(store), std::make_shared<const pc::Client>(std::move(*client)),
                                       false);
}

void Bind(bindings::Registry& registry, const Services& s) {
  if (auto bound = registry.Service(s.hub, "producthub", "Service")
                       .Method("State", &producthub::Service::State)
                       .Method("Refresh", &producthub::Service::Refresh)
                       .Method("StartInstall", &producthub::Service::StartInstall)
                       .Method("RetryInstall", &producthub::Service::RetryInstall)
                       .Method("CancelInstall", &producthub::Service::CancelInstall)
                       .Method("Open", &producthub::Service::Open)
                       .Method("CheckForUpdates", &producthub::Service::CheckForUpdates)
                       .Method("InstallUpdate", &producthub::Service::InstallUpdate)
                       .Method("StartUninstall", &producthub::Service::StartUninstall)
                       .Method("OpenDestination", &producthub::Service::OpenDestination)
                       .Method("OpenCatalogDestination", &producthub::Service::OpenCatalogDestination)
                       .Done();
      !bound) {
    logging::Printf("quorvantide: product hub binding unavailable: %v", bound.error());
  }
  if (auto bound = registry.Service(s.apps, "producthub", "AppHub")
                       .Method("Refresh", &producthub::AppHub::Refresh)
                       .Method("InstallApp", &producthub::AppHub::InstallApp)
                       .Method("OpenApp", &producthub::AppHub::OpenApp)
                       .Method("CheckForUpdates", &producthub::AppHub::CheckForUpdates)
                       .Method("UpdateApp", &producthub::AppHub::UpdateApp)
                       .Method("UninstallApp", &producthub::AppHub::UninstallApp)
                       .Done();
      !bound) {
    logging::Printf("quorvantide: app hub binding unavailable: %v", bound.error());
  }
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
                       .Method("State", &journey::Bridge::State)
                       .Method("Refresh", &journey::Bridge::Refresh)
                       .Method("StartInstallation", &journey::Bridge::StartInstallation)
                       .Method("RetryInstallation", &journey::Bridge::RetryInstallation)
                       .Method("Reset", &journey::Bridge::Reset)
                       .Method("Open", &journey::Bridge::Open)
                       .Done();
      !bound) {
    logging::Printf("quorvantide: onboarding binding unavailable: %v", bound.error());
  }
  if (auto bound = registry.Service(s.health, "nodehealth", "Service")
                       .Method("State", &nodehealth::Service::State)
                       .Method("Refresh", &nodehealth::Service::Refresh)
                       .Method("RefreshContext", &nodehealth::Service::RefreshContext)
                       .Done();
      !bound) {
    logging::Printf("quorvantide: node health binding unavailable: %v", bound.error());
  }
  if (auto bound = registry.Service(s.activity, "nodeactivity", "Service")
                       .Method("State", &nodeactivity::Service::State)
                       .Method("Refresh", &nodeactivity::Service::Refresh)
                       .Done();
      !bound) {
    logging::Printf("quorvantide: node activity binding unavailable: %v", bound.error());
  }
  if (auto bound = registry.Service(s.guidance, "guidance", "Service")
                       .Method("State", &guidance::Service::State)
                       .Method("Refresh", &guidance::Service::Refresh)
                       .Method("Dismiss", &guidance::Service::Dismiss)
                       .Method("Recall", &guidance::Service::Recall)
                       .Method("RecordEditorOpened", &guidance::Service::RecordEditorOpened)
                       .Done();
      !bound) {
    logging::Printf("quorvantide: guidance binding unavailable: %v", bound.error());
  }
  if (auto bound = registry.Service(s.updates, "hubupdate", "Service")
                       .Method("State", &hubupdate::Service::State)
                       .Method("CheckNow", &hubupdate::Service::CheckNow)
                       .Method("CheckLatestRelease", &hubupdate::Service::CheckLatestRelease)
                       .Method("Apply", &hubupdate::Service::Apply)
                       .Done();
      !bound) {
    logging::Printf("quorvantide: Zevko update binding unavailable: %v", bound.error());
  }
  if (!s.selfUpdate) {
    // Left unbound on purpose (see ConstructionOptions::selfUpdate).
  } else if (auto bound = registry.Service(s.selfUpdate, "appupdate", "Service")
                       .Method("State", &appupdate::Service::State)
                       .Method("StartStartupCheck", &appupdate::Service::StartStartupCheck)
                       .Method("CheckNow", &appupdate::Service::CheckNow)
                       .Method("Retry", &appupdate::Service::Retry)
                       .Method("InstallNow", &appupdate::Service::InstallNow)
                       .Method("CancelDownload", &appupdate::Service::CancelDownload)
                       .Done();
      !bound) {
    logging::Printf("quorvantide: application update binding unavailable: %v", bound.error());
  }
  // The program's own information, shown in the page's header; bound after
  // the services of the binding table.
  if (auto bound = registry.Service(std::make_shared<shell::Info>(), "shell", "Info")
                       .Method("About", &shell::Info::About)
                       .Done();
      !bound) {
    logging::Printf("quorvantide: shell information unavailable: %v", bound.error());
  }
}

// The Zevko update service: its own control client for Zevko's status, the
// release checker on the update's server and channel, and the package
// updater through the pinned in-process install, which the runner resolves
// on the same server and channel.
std::shared_ptr<hubupdate::Service> NewZevkoUpdateService(const escalate::Runner& runner,
                                                          const gui::InstallSettings& releases) {
  std::string cachePath;
  if (auto path = hubupdate::DefaultCatalogCheckPath()) {
    cachePath = *path;
  } else {
    logging::Printf("quorvantide: catalog-check cache path unavailable; update checks will fail closed: %v",
                    path.error());
  }
  auto updater = std::make_shared<gui::privilegedZevkoPackageUpdater>(
      gui::newPrivilegedZevkoPackageUpdater(runner, []() -> errors::Result<std::string> {
        auto path = journey::runningAppPath();
        if (!path) return std::unexpected(path.error());
        return path->string();
      }));
  auto client = nodeclient::Client::New();
  return std::make_shared<hubupdate::Service>(hubupdate::ServiceConfig{
      .status = [client](const context::Context& ctx) { return client.Status(ctx); },
      .installer = updater,
      .catalog = hubupdate::CatalogReaderFor(gui::newZevkoCatalogChecker(releases, std::move(cachePath))),
  });
}

// The install runner, a value each holder copies: the program's own, or
// one on the test machine's releases. Its pinned Zevko install is the
// update's and resolves where the update check looked.
escalate::Runner NewInstallRunner(const ConstructionOptions& options, const gui::InstallSettings& updates) {
  escalate::Runner runner;
  runner.InstallZevkoPinned = [updates](const context::Context& ctx, const zevkoinstall::ExpectedRelease& pin,
                                        const escalate::ProgressCallback& report) {
    return gui::platformPinnedZevkoRunnerWith(ctx, pin, report, updates);
  };
  if (!options.zevkoReleases) {
    runner.InstallZevko = gui::platformZevkoRunner;
    runner.InstallVerbApp = gui::installVerbAppInProcess;
    return runner;
  }
  const gui::InstallSettings settings = *options.zevkoReleases;
  runner.InstallZevko = [settings](const context::Context& ctx, const escalate::ProgressCallback& report) {
    return gui::platformZevkoRunnerWith(ctx, report, settings);
  };
  runner.InstallVerbApp = [settings](const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                     const zevkoinstall::ExpectedRelease& pin) {
    return gui::installVerbAppInProcessWith(ctx, desc, pin, settings);
  };
  return runner;
}

// The Zevko removal service; without the installer facade every removal
// ends as incomplete.
std::shared_ptr<zevkouninstall::Service> NewZevkoRemovalService(const zevkomutation::Coordinator& mutations) {
  std::shared_ptr<zevkouninstall::NativeRunner> native;
  if (auto runner = zevkouninstall::NewWindowsRunner()) {
    native = *runner;
  } else {
    logging::Printf("quorvantide: native Zevko uninstall unavailable: %v", runner.error());
  }
  return std::make_shared<zevkouninstall::Service>(native, mutations);
}

// Node health on a control client of its own with the live probes.
std::shared_ptr<nodehealth::Service> NodeHealthServiceOn(const std::filesystem::path& receipt) {
  auto client = nodeclient::Client::New();
  return nodehealth::NewService([client](const context::Context& ctx) { return client.Status(ctx); }, receipt);
}

// An app's previewer on the settings' release server: only this build's
// app channel is accepted.
errors::Result<hubupdate::CatalogChecker> VerbAppPreviewerOn(const gui::InstallSettings& settings,
                                                             const appdescriptor::Descriptor& app,
                                                             std::string_view channel) {
  if (channel != kAppChannel) {
    return std::unexpected(errors::Errorf("quorvantide: channel %q is not this build's app channel", channel));
  }
  std::string cachePath;
  if (auto path = hubupdate::DefaultCatalogCheckPath()) {
    cachePath = *path;
  } else {
    logging::Printf("quorvantide: catalog-check cache path unavailable; app checks will fail closed: %v",
                    path.error());
  }
  return gui::newAppCatalogChecker(settings, app, channel, std::move(cachePath));
}

// The app installs' previewers: this build's, or on a test machine the
// same on the machine's release server, where its installs resolve.
appinstall::PreviewerFactory AppPreviewers(const ConstructionOptions& options) {
  std::optional<gui::InstallSettings> machine = options.zevkoReleases;
  return [machine](const appdescriptor::Descriptor& app,
                   const std::string& channel) -> errors::Result<std::shared_ptr<appinstall::Previewer>> {
    auto checker = machine ? VerbAppPreviewerOn(*machine, app, channel) : newVerbAppPreviewer(app, channel);
    if (!checker) return std::unexpected(checker.error());
    return std::make_shared<appinstall::CatalogPreviewer>(std::move(*checker));
  };
}

}  // namespace

std::shared_ptr<appupdate::Service> newQuorvantideUpdateService(
    const zevkomutation::Coordinator& mutations,
    const std::optional<ConstructionOptions::SelfUpdateReleases>& releases) {
  appupdate::StatePaths paths;
  if (auto found = appupdate::DefaultPaths()) {
    paths = *found;
  } else {
    logging::Printf("quorvantide: application update paths unavailable: %v", found.error());
  }
  std::filesystem::path elevatedRoot;
  if (auto root = appupdate::DefaultElevatedStateRoot()) {
    elevatedRoot = *root;
  } else {
    logging::Printf("quorvantide: elevated update state path unavailable: %v", root.error());
  }
  // The Linux build reports a fixed Windows workstation and cannot fail.
  const appupdate::Platform platform = appupdate::CurrentPlatform();
  appupdate::TrustKeys keys;
  std::string base = gui::catalogBaseURL();
  std::string extraCA;
  if (releases) {
    keys = releases->keys;
    base = releases->baseURL;
    extraCA = releases->extraCAPEM;
  } else if (auto anchors = gui::quorvantideCatalogTrustAnchors()) {
    keys.insert(anchors->begin(), anchors->end());
  }
  std::shared_ptr<appupdate::CatalogClient> resolver =
      appupdate::NewCatalogClient(base, "quorvantide-production", std::move(keys), paths.validator, platform);
  if (!extraCA.empty()) {
    auto options = httpsclient::Options{};
    options.extra_ca_pem = extraCA;
    if (auto client = httpsclient::Client::New(options)) {
      resolver->SetHTTPClient(std::move(*client));
    } else {
      logging::Printf("quorvantide: application update client unavailable: %v", client.error());
    }
  }
  appupdate::WindowsProbe probe = appupdate::NewOfficialInstallProbe();
  ReplacementPlatform replacement = LinuxReplacementPlatform(releases ? releases->elevationPrompt : std::filesystem::path());
  if (releases && !releases->startedExecutable.empty()) {
    probe = appupdate::NewOfficialInstallProbeForExecutable(releases->startedExecutable);
    replacement.executable = [started = releases->startedExecutable]() -> errors::Result<std::string> {
      return started;
    };
  }
  auto launcher = std::make_shared<coordinatedReplacementLauncher>(
      std::make_shared<quorvantideReplacementLauncher>(std::move(replacement)), mutations);
  return std::make_shared<appupdate::Service>(appupdate::ServiceConfig{
      .installedVersion = std::string(buildinfo::Version),
      .eligibility = appupdate::EligibilityOf(std::move(probe)),
      .resolver = appupdate::ResolverOf(std::move(resolver)),
      .downloader = appupdate::DownloaderOf(appupdate::NewDownloader(paths.transactions, extraCA)),
      .replacement = std::move(launcher),
      .success = appupdate::SuccessStoreOf(appupdate::FileSuccessStore{paths.transactions, elevatedRoot}),
      .clock = context::SystemClock(),
      .threads = context::SystemThreads(),
  });
}

std::shared_ptr<pc::Service> newProductCatalogService(
    const std::optional<ConstructionOptions::ProductCatalogHost>& host) {
  // Taken unchanged: any non-empty value, blanks included, selects the
  // preview catalog.
  if (std::string preview = pc::PreviewPath(); !preview.empty()) return PreviewCatalogService(preview);
  return PublishedCatalogService(host);
}

std::shared_ptr<nodehealth::Service> newNodeHealthService() {
  std::filesystem::path receipt;
  if (auto path = nodehealth::DefaultReceiptPath()) {
    receipt = *path;
  } else {
    logging::Printf("quorvantide: node-health receipt path unavailable: %v", path.error());
  }
  return NodeHealthServiceOn(receipt);
}

std::shared_ptr<nodeactivity::Service> newNodeActivityService() {
  return std::make_shared<nodeactivity::Service>(nodeactivity::NewService(nodeclient::Client::New()));
}

std::shared_ptr<guidance::Service> newGuidanceService() {
  std::filesystem::path receipt;
  if (auto path = nodehealth::DefaultReceiptPath()) {
    receipt = *path;
  } else {
    logging::Printf("quorvantide: guidance receipt path unavailable: %v", path.error());
  }
  // Readers of its own: refreshing them leaves the bound services' snapshots.
  std::shared_ptr<nodehealth::Service> health = NodeHealthServiceOn(receipt);
  std::shared_ptr<nodeactivity::Service> activity = newNodeActivityService();
  auto facts = nodeclient::Client::New();
  std::filesystem::path state;
  if (auto paths = journey::DefaultPaths()) {
    state = paths->state;
  } else {
    logging::Printf("quorvantide: guidance state path unavailable: %v", paths.error());
  }
  return std::make_shared<guidance::Service>(guidance::Config{
      .health = [health] { return health->Refresh(); },
      .activity = [activity] { return activity->Refresh(); },
      .facts = [facts](const context::Context& ctx) { return facts.Facts(ctx); },
      .store = std::make_shared<const journey::Store>(state),
      .now = context::SystemClock(),
      .refreshTimeout = guidance::defaultRefreshTimeout,
  });
}

errors::Result<hubupdate::CatalogChecker> newVerbAppPreviewer(const appdescriptor::Descriptor& app,
                                                              std::string_view channel) {
  // The trust keys are read (and an invalid built-in key logged) before
  // the channel is looked at.
  return VerbAppPreviewerOn(gui::builtinInstallSettings(), app, channel);
}

std::shared_ptr<Services> constructServices(const ConstructionOptions& options) {
  auto s = std::make_shared<Services>();
  // Node health on the control pipe: the one instance the onboarding probe,
  // the hub and the binding share.
  s->health = newNodeHealthService();
  // The one change lock of the process, beside the onboarding state.
  if (auto paths = journey::DefaultPaths()) {
    s->mutations = zevkomutation::Coordinator(paths->lock);
  } else {
    logging::Printf("quorvantide: Zevko mutation lock path unavailable: %v", paths.error());
    s->mutations = zevkomutation::Coordinator::Unavailable(paths.error());
  }
  // Resolved once: the update check and the update's install look at the
  // same server and channel.
  const gui::InstallSettings updates = gui::zevkoUpdateSettings(options.zevkoReleases);
  const escalate::Runner runner = NewInstallRunner(options, updates);
  s->onboarding = gui::newJourneyBridgeWithRunnerAndMutations(s->health, runner, s->mutations);
  s->updates = NewZevkoUpdateService(runner, updates);
  // The program's own update service; its hand-over holds the change lock.
  if (options.selfUpdate) s->selfUpdate = newQuorvantideUpdateService(s->mutations, options.selfUpdateReleases);
  // The product catalog and its one operation gate.
  s->catalog = newProductCatalogService(options.productCatalogHost);
  s->catalogGate = std::make_shared<pc::OperationGate>();
  pc::AttachOperationGate(s->catalog, s->catalogGate);
  s->updates->SetMutations(s->mutations);
  // The hub's own destinations: none are configured in this build, so
  // OpenDestination answers false for every id.
  std::shared_ptr<const producthub::DestinationGateway> outward;
  if (auto gateway = producthub::NewDestinationGateway({}, std::make_shared<const applicationBrowserOpener>(),
                                                       {.product = "", .maker = std::string(gui::builtinMakerDomain)})) {
    outward = *gateway;
  } else {
    logging::Printf("quorvantide: product destinations unavailable: %v", gateway.error());
  }
  // The hub's two catalog gateways and the removal service are handed to it
  // here rather than set afterwards: its collaborators are fixed when it is
  // made, and none of them reaches out while being built.
  s->catalogDestination =
      pc::NewExternalDestinationGateway(s->catalog, std::make_shared<const applicationBrowserOpener>());
  s->catalogManaged = std::make_shared<pc::ManagedGateway>(s->catalog, pc::DefaultLocalRegistry());
  s->removal = NewZevkoRemovalService(s->mutations);
  s->hub = std::make_shared<producthub::Service>(producthub::ServiceConfig{
      .health = producthub::HealthOf(s->health),
      .journey = producthub::JourneyOf(s->onboarding),
      .update = producthub::UpdatesOf(s->updates),
      .outward = outward,
      .catalogDestination = s->catalogDestination,
      .catalogManaged = s->catalogManaged,
      .uninstall = producthub::RemovalOf(s->removal),
      .apps = nullptr,
      .clock = context::SystemClock(),
      .platform = std::string(producthub::kPlatformWindows),
  });
  producthub::AttachCatalogOperationGate(s->hub, s->catalogGate);
  // The apps, one provider each, on the same change lock and install
  // dispatcher; linked to the hub both ways.
  s->apps = newAppHub(s->hub, s->mutations, runner, AppPreviewers(options), options.appEntryPointTrust);
  // The page files, with the image route in front when the catalog has a
  // store; without one the file server answers every path.
  std::shared_ptr<pc::Service> catalog = s->catalog;
  webshell::Middleware images;
  if (catalog->store()) {
    images = [catalog](std::shared_ptr<webshell::Handler> next) { return pc::CatalogAssets(*catalog, std::move(next)); };
  }
  // The document carries the catalog's launch snapshot, so the list is in
  // the page's first frame.
  s->assets = pc::CatalogDocument(catalog, webshell::AssetHandler(pageassets::frontendAssets(), images));
  // Node activity for the binding, on a control client of its own.
  s->activity = newNodeActivityService();
  // Guidance, with readers of its own and a second store on the onboarding
  // state file.
  s->guidance = newGuidanceService();
  Bind(s->registry, *s);
  return s;
}

}  // namespace quorvantide
