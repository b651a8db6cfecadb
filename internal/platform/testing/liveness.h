// Whether a test's process still runs, from /proc: a zombie, which holds
// its id until reaped, counts as gone. A process of a whole-tree run may
// have its ids in a PID namespace of the run's own; its script records
// such an id with its namespace ("echo $$ $(readlink /proc/self/ns/pid)"),
// and the test finds the process by both. The kernel gives a freed
// namespace's number to the next one made, whose processes count their ids
// from 1 again: a tree that ran beside ours (another test) may soon hold
// the recorded id in a namespace of the recorded number. A script that
// also records the process's start, in clock ticks after boot
// ("$(cut -d' ' -f22 /proc/$$/stat)", for a command name without spaces),
// is told from such a later one.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>

#include "testsupport/processes.h"

namespace platform::testing {

inline bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 && testsupport::Running(pid); }

// For a process that ends by itself or is killed by someone else: whether
// it is gone before the limit passes.
inline bool GoneWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!Alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !Alive(pid);
}

// The id in our PID namespace of the process whose id in pidNamespace is
// id (an empty pidNamespace, or ours: id itself), or 0 when none has it.
inline pid_t OuterPid(pid_t id, const std::string& pidNamespace) {
  if (pidNamespace.empty() || pidNamespace == testsupport::PidNamespace()) return id;
  for (const auto& process : testsupport::Processes()) {
    if (testsupport::PidNamespace(process.pid) != pidNamespace) continue;
    // The ids run from ours to the process's own namespace.
    const auto ids = testsupport::NamespaceIds(process.pid);
    if (!ids.empty() && ids.back() == id) return process.pid;
  }
  return 0;
}

// The process a script recorded with its namespace ("<id> pid:[<inode>]",
// and its start when recorded: "<id> pid:[<inode>] <ticks>"), or by its id
// alone in our namespace; 0 when none has it.
inline pid_t RecordedPid(const std::string& recorded) {
  std::istringstream words(recorded);
  long id = 0;
  std::string pidNamespace;
  std::uint64_t start = 0;
  words >> id >> pidNamespace >> start;
  const pid_t pid = OuterPid(static_cast<pid_t>(id), pidNamespace);
  if (pid <= 0 || start == 0) return pid;
  const auto process = testsupport::Process(pid);
  return process && process->startTime == start ? pid : 0;
}

inline bool Alive(const std::string& recorded) {
  const pid_t pid = RecordedPid(recorded);
  return pid > 0 && Alive(pid);
}

inline bool GoneWithin(const std::string& recorded, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!Alive(recorded)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !Alive(recorded);
}

}  // namespace platform::testing
