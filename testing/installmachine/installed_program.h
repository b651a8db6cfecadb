// The program installed on a test machine as its package lays it out: the
// start-up program and the app modes it execs into, under the official
// installation folder in Program Files, each folder root's and open to
// no one else. Only such a copy may be elevated as the app-removal helper,
// so a program that removes apps on the machine gives this path as the
// executable the user started.
#pragma once

#include <filesystem>

#include "machine.h"
#include "seam/errors/errors.h"

namespace installmachine {

// Copies program (as bin/quorvantide) and appModes (as
// libexec/quorvantide-app-modes) into machine's installation folder,
// replacing an earlier copy, and gives the installed program's path.
errors::Result<std::filesystem::path> InstallProgram(const Machine& machine, const std::filesystem::path& program,
                                                     const std::filesystem::path& appModes);

}  // namespace installmachine
