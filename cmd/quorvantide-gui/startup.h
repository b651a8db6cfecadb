// The program's entry: from process start to the window's message loop.
//
// Start-up answers the build-flavour flag and the privileged command-line
// modes without building a service, opening a window or touching the
// network; anything else opens the window. What start-up needs of the
// operating system comes through StartupPlatform so tests can run every
// command line in-process.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "seam/errors/errors.h"

namespace gui {

inline constexpr std::string_view kAppUserModelID = "Ostrevale.Quorvantide";

struct StartupPlatform {
  // Sets the process's application identity (the desktop application id).
  std::function<errors::Result<void>(std::string_view id)> setAppUserModelID;
  // The program's own executable path.
  std::function<errors::Result<std::string>()> resolveExecutablePath;
  // Opens the window and runs its loop; a failure carries the shell's text.
  std::function<errors::Result<void>(const std::vector<std::string>& args)> runWindow;
  // Replaces the process with the app-modes program, the same arguments
  // given; returns only when it could not.
  std::function<errors::Result<void>(const std::vector<std::string>& args)> runAppModes;
  // Standard output (unbuffered: each call is written at once).
  std::function<void(std::string_view)> writeStdout;
};

StartupPlatform LinuxStartupPlatform();

// Runs start-up for the arguments after the program's path and gives the
// process's exit status.
int Run(const std::vector<std::string>& args, const StartupPlatform& platform);

}  // namespace gui
