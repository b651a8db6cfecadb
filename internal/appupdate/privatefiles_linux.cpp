/*
 * Makes, opens and checks private folders and files by descriptor, so that the object tested is
 * the object used. A path is made absolute, its folders are opened from the root down and judged,
 * and the last name is created or opened relative to the deepest held folder. Owner and access
 * list come through the replaceable private-file table and go to privateSecurityOK. Functions that
 * take a dirfd leave the holding of that folder to the caller, and a new file that fails its
 * checks is removed before the error returns.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "appupdate/privatefiles.h"
#include "appupdate/privatesecurity.h"
#include "platform/atomicwrite.h"
#include "platform/files.h"
#include "platform/identity.h"
#include "platform/syserror.h"

namespace appupdate {

namespace fs = std::filesystem;

namespace {

// What the private descriptors become at creation: the effective user owns
// what it creates, and nobody else gets any bit.
constexpr mode_t privateFolderMode = 0700;
constexpr mode_t privateFileMode = 0600;

// A path as Windows' full-path form gives it: absolute and clean.
errors::Result<fs::path> absoluteClean(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return platform::MakeSysError("getcwd", path.string(), ec.value());
  // Dots are folded by text alone, without asking the file system: "a/link/../b" becomes "a/b"
  // wherever link points.
  return abs.lexically_normal();
}

bool networkRoot(const fs::path& path) {
  const std::string& text = path.native();
  // Exactly two leading slashes count: "//server/x" and "//" do, "///x" does not.
  return text.size() >= 2 && text[0] == '/' && text[1] == '/' && (text.size() == 2 || text[2] != '/');
}

// Removes a file created here while it is still open, only if the name
// still is that file.
void removeCreated(int dirfd, std::string_view name, int fd) {
  // Without an identity to compare, the name is unlinked as it stands. Errors are dropped, so the
  // caller reports why the file was refused.
  auto info = platform::Stat(fd);
  if (info) {
    (void)platform::RemoveAtIfSame(dirfd, name, info->id);
  } else {
    (void)::unlinkat(dirfd, std::string(name).c_str(), 0);
  }
}

errors::Result<bool> securityPrivate(int fd) {
  const platform::PrivateFileCalls table = platform::CurrentPrivateFileCalls();
  platform::FileSecurity security = TRY(table.security(fd, platform::AccessListForm::kGranted));
  sidSet owners = TRY(trustedPrivateOwners());
  return privateSecurityOK(security, owners);
}

// A folder above a private one: the platform's rule for the folders above
// a file (root's or the user's, writable by no other account); one of the
// transaction owner's, which the elevated updater reads, by its mode bits
// (its own group only where that is the owner's private group).
errors::Result<void> chainFolderOK(int fd, const fs::path& shown, const sidSet& owners) {
  auto info = TRY(platform::Stat(fd));
  // Only a trusted owner other than root and the effective user gets past this test. The rest,
  // unknown owners included, fall under the platform's rule.
  if (info.uid == 0 || info.uid == ::geteuid() || !sidIn(owners, platform::UserSID(info.uid))) {
    return platform::CheckChainFolder(fd, shown);
  }
  const bool groupWrites = (info.mode & S_IWGRP) != 0 && !platform::IsPrivateGroupOf(info.gid, info.uid);
  if (groupWrites || (info.mode & S_IWOTH) != 0) {
    return errors::Errorf("%w %q: writable by another account", platform::ErrUnsafeFolder, shown.string());
  }
  return errors::Ok();
}

// The parent of a path to a file, held; gives the base name too.
struct heldParent {
  heldFolders folders;
  fs::path path;  // absolute and clean
  std::string name;
};

errors::Result<heldParent> holdParentOf(const fs::path& path) {
  // Tested before the path is cleaned, which would fold the two slashes into one.
  if (networkRoot(path)) return errLocalVolume;
  fs::path abs = TRY(absoluteClean(path));
  std::string name = abs.filename().string();
  // "/" and a path with a trailing slash such as "/a/b/" leave no file name.
  if (name.empty()) return platform::MakeSysError("open", abs.string(), EISDIR);
  heldParent out;
  out.folders = TRY(holdPrivateParents(abs.parent_path(), false));
  out.path = std::move(abs);
  out.name = std::move(name);
  return out;
}

}  // namespace

errors::Result<std::string> privateSDDL(bool folder) {
  std::string user = TRY(platform::CurrentPrivateFileCalls().effectiveToken()).user;
  // OICI lets a folder's entries pass to what is made in it; for a file the field stays empty. D:P
  // below keeps entries of the parent folder out.
  const std::string inherit = folder ? "OICI" : "";
  return "O:" + user + "D:P(A;" + inherit + ";FA;;;" + user + ")(A;" + inherit + ";FA;;;SY)(A;" + inherit +
         ";FA;;;BA)";
}

errors::Result<heldFolders> holdPrivateParents(const fs::path& path, bool create) {
  if (networkRoot(path)) return errLocalVolume;
  fs::path abs = TRY(absoluteClean(path));
  // The chain runs from "/" to path itself. With create, missing folders are made as 0700; without
  // it they are an error.
  auto held = platform::HoldFolderChain(abs, create ? std::optional<mode_t>(privateFolderMode) : std::nullopt);
  if (!held) {
    auto err = platform::ErrnoOf(held.error());
    // A link gives ELOOP and a plain file ENOTDIR; both become one error. Others, such as a
    // missing folder, keep their own.
    if (err == ELOOP || err == ENOTDIR) return errUpdateDirectoryLinked;
    return held.error();
  }
  // Every folder above the last too (whose own test is privacy): another
  // account that may write one of them could replace what lies below it.
  sidSet owners = TRY(trustedPrivateOwners());
  fs::path shown;
  auto part = abs.begin();
  // For "/a/b" the chain holds "/", "/a" and "/a/b"; the loop judges the first two and stops
  // before the last.
  for (std::size_t i = 0; i + 1 < held->size() && part != abs.end(); ++i, ++part) {
    shown /= *part;
    TRY(chainFolderOK((*held)[i].get(), shown, owners));
  }
  return std::move(*held);
}

void closePrivateParents(heldFolders& held) {
  while (!held.empty()) held.pop_back();
}

errors::Result<void> makePrivateDirectory(const fs::path& path) {
  if (path.empty()) return errUpdateDirectoryEmpty;
  heldFolders held = TRY(holdPrivateParents(path, true));
  // Judged after any creation, so that folders found and folders just made pass the same test. A
  // failure to read the security counts as not private.
  auto ok = securityPrivate(held.back().get());
  closePrivateParents(held);
  if (!ok || !*ok) return errUpdateDirectoryNotPrivate;
  return errors::Ok();
}

errors::Result<void> createPrivateDirectory(const fs::path& path) {
  heldParent parent = TRY(holdParentOf(path));
  // Makes one folder only and fails if the name exists, even as a link.
  if (::mkdirat(parent.folders.back().get(), parent.name.c_str(), privateFolderMode) != 0) {
    return platform::MakeSysError("mkdir", parent.path.string(), errno, platform::Call::kCreateFolder);
  }
  return makePrivateDirectory(parent.path);
}

errors::Result<platform::UniqueFd> createPrivateFileAt(int dirfd, std::string_view name, const fs::path& shown) {
  auto created = platform::CreateExclusiveAt(dirfd, name, privateFileMode);
  if (!created) {
    // Wrapped anew to show the full path, but with the same errno, so that a collision still
    // matches ErrExist.
    int err = platform::ErrnoOf(created.error()).value_or(EIO);
    return platform::MakeSysError("create private file", shown.string(), err, platform::Call::kCreateFile);
  }
  platform::UniqueFd file = std::move(*created);
  // This test comes before privateHandleOK, whose answer for a second link would be
  // errUpdateFileLinked instead of errCreatedFileUnsafe.
  auto info = platform::CurrentPrivateFileCalls().fileInfo(file.get());
  if (!info || info->links != 1 || !info->IsRegular()) {
    removeCreated(dirfd, name, file.get());
    return errCreatedFileUnsafe;
  }
  if (auto ok = privateHandleOK(file.get(), maximumUpdateBytes); !ok) {
    removeCreated(dirfd, name, file.get());
    return ok.error();
  }
  return file;
}

errors::Result<platform::UniqueFd> createPrivateFile(const fs::path& path) {
  heldParent parent = TRY(holdParentOf(path));
  auto file = createPrivateFileAt(parent.folders.back().get(), parent.name, parent.path);
  closePrivateParents(parent.folders);
  return file;
}

platform::AtomicWriteOptions privateTempOptions(const fs::path& folder, std::string_view prefix) {
  platform::AtomicWriteOptions options;
  options.mode = privateFileMode;
  options.temp_prefix = std::string(prefix);
  options.temp_suffix = ".tmp";
  options.digits = platform::AtomicWriteOptions::Digits::kHex;
  options.attempts = 100;
  options.no_free_name = errNoUniqueTemp;
  // Looks the table up at each draw, so a table swapped in later is honoured.
  options.random16 = [] { return platform::CurrentPrivateFileCalls().random16(); };
  // folder is copied, since the options can outlive the caller's reference. It serves only for the
  // path in error messages.
  options.steps.create = [folder](int dirfd, std::string_view name) {
    return createPrivateFileAt(dirfd, name, folder / name);
  };
  return options;
}

errors::Result<platform::TempFile> createPrivateTempAt(int dirfd, const fs::path& folder, std::string_view prefix) {
  return platform::CreateTempAt(dirfd, privateTempOptions(folder, prefix));
}

errors::Result<privateTemp> createPrivateTemp(const fs::path& folder, std::string_view prefix) {
  fs::path abs = TRY(absoluteClean(folder));
  heldFolders held = TRY(holdPrivateParents(abs, false));
  auto temp = createPrivateTempAt(held.back().get(), abs, prefix);
  closePrivateParents(held);
  if (!temp) return temp.error();
  return privateTemp{std::move(temp->fd), abs / temp->name};
}

errors::Result<platform::UniqueFd> openPrivateRegularFile(const fs::path& path, std::uint64_t maximum) {
  heldParent parent = TRY(holdParentOf(path));
  auto file = platform::OpenAt(parent.folders.back().get(), parent.name, O_RDONLY);
  if (!file) {
    int err = platform::ErrnoOf(file.error()).value_or(EIO);
    return platform::MakeSysError("open", parent.path.string(), err);
  }
  TRY(privateHandleOK(file->get(), maximum));
  return std::move(*file);
}

errors::Result<void> privateHandleOK(int fd, std::uint64_t maximum) {
  const platform::PrivateFileCalls table = platform::CurrentPrivateFileCalls();
  auto info = table.fileInfo(fd);
  if (!info || info->links != 1 || !info->IsRegular()) return errUpdateFileLinked;
  // The limit is inclusive: with 64, a file of 64 bytes passes and one of 65 does not. A negative
  // size is refused before the cast turns it into a huge number.
  if (info->size < 0 || static_cast<std::uint64_t>(info->size) > maximum) return errUpdateFileTooLarge;
  platform::FileSecurity security = TRY(table.security(fd, platform::AccessListForm::kGranted));
  sidSet owners = TRY(trustedPrivateOwners());
  if (!privateSecurityOK(security, owners)) return errUpdateFileNotPrivate;
  return errors::Ok();
}

bool privateModeOK(const fs::path& path) {
  // O_PATH gives a descriptor without opening the contents. A link at the end is then opened as
  // itself, which is why IsSymlink is tested next.
  auto fd = platform::OpenNoFollow(path, O_PATH);
  if (!fd) return false;
  auto info = platform::CurrentPrivateFileCalls().fileInfo(fd->get());
  if (!info || info->IsSymlink()) return false;
  auto ok = securityPrivate(fd->get());
  return ok && *ok;
}

}  // namespace appupdate
