/*
 * Puts the helper's path ahead of the caller's arguments, starts it with writable input, and reaps
 * stray descendants.
 */
#include "zevkomutation/testing/holder_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cerrno>

namespace zevkomutation::testing {

namespace {

std::vector<std::string> HolderArguments(const std::vector<std::string>& args) {
  std::vector<std::string> all = {QV_HOLDER_PATH};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

}  // namespace

HolderProcess::HolderProcess(const std::vector<std::string>& args)
    : child_(HolderArguments(args), {.input = true}) {}

void BecomeSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

void KillAndReap(pid_t pid) {
  // kill with 0 or a negative pid would signal a group of processes.
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  // Only an interrupted wait is repeated; ECHILD ends the loop.
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace zevkomutation::testing
