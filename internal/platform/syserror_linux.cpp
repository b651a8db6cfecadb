/*
 * Builds the error values of failed system calls and finds the Windows code an error stands for.
 * MakeSysError stores errno and the kind of call and wraps a matching sentinel; the Windows code
 * is worked out only when asked for. The lookups walk the tree of causes, taking a SysError
 * through the errno table and a WindowsError by its stored code.
 */
#include <cerrno>
#include <cstring>

#include "platform/syserror.h"

namespace platform {

namespace {

std::optional<errors::Error> SentinelFor(int err, Call call) {
  // Must come before the switch: fcntl may report a held lock as EACCES, which would otherwise be
  // classed as ErrPermission.
  if (call == Call::kLock && (err == EAGAIN || err == EACCES)) return ErrLockHeld;
  switch (err) {
    case ENOENT:
    case ENOTDIR: return ErrNotExist;
    case EEXIST: return ErrExist;
    case EACCES:
    case EPERM: return ErrPermission;
    case ELOOP: return ErrSymlink;
    default: return std::nullopt;
  }
}

}  // namespace

errors::Error MakeSysError(std::string_view op, std::string_view path, int err, Call call) {
  std::string message = path.empty() ? errors::Sprintf("%s: %s", op, std::strerror(err))
                                     : errors::Sprintf("%s %s: %s", op, path, std::strerror(err));
  // Stays empty for an errno without a sentinel, such as EIO; the errno can still be had through
  // ErrnoOf.
  std::vector<errors::Error> causes;
  if (auto sentinel = SentinelFor(err, call)) causes.push_back(*sentinel);
  return errors::Typed(SysError{std::string(op), std::string(path), err, call}, std::move(message),
                       std::move(causes));
}

std::optional<int> ErrnoOf(const errors::Error& err) {
  if (const auto* sys = errors::As<SysError>(err)) return sys->err;
  return std::nullopt;
}

// The one table from errno to the Windows error codes that the Parts
// classify by. Codes: 2 FILE_NOT_FOUND, 3 PATH_NOT_FOUND, 4
// TOO_MANY_OPEN_FILES, 5 ACCESS_DENIED, 6 INVALID_HANDLE, 8
// NOT_ENOUGH_MEMORY, 17 NOT_SAME_DEVICE, 19 WRITE_PROTECT, 31 GEN_FAILURE,
// 32 SHARING_VIOLATION, 33 LOCK_VIOLATION, 80 FILE_EXISTS, 87
// INVALID_PARAMETER, 109 BROKEN_PIPE, 112 DISK_FULL, 145 DIR_NOT_EMPTY, 170
// BUSY, 183 ALREADY_EXISTS, 206 FILENAME_EXCED_RANGE, 231 PIPE_BUSY, 233
// PIPE_NOT_CONNECTED, 995 OPERATION_ABORTED, 1117 IO_DEVICE, 1225
// CONNECTION_REFUSED, 1460 TIMEOUT, 1921 CANT_RESOLVE_FILENAME.
int WindowsErrorCode(int err, Call call) {
  // Codes that depend on the call are settled first, and the rest break out to the general table.
  // ECONNREFUSED is 2 when connecting to a pipe but 1225 elsewhere; EEXIST is 183 for a rename and
  // 80 for a plain file call.
  switch (call) {
    case Call::kLock:
      if (err == EAGAIN || err == EACCES) return 33;
      break;
    case Call::kPipeConnect:
      // A socket path that is absent, or that nobody listens on, is a pipe
      // that does not exist; a full backlog is all instances busy.
      if (err == ENOENT || err == ECONNREFUSED) return 2;
      if (err == EAGAIN) return 231;
      break;
    case Call::kPipeIO:
      if (err == ENOTCONN) return 233;
      break;
    case Call::kCreateFile:
      if (err == EEXIST) return 80;
      break;
    case Call::kCreateFolder:
    case Call::kRename:
      if (err == EEXIST) return 183;
      break;
    case Call::kFile: break;
  }
  switch (err) {
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EMFILE:
    case ENFILE: return 4;
    case EACCES:
    case EPERM:
    case EISDIR: return 5;
    case EBADF: return 6;
    case ENOMEM: return 8;
    case EXDEV: return 17;
    case EROFS: return 19;
    case ETXTBSY: return 32;
    case EEXIST: return 80;
    case EINVAL: return 87;
    case EPIPE:
    case ECONNRESET: return 109;
    case ENOSPC:
    case EDQUOT: return 112;
    case ENOTEMPTY: return 145;
    case EBUSY: return 170;
    case ENAMETOOLONG: return 206;
    case EINTR: return 995;
    case EIO: return 1117;
    case ECONNREFUSED: return 1225;
    case ETIMEDOUT: return 1460;
    case ELOOP: return 1921;
    default: return 31;
  }
}

// Wraps no sentinel and holds no errno, so ErrnoOf finds nothing in such an error.
errors::Error MakeWindowsError(int code, std::string message) {
  return errors::Typed(WindowsError{code}, std::move(message));
}

namespace {

// Looks at this one error and not at its causes; the two functions below do the walking.
std::optional<int> ownCode(const errors::Error& err) {
  if (const void* p = err.PayloadFor(typeid(SysError))) {
    const auto* sys = static_cast<const SysError*>(p);
    return WindowsErrorCode(sys->err, sys->call);
  }
  if (const void* p = err.PayloadFor(typeid(WindowsError))) return static_cast<const WindowsError*>(p)->code;
  return std::nullopt;
}

// Depth first, the outer error before its causes, so a code put on by a higher layer hides those
// beneath it.
std::optional<int> firstCode(const errors::Error& err) {
  if (auto code = ownCode(err)) return code;
  for (const errors::Error& cause : err.Unwrap()) {
    if (auto code = firstCode(cause)) return code;
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> WindowsErrorCodeOf(const errors::Error& err) { return firstCode(err); }

// Searches every branch instead of stopping at the first code. For a join of errors with codes 2
// and 5, WindowsErrorCodeOf gives 2, yet this is true for 5 as well.
bool HasWindowsErrorCode(const errors::Error& err, int code) {
  // An empty optional equals no int, so an error without a code does not match even 0.
  if (ownCode(err) == code) return true;
  for (const errors::Error& cause : err.Unwrap()) {
    if (HasWindowsErrorCode(cause, code)) return true;
  }
  return false;
}

}  // namespace platform
