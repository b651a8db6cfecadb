// Test-side driver of zevkomutation_holder: starts it with pipes on its
// standard input and output, reads its lines, sends commands, kills it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/child.h"

namespace zevkomutation::testing {

class HolderProcess {
 public:
  // Starts the helper with these arguments after the program name.
  explicit HolderProcess(const std::vector<std::string>& args);

  bool started() const { return child_.started(); }
  pid_t pid() const { return child_.pid(); }

  // The next line of output without its line end; nullopt at the end of the
  // output or when nothing came in time (a guard against a hang only).
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return child_.ReadLine(limit);
  }
  void Send(const std::string& line) { child_.Send(line); }
  // Ends the input: the helper exits without releasing.
  void CloseInput() { child_.CloseInput(); }
  // SIGKILL, then waits for it.
  void Kill() { child_.Stop(SIGKILL); }
  // Waits for the exit; gives the exit status, or -1 when it was signalled.
  int Wait() { return testsupport::ExitCode(child_.Wait()); }

 private:
  testsupport::Child child_;
};

// Makes this process the reaper of orphaned descendants, so that a child
// left by a killed helper can be waited for.
void BecomeSubreaper();
// Kills and reaps a descendant.
void KillAndReap(pid_t pid);

}  // namespace zevkomutation::testing
