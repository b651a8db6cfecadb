// The removal service: the snapshot, the lease and the removal task.
#include <system_error>
#include <thread>

#include "zevkouninstall/removal.h"

namespace zevkouninstall {

namespace {

constexpr std::string_view kReasonBusy = "Another Zevko change is already running.";
constexpr std::string_view kReasonUnsafe = "Zevko removal could not start safely. Try again.";
constexpr std::string_view kReasonUnfinished = "Zevko removal did not finish. Try again.";
constexpr std::string_view kReasonCanceled = "Zevko removal was canceled.";
constexpr std::string_view kReasonNotStarted = "Quorvantide could not start Zevko removal. Try again.";
constexpr std::string_view kReasonRemoved = "Zevko was removed.";

Snapshot Final(std::string_view outcome, std::string_view reason, bool retrySafe) {
  Snapshot s;
  s.Outcome = outcome;
  s.Reason = reason;
  s.RetrySafe = retrySafe;
  return s;
}

Snapshot Running(std::string_view phase) {
  Snapshot s;
  s.Running = true;
  s.Phase = phase;
  return s;
}

}  // namespace

// The state shared by the service and its task. Both hold it through a shared pointer, so it lives
// until the later of them lets go.
struct Service::Core {
  std::shared_ptr<NativeRunner> runner;
  zevkomutation::Coordinator coordinator;
  context::Duration timeout;
  context::Context base = context::Context::Background();
  context::ThreadStarter threads;

  mutable std::mutex mu;  // guards last; held before the coordinator's mutex, never while the runner works
  mutable std::condition_variable idle;
  Snapshot last;

  // Replaces the snapshot whole, so readers see no mix of two states, and wakes waiters after the
  // lock is released.
  void store(Snapshot next) {
    {
      std::lock_guard lock(mu);
      last = std::move(next);
    }
    idle.notify_all();
  }
};

nlohmann::ordered_json ToJSON(const Snapshot& s) {
  nlohmann::ordered_json out;
  out["running"] = s.Running;
  out["phase"] = s.Phase;
  out["outcome"] = s.Outcome;
  out["reason"] = s.Reason;
  out["retrySafe"] = s.RetrySafe;
  return out;
}

Service::Service(std::shared_ptr<NativeRunner> runner, zevkomutation::Coordinator coordinator,
                 context::Duration timeout, context::Context base, context::ThreadStarter threads)
    : core_(std::make_shared<Core>()) {
  core_->runner = std::move(runner);
  core_->coordinator = std::move(coordinator);
  core_->timeout = timeout;
  core_->base = std::move(base);
  // An empty starter falls back to system threads.
  core_->threads = threads ? std::move(threads) : context::SystemThreads();
}

// Starts at most one removal at a time. While one runs, a further call returns its current
// snapshot and starts nothing.
Snapshot Service::Start() {
  std::unique_lock lock(core_->mu);
  if (core_->last.Running) return core_->last;
  // Acquired with the mutex held, so two calls cannot both pass the check above.
  auto lease = core_->coordinator.Acquire();
  if (!lease) {
    bool busy = errors::Is(lease.error(), zevkomutation::ErrBusy);
    core_->last = Final(kOutcomeIncomplete, busy ? kReasonBusy : kReasonUnsafe, true);
    return core_->last;
  }
  // Set before the task exists. The task's own updates wait for the mutex until this call returns,
  // so they cannot be overwritten here.
  core_->last = Running(kPhaseWaitingAuthorization);
  Snapshot started = core_->last;
  // The task owns what it uses; the service may be dropped before it ends.
  try {
    core_->threads([core = core_, task = *lease] { Run(core, task); }).detach();
  } catch (const std::system_error&) {
    // No task could be made: nothing ran, and the lease goes back.
    (void)lease->Release();
    // No waiter needs waking: the running state was set and undone under one lock, so nobody saw
    // it.
    core_->last = Final(kOutcomeIncomplete, kReasonUnsafe, true);
    return core_->last;
  }
  return started;
}

void Service::Run(std::shared_ptr<Core> core, zevkomutation::Lease lease) {
  auto [ctx, cancel] = context::WithTimeout(core->base, core->timeout);
  // The lease is released before the final state is stored. A caller who sees the removal ended
  // can start again without meeting this task's own lease.
  auto finish = [&](Snapshot final) {
    cancel();
    (void)lease.Release();
    core->store(std::move(final));
  };
  if (!core->runner) return finish(Final(kOutcomeIncomplete, kReasonUnfinished, true));
  auto result = core->runner->Remove(ctx, [&core](std::string_view phase) {
    // Other phase names from the runner are ignored.
    if (phase == kPhaseRemoving) core->store(Running(kPhaseRemoving));
  });
  if (result.Canceled) return finish(Final(kOutcomeCanceled, kReasonCanceled, true));
  if (!result.Failure.empty()) return finish(Final(kOutcomeIncomplete, kReasonNotStarted, true));
  // An empty result does not prove success, so the outcome rests on this check. A runner that
  // refused to act ends as unfinished if Zevko is still there.
  core->store(Running(kPhaseConfirming));
  auto absent = core->runner->VerifyAbsent(ctx);
  if (!absent || !*absent) return finish(Final(kOutcomeIncomplete, kReasonUnfinished, true));
  finish(Final(kOutcomeRemoved, kReasonRemoved, false));
}

Snapshot Service::State() const {
  std::lock_guard lock(core_->mu);
  return core_->last;
}

// Forgets a finished outcome but leaves a running removal's snapshot alone.
void Service::Clear() {
  std::lock_guard lock(core_->mu);
  if (!core_->last.Running) core_->last = Snapshot{};
}

// Returns true at once when nothing runs, and false if the removal is still running after the
// given time.
bool Service::WaitIdle(context::Duration d) const {
  std::unique_lock lock(core_->mu);
  return core_->idle.wait_for(lock, d, [this] { return !core_->last.Running; });
}

}  // namespace zevkouninstall
