#include "testmachineprompt/owned_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/syserror.h"
#include "platform/unixsocket.h"

namespace testmachineprompt {

errors::Result<platform::UniqueFd> ListenUnixOwned(const std::filesystem::path& path, uid_t owner, mode_t mode,
                                                   int backlog) {
  platform::UniqueFd fd = TRY(platform::BindUnix(path));
  // The socket file was made by bind just now; a link there would be one
  // made since, by whoever may write to its folder, which the caller holds.
  if (::lchown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return platform::MakeSysError("chown", path.native(), err);
  }
  if (::chmod(path.c_str(), mode) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return platform::MakeSysError("chmod", path.native(), err);
  }
  if (::listen(fd.get(), backlog) != 0) return platform::MakeSysError("listen", path.native(), errno);
  return fd;
}

}  // namespace testmachineprompt
