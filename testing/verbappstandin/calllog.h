// The stand-in app's log: one JSON line per process it ran, appended to
// kLogFile beside the executable, so tests can check the arguments each
// verb got, where its standard handles pointed, and that every process it
// started is gone.
//
//   auto calls = TRY(verbappstandin::ReadCalls(installFolder));
//   EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"update", "--to", "2.0.0"}));
//   TRY(verbappstandin::WaitAllGone(calls));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "seam/errors/errors.h"

namespace verbappstandin {

struct Call {
  std::string role;               // "verb", or "child" for a process a verb started
  std::string app;                // the app id the executable answers as
  std::vector<std::string> argv;  // the arguments after the program
  std::string exe;                // the executable's path
  std::string cwd;                // the working folder
  std::string kind;               // child: "stay", "leave_group" or "new_session"
  bool holdOutput = false;        // child: holds the verb's output open
  bool doubleFork = false;        // child: started through a process that exited
  // The ids are the process's own, in the PID namespace named here (as
  // /proc names it), which a verb's run may give it.
  pid_t pid = 0;
  std::string pidNamespace;
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
  std::uint64_t startTime = 0;
  // What the standard handles were: "null" (the null device), "pipe",
  // "file", "socket", "tty", "char" (another device) or "closed".
  std::string stdinKind;
  std::string stdoutKind;
  std::string stderrKind;
};

nlohmann::json ToJSON(const Call& call);
Call CallFromJSON(const nlohmann::json& j);

// The calls logged in folder, in the order they were written; none when
// there is no log.
errors::Result<std::vector<Call>> ReadCalls(const std::filesystem::path& folder);

// Whether the logged process still runs (a zombie has ended).
bool Running(const Call& call);

// Waits, watching /proc, until no logged process runs; the error names
// those still running at the deadline. The deadline is generous: the
// processes have already been killed and only their ending is awaited.
errors::Result<void> WaitAllGone(const std::vector<Call>& calls,
                                 std::chrono::milliseconds deadline = std::chrono::seconds(30));

// Kills each logged process that still runs (cleanup after a launch,
// which is meant to keep running).
void KillRunning(const std::vector<Call>& calls);

}  // namespace verbappstandin
