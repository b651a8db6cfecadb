// The test machine's elevation prompt for a program run as a desktop
// account: a root-side server that starts an allowed program as root for
// the one account it serves, and its client (quorvantide-testmachine-prompt),
// which is called as pkexec is.
//
// The server listens on a socket only the caller's account (and root) may
// connect to, and still refuses any peer the kernel names as another
// account before it reads a byte. It runs only a program the machine
// allows, an absolute path to a regular file owned by root and writable by
// nobody else, checked on the descriptor it then executes, so a swap after
// the check cannot change what runs. The program gets the caller's
// standard streams and nothing else of the caller's, the working folder
// "/", a session of its own and the environment every root program of
// ours starts from (platform::ElevatedEnvironment) with, of the given
// variables, those the options keep, plus PKEXEC_UID. It is killed with its group when its client goes away or the
// server stops. It does not ask anyone anything: declined() answers for the
// user. A script runs too, executed through its descriptor, which then
// stays open in it for its interpreter (its one descriptor above 2).
//
//   auto server = TRY(testmachineprompt::PromptServer::Start(
//       socket, {.caller = uid, .allowed = installedProgram, .environment = env}));
//   // the account runs: QUORVANTIDE_TESTMACHINE_PROMPT=<socket> quorvantide-testmachine-prompt <program> ...
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/elevatedenvironment.h"
#include "seam/errors/errors.h"

namespace testmachineprompt {

// The client's exit statuses when the program did not run, as pkexec's.
inline constexpr int kDeclinedStatus = 126;
inline constexpr int kRefusedStatus = 127;

struct Options {
  // The one account allowed to ask.
  uid_t caller = 0;
  // Which programs may be elevated; unset allows none.
  std::function<bool(const std::filesystem::path&)> allowed{};
  // The variables on offer to the elevated program ("NAME=value"), and
  // which of them it keeps beyond its chosen environment (PKEXEC_UID is
  // the server's to add).
  std::vector<std::string> environment{};
  std::span<const platform::KeptVariable> kept{};
  // True: answer as a dismissed prompt (126). Unset: never.
  std::function<bool()> declined{};
};

class PromptServer {
 public:
  // Makes the socket at socketPath (owned by options.caller, mode 0600;
  // nothing may be there) and starts serving. Called as root.
  static errors::Result<std::unique_ptr<PromptServer>> Start(const std::filesystem::path& socketPath,
                                                             Options options);
  // Stops as Stop does.
  ~PromptServer();
  PromptServer(const PromptServer&) = delete;
  PromptServer& operator=(const PromptServer&) = delete;

  // Stops accepting, kills the process group of every program still
  // running and reaps it, ends every thread and removes the socket. Any
  // number of times.
  void Stop();

  const std::filesystem::path& socketPath() const;

  // How many requests are being served: asked for, or running their
  // program (an updater between the window that asked and the one it
  // starts again).
  std::size_t Running() const;

  struct State;

 private:
  explicit PromptServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace testmachineprompt
