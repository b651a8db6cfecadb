// The updater installs only once the desktop program has exited: it asks
// the system PowerShell, every 250 ms, whether any process of the program
// still runs on the machine (any user's), for at most 30 s.
//
//   TRY(platformsteps::WaitForQuorvantideExit(ctx, platformsteps::LinuxExitWaitSteps()));
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "context/context.h"
#include "seam/errors/errors.h"

namespace platformsteps {

inline const errors::Error ErrSystemPathUnavailable =
    errors::New("quorvantide-updater: Windows system path is unavailable");
inline const errors::Error ErrStillRunning = errors::New("quorvantide-updater: Quorvantide is still running");
inline const errors::Error ErrCannotInspect =
    errors::New("quorvantide-updater: cannot inspect running Quorvantide processes");

struct ExitWaitSteps {
  // The System folder.
  std::function<errors::Result<std::filesystem::path>()> systemFolder;
  // Runs the program to its end under ctx, with the updater's environment
  // and no output kept; its Windows exit code, or an error when it did not
  // start. A child killed at the deadline gives -1.
  std::function<errors::Result<int>(const context::Context&, const std::filesystem::path&,
                                    const std::vector<std::string>&)>
      run;
  std::shared_ptr<context::Sleeper> sleeper;
};

ExitWaitSteps LinuxExitWaitSteps();

errors::Result<void> WaitForQuorvantideExit(const context::Context& ctx, const ExitWaitSteps& steps);

}  // namespace platformsteps
