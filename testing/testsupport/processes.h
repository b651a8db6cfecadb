// The processes of the machine as /proc shows them at one look, for tests
// that find a process they did not start themselves (a web process, an
// installed program, what a killed run left behind) or count what is left
// of a group. A process may end between the look and the use of what it
// found, and while its files are read: one that ends is passed over (or
// read as gone), never an error, and a test reads these as a snapshot.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessEntry {
  pid_t pid = 0;
  // The command name of /proc/<pid>/stat (the kernel's 15 characters), its
  // state ('R', 'S', 'Z', ...), parent, process group and session.
  std::string name;
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  // Clock ticks after boot: tells a process from a later one that took its
  // id.
  std::uint64_t startTime = 0;
};

// Every process whose stat could be read, in the order /proc lists them.
std::vector<ProcessEntry> Processes();

// One process as its stat reads; nullopt once it has gone (reaped). A
// zombie is still there: Ended tells it.
std::optional<ProcessEntry> Process(pid_t pid);

// Whether a process ended but is not yet reaped (or is being reaped).
bool Ended(const ProcessEntry& process);

// Whether the process is there and has not ended.
bool Running(pid_t pid);

// The command line of a process, its arguments each ended by a NUL; empty
// once it has gone.
std::string CommandLine(pid_t pid);

// The file a process executes, as /proc/<pid>/exe names it (without the
// kernel's " (deleted)" of a file removed since); nullopt when it cannot be
// read.
std::optional<std::string> Executable(pid_t pid);

// The PID namespace of a process as /proc names it ("pid:[4026531836]"), or
// "" when it cannot be read.
std::string PidNamespace(pid_t pid);
// Ours, by /proc/self: in a PID namespace of its own whose /proc is still
// the machine's, our id names another process there.
std::string PidNamespace();

// The ids of a process from ours to its own PID namespace's ("NSpid:" of
// its status, one when it has no namespace of its own); none once it has
// gone.
std::vector<pid_t> NamespaceIds(pid_t pid);

}  // namespace testsupport
