// The page's desktop-app rows: one row per app of lifecycle kind
// "verbs-v1", and the page's actions on them, each answering with that
// app's row. None fails: an id the hub cannot serve (unknown, another
// lifecycle kind, a blocked app, an app without a provider) gets the
// unavailable row; an action the product catalog does not permit gets the
// provider's row marked "action-unavailable", leaving the provider's state
// alone. Without a linked hub service, or a hub service without a managed
// catalog gateway, no action that needs a permission is permitted.
//
// An action that needs a permission holds a catalog operation of the hub
// service from before the provider is called until the call returns, so
// that no catalog revision is accepted under it. The provider table is
// fixed at construction, so the app hub takes no lock of its own around
// it; Rows and Busy call only the providers' Snapshot, which the catalog
// gate's busy probe may call under the gate's lock.
//
//   auto apps = producthub::NewAppHub(false, providers);
//   producthub::LinkAppHub(hub, apps);
//   producthub::AppSnapshot row = apps->InstallApp("saxel");
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "appdescriptor/appdescriptor.h"
#include "producthub/app_provider.h"
#include "producthub/collaborators.h"
#include "producthub/records.h"

namespace producthub {

class Service;

// The descriptors the app hub serves, in registry order; deep copies.
using DescriptorRegistry = std::function<std::vector<appdescriptor::Descriptor>()>;

// The row of an app that cannot be served, from its descriptor; an empty
// descriptor gives the row of an unknown app (empty id and name).
AppSnapshot UnavailableApp(const appdescriptor::Descriptor& desc);

class AppHub final : public AppsService {
 public:
  // Each provider is entered under its ID; absent ones are skipped and a
  // later one with the same id replaces an earlier one.
  AppHub(bool allowBlocked, const std::vector<std::shared_ptr<AppProvider>>& providers,
         DescriptorRegistry registry);

  // Bound to the page.
  AppSnapshot Refresh(const std::string& appID);
  AppSnapshot InstallApp(const std::string& appID);
  AppSnapshot OpenApp(const std::string& appID);
  AppSnapshot CheckForUpdates(const std::string& appID);
  AppSnapshot UpdateApp(const std::string& appID);
  AppSnapshot UninstallApp(const std::string& appID, bool purge);

  // For the hub service: one row per verbs-v1 app of the registry, the
  // provider's last row where a provider may serve it.
  std::map<std::string, AppSnapshot> Rows() const override;
  // True when some provider's row is busy, blocked apps included.
  bool Busy() const override;

  friend void LinkAppHub(const std::shared_ptr<Service>& hub, const std::shared_ptr<AppHub>& apps);

 private:
  using Call = std::function<AppSnapshot(AppProvider&)>;
  struct Resolved;
  Resolved resolve(const std::string& appID, std::string_view capability) const;
  AppSnapshot run(const std::string& appID, std::string_view capability, const Call& call) const;
  bool allows(const std::string& appID, std::string_view capability) const;
  std::shared_ptr<Service> service() const;

  const bool allowBlocked_;
  const DescriptorRegistry registry_;
  const std::map<std::string, std::shared_ptr<AppProvider>> providers_;
  // Guards service_ only; never held while calling out. The hub service
  // keeps the app hub, so the app hub holds it weakly.
  mutable std::mutex linkMu_;
  std::weak_ptr<Service> service_;
};

// The app hub on the compiled descriptor registry.
std::shared_ptr<AppHub> NewAppHub(bool allowBlocked, const std::vector<std::shared_ptr<AppProvider>>& providers);

// Links the hub service and the app hub both ways: the hub's snapshots and
// busy probe read the app hub, the app hub asks the hub for catalog
// permissions and operations. Nothing happens when either is absent.
void LinkAppHub(const std::shared_ptr<Service>& hub, const std::shared_ptr<AppHub>& apps);

}  // namespace producthub
