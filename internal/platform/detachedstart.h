// Starts a program that nobody waits for: it leaves the caller's session
// and becomes init's child (a double fork), leads a session and a process
// group of its own (so a signal to its group reaches it), with the null device on its
// standard streams, no descriptor of the caller and an empty signal mask.
// Given an account, it drops to that account's groups, group and user
// before the program runs (the caller must be root). The start waits only
// until the program runs or has failed to.
//
// A hand-over start runs a prompt (pkexec) that starts the real program
// once the user has answered it, and waits until then: descriptor 3 of the
// prompt is a pipe that the prompt's exec of the program closes, as pkexec
// marks every descriptor above 2 close-on-exec; the start then tells the
// prompt that ran its program from the one that ended, by the process's
// name. It never waits for the program itself.
//
//   auto pid = TRY(platform::StartDetached({.argv = {program}, .env = env,
//                                           .account = DetachedAccount{uid, gid, groups}}));
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "seam/errors/errors.h"

namespace platform {

// The process to run the program in could not be made (fork failed).
inline const errors::Error ErrDetachedNotMade = errors::New("platform: the detached process could not be made");

struct DetachedAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups{};
};

struct DetachedStart {
  // argv[0] is the program's absolute path.
  std::vector<std::string> argv;
  // The whole environment ("NAME=value").
  std::vector<std::string> env{};
  std::filesystem::path workingDir = "/";
  std::optional<DetachedAccount> account = std::nullopt;
  // argv[0] is a prompt that runs another program; wait for its answer.
  bool handOver = false;
  // With handOver, for a program that reads who asked from its parent
  // (AskingAccount): the prompt's parent, a process of the caller's
  // account, stays until the program sends it kAskerReadSignal (by kill:
  // one queued in its name by another process counts for nothing), ends,
  // or kAskerWait passed, and the start answers then. Without it the
  // parent ends once the prompt ran its program, and a program that reads
  // its parent later finds whoever adopted it, or none.
  bool awaitAsker = false;
};

// The longest a hand-over start waits for the program's read of its asker.
inline constexpr int kAskerWaitSeconds = 10;

// A hand-over start's prompt ended without running its program (pkexec:
// 126 for a dismissed prompt, 127 when not authorised or the program could
// not be run); exitCode is -1 when a signal ended it.
struct PromptEnded {
  int exitCode = 0;
  std::string Error() const;
};
errors::Error NewPromptEnded(int exitCode);

// The program's process id. A program that did not start (the account
// change, the working folder or exec failed) is a SysError of "exec".
errors::Result<pid_t> StartDetached(const DetachedStart& start);

}  // namespace platform
