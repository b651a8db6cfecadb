#include "platform/machinestate.h"

#include <fcntl.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "platform/files.h"
#include "platform/heldfolder.h"

namespace platform {

namespace {

// ProgramData as last resolved, held: every service query and registry
// read asks for it, and replaying the held walk costs a fraction of
// resolving it afresh. A process that keeps asking (a health loop, the
// window) watches it once it has asked kWatchAfter times: a poll that says
// nothing changed costs a fraction of a replay. A watch is not free: its
// process pays the kernel's grace period for it when it exits (or resolves
// afresh), which a process that asks a few times would feel most.
constexpr unsigned kWatchAfter = 32;

struct HeldProgramData {
  std::mutex mu;
  std::optional<HeldTrustedFolder> folder;
  unsigned asked = 0;  // replays of folder so far, up to kWatchAfter
};

// One for every caller (a static of the template below would be one per
// callback type).
HeldProgramData& heldProgramData() {
  static auto* held = new HeldProgramData();  // never destroyed: threads may ask at exit
  return *held;
}

// Calls f with the held folder while it is known to stand; false when it
// cannot be held (not absolute, missing, refused).
template <typename F>
bool withHeldProgramData(const std::filesystem::path& data, F&& f) {
  if (!data.is_absolute()) return false;
  HeldProgramData& shared = heldProgramData();
  std::lock_guard lock(shared.mu);
  std::optional<HeldTrustedFolder>* held = &shared.folder;
  if (!*held || (*held)->above() != data || !(*held)->Holds()) {
    auto fresh = HeldTrustedFolder::Resolve(data);
    if (!fresh) {
      held->reset();
      return false;
    }
    *held = std::move(*fresh);
    shared.asked = 0;
  } else if (shared.asked < kWatchAfter && ++shared.asked == kWatchAfter) {
    (void)(*held)->Watch();  // refused, each call replays the walk as before
  }
  f(**held);
  return true;
}

}  // namespace

errors::Result<std::filesystem::path> MachineStateFolder(std::string_view facility) {
  const std::filesystem::path data = TRY(GetKnownFolder(KnownFolder::kProgramData));
  std::filesystem::path missing = std::filesystem::path(kMachineStateFolderName) / facility;
  std::filesystem::path resolved;
  if (withHeldProgramData(data, [&](const HeldTrustedFolder& held) { resolved = held.path(); })) {
    return resolved / missing;
  }
  // Folders not made yet keep their names below the deepest one that
  // exists, which is resolved.
  std::filesystem::path existing = data;
  for (;;) {
    auto found = ResolveTrustedFolder(existing);
    if (found) return found->path / missing;
    const bool absent = errors::Is(found.error(), ErrNotExist) && !errors::Is(found.error(), ErrUnsafeFolder);
    if (!absent || existing == existing.parent_path() || existing.filename().empty()) return found.error();
    missing = existing.filename() / missing;
    existing = existing.parent_path();
  }
}

namespace {

// The two folders of this layer below the held ProgramData, each opened on
// the one before without following a link and made with mode when missing
// and asked for. Another account that could add, remove or replace names
// in either would decide what every facility reads and writes there: such
// a folder is refused (CheckFolderToMakeIn), whoever made it.
errors::Result<UniqueFd> holdFacility(int data, const std::filesystem::path& shownData, std::string_view facility,
                                      std::optional<mode_t> mode) {
  FolderRule rule;
  rule.check = CheckFolderToMakeIn;
  rule.make = mode;
  return HoldFolderBelow(data, shownData, std::filesystem::path(kMachineStateFolderName) / facility, rule);
}

errors::Result<UniqueFd> openFacility(std::string_view facility, std::optional<mode_t> mode) {
  const std::filesystem::path data = TRY(GetKnownFolder(KnownFolder::kProgramData));
  std::optional<errors::Result<UniqueFd>> opened;
  withHeldProgramData(data, [&](const HeldTrustedFolder& held) {
    opened = holdFacility(held.fd(), held.path(), facility, mode);
  });
  if (opened) return std::move(*opened);
  if (mode) {
    auto made = TRY(ResolveTrustedFolder(data, {}, *mode));
    return holdFacility(made.fd.get(), made.path, facility, mode);
  }
  return OpenFolderNoFollow(TRY(MachineStateFolder(facility)));
}

}  // namespace

errors::Result<UniqueFd> OpenMachineStateFolder(std::string_view facility) {
  return openFacility(facility, std::nullopt);
}

errors::Result<UniqueFd> MakeMachineStateFolder(std::string_view facility, mode_t mode) {
  auto held = TRY(openFacility(facility, mode));
  return Reopen(held.get(), O_RDONLY | O_DIRECTORY);
}

}  // namespace platform
