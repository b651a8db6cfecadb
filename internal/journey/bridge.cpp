/*
 * Runs the onboarding flow on a detached thread and answers callers from a mutex-guarded copy of
 * the latest snapshot. Refresh, Reset and Open look at running under the mutex, let go of it while
 * the flow or the opener works, and lock again to keep the result. The last run's progress fields
 * are held apart from the snapshot and laid over refreshed ones.
 */
#include "journey/bridge.h"

#include <optional>
#include <thread>
#include <utility>

namespace journey {
namespace {

// The progress fields a finished run leaves for later refreshes to keep.
struct RunProgress {
  std::string phase, status, failed_phase;
  bool retry_safe = false;
  bool software_changed = false;
};

RunProgress progressOf(const Snapshot& s) {
  return {s.OperationPhase, s.OperationStatus, s.FailedPhase, s.RetrySafe, s.SoftwareChanged};
}

}  // namespace

// Owned by both the bridge and the run's thread. The first three members are set in the
// constructor and not changed afterwards, so they are read without the mutex.
struct Bridge::Shared {
  std::shared_ptr<Service> core;
  std::shared_ptr<EditorOpener> opener;
  BridgeOptions options;

  mutable std::mutex mu;  // guards the four fields below; taken after no other lock, held only to copy
  bool running = false;
  std::uint64_t installGeneration = 0;
  Snapshot last;
  std::optional<RunProgress> lastRun;  // of the last finished run, until a new run or a reset

  context::Context background() const { return context::Context::WithClock(options.clock); }

  // Takes mu itself, so it must not be called with mu held.
  Snapshot store(const Snapshot& s) {
    std::lock_guard lock(mu);
    last = s;
    return last;
  }

  // A refreshed snapshot as it is kept: with the last run's progress unless
  // Zevko has since become installed.
  Snapshot keepRunProgress(Snapshot s) {
    // Touches lastRun without locking: the caller must hold mu, as Refresh and Open do.
    if (s.Stage == kStageInstalled) {
      lastRun.reset();
      return s;
    }
    if (lastRun) {
      s.OperationPhase = lastRun->phase;
      s.OperationStatus = lastRun->status;
      s.FailedPhase = lastRun->failed_phase;
      s.RetrySafe = lastRun->retry_safe;
      s.SoftwareChanged = lastRun->software_changed;
    }
    return s;
  }
};

Bridge::Bridge(std::shared_ptr<Service> core, std::shared_ptr<EditorOpener> opener, BridgeOptions options)
    : shared_(std::make_shared<Shared>()) {
  if (!options.clock) options.clock = context::SystemClock();
  shared_->core = std::move(core);
  shared_->opener = std::move(opener);
  shared_->options = std::move(options);
}

Snapshot Bridge::StartInstallation() {
  std::lock_guard lock(shared_->mu);
  // Test and set happen under one lock, so of two simultaneous starts only one makes a thread.
  if (shared_->running) return shared_->last;
  shared_->running = true;
  ++shared_->installGeneration;
  shared_->lastRun.reset();
  Snapshot start;
  start.Stage = std::string(kStageNone);
  start.Busy = true;
  start.OperationStatus = std::string(kStatusRunning);
  shared_->last = start;
  // Captures shared and not this, since the bridge may be gone before the run ends.
  std::thread([shared = shared_] {
    auto [ctx, release] = context::WithTimeout(shared->background(), shared->options.actionTimeout);
    Snapshot result = shared->core->RunInstallation(ctx, [&](const Snapshot& s) { shared->store(s); });
    {
      // All three change under one lock. Otherwise a refresh could see the run as over before
      // lastRun is set, and lose its failed phase.
      std::lock_guard lock(shared->mu);
      shared->running = false;
      shared->last = result;
      shared->lastRun = progressOf(result);
    }
    release();
  }).detach();
  return start;
}

Snapshot Bridge::RetryInstallation() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->running) return shared_->last;
  }
  // The lock above is released first because StartInstallation takes the same non-recursive mutex.
  // It checks running again, which covers a run started in between.
  return StartInstallation();
}

Snapshot Bridge::State() const {
  std::lock_guard lock(shared_->mu);
  return shared_->last;
}

bool Bridge::Running() const {
  std::lock_guard lock(shared_->mu);
  return shared_->running;
}

Snapshot Bridge::Refresh() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->running) return shared_->last;
    generation = shared_->installGeneration;
  }
  auto [ctx, release] = context::WithTimeout(shared_->background(), shared_->options.refreshTimeout);
  Snapshot result = shared_->core->Refresh(ctx);
  release();
  std::lock_guard lock(shared_->mu);
  // If 3 was read above and a run made it 4, this result is dropped, even when that run has
  // already ended and running is false again.
  if (shared_->installGeneration != generation) return shared_->last;
  shared_->last = shared_->keepRunProgress(std::move(result));
  return shared_->last;
}

Snapshot Bridge::Reset() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->running) return shared_->last;
  }
  auto [ctx, release] = context::WithTimeout(shared_->background(), shared_->options.refreshTimeout);
  Snapshot result = shared_->core->Reset(ctx);
  release();
  std::lock_guard lock(shared_->mu);
  // Without this the next refresh would bring the old run's progress back.
  shared_->lastRun.reset();
  shared_->last = result;
  return result;
}

Snapshot Bridge::Open() {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->running) return shared_->last;
  }
  auto [ctx, release] = context::WithTimeout(shared_->background(), shared_->options.openTimeout);
  Snapshot result = shared_->core->Refresh(ctx);
  if (result.OpenEnabled) {
    // A missing opener counts as a failed open. The refresh and the opener share one context, so
    // openTimeout covers both, and release waits until the opener is done.
    if (!shared_->opener || !shared_->opener->Open(ctx)) {
      result.Reason = std::string(kReasonOpenFailed);
    } else {
      result.EditorOpened = true;
    }
  }
  release();
  std::lock_guard lock(shared_->mu);
  shared_->last = shared_->keepRunProgress(std::move(result));
  return shared_->last;
}

}  // namespace journey
