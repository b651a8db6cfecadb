// Which executable may be elevated in the helper mode. An elevated copy
// that the user could replace would run the user's code as root, so only
// the official installation's files qualify: below the installation folder
// under Program Files, a regular file owned by root that no other account
// may write, in folders that are root's alone from "/" down (a root-owned
// sticky folder passes). The helper checks itself with it, and the
// removal's precheck checks the executable it would elevate.
//
//   TRY(appuninstall::CheckHelperExecutable("/opt/Ostrevale/Quorvantide/bin/quorvantide"));
#pragma once

#include <string_view>

#include "seam/errors/errors.h"

namespace appuninstall {

inline const errors::Error ErrUnsafeExecutable = errors::New("appuninstall: the executable may not be elevated");

// Against this machine's installation folder.
errors::Result<void> CheckHelperExecutable(std::string_view executable);
// Against installFolder (absolute and clean).
errors::Result<void> checkHelperExecutableIn(std::string_view executable, std::string_view installFolder);

// The helper's own program, which the start program execs from beside its
// folder (besideRelative under the maker's folder, where the program's
// package lays it next to the window program): that one path, judged as
// above, or a file of the installation folder.
errors::Result<void> CheckHelperProgram(std::string_view program, std::string_view besideRelative);
errors::Result<void> checkHelperProgramIn(std::string_view program, std::string_view besideRelative,
                                          std::string_view installFolder);

}  // namespace appuninstall
