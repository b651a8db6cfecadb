// Custody of a downloaded package until Windows Installer reads it.
//
// One exclusive install lock per state folder admits one transaction per
// product across all processes of the user. The package is downloaded into
// an owner-only file of the private transaction folder, checked to lie
// directly in it with a single link, made read-only, and then held: the file
// and every folder from the transaction folder up to the root stay open,
// and identity snapshots taken before and after the outside check must
// agree. Linux cannot forbid renaming, deleting or linking a held file or
// folder the way Windows share modes do: a held descriptor keeps nothing
// in place. What keeps the chain in place is that no other account can
// change it: every folder from the transaction folder up to the root must
// be owned by the user or root and writable by nobody else (a root-owned
// folder with the sticky bit passes), checked before anything is
// downloaded (checkFolderChain), when the package is held, and again by
// matches. Every later check detects what the user's own processes or root
// could still do: matches walks the held folders downwards and demands that
// each name still leads, without any link, to the same folder and finally
// to the held file, and readAll reads through the held descriptor. A
// process of the same user (or root) can still replace the file between
// the last check and the moment the installer opens it by name. Where the
// file system has no leases, a process that keeps the package open when
// it is made read-only goes unseen (logged once).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/files.h"
#include "seam/errors/errors.h"

namespace zevkoinstall {

inline constexpr std::string_view kInstallLockName = "install.lock";
// Locked length: both 32-bit halves all ones, as the lock is taken on
// Windows; on Linux a length of 0 covers the file to the end and beyond.
inline constexpr std::uint64_t lockAllBytes = 4294967295u;

namespace detail {

using Path = std::filesystem::path;

// The package held open together with every folder above it.
class HeldPackage {
 public:
  virtual ~HeldPackage() = default;
  // The path must still open the held file.
  virtual errors::Result<void> matches(const Path& path) = 0;
  // The bytes, read through the held handle (mapped, not copied).
  virtual errors::Result<platform::FileMapping> readAll() = 0;
  // Closes the file and the folders; a second call does nothing.
  virtual void release() = 0;
};

// Volume, file index, size and mode of the package.
struct FileState {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  std::int64_t size = 0;
  std::uint32_t mode = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};

// A new private file of the transaction folder, open for writing.
struct DownloadTemp {
  platform::UniqueFd fd;
  Path path;
};

// The folder test: owner and access list of a private folder; exact mode
// admits no entry for another account at all.
errors::Result<void> validatePrivateDirectory(const Path& dir, bool exact);

// Before anything is downloaded: every folder from the transaction folder
// up to the root is no link and passes platform::CheckChainFolder, else
// "zevkoinstall: unsafe package directory: %w" naming the folder and why.
errors::Result<void> checkFolderChain(const Path& transactionDir);

// Takes the install lock at lockPath; the function unlocks and closes it
// (call it once). Held elsewhere: "zevkoinstall: another Zevko installation
// is active: %w" wrapping platform::ErrLockHeld.
errors::Result<std::function<void()>> acquireLock(const Path& lockPath);

// ".Zevko-<32 hex>.msi" in dir, owner-only, new.
errors::Result<DownloadTemp> createDownloadTemp(const Path& dir);

errors::Result<void> validateDownloadedPackage(const Path& pkg, const Path& transactionDir);

// Makes the package readable only; fails while anyone else holds it open.
errors::Result<void> protectDownloadedPackage(const Path& pkg);

errors::Result<std::unique_ptr<HeldPackage>> guardPackage(const Path& pkg, const Path& transactionDir);

errors::Result<FileState> snapshot(const Path& pkg);

}  // namespace detail
}  // namespace zevkoinstall
