// Where the onboarding journey keeps its state, and the change lock beside it.
//
// DefaultPaths names two files of one folder: the onboarding state file and
// "onboarding.lock", the file of the process-wide change lock. It only
// computes paths: it creates, opens and checks nothing, so a path it gives
// may not exist yet or may not be usable.
//
//   auto paths = journey::DefaultPaths();
//   if (!paths) logging::Printf("quorvantide: %s", paths.error().Message());
#pragma once

#include <filesystem>

#include "seam/errors/errors.h"

namespace journey {

struct Paths {
  std::filesystem::path state;  // the onboarding state file
  std::filesystem::path lock;   // "onboarding.lock" in the same folder
};

// QUORVANTIDE_JOURNEY_STATE_PATH, when set and not empty, is the state path
// exactly as given; otherwise "Quorvantide/onboarding.json" in the roaming
// application-data folder. When that folder cannot be determined the error
// is "journey: resolve user config directory: %w" with the folder failure.
errors::Result<Paths> DefaultPaths();

}  // namespace journey
