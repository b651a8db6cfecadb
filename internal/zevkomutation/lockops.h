// The byte-range lock of one open lock file, as a replaceable table.
//
// The Linux realisation takes an open-file-description lock (F_OFD_SETLK):
// exclusive, failing at once instead of waiting, over the whole file range
// and beyond, and dropped by the kernel when the description is closed or
// the process ends. Tests replace the table to make unlock or close fail.
// held asks without locking (F_OFD_GETLK).
#pragma once

#include <functional>

#include "seam/errors/errors.h"

namespace zevkomutation {

struct LockOps {
  // Locks the whole range of the open file. A lock held elsewhere gives an
  // error whose Windows code is 33 (a lock violation).
  std::function<errors::Result<void>(int fd)> lock;
  // Unlocks the same range.
  std::function<errors::Result<void>(int fd)> unlock;
  // Closes fd; the descriptor is gone afterwards even when it fails.
  std::function<errors::Result<void>(int fd)> close;
  // Whether the whole range is locked through another open of the file;
  // takes nothing.
  std::function<errors::Result<bool>(int fd)> held;
};

LockOps LinuxLockOps();

}  // namespace zevkomutation
