#include "machine_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/files.h"
#include "platform/removetree.h"

namespace windowtestbed {

namespace {

namespace fs = std::filesystem;

// A folder below the proven one, made root's with mode whatever it was.
errors::Result<platform::UniqueFd> HeldFolder(const fs::path& machine, const fs::path& named, mode_t mode) {
  auto folder = TRY(platform::ResolveTrustedFolder(machine, named, mode));
  if (::fchmod(folder.fd.get(), mode) != 0) {
    return errors::Errorf("testbed: %s: %s", folder.path.string(), std::strerror(errno));
  }
  return std::move(folder.fd);
}

// A new empty file of our own at name, whatever lay there before.
errors::Result<void> NewFile(int folder, std::string_view name, const fs::path& shown) {
  if (::unlinkat(folder, std::string(name).c_str(), 0) != 0 && errno != ENOENT) {
    return errors::Errorf("testbed: %s: %s", (shown / name).string(), std::strerror(errno));
  }
  TRY(platform::CreateExclusiveAt(folder, name, 0644));
  return errors::Ok();
}

}  // namespace

namespace {

errors::Result<fs::path> Make(const fs::path& absolute, bool fresh) {
  if (fresh) {
    auto kept = platform::ResolveTrustedFolder(absolute);
    if (kept) {
      // The desktop account owns folders inside the machine: removed
      // through held folders, so that nothing it swaps in meanwhile leads
      // the removal out of the machine.
      auto parent = TRY(platform::ResolveTrustedFolder(kept->path.parent_path()));
      auto removed = platform::RemoveTreeAt(parent.fd.get(), kept->path.filename().string(), kept->path.string());
      if (!removed) {
        return errors::Errorf("testbed: cannot start %s over: %w", kept->path.string(), removed.error());
      }
    } else if (!errors::Is(kept.error(), platform::ErrNotExist)) {
      return std::unexpected(kept.error());
    }
  }
  auto machine = TRY(platform::ResolveTrustedFolder(absolute, {}, 0755));
  // Its desktop account reaches its home and programs through these.
  if (::fchmod(machine.fd.get(), 0755) != 0) {
    return errors::Errorf("testbed: %s: %s", machine.path.string(), std::strerror(errno));
  }
  TRY(HeldFolder(machine.path, "home", 0755));
  TRY(HeldFolder(machine.path, "home/runtime", 0700));
  auto catalog = TRY(HeldFolder(machine.path, "catalog", 0755));
  TRY(NewFile(machine.fd.get(), "xvfb.log", machine.path));
  TRY(NewFile(machine.fd.get(), "window.log", machine.path));
  TRY(NewFile(catalog.get(), "catalog.json", machine.path / "catalog"));
  return machine.path;
}

}  // namespace

errors::Result<fs::path> MakeMachineFolder(const fs::path& folder, bool fresh) {
  auto made = Make(fs::absolute(folder), fresh);
  if (!made && errors::Is(made.error(), platform::ErrUnsafeFolder)) {
    return errors::Errorf("testbed: %s lies where another account than root could change it or a folder on the way "
                          "(%w); the machine's programs, run as root, would not take it as their machine, and nothing "
                          "was written there: give a folder below one that only root can change",
                          folder.string(), made.error());
  }
  return made;
}

}  // namespace windowtestbed
