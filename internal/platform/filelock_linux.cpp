/*
 * Takes, releases and tests byte-range locks with fcntl's open-file-description commands. Taking
 * and releasing share SetLock and differ only in command and lock type, while the test makes its
 * own call because its answer comes back in the struct.
 */
#include <fcntl.h>

#include <cerrno>

#include "platform/filelock.h"

namespace platform {

namespace {

errors::Result<void> SetLock(int fd, int cmd, short type, std::int64_t offset, std::int64_t length) {
  struct flock fl{};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = length;
  fl.l_pid = 0;  // required for open-file-description locks
  for (;;) {
    if (::fcntl(fd, cmd, &fl) == 0) return errors::Ok();
    // A signal can interrupt the waiting command; the request is then made again unchanged.
    if (errno == EINTR) continue;
    return MakeSysError(type == F_UNLCK ? "unlock" : "lock", "", errno, Call::kLock);
  }
}

short TypeOf(LockMode mode) { return mode == LockMode::kExclusive ? F_WRLCK : F_RDLCK; }

}  // namespace

errors::Result<void> TryLockRange(int fd, LockMode mode, std::int64_t offset, std::int64_t length) {
  return SetLock(fd, F_OFD_SETLK, TypeOf(mode), offset, length);
}

errors::Result<void> LockRange(int fd, LockMode mode, std::int64_t offset, std::int64_t length) {
  return SetLock(fd, F_OFD_SETLKW, TypeOf(mode), offset, length);
}

errors::Result<void> UnlockRange(int fd, std::int64_t offset, std::int64_t length) {
  return SetLock(fd, F_OFD_SETLK, F_UNLCK, offset, length);
}

errors::Result<bool> LockHeldElsewhere(int fd, LockMode mode, std::int64_t offset, std::int64_t length) {
  struct flock fl{};
  fl.l_type = TypeOf(mode);
  fl.l_whence = SEEK_SET;
  fl.l_start = offset;
  fl.l_len = length;
  fl.l_pid = 0;  // required for open-file-description locks
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return MakeSysError("lock test", "", errno, Call::kLock);
  // The kernel overwrites fl with a conflicting lock, or sets only its type to F_UNLCK when the
  // requested lock could be placed.
  return fl.l_type != F_UNLCK;
}

}  // namespace platform
