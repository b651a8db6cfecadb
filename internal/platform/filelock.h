// Byte-range locks on open file descriptions (F_OFD_SETLK).
//
// A lock belongs to the open file description, not to the process: it is
// held until that description is closed or unlocked, conflicts with locks
// taken through any other open of the same file (also in the same process
// and thread), and is not dropped when an unrelated descriptor of the file
// closes, unlike classic POSIX record locks. A lock held by someone else is
// ErrLockHeld (Windows code 33), distinct from any other failure. A shared
// lock needs a descriptor open for reading, an exclusive one for writing.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/fd.h"
#include "platform/syserror.h"

namespace platform {

enum class LockMode { kShared, kExclusive };

// Takes the lock or fails at once: ErrLockHeld when another holder has a
// conflicting lock. A length of 0 means to the end of the file and beyond.
errors::Result<void> TryLockRange(int fd, LockMode mode, std::int64_t offset, std::int64_t length);
// Waits until the lock is free (F_OFD_SETLKW); EINTR is retried.
errors::Result<void> LockRange(int fd, LockMode mode, std::int64_t offset, std::int64_t length);
errors::Result<void> UnlockRange(int fd, std::int64_t offset, std::int64_t length);
// Whether a lock that would conflict with mode is held on the range through
// another open file description (F_OFD_GETLK), in this process or another.
// Nothing is locked; the answer may change as soon as it is given.
errors::Result<bool> LockHeldElsewhere(int fd, LockMode mode, std::int64_t offset, std::int64_t length);

}  // namespace platform
