/*
 * Turns one InstallSettings into the parts of an install transaction (checker, fetcher, runner,
 * lock), runs it, and converts the outcome into the dispatcher's result types. Zevko entry points
 * meet in runZevkoTransaction, while app installs go through installVerbAppInProcessWith, which
 * needs a pin and the app's package identity. Both prepare their folders first, build an installer
 * on the state folder, install from the transaction folder and then clean up. The state folder
 * holds the lock file and the catalog cache that later runs meet again. Cleanup is called by hand,
 * so a new return between preparing and installing has to call it too.
 */
#include "install/install_adapters.h"

#include "buildinfo/buildinfo.h"
#include "config/builtin.h"
#include "logging/logging.h"
#include "zevkoinstall/custody.h"
#include "zevkoinstall/privatedirs.h"
#include "zevkoinstall/verification.h"

namespace gui {

namespace {

// The checker's client: 10 s per request, no redirect followed.
errors::Result<httpsclient::Client> checkerClient(const InstallSettings& settings) {
  httpsclient::Options options;
  options.request_timeout = std::chrono::seconds(10);
  options.extra_ca_pem = settings.extraCAPEM;
  return httpsclient::Client::New(std::move(options));
}

// A runner given in the settings is shared by every installer built from them, so a test can
// script and inspect it across several runs.
std::shared_ptr<zevkoinstall::Runner> runnerOf(const InstallSettings& settings) {
  if (settings.runner) return settings.runner;
  return std::make_shared<zevkoinstall::ExecRunner>();
}

}  // namespace

// The channel stays at the struct's default, "production". The server comes from the built-in
// constant and not from catalogBaseURL(), so CATALOG_BASE_URL does not move an install made with
// these settings.
InstallSettings builtinInstallSettings() {
  InstallSettings settings;
  settings.releaseServerBaseURL = std::string(builtinReleaseServerBaseURL);
  settings.trustAnchors = productionCatalogTrustAnchors();
  settings.hubVersion = std::string(buildinfo::Version);
  return settings;
}

InstallSettings zevkoUpdateSettings(const std::optional<InstallSettings>& machine) {
  InstallSettings settings;
  if (machine) {
    settings = *machine;
  } else {
    settings.releaseServerBaseURL = catalogBaseURL();
    settings.trustAnchors = catalogTrustAnchors();
    settings.hubVersion = std::string(buildinfo::Version);
  }
  // Set after both branches, so it also overwrites the channel copied from a machine: with
  // CATALOG_CHANNEL at "beta", a test machine keeps its server, keys and runner but resolves on
  // "beta".
  settings.zevkoChannel = catalogChannel();
  return settings;
}

// Absent trust anchors become an empty set here, so the lack of keys shows when a release is
// resolved and not while the checker is built.
hubupdate::CatalogChecker newZevkoCatalogChecker(const InstallSettings& settings, std::string cachePath) {
  auto checker = hubupdate::NewCatalogChecker(settings.releaseServerBaseURL, settings.zevkoChannel,
                                              settings.trustAnchors.value_or(hubupdate::TrustAnchors{}),
                                              settings.hubVersion, std::move(cachePath));
  if (auto client = checkerClient(settings)) checker.SetHTTPClient(std::move(*client));
  return checker;
}

// errors::Is also finds a wrapped cancel. The bare dispatcher sentinel is returned for it, so the
// text of the wrapping is dropped.
errors::Error mapNativeZevkoInstallError(const errors::Error& err) {
  if (errors::Is(err, zevkoinstall::ErrUserCanceled)) return escalate::ErrUserCanceled;
  return err;
}

// Leaves Expected unset; runZevkoTransaction fills in the pin afterwards.
zevkoinstall::Installer newZevkoInstallerAt(const std::filesystem::path& stateDir,
                                            std::shared_ptr<zevkoinstall::ProgressReporter> progress,
                                            const InstallSettings& settings) {
  auto checker = newZevkoCatalogChecker(settings, (stateDir / "catalog-check.json").string());
  // Set here and not in newZevkoCatalogChecker, so the floor binds transactions without binding
  // the update check built by that function. It has to precede the move of the checker into the
  // resolver below.
  checker.SetMinimumRelease(PrivilegedMinimumCatalogGeneration, "0.12.0");
  zevkoinstall::Installer installer;
  installer.Resolver = std::make_shared<CheckerResolver>(std::move(checker));
  installer.Fetcher = std::make_shared<zevkoinstall::HTTPFetcher>(zevkoinstall::NewHTTPFetcher(settings.extraCAPEM));
  installer.Runner = runnerOf(settings);
  // The lock lies in the state folder, not in the transaction folder, so runs with different
  // transaction folders still contend for the same file.
  installer.LockPath = stateDir / zevkoinstall::kInstallLockName;
  installer.Progress = std::move(progress);
  return installer;
}

errors::Result<hubupdate::CatalogChecker> newAppCatalogChecker(const InstallSettings& settings,
                                                               const appdescriptor::Descriptor& desc,
                                                               std::string_view channel, std::string cachePath) {
  auto checker = TRY(hubupdate::NewCatalogCheckerForApp(settings.releaseServerBaseURL, desc, channel,
                                                        settings.trustAnchors.value_or(hubupdate::TrustAnchors{}),
                                                        settings.hubVersion, std::move(cachePath)));
  if (auto client = checkerClient(settings)) checker.SetHTTPClient(std::move(*client));
  return checker;
}

errors::Result<zevkoinstall::Installer> newAppInstallerAt(const std::filesystem::path& stateDir,
                                                          const zevkoinstall::ExpectedRelease& pin,
                                                          const appdescriptor::Descriptor& desc,
                                                          const InstallSettings& settings) {
  // The pin is checked before the app's kind, so a bad pin is the error reported even for an app
  // of the wrong kind. Version "1.2" fails here, while a sound pin for "zevko" fails at the next
  // check.
  TRY(pin.Validate());
  if (desc.LifecycleKind != appdescriptor::LifecycleVerbsV1) {
    return errors::Errorf("quorvantide: %q is not a verbs-v1 app", desc.AppID);
  }
  auto identity = TRY(zevkoinstall::PackageIdentityFor(desc));
  // The channel is a literal: neither settings.zevkoChannel nor CATALOG_CHANNEL changes where an
  // app install resolves.
  auto checker = TRY(newAppCatalogChecker(settings, desc, "production", (stateDir / "catalog-check.json").string()));
  zevkoinstall::Installer installer;
  installer.Resolver = std::make_shared<CheckerResolver>(std::move(checker));
  installer.Fetcher = std::make_shared<zevkoinstall::HTTPFetcher>(zevkoinstall::NewHTTPFetcher(settings.extraCAPEM));
  installer.Runner = runnerOf(settings);
  installer.LockPath = stateDir / zevkoinstall::kInstallLockName;
  installer.Identity = std::move(identity);
  installer.Expected = pin;
  return installer;
}

namespace {

// An absent pin accepts the release the channel resolves to. The code is 0 or -1 and not msiexec's
// own: exit 1602 comes back as -1 with ErrUserCanceled.
escalate::ExitResult runZevkoTransaction(const context::Context& ctx,
                                         const std::optional<zevkoinstall::ExpectedRelease>& pin,
                                         const escalate::ProgressCallback& report, const InstallSettings& settings) {
  auto dirs = zevkoinstall::PrepareInstallDirectories();
  if (!dirs) return {-1, dirs.error()};
  std::shared_ptr<zevkoinstall::ProgressReporter> progress;
  if (report) {
    // Numbered per call, from 1; a report never fails the transaction.
    auto sequence = std::make_shared<std::int64_t>(0);
    // The counter is shared through a pointer because std::function may copy the lambda; all
    // copies then go on with the same numbering.
    progress = std::make_shared<nativeProgressFunc>(
        [report, sequence](const zevkoinstall::ProgressPhase& phase, const zevkoinstall::ProgressStatus& status,
                           bool changed) -> errors::Result<void> {
          report(zevkoinstall::ProgressEvent{++*sequence, phase, status, changed, ""});
          return errors::Ok();
        });
  }
  zevkoinstall::Installer installer = newZevkoInstallerAt(dirs->stateDir, progress, settings);
  installer.Expected = pin;
  auto result = installer.Install(ctx, dirs->transactionDir);
  // Runs before the result is examined, so success and failure both remove the folder. A process
  // killed inside Install does not get here, and its txn- folder stays behind.
  dirs->cleanup();
  if (!result) return {-1, mapNativeZevkoInstallError(result.error())};
  return {0, std::nullopt};
}

}  // namespace

escalate::ExitResult platformZevkoRunnerWith(const context::Context& ctx, const escalate::ProgressCallback& report,
                                             const InstallSettings& settings) {
  return runZevkoTransaction(ctx, std::nullopt, report, settings);
}

escalate::ExitResult platformPinnedZevkoRunnerWith(const context::Context& ctx,
                                                   const zevkoinstall::ExpectedRelease& pin,
                                                   const escalate::ProgressCallback& report,
                                                   const InstallSettings& settings) {
  return runZevkoTransaction(ctx, pin, report, settings);
}

escalate::ExitResult platformPinnedZevkoRunner(const context::Context& ctx, const zevkoinstall::ExpectedRelease& pin,
                                               const escalate::ProgressCallback& report) {
  // The settings are worked out on each call, so the install follows the same environment as the
  // update check.
  return platformPinnedZevkoRunnerWith(ctx, pin, report, zevkoUpdateSettings(std::nullopt));
}

escalate::ExitResult platformZevkoRunner(const context::Context& ctx, const escalate::ProgressCallback& report) {
  return platformZevkoRunnerWith(ctx, report, builtinInstallSettings());
}

errors::Result<zevkoinstall::Result> installVerbAppInProcessWith(const context::Context& ctx,
                                                                 const appdescriptor::Descriptor& desc,
                                                                 const zevkoinstall::ExpectedRelease& pin,
                                                                 const InstallSettings& settings) {
  auto dirs = TRY(zevkoinstall::PrepareAppInstallDirectories(desc.AppID));
  // TRY would return past dirs.cleanup() and leave the prepared folder behind, so a refused pin or
  // app is handled by hand.
  auto installer = newAppInstallerAt(dirs.stateDir, pin, desc, settings);
  if (!installer) {
    dirs.cleanup();
    return installer.error();
  }
  auto result = installer->Install(ctx, dirs.transactionDir);
  dirs.cleanup();
  if (!result) return mapNativeZevkoInstallError(result.error());
  return *result;
}

errors::Result<zevkoinstall::Result> installVerbAppInProcess(const context::Context& ctx,
                                                             const appdescriptor::Descriptor& desc,
                                                             const zevkoinstall::ExpectedRelease& pin) {
  return installVerbAppInProcessWith(ctx, desc, pin, builtinInstallSettings());
}

escalate::ExitResult installZevkoWithProgress(const context::Context& ctx, const escalate::Runner& runner,
                                              const std::string& appPath, const escalate::ProgressCallback& report) {
  auto result = runner.InstallWithProgress(ctx, appPath, report);
  // Depends on the error and not on the code, so a user's cancel is logged as well; the result
  // goes back unchanged either way.
  if (result.error) logging::Printf("quorvantide: privileged Zevko installation failed: %v", *result.error);
  return result;
}

}  // namespace gui
