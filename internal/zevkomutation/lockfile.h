// Internal: the files of the change lock, on the host's file system.
//
// The folder of the lock files is reached by the platform's rule for the
// folders above a named file (links there followed, the resolved chain
// checked, platform::ResolveTrustedFolder); each file is opened in its
// held folder with O_NOFOLLOW | O_CLOEXEC, so a lock file, a holder record
// or a child process never gets a descriptor it should not.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "seam/errors/errors.h"
#include "zevkomutation/lockops.h"

namespace zevkomutation::detail {

// The largest holder record that is believed.
inline constexpr std::size_t kMaxHolderBytes = 64;

// A locked lock file and its folder, held open.
struct LockedFile {
  platform::UniqueFd folder;
  platform::UniqueFd file;
};

// The lock primitive: creates the folder of path with its missing parents
// (0700), opens or creates the file (0600, read and write) and locks it
// without waiting. A lock held elsewhere gives ErrBusy itself; any other
// failure is returned unchanged. Nothing stays open on failure. An empty
// path gives an empty LockedFile at once.
errors::Result<LockedFile> LockPath(const std::filesystem::path& path, const LockOps& ops);

// Whether the lock file at path is locked through another open of it; a
// missing file is not locked. Opens the file for reading only and takes
// nothing, so asking never makes a contender busy.
errors::Result<bool> LockHeldElsewhere(const std::filesystem::path& path, const LockOps& ops);

// "<lock file name>.holder", the name of the holder record in the folder.
std::string HolderRecordName(const std::filesystem::path& lock_path);

// Replaces the holder record in the held folder by the bare bytes of holder
// (0600), atomically, so that a reader sees the old record or the new one.
errors::Result<void> WriteHolderRecord(int folder, std::string_view name, std::string_view holder);
// Removes the holder record from the held folder.
errors::Result<void> RemoveHolderRecord(int folder, std::string_view name);

// The holder named by the record beside lock_path, or empty when there is
// no record, it cannot be read, it is longer than kMaxHolderBytes or it is
// not an app id.
std::string ReadHolderRecord(const std::filesystem::path& lock_path);

// Whether text is an app id: "^[a-z][a-z0-9-]{1,30}[a-z0-9]$".
bool IsAppID(std::string_view text);

}  // namespace zevkomutation::detail
