#include "msiexecstandin/chain.h"

#include <fcntl.h>

#include "msiexecstandin/layout.h"
#include "msiexecstandin/road.h"
#include "platform/files.h"

namespace msiexecstandin::detail {

namespace fs = std::filesystem;

errors::Result<void> CheckInstallChain(const fs::path& programFiles, const fs::path& folder) {
  const Road road = TRY(Road::Open(programFiles));
  // The deepest folder that exists is walked with every folder above it.
  // Without Program Files nothing lies there to be trusted (and nothing
  // can be staged there).
  fs::path at = IsBelow(folder, programFiles) ? folder : programFiles;
  while (true) {
    auto held = road.Hold(at);
    if (held) return errors::Ok();
    if (errors::Is(held.error(), platform::ErrUnsafeFolder) || !errors::Is(held.error(), platform::ErrNotExist)) {
      return held.error();
    }
    if (at == programFiles) return errors::Ok();
    at = at.parent_path();
  }
}

errors::Result<void> CheckCarried(const fs::path& entry) {
  auto fd = TRY(platform::OpenNoFollow(entry, O_PATH));
  const platform::FileInfo info = TRY(platform::Stat(fd.get()));
  if (info.IsFolder()) return platform::CheckFolderToMakeIn(fd.get(), entry);
  if (info.uid != platform::CurrentOwner()) {
    return errors::Errorf("%s is owned by another account (uid %d) and is not carried into the installation",
                          entry.native(), info.uid);
  }
  return errors::Ok();
}

}  // namespace msiexecstandin::detail
