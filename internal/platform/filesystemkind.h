// Whether a file lies on a network file system, and whether it is the
// root of a mount.
//
// Windows tells a network path by its volume (a share, a mapped drive);
// here the file system under an open file tells it, by its statfs magic:
// NFS, SMB and CIFS, Ceph, AFS, 9P, Coda, Lustre, GFS2, OCFS2, OrangeFS,
// and every FUSE file system (sshfs among them), whose files are whatever
// the process serving it answers.
#pragma once

#include "seam/errors/errors.h"

namespace platform {

// By the f_type of statfs.
bool IsNetworkFileSystemType(long type);

// fstatfs of the open file (O_PATH will do).
errors::Result<bool> OnNetworkFileSystem(int fd);

// Whether the open file (O_PATH will do) is the root of a mount: a file
// system mounted there, or a bind mount of any folder or file, also one of
// the same file system, which its device number does not tell. A mount
// root is what a mount point (a reparse point) is on Windows: the name
// leads somewhere else.
errors::Result<bool> IsMountRoot(int fd);

}  // namespace platform
