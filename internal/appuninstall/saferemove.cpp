#include "appuninstall/saferemove.h"

namespace appuninstall {

namespace {
const errors::Error errNotBuilt = errors::New("appuninstall: safe removal is not built yet");
}  // namespace

errors::Result<void> CheckPurgeAllowed(const std::vector<std::string>&, const std::vector<std::string>&) {
  return errors::Errorf("%w: %v", ErrPurgeProtected, errNotBuilt);
}
errors::Result<void> SafeRemove(const std::string&) { return errNotBuilt; }
errors::Result<void> CheckRemovable(const std::string&) { return errNotBuilt; }
errors::Result<void> checkRemovalPath(const std::string&) { return errNotBuilt; }
errors::Result<bool> checkResolved(const std::string&) { return errNotBuilt; }

}  // namespace appuninstall
