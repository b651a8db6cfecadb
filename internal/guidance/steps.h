// The step table's rules shared by the service's methods.
#pragma once

#include <optional>
#include <vector>

#include "guidance/guidance.h"

namespace guidance {

// Marks step done or open, its action following.
void setDone(Step& step, bool done);

// True when there are steps and every one is done: a checklist with
// nothing checked yet is not done.
bool allDone(const std::optional<std::vector<Step>>& steps);

}  // namespace guidance
