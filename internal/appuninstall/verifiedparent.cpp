// The parent folder through which a path is removed: held, proven to be
// the folder its name names, owned by root.
#include <string>
#include <utility>

#include "appuninstall/saferemove.h"
#include "appuninstall/saferemove_internal.h"
#include "platform/files.h"
#include "platform/filesecurity.h"
#include "platform/identity.h"

namespace appuninstall {

namespace internal {

// The test seam's way in (testing/parent_seam.cpp): replaces the hook run
// at each step (none: nothing runs), gives the previous one.
ParentHook ExchangeParentHook(ParentHook hook);

namespace {

ParentHook parentHook;

errors::Error unsafe(const std::string& named, std::string_view words) {
  return errors::Errorf("%w: %s %s", ErrUnsafePath, named, words);
}

}  // namespace

ParentHook ExchangeParentHook(ParentHook hook) { return std::exchange(parentHook, std::move(hook)); }

errors::Result<void> checkTrustedParent(const std::string& folder, int fd) {
  auto info = platform::Stat(fd);
  if (!info || !info->IsFolder()) return unsafe(folder, "is not a directory");
  // From the held folder itself: a name read again could name another.
  auto security = platform::SecurityOf(fd);
  if (!security || security->owner.empty()) return unsafe(folder, "has no readable owner");
  const std::string& owner = security->owner;
  if (owner != platform::kAdministratorsSID && owner != platform::kLocalSystemSID &&
      owner != platform::kTrustedInstallerSID) {
    return unsafe(folder, "is not owned by Administrators or SYSTEM");
  }
  return errors::Ok();
}

errors::Result<std::optional<VerifiedParent>> openVerifiedParent(const std::string& path) {
  TRY(checkRemovalPath(path));
  const std::size_t slash = path.rfind('/');
  VerifiedParent held;
  held.parent = slash == 0 ? "/" : path.substr(0, slash);
  held.name = path.substr(slash + 1);
  // Every folder from "/" down opened on the one before without following
  // a link; names below it are resolved only relative to it.
  auto opened = platform::OpenFolderNoFollow(held.parent);

  if (!TRY(checkResolved(path))) return std::nullopt;
  if (!opened) return unsafe(held.parent, "cannot be opened");
  held.fd = std::move(*opened);
  auto info = platform::Stat(held.fd.get());
  if (!info) return unsafe(held.parent, "cannot be inspected");
  if (parentHook) parentHook(ParentStep::kOpened, held.parent);
  auto named = platform::StatAt(AT_FDCWD, held.parent);
  if (!named || !(named->id == info->id)) return unsafe(held.parent, "changed while it was checked");
  if (parentHook) parentHook(ParentStep::kProven, held.parent);
  TRY(checkTrustedParent(held.parent, held.fd.get()));
  return std::optional<VerifiedParent>(std::move(held));
}

}  // namespace internal

errors::Result<void> CheckRemovable(const std::string& path) {
  TRY(internal::openVerifiedParent(path));
  return errors::Ok();
}

}  // namespace appuninstall
