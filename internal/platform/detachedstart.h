// Starts a program that nobody waits for: it leaves the caller's session
// and becomes init's child (a double fork), with the null device on its
// standard streams, no descriptor of the caller and an empty signal mask.
// Given an account, it drops to that account's groups, group and user
// before the program runs (the caller must be root). The start waits only
// until the program runs or has failed to.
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
};

// The program's process id. A program that did not start (the account
// change, the working folder or exec failed) is a SysError of "exec".
errors::Result<pid_t> StartDetached(const DetachedStart& start);

}  // namespace platform
