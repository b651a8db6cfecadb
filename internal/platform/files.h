// The low-level owner-private file layer shared by every package.
//
// Paths are walked one component at a time with openat on held folder
// descriptors and O_NOFOLLOW | O_CLOEXEC, so no symbolic link is followed
// anywhere on the walk (the ...NoFollow functions) or only not at the last
// component (OpenNoFollow, as a plain O_NOFOLLOW open); the folders above
// the files a caller names follow one rule, ResolveTrustedFolder: links
// there are followed and the resolved chain checked. New files are
// created exclusively with their final mode (0600, 0400, 0700 for folders),
// never loosened and never tightened afterwards; the process umask can
// only remove bits. The layer reports identity, link count, owner, mode and
// access entries; each package applies its own acceptance rules and
// messages. It offers no share modes: a caller that must see a stable file
// re-checks identity and size after reading.
//
// Which walk or open for what:
//   the folder of files a program keeps (its own or the machine's, maybe
//     reached through a link), made if asked .... ResolveTrustedFolder, MakeFolders
//   the same for root reading a user's folders .. ResolveTrustedFolderOf
//   the same folder asked for on every call ..... HeldTrustedFolder (heldfolder.h)
//   a path whose last element may be a link,
//     resolved by that rule, not opened .......... ResolveTrustedPath
//   a path with no link anywhere, and no owner
//     or writer checked .......................... OpenFolderNoFollow, OpenFileNoFollow,
//                                                  MakeFoldersNoFollow
//   every folder from "/" held, to flush or to
//     check again on its descriptor .............. HoldFolderChain, HoldExistingFolderChain
//   folders below one already held, by the
//     caller's own rule .......................... HoldFolderBelow
//   a name in a held folder ...................... OpenAt, CreateExclusiveAt, StatAt, ReplaceAt,
//                                                  RemoveAtIfSame, ListFolderAt
//   a file whose folders the caller trusts, no
//     link at its last element only .............. OpenNoFollow
//   a file the user named, links followed ........ OpenFollowing
//   the very file a descriptor holds, again ...... Reopen
//   one folder held, checked by the rule ......... CheckChainFolder, CheckFolderToMakeIn,
//                                                  CheckRootOnly
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fd.h"
#include "platform/syserror.h"

namespace platform {

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct FileInfo {
  FileIdentity id;
  mode_t mode = 0;  // type and permission bits (st_mode)
  nlink_t links = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::int64_t size = 0;
  // Modification and status-change times in nanoseconds since the epoch;
  // the change time cannot be set back by anyone but the clock.
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;

  bool IsRegular() const { return S_ISREG(mode); }
  bool IsFolder() const { return S_ISDIR(mode); }
  bool IsSymlink() const { return S_ISLNK(mode); }
  mode_t Permissions() const { return mode & 07777; }
};

// fstat of an open descriptor.
errors::Result<FileInfo> Stat(int fd);
// fstatat without following a link at name.
errors::Result<FileInfo> StatAt(int dirfd, std::string_view name);

// The path the kernel holds for the descriptor (/proc/self/fd).
errors::Result<std::filesystem::path> FinalPath(int fd);

// The absolute path as the kernel reads it, as far as it exists: each
// element opened on the folder reached before it, a link followed where it
// stands and ".." taken from the folder reached (so "/srv/link/../x" is
// the x beside the link's target, where the cleaned text "/srv/x" names
// another place); the final path of the deepest element reached, with the
// elements that do not exist joined on as folders not made yet would hold
// them ("." dropped, ".." taking back the one before, into the folders
// that exist once those run out). Not absolute: the text as it is. Only a
// path without ".." may be cleaned as text and still name what the kernel
// names: a path from outside (the environment, another process) that holds
// ".." is read here before it is joined or compared as text.
std::string KernelPath(std::string_view path);
// Whether one element of the path is "..".
bool HasDotDot(std::string_view path);

// The effective user of the process: the owner of what it creates.
uid_t CurrentOwner();

// Opens path with flags | O_NOFOLLOW | O_CLOEXEC: a link at the last
// component is refused (ErrSymlink), links in the folders above follow as
// usual. O_NONBLOCK is added for read-only opens so that a FIFO planted at
// the path cannot hang the caller; it is cleared again after the open.
errors::Result<UniqueFd> OpenNoFollow(const std::filesystem::path& path, int flags = O_RDONLY);

// Opens the very file that fd holds (an O_PATH descriptor, say) again with
// flags | O_CLOEXEC, through its /proc name: no path is walked again, so
// the file judged by its type is the one opened.
errors::Result<UniqueFd> Reopen(int fd, int flags = O_RDONLY);

// Opens the folder at path, every component (from "/" or the working
// folder) with O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC on the descriptor of the
// one before: a link anywhere on the path is refused (ErrSymlink).
errors::Result<UniqueFd> OpenFolderNoFollow(const std::filesystem::path& path);

// Opens the file at path the same way: every folder held while the next is
// opened, the file itself opened with flags | O_NOFOLLOW | O_CLOEXEC (and
// O_NONBLOCK, cleared afterwards, for read-only opens).
errors::Result<UniqueFd> OpenFileNoFollow(const std::filesystem::path& path, int flags = O_RDONLY);

// Opens name (one component, no "/") in the held folder with
// flags | O_NOFOLLOW | O_CLOEXEC; mode applies when O_CREAT is in flags.
errors::Result<UniqueFd> OpenAt(int dirfd, std::string_view name, int flags, mode_t mode = 0);

// Creates name in the held folder as a new file (O_CREAT | O_EXCL, never
// opening an existing one) with mode from the start, open for reading and
// writing. An existing name gives ErrExist.
errors::Result<UniqueFd> CreateExclusiveAt(int dirfd, std::string_view name, mode_t mode = 0600);

// Creates every missing folder of path with mode (existing ones are kept
// as they are), walking without following links, and gives the last one
// held open.
errors::Result<UniqueFd> MakeFoldersNoFollow(const std::filesystem::path& path, mode_t mode = 0700);
// ResolveTrustedFolder(path, {}, mode): links among the existing folders
// are followed (as mkdir -p does) and the resolved chain checked, for
// folders such as a user's configuration folder that may well be a link;
// only what is created gets mode.
errors::Result<UniqueFd> MakeFolders(const std::filesystem::path& path, mode_t mode = 0700);

// The one rule for the folders above the files a caller names.
//
// Links among the folders of `above` (a configuration folder kept
// elsewhere and linked in, a machine root reached through a link) are read
// and followed, as the kernel would follow them, to the resolved folder;
// the components of `named` (relative: the folders the caller itself
// names below `above`) are opened without following a link (ErrSymlink).
// A link in a folder that others may write (a sticky /tmp) is followed
// only when it belongs to the user, root or the folder's owner, as the
// kernel's protected links are; another account's link there is refused,
// named. Every folder of the resolved chain from "/" down, each held open
// on the one before while the next is opened, must pass CheckChainFolder. With
// create_mode set, missing folders are made with that mode (never at the
// target of a link that leads nowhere); existing ones are kept as they
// are. The result holds the last folder open for reading, with its path
// free of links, "." and "..": the caller opens its own files in it with
// OpenAt, or by that path without following links.
//
// A refusal is an error wrapping ErrUnsafeFolder that names the folder and
// the reason (UnsafeFolder through errors::As): a link loop, not a folder
// (also ErrNotExist, as ENOTDIR is), owned by another account, writable by
// another account, a link of another account in a folder others may write
// (kOtherOwner, naming the link). A missing folder without create_mode is
// ErrNotExist.
//
//   auto folder = TRY(platform::ResolveTrustedFolder(path.parent_path(), {}, 0700));
//   auto file = TRY(platform::OpenAt(folder.fd.get(), "state.json", O_RDONLY));
inline const errors::Error ErrUnsafeFolder = errors::New("platform: unsafe folder");
struct UnsafeFolder {
  enum class Reason { kLinkLoop, kNotFolder, kOtherOwner, kOtherWriter };
  std::filesystem::path folder;
  Reason reason = Reason::kNotFolder;
};
struct TrustedFolder {
  UniqueFd fd;
  std::filesystem::path path;
};
errors::Result<TrustedFolder> ResolveTrustedFolder(const std::filesystem::path& above,
                                                   const std::filesystem::path& named = {},
                                                   std::optional<mode_t> create_mode = std::nullopt);

// The same rule as account applies it, for root reading a user's folders
// (the updater finds a user's transactions): that account's folders and
// links count as the user's, root's still as root's, and nothing is made.
// A process that is not root keeps its own user's rule: it can rely on no
// other account's folders.
errors::Result<TrustedFolder> ResolveTrustedFolderOf(uid_t account, const std::filesystem::path& above);

// The same rule for a path whose last component may be a file: its folder
// is resolved by ResolveTrustedFolder, and a link at the last component is
// read and its target resolved in the same way, repeatedly (a link loop,
// or another account's link in a folder others may write, is
// ErrUnsafeFolder as above). Mount points are no links, so a path through
// one stays as written. The result is free of links, "." and ".."; a
// missing last component is ErrNotExist. What lies there, the caller
// judges when it opens it.
errors::Result<std::filesystem::path> ResolveTrustedPath(const std::filesystem::path& path);

// The test of ResolveTrustedFolder for one folder held open (O_PATH will
// do), named shown in a refusal: owned by the process's user
// (CurrentOwner) or root, and writable by no other account, neither
// through its group or other bits nor through an entry of a POSIX access
// ACL; a root-owned folder with the sticky bit passes whatever its write
// bits. The user's private group (IsPrivateGroupOf) is no other account:
// a folder of the user's own that it may write passes, as a umask of 002
// makes them. For callers that hold a chain of their own and check it again.
errors::Result<void> CheckChainFolder(int fd, const std::filesystem::path& shown);

// CheckChainFolder without the sticky exception, for a folder the caller
// makes names in or relies on keeping unchanged below it: the sticky bit
// keeps others from moving the caller's names, not from making first the
// very name the caller is about to make, nor from adding their own beside
// it.
errors::Result<void> CheckFolderToMakeIn(int fd, const std::filesystem::path& shown);

// The same test with root as the only owner and writer, for a folder or a
// file (a file's sticky bit means nothing): whatever passes can be changed
// by root alone, whichever account asks.
errors::Result<void> CheckRootOnly(int fd, const std::filesystem::path& shown);

// Holds every folder of the absolute path from "/" down, "/" first, each
// opened with O_NOFOLLOW | O_DIRECTORY on the one before (O_PATH) and the
// last reopened for reading, so that it can be listed and flushed. "."
// and doubled separators are passed over and ".." steps back to the folder
// held before, after the folder it leaves was held: a link anywhere, also
// one that a later ".." steps back out of (the kernel would take ".." from
// the link's target), gives ErrSymlink (ELOOP), a component that is no
// folder ENOTDIR. With
// create_mode set, missing folders below "/" are made with that mode (one
// that appears meanwhile counts) and held, each only in a folder that
// passes CheckFolderToMakeIn: in one that others may make names in (a
// sticky /tmp) they could make it first. The walk is relative to the
// held descriptors throughout, so a folder renamed or replaced meanwhile
// cannot redirect it; Linux offers no way to forbid the rename itself.
errors::Result<std::vector<UniqueFd>> HoldFolderChain(const std::filesystem::path& path,
                                                      std::optional<mode_t> create_mode = std::nullopt);

// HoldFolderChain as far as the folders exist, nothing created: the walk
// stops at the first component that cannot be opened as a folder without
// following a link and leaves its errno in stopped (ENOENT missing, ELOOP
// a link, ENOTDIR no folder, EACCES, ...); 0 when the whole path was held.
// held has "/" first and one O_PATH descriptor per component held, so
// for a clean path held.size() - 1 of its components were walked.
struct HeldPrefix {
  std::vector<UniqueFd> held;
  int stopped = 0;
};
errors::Result<HeldPrefix> HoldExistingFolderChain(const std::filesystem::path& path);

// The walk of HoldFolderChain below a folder the caller already holds, by
// the caller's own rule: each element of below (relative) opened with
// O_NOFOLLOW | O_DIRECTORY on the one before, from a duplicate of at
// (shown names it in messages), the last reopened for reading. Each
// failure names the folder met (shown and the elements up to it).
struct FolderRule {
  // What each folder held below at must pass, on its descriptor (O_PATH);
  // nullptr: nothing.
  errors::Result<void> (*check)(int fd, const std::filesystem::path& shown) = nullptr;
  // With make set, a missing folder is made by mkdirat on its held parent
  // and given exactly that mode, whatever the umask took away.
  std::optional<mode_t> make;
  // The caller's refusals, each given the folder met: a link (none is
  // followed; unset, ErrSymlink), a name that appeared between the look and
  // the make (unset, it counts as made), an empty or ".." element (unset,
  // EINVAL).
  std::function<errors::Error(const std::filesystem::path&)> link;
  std::function<errors::Error(const std::filesystem::path&)> appeared;
  std::function<errors::Error(const std::filesystem::path&)> not_plain;
};
errors::Result<UniqueFd> HoldFolderBelow(int at, const std::filesystem::path& shown,
                                         const std::filesystem::path& below, const FolderRule& rule);

// Opens path read-only, following links as a plain open does, with
// O_NONBLOCK during the open (cleared afterwards) so that a FIFO at the path
// cannot hang the caller. What the file is, the caller judges (Stat).
errors::Result<UniqueFd> OpenFollowing(const std::filesystem::path& path);

// Reads from the current offset to the end. More than max_bytes gives an
// error wrapping ErrTooLarge.
inline const errors::Error ErrTooLarge = errors::New("platform: file exceeds the size limit");
errors::Result<std::string> ReadAll(int fd, std::size_t max_bytes = SIZE_MAX);
// Reads from the current offset until the end or until max_bytes were read,
// whichever comes first: a longer file gives only its first max_bytes, so
// that reading one byte past a limit lets the caller refuse the file by its
// own rule without reading all of it.
errors::Result<std::string> ReadAtMost(int fd, std::uint64_t max_bytes);
// A read-only view of a file's bytes; unmapped when destroyed.
class FileMapping {
 public:
  FileMapping() = default;
  FileMapping(const void* data, std::size_t size, std::function<void()> release)
      : data_(data), size_(size), release_(std::move(release)) {}
  ~FileMapping() {
    if (release_) release_();
  }
  FileMapping(FileMapping&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
        release_(std::exchange(other.release_, nullptr)) {}
  FileMapping& operator=(FileMapping&&) = delete;
  FileMapping(const FileMapping&) = delete;
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  const void* data_ = nullptr;
  std::size_t size_ = 0;
  std::function<void()> release_;
};
// Maps the first size bytes of the open file read-only, all pages mapped
// at once, for reading from start to end. The bytes come from the file's
// cached pages with no copy, so a large package costs no fresh memory; what
// is written to the file meanwhile shows through, as it would to a read.
errors::Result<FileMapping> MapFile(int fd, std::size_t size);
// Writes all of bytes, retrying short writes and EINTR.
errors::Result<void> WriteAll(int fd, std::string_view bytes);
// fsync; the path names the file in a failure.
errors::Result<void> Sync(int fd, std::string_view path = {});

// renameat within one held folder, replacing to_name, then fsync of the
// folder so that the new name survives a crash.
errors::Result<void> ReplaceAt(int dirfd, std::string_view from_name, std::string_view to_name);

// Removes name from the held folder only while it is still the file with
// identity `expected` (checked by fstatat just before). Another file at the
// name gives ErrReplaced and stays.
inline const errors::Error ErrReplaced = errors::New("platform: file was replaced by another");
errors::Result<void> RemoveAtIfSame(int dirfd, std::string_view name, const FileIdentity& expected);

// The names in the held folder, without "." and "..", in the order the
// folder gives them. It lists through a descriptor of its own, so the held
// one keeps its offset; `shown` names the folder in errors.
errors::Result<std::vector<std::string>> ListFolderAt(int dirfd, std::string_view shown);

// One entry of a file's access list: the owner, group and other classes of
// the mode bits, and the entries of a POSIX access ACL if the file has one.
struct AccessEntry {
  enum class Tag { kOwner, kNamedUser, kOwningGroup, kNamedGroup, kMask, kOther };
  Tag tag = Tag::kOther;
  std::uint32_t id = 0;  // the uid or gid of named entries; the owner's uid
                         // or group's gid for kOwner and kOwningGroup
  unsigned perms = 0;    // bits 4 read, 2 write, 1 execute
};

// The access entries of an open file (read from its mode and its
// "system.posix_acl_access" attribute). Named entries are listed whatever
// the mask grants, so a caller can refuse any second account outright.
errors::Result<std::vector<AccessEntry>> AccessEntries(int fd);

// The entries of the folder's default ACL ("system.posix_acl_default"),
// which new files and folders in it inherit; empty when it has none.
errors::Result<std::vector<AccessEntry>> DefaultAccessEntries(int fd);

// Replaces the access ACL of the open file (not an O_PATH descriptor) with
// its owner, owning group and other classes from the mode and one read-only
// entry for each of readers, bounded by a read-only mask: the one way the
// layer widens a file beyond its mode bits, for a file that one named
// account must be able to read and not change.
errors::Result<void> GrantNamedReaders(int fd, const std::vector<uid_t>& readers);

// Whether info is owned by uid, grants nothing to the group and other
// classes (mode & 077 == 0) and entries hold no named user or group.
bool IsOwnerOnly(const FileInfo& info, const std::vector<AccessEntry>& entries, uid_t uid);

}  // namespace platform
