// Install (also repair), open, update and uninstall.
#include <system_error>

#include "appuninstall/errors.h"
#include "verbappservice/failures.h"
#include "verbappservice/provider.h"

namespace verbappservice {

namespace ph = producthub;

// The common frame of install, update and uninstall: begin gives the lease or a row that refuses,
// work runs under the limit and returns a failure kind, empty for success, and finishOperation
// makes the final row.
producthub::AppSnapshot Provider::operate(const context::Context& ctx, std::string_view operation,
                                          context::Duration limit,
                                          const std::function<std::string(const context::Context&)>& work) {
  auto begun = begin(operation);
  if (!begun.lease) return begun.row;
  // Closed on every way out, after the finished row was taken; a change
  // cut at its limit is followed once the operation has ended.
  struct End {
    Provider* self;
    zevkomutation::Lease lease;
    bool cut = false;
    // The returned row is built before locals are destroyed, so the lease is still held during the
    // last look.
    ~End() {
      self->end(lease);
      if (cut) self->followChange();
    }
  } closing{this, *begun.lease};
  auto [bounded, cancel] = context::WithTimeout(ctx, limit);
  const std::string kind = work(bounded);
  // True only when the limit ended the work: a canceled caller makes both contexts done and gives
  // false. It must be read before cancel(), after which bounded is done in any case.
  closing.cut = bounded.Done() && !ctx.Done();
  cancel();
  // The last look uses the caller's context: an operation that ran into
  // its limit still reports what is on the machine.
  return finishOperation(ctx, kind);
}

// Asks the app itself which version it is, so an install counts as done only when the new app
// answers with the wanted one. Returns an empty kind on a match.
std::string Provider::confirmVersion(const context::Context& ctx, const std::string& wanted) {
  auto reported = cfg_.Runner->Version(ctx);
  if (!reported) {
    std::string kind = verbFailure(reported.error(), ph::kFailureInstallationFailed);
    logVerb("version", kind, reported.error());
    return kind;
  }
  if (verbapp::VersionMatches(*reported, wanted)) return "";
  logf("quorvantide: %s reports version %q after installing %q", desc_.AppID, *reported, wanted);
  return std::string(ph::kFailureVersionMismatch);
}

// Also serves repair, and returns the observed row untouched when neither action is offered. The
// empty last argument names no release, whereas Update passes one.
producthub::AppSnapshot Provider::Install(const context::Context& ctx) {
  auto row = ensureObserved(ctx);
  if (!row.Actions.Install && !row.Actions.Repair) return row;
  return operate(ctx, ph::kOperationInstalling, installTimeout, [this](const context::Context& bounded) {
    auto installed = cfg_.Installer->InstallApp(bounded, desc_, cfg_.Channel, {});
    if (!installed) {
      std::string kind = installFailure(installed.error(), ph::kFailureInstallationFailed);
      logf("quorvantide: %s package installation failed: %s: %v", desc_.AppID, kind, installed.error());
      return kind;
    }
    if (std::string kind = confirmVersion(bounded, installed->Version); !kind.empty()) return kind;
    // Taken only here, so mu_ is free while the installer runs and rows can still be read. After
    // version 1.2.0 of generation 3, an answer of generation 2 in resolveLatest no longer replaces
    // it.
    std::lock_guard lock(mu_);
    st_.available = installed->Version;
    st_.requiresNewerHub = false;
    st_.availableGen = installed->Generation;
    return std::string();
  });
}

// Does not go through operate: it takes only the app's own lease and uses the caller's context
// without a further limit, so a change to another app does not stop it.
producthub::AppSnapshot Provider::Open(const context::Context& ctx) {
  auto row = ensureObserved(ctx);
  if (!row.Actions.Open) return row;
  // An operation already under way in this provider is shown as it is, without trying the lock.
  if (isRunning()) return Snapshot();
  auto lease = cfg_.Lock.AcquireApp(desc_.AppID);
  if (!lease) return refuseBusy(lease.error());
  std::string kind;
  if (auto started = cfg_.Runner->Start(ctx); !started) {
    kind = verbFailure(started.error(), ph::kFailureStartupFailed);
    logVerb("start", kind, started.error());
  }
  // Reached after a good and a failed start alike, so the lease is given back in both cases.
  row = setFailure(kind);
  releaseLease(*lease);
  return row;
}

producthub::AppSnapshot Provider::Update(const context::Context& ctx) {
  auto row = ensureObserved(ctx);
  if (!row.Actions.Update) return row;
  return operate(ctx, ph::kOperationUpdating, updateTimeout, [this](const context::Context& bounded) {
    hubupdate::LatestRelease release;
    // Stored although the operation runs: no generation is noted.
    if (std::string kind = resolveLatest(bounded, std::nullopt, release); !kind.empty()) return kind;
    std::string installedVersion;
    {
      std::lock_guard lock(mu_);
      installedVersion = st_.version;
    }
    // A release that is not newer ends the update as a success, with neither the preflight nor the
    // installer called.
    if (!newer(release.Version, installedVersion)) return std::string();
    // The app can turn the new version down here while its installed package is still untouched.
    if (auto ready = cfg_.Runner->UpdatePreflight(bounded, release.Version); !ready) {
      std::string kind = verbFailure(ready.error(), ph::kFailureUpdateFailed);
      logVerb("update preflight", kind, ready.error());
      return kind;
    }
    // Passes the version and digest looked up above, so the installer gets the same release that
    // was compared and put to the preflight.
    auto installed = cfg_.Installer->InstallApp(bounded, desc_, cfg_.Channel,
                                                appinstall::Release{release.Version, release.Digest});
    if (!installed) {
      std::string kind = installFailure(installed.error(), ph::kFailureUpdateFailed);
      logf("quorvantide: %s package update failed: %s: %v", desc_.AppID, kind, installed.error());
      return kind;
    }
    return confirmVersion(bounded, release.Version);
  });
}

// Status, protected paths and preflight all come before the first removing step, so a failure in
// any of them ends the operation before removal starts.
producthub::AppSnapshot Provider::Uninstall(const context::Context& ctx, bool purge) {
  auto row = ensureObserved(ctx);
  if (!row.Actions.Uninstall) return row;
  return operate(ctx, ph::kOperationUninstalling, uninstallTimeout, [this, purge](const context::Context& bounded) {
    auto status = cfg_.Runner->Status(bounded);
    if (!status) {
      std::string kind = verbFailure(status.error(), ph::kFailureUninstallFailed);
      logVerb("status", kind, status.error());
      return kind;
    }
    const auto extras = desc_.FilterStatusExtras(status->Extras);
    auto protectedPaths = cfg_.Remover->ProtectedFromStatus(desc_, extras, purge);
    if (!protectedPaths) {
      logRemoval(ph::kFailurePurgeProtected, protectedPaths.error());
      return std::string(ph::kFailurePurgeProtected);
    }
    const RemovalRequest request{.Purge = purge, .Protected = std::move(*protectedPaths)};
    // A protected path keeps its own kind at both calls; other errors differ by stage. Before the
    // app's own uninstall they give kFailureUninstallFailed, after it kFailureUninstallIncomplete,
    // because part of the work is then done.
    auto removalKind = [](const errors::Error& err, std::string_view otherwise) {
      return std::string(errors::Is(err, appuninstall::ErrPurgeProtected) ? ph::kFailurePurgeProtected : otherwise);
    };
    if (auto checked = cfg_.Remover->Preflight(bounded, desc_, request); !checked) {
      std::string kind = removalKind(checked.error(), ph::kFailureUninstallFailed);
      logRemoval(kind, checked.error());
      return kind;
    }
    // The app's own verb has to run while its package is still there, so the package removal comes
    // last.
    if (auto own = cfg_.Runner->Uninstall(bounded, purge); !own) {
      std::string kind = verbFailure(own.error(), ph::kFailureUninstallFailed);
      logVerb("uninstall", kind, own.error());
      return kind;
    }
    if (auto removed = cfg_.Remover->UninstallApp(bounded, desc_, request); !removed) {
      std::string kind = removalKind(removed.error(), ph::kFailureUninstallIncomplete);
      logRemoval(kind, removed.error());
      return kind;
    }
    return std::string();
  });
}

// Does nothing unless ChangeSettled is set. The generation is noted before the task starts, so
// that observeSettled can tell whether something newer has happened.
void Provider::followChange() {
  if (!cfg_.ChangeSettled) return;
  std::uint64_t startedAt = 0;
  {
    std::lock_guard lock(mu_);
    startedAt = st_.gen;
  }
  logf("quorvantide: %s change passed its limit; observing again once the machine settles", desc_.AppID);
  try {
    // The task holds the provider, so it lives until it has observed.
    cfg_.Threads([self = shared_from_this(), startedAt] { self->observeSettled(startedAt); }).detach();
  } catch (const std::system_error& e) {
    logf("quorvantide: %s change follow-up unavailable: %s", desc_.AppID, e.what());
  }
}

void Provider::observeSettled(std::uint64_t startedAt) {
  auto [ctx, cancel] = context::WithTimeout(context::Context::WithClock(cfg_.Clock), settleTimeout);
  // A failed wait is only logged; the look at the machine follows either way, with a fresh context
  // because this one may have run out.
  if (auto settled = cfg_.ChangeSettled(ctx); !settled) {
    logf("quorvantide: %s change did not settle: %v", desc_.AppID, settled.error());
  }
  cancel();
  // As a refresh would: an operation begun meanwhile wins.
  const std::string kind = observe(context::Context::WithClock(cfg_.Clock), startedAt);
  std::lock_guard lock(mu_);
  // If generation 7 was noted and st_.gen is now 8, the kind is dropped and the newer row stays.
  if (!st_.running && st_.gen == startedAt) {
    st_.failure = kind;
    st_.busyHolder.clear();
  }
}

}  // namespace verbappservice
