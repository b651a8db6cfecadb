/*
 * Takes and releases the machine-wide replacement lock. Both ways of acquiring it open the file
 * relative to a folder descriptor and then meet in one helper, which checks the opened file before
 * locking it. They differ in what absence means: one creates the folder and the file, the other
 * reports that there is no lock to take. The descriptor then belongs to the returned object, and
 * the lock lasts as long as it is held.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/filelock.h"
#include "platform/files.h"
#include "platform/machinestate.h"
#include "platformsteps/replacement_lock.h"

namespace platformsteps {

namespace {

constexpr std::string_view kFacility = "updater";
constexpr std::string_view kLockName = "replacement.lock";

errors::Result<ReplacementLock> lockOpened(platform::UniqueFd file, const std::filesystem::path& folderPath) {
  struct stat st {};
  // The descriptor is examined, not the path, so the file checked is the file locked.
  if (::fstat(file.get(), &st) != 0) {
    return platform::MakeSysError("stat", (folderPath / kLockName).string(), errno);
  }
  // A file that another account could make or change would let it hold
  // every updater off, or take the lock's place.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return errors::Errorf("quorvantide-updater: replacement lock %s is not the updater's own",
                          folderPath / kLockName);
  }
  // Close unlocks with the same two zeros; the two calls must go on naming the same range.
  if (auto locked = platform::TryLockRange(file.get(), platform::LockMode::kExclusive, 0, 0); !locked) {
    // A lock held elsewhere gets its own error, so a caller can tell a busy updater from a failed
    // lock call.
    if (errors::Is(locked.error(), platform::ErrLockHeld)) return ErrReplacementActive;
    return locked.error();
  }
  return ReplacementLock(std::move(file));
}

}  // namespace

errors::Result<ReplacementLock> AcquireReplacementLock() {
  auto folderPath = TRY(platform::MachineStateFolder(kFacility));
  platform::UniqueFd folder = TRY(platform::MakeFoldersNoFollow(folderPath, 0755));
  // The mode applies to a newly created file only; an existing one keeps its own and is judged in
  // lockOpened.
  platform::UniqueFd file = TRY(platform::OpenAt(folder.get(), kLockName, O_RDWR | O_CREAT, 0600));
  return lockOpened(std::move(file), folderPath);
}

errors::Result<std::optional<ReplacementLock>> AcquireExistingReplacementLock() {
  auto folderPath = TRY(platform::MachineStateFolder(kFacility));
  auto folder = platform::OpenFolderNoFollow(folderPath);
  // Absence alone gives nullopt; other failures, such as a denied open, are returned as errors.
  if (!folder && errors::Is(folder.error(), platform::ErrNotExist)) return std::nullopt;
  if (!folder) return folder.error();
  auto file = platform::OpenAt(folder->get(), kLockName, O_RDWR);
  if (!file && errors::Is(file.error(), platform::ErrNotExist)) return std::nullopt;
  if (!file) return file.error();
  return lockOpened(std::move(*file), folderPath);
}

errors::Result<void> ReplacementLock::Close() {
  if (!file_) return errors::Ok();
  auto unlocked = platform::UnlockRange(file_.get(), 0, 0);
  // The file is closed even when unlocking failed, and both errors are then reported together.
  int closed = file_.Close();
  std::optional<errors::Error> closeError;
  if (closed != 0) closeError = platform::MakeSysError("close", "replacement lock", closed);
  auto joined = errors::Join({unlocked ? std::nullopt : std::optional<errors::Error>(unlocked.error()), closeError});
  if (joined) return *joined;
  return errors::Ok();
}

}  // namespace platformsteps
