// The child side of RunProcess: what runs between fork and exec, the reaper
// that holds a run's process tree, and the detached start. Everything here
// runs in a fork of a program with many threads, so it makes
// async-signal-safe calls only.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace platform::detail {

struct ChildStart {
  // The program for execve; unused when executable holds a descriptor.
  const char* path = nullptr;
  int executable = -1;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // nullptr: the working folder stays.
  const char* dir = nullptr;
  // The descriptors that become standard input, output and error.
  int in = -1, out = -1, err = -1;
  // The errno of a failed start is written here (closed on exec).
  int report = -1;
};

// What the reaper writes on its status pipe: the child's id once it is
// forked, then how it ended (the CLD_* code and the status or signal).
struct ExitMessage {
  std::int32_t code = 0;
  std::int32_t status = 0;
};

// Makes the child's own group, binds it to its parent (it dies with the
// thread that forked it, and never starts when that parent is already
// gone), sets up its streams and executes it.
[[noreturn]] void ExecChild(const ChildStart& start, pid_t parent);

// The reaper of one run, forked by RunProcess: a process in a group of its
// own that forks the child (ExecChild), writes its id on status, waits for
// it and writes its ExitMessage. When a byte or the end of file arrives on
// control, or its parent thread ends, it ends the run and exits. For the
// whole tree it is a child subreaper and kills the child's group and every
// descendant it has (orphans of the tree are reparented to it) and reaps
// them all; otherwise it kills the child's group when asked by a byte, the
// child alone when its parent went away. The descriptors in keep stay open
// in it; every other one is closed.
[[noreturn]] void RunReaper(const ChildStart& start, bool wholeTree, pid_t parent, int status, int control,
                            const int* keep, int keepCount);

// Forks once more inside a session of its own and executes the program
// there with nothing bound to us; exits as soon as it has forked.
[[noreturn]] void RunDetached(const ChildStart& start);

}  // namespace platform::detail
