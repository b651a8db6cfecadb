// Deleting a verified path through its held parent.
#include "appuninstall/saferemove.h"

#include <cerrno>

#include "appuninstall/saferemove_internal.h"
#include "platform/files.h"
#include "platform/removetree.h"

namespace appuninstall {

errors::Result<void> SafeRemove(const std::string& path) {
  auto held = TRY(internal::openVerifiedParent(path));
  if (!held) return errors::Ok();  // nothing there: nothing touched
  // The tree is named by the held descriptor and the last element, so a parent renamed since the
  // check does not redirect the deletion.
  if (auto removed = platform::RemoveTreeAt(held->fd.get(), held->name, path); !removed) {
    return errors::Errorf("appuninstall: remove %s: %w", path, removed.error());
  }
  // Only ENOENT proves absence: a stat that fails for another reason also counts as still present.
  auto left = platform::StatAt(held->fd.get(), held->name);
  if (left || platform::ErrnoOf(left.error()) != ENOENT) {
    return errors::Errorf("appuninstall: %s is still present after removal", path);
  }
  return errors::Ok();
}

}  // namespace appuninstall
