/*
 * Turns node health states into package truth, and runs a package install that succeeds once that
 * truth shows the package. The installer resolves the program's own path, hands it to a configured
 * install function, then polls a probe until the package is known and present, and finally records
 * a receipt. Any failing step ends the chain, so later steps can rely on the earlier ones.
 */
#include "journey/adapters.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace journey {

// A null service yields two empty functions, which Probe reports as an error. Otherwise both
// lambdas hold the shared_ptr, so the service lives as long as the refresher.
HealthRefresher HealthOf(std::shared_ptr<nodehealth::Service> health) {
  if (!health) return {};
  return {[health] { return health->Refresh(); },
          [health](const context::Context& ctx) { return health->RefreshContext(ctx); }};
}

errors::Result<Truth> NodeTruthProbe::Probe(const context::Context& ctx) const {
  if (!health_.Refresh && !health_.RefreshContext) {
    return std::unexpected(errors::New("journey: node health service is unavailable"));
  }
  const nodehealth::Snapshot snapshot = health_.RefreshContext ? health_.RefreshContext(ctx) : health_.Refresh();
  // Checked after the refresh, so a snapshot taken while the context ended is dropped rather than
  // read as a real state.
  if (auto ended = ctx.Err(); !ended) return std::unexpected(ended.error());
  const std::string& state = snapshot.state;
  if (state == nodehealth::kStateHealthy) return Truth{true, true, true, true};
  if (state == nodehealth::kStateStopped || state == nodehealth::kStateStarting ||
      state == nodehealth::kStateCrashLoop) {
    return Truth{true, true, false, false};
  }
  if (state == nodehealth::kStateUninstalled) return Truth{true, false, false, false};
  if (state == nodehealth::kStateDegraded) return Truth{};
  // An unmapped state becomes an error, not a guessed Truth; a new health state needs its own
  // branch above.
  return std::unexpected(errors::Errorf("journey: unknown node health state %q", state));
}

errors::Result<InstallResult> LocalPackageInstaller::Install(const context::Context& ctx) const {
  return install(ctx, nullptr);
}

errors::Result<InstallResult> LocalPackageInstaller::InstallWithProgress(const context::Context& ctx,
                                                                         const ProgressCallback& progress) const {
  return install(ctx, progress);
}

errors::Result<InstallResult> LocalPackageInstaller::install(const context::Context& ctx,
                                                             const ProgressCallback& progress) const {
  const auto& c = config_;
  // Either install function is enough; a missing RecordInstall is accepted here because the
  // receipt is optional.
  if (!c.RunningAppPath || (!c.InstallApp && !c.InstallAppWithProgress) || !c.Probe) {
    return std::unexpected(errors::New("journey: local package installer is not configured"));
  }
  auto app = c.RunningAppPath();
  if (!app || app->empty()) return std::unexpected(errors::New("journey: running Quorvantide app is unavailable"));

  InstallExit exit;
  // The progress-aware function wins when both are set and gets the callback even if it is empty.
  // The plain one cannot report, so its running event is sent here first.
  if (c.InstallAppWithProgress) {
    exit = c.InstallAppWithProgress(ctx, *app, progress);
  } else {
    if (progress) progress({std::string(kPhaseApplicationInstallation), std::string(kStatusRunning), {}, false});
    exit = c.InstallApp(ctx, *app);
  }
  // The cause is logged by the wiring's install; the flow needs only that it failed.
  if (exit.error || exit.code != 0) return std::unexpected(errors::New("journey: privileged package install failed"));

  if (progress) progress({std::string(kPhaseZevkoStartup), std::string(kStatusRunning), {}, true});

  // The deadline derives from ctx, so the caller's cancellation also ends the wait, and it reaches
  // into a probe call as well as the pauses between calls.
  auto [observe, release] = context::WithTimeout(ctx, kInstallObservationBudget);
  // Without jitter the waits are 200, 400 and 800 ms, then 1 s, since 1600 ms is capped.
  const backoff::Config policy{.InitialDelay = std::chrono::milliseconds(200),
                               .MaxDelay = std::chrono::seconds(1),
                               .Multiplier = 2,
                               .Jitter = 0,
                               .TotalBudget = kInstallObservationBudget};
  auto observed = backoff::Retry(
      observe,
      [&]() -> errors::Result<void> {
        auto truth = c.Probe->Probe(observe);
        // A probe error counts like an absent package: both fail this attempt.
        if (!truth) return std::unexpected(truth.error());
        if (truth->PackageKnown && truth->PackagePresent) return errors::Ok();
        return std::unexpected(errors::New("journey: installed Zevko package is not observable yet"));
      },
      policy, c.Observation);
  // Released before the result is checked, so success and failure both free the timeout.
  release();
  if (!observed) return std::unexpected(errors::New("journey: installed Zevko package could not be observed"));

  // Runs after the observation, so a package that never became visible leaves no receipt.
  if (c.RecordInstall) {
    if (auto recorded = c.RecordInstall(); !recorded) {
      return std::unexpected(errors::New("journey: install receipt could not be recorded"));
    }
  }
  return InstallResult{std::string(kStageConfirming)};
}

// The Windows rule that the path end in ".exe" has no meaning here; what
// stays is that it is the program's own absolute path to an executable
// regular file.
errors::Result<std::filesystem::path> runningAppPath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(errors::Errorf("journey: read own executable path: %v", ec.message()));
  if (!path.is_absolute()) return std::unexpected(errors::New("journey: own executable path is not absolute"));
  struct stat st{};
  // If the running binary was deleted or replaced, Linux appends " (deleted)" to the link target,
  // so stat normally fails here and the stale path is refused.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    return std::unexpected(errors::Errorf("journey: own executable %q is not an executable file", path.string()));
  }
  return path;
}

}  // namespace journey
