// The latest release of the app's channel: the background check, the
// lookup it shares with the check for updates and the update, and the
// check for updates itself.
#include <system_error>

#include "verbappservice/failures.h"
#include "verbappservice/provider.h"

namespace verbappservice {

namespace ph = producthub;

std::string Provider::resolveLatest(const context::Context& ctx, std::optional<std::uint64_t> startedAt,
                                    hubupdate::LatestRelease& found) {
  auto previewer = cfg_.NewPreviewer(desc_, cfg_.Channel);
  if (previewer && !*previewer) previewer = std::unexpected(errors::New("no previewer"));
  if (!previewer) {
    logf("quorvantide: %s release channel unavailable: %v", desc_.AppID, previewer.error());
    return std::string(ph::kFailureCatalogFailed);
  }
  auto latest = (*previewer)->PreviewLatestPackage(ctx);
  if (!latest) {
    std::string kind = installFailure(latest.error(), ph::kFailureCatalogFailed);
    logf("quorvantide: %s release check failed: %s: %v", desc_.AppID, kind, latest.error());
    return kind;
  }
  {
    std::lock_guard lock(mu_);
    const bool current = !startedAt || (!st_.running && st_.gen == *startedAt);
    // An answer from an older catalog generation never replaces what is known.
    if (current && !latest->Version.empty() && latest->Generation >= st_.availableGen) {
      st_.available = latest->Version;
      st_.requiresNewerHub = latest->RequiresNewerHub;
      st_.availableGen = latest->Generation;
    }
  }
  if (latest->Version.empty()) return std::string(ph::kFailureCatalogFailed);
  if (latest->RequiresNewerHub) return std::string(ph::kFailureHubTooOld);
  found = *latest;
  return "";
}

producthub::AppSnapshot Provider::StartLatestCheck() {
  std::uint64_t startedAt = 0;
  producthub::AppSnapshot row;
  {
    std::lock_guard lock(mu_);
    if (st_.running || st_.checkingLatest) return project(desc_, st_);
    st_.checkingLatest = true;
    startedAt = st_.gen;
    row = project(desc_, st_);
  }
  try {
    // The task holds the provider, so it lives until the check ends.
    cfg_.Threads([self = shared_from_this(), startedAt] { self->checkLatest(startedAt); }).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(mu_);
      st_.checkingLatest = false;
      row = project(desc_, st_);
    }
    latestIdle_.notify_all();
    logf("quorvantide: %s release check not started: %s", desc_.AppID, e.what());
  }
  return row;
}

void Provider::checkLatest(std::uint64_t startedAt) {
  // Its own limit, from no caller: the check outlives the request that began it.
  auto [ctx, cancel] = context::WithTimeout(context::Context::WithClock(cfg_.Clock), latestCheckTimeout);
  hubupdate::LatestRelease found;
  // Only the log line of a failure remains; the row keeps its failure.
  (void)resolveLatest(ctx, startedAt, found);
  {
    std::lock_guard lock(mu_);
    st_.checkingLatest = false;
  }
  latestIdle_.notify_all();
  cancel();
}

bool Provider::waitLatestCheckIdle(context::Duration d) const {
  std::unique_lock lock(mu_);
  return latestIdle_.wait_for(lock, d, [this] { return !st_.checkingLatest; });
}

producthub::AppSnapshot Provider::CheckForUpdates(const context::Context& ctx) {
  auto row = ensureObserved(ctx);
  if (!row.Actions.CheckForUpdates) return row;
  const std::uint64_t startedAt = generation();
  std::string kind = observe(ctx, startedAt);
  if (kind.empty()) {
    hubupdate::LatestRelease found;
    kind = resolveLatest(ctx, startedAt, found);
  }
  std::lock_guard lock(mu_);
  if (!st_.running && st_.gen == startedAt) {
    st_.failure = kind;
    st_.busyHolder.clear();
  }
  return project(desc_, st_);
}

}  // namespace verbappservice
