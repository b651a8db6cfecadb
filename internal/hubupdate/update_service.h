// The Zevko update service: which version the node runs, whether the
// release channel offers a newer one, and the update to the offered release
// confirmed against the running node.
//
// Every call returns one complete Snapshot by value. Checks run on the
// caller's task under a 10 s limit; an update runs on one task of its own
// under a 30-minute limit, holding an anonymous change-lock lease from its
// start to its end. Each check and each update start takes a new
// generation, and a check publishes only if its generation is still the
// latest and no update runs, so an overtaken check never overwrites a newer
// result or an update's progress. The update installs exactly the release
// its own first check resolved (version and digest are handed to the
// installer as a pin); nothing is persisted.
//
//   hubupdate::Service updates(config);
//   updates.SetMutations(coordinator);
//   auto offered = updates.CheckNow();
//   if (offered.State == "available") updates.Apply();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "context/context.h"
#include "hubupdate/hubupdate.h"
#include "nodeclient/nodeclient.h"
#include "seam/errors/errors.h"
#include "zevkomutation/coordinator.h"

namespace hubupdate {

// Returned by a package installer.
inline const errors::Error ErrAuthorizationCanceled = errors::New("hubupdate: administrator authorization was canceled");
inline const errors::Error ErrApplyTimedOut = errors::New("hubupdate: update transaction timed out");
// The channel no longer offers the update's target, so nothing was
// installed: a release was published while the update ran.
inline const errors::Error ErrReleaseChanged = errors::New("hubupdate: offered release changed before it was installed");

using FailureKind = std::string;
inline const FailureKind FailureCatalog = "catalog";
inline const FailureKind FailureCatalogVerification = "catalog-verification";
inline const FailureKind FailureConfirmation = "confirmation";
inline const FailureKind FailureAuthorizationCanceled = "authorization-canceled";
inline const FailureKind FailureTimeout = "timeout";
inline const FailureKind FailureVerification = "verification";
inline const FailureKind FailureAuthorization = "authorization";
inline const FailureKind FailureDownload = "download";
inline const FailureKind FailureInstallation = "installation";
inline const FailureKind FailureReleaseChanged = "release-changed";

inline constexpr std::chrono::seconds checkTimeout{10};
inline constexpr std::chrono::seconds applyDeadline{120};
inline constexpr std::chrono::minutes defaultApplyTimeout{30};
inline constexpr std::chrono::seconds pollInterval{3};
inline constexpr std::chrono::minutes latestReleaseReuseWindow{15};
inline constexpr std::chrono::seconds latestReleaseRetryBackoff{60};

// The record every operation returns; ToJSON writes every key in this order.
struct Snapshot {
  std::string State{};
  std::string InstalledVersion{};
  std::string LatestVersion{};
  std::string TargetDigest{};
  bool RequiresNewerHub = false;
  std::string MinHubVersion{};
  std::string Reason{};
  FailureKind Failure{};
  std::string OperationID{};  // always empty
  std::string Phase{};
  bool SoftwareChanged = false;
  std::string CheckedAt{};  // UTC, whole seconds, "Z"

  std::string ToJSON() const;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
// The same record as a value, as the page bindings write it.
nlohmann::ordered_json ToJSON(const Snapshot& snapshot);

// "download", "verification" or "installation"; other phases are ignored.
using PackagePhase = std::string;
struct PackageProgress {
  PackagePhase Phase{};
  bool SoftwareChanged = false;
};
using PackageProgressFunc = std::function<void(const PackageProgress&)>;

// The release an update must install: what the update's own check
// resolved. An installer that would install anything else fails instead.
struct UpdateTarget {
  std::string Version{};
  std::string Digest{};
  friend bool operator==(const UpdateTarget&, const UpdateTarget&) = default;
};

// Installs one Zevko package. progress may be empty. Failures may wrap
// ErrAuthorizationCanceled, ErrApplyTimedOut or ErrReleaseChanged.
class PackageInstaller {
 public:
  virtual ~PackageInstaller() = default;
  virtual errors::Result<void> Install(const context::Context& ctx, const UpdateTarget& target,
                                       const PackageProgressFunc& progress) = 0;
};

// The node's status, as the control client reads it.
using StatusReader = std::function<errors::Result<nodeclient::StatusResponse>(const context::Context&)>;

// The Zevko channel's checker: Check records the channel's high-water mark,
// PreviewLatestPackage does not.
struct CatalogReader {
  std::function<errors::Result<LatestRelease>(const context::Context&)> Check{};
  std::function<errors::Result<LatestRelease>(const context::Context&)> PreviewLatestPackage{};
};
CatalogReader CatalogReaderFor(CatalogChecker checker);

struct ServiceConfig {
  StatusReader status{};
  std::shared_ptr<PackageInstaller> installer{};  // may be unset
  CatalogReader catalog{};
  std::shared_ptr<const context::Clock> clock{};  // unset: the system clock
  std::shared_ptr<context::Sleeper> sleeper{};    // unset: real waits
  context::Duration applyTimeout = defaultApplyTimeout;
  context::ThreadStarter threads = context::SystemThreads();  // makes the update task; unset: std::thread
};

// Safe to call from many tasks at once. Copies share one service.
class Service {
 public:
  explicit Service(ServiceConfig config);

  // The coordinator whose anonymous lease an update holds; the null
  // coordinator (the default) takes no lease.
  void SetMutations(zevkomutation::Coordinator mutations);

  Snapshot State() const;
  Snapshot CheckNow() const;
  Snapshot CheckLatestRelease() const;
  // The "applying" snapshot when an update started, else the last one
  // unchanged. When its task cannot be made, the update ends at once as
  // failed (nothing ran, the lease is released).
  Snapshot Apply() const;

  // Waits until no update task runs (or the real-time limit passes); true
  // when none runs. For tests and an orderly shutdown.
  bool WaitIdle(std::chrono::milliseconds limit) const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// The failure kind and sentence of an install failure.
std::pair<FailureKind, std::string> classifyInstallErr(const errors::Error& err, bool softwareChanged,
                                                       const std::string& phase);

}  // namespace hubupdate
