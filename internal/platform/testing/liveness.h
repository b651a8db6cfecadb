// Whether a test's process still runs, from /proc: a zombie, which holds
// its id until reaped, counts as gone. A process of a whole-tree run may
// have its ids in a PID namespace of the run's own; its script records
// such an id with its namespace ("echo $$ $(readlink /proc/self/ns/pid)"),
// and the test finds the process by both.
#pragma once

#include <limits.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace platform::testing {

inline bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state follows the name, which may itself hold ") ".
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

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

// The PID namespace of a process as /proc names it ("pid:[4026531836]"),
// or "" when it cannot be read; entry is "self" or an id.
inline std::string PidNamespaceOf(const std::string& entry) {
  char target[64];
  const std::string link = "/proc/" + entry + "/ns/pid";
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The id in our PID namespace of the process whose id in pidNamespace is
// id (an empty pidNamespace, or ours: id itself), or 0 when none has it.
inline pid_t OuterPid(pid_t id, const std::string& pidNamespace) {
  if (pidNamespace.empty() || pidNamespace == PidNamespaceOf("self")) return id;
  std::error_code err;
  for (std::filesystem::directory_iterator it("/proc", err), end; !err && it != end; it.increment(err)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (PidNamespaceOf(name) != pidNamespace) continue;
    // "NSpid:" lists the ids from ours to the process's own namespace.
    std::ifstream status("/proc/" + name + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("NSpid:", 0) != 0) continue;
      std::istringstream ids(line.substr(6));
      long last = 0;
      for (long each; ids >> each;) last = each;
      if (last == id) return static_cast<pid_t>(std::atol(name.c_str()));
      break;
    }
  }
  return 0;
}

// The process a script recorded with its namespace ("<id> pid:[<inode>]"),
// or by its id alone in our namespace; 0 when none has it.
inline pid_t RecordedPid(const std::string& recorded) {
  std::istringstream words(recorded);
  long id = 0;
  std::string pidNamespace;
  words >> id >> pidNamespace;
  return OuterPid(static_cast<pid_t>(id), pidNamespace);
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
