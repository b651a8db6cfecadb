/*
 * Builds the parts through which the hub installs, runs and removes desktop apps, and joins them.
 * newAppHub makes one installer and one remover, hands both to a provider for each app it serves,
 * and passes the finished list to the app hub. ServiceRemover translates the provider's removal
 * calls into those of the removal service, and InstallerSettled lets a provider wait until Windows
 * Installer is idle. Failures stay local: one app's failure does not stop the loop, and a missing
 * remover does not stop the construction.
 */
#include "app_construction.h"

#include <string>
#include <utility>
#include <vector>

#include "appdescriptor/appdescriptor.h"
#include "appuninstall/executor.h"
#include "entrypoint/entrypoint.h"
#include "journey/adapters.h"
#include "logging/logging.h"
#include "platform/installerstate.h"
#include "verbapp/runner.h"
#include "verbappservice/hub_provider.h"
#include "verbappservice/provider.h"

namespace quorvantide {

namespace {

// Returns once no installation holds the installer's busy lock: msiexec,
// also the one the elevated removal helper runs, holds it while it changes
// the machine.
errors::Result<void> InstallerSettled(const context::Context& ctx) {
  const auto sleeper = context::RealSleeper();
  // Has no time limit of its own: the loop ends when the lock is free, when asking for it fails or
  // when the sleep fails. A failed query is returned as an error and is not taken for an idle
  // installer.
  for (;;) {
    auto busy = platform::InstallerBusy();
    if (!busy) return busy.error();
    if (!*busy) return errors::Ok();
    // One look a second, so the end of an installation may be noticed about a second late.
    TRY(sleeper->Sleep(ctx, std::chrono::seconds(1)));
  }
}

}  // namespace
namespace {

// Given to the installer and to each provider, so a change here moves both to the other channel
// together.
constexpr std::string_view kAppChannel = "production";

// The removal service as the provider's remover.
class ServiceRemover final : public verbappservice::Remover {
 public:
  explicit ServiceRemover(appuninstall::Service service) : service_(std::move(service)) {}
  errors::Result<std::vector<std::string>> ProtectedFromStatus(const appdescriptor::Descriptor& desc,
                                                               const std::map<std::string, std::string>& extras,
                                                               bool purge) const override {
    // Answered by a free function without the service, so it works the same when the service was
    // made without a remover.
    return appuninstall::ProtectedFromStatus(desc, extras, purge);
  }
  errors::Result<void> Preflight(const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                 const verbappservice::RemovalRequest& request) const override {
    return service_.Preflight(ctx, desc, Of(request));
  }
  errors::Result<void> UninstallApp(const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                    const verbappservice::RemovalRequest& request) const override {
    return service_.UninstallApp(ctx, desc, Of(request));
  }

 private:
  // Copies field by field: a field added to the provider's request does not reach the removal
  // service until it is copied here as well.
  static appuninstall::Request Of(const verbappservice::RemovalRequest& request) {
    return appuninstall::Request{.Purge = request.Purge, .Protected = request.Protected};
  }
  const appuninstall::Service service_;
};

}  // namespace

appinstall::Service newAppInstallService(const escalate::Runner& runner, appinstall::PreviewerFactory previewers) {
  appinstall::Service service;
  service.NewPreviewer = std::move(previewers);
  // The runner is captured by value, because the returned service outlives this call and must not
  // depend on the caller's reference.
  service.Elevate = [runner](const context::Context& ctx, const appdescriptor::Descriptor& desc,
                             const zevkoinstall::ExpectedRelease& pin) -> errors::Result<zevkoinstall::Result> {
    // Asked at each install and not once during construction, so an unknown path fails that
    // install and leaves the service usable. The path is only checked here; the runner is not
    // given it.
    auto self = journey::runningAppPath();
    if (!self || self->empty()) return std::unexpected(errors::New("quorvantide: running Quorvantide app is unavailable"));
    return runner.InstallApp(ctx, desc, pin);
  };
  service.AllowBlocked = false;
  service.Channel = std::string(kAppChannel);
  return service;
}

std::shared_ptr<verbappservice::Remover> appUninstallServiceOf(appuninstall::Service service) {
  return std::make_shared<ServiceRemover>(std::move(service));
}

std::shared_ptr<verbappservice::Remover> newAppUninstallService() {
  auto remover = appuninstall::NewWindowsRemover();
  if (!remover) return appUninstallServiceOf(appuninstall::ServiceWithoutRemover(remover.error(), appuninstall::HostPrecheck));
  // Remove and Verify each capture a copy of the remover, since the local one is gone once this
  // function returns.
  appuninstall::Service service{
      .Remove = [remover = *remover](const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                     const appuninstall::Request& request,
                                     const std::vector<std::string>& helperArgs) {
        return remover.Remove(ctx, desc, request, helperArgs);
      },
      .Verify = [remover = *remover](const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                     const appuninstall::Request& request) {
        return remover.VerifyAbsent(ctx, desc, request);
      },
      .PurgePaths = {},
      .Precheck = appuninstall::HostPrecheck,
      .AllowBlocked = false,
  };
  return appUninstallServiceOf(std::move(service));
}

std::shared_ptr<producthub::AppHub> newAppHub(const std::shared_ptr<producthub::Service>& hub,
                                              const zevkomutation::Coordinator& mutations,
                                              const escalate::Runner& runner,
                                              const appinstall::PreviewerFactory& previewers,
                                              const std::optional<msipackage::Trust>& entryPointTrust) {
  // Made once, before the loop, and handed to each provider in turn.
  auto installer = verbappservice::InstallerOf(newAppInstallService(runner, previewers));
  auto remover = newAppUninstallService();
  // The hub keeps the app hub and so the providers: they hold it weakly.
  std::weak_ptr<producthub::Service> weakHub = hub;
  auto externalHolder = [weakHub]() -> std::string {
    // Once the hub is gone the lock gives null and the answer is "", the same as when Zevko is not
    // being changed.
    auto service = weakHub.lock();
    return service && service->zevkoBusy() ? "zevko" : "";
  };
  std::vector<std::shared_ptr<producthub::AppProvider>> providers;
  for (auto& desc : appdescriptor::All()) {
    // Passed over without a log line, unlike the two failures below: an app of another kind, or a
    // blocked one, is not meant to have a provider.
    if (desc.LifecycleKind != appdescriptor::LifecycleVerbsV1 || desc.Blocked) continue;
    std::shared_ptr<verbapp::Verifier> verifier;
    // Without a given trust the verifier stays null and the choice is left to the runner.
    if (entryPointTrust) verifier = entrypoint::NewWindowsVerifier({.trust = *entryPointTrust});
    auto verbs = verbapp::New(desc, {.EntryPoint = {}, .Verifier = std::move(verifier)});
    if (!verbs) {
      logging::Printf("quorvantide: %s runner unavailable: %v", desc.AppID, verbs.error());
      continue;
    }
    // Copied before the descriptor is moved into the config, because the log line for a failed
    // provider still needs the id.
    const std::string id = desc.AppID;
    // Nothing else is set: the provider's own defaults for the installed
    // test, the clock, the logger and its task.
    verbappservice::Config config;
    config.Descriptor = std::move(desc);
    config.Channel = std::string(kAppChannel);
    config.Runner = verbappservice::VerbRunner(std::move(*verbs));
    config.Installer = installer;
    config.Remover = remover;
    config.NewPreviewer = previewers;
    config.Lock = mutations;
    config.ExternalHolder = externalHolder;
    config.ChangeSettled = InstallerSettled;
    auto provider = verbappservice::New(std::move(config));
    if (!provider) {
      logging::Printf("quorvantide: %s provider unavailable: %v", id, provider.error());
      continue;
    }
    providers.push_back(verbappservice::HubProvider(std::move(*provider)));
  }
  // Reached even when no app got a provider; the hub is then built over an empty list and linked
  // all the same. The list must be complete by now, as nothing is added to it later.
  auto apps = producthub::NewAppHub(false, providers);
  producthub::LinkAppHub(hub, apps);
  return apps;
}

}  // namespace quorvantide
