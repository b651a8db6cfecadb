// Which transactions a running program is handing over right now.
//
// The program that marks a transaction for replacement holds an exclusive
// lock on ".handover.lock" in the transaction's folder from just before
// the mark until the process ends (an open-file-description lock, so it
// ends however the process ends). Another instance starting meanwhile sees
// the lock held and leaves the transaction for a later start instead of
// reporting a hand-over as failed while its prompt is still open.
#pragma once

#include <filesystem>
#include <string_view>

#include "seam/errors/errors.h"

namespace appupdate {

inline constexpr std::string_view handOverLockName = ".handover.lock";

// Takes the lock on the transaction in folder for the rest of this process.
errors::Result<void> holdHandOver(const std::filesystem::path& folder);

// Whether another open of the lock (another process, as a rule) holds it.
bool handOverRunningElsewhere(const std::filesystem::path& folder);

}  // namespace appupdate
