/*
 * Assembles the onboarding bridge from the install runner, node health, the state file and the
 * change lock, and translates install events into journey progress. Paths are settled first,
 * because the store, the receipt and possibly the lock are built on them. The installer and the
 * journey service share one truth probe, so both judge Zevko by the same health service. The
 * editor opener is independent of the rest and looks up its program when asked.
 */
#include "onboarding/journey_wiring.h"

#include "install/install_adapters.h"
#include "journey/paths.h"
#include "launcher/launcher.h"
#include "logging/logging.h"
#include "nodehealth/receipt.h"
#include "platform/knownfolders.h"

namespace gui {
namespace {

// The match is exact and case-sensitive: "Release_Download" is not "release_download" and gives an
// empty string.
std::string mapped(std::string_view word, std::initializer_list<std::string_view> known) {
  for (auto k : known) {
    if (word == k) return std::string(word);
  }
  return {};
}

}  // namespace

journey::OperationProgress journeyProgressOf(const zevkoinstall::ProgressEvent& event) {
  journey::OperationProgress p;
  p.Phase = mapped(event.Phase, {journey::kPhaseReleaseDownload, journey::kPhasePackageVerification,
                                 journey::kPhaseApplicationInstallation});
  p.Status = mapped(event.Status, {journey::kStatusRunning, journey::kStatusCompleted, journey::kStatusFailed});
  // Takes the phase after mapping, so a failed "service_start" has the status failed but an empty
  // FailedPhase.
  if (p.Status == journey::kStatusFailed) p.FailedPhase = p.Phase;
  p.SoftwareChanged = event.SoftwareChanged;
  return p;
}

errors::Result<void> journeyEditorOpener::Open(const context::Context& ctx) {
  auto programFiles = platform::GetKnownFolder(platform::KnownFolder::kProgramFiles);
  if (!programFiles || programFiles->empty()) {
    return std::unexpected(errors::New("quorvantide: Zevko installation location is unavailable"));
  }
  launcher::ExecRunner runner;
  return launcher::OpenApplication(ctx, *programFiles / "Ostrevale" / "Zevko" / "Zevko.exe", runner);
}

std::shared_ptr<journey::Bridge> newJourneyBridgeWithRunnerAndMutations(std::shared_ptr<nodehealth::Service> health,
                                                                        escalate::Runner runner,
                                                                        zevkomutation::Coordinator mutations,
                                                                        JourneyWiringOptions options) {
  journey::Paths paths;
  // A path given in the options wins, and the default lookup is then not made.
  if (options.paths) {
    paths = *options.paths;
  } else if (auto found = journey::DefaultPaths(); found) {
    paths = *found;
  } else {
    logging::Printf("quorvantide: onboarding paths unavailable: %v", found.error());
  }
  std::filesystem::path receipt;
  if (options.receiptPath) {
    receipt = *options.receiptPath;
  } else if (auto found = nodehealth::DefaultReceiptPath(); found) {
    receipt = *found;
  } else {
    logging::Printf("quorvantide: install receipt path unavailable: %v", found.error());
  }

  auto probe = std::make_shared<journey::NodeTruthProbe>(journey::HealthOf(health));
  journey::LocalPackageInstallerConfig install;
  install.RunningAppPath = journey::runningAppPath;
  // The runner is copied because the next closure needs it too and both are called after this
  // function has returned.
  install.InstallApp = [runner](const context::Context& ctx, const std::filesystem::path& app) {
    auto r = runner.Install(ctx, app.string());
    return journey::InstallExit{r.code, r.error};
  };
  install.InstallAppWithProgress = [runner](const context::Context& ctx, const std::filesystem::path& app,
                                            const journey::ProgressCallback& progress) {
    auto r = installZevkoWithProgress(ctx, runner, app.string(), [progress](const zevkoinstall::ProgressEvent& e) {
      if (progress) progress(journeyProgressOf(e));
    });
    return journey::InstallExit{r.code, r.error};
  };
  install.Probe = probe;
  // Keeps its own copy of the path settled above, so a later install writes to that same place.
  install.RecordInstall = [receipt] { return nodehealth::RecordInstall(receipt); };

  // Has to follow the path lookup, since a coordinator made here locks paths.lock. One passed in
  // is kept, which lets the caller share a single lock between onboarding and other changes.
  if (!mutations) mutations = zevkomutation::Coordinator(paths.lock);
  auto service = std::make_shared<journey::Service>(journey::ServiceDeps{
      std::make_shared<journey::Store>(paths.state), probe,
      std::make_shared<journey::LocalPackageInstaller>(std::move(install)), context::SystemClock(), journey::randomID,
      std::move(mutations)});
  return std::make_shared<journey::Bridge>(std::move(service), std::make_shared<journeyEditorOpener>(), options.bridge);
}

}  // namespace gui
