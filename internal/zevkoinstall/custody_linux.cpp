/*
 * Keeps a downloaded package in the user's own hands from its creation to the last comparison. The
 * steps build on each other: createDownloadTemp makes the file, validateDownloadedPackage checks
 * it while it is still writable, protectDownloadedPackage makes it read-only, and only then can
 * guardPackage and snapshot accept it. The guard remembers the identity of the file and of each
 * folder above it, and later compares these with what the names lead to. Functions that judge
 * ownership ask for the current principal on each call instead of sharing one.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "logging/logging.h"
#include "pathclean/pathclean.h"
#include "platform/filelock.h"
#include "platform/files.h"
#include "platform/privatefile.h"
#include "platform/syserror.h"
#include "seam/crypto/encoding.h"
#include "zevkoinstall/custody.h"
#include "zevkoinstall/security.h"

namespace zevkoinstall::detail {

namespace {

constexpr int kTempAttempts = 100;

errors::Error lockNotPrivate() { return errors::New("zevkoinstall: install lock is not a private owned regular file"); }

// The count must be exactly 1. With 2 the same bytes can be reached under another name; 0, as for
// an open file whose name was removed, fails as well.
bool isPlainFile(const windowsFileInfo& info) { return !info.directory && !info.reparsePoint && info.links == 1; }

// Callers must look at ec before they use the result: std::filesystem::absolute reports its
// failure there instead of throwing.
Path absoluteClean(const Path& path, std::error_code& ec) {
  Path abs = std::filesystem::absolute(path, ec);
  return Path(pathclean::Clean(abs.native()));
}

// Whether another open file description refers to the file: a write lease
// is granted only to the one open of a file.
errors::Result<void> requireNoOtherOpen(int fd, const Path& path) {
  // On success the lease stays on fd, and the caller has to give it back. A reader elsewhere is
  // enough to prevent it, since a write lease tolerates no other open of the file.
  if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) return errors::Ok();
  int err = errno;
  if (err == EAGAIN || err == EBUSY) {
    // ERROR_SHARING_VIOLATION (32), as the exclusive open fails on Windows.
    return platform::MakeSysError("open", path.native(), ETXTBSY);
  }
  // A file system without leases cannot tell; the snapshots and the second
  // authentication through the held descriptor still see any change. That
  // this check is void here is said once in the log.
  if (err == EINVAL || err == ENOTSUP || err == ENOSYS) {
    // One flag serves the whole process, so the message names only the first folder met, even if a
    // later package lies on another file system.
    static std::once_flag told;
    std::call_once(told, [&] {
      logging::Printf("quorvantide: zevkoinstall: file leases are not supported for %s (%s): a process that "
                      "keeps a downloaded package open is not detected when the package is made read-only",
                      path.parent_path().native(), std::strerror(err));
    });
    return errors::Ok();
  }
  // Other failures, such as EACCES for a file of another owner, refuse the package; they do not
  // pass for a file system without leases.
  return platform::MakeSysError("fcntl", path.native(), err);
}

// The four vectors run in step: index i means the same folder in each. For "/home/u/txn" names_
// holds "txn", "u", "home" and an empty name for the root. The object is of use only after hold
// has succeeded; after a failure it can only be released.
class linuxPackageGuard final : public HeldPackage {
 public:
  ~linuxPackageGuard() override { release(); }

  errors::Result<void> matches(const Path& path) override {
    // file_ is tested first, so a guard that was released or never filled answers with an error.
    if (!file_ || !chainIntact() || path.filename() != name_) return noLongerNamed();
    // Unchanged names do not settle it, as the permissions of a folder may have changed since
    // hold. This error goes to the caller as it is, because it names the folder and the reason.
    TRY(chainTrusted());
    // A second name for the held file would reach the same bytes by
    // another road.
    auto held = platform::Stat(file_.get());
    if (!held || held->links != 1) return noLongerNamed();
    // Here the whole path is opened anew, whereas chainIntact starts from the held descriptors.
    // O_PATH suffices, since only the identity is wanted and no byte is read.
    auto opened = openWindowsPath(path, O_PATH);
    if (!opened) return noLongerNamed();
    auto info = platform::Stat(opened->get());
    if (!info || !(info->id == identity_)) return noLongerNamed();
    return errors::Ok();
  }

  // Mapped rather than copied: a copy of a large package costs a fresh
  // allocation as large as the package for the same bytes.
  errors::Result<platform::FileMapping> readAll() override {
    // The first size sets the length of the mapping and the second reading must equal it: a file
    // that grows from 18 to 19 bytes in between ends in the changed() error.
    auto before = readWindowsFileInfo(file_.get());
    if (!before) return errors::Errorf("zevkoinstall: inspect held package: %w", before.error());
    // A negative size would turn into an enormous length in the cast to std::size_t.
    if (before->size < 0) return changed();
    auto bytes = platform::MapFile(file_.get(), static_cast<std::size_t>(before->size));
    if (!bytes) return errors::Errorf("zevkoinstall: read held package: %w", bytes.error());
    auto after = readWindowsFileInfo(file_.get());
    if (!after || after->size != before->size) return changed();
    return bytes;
  }

  // Everything is emptied together because the other methods index the vectors in step. The
  // folders are popped one by one since clear() promises no order of destruction.
  void release() override {
    file_.Reset();
    while (!dirs_.empty()) dirs_.pop_back();  // the root first, the transaction folder last
    names_.clear();
    dirIds_.clear();
    paths_.clear();
  }

  // Holds the folders from dir up to the root, then the file.
  errors::Result<void> hold(const Path& pkg, const Path& dir, const ProgressPrincipal& principal) {
    // Climbs by parent_path, which needs an absolute path; guardPackage has checked that before
    // the call. A descriptor is stored before its folder is judged, so after a failure dirs_ may
    // be one longer than the other vectors, and the caller must release the guard.
    Path current = dir;
    for (;;) {
      // Folders above need no more than to be passed through (a home
      // folder may be 0711); the transaction folder's access list is read.
      auto opened = openWindowsPath(current, current == dir ? O_RDONLY : O_PATH);
      if (!opened) return errors::Errorf("zevkoinstall: hold package directory: %w", opened.error());
      dirs_.push_back(std::move(*opened));
      auto info = platform::Stat(dirs_.back().get());
      // A symbolic link is opened as itself and so is no folder. The message gives current rather
      // than dir, so it points at the very folder that failed.
      if (!info || !info->IsFolder()) {
        return errors::Errorf("zevkoinstall: package directory %q is a link or not a directory", current.native());
      }
      dirIds_.push_back(info->id);
      names_.push_back(current.filename().native());
      paths_.push_back(current);
      TRY(trusted(dirs_.back().get(), current));
      if (current == dir) {
        // This is asked of the transaction folder alone; for those above it is enough that no
        // other account can change them. A failed inspection and a negative answer end in the same
        // message.
        auto trusted = isTrustedDirectory(dirs_.back().get(), principal, true);
        if (!trusted || !*trusted) return errors::New("zevkoinstall: transaction directory is not private");
      }
      // The parent of "/" is "/" itself, which ends the climb after the root has been recorded.
      Path parent = current.parent_path();
      if (parent == current) break;
      current = parent;
    }
    // The folders were opened one path at a time; each must be the child of
    // the next by name, or a folder was moved meanwhile.
    if (!chainIntact()) {
      return errors::Errorf("zevkoinstall: package directory %q is a link or not a directory", dir.native());
    }
    auto opened = openWindowsPath(pkg, O_RDONLY);
    if (!opened) return errors::Errorf("zevkoinstall: hold verified package: %w", opened.error());
    file_ = std::move(*opened);
    name_ = pkg.filename().native();
    auto info = readWindowsFileInfo(file_.get());
    if (!info || !isPlainFile(*info)) return errors::New("zevkoinstall: held package identity is unsafe");
    identity_ = {static_cast<dev_t>(info->volume), static_cast<ino_t>(info->index)};
    auto readOnly = isPrivateOwnedFile(file_.get(), principal, true);
    if (!readOnly || !*readOnly) return errors::New("zevkoinstall: held package is not private and read-only");
    // With file_ set, chainIntact also compares the package's entry in the transaction folder with
    // identity_. That ties the file, which was opened by its path, to the folder held since
    // before.
    if (!chainIntact()) return errors::New("zevkoinstall: held package identity is unsafe");
    return errors::Ok();
  }

 private:
  static errors::Error noLongerNamed() {
    return errors::New("zevkoinstall: package path no longer names the verified package");
  }
  static errors::Error changed() { return errors::New("zevkoinstall: held package changed while reading"); }

  // Another account that may write a folder of the chain could move the
  // folders below it aside and build the path anew with its own package;
  // a held descriptor does not stop a rename here.
  static errors::Result<void> trusted(int fd, const Path& path) {
    if (auto ok = platform::CheckChainFolder(fd, path); !ok) {
      return errors::Errorf("zevkoinstall: unsafe package directory: %w", ok.error());
    }
    return errors::Ok();
  }
  errors::Result<void> chainTrusted() const {
    for (std::size_t i = 0; i < dirs_.size(); ++i) TRY(trusted(dirs_[i].get(), paths_[i]));
    return errors::Ok();
  }

  // From the root down, every held folder still holds the next one under
  // its name, none of them a link, and the transaction folder still holds
  // the package (once it is held).
  bool chainIntact() const {
    // The test lowers i after comparing it, so with three folders the body runs for i = 2 and i =
    // 1: the root is asked for names_[1], then that folder for names_[0]. Each name is looked up
    // from a held descriptor, not along the path.
    for (std::size_t i = dirs_.size(); i-- > 1;) {
      auto named = platform::StatAt(dirs_[i].get(), names_[i - 1]);
      if (!named || !named->IsFolder() || !(named->id == dirIds_[i - 1])) return false;
    }
    // hold makes its first call before the package is open, when there is no entry to compare yet.
    if (!file_) return true;
    auto named = platform::StatAt(dirs_.front().get(), name_);
    return named && named->IsRegular() && named->id == identity_;
  }

  platform::UniqueFd file_;
  std::string name_;
  platform::FileIdentity identity_;
  std::vector<platform::UniqueFd> dirs_;  // the transaction folder first, the root last
  std::vector<platform::FileIdentity> dirIds_;
  std::vector<std::string> names_;
  std::vector<Path> paths_;
};

}  // namespace

errors::Result<void> checkFolderChain(const Path& transactionDir) {
  auto resolved = platform::ResolveTrustedFolder(transactionDir);
  if (!resolved) {
    if (errors::Is(resolved.error(), platform::ErrUnsafeFolder)) {
      return errors::Errorf("zevkoinstall: unsafe package directory: %w", resolved.error());
    }
    return errors::Errorf("zevkoinstall: hold package directory: %w", resolved.error());
  }
  // A link is not reported as an error but shows as a resolved path that differs from the given
  // one: with "/base" linked to "/real", "/base/txn" resolves to "/real/txn".
  if (resolved->path != transactionDir) {
    return errors::Errorf("zevkoinstall: package directory %q is a link or not a directory", transactionDir.native());
  }
  return errors::Ok();
}

// The folder is judged before the file is opened, and the file before it is locked. As the open
// also accepts a lock file that is already there, its type, link count and access must be checked
// through the descriptor each time.
errors::Result<std::function<void()>> acquireLock(const Path& lockPath) {
  if (!isAbsoluteAndClean(lockPath)) return errors::New("zevkoinstall: lock path is not absolute and clean");
  if (auto dir = validatePrivateDirectory(lockPath.parent_path(), false); !dir) {
    return errors::Errorf("zevkoinstall: lock directory: %w", dir.error());
  }
  auto principal = currentProgressPrincipalLocked();
  if (!principal) return errors::Errorf("zevkoinstall: resolve install lock owner: %w", principal.error());
  auto opened =
      createSecuredFile(lockPath, platform::OwnerOnlyDescriptor(principal->sid), O_RDWR, Creation::kOpenAlways);
  if (!opened) return errors::Errorf("zevkoinstall: open install lock: %w", opened.error());
  // std::function needs a target that can be copied, which a descriptor with a single owner is
  // not. All copies of the unlock function share this one, and a call after the first finds it
  // reset and does nothing.
  auto file = std::make_shared<platform::UniqueFd>(std::move(*opened));
  auto info = readWindowsFileInfo(file->get());
  if (!info || !isPlainFile(*info)) return lockNotPrivate();
  auto owned = isPrivateOwnedFile(file->get(), *principal, false);
  if (!owned) return errors::Errorf("zevkoinstall: inspect install lock security: %w", owned.error());
  if (!*owned) return lockNotPrivate();
  if (auto locked = platform::TryLockRange(file->get(), platform::LockMode::kExclusive, 0, 0); !locked) {
    if (errors::Is(locked.error(), platform::ErrLockHeld)) {
      return errors::Errorf("zevkoinstall: another Zevko installation is active: %w", locked.error());
    }
    return errors::Errorf("zevkoinstall: lock install state: %w", locked.error());
  }
  return std::function<void()>([file] {
    if (!file->valid()) return;
    (void)platform::UnlockRange(file->get(), 0, 0);
    file->Reset();
  });
}

errors::Result<DownloadTemp> createDownloadTemp(const Path& dir) {
  ProgressPrincipal principal = TRY(currentProgressPrincipalLocked());
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string random = TRY(securityPlatform().random16());
    Path candidate = dir / (".Zevko-" + seam::crypto::EncodeHex(random) + ".msi");
    auto created =
        createSecuredFile(candidate, platform::OwnerOnlyDescriptor(principal.sid), O_RDWR, Creation::kCreateNew);
    // The descriptor is handed over open. The caller must close it before
    // protectDownloadedPackage, whose lease is refused while it exists.
    if (created) return DownloadTemp{std::move(*created), candidate};
    auto code = platform::WindowsErrorCodeOf(created.error());
    // These two codes lead to a fresh random name, up to kTempAttempts times; any other failure is
    // returned at once, since a new name would not cure it.
    if (code == 80 || code == 183) continue;
    return created.error();
  }
  return errors::New("zevkoinstall: create unique download temp file");
}

errors::Result<void> validateDownloadedPackage(const Path& pkg, const Path& transactionDir) {
  std::error_code ec;
  Path absPkg = absoluteClean(pkg, ec);
  if (ec) return errors::Errorf("zevkoinstall: package path: %w", errors::New(ec.message()));
  Path absDir = absoluteClean(transactionDir, ec);
  if (ec) return errors::Errorf("zevkoinstall: transaction path: %w", errors::New(ec.message()));
  // The cleaned forms are compared first, so "txn/../a.msi" is reported as outside the folder.
  if (absPkg.parent_path().native() != absDir.native()) {
    return errors::New("zevkoinstall: downloaded package is outside the transaction directory");
  }
  // "txn/./a.msi" has the right parent once cleaned but is refused here, because its text differs
  // from the cleaned form.
  if (pkg.native() != absPkg.native() || transactionDir.native() != absDir.native()) {
    return errors::New("zevkoinstall: downloaded package path is not absolute and clean");
  }
  auto principal = currentProgressPrincipalLocked();
  if (!principal) return errors::Errorf("zevkoinstall: resolve package owner: %w", principal.error());
  auto file = openWindowsPath(pkg, O_RDONLY);
  if (!file) return errors::Errorf("zevkoinstall: inspect downloaded package: %w", file.error());
  auto info = readWindowsFileInfo(file->get());
  if (!info) return errors::Errorf("zevkoinstall: inspect downloaded package: %w", info.error());
  if (!isPlainFile(*info)) return errors::New("zevkoinstall: downloaded package ownership or link count is unsafe");
  // The last argument is false because the package is still writable by its owner at this stage;
  // hold and snapshot pass true once it has been protected.
  auto owned = isPrivateOwnedFile(file->get(), *principal, false);
  if (!owned) return errors::Errorf("zevkoinstall: inspect downloaded package security: %w", owned.error());
  if (!*owned) return errors::New("zevkoinstall: downloaded package ownership or access is unsafe");
  return errors::Ok();
}

errors::Result<void> protectDownloadedPackage(const Path& pkg) {
  ProgressPrincipal principal = TRY(currentProgressPrincipalLocked());
  platform::UniqueFd file = TRY(platform::OpenNoFollow(pkg, O_RDONLY));
  // The lease is kept until the access list has been changed, so an open that comes in between
  // must first break it. It is given back whether the change succeeded or not.
  TRY(requireNoOtherOpen(file.get(), pkg));
  auto protectedFile = setProtectedDACL(file.get(), installerStagingPackageSDDL(principal.sid));
  (void)::fcntl(file.get(), F_SETLEASE, F_UNLCK);
  return protectedFile;
}

errors::Result<std::unique_ptr<HeldPackage>> guardPackage(const Path& pkg, const Path& transactionDir) {
  if (!isAbsoluteAndClean(pkg) || pkg.parent_path() != transactionDir) {
    return errors::New("zevkoinstall: guarded package is outside the transaction directory");
  }
  auto principal = currentProgressPrincipalLocked();
  if (!principal) return errors::Errorf("zevkoinstall: resolve package owner: %w", principal.error());
  auto guard = std::make_unique<linuxPackageGuard>();
  if (auto held = guard->hold(pkg, transactionDir, *principal); !held) {
    guard->release();
    return held.error();
  }
  return std::unique_ptr<HeldPackage>(std::move(guard));
}

// Opens the package by name each time, so two equal results mean that the name led to the same
// file with the same size and mode. A package that is no longer read-only gives an error instead
// of a state; the bytes are not looked at.
errors::Result<FileState> snapshot(const Path& pkg) {
  auto principal = currentProgressPrincipalLocked();
  if (!principal) return errors::Errorf("zevkoinstall: resolve package owner: %w", principal.error());
  auto file = openWindowsPath(pkg, O_RDONLY);
  if (!file) return errors::Errorf("zevkoinstall: inspect package identity: %w", file.error());
  auto info = readWindowsFileInfo(file->get());
  if (!info || !isPlainFile(*info)) return errors::New("zevkoinstall: package identity is unsafe");
  auto readOnly = isPrivateOwnedFile(file->get(), *principal, true);
  if (!readOnly) return errors::Errorf("zevkoinstall: inspect package identity security: %w", readOnly.error());
  if (!*readOnly) return errors::New("zevkoinstall: package identity is unsafe");
  return FileState{info->volume, info->index, info->size, static_cast<std::uint32_t>(info->permissions)};
}

}  // namespace zevkoinstall::detail
