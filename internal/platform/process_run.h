// The one run behind RunProcess, with what only a test harness hands it:
// the runner's own tests and the test machine's elevation prompt, which
// reach it through platform/testing/process_seam.h. The program's own code
// runs its children through RunProcess (process.h) and never includes this.
#pragma once

#include <sys/types.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "context/context.h"
#include "platform/process.h"
#include "seam/errors/errors.h"

namespace platform::detail {

struct RunSeam {
  // The executable descriptor (ProcessOptions::executable) stays open in
  // the program, so that a script executed through it can be read by its
  // interpreter (/dev/fd/N): the one descriptor above 2 such a program holds.
  bool executableIsScript = false;
  // Called after onStarted with the child's process id, for a caller that
  // tells someone else which process runs (not called for a detached run,
  // whose id we never learn).
  std::function<void(pid_t)> onStartedProcess{};
  // The descriptors that become the child's standard input, output and
  // error, for a caller that hands the program streams it was given (a
  // prompt's caller's terminal); nothing is then captured. They stay ours;
  // each must be above 2.
  std::optional<std::array<int, 3>> standardStreams{};
  // The child leads a session of its own (with its group, so the run still
  // ends it by its group), away from our controlling terminal.
  bool newSession = false;
  // For a root caller, a run as pkexec leaves its program: the process the
  // program is the child of (the run's reaper) takes this account as its
  // real user, as the process that asked pkexec has it, while the program
  // runs with every user id root's; AskingAccount in the program names
  // this account. Not for a detached run.
  std::optional<uid_t> askedBy{};
};

errors::Result<ProcessResult> RunProcessWith(const context::Context& ctx, const std::filesystem::path& program,
                                             const std::vector<std::string>& args, const ProcessOptions& options,
                                             const RunSeam& seam);

}  // namespace platform::detail
