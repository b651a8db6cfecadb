#include "platform/filesystemkind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>

#include "platform/fd.h"
#include "platform/syserror.h"

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace platform {

bool IsNetworkFileSystemType(long type) {
  switch (static_cast<unsigned long>(type) & 0xffffffffUL) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2 and SMB3
    case 0x00C36400UL:  // Ceph
    case 0x5346414FUL:  // AFS
    case 0x6B414653UL:  // kAFS
    case 0x01021997UL:  // 9P
    case 0x73757245UL:  // Coda
    case 0x0BD00BD0UL:  // Lustre
    case 0x01161970UL:  // GFS2
    case 0x7461636FUL:  // OCFS2
    case 0x20030528UL:  // OrangeFS
    case 0x564CUL:      // NCP
    case 0x65735546UL:  // FUSE (sshfs, ...)
      return true;
    default:
      return false;
  }
}

errors::Result<bool> OnNetworkFileSystem(int fd) {
  struct statfs fs {};
  int rc;
  do {
    rc = ::fstatfs(fd, &fs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return MakeSysError("fstatfs", "", errno);
  return IsNetworkFileSystemType(static_cast<long>(fs.f_type));
}

errors::Result<bool> IsMountRoot(int fd) {
  struct statx here {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &here) != 0) {
    return MakeSysError("statx", "", errno);
  }
  if ((here.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (here.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  // Kernels before 5.8 tell no mount root: the folder above ("..", from a
  // mount root the folder the mount sits in) is on another device. A bind
  // mount within one file system, or of a file, goes unseen there.
  if (!S_ISDIR(here.stx_mode)) return false;
  UniqueFd up(::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!up) return MakeSysError("open", "..", errno);
  struct statx above {};
  if (::statx(up.get(), "", AT_EMPTY_PATH, STATX_INO, &above) != 0) return MakeSysError("statx", "..", errno);
  return above.stx_dev_major != here.stx_dev_major || above.stx_dev_minor != here.stx_dev_minor;
}

}  // namespace platform
