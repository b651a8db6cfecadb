// The one child-process runner of the program.
//
// RunProcess starts a program directly with an argument list (never a
// shell), with the program's environment or a given one, standard input
// from /dev/null, and standard output and standard error captured together
// through one pipe, so the bytes stay in the order they were written (or
// standard output alone, or nothing). The child joins a process group of
// its own before it executes, which stands for a Windows job, and runs
// under a small reaper process of ours, which waits for it on a pidfd:
// when the context ends the group is killed with SIGKILL and the run fails
// with the context's error; when the child exits, whatever it left behind
// in its group is killed too; the child dies with the thread that started
// it if the program itself goes away. A program that detaches into a
// session of its own is not followed (our msiexec stand-in's worker and
// the services it starts must outlive it) unless the run asks for the
// whole tree: then the kernel holds every process the child starts, even
// one that leaves the group, starts a session of its own or forks twice
// (in a PID namespace of the run's own, in a cgroup of its own, or below
// the reaper as a child subreaper: see TreeHold), and all of them are killed at the context's
// end, when the run returns and when our program goes away. Output beyond the limit is read and dropped, so a chatty child
// never blocks.
//
// A detached run is the exception: the program starts in a session of its
// own, which it leads with its process group, with every standard stream on
// /dev/null, is not waited for and outlives us.
//
//   platform::ProcessOptions options{.windowsExitCodes = true};
//   auto run = TRY(platform::RunProcess(ctx, msiexec, {"/i", package}, options));
//   if (run.exitCode == 1602) ...
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "context/context.h"
#include "seam/errors/errors.h"

namespace platform {

struct ProcessOptions {
  // The whole environment of the child ("NAME=value"); nullopt passes the
  // program's own unchanged.
  std::optional<std::vector<std::string>> env{};
  // Empty: the program's working folder.
  std::filesystem::path workingDir{};
  // Bytes of output kept; the rest is read and dropped.
  std::size_t outputLimit = std::size_t{1} << 20;
  // The child is one of our stand-ins of a Windows program: its exit status
  // is a Windows exit code modulo 256, read back by WindowsExitCodeFromStatus.
  bool windowsExitCodes = false;
  // Every process the child starts is killed with the run, also one that
  // left its group or session (a Windows job with kill-on-close), held as
  // WholeTreeHold says.
  bool wholeTree = false;
  // Which streams reach the output; the others go to /dev/null.
  enum class Capture { kBothStreams, kStandardOutput, kNothing };
  Capture capture = Capture::kBothStreams;
  // Executes the file held open by this descriptor instead of the path,
  // which is still the child's first argument. The file must be a binary,
  // as a script executed this way cannot find itself by path.
  int executable = -1;
  // How long the output may stay open after the child exited; the
  // processes it left behind live until the output closes or this passes,
  // when the output is closed (outputLeftOpen). Zero: they are killed as
  // soon as the child exits.
  context::Duration outputWait{0};
  // Called on the calling thread once the child executes the program.
  std::function<void()> onStarted{};
  // Starts the program in a session of its own, every standard stream on
  // /dev/null, and returns as soon as it executes: not waited for, not
  // bound to the context, left running when our program ends.
  bool detached = false;
};

struct ProcessResult {
  // Standard output and standard error, interleaved as written.
  std::string output;
  bool outputTruncated = false;
  // The exit code (read back as a Windows code when asked); -1 when the
  // child was killed by a signal.
  int exitCode = -1;
  // The signal that killed the child, or 0.
  int signal = 0;
  // The child exited but its output stayed open past outputWait.
  bool outputLeftOpen = false;
};

// How this machine holds the processes of a whole-tree run, chosen once
// per account, at the first such run, by what the kernel allows, the first
// it offers. At every hold the tree starts a session of its own (it shares
// neither our session nor our controlling terminal) and sees the cgroup
// file system read-only, from a cgroup namespace rooted at its own cgroup,
// locked so that it cannot undo that (where the kernel refuses the
// namespaces outside kNamespace, the tree of an account that is not root
// still sees and may write the account's cgroups):
enum class TreeHold {
  // The run's reaper is the first process of a PID namespace of its own,
  // inside a user namespace that maps our account to itself (root needs
  // none), with its own /proc. No process of the tree can name the reaper,
  // our program, its threads or any other process outside, nor reach their
  // memory (the user namespace gives it no right over a process outside
  // it); the reaper's end ends every process of the namespace. The tree
  // shares our program's cgroup (it cannot write it).
  kNamespace,
  // The tree runs in a cgroup of the run's own, below ours where our
  // account may write it (a delegated cgroup v2), under a reaper as with
  // kSubreaper. Our program ends the run with cgroup.kill and waits until
  // the cgroup is empty, so a tree that ends or stops its reaper still ends
  // with the run. A process of the tree can still stop a thread of our
  // program by its id (also by a signal the kernel sends for it,
  // F_SETOWN_EX, which the tree's own end sends again) or reach our memory
  // through /proc; the run's error then says that the tree was not held,
  // where that is seen.
  kCgroup,
  // The reaper is a child subreaper and the tree runs under a filter of the
  // calls aimed at the reaper and at our program. A process of the tree
  // can still reach them by a way the filter does not list (a signal sent
  // by the kernel on its behalf, a thread of our program by its id, our
  // memory through /proc), and the run's error then says that the tree was
  // not held. A process of the tree that clears its parent-death signal
  // and had its reaper ended outlives the run.
  kSubreaper,
};

// A whole-tree run held by a subreaper whose tree ended or stopped the
// reaper: what the tree left may still run, and the run's end (by its
// limit or otherwise) is not that of its processes.
inline const errors::Error ErrTreeNotHeld = errors::New("platform: the run's processes were not held");

// The hold of this machine's whole-tree runs, and its name ("PID namespace",
// "cgroup", "subreaper").
TreeHold WholeTreeHold();
const char* TreeHoldName(TreeHold hold);

// Runs program to its end. An exit with any code is a result; the run
// fails only when the program could not be started (a SysError: ENOENT is
// Windows code 2, EACCES 5) or when ctx ended before it exited (the error
// wraps ctx's own error; every process of the run has been killed and
// reaped). A detached run gives an empty result (exit code -1) once the
// program executes.
errors::Result<ProcessResult> RunProcess(const context::Context& ctx, const std::filesystem::path& program,
                                         const std::vector<std::string>& args, const ProcessOptions& options = {});

// Our stand-ins of Windows programs exit with the Windows code modulo 256,
// as a Linux exit status holds no more. This is the one table that reads
// such a status back to the Windows codes the program acts on: 199 is 1223
// (the elevation was refused), 66 is 1602 (the user canceled), 67 is 1603
// (fatal installer error), 69 is 1605 (unknown product), 82 is 1618
// (another install runs), 103 is 1639 (invalid command line), 105 is 1641
// (restart started) and 194 is 3010 (restart required). Any other status is
// itself.
int WindowsExitCodeFromStatus(int status);

// The exit status a stand-in gives for a Windows exit code: code modulo 256.
int StatusForWindowsExitCode(int code);

}  // namespace platform
