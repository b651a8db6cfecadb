// The program's installers behind the privileged-install dispatcher: the
// in-process Zevko runner with numbered progress and the in-process app
// installer at a pinned release. Each call prepares a fresh transaction
// folder, builds a fresh installer on the built-in release server, channel
// and trust keys (the Zevko update's pinned install: where the update check
// looks), runs the verified transaction on the calling task and removes the
// folder afterwards; nothing is kept between calls. A canceled Windows
// Installer dialog reaches the caller as escalate::ErrUserCanceled.
//
//   escalate::Runner runner{.InstallZevko = gui::platformZevkoRunner,
//                           .InstallZevkoPinned = gui::platformPinnedZevkoRunner,
//                           .InstallVerbApp = gui::installVerbAppInProcess};
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "escalate/escalate.h"
#include "hubupdate/hubupdate.h"
#include "zevkoinstall/zevkoinstall.h"

namespace gui {

// Where the installers resolve releases: the built-in release server and
// production keys, or a test server's.
struct InstallSettings {
  std::string releaseServerBaseURL;
  // Zevko's channel on that server; app installers take their own.
  std::string zevkoChannel = "production";
  std::optional<hubupdate::TrustAnchors> trustAnchors;  // absent: every resolution fails
  std::string hubVersion;
  // Trusted besides the system store by the checker and the fetcher
  // (loopback builds and tests).
  std::string extraCAPEM;
  std::shared_ptr<zevkoinstall::Runner> runner;  // absent: ExecRunner
};

// The built-in settings of this build.
InstallSettings builtinInstallSettings();

// Where the Zevko update looks, for its check and its pinned install alike,
// so that the install resolves on the server and channel whose release the
// check offered: CATALOG_CHANNEL over "production", and CATALOG_BASE_URL
// over the built-in server. A test machine's server stays its own.
InstallSettings zevkoUpdateSettings(const std::optional<InstallSettings>& machine);
// Zevko's checker on the settings' server and channel, keys and client,
// with its high-water cache: the update check's, and each transaction's.
hubupdate::CatalogChecker newZevkoCatalogChecker(const InstallSettings& settings, std::string cachePath);

// An app's checker on the settings' server, keys and client, on the app's
// channel, with its high-water cache: each app transaction's, and the
// previewer's of the app installs.
errors::Result<hubupdate::CatalogChecker> newAppCatalogChecker(const InstallSettings& settings,
                                                               const appdescriptor::Descriptor& desc,
                                                               std::string_view channel, std::string cachePath);

// The Zevko checker as the transaction's resolver.
class CheckerResolver final : public zevkoinstall::Resolver {
 public:
  explicit CheckerResolver(hubupdate::CatalogChecker checker) : checker_(std::move(checker)) {}
  errors::Result<void> CommitResolvedRelease(const hubupdate::ResolvedRelease& release) override {
    return checker_.CommitResolvedRelease(release);
  }
  errors::Result<hubupdate::ResolvedRelease> ResolveLatestPackage(const context::Context& ctx) override {
    return checker_.ResolveLatestPackage(ctx);
  }

 private:
  hubupdate::CatalogChecker checker_;
};

// A progress function as the transaction's reporter.
class nativeProgressFunc final : public zevkoinstall::ProgressReporter {
 public:
  using Function = std::function<errors::Result<void>(const zevkoinstall::ProgressPhase&,
                                                      const zevkoinstall::ProgressStatus&, bool)>;
  explicit nativeProgressFunc(Function f) : f_(std::move(f)) {}
  errors::Result<void> Report(const zevkoinstall::ProgressPhase& phase, const zevkoinstall::ProgressStatus& status,
                              bool changed) override {
    return f_(phase, status, changed);
  }

 private:
  Function f_;
};

// The transaction's cancel becomes the dispatcher's; every other error,
// ErrReleaseChanged included, passes unchanged.
errors::Error mapNativeZevkoInstallError(const errors::Error& err);

zevkoinstall::Installer newZevkoInstallerAt(const std::filesystem::path& stateDir,
                                            std::shared_ptr<zevkoinstall::ProgressReporter> progress,
                                            const InstallSettings& settings);

errors::Result<zevkoinstall::Installer> newAppInstallerAt(const std::filesystem::path& stateDir,
                                                          const zevkoinstall::ExpectedRelease& pin,
                                                          const appdescriptor::Descriptor& desc,
                                                          const InstallSettings& settings);

// The dispatcher's InstallZevko: 0 and no error, or -1 and the error.
escalate::ExitResult platformZevkoRunner(const context::Context& ctx, const escalate::ProgressCallback& report);
escalate::ExitResult platformZevkoRunnerWith(const context::Context& ctx, const escalate::ProgressCallback& report,
                                             const InstallSettings& settings);

// The dispatcher's InstallZevkoPinned, the update's install: the same
// transaction on the update's server and channel (zevkoUpdateSettings),
// refusing (zevkoinstall::ErrReleaseChanged, nothing downloaded) a
// resolution that is not the pinned release.
escalate::ExitResult platformPinnedZevkoRunner(const context::Context& ctx, const zevkoinstall::ExpectedRelease& pin,
                                               const escalate::ProgressCallback& report);
escalate::ExitResult platformPinnedZevkoRunnerWith(const context::Context& ctx,
                                                   const zevkoinstall::ExpectedRelease& pin,
                                                   const escalate::ProgressCallback& report,
                                                   const InstallSettings& settings);

// The dispatcher's InstallVerbApp.
errors::Result<zevkoinstall::Result> installVerbAppInProcess(const context::Context& ctx,
                                                             const appdescriptor::Descriptor& desc,
                                                             const zevkoinstall::ExpectedRelease& pin);
errors::Result<zevkoinstall::Result> installVerbAppInProcessWith(const context::Context& ctx,
                                                                 const appdescriptor::Descriptor& desc,
                                                                 const zevkoinstall::ExpectedRelease& pin,
                                                                 const InstallSettings& settings);

// Onboarding's install with progress; logs one line when it fails.
escalate::ExitResult installZevkoWithProgress(const context::Context& ctx, const escalate::Runner& runner,
                                              const std::string& appPath, const escalate::ProgressCallback& report);

}  // namespace gui
