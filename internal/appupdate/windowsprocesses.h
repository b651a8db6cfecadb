// What every PowerShell child of the self-update and of the updater gets:
// its environment and the path of the system program. Both programs
// compile this in.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "seam/errors/errors.h"

namespace appupdate {

// processEnvironment ("NAME=value" entries, in their order) without any
// entry named PSModulePath in any letter case, then extra. A user's module
// path must not decide which Authenticode or installer cmdlets run.
std::vector<std::string> windowsPowerShellEnvironment(const std::vector<std::string>& processEnvironment,
                                                      const std::vector<std::string>& extra);
// The same over this process's environment.
std::vector<std::string> windowsPowerShellEnvironment(const std::vector<std::string>& extra);

// The system folder (platform::KnownFolder::kSystem) joined with parts; a
// failure or an empty folder is "resolve Windows system directory: %w".
errors::Result<std::filesystem::path> quorvantideWindowsSystemExecutable(const std::vector<std::string>& parts);

// The updater's check whether the desktop program still runs, given to the
// system PowerShell after "-NoLogo -NoProfile -NonInteractive -Command": exit
// code 1 while any of its processes runs, 0 when none is left.
inline constexpr std::string_view quorvantideExitWaitScript =
    "if (Get-Process -Name Quorvantide -ErrorAction SilentlyContinue) { exit 1 }";

}  // namespace appupdate
