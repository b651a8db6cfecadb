/*
 * Answers the page's app actions and lists the app rows. An action goes through run, which lets
 * resolve check the registry, the provider table and the catalog permission in that order; resolve
 * yields either a provider to call or a finished row. For an action that needs a permission, run
 * then holds a catalog operation across the provider call. Permissions and operations come from
 * the linked hub service, so LinkAppHub has to run before such an action can succeed.
 */
#include "producthub/app_hub.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "producthub/catalog_operation.h"
#include "producthub/messages.h"
#include "producthub/service.h"

namespace producthub {

namespace {

constexpr std::string_view kNoCapability = "";
constexpr std::string_view kInstall = "install";
constexpr std::string_view kLaunch = "launch";
constexpr std::string_view kUpdate = "update";
constexpr std::string_view kUninstall = "uninstall";

bool servedKind(const appdescriptor::Descriptor& desc) {
  return desc.LifecycleKind == appdescriptor::LifecycleVerbsV1;
}

// ID() is read once, here; lookups later go by this key alone.
std::map<std::string, std::shared_ptr<AppProvider>> tableOf(
    const std::vector<std::shared_ptr<AppProvider>>& providers) {
  std::map<std::string, std::shared_ptr<AppProvider>> table;
  for (const auto& provider : providers) {
    if (provider) table[provider->ID()] = provider;
  }
  return table;
}

}  // namespace

// Fields not set here, such as Busy and the actions, keep their defaults, so the row offers
// nothing to do.
AppSnapshot UnavailableApp(const appdescriptor::Descriptor& desc) {
  AppSnapshot row;
  row.ProductID = desc.AppID;
  row.DisplayName = desc.DisplayName;
  row.Offered = false;
  row.State = std::string(kStateUnknown);
  row.Truth = std::string(kTruthUnknown);
  row.Installation = std::string(kInstallationUnknown);
  row.Update = std::string(kUpdateUnknown);
  row.LatestCheck = std::string(kLatestCheckUnknown);
  row.Operation = std::string(kOperationIdle);
  row.FailureKind = std::string(kFailureUnavailable);
  row.Message = AppFailureMessage(kFailureUnavailable, desc.DisplayName, "");
  return row;
}

// The provider that serves a call, or the finished row that answers it.
struct AppHub::Resolved {
  std::shared_ptr<AppProvider> provider;
  std::optional<AppSnapshot> answer;
};

AppHub::AppHub(bool allowBlocked, const std::vector<std::shared_ptr<AppProvider>>& providers,
               DescriptorRegistry registry)
    : allowBlocked_(allowBlocked), registry_(std::move(registry)), providers_(tableOf(providers)) {}

// The returned pointer keeps the hub service alive while the caller uses it, and the lock is
// already released by then. Null before linking and after the service is gone.
std::shared_ptr<Service> AppHub::service() const {
  std::lock_guard lock(linkMu_);
  return service_.lock();
}

bool AppHub::allows(const std::string& appID, std::string_view capability) const {
  auto hub = service();
  return hub && hub->appAllowed(appID, std::string(capability));
}

AppHub::Resolved AppHub::resolve(const std::string& appID, std::string_view capability) const {
  std::optional<appdescriptor::Descriptor> desc;
  // The registry returns fresh copies, so moving the entry out harms nobody. The first entry with
  // the id wins.
  for (auto& entry : registry_()) {
    if (entry.AppID == appID) {
      desc = std::move(entry);
      break;
    }
  }
  // An id of another lifecycle kind is treated like an unknown one: its row is empty and does not
  // even carry its name.
  if (!desc || !servedKind(*desc)) return {.provider = nullptr, .answer = UnavailableApp({})};
  auto found = providers_.find(appID);
  // Here the descriptor is known, so the row carries the app's id and name, whether the provider
  // is absent or the app is not admitted.
  if (found == providers_.end() || !desc->Admitted(allowBlocked_)) {
    return {.provider = nullptr, .answer = UnavailableApp(*desc)};
  }
  // Asked last, so an id that cannot be served never reaches the catalog gateway.
  if (!capability.empty() && !allows(appID, capability)) {
    // The refusal is this answer's only; the provider's state keeps its own.
    AppSnapshot row = found->second->Snapshot();
    row.FailureKind = std::string(kFailureActionUnavailable);
    row.RetrySafe = false;
    row.Message = AppFailureMessage(kFailureActionUnavailable, desc->DisplayName, "");
    return {.provider = nullptr, .answer = std::move(row)};
  }
  return {.provider = found->second, .answer = std::nullopt};
}

// The permission is checked before the operation begins, so a refusal leaves the catalog gate
// untouched.
AppSnapshot AppHub::run(const std::string& appID, std::string_view capability, const Call& call) const {
  Resolved resolved = resolve(appID, capability);
  if (resolved.answer) return std::move(*resolved.answer);
  std::function<void()> end;
  // A call without a capability, which is Refresh, leaves end empty and holds no catalog
  // operation.
  if (!capability.empty()) {
    if (auto hub = service()) end = hub->beginCatalogOperation();
  }
  // A named local, so that the operation ends after the provider has returned its row, and also
  // when the provider throws.
  CatalogOperation operation(std::move(end));
  return call(*resolved.provider);
}

AppSnapshot AppHub::Refresh(const std::string& appID) {
  return run(appID, kNoCapability, [&](AppProvider& provider) {
    // The provider refreshes first and the permissions are asked afterwards. If either one is
    // given, the row of the started check replaces this one, so the page sees the check running.
    AppSnapshot row = provider.Refresh(context::Context::Background());
    if (allows(appID, kInstall) || allows(appID, kUpdate)) return provider.StartLatestCheck();
    return row;
  });
}

AppSnapshot AppHub::InstallApp(const std::string& appID) {
  return run(appID, kInstall,
             [](AppProvider& provider) { return provider.Install(context::Context::Background()); });
}

AppSnapshot AppHub::OpenApp(const std::string& appID) {
  return run(appID, kLaunch, [](AppProvider& provider) { return provider.Open(context::Context::Background()); });
}

AppSnapshot AppHub::CheckForUpdates(const std::string& appID) {
  return run(appID, kUpdate,
             [](AppProvider& provider) { return provider.CheckForUpdates(context::Context::Background()); });
}

AppSnapshot AppHub::UpdateApp(const std::string& appID) {
  return run(appID, kUpdate,
             [](AppProvider& provider) { return provider.Update(context::Context::Background()); });
}

AppSnapshot AppHub::UninstallApp(const std::string& appID, bool purge) {
  return run(appID, kUninstall,
             [purge](AppProvider& provider) { return provider.Uninstall(context::Context::Background(), purge); });
}

// The first pass gives each served app the unavailable row; the second replaces it where a
// provider exists and the app is admitted. With Saxel blocked and blocked apps not allowed, Saxel
// keeps the unavailable row and Corvinel shows its provider's. A provider whose id is missing from
// the registry adds no row.
std::map<std::string, AppSnapshot> AppHub::Rows() const {
  std::map<std::string, AppSnapshot> rows;
  std::map<std::string, bool> admitted;
  for (const auto& desc : registry_()) {
    if (!servedKind(desc)) continue;
    rows[desc.AppID] = UnavailableApp(desc);
    admitted[desc.AppID] = desc.Admitted(allowBlocked_);
  }
  for (const auto& [id, provider] : providers_) {
    auto found = admitted.find(id);
    if (found != admitted.end() && found->second) rows[id] = provider->Snapshot();
  }
  return rows;
}

// Stops at the first busy provider and does not consult the registry.
bool AppHub::Busy() const {
  // The table is ordered by id in ascending byte order already.
  return std::ranges::any_of(providers_, [](const auto& entry) { return entry.second->Snapshot().Busy; });
}

std::shared_ptr<AppHub> NewAppHub(bool allowBlocked, const std::vector<std::shared_ptr<AppProvider>>& providers) {
  return std::make_shared<AppHub>(allowBlocked, providers, [] { return appdescriptor::All(); });
}

// Linking again replaces the service the app hub asks.
void LinkAppHub(const std::shared_ptr<Service>& hub, const std::shared_ptr<AppHub>& apps) {
  if (!hub || !apps) return;
  {
    std::lock_guard lock(apps->linkMu_);
    apps->service_ = hub;
  }
  // Called after linkMu_ is released, since the hub may call back into the app hub, whose
  // service() takes the same lock.
  hub->attachApps(apps);
}

}  // namespace producthub
