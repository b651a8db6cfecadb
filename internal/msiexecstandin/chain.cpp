/*
 * Checks who controls the folders an installation goes into and the entries carried over into it,
 * working on opened descriptors or held folders.
 */
#include "msiexecstandin/chain.h"

#include <fcntl.h>

#include <cerrno>

#include "msiexecstandin/layout.h"
#include "msiexecstandin/road.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/syserror.h"

namespace msiexecstandin::detail {

namespace fs = std::filesystem;

errors::Result<void> CheckInstallChain(const fs::path& programFiles, const fs::path& folder) {
  const Road road = TRY(Road::Open(programFiles));
  // The deepest folder that exists is walked with every folder above it.
  // Without Program Files nothing lies there to be trusted (and nothing
  // can be staged there).
  fs::path at = IsBelow(folder, programFiles) ? folder : programFiles;
  while (true) {
    // Climbs only while folders are missing: if /p/a exists but /p/a/b does not, the second try
    // holds /p/a. An unsafe folder, or any failure other than absence, ends the climb with that
    // error.
    auto held = road.Hold(at);
    if (held) return errors::Ok();
    if (errors::Is(held.error(), platform::ErrUnsafeFolder) || !errors::Is(held.error(), platform::ErrNotExist)) {
      return held.error();
    }
    if (at == programFiles) return errors::Ok();
    at = at.parent_path();
  }
}

errors::Result<platform::FileInfo> CheckCarried(int folder, const std::string& name, const fs::path& shown) {
  // O_NOFOLLOW with O_PATH opens a symbolic link itself, so the owner checked is the link's and
  // not its target's. The checks below use this one descriptor, so they concern the same object.
  platform::UniqueFd fd(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return platform::MakeSysError("open", shown.native(), errno);
  const platform::FileInfo info = TRY(platform::Stat(fd.get()));
  if (info.IsFolder()) {
    TRY(platform::CheckFolderToMakeIn(fd.get(), shown));
    return info;
  }
  if (info.uid != platform::CurrentOwner()) {
    return errors::Errorf("%s is owned by another account (uid %d) and is not carried into the installation",
                          shown.native(), info.uid);
  }
  return info;
}

}  // namespace msiexecstandin::detail
