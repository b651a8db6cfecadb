// One updater at a time on the machine: an exclusive lock on the open file
// description of a root-owned file of the machine state
// (<ProgramData>/quorvantide-machine/updater/replacement.lock). A second
// updater, of any user, fails at once with ErrReplacementActive; there is
// no waiting. The lock ends with the holder's descriptor, so an updater
// that is killed leaves it free.
#pragma once

#include <optional>

#include "platform/fd.h"
#include "seam/errors/errors.h"

namespace platformsteps {

inline const errors::Error ErrReplacementActive = errors::New("quorvantide-updater: another replacement is active");

class ReplacementLock {
 public:
  explicit ReplacementLock(platform::UniqueFd file) : file_(std::move(file)) {}
  // Releases the lock and closes the file; the flow ignores the result.
  errors::Result<void> Close();

 private:
  platform::UniqueFd file_;
};

// The file must be a regular file of the updater's own account (root)
// without group or other write access; a file that is not, or a link in
// its place, fails without locking.
errors::Result<ReplacementLock> AcquireReplacementLock();

// The same lock, taken only when its file exists already (an updater ran on
// this machine before); nullopt, with nothing created, when it does not.
errors::Result<std::optional<ReplacementLock>> AcquireExistingReplacementLock();

}  // namespace platformsteps
