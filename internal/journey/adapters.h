// The two collaborators the program places behind the onboarding flow:
// what is true of Zevko now (from node health), and the install of the
// Zevko package that waits until the installed service can be seen.
//
// Both are plain values that keep nothing between calls and run on the
// caller's task. The installer's wait after a successful install retries a
// probe on the given clock and sleeper (200 ms doubling to 1 s, 12 s in
// all), so tests pass fakes and run the whole budget in milliseconds. Its
// errors are plain texts without sentinels: the flow classifies any of them
// as a failed install.
//
//   journey::NodeTruthProbe probe{journey::HealthOf(health)};
//   journey::LocalPackageInstaller installer{.RunningAppPath = ..., .InstallAppWithProgress = ...,
//                                            .Probe = probe_ptr, .RecordInstall = ...};
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "backoff/backoff.h"
#include "journey/service.h"
#include "nodehealth/health.h"

namespace journey {

inline constexpr std::chrono::seconds kInstallObservationBudget{12};

// A health service as the probe sees it: Refresh, and RefreshContext when
// the service offers it (then it is preferred). Both empty: no service.
struct HealthRefresher {
  std::function<nodehealth::Snapshot()> Refresh;
  std::function<nodehealth::Snapshot(const context::Context&)> RefreshContext;
};

// The program's node health service behind a HealthRefresher.
HealthRefresher HealthOf(std::shared_ptr<nodehealth::Service> health);

// The health state mapped to the four flags of a Truth.
class NodeTruthProbe final : public TruthProbe {
 public:
  explicit NodeTruthProbe(HealthRefresher health) : health_(std::move(health)) {}
  errors::Result<Truth> Probe(const context::Context& ctx) const override;

 private:
  HealthRefresher health_;
};

// The exit code and error of a privileged install; 0 and none: installed.
struct InstallExit {
  int code = 0;
  std::optional<errors::Error> error;
};

struct LocalPackageInstallerConfig {
  // The program's own absolute executable path.
  std::function<errors::Result<std::filesystem::path>()> RunningAppPath;
  std::function<InstallExit(const context::Context&, const std::filesystem::path& app)> InstallApp;
  // progress may be empty.
  std::function<InstallExit(const context::Context&, const std::filesystem::path& app, const ProgressCallback& progress)>
      InstallAppWithProgress;
  std::shared_ptr<const TruthProbe> Probe;
  std::function<errors::Result<void>()> RecordInstall;  // may be empty: no receipt
  // Time and waits of the observation; the real ones when empty.
  backoff::Sources Observation{};
};

class LocalPackageInstaller final : public ProgressivePackageInstaller {
 public:
  explicit LocalPackageInstaller(LocalPackageInstallerConfig config) : config_(std::move(config)) {}
  errors::Result<InstallResult> Install(const context::Context& ctx) const override;
  errors::Result<InstallResult> InstallWithProgress(const context::Context& ctx,
                                                    const ProgressCallback& progress) const override;

 private:
  errors::Result<InstallResult> install(const context::Context& ctx, const ProgressCallback& progress) const;
  LocalPackageInstallerConfig config_;
};

// The running program's own absolute path (/proc/self/exe); an error when
// it cannot be read or is no longer an executable file.
errors::Result<std::filesystem::path> runningAppPath();

}  // namespace journey
