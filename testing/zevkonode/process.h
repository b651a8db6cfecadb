// Test-side driver of the stand-in node: runs zevkonode as a child process
// in a folder of the test's, with a script the test can change while it
// runs, and reads the log of the requests it received.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/child.h"

namespace zevkonode::testing {

class NodeProcess {
 public:
  // Starts the node on folder/"node.sock" with the script and waits until
  // it listens. extra_args follow the socket, script and log arguments;
  // env entries ("NAME=value") are added to the child's environment.
  NodeProcess(const std::filesystem::path& folder, const nlohmann::json& script,
              const std::vector<std::string>& extra_args = {}, const std::vector<std::string>& env = {});
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }
  const std::filesystem::path& socket() const { return socket_; }

  // Replaces the script; the next connection reads the new one.
  void SetScript(const nlohmann::json& script) const;
  // The requests received so far, each {"ms": ..., "request": "<head>"}.
  std::vector<nlohmann::json> Requests() const;
  // Stops or resumes accepting connections (SIGUSR1, SIGUSR2).
  void PauseAccepting() const;
  void ResumeAccepting() const;
  // SIGTERM, then waits; the exit status, or -1 when it ended by a signal.
  int Stop();

 private:
  std::filesystem::path folder_;
  std::filesystem::path socket_;
  std::optional<testsupport::Child> child_;
  bool ready_ = false;
};

}  // namespace zevkonode::testing
