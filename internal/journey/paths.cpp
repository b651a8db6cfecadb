/*
 * Picks the state file, from an environment variable or else under the roaming folder, and names a
 * lock file in the same folder.
 */
#include "journey/paths.h"

#include <cstdlib>

#include "platform/knownfolders.h"

namespace journey {

namespace {
constexpr const char* kStatePathVariable = "QUORVANTIDE_JOURNEY_STATE_PATH";
constexpr const char* kLockName = "onboarding.lock";
}  // namespace

errors::Result<Paths> DefaultPaths() {
  if (const char* state = std::getenv(kStatePathVariable); state != nullptr && *state != '\0') {
    // This branch does not look up the known folder, so it works where that lookup fails.
    std::filesystem::path state_path(state);
    return Paths{state_path, state_path.parent_path() / kLockName};
  }
  auto config = platform::GetKnownFolder(platform::KnownFolder::kRoamingAppData);
  if (!config) return errors::Errorf("journey: resolve user config directory: %w", config.error());
  std::filesystem::path folder = *config / "Quorvantide";
  return Paths{folder / "onboarding.json", folder / kLockName};
}

}  // namespace journey
