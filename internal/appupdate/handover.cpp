/*
 * Marks a transaction's folder as being handed over, by an exclusive lock that lasts as long as
 * the process, and lets another instance ask whether such a lock is held. Taking it opens the lock
 * file, identifies it by device and inode, and parks the descriptor in a process-wide list under a
 * mutex; a repeated call for the same file finds the entry and succeeds at once. The query answers
 * false when the folder or lock file cannot be opened or the lock cannot be examined.
 */
#include "appupdate/handover.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/fd.h"
#include "platform/filelock.h"
#include "platform/files.h"
#include "platform/syserror.h"

namespace appupdate {

namespace {

struct HeldLock {
  dev_t device;
  ino_t inode;  // of the lock file
  platform::UniqueFd fd;
};

// The locks this process holds; never closed before the process ends.
std::mutex heldMu;
// Allocated once and never deleted, so no destructor at exit closes the descriptors and drops the
// locks early.
std::vector<HeldLock>& Held() {
  static auto* held = new std::vector<HeldLock>();
  return *held;
}

}  // namespace

errors::Result<void> holdHandOver(const std::filesystem::path& folder) {
  auto held = TRY(platform::OpenFolderNoFollow(folder));
  auto lock = TRY(platform::OpenAt(held.get(), handOverLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat st{};
  if (::fstat(lock.get(), &st) != 0) return platform::MakeSysError("fstat", handOverLockName, errno);
  std::lock_guard guard(heldMu);
  for (const auto& h : Held()) {
    if (h.device == st.st_dev && h.inode == st.st_ino) return errors::Ok();  // this process holds it already
  }
  // The search above must come first: these locks belong to the open file, so a second open in
  // this process would conflict with the first.
  TRY(platform::TryLockRange(lock.get(), platform::LockMode::kExclusive, 0, 0));
  Held().push_back({st.st_dev, st.st_ino, std::move(lock)});
  return errors::Ok();
}

bool handOverRunningElsewhere(const std::filesystem::path& folder) {
  auto held = platform::OpenFolderNoFollow(folder);
  if (!held) return false;
  auto lock = platform::OpenAt(held->get(), handOverLockName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  if (!lock) return false;
  auto running = platform::LockHeldElsewhere(lock->get(), platform::LockMode::kShared, 0, 0);
  return running && *running;
}

}  // namespace appupdate
