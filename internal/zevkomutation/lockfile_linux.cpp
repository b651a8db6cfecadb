#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <re2/re2.h>

#include "platform/atomicwrite.h"
#include "platform/filelock.h"
#include "platform/files.h"
#include "platform/syserror.h"
#include "zevkomutation/busy.h"
#include "zevkomutation/lockfile.h"

namespace zevkomutation {

namespace {

// Windows' ERROR_LOCK_VIOLATION: the range is locked by another holder.
constexpr int kLockViolation = 33;

const RE2& HolderPattern() {
  static const RE2 pattern("^[a-z][a-z0-9-]{1,30}[a-z0-9]$");
  return pattern;
}

// The folder of the lock files, reached by the platform's rule for the
// folders above a named file: links there are followed, the chain checked.
std::filesystem::path FolderOf(const std::filesystem::path& lock_path) {
  std::filesystem::path folder = lock_path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

}  // namespace

LockOps LinuxLockOps() {
  // Offset 0 and length 0 lock from the start to the end of the file and
  // beyond: the file never holds data, so this is every byte it could have.
  return LockOps{
      .lock = [](int fd) { return platform::TryLockRange(fd, platform::LockMode::kExclusive, 0, 0); },
      .unlock = [](int fd) { return platform::UnlockRange(fd, 0, 0); },
      .close = [](int fd) -> errors::Result<void> {
        // Linux closes the descriptor even when close reports a failure;
        // EINTR must not be retried.
        if (::close(fd) != 0) return platform::MakeSysError("close", "", errno);
        return errors::Ok();
      },
      .held = [](int fd) { return platform::LockHeldElsewhere(fd, platform::LockMode::kExclusive, 0, 0); },
  };
}

namespace detail {

bool IsAppID(std::string_view text) { return RE2::FullMatch(text, HolderPattern()); }

std::string HolderRecordName(const std::filesystem::path& lock_path) {
  return lock_path.filename().string() + ".holder";
}

errors::Result<LockedFile> LockPath(const std::filesystem::path& path, const LockOps& ops) {
  if (path.empty()) return LockedFile{};
  LockedFile locked;
  locked.folder = std::move(TRY(platform::ResolveTrustedFolder(FolderOf(path), {}, 0700)).fd);
  locked.file = TRY(platform::OpenAt(locked.folder.get(), path.filename().string(), O_RDWR | O_CREAT, 0600));
  auto held = ops.lock(locked.file.get());
  if (!held) {
    (void)ops.close(locked.file.Release());
    if (platform::WindowsErrorCodeOf(held.error()) == kLockViolation) return ErrBusy;
    return held.error();
  }
  return locked;
}

errors::Result<bool> LockHeldElsewhere(const std::filesystem::path& path, const LockOps& ops) {
  if (path.empty()) return false;
  auto folder = platform::ResolveTrustedFolder(FolderOf(path));
  // No folder: nobody ever locked it.
  if (!folder && errors::Is(folder.error(), platform::ErrNotExist)) return false;
  if (!folder) return folder.error();
  auto fd = platform::OpenAt(folder->fd.get(), path.filename().string(), O_RDONLY);
  if (!fd) {
    // No lock file: nobody ever locked it.
    if (errors::Is(fd.error(), platform::ErrNotExist)) return false;
    return fd.error();
  }
  if (!ops.held) return false;
  return ops.held(fd->get());
}

errors::Result<void> WriteHolderRecord(int folder, std::string_view name, std::string_view holder) {
  platform::AtomicWriteOptions options;
  options.mode = 0600;
  // Appended piece by piece: g++ 12 at -O2 takes the one-line
  // concatenation for an overlapping copy (-Wrestrict).
  options.temp_prefix = ".";
  options.temp_prefix.append(name).append(".");
  return platform::WriteFileAtomicAt(folder, name, holder, options);
}

errors::Result<void> RemoveHolderRecord(int folder, std::string_view name) {
  std::string n(name);
  if (::unlinkat(folder, n.c_str(), 0) != 0) return platform::MakeSysError("unlinkat", n, errno);
  return errors::Ok();
}

std::string ReadHolderRecord(const std::filesystem::path& lock_path) {
  auto folder = platform::ResolveTrustedFolder(FolderOf(lock_path));
  if (!folder) return "";
  auto fd = platform::OpenAt(folder->fd.get(), HolderRecordName(lock_path), O_RDONLY);
  if (!fd) return "";
  auto bytes = platform::ReadAll(fd->get(), kMaxHolderBytes);
  if (!bytes || !IsAppID(*bytes)) return "";
  return *bytes;
}

}  // namespace detail

}  // namespace zevkomutation
