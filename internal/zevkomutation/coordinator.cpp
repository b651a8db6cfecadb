/*
 * Takes and gives back change leases in two stages: a mark in memory under a short mutex, then an
 * exclusive lock on a file through the LockOps. The mark is set before the file is touched, so a
 * second task of the process is turned away without file work, and it is taken back when the file
 * lock fails. On success the removal of the mark goes into the lease as a callback that shares
 * ownership of the state, so a lease may outlive the Coordinator it came from. A named lease is
 * two leases in one: the app's is handed out, with the global one chained behind it.
 */
#include "zevkomutation/coordinator.h"

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "zevkomutation/lease_state.h"
#include "zevkomutation/lockfile.h"

namespace zevkomutation {

namespace detail {

struct CoordinatorState {
  std::filesystem::path path;                // the global lock file; empty: this process only
  std::optional<errors::Error> unavailable;  // set: every acquisition fails with it
  // Shared with each lease, which still needs it once the coordinator is gone. Null in an
  // unavailable coordinator, so the unavailable check must come before it is used.
  std::shared_ptr<const LockOps> ops;

  // Guards busy, holder and apps. Innermost lock of the program: taken
  // after a service's own mutex, never held while a file is touched.
  std::mutex mu;
  bool busy = false;            // a global lease of this process is out
  std::string holder;           // the app of the current global lease; empty when anonymous
  std::set<std::string> apps;   // apps with their own lease out in this process

  void Clear() {
    std::lock_guard lock(mu);
    busy = false;
    holder.clear();
  }
  void ClearApp(const std::string& app) {
    std::lock_guard lock(mu);
    apps.erase(app);
  }
};

}  // namespace detail

namespace {

using detail::CoordinatorState;
using detail::LeaseState;

// Takes only the lock file out of locked. The folder descriptor stays behind for the holder
// record, and the caller still has to set the release callback that clears its mark.
std::shared_ptr<LeaseState> NewLeaseState(detail::LockedFile& locked, std::shared_ptr<const LockOps> ops) {
  auto lease = std::make_shared<LeaseState>();
  lease->file = std::move(locked.file);
  lease->ops = std::move(ops);
  return lease;
}

}  // namespace

Coordinator::Coordinator(std::filesystem::path lock_path, LockOps ops) : state_(std::make_shared<CoordinatorState>()) {
  state_->path = std::move(lock_path);
  state_->ops = std::make_shared<const LockOps>(std::move(ops));
}

Coordinator Coordinator::Unavailable(errors::Error err) {
  Coordinator c;
  c.state_ = std::make_shared<CoordinatorState>();
  c.state_->unavailable = std::move(err);
  return c;
}

errors::Result<Lease> Coordinator::Acquire() const {
  if (state_ == nullptr) return Lease();
  if (state_->unavailable) return *state_->unavailable;
  {
    // Test and set under one lock; apart, two tasks could both find busy false.
    std::lock_guard lock(state_->mu);
    if (state_->busy) return ErrBusy;
    state_->busy = true;
    state_->holder.clear();
  }
  auto locked = detail::LockPath(state_->path, *state_->ops);
  if (!locked) {
    state_->Clear();
    return locked.error();
  }
  if (!state_->path.empty()) {
    // A record left by a process that died holding a named lease.
    (void)detail::RemoveHolderRecord(locked->folder.get(), detail::HolderRecordName(state_->path));
  }
  auto lease = NewLeaseState(*locked, state_->ops);
  lease->release = [state = state_] { state->Clear(); };
  return Lease(std::move(lease));
}

errors::Result<bool> Coordinator::HeldElsewhere() const {
  if (state_ == nullptr) return false;
  if (state_->unavailable) return *state_->unavailable;
  {
    // The lock belongs to an open file description, so a probe through a new descriptor would take
    // this process's own lock for a foreign one.
    std::lock_guard lock(state_->mu);
    if (state_->busy) return false;
  }
  return detail::LockHeldElsewhere(state_->path, *state_->ops);
}

errors::Result<Lease> Coordinator::AcquireFor(std::string_view holder) const {
  if (!detail::IsAppID(holder)) return errors::Errorf("zevkomutation: holder %q is not an app id", holder);
  if (state_ == nullptr) return Lease();
  if (state_->unavailable) return *state_->unavailable;
  {
    std::lock_guard lock(state_->mu);
    if (state_->busy) return NewBusyError(state_->holder);
    state_->busy = true;
    state_->holder = std::string(holder);
  }
  auto locked = detail::LockPath(state_->path, *state_->ops);
  if (!locked) {
    state_->Clear();
    // The mark was free but the file was not, so the holder is known only from the record on disk.
    if (locked.error() == ErrBusy) return NewBusyError(detail::ReadHolderRecord(state_->path));
    return locked.error();
  }
  auto global_state = NewLeaseState(*locked, state_->ops);
  if (!state_->path.empty()) {
    std::string name = detail::HolderRecordName(state_->path);
    (void)detail::WriteHolderRecord(locked->folder.get(), name, holder);
    // The callback owns the folder descriptor from here on, so locked->folder is spent. The record
    // must go while the lock is still held: after the unlock it could already be the next
    // holder's.
    auto folder = std::make_shared<platform::UniqueFd>(std::move(locked->folder));
    global_state->before_unlock = [folder, name] { (void)detail::RemoveHolderRecord(folder->get(), name); };
  }
  global_state->release = [state = state_] { state->Clear(); };
  // From here the global lock has an owner that lets go of it on every way out.
  Lease global(std::move(global_state));

  auto app = AcquireApp(holder);
  if (!app) {
    (void)global.Release();
    return app.error();
  }
  app->state_->next = std::move(global);
  return app;
}

errors::Result<Lease> Coordinator::AcquireApp(std::string_view app_id) const {
  if (!detail::IsAppID(app_id)) return errors::Errorf("zevkomutation: app %q is not an app id", app_id);
  if (state_ == nullptr) return Lease();
  if (state_->unavailable) return *state_->unavailable;
  std::string app(app_id);
  {
    std::lock_guard lock(state_->mu);
    if (state_->apps.contains(app)) return NewBusyError(app);
    state_->apps.insert(app);
  }
  std::filesystem::path lock_path;
  // An empty path stays empty, so no file is touched; with "/c/onboarding.lock" the app "saxel"
  // locks "/c/app-saxel.lock".
  if (!state_->path.empty()) lock_path = state_->path.parent_path() / ("app-" + app + ".lock");
  auto locked = detail::LockPath(lock_path, *state_->ops);
  if (!locked) {
    state_->ClearApp(app);
    if (locked.error() == ErrBusy) return NewBusyError(app);
    return locked.error();
  }
  auto lease = NewLeaseState(*locked, state_->ops);
  lease->release = [state = state_, app] { state->ClearApp(app); };
  return Lease(std::move(lease));
}

}  // namespace zevkomutation
