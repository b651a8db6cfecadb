/*
 * Keeps one shared Snapshot of the update and moves it through checking, download and hand-over. A
 * check publishes an offer, InstallNow downloads that offer on a background task, and runDownload
 * passes a finished package to handOver, which marks it, starts the updater and ends the program.
 * Tasks hold a shared_ptr to Shared, and the slow calls to the resolver, downloader and launcher
 * run without mu, so the state can be read meanwhile. Each result is therefore tested again under
 * mu before it is stored.
 */
#include "appupdate/service.h"

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "appupdate/updateerrors.h"
#include "seam/timefmt/timefmt.h"

namespace appupdate {

namespace {

constexpr std::string_view kRestartSentence = "Quorvantide was updated. Restart Windows to finish the update.";
// Chosen whenever an error carries ErrUnsafeUpdateState, in a check as well as in the hand-over.
constexpr std::string_view kLocalRecordsSentence =
    "Quorvantide could not safely access its local update records. Contact support before resetting update data.";
constexpr std::string_view kConnectionSentence =
    "Quorvantide could not check for updates. Check your connection and try again.";
constexpr std::string_view kCurrentSentence = "Quorvantide is up to date.";
constexpr std::string_view kCanceledSentence = "The update download was canceled.";
constexpr std::string_view kDownloadSentence = "Quorvantide could not download the update. Try again.";
constexpr std::string_view kUntrustedSentence =
    "Quorvantide stopped the update because it could not verify the release.";
constexpr std::string_view kUpdaterSentence =
    "Quorvantide could not start the update installer. The installed version is unchanged.";

std::string InstalledSentence(std::string_view version) {
  return "Quorvantide " + std::string(version) + " was installed successfully.";
}

std::string PreviousFailedSentence(std::string_view installed) {
  return "Quorvantide could not confirm completion of the previous update. Installed version: " +
         std::string(installed) + ". Check for updates or contact support.";
}

// Turns the eligibility code into a sentence. A code not listed here gets the last one, as does
// "unavailable", which runCheck uses when no eligibility part is configured.
std::string UnavailableSentence(std::string_view reason) {
  if (reason == "read-only") {
    return "Install the latest Quorvantide version manually because this copy cannot replace itself.";
  }
  if (reason == "identity-mismatch") return "Updates are unavailable because this installation could not be verified.";
  if (reason == "unsupported-location") return "Updates are unavailable for this copy of Quorvantide.";
  if (reason == "unsupported-platform") return "Updates are unavailable on this platform.";
  return "Updates are unavailable for this build.";
}

// States a check must not overwrite. "ready" counts too: after a download that stopped there,
// CheckNow returns the same snapshot and asks nobody.
bool Busy(std::string_view state) {
  return state == snapshotDownloading || state == snapshotReady || state == snapshotInstalling;
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// written keys.
nlohmann::ordered_json ToJSON(const Snapshot& s) {
  nlohmann::ordered_json j;
  j["state"] = s.State;
  j["installedVersion"] = s.InstalledVersion;
  j["availableVersion"] = s.AvailableVersion;
  j["releaseNotesURL"] = s.ReleaseNotesURL;
  j["reason"] = s.Reason;
  j["visible"] = s.Visible;
  j["canRetry"] = s.CanRetry;
  j["downloadedBytes"] = s.DownloadedBytes;
  j["totalBytes"] = s.TotalBytes;
  j["canCancel"] = s.CanCancel;
  j["failureClass"] = s.FailureClass;
  j["checkedAt"] = s.CheckedAt;
  return j;
}

// Owned by the service and by each task it starts, so that a task never
// outlives what it uses.
struct Service::Shared {
  ServiceConfig config;

  // Taken before mu, not while holding it: publish locks mu inside a running check.
  std::mutex checkMu;  // one check at a time; held across the network
  std::mutex mu;       // guards everything below
  bool startupStarted = false;
  Snapshot snapshot;
  // Set by publish and not cleared by a later check without a release; InstallNow therefore also
  // requires the state "available".
  std::optional<ResolvedRelease> offer;
  // Set while the current attempt can be cancelled; emptied by whichever ends it first, the task
  // or CancelDownload.
  std::function<void()> downloadCancel;
  // Raised by both InstallNow and CancelDownload. A task started as attempt 1 finds 2 here after a
  // cancel and knows its result is stale.
  std::uint64_t downloadAttempt = 0;
  std::optional<Transaction> transaction;

  // All other fields take their defaults, so an earlier offer's version, sentence and retry flag
  // disappear while the check runs.
  Snapshot checking() const {
    return Snapshot{.State = std::string(snapshotChecking), .InstalledVersion = config.installedVersion};
  }

  // Starts fn on a task of its own; false when none could be made.
  bool start(std::function<void()> fn) {
    try {
      std::thread task = config.threads(std::move(fn));
      // Destroying a joinable std::thread ends the program, hence the detach; a starter may also
      // return an empty thread.
      if (task.joinable()) task.detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  // Asks eligibility first and the resolver only for an eligible copy, then lets publish decide
  // what is shown. It blocks its caller until the answers are in.
  Snapshot runCheck(bool manual) {
    std::lock_guard serial(checkMu);
    // The time limit starts once checkMu is held, so waiting for another check does not use it up.
    auto [ctx, release] = context::WithTimeout(context::Context::Background(), updateCheckTimeout);
    Snapshot result;
    std::optional<ResolvedRelease> found;
    EligibilityResult eligible =
        config.eligibility ? config.eligibility->Check(ctx) : EligibilityResult{false, "unavailable", ""};
    if (!eligible.Eligible) {
      result.State = std::string(snapshotUnavailable);
      result.Reason = UnavailableSentence(eligible.Reason);
    } else {
      auto resolved = config.resolver
                          ? config.resolver->Resolve(ctx, config.installedVersion)
                          : errors::Result<std::pair<ResolvedRelease, bool>>(errors::New("appupdate: no resolver"));
      // Two layers: the Result says whether the question was answered, the bool inside whether
      // there is a release to offer.
      if (!resolved) {
        result.State = std::string(snapshotFailed);
        result.FailureClass = std::string(failureCheck);
        result.Reason = std::string(errors::Is(resolved.error(), ErrUnsafeUpdateState) ? kLocalRecordsSentence
                                                                                        : kConnectionSentence);
      } else if (resolved->second) {
        result.State = std::string(snapshotAvailable);
        result.AvailableVersion = resolved->first.Version;
        result.ReleaseNotesURL = resolved->first.ReleaseNotesURL;
        // Moved last, after the version and notes address were copied out of it.
        found = std::move(resolved->first);
      } else {
        result.State = std::string(snapshotCurrent);
        result.Reason = std::string(kCurrentSentence);
      }
    }
    release();
    return publish(std::move(result), std::move(found), manual);
  }

  // Stamps the result, decides its visibility and stores it unless a download or hand-over has
  // begun.
  Snapshot publish(Snapshot result, std::optional<ResolvedRelease> found, bool manual) {
    result.InstalledVersion = config.installedVersion;
    result.CheckedAt = timefmt::FormatSeconds(config.clock->Now());
    // An offer is shown even after an automatic check; the other automatic results stay hidden and
    // lose their sentence.
    if (result.State == snapshotAvailable) {
      result.Visible = true;
      result.Reason.clear();
    } else if (manual) {
      result.Visible = true;
      // "current" and "unavailable" are shown without a retry, since Retry accepts only "failed".
      result.CanRetry = result.State == snapshotFailed;
    } else {
      result.Visible = false;
      result.CanRetry = false;
      result.Reason.clear();
    }
    std::lock_guard lock(mu);
    // Tested again because mu was free during the check. For example, a manual check waits for the
    // start-up check, that one publishes an offer, and InstallNow starts before the manual result
    // arrives. The offer being downloaded then stays as it is.
    if (Busy(snapshot.State)) return snapshot;
    if (found) offer = std::move(found);
    snapshot = std::move(result);
    return snapshot;
  }

  // Runs on the download task. self keeps Shared alive for the progress callback, which may be
  // copied and called later.
  void runDownload(const std::shared_ptr<Shared>& self, const context::Context& ctx, ResolvedRelease release,
                   std::uint64_t attempt) {
    auto progress = [self, attempt](const Progress& p) {
      std::lock_guard lock(self->mu);
      // The number rejects reports from a cancelled attempt; the state rejects late ones from an
      // attempt that ended normally and still has the current number.
      if (attempt != self->downloadAttempt || self->snapshot.State != snapshotDownloading) return;
      self->snapshot.DownloadedBytes = p.Downloaded;
      self->snapshot.TotalBytes = p.Total;
    };
    errors::Result<Transaction> downloaded =
        config.downloader ? config.downloader->Download(ctx, config.installedVersion, release, progress)
                          : errors::Result<Transaction>(errors::New("appupdate: no downloader"));
    std::unique_lock lock(mu);
    if (attempt != downloadAttempt) {
      // Discard runs without mu so that readers need not wait for it. A successful result implies
      // that a downloader exists, because its absence gives an error above.
      lock.unlock();
      // Cancelled or overtaken: a package that arrived anyway is not kept.
      if (downloaded) (void)config.downloader->Discard(downloaded->id);
      return;
    }
    // The result is in, so this only ends the context; emptying the action afterwards marks that
    // nothing can be cancelled.
    if (downloadCancel) downloadCancel();
    downloadCancel = nullptr;
    snapshot.CanCancel = false;
    if (!downloaded) {
      snapshot.DownloadedBytes = 0;
      // CancelDownload would have raised the attempt number, so this cancellation came from
      // elsewhere. Going back to "available" lets InstallNow use the same offer again.
      if (errors::Is(downloaded.error(), context::Canceled)) {
        snapshot.State = std::string(snapshotAvailable);
        snapshot.TotalBytes = release.Size;
        snapshot.Reason = std::string(kCanceledSentence);
        return;
      }
      snapshot.State = std::string(snapshotFailed);
      snapshot.Visible = true;
      snapshot.CanRetry = true;
      const bool untrusted = errors::Is(downloaded.error(), ErrArtifactUntrusted);
      snapshot.FailureClass = std::string(untrusted ? failureSafety : failureCheck);
      snapshot.Reason = std::string(untrusted ? kUntrustedSentence : kDownloadSentence);
      return;
    }
    transaction = *downloaded;
    // Uses the release size whatever the last report said: after a report of 1024 of 4096, both
    // fields become 4096.
    snapshot.DownloadedBytes = release.Size;
    snapshot.TotalBytes = release.Size;
    if (!config.replacement) {
      snapshot.State = std::string(snapshotReady);
      return;
    }
    // Set under the same lock that ended "downloading", so no check can slip in between the two
    // busy states.
    snapshot.State = std::string(snapshotInstalling);
    // handOver locks mu itself when it fails, and std::mutex cannot be locked twice by one thread.
    lock.unlock();
    handOver(downloaded->id);
  }

  // Marks the transaction, then starts the updater, then exits. A failed step skips those after it
  // and leaves the program running.
  void handOver(const std::string& id) {
    // A cross-cast: the two interfaces are unrelated, so it succeeds only when the downloader
    // object implements both.
    auto* requester = dynamic_cast<ReplacementRequester*>(config.downloader.get());
    errors::Result<void> step = requester != nullptr
                                    ? requester->RequestReplacement(id)
                                    : errors::Result<void>(errors::Errorf(
                                          "%w: the downloader cannot mark a replacement", ErrUnsafeUpdateState));
    if (step) step = config.replacement->Begin(id);
    // step holds the first error met. The byte counts stay at full size, and "failed" is not a
    // busy state, so Retry can check again.
    if (!step) {
      std::lock_guard lock(mu);
      snapshot.State = std::string(snapshotFailed);
      snapshot.FailureClass = std::string(failureCheck);
      snapshot.Visible = true;
      snapshot.CanRetry = true;
      snapshot.Reason =
          std::string(errors::Is(step.error(), ErrUnsafeUpdateState) ? kLocalRecordsSentence : kUpdaterSentence);
      return;
    }
    config.replacement->ExitHost();
  }
};

// Fills in the clock and thread starter so later code can use them untested. The snapshot copies
// installedVersion before config is moved away.
Service::Service(ServiceConfig config) : shared_(std::make_shared<Shared>()) {
  if (!config.clock) config.clock = context::SystemClock();
  if (!config.threads) config.threads = context::SystemThreads();
  shared_->snapshot = Snapshot{.State = std::string(snapshotIdle), .InstalledVersion = config.installedVersion};
  shared_->config = std::move(config);
}

// Holds mu throughout, including Consume, so other callers see either the idle snapshot or the
// finished decision.
Snapshot Service::StartStartupCheck() {
  auto& s = *shared_;
  std::lock_guard lock(s.mu);
  if (s.startupStarted) return s.snapshot;
  s.startupStarted = true;
  if (s.config.success) {
    StartupOutcome outcome = s.config.success->Consume(s.config.installedVersion);
    Snapshot told{.InstalledVersion = s.config.installedVersion, .Visible = true};
    if (outcome.found && outcome.error && errors::Is(*outcome.error, ErrRestartRequired)) {
      told.State = std::string(snapshotSucceeded);
      told.AvailableVersion = outcome.version;
      told.Reason = std::string(kRestartSentence);
      s.snapshot = told;
      return s.snapshot;
    }
    // found is not required here: this failure may come without a version. Visible together with
    // CanRetry lets Retry start a manual check.
    if (outcome.error && errors::Is(*outcome.error, ErrPreviousUpdateFailed)) {
      told.State = std::string(snapshotFailed);
      told.FailureClass = std::string(failureCheck);
      told.CanRetry = true;
      told.Reason = PreviousFailedSentence(s.config.installedVersion);
      s.snapshot = told;
      return s.snapshot;
    }
    // Any other error falls through to the quiet check and is not shown.
    if (outcome.found && !outcome.error) {
      told.State = std::string(snapshotSucceeded);
      told.AvailableVersion = outcome.version;
      told.Reason = InstalledSentence(outcome.version);
      s.snapshot = told;
      return s.snapshot;
    }
  }
  // The task needs mu to publish, so the caller gets "checking" even if the check ends at once.
  s.snapshot = s.checking();
  std::shared_ptr<Shared> self = shared_;
  if (!s.start([self] { self->runCheck(false); })) {
    // No task for the quiet check: it stays quiet and fails.
    s.snapshot = Snapshot{.State = std::string(snapshotFailed),
                          .InstalledVersion = s.config.installedVersion,
                          .FailureClass = std::string(failureCheck),
                          .CheckedAt = timefmt::FormatSeconds(s.config.clock->Now())};
  }
  return s.snapshot;
}

Snapshot Service::CheckNow() {
  auto& s = *shared_;
  {
    // This scope frees mu before runCheck, which waits on the network and locks mu again in
    // publish.
    std::lock_guard lock(s.mu);
    if (Busy(s.snapshot.State)) return s.snapshot;
    s.snapshot = s.checking();
  }
  return s.runCheck(true);
}

// Checks again even after a failed download or hand-over; the download itself needs a new
// InstallNow. mu is released first because CheckNow locks it and repeats the busy test.
Snapshot Service::Retry() {
  {
    std::lock_guard lock(shared_->mu);
    const Snapshot& now = shared_->snapshot;
    if (now.State != snapshotFailed || !now.Visible || !now.CanRetry) return now;
  }
  return CheckNow();
}

Snapshot Service::State() {
  std::lock_guard lock(shared_->mu);
  return shared_->snapshot;
}

Snapshot Service::InstallNow() {
  auto& s = *shared_;
  std::lock_guard lock(s.mu);
  if (s.snapshot.State != snapshotAvailable || !s.offer || s.offer->Version.empty()) return s.snapshot;
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  s.downloadCancel = cancel;
  // Taken under mu before the task starts; a task still winding down from a cancelled attempt now
  // holds a smaller number.
  const std::uint64_t attempt = ++s.downloadAttempt;
  s.snapshot.State = std::string(snapshotDownloading);
  s.snapshot.DownloadedBytes = 0;
  s.snapshot.TotalBytes = s.offer->Size;
  s.snapshot.CanCancel = true;
  s.snapshot.Reason.clear();
  std::shared_ptr<Shared> self = shared_;
  // A copy, because after a cancel a new check may replace the offer while this task still runs.
  ResolvedRelease release = *s.offer;
  if (!s.start([self, ctx, release, attempt] { self->runDownload(self, ctx, release, attempt); })) {
    cancel();
    s.downloadCancel = nullptr;
    s.snapshot.State = std::string(snapshotFailed);
    s.snapshot.DownloadedBytes = 0;
    s.snapshot.CanCancel = false;
    s.snapshot.Visible = true;
    s.snapshot.CanRetry = true;
    s.snapshot.FailureClass = std::string(failureCheck);
    s.snapshot.Reason = std::string(kDownloadSentence);
  }
  return s.snapshot;
}

// Does not wait for the task. Raising the number makes runDownload drop its result, and the kept
// offer allows a new InstallNow at once.
Snapshot Service::CancelDownload() {
  auto& s = *shared_;
  std::lock_guard lock(s.mu);
  if (s.snapshot.State != snapshotDownloading || !s.downloadCancel) return s.snapshot;
  ++s.downloadAttempt;
  s.downloadCancel();
  s.downloadCancel = nullptr;
  s.snapshot.State = std::string(snapshotAvailable);
  s.snapshot.DownloadedBytes = 0;
  s.snapshot.TotalBytes = s.offer ? s.offer->Size : 0;
  s.snapshot.CanCancel = false;
  s.snapshot.Reason = std::string(kCanceledSentence);
  return s.snapshot;
}

}  // namespace appupdate
