// Where the updater finds the system programs it starts: under the System
// known folder (our stand-ins on Linux), never on PATH.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "seam/errors/errors.h"

namespace updaterinstall {

// The System folder joined with parts; whether the file exists is not
// checked.
errors::Result<std::filesystem::path> SystemExecutable(const std::vector<std::string>& parts);

}  // namespace updaterinstall
