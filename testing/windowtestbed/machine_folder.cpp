#include "machine_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <optional>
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

constexpr std::string_view kRunLock = "run.lock";

// The lock of the run that holds the folder, or none, read through the
// held folder; a file of another owner than root at the name is refused.
errors::Result<std::optional<platform::UniqueFd>> OpenRunLock(int machine, const fs::path& shown, bool create) {
  auto lock = create ? platform::OpenAt(machine, kRunLock, O_RDWR | O_CREAT | O_NOFOLLOW, 0600)
                     : platform::OpenAt(machine, kRunLock, O_RDWR | O_NOFOLLOW);
  if (!lock) {
    if (!create && errors::Is(lock.error(), platform::ErrNotExist)) return std::optional<platform::UniqueFd>();
    return std::unexpected(lock.error());
  }
  TRY(platform::CheckRootOnly(lock->get(), shown / kRunLock));
  return std::optional<platform::UniqueFd>(std::move(*lock));
}

// A refusal naming the run that holds the folder, when one does.
errors::Result<void> RefuseWhenHeld(int lock, const fs::path& shown) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(lock, F_OFD_GETLK, &whole) != 0) {
    return errors::Errorf("testbed: %s: %s", (shown / kRunLock).string(), std::strerror(errno));
  }
  if (whole.l_type == F_UNLCK) return errors::Ok();
  std::string holder = platform::ReadAll(lock, 256).value_or("");
  while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
  return errors::Errorf("%w: %s is held by the run of %s, which is still running; end that run first (Ctrl-C in its "
                        "terminal), or give another folder with --machine <folder>",
                        ErrMachineInUse, shown.string(), holder.empty() ? std::string("a process") : holder);
}

// Refused when a run holds the machine at absolute (nothing of it exists: none).
errors::Result<void> RefuseWhenInUse(const fs::path& absolute) {
  auto machine = platform::ResolveTrustedFolder(absolute);
  if (!machine) {
    if (errors::Is(machine.error(), platform::ErrNotExist)) return errors::Ok();
    return std::unexpected(machine.error());
  }
  auto lock = TRY(OpenRunLock(machine->fd.get(), machine->path, false));
  if (lock) TRY(RefuseWhenHeld(lock->get(), machine->path));
  return errors::Ok();
}

}  // namespace

namespace {

errors::Result<fs::path> Make(const fs::path& absolute, bool fresh) {
  TRY(RefuseWhenInUse(absolute));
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

errors::Result<platform::UniqueFd> HoldMachineFolder(const fs::path& folder) {
  auto machine = TRY(platform::ResolveTrustedFolder(fs::absolute(folder)));
  auto lock = std::move(*TRY(OpenRunLock(machine.fd.get(), machine.path, true)));
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (::fcntl(lock.get(), F_OFD_SETLK, &whole) != 0) {
    if (errno != EAGAIN && errno != EACCES) {
      return errors::Errorf("testbed: %s: %s", (machine.path / kRunLock).string(), std::strerror(errno));
    }
    TRY(RefuseWhenHeld(lock.get(), machine.path));
    return errors::Errorf("%w: %s", ErrMachineInUse, machine.path.string());
  }
  const std::string holder = "process " + std::to_string(::getpid()) + " (the testbed of scripts/run.sh, process " +
                             std::to_string(::getppid()) + ")\n";
  if (::ftruncate(lock.get(), 0) != 0 || ::lseek(lock.get(), 0, SEEK_SET) != 0) {
    return errors::Errorf("testbed: %s: %s", (machine.path / kRunLock).string(), std::strerror(errno));
  }
  TRY(platform::WriteAll(lock.get(), holder));
  return lock;
}

}  // namespace windowtestbed
