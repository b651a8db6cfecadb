/*
 * Compares the version a node reports with the one a release catalog offers, and runs an update to
 * the offered release on a task of its own. All state sits in one shared Core, where a mutex
 * guards the last Snapshot, the generation counter and the two flags of a running update. A check
 * claims a generation under the mutex, reads node and catalog without it, then publishes only if
 * nothing overtook it. An update needs an "available" record from an earlier check; it asks the
 * catalog again, hands that release to the installer and polls the node until the new version
 * answers. Errors become a failure kind and a fixed sentence in the Snapshot and are not returned
 * to the caller.
 */
#include "hubupdate/update_service.h"

#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "semver/semver.h"
#include "seam/timefmt/timefmt.h"

namespace hubupdate {

namespace {

// Values of Snapshot::State. They leave the program as JSON text and are also compared here to
// decide what may start, so a renamed value changes both. kChecking and kApplying differ from the
// rest in that they describe work in progress.
const std::string kChecking = "checking";
const std::string kDegraded = "degraded";
const std::string kCurrent = "current";
const std::string kAvailable = "available";
const std::string kNotInstalled = "not-installed";
const std::string kApplying = "applying";
const std::string kApplied = "applied";
const std::string kApplyFailed = "apply-failed";

// Values of Snapshot::Phase. A failed record keeps its last phase, and classifyInstallErr reads
// that phase to choose the failure kind. Work before the installer starts uses kChecking as its
// phase.
const std::string kPhaseAuthorizing = "authorizing";
const std::string kPhaseDownloading = "downloading";
const std::string kPhaseVerifying = "verifying";
const std::string kPhaseInstalling = "installing";
const std::string kPhaseRestarting = "restarting";
const std::string kPhaseHealthChecking = "health-checking";

const std::string kIncompatible =
    "Quorvantide and the Zevko node are running incompatible versions. Update one of them to continue.";
const std::string kNodeUnreachable = "Couldn't reach the Zevko node to check its version.";
const std::string kCannotCompare = "Couldn't compare the installed and available versions safely.";
const std::string kNeedsNewerHub = "This release requires a newer version of Quorvantide.";
const std::string kAppliedLater = "Zevko was updated. Quorvantide will check for newer releases again later.";
const std::string kConfirmCompletion =
    "Zevko was updated, but Quorvantide could not confirm completion. Check its status before retrying.";
const std::string kConfirmVersion =
    "Zevko was updated, but Quorvantide could not confirm its version. Check its status before retrying.";
const std::string kNotReady = "Zevko was updated, but did not become ready in time. Check its status before retrying.";
const std::string kCouldNotUpdate = "Zevko could not be updated. Try again.";
const std::string kCouldNotInstall = "Zevko could not be installed. Try again.";

// The reference stays valid because each string it can return has static storage. A kind without a
// line of its own falls through to the catalog sentence, so a new kind needs a new line here.
const std::string& sentenceFor(const FailureKind& kind) {
  static const std::string catalog = "Couldn't reach the release catalog. Check your connection and try again.";
  static const std::string verification = "The release catalog failed verification and was treated as unavailable.";
  static const std::string canceled = "Administrator authorization was canceled. Zevko was not changed.";
  static const std::string timeout = "Zevko update took too long. Check its status before retrying.";
  static const std::string packageVerification = "The Zevko installer could not be verified and was not installed.";
  static const std::string authorization =
      "Quorvantide could not request administrator authorization. Zevko was not changed.";
  static const std::string download = "Zevko could not be downloaded. Check your connection and try again.";
  static const std::string releaseChanged =
      "A newer Zevko release was published during the update. Zevko was not changed. Check for updates, then try "
      "again.";
  if (kind == FailureCatalogVerification) return verification;
  if (kind == FailureAuthorizationCanceled) return canceled;
  if (kind == FailureTimeout) return timeout;
  if (kind == FailureVerification) return packageVerification;
  if (kind == FailureAuthorization) return authorization;
  if (kind == FailureDownload) return download;
  if (kind == FailureReleaseChanged) return releaseChanged;
  if (kind == FailureConfirmation) return kConfirmCompletion;
  if (kind == FailureInstallation) return kCouldNotInstall;
  return catalog;
}

// Only a tampered catalog gets its own kind. Any other error, a timeout included, is reported as a
// catalog that could not be reached.
FailureKind catalogFailure(const errors::Error& err) {
  return errors::Is(err, ErrCatalogTampered) ? FailureCatalogVerification : FailureCatalog;
}

}  // namespace

// ordered_json keeps the order of insertion, while plain nlohmann::json would sort the keys. The
// order of these lines is therefore the order in the output. Empty fields are written too, so a
// reader finds the same keys in every record.
nlohmann::ordered_json ToJSON(const Snapshot& s) {
  nlohmann::ordered_json j;
  j["state"] = s.State;
  j["installedVersion"] = s.InstalledVersion;
  j["latestVersion"] = s.LatestVersion;
  j["targetDigest"] = s.TargetDigest;
  j["requiresNewerHub"] = s.RequiresNewerHub;
  j["minHubVersion"] = s.MinHubVersion;
  j["reason"] = s.Reason;
  j["failure"] = s.Failure;
  j["operationId"] = s.OperationID;
  j["phase"] = s.Phase;
  j["softwareChanged"] = s.SoftwareChanged;
  j["checkedAt"] = s.CheckedAt;
  return j;
}

// The namespace must be spelled out: inside the member function a bare ToJSON finds the member
// itself, which takes no argument.
std::string Snapshot::ToJSON() const { return hubupdate::ToJSON(*this).dump(); }

// std::function copies its closure, so the checker sits behind a shared_ptr. Both functions and
// their copies use one checker, which lives until the last of them is gone.
CatalogReader CatalogReaderFor(CatalogChecker checker) {
  auto shared = std::make_shared<const CatalogChecker>(std::move(checker));
  return CatalogReader{
      .Check = [shared](const context::Context& ctx) { return shared->Check(ctx); },
      .PreviewLatestPackage = [shared](const context::Context& ctx) { return shared->PreviewLatestPackage(ctx); },
  };
}

// The first matching rule wins. Changed software outranks everything, since sentences such as
// "Zevko was not changed" would then be false: a canceled prompt with softwareChanged true gives
// "confirmation". Next come errors that name their own cause, and only then the phase, so a plain
// error during "downloading" gives "download". A phase without a rule, such as "checking" or
// "installing", leaves "installation".
std::pair<FailureKind, std::string> classifyInstallErr(const errors::Error& err, bool softwareChanged,
                                                       const std::string& phase) {
  FailureKind kind = FailureInstallation;
  if (softwareChanged) {
    kind = FailureConfirmation;
  } else if (errors::Is(err, ErrReleaseChanged)) {
    kind = FailureReleaseChanged;
  } else if (errors::Is(err, ErrAuthorizationCanceled)) {
    kind = FailureAuthorizationCanceled;
  } else if (errors::Is(err, ErrApplyTimedOut) || errors::Is(err, context::DeadlineExceeded)) {
    kind = FailureTimeout;
  } else if (phase == kPhaseVerifying) {
    kind = FailureVerification;
  } else if (phase == kPhaseAuthorizing) {
    kind = FailureAuthorization;
  } else if (phase == kPhaseDownloading) {
    kind = FailureDownload;
  }
  return {kind, sentenceFor(kind)};
}

// Held by each copy of the Service and by a running update task, so an update can finish after the
// last Service is gone.
struct Service::Core {
  // Clock, sleeper and threads are filled in once so later code can use them unchecked. An unset
  // status, catalog function or installer stays unset and is handled where it is used.
  explicit Core(ServiceConfig c) : config(std::move(c)) {
    if (!config.clock) config.clock = context::SystemClock();
    if (!config.sleeper) config.sleeper = context::RealSleeper();
    if (!config.threads) config.threads = context::SystemThreads();
  }

  // Not changed after construction, which is why it may be read without mu.
  ServiceConfig config;

  // Guards every field below. Never held during a status read, a catalog
  // read or an install; held while a lease is taken (lock order: this
  // mutex, then the coordinator's).
  mutable std::mutex mu;
  // Guarded because SetMutations may run at the same time as apply.
  zevkomutation::Coordinator mutations;
  Snapshot last;
  bool applying = false;     // an update's steps run
  bool taskRunning = false;  // the update task has not yet released its lease
  // Counts check starts and update starts. A check remembers its number and may publish only while
  // that number is still the current one.
  std::uint64_t generation = 0;
  std::condition_variable idle;

  std::string stamp() const { return timefmt::FormatSeconds(config.clock->Now()); }

  // Timeouts made from this context follow the configured clock, so advancing a fake clock can end
  // them.
  context::Context background() const { return context::Context::WithClock(config.clock); }

  // Under mu.
  std::uint64_t beginCheck() {
    ++generation;
    // The whole record is replaced, so an earlier offer disappears while a check runs, and an
    // Apply in that time starts nothing.
    last = Snapshot{.State = kChecking, .CheckedAt = stamp()};
    return generation;
  }

  // An overtaken check hands its caller the current record in place of its own result. If check 1
  // is still reading when check 2 starts, check 1 returns whatever check 2 has stored by then,
  // which may still be "checking".
  Snapshot publishCheck(std::uint64_t checkGeneration, Snapshot result) {
    std::lock_guard lock(mu);
    if (applying || checkGeneration != generation) return last;
    last = std::move(result);
    return last;
  }

  // The lock is dropped between claiming the generation and publishing, so State and other checks
  // are not blocked by a slow node or catalog.
  Snapshot checkNow() {
    std::uint64_t gen = 0;
    {
      std::lock_guard lock(mu);
      if (applying) return last;
      gen = beginCheck();
    }
    auto [ctx, cancel] = context::WithTimeout(background(), checkTimeout);
    Snapshot result = checkNodeAndCatalog(ctx);
    cancel();
    return publishCheck(gen, std::move(result));
  }

  // The node is asked first because its version is needed for the comparison; if that fails the
  // catalog is not read at all.
  Snapshot checkNodeAndCatalog(const context::Context& ctx) const {
    auto status = config.status ? config.status(ctx)
                                : errors::Result<nodeclient::StatusResponse>(std::unexpected(nodeclient::ErrSocketAbsent));
    if (!status) {
      const bool incompatible = errors::Is(status.error(), nodeclient::ErrIncompatible);
      // Failure and Phase stay empty for node trouble. Only a failed catalog read fills them in.
      return Snapshot{.State = kDegraded, .Reason = incompatible ? kIncompatible : kNodeUnreachable,
                      .CheckedAt = stamp()};
    }
    const std::string& installed = status->nodeVersion;
    auto latest = catalogCheck(ctx);
    if (!latest) {
      const FailureKind kind = catalogFailure(latest.error());
      return Snapshot{.State = kDegraded, .InstalledVersion = installed, .Reason = sentenceFor(kind),
                      .Failure = kind, .Phase = kChecking, .CheckedAt = stamp()};
    }
    auto order = semver::Compare(latest->Version, installed);
    // Fails when either side is not a valid version, for example an installed "banana" or an
    // offered "1.x".
    if (!order) {
      return Snapshot{.State = kDegraded, .InstalledVersion = installed, .Reason = kCannotCompare,
                      .CheckedAt = stamp()};
    }
    // Only this branch yields an offer that apply accepts, and only it fills in TargetDigest. A
    // node newer than the catalog, say 1.2.0 against 1.1.0, falls through to "current".
    if (*order > 0) {
      return Snapshot{.State = kAvailable, .InstalledVersion = installed, .LatestVersion = latest->Version,
                      .TargetDigest = latest->Digest, .RequiresNewerHub = latest->RequiresNewerHub,
                      .MinHubVersion = latest->MinHubVersion, .CheckedAt = stamp()};
    }
    return Snapshot{.State = kCurrent, .InstalledVersion = installed, .LatestVersion = latest->Version,
                    .CheckedAt = stamp()};
  }

  errors::Result<LatestRelease> catalogCheck(const context::Context& ctx) const {
    if (!config.catalog.Check) return std::unexpected(ErrCatalogUnreachable);
    return config.catalog.Check(ctx);
  }

  // Under mu.
  bool recentCatalogOnlyResult() const {
    // A record from checkNow has another state, and so does a check still in progress, so neither
    // is reused.
    if (last.State != kNotInstalled) return false;
    auto at = timefmt::Parse(last.CheckedAt);
    if (!at) return false;
    // Whole seconds first: a stored time of any year cannot overflow the
    // nanosecond difference.
    const auto now = timefmt::InstantOf(config.clock->Now());
    const std::chrono::seconds seconds = now.seconds - at->seconds;
    // Far longer than either window, so a difference beyond it settles the answer without the
    // exact subtraction.
    constexpr std::chrono::seconds kFar = std::chrono::hours(24 * 366);
    if (seconds > kFar) return false;
    // A stamp ahead of the clock has a negative age, which is below both windows. This gives the
    // same answer as the comparison at the end.
    if (seconds < -kFar) return true;
    const context::Duration age = seconds + std::chrono::nanoseconds(now.nanoseconds - at->nanoseconds);
    // An empty version marks a failed preview, which is retried after 60 seconds; a good one is
    // kept for 15 minutes. The comparison is strict: at 14:59 the record is reused, at 15:00 it is
    // not.
    const context::Duration window =
        last.LatestVersion.empty() ? context::Duration(latestReleaseRetryBackoff) : latestReleaseReuseWindow;
    return age < window;
  }

  // Works without the node and so does not say what is installed. Its "not-installed" record is
  // never accepted by apply.
  Snapshot checkLatestRelease() {
    std::uint64_t gen = 0;
    {
      std::lock_guard lock(mu);
      // Reuse is decided and the generation claimed under one lock, so no other check can slip in
      // between.
      if (applying || recentCatalogOnlyResult()) return last;
      gen = beginCheck();
    }
    auto [ctx, cancel] = context::WithTimeout(background(), checkTimeout);
    auto latest = config.catalog.PreviewLatestPackage ? config.catalog.PreviewLatestPackage(ctx)
                                                      : errors::Result<LatestRelease>(std::unexpected(ErrCatalogUnreachable));
    cancel();
    Snapshot result;
    if (!latest) {
      const FailureKind kind = catalogFailure(latest.error());
      // LatestVersion stays empty here, which is what selects the shorter retry window later.
      result = Snapshot{.State = kNotInstalled, .Reason = sentenceFor(kind), .Failure = kind, .Phase = kChecking,
                        .CheckedAt = stamp()};
    } else {
      result = Snapshot{.State = kNotInstalled, .LatestVersion = latest->Version,
                        .RequiresNewerHub = latest->RequiresNewerHub, .MinHubVersion = latest->MinHubVersion,
                        .CheckedAt = stamp()};
    }
    return publishCheck(gen, std::move(result));
  }

  // Entering a step of the update: software once changed stays changed.
  void setApplying(const std::string& phase, bool softwareChanged) {
    // Edits the record in place so both versions survive from step to step. It locks mu, which is
    // not recursive, so it must not be called with mu held.
    std::lock_guard lock(mu);
    last.State = kApplying;
    last.Phase = phase;
    last.Reason.clear();
    // If the installer reports true for "installation" and then false for "download", the record
    // stays true and a later failure is still classed as "confirmation".
    last.SoftwareChanged = last.SoftwareChanged || softwareChanged;
    last.CheckedAt = stamp();
  }

  void failApply(const FailureKind& kind, const std::string& reason) {
    std::lock_guard lock(mu);
    failApplyLocked(kind, reason);
  }

  // Under mu.
  void failApplyLocked(const FailureKind& kind, const std::string& reason) {
    // Phase, versions and SoftwareChanged are left alone, so the failed record still shows how far
    // the update came.
    last.State = kApplyFailed;
    last.Failure = kind;
    last.Reason = reason;
    last.CheckedAt = stamp();
  }

  // Unlike setApplying this drops whatever the new record does not name, so callers after an
  // install must set SoftwareChanged themselves.
  void replaceLast(Snapshot record) {
    std::lock_guard lock(mu);
    record.CheckedAt = stamp();
    last = std::move(record);
  }

  Snapshot previous() const {
    std::lock_guard lock(mu);
    return last;
  }

  // Runs on the update task without mu. The catalog is read again because the offer may be old by
  // now, and the release found here, not the one offered, is what gets installed.
  void runUpdate(const context::Context& ctx) {
    auto latest = catalogCheck(ctx);
    if (!latest) {
      const FailureKind kind = catalogFailure(latest.error());
      failApply(kind, sentenceFor(kind));
      return;
    }
    if (latest->RequiresNewerHub) {
      // previous() locks and unlocks mu while the argument is built, before replaceLast takes the
      // lock. The stored record is "available" but needs a newer hub, so apply will refuse it.
      replaceLast(Snapshot{.State = kAvailable, .InstalledVersion = previous().InstalledVersion,
                           .LatestVersion = latest->Version, .TargetDigest = latest->Digest,
                           .RequiresNewerHub = true, .MinHubVersion = latest->MinHubVersion,
                           .Reason = kNeedsNewerHub});
      return;
    }
    if (!config.installer) {
      failApply(FailureInstallation, kCouldNotUpdate);
      return;
    }
    // Set before Install is called, so an error that arrives ahead of the first progress event is
    // classed as an authorization failure.
    setApplying(kPhaseAuthorizing, false);
    const UpdateTarget target{.Version = latest->Version, .Digest = latest->Digest};
    // An event with an unlisted phase is dropped whole, its SoftwareChanged flag included.
    auto installed = config.installer->Install(ctx, target, [this](const PackageProgress& event) {
      if (event.Phase == "download") {
        setApplying(kPhaseDownloading, event.SoftwareChanged);
      } else if (event.Phase == "verification") {
        setApplying(kPhaseVerifying, event.SoftwareChanged);
      } else if (event.Phase == "installation") {
        setApplying(kPhaseInstalling, event.SoftwareChanged);
      }
    });
    if (!installed) {
      // One copy supplies both values, so the flag and the phase come from the same moment.
      const Snapshot now = previous();
      auto [kind, reason] = classifyInstallErr(installed.error(), now.SoftwareChanged, now.Phase);
      failApply(kind, reason);
      return;
    }
    // A successful install counts as a change even if no event said so.
    setApplying(kPhaseRestarting, true);
    awaitInstalledVersion(ctx, target.Version);
  }

  // Waits on a fresh context, so the update's own time limit does not cut a pause short. The
  // polling loop ends by its own deadline.
  void pause() { (void)config.sleeper->Sleep(background(), pollInterval); }

  void awaitInstalledVersion(const context::Context& ctx, const std::string& target) {
    // Counted from the end of the install. If the reads take no time, polls fall at 0, 3, up to
    // 117 seconds, which makes 40 before giving up.
    const context::Time deadline = config.clock->Now() + applyDeadline;
    while (config.clock->Now() < deadline) {
      auto status = config.status ? config.status(ctx)
                                  : errors::Result<nodeclient::StatusResponse>(std::unexpected(nodeclient::ErrSocketAbsent));
      if (!status) {
        // A node that answered and then went silent moves the phase back from "health-checking" to
        // "restarting".
        setApplying(kPhaseRestarting, true);
        pause();
        continue;
      }
      const std::string node = status->nodeVersion;
      auto order = semver::Compare(node, target);
      // A version that cannot be compared ends the wait at once instead of being polled until the
      // deadline.
      if (!order) {
        replaceLast(Snapshot{.State = kApplyFailed, .InstalledVersion = node, .LatestVersion = target,
                             .Reason = kConfirmVersion, .Failure = FailureConfirmation,
                             .Phase = kPhaseHealthChecking, .SoftwareChanged = true});
        return;
      }
      // An older version means the new one is not answering yet, so polling goes on. The target or
      // anything above it counts as success.
      if (*order < 0) {
        setApplying(kPhaseHealthChecking, true);
        pause();
        continue;
      }
      auto latest = catalogCheck(ctx);
      // Holds an error if either the catalog read or the comparison failed. Both still count as
      // applied, since the node has already confirmed its version. A value here also proves that
      // latest has one.
      auto newer = latest ? semver::Compare(latest->Version, node) : errors::Result<int>(std::unexpected(latest.error()));
      if (!newer) {
        replaceLast(Snapshot{.State = kApplied, .InstalledVersion = node, .LatestVersion = target,
                             .Reason = kAppliedLater, .SoftwareChanged = true});
      } else if (*newer > 0) {
        replaceLast(Snapshot{.State = kAvailable, .InstalledVersion = node, .LatestVersion = latest->Version,
                             .TargetDigest = latest->Digest, .RequiresNewerHub = latest->RequiresNewerHub,
                             .MinHubVersion = latest->MinHubVersion, .SoftwareChanged = true});
      } else {
        replaceLast(Snapshot{.State = kApplied, .InstalledVersion = node, .LatestVersion = latest->Version,
                             .SoftwareChanged = true});
      }
      return;
    }
    // setApplying never touches InstalledVersion, so this is still the version from before the
    // update.
    replaceLast(Snapshot{.State = kApplyFailed, .InstalledVersion = previous().InstalledVersion,
                         .LatestVersion = target, .Reason = kNotReady, .Failure = FailureConfirmation,
                         .Phase = kPhaseHealthChecking, .SoftwareChanged = true});
  }

  // Static and given the shared_ptr, because the task must own a reference to the Core and not
  // just a plain this.
  static Snapshot apply(const std::shared_ptr<Core>& core) {
    zevkomutation::Lease lease;
    Snapshot started;
    {
      std::lock_guard lock(core->mu);
      // taskRunning is tested as well as applying, because applying is cleared while the task
      // still holds its lease.
      if (core->applying || core->taskRunning || core->last.State != kAvailable || core->last.RequiresNewerHub) {
        return core->last;
      }
      if (core->mutations) {
        auto acquired = core->mutations.Acquire();
        // Nothing has been changed yet, so a lock held elsewhere leaves both the record and the
        // generation as they were.
        if (!acquired) return core->last;
        lease = *acquired;
      }
      core->applying = true;
      core->taskRunning = true;
      // Makes checks already under way outdated, even those that end after the update has finished
      // and applying is false again.
      ++core->generation;
      core->last = Snapshot{.State = kApplying, .InstalledVersion = core->last.InstalledVersion,
                            .LatestVersion = core->last.LatestVersion, .Phase = kChecking,
                            .CheckedAt = core->stamp()};
      // Copied under the lock: the task may have moved the record on, or even finished, before
      // apply returns.
      started = core->last;
    }
    try {
      core->config
          .threads([core, lease] {
            auto [ctx, cancel] = context::WithTimeout(core->background(), core->config.applyTimeout);
            core->runUpdate(ctx);
            {
              std::lock_guard lock(core->mu);
              // From here checks may start again, but another update may not until taskRunning is
              // cleared below.
              core->applying = false;
            }
            (void)lease.Release();
            cancel();
            std::lock_guard lock(core->mu);
            // Cleared after the lease is released, so once WaitIdle returns true the change lock
            // is free again.
            core->taskRunning = false;
            core->idle.notify_all();
          })
          .detach();
    } catch (const std::system_error&) {
      // No task could be made: nothing ran, and the lease goes back.
      (void)lease.Release();
      std::lock_guard lock(core->mu);
      core->applying = false;
      core->taskRunning = false;
      // The locked variant, since mu is already held here.
      core->failApplyLocked(FailureInstallation, kCouldNotUpdate);
      core->idle.notify_all();
      return core->last;
    }
    return started;
  }
};

Service::Service(ServiceConfig config) : core_(std::make_shared<Core>(std::move(config))) {}

void Service::SetMutations(zevkomutation::Coordinator mutations) {
  // Affects the next update only; one already running keeps the lease it took.
  std::lock_guard lock(core_->mu);
  core_->mutations = std::move(mutations);
}

Snapshot Service::State() const {
  std::lock_guard lock(core_->mu);
  return core_->last;
}

Snapshot Service::CheckNow() const { return core_->checkNow(); }

Snapshot Service::CheckLatestRelease() const { return core_->checkLatestRelease(); }

Snapshot Service::Apply() const { return Core::apply(core_); }

bool Service::WaitIdle(std::chrono::milliseconds limit) const {
  // The wait must release mu while it sleeps, or the task could never clear taskRunning. The limit
  // runs on real time, not on the configured clock, and with no task running the call returns at
  // once.
  std::unique_lock lock(core_->mu);
  return core_->idle.wait_for(lock, limit, [this] { return !core_->taskRunning; });
}

}  // namespace hubupdate
