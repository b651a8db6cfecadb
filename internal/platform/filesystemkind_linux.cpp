#include "platform/filesystemkind.h"

#include <sys/vfs.h>

#include <cerrno>

#include "platform/syserror.h"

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

}  // namespace platform
