// Internal: what a Lease holds and how it is released once.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/fd.h"
#include "zevkomutation/coordinator.h"

namespace zevkomutation::detail {

struct LeaseState {
  platform::UniqueFd file;                  // the locked lock file; invalid without a path
  std::shared_ptr<const LockOps> ops;       // unlocks and closes file
  std::function<void()> before_unlock;      // removes the holder record of a named lease
  std::function<void()> release;            // clears the in-process mark
  Lease next;                               // released after this one
  std::once_flag once;                      // the release runs once
  std::optional<errors::Error> err;         // written within `once`, read after it

  LeaseState() = default;
  LeaseState(const LeaseState&) = delete;
  LeaseState& operator=(const LeaseState&) = delete;
  // A lease dropped unreleased is released here, so that neither the
  // in-process mark nor the lock outlives every copy of it.
  ~LeaseState();

  void ReleaseOnce();

 private:
  void Run();
};

}  // namespace zevkomutation::detail
