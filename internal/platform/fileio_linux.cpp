/*
 * Opens, inspects, reads, writes, renames and removes files on Linux, mostly through descriptors
 * the caller already holds. A path or name is turned into an owned UniqueFd by one of the open
 * functions, and the reading, mapping, writing and syncing functions then work on that descriptor
 * without looking at the path again. Functions given a folder descriptor act on entries of that
 * folder even if its own path changes meanwhile. System failures come back as a MakeSysError built
 * from errno, so errno has to be taken before another call can overwrite it.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>  // renameat
#include <climits>
#include <cstdint>

#include "platform/filelayer_linux.h"
#include "platform/files.h"

namespace platform {

namespace detail {

// A slash would let openat leave the held folder, and a NUL would cut the name short at c_str():
// "a\0b" would open "a".
bool IsSingleComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

int RawOpenAt(int dirfd, const std::string& name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, name.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  // On failure this is -1 with errno still as openat left it; callers read it straight away.
  return fd;
}

int OpenErrno(int dirfd, const std::string& name, int err) {
  // Only these errnos can stand for a refused link, so only they cost a second look at the name.
  // If that look finds no link, the first errno stands.
  if (err == ELOOP || err == ENOTDIR || err == ENXIO) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  }
  return err;
}

// O_RDONLY is 0 and cannot be tested as a bit, hence the mask. O_PATH descriptors are left out
// because F_SETFL fails on them.
bool IsReadOnly(int flags) { return (flags & O_ACCMODE) == O_RDONLY && (flags & O_PATH) == 0; }

errors::Result<void> ClearNonBlock(int fd, const std::string& path) {
  int fl = ::fcntl(fd, F_GETFL);
  // F_SETFL replaces the status flags as a whole, so the present ones are read first and one bit
  // is taken out.
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) return MakeSysError("fcntl", path, errno);
  return errors::Ok();
}

}  // namespace detail

using detail::ClearNonBlock;
using detail::IsReadOnly;
using detail::IsSingleComponent;
using detail::OpenErrno;
using detail::RawOpenAt;

namespace {
FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.id = FileIdentity{st.st_dev, st.st_ino};
  info.mode = st.st_mode;
  info.links = st.st_nlink;
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  info.size = st.st_size;
  // Seconds are widened to 64 bits before the multiplication. A time of 2 s and 5 ns becomes
  // 2'000'000'005.
  info.modifiedNs = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  info.changedNs = std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
  return info;
}
}  // namespace

errors::Result<FileInfo> Stat(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return MakeSysError("fstat", "", errno);
  return InfoOf(st);
}

// A symbolic link is described itself, not its target, so the identity given here is that of the
// entry in the folder.
errors::Result<FileInfo> StatAt(int dirfd, std::string_view name) {
  std::string n(name);
  struct stat st;
  if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return MakeSysError("fstatat", n, errno);
  return InfoOf(st);
}

errors::Result<std::filesystem::path> FinalPath(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buffer(PATH_MAX + 1, '\0');
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) return MakeSysError("readlink", link, errno);
  // readlink cuts a long target without an error, so a completely filled buffer cannot be told
  // from a cut one and is refused.
  if (static_cast<std::size_t>(n) >= buffer.size()) return MakeSysError("readlink", link, ENAMETOOLONG);
  buffer.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(buffer);
}

uid_t CurrentOwner() { return ::geteuid(); }

// O_NOFOLLOW covers the last component only; links among the folders leading to it are still
// followed.
errors::Result<UniqueFd> OpenNoFollow(const std::filesystem::path& path, int flags) {
  const std::string p = path.string();
  bool read_only = IsReadOnly(flags);
  int all = flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (read_only ? O_NONBLOCK : 0);
  UniqueFd fd(RawOpenAt(AT_FDCWD, p, all, 0));
  if (!fd) return MakeSysError("open", p, OpenErrno(AT_FDCWD, p, errno));
  // A caller that asked for O_NONBLOCK itself keeps it.
  if (read_only && (flags & O_NONBLOCK) == 0) TRY(ClearNonBlock(fd.get(), p));
  return fd;
}

// Opening the /proc entry gives the same file a new open file description, with its own offset and
// access mode, without using its path. That entry is itself a link, so O_NOFOLLOW must not be
// added here.
errors::Result<UniqueFd> Reopen(int fd, int flags) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  UniqueFd again(::open(proc.c_str(), flags | O_CLOEXEC | O_NOCTTY));
  if (!again) return MakeSysError("open", proc, errno);
  return again;
}

// The mode counts only when flags hold O_CREAT, and the umask is taken off it.
errors::Result<UniqueFd> OpenAt(int dirfd, std::string_view name, int flags, mode_t mode) {
  std::string n(name);
  if (!IsSingleComponent(name)) return MakeSysError("openat", n, EINVAL);
  bool read_only = IsReadOnly(flags);
  int all = flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (read_only ? O_NONBLOCK : 0);
  UniqueFd fd(RawOpenAt(dirfd, n, all, mode));
  if (!fd) {
    int err = OpenErrno(dirfd, n, errno);
    return MakeSysError("openat", n, err, (flags & O_CREAT) ? Call::kCreateFile : Call::kFile);
  }
  if (read_only && (flags & O_NONBLOCK) == 0) TRY(ClearNonBlock(fd.get(), n));
  return fd;
}

errors::Result<UniqueFd> CreateExclusiveAt(int dirfd, std::string_view name, mode_t mode) {
  std::string n(name);
  if (!IsSingleComponent(name)) return MakeSysError("create", n, EINVAL, Call::kCreateFile);
  // With O_EXCL an existing entry makes this fail with EEXIST, even a link that leads nowhere, so
  // success means the file is new.
  UniqueFd fd(RawOpenAt(dirfd, n, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
  if (!fd) return MakeSysError("create", n, errno, Call::kCreateFile);
  return fd;
}

// Links are followed on purpose here, so an errno is reported as it came. O_NONBLOCK still keeps a
// FIFO from blocking the open.
errors::Result<UniqueFd> OpenFollowing(const std::filesystem::path& path) {
  const std::string p = path.string();
  UniqueFd fd(RawOpenAt(AT_FDCWD, p, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0));
  if (!fd) return MakeSysError("open", p, errno);
  TRY(ClearNonBlock(fd.get(), p));
  return fd;
}

namespace {

// A large buffer about to be filled is backed by huge pages where the
// system gives them on request, and its pages are made present in one call:
// one fault per 4 KiB page costs more than the copy itself for a package of
// many megabytes. Either request may be refused; the read then faults in
// what it writes as before.
void PrepareLargeBuffer(char* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  if (size < 4 * kHuge) return;
  // Rounded inwards to whole 2 MiB pages, so that memory beside the buffer is not touched. A
  // buffer of 8 MiB starting 1 MiB past a boundary runs from 1 to 9 MiB; the part from 2 to 8 MiB
  // is advised.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end <= begin) return;
  void* aligned = reinterpret_cast<void*>(begin);
  (void)::madvise(aligned, end - begin, MADV_HUGEPAGE);
  (void)::madvise(aligned, end - begin, MADV_POPULATE_WRITE);
}

}  // namespace

// Reads from the descriptor's current offset. Reaching max_bytes is no error: the caller gets that
// many bytes and must judge for itself whether more follow.
errors::Result<std::string> ReadAtMost(int fd, std::uint64_t max_bytes) {
  std::string out;
  // A regular file's size is known: the bytes are read straight into one
  // allocation, instead of through a buffer and a copy per doubling (which
  // for packages of hundreds of megabytes costs more than the reading).
  if (struct stat st {}; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(st.st_size, max_bytes));
    int failure = 0;
    // Not zero-filled first: only the bytes read are kept.
    out.resize_and_overwrite(want, [&](char* data, std::size_t) {
      PrepareLargeBuffer(data, want);
      std::size_t got = 0;
      while (got < want) {
        ssize_t n = ::read(fd, data + got, want - got);
        if (n < 0 && errno == EINTR) continue;
        // The callback can only return a length, so the errno is carried out in failure and the
        // bytes read so far are dropped below.
        if (n < 0) {
          failure = errno;
          break;
        }
        // The file ended before the size fstat gave, as when it shrank or the offset was not at
        // its start.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
      }
      return got;
    });
    if (failure != 0) return MakeSysError("read", "", failure);
    if (out.size() < want || out.size() == max_bytes) return out;  // the end of the file, or the limit
    // The file may have grown since fstat: read on to its end.
  }
  // Reached by pipes, by files whose size is given as 0 (many under /proc), and by a file read to
  // its known size with room left under the limit.
  char buffer[1 << 16];
  while (out.size() < max_bytes) {
    // Never asks for more than the limit leaves, so a pipe is not drained past it.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, max_bytes - out.size()));
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeSysError("read", "", errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

errors::Result<std::string> ReadAll(int fd, std::size_t max_bytes) {
  // One byte past the limit tells a file at the limit from a longer one.
  std::uint64_t limit = max_bytes == SIZE_MAX ? UINT64_MAX : std::uint64_t{max_bytes} + 1;
  // With a limit of 10, up to 11 bytes are asked for: a file of 10 gives 10 and passes, one of 12
  // gives 11 and is refused. SIZE_MAX means no limit, as adding one could wrap to 0.
  std::string out = TRY(ReadAtMost(fd, limit));
  if (out.size() > max_bytes) return errors::Errorf("%w: more than %d bytes", ErrTooLarge, max_bytes);
  return out;
}

errors::Result<FileMapping> MapFile(int fd, std::size_t size) {
  // mmap refuses a length of 0, so an empty file gets an empty mapping.
  if (size == 0) return FileMapping();
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (data == MAP_FAILED) return MakeSysError("mmap", "", errno);
  ::madvise(data, size, MADV_SEQUENTIAL);
  // The mapping stays valid after fd is closed. The file must not shrink while it is in use:
  // touching a page past the new end raises SIGBUS.
  return FileMapping(data, size, [data, size] { ::munmap(data, size); });
}

errors::Result<void> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeSysError("write", "", errno);
    }
    // A write may take only part: if 4 of 10 bytes went out, the next round offers the other 6.
    // After an error, what was already written stays in the file.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return errors::Ok();
}

errors::Result<void> Sync(int fd, std::string_view path) {
  if (::fsync(fd) != 0) return MakeSysError("fsync", path, errno);
  return errors::Ok();
}

// Rename swaps the name in one step, so others see the old file or the new one. The file's
// contents are not synced here; a caller that needs them to survive a crash calls Sync first.
errors::Result<void> ReplaceAt(int dirfd, std::string_view from_name, std::string_view to_name) {
  std::string from(from_name);
  std::string to(to_name);
  if (!IsSingleComponent(from) || !IsSingleComponent(to)) return MakeSysError("rename", from, EINVAL, Call::kRename);
  if (::renameat(dirfd, from.c_str(), dirfd, to.c_str()) != 0) {
    return MakeSysError("rename", from + " " + to, errno, Call::kRename);
  }
  // Makes the new name itself durable. A failure here comes after the rename, so to_name already
  // leads to the new file.
  if (::fsync(dirfd) != 0) return MakeSysError("fsync", "", errno);
  return errors::Ok();
}

errors::Result<void> RemoveAtIfSame(int dirfd, std::string_view name, const FileIdentity& expected) {
  std::string n(name);
  if (!IsSingleComponent(name)) return MakeSysError("remove", n, EINVAL);
  FileInfo now = TRY(StatAt(dirfd, name));
  // A different device or inode means another file now has this name, and it is left alone.
  if (!(now.id == expected)) return errors::Errorf("%w: %s", ErrReplaced, n);
  // Without AT_REMOVEDIR a folder is refused.
  if (::unlinkat(dirfd, n.c_str(), 0) != 0) return MakeSysError("remove", n, errno);
  return errors::Ok();
}

errors::Result<std::vector<std::string>> ListFolderAt(int dirfd, std::string_view shown) {
  const std::string where(shown);
  // Opened anew instead of duplicated: a duplicate would share dirfd's read position, and closedir
  // closes this descriptor.
  int listing = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return MakeSysError("open", where, errno);
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    // A failed fdopendir leaves the descriptor ours to close, and close may change errno.
    const int error = errno;
    ::close(listing);
    return MakeSysError("opendir", where, error);
  }
  std::vector<std::string> names;
  // readdir gives null both at the end and on failure; only an errno that was 0 before tells them
  // apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return MakeSysError("readdir", where, error);
  return names;
}

}  // namespace platform
