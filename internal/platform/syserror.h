// Operating-system failures as error values, and their Windows error codes.
//
// Every call of the file layer that fails gives a SysError: the operation,
// the path and the errno, with the message "open /x/y: No such file or
// directory". Common conditions are also sentinels in the chain (ErrNotExist,
// ErrExist, ErrPermission, ErrSymlink, ErrLockHeld) so callers classify by
// identity. WindowsErrorCode is the one translation table from errno to the
// Windows codes that the classification code of the program is written
// against; nothing else in the program translates errno.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "seam/errors/errors.h"

namespace platform {

// ENOENT, or ENOTDIR (a folder of the path is not a folder).
inline const errors::Error ErrNotExist = errors::New("platform: file does not exist");
inline const errors::Error ErrExist = errors::New("platform: file already exists");
// EACCES or EPERM.
inline const errors::Error ErrPermission = errors::New("platform: permission denied");
// A symbolic link met where no link may be followed (ELOOP from O_NOFOLLOW).
inline const errors::Error ErrSymlink = errors::New("platform: symbolic link refused");
// A byte-range lock held through another open file description.
inline const errors::Error ErrLockHeld = errors::New("platform: lock is held by another holder");

// What the failing call was, where the Windows code depends on it.
enum class Call {
  kFile,          // open, read, write, stat, ...
  kCreateFile,    // creating a new file (EEXIST is ERROR_FILE_EXISTS, 80)
  kCreateFolder,  // creating a folder (EEXIST is ERROR_ALREADY_EXISTS, 183)
  kRename,        // moving a file (EEXIST is 183)
  kLock,          // a byte-range lock (held is ERROR_LOCK_VIOLATION, 33)
  kPipeConnect,   // connecting to the socket that stands for a named pipe
  kPipeIO,        // reading or writing that socket
};

struct SysError {
  std::string op;    // "open", "openat", "create", "rename", "lock", ...
  std::string path;  // may be empty
  int err = 0;       // errno
  Call call = Call::kFile;
};

// "op path: strerror" as a SysError, wrapping the sentinel of its errno
// (if any).
errors::Error MakeSysError(std::string_view op, std::string_view path, int err, Call call = Call::kFile);

// The errno of the first SysError in the chain.
std::optional<int> ErrnoOf(const errors::Error& err);

// The Windows error code for errno in that kind of call: ENOENT 2, ENOTDIR
// 3, EACCES/EPERM 5, EEXIST 80 or 183, a held lock 33, ECONNREFUSED on a
// pipe socket 2, EPIPE/ECONNRESET 109, and the rest of the table in
// syserror_linux.cpp. An errno without an entry gives 31
// (ERROR_GEN_FAILURE).
int WindowsErrorCode(int err, Call call = Call::kFile);

// A failure that the Windows API reports by its code alone, where no errno
// stands behind it (ERROR_SERVICE_DOES_NOT_EXIST 1060, ERROR_INSUFFICIENT_BUFFER
// 122, ...). Layers that stand in for such an API carry the code in this form.
struct WindowsError {
  int code = 0;
};

// An error with message that carries code.
errors::Error MakeWindowsError(int code, std::string message);

// The Windows code of the first SysError or WindowsError in the chain.
std::optional<int> WindowsErrorCodeOf(const errors::Error& err);

// Whether any SysError (through the errno table) or WindowsError anywhere in
// the chain, joins included, has code.
bool HasWindowsErrorCode(const errors::Error& err, int code);

}  // namespace platform
