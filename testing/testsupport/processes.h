// The processes of the machine as /proc shows them at one look, for tests
// that find a process they did not start themselves (a web process, an
// installed program, what a killed run left behind) or count what is left
// of a group. A process may end between the look and the use of what it
// found: a test reads these as a snapshot.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessEntry {
  pid_t pid = 0;
  // The command name of /proc/<pid>/stat (the kernel's 15 characters), its
  // state ('R', 'S', 'Z', ...), parent and process group.
  std::string name;
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
};

// Every process whose stat could be read, in the order /proc lists them.
std::vector<ProcessEntry> Processes();

// Whether a process ended but is not yet reaped (or is being reaped).
bool Ended(const ProcessEntry& process);

// The command line of a process, its arguments each ended by a NUL; empty
// once it has gone.
std::string CommandLine(pid_t pid);

// The file a process executes, as /proc/<pid>/exe names it (without the
// kernel's " (deleted)" of a file removed since); nullopt when it cannot be
// read.
std::optional<std::string> Executable(pid_t pid);

}  // namespace testsupport
