#include <sys/stat.h>

#include "platform/filelayer_linux.h"
#include "platform/files.h"
#include "platform/identity.h"

namespace platform {

namespace detail {

errors::Error Unsafe(const std::filesystem::path& folder, UnsafeFolder::Reason reason, std::string detail,
                     std::optional<errors::Error> cause) {
  std::vector<errors::Error> causes{ErrUnsafeFolder};
  if (cause) causes.push_back(*cause);
  return errors::Typed(UnsafeFolder{folder, reason},
                       errors::Sprintf("unsafe folder %q: %s", folder.string(), detail), std::move(causes));
}

}  // namespace detail

using detail::Unsafe;

namespace {

// Whether an account other than user (and root) may write info: its group
// or other bits, or an entry of its access ACL. A folder of the user's own
// that only the user's private group may write is written by the user
// alone, when private_group counts it so.
errors::Result<bool> WritableByOthers(int fd, const FileInfo& info, uid_t user, bool private_group) {
  auto entries = TRY(AccessEntries(fd));
  unsigned mask = 7;
  for (const AccessEntry& e : entries) {
    if (e.tag == AccessEntry::Tag::kMask) mask = e.perms;
  }
  auto othersInGroup = [&](gid_t gid) { return !(private_group && info.uid == user && IsPrivateGroupOf(gid, user)); };
  for (const AccessEntry& e : entries) {
    bool writes = false;
    switch (e.tag) {
      case AccessEntry::Tag::kOwner:
      case AccessEntry::Tag::kMask: break;
      case AccessEntry::Tag::kNamedUser: writes = e.id != user && e.id != 0 && (e.perms & mask & 2) != 0; break;
      case AccessEntry::Tag::kOwningGroup:
      case AccessEntry::Tag::kNamedGroup: writes = (e.perms & mask & 2) != 0 && othersInGroup(e.id); break;
      case AccessEntry::Tag::kOther: writes = (e.perms & 2) != 0; break;
    }
    if (writes) return true;
  }
  return false;
}

// Owned by root or user, and writable by no other account; a root-owned
// folder with the sticky bit passes whatever its write bits when
// sticky_passes.
errors::Result<void> CheckOwnedAndUnshared(int fd, const std::filesystem::path& shown, const FileInfo& info,
                                           uid_t user, bool private_group, bool sticky_passes = true) {
  if (info.uid != user && info.uid != 0) {
    return Unsafe(shown, UnsafeFolder::Reason::kOtherOwner,
                  errors::Sprintf("owned by another account (uid %d)", info.uid));
  }
  // Others may add names there but not move or remove root's or ours.
  if (sticky_passes && info.IsFolder() && info.uid == 0 && (info.mode & S_ISVTX) != 0) return errors::Ok();
  if (TRY(WritableByOthers(fd, info, user, private_group))) {
    return Unsafe(shown, UnsafeFolder::Reason::kOtherWriter, "writable by another account");
  }
  return errors::Ok();
}

}  // namespace

namespace detail {

// The kernel's protected-links rule, for the links the chain rule follows:
// in a folder that others may write (a sticky /tmp), a link is followed
// only when it is the user's, root's or the folder owner's; another
// account's link there would lead the user wherever that account chose.
errors::Result<void> CheckLinkInFolder(int dirfd, std::string_view name, const std::filesystem::path& shown,
                                       uid_t user) {
  const FileInfo folder = TRY(Stat(dirfd));
  const FileInfo link = TRY(StatAt(dirfd, name));
  if (link.uid == user || link.uid == 0 || link.uid == folder.uid) return errors::Ok();
  // A folder only its owner, root and the user may write holds no one
  // else's links but those root gave away.
  if (!TRY(WritableByOthers(dirfd, folder, user, true))) return errors::Ok();
  return Unsafe(shown, UnsafeFolder::Reason::kOtherOwner,
                errors::Sprintf("a link of another account (uid %d) in a folder others may write", link.uid));
}

errors::Result<void> CheckChainFolderOf(int fd, const std::filesystem::path& shown, uid_t user) {
  FileInfo info = TRY(Stat(fd));
  if (!info.IsFolder()) return Unsafe(shown, UnsafeFolder::Reason::kNotFolder, "not a folder");
  return CheckOwnedAndUnshared(fd, shown, info, user, true);
}

}  // namespace detail

using detail::CheckChainFolderOf;

errors::Result<void> CheckChainFolder(int fd, const std::filesystem::path& shown) {
  return CheckChainFolderOf(fd, shown, CurrentOwner());
}

errors::Result<void> CheckFolderToMakeIn(int fd, const std::filesystem::path& shown) {
  FileInfo info = TRY(Stat(fd));
  if (!info.IsFolder()) return Unsafe(shown, UnsafeFolder::Reason::kNotFolder, "not a folder");
  return CheckOwnedAndUnshared(fd, shown, info, CurrentOwner(), true, false);
}

errors::Result<void> CheckRootOnly(int fd, const std::filesystem::path& shown) {
  FileInfo info = TRY(Stat(fd));
  return CheckOwnedAndUnshared(fd, shown, info, 0, false);
}


}  // namespace platform
