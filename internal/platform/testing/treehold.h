// For tests only: whole-tree runs at a hold of the test's choosing, so that
// each hold the machine offers is tried, not only the first.
#pragma once

#include <optional>

#include "platform/process.h"

namespace platform::testing {

// Whether this machine offers the hold to our account now (probed anew).
bool TreeHoldOffered(TreeHold hold);

// Whole-tree runs of this process are held so from now on (nullopt: as
// WholeTreeHold chose). Only a hold TreeHoldOffered gives.
void ForceTreeHold(std::optional<TreeHold> hold);

}  // namespace platform::testing
