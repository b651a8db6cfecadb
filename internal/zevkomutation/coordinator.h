// The change lock: one change of Zevko at a time across every process of
// the user, and one action at a time per desktop app.
//
// A Coordinator is an in-process flag (and a set of per-app marks) in front
// of exclusive open-file-description locks on "onboarding.lock" and on
// "app-<id>.lock" beside it; a named global lease also leaves its app id in
// "<lock file>.holder" so that another process can say who is busy. The
// kernel drops a lock when its holder closes the file or dies, so a crashed
// process never leaves a change locked; a stale holder record is only a
// hint and is cleared by the next anonymous Acquire. Every descriptor is
// opened close-on-exec, so children started under a lease never keep it.
// The lock admits changes; it does not wait for one to end, and it says
// nothing about what a change did.
//
//   zevkomutation::Coordinator mutations(paths->lock);
//   auto lease = mutations.Acquire();
//   if (!lease) return lease.error();  // errors::Is(..., ErrBusy) when busy
//   ... change Zevko ...
//   auto released = lease->Release();
//
// Lock order: a service's own mutex may be held while acquiring; the
// coordinator's mutex is innermost and never held while a file is touched.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "seam/errors/errors.h"
#include "zevkomutation/busy.h"
#include "zevkomutation/lockops.h"

namespace zevkomutation {

namespace detail {
struct CoordinatorState;
struct LeaseState;
}  // namespace detail

// What one acquisition holds. Copies share the one lease; the null lease
// (default-constructed) holds nothing. Releasing happens once, whoever
// calls first and from whatever task; every call gives that first result.
// When the last copy is dropped unreleased, the lease is released then.
class Lease {
 public:
  Lease() = default;

  // Removes the holder record of a named lease, unlocks and closes the lock
  // file, clears the in-process mark and releases the lease chained behind
  // (the global lease behind an app lease). The result is the first unlock
  // or close failure met, or none.
  errors::Result<void> Release() const;

 private:
  friend class Coordinator;
  friend struct detail::LeaseState;
  explicit Lease(std::shared_ptr<detail::LeaseState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::LeaseState> state_;
};

// The change lock of a process. Copies refer to the same coordinator (one
// per process, shared by every task); the null coordinator
// (default-constructed) admits everything with leases that hold nothing.
class Coordinator {
 public:
  Coordinator() = default;
  // A coordinator over the global lock file at lock_path; an empty path
  // keeps the bookkeeping within this process and touches no file.
  explicit Coordinator(std::filesystem::path lock_path, LockOps ops = LinuxLockOps());
  // A coordinator whose every acquisition fails with exactly err: the lock
  // path could not be determined, so no change may start.
  static Coordinator Unavailable(errors::Error err);

  // The anonymous global lease. ErrBusy when a global lease of this process
  // or of another one is out; otherwise the unavailable error or a
  // file-system error. Removes a holder record left by a dead process.
  errors::Result<Lease> Acquire() const;
  // The global lease named for an app together with that app's own lease;
  // releasing the returned lease releases both. A BusyError naming the
  // holder in this process, the holder recorded by another process (empty
  // when unknown), or the app when its own lease is out.
  errors::Result<Lease> AcquireFor(std::string_view holder) const;
  // The app's own lease alone; it does not conflict with the global lease.
  // A BusyError naming the app when that lease is out anywhere.
  errors::Result<Lease> AcquireApp(std::string_view app) const;

  // Whether another process holds the global lease now. Nothing is taken,
  // so asking never refuses a change anywhere; the answer may be stale as
  // soon as it is given. False while this process holds the global lease
  // itself (the lock is then its own), for the null coordinator and for a
  // coordinator without a path; the unavailable error, or the error of
  // opening an existing lock file, otherwise.
  errors::Result<bool> HeldElsewhere() const;

  // The null coordinator answers false.
  explicit operator bool() const { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::CoordinatorState> state_;
};

}  // namespace zevkomutation
