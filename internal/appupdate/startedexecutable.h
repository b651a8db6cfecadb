// The executable the user started. Start-up replaces itself with the window
// program (an exec), after which the process's own executable is that
// program; start-up therefore leaves its own path in
// QUORVANTIDE_STARTED_EXECUTABLE before the exec. A process that was not
// started so is its own executable.
#pragma once

#include <string>
#include <string_view>

#include "seam/errors/errors.h"

namespace appupdate {

inline constexpr std::string_view startedExecutableVariable = "QUORVANTIDE_STARTED_EXECUTABLE";

// The variable's absolute path, else the real path of /proc/self/exe.
errors::Result<std::string> startedExecutable();

}  // namespace appupdate
