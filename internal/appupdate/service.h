// The self-update service: the state machine behind the page's update
// banner and dialog. The page polls it; it never pushes. At start it tells
// the previous update's outcome once, or checks quietly; on request it
// checks again, downloads and verifies the offered release in the
// background and hands over to the updater, which ends the program.
//
// Every method gives a whole Snapshot by value and never an error: a
// collaborator's failure becomes a state, a failure class and one sentence,
// classified by identity.
//
// Two mutexes: mu guards the snapshot, the offer, the download attempt, its
// cancel action and the downloaded transaction, and is held only to read
// or change them (and across the start-up reconciliation); checkMu admits
// one check at a time and is held across the network. Results overtaken
// meanwhile are dropped: a check's while a download or hand-over runs (the
// busy states), a download's once its attempt is no longer the current one
// (its package is then discarded).
//
//   auto service = std::make_shared<appupdate::Service>(appupdate::ServiceConfig{...});
//   appupdate::Snapshot first = service->StartStartupCheck();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "appupdate/copy_progress.h"
#include "appupdate/eligibility.h"
#include "appupdate/release.h"
#include "appupdate/successstore.h"
#include "appupdate/transaction.h"
#include "context/context.h"
#include "seam/errors/errors.h"

namespace appupdate {

inline constexpr std::string_view snapshotIdle = "idle";
inline constexpr std::string_view snapshotChecking = "checking";
inline constexpr std::string_view snapshotAvailable = "available";
inline constexpr std::string_view snapshotCurrent = "current";
inline constexpr std::string_view snapshotUnavailable = "unavailable";
inline constexpr std::string_view snapshotFailed = "failed";
inline constexpr std::string_view snapshotDownloading = "downloading";
inline constexpr std::string_view snapshotReady = "ready";
inline constexpr std::string_view snapshotInstalling = "installing";
inline constexpr std::string_view snapshotSucceeded = "succeeded";

inline constexpr std::string_view failureCheck = "check";
inline constexpr std::string_view failureSafety = "safety";

// Eligibility and resolution together get this long.
inline constexpr std::chrono::seconds updateCheckTimeout{10};

// What the page receives; every key is always written.
struct Snapshot {
  std::string State{};             // "state"
  std::string InstalledVersion{};  // "installedVersion"
  std::string AvailableVersion{};  // "availableVersion"
  std::string ReleaseNotesURL{};   // "releaseNotesURL"
  std::string Reason{};            // "reason": the sentence to show, or empty
  bool Visible = false;          // "visible"
  bool CanRetry = false;         // "canRetry"
  std::int64_t DownloadedBytes = 0;  // "downloadedBytes"
  std::int64_t TotalBytes = 0;       // "totalBytes"
  bool CanCancel = false;            // "canCancel"
  std::string FailureClass{};          // "failureClass": "check", "safety" or empty
  std::string CheckedAt{};             // "checkedAt": UTC, whole seconds, "Z"; empty before a check

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The keys in the order above.
nlohmann::ordered_json ToJSON(const Snapshot& snapshot);

// Whether the running copy may replace itself.
class InstallEligibility {
 public:
  virtual ~InstallEligibility() = default;
  virtual EligibilityResult Check(const context::Context& ctx) = 0;
};

// Whether a newer release is published.
class ReleaseResolver {
 public:
  virtual ~ReleaseResolver() = default;
  virtual errors::Result<std::pair<ResolvedRelease, bool>> Resolve(const context::Context& ctx,
                                                                   std::string_view installedVersion) = 0;
};

// Downloads and verifies a release into a transaction; removes one.
class ArtifactDownloader {
 public:
  virtual ~ArtifactDownloader() = default;
  virtual errors::Result<Transaction> Download(const context::Context& ctx, const std::string& installedVersion,
                                               const ResolvedRelease& release, const ProgressFunc& progress) = 0;
  virtual errors::Result<void> Discard(const std::string& id) = 0;
};

// What a downloader may also offer: marking a transaction for replacement
// before the hand-over. A downloader without it cannot hand over.
class ReplacementRequester {
 public:
  virtual ~ReplacementRequester() = default;
  virtual errors::Result<void> RequestReplacement(const std::string& id) = 0;
};

// Starts the updater and closes the program.
class ReplacementLauncher {
 public:
  virtual ~ReplacementLauncher() = default;
  virtual errors::Result<void> Begin(const std::string& id) = 0;
  virtual void ExitHost() = 0;
};

// The previous update's outcome, told once.
class StartupSuccessStore {
 public:
  virtual ~StartupSuccessStore() = default;
  virtual StartupOutcome Consume(std::string_view currentVersion) = 0;
};

struct ServiceConfig {
  std::string installedVersion;
  std::shared_ptr<InstallEligibility> eligibility;
  std::shared_ptr<ReleaseResolver> resolver;
  std::shared_ptr<ArtifactDownloader> downloader;
  // Without one a verified download stops at "ready".
  std::shared_ptr<ReplacementLauncher> replacement;
  std::shared_ptr<StartupSuccessStore> success;
  std::shared_ptr<const context::Clock> clock;         // the system clock when empty
  context::ThreadStarter threads;                       // the system's when empty
};

class Service {
 public:
  explicit Service(ServiceConfig config);

  // Once per process: the previous update's outcome, or the automatic
  // check started in the background. Later calls give the current snapshot.
  Snapshot StartStartupCheck();
  // A manual check on the calling task, unless a download or hand-over runs.
  Snapshot CheckNow();
  // CheckNow, only on a visible, retryable failure.
  Snapshot Retry();
  Snapshot State();
  // Starts downloading the offered release in the background.
  Snapshot InstallNow();
  Snapshot CancelDownload();

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace appupdate
