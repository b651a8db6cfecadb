// The child side of RunProcess: the reaper that holds a run's process tree,
// the child it starts, and the detached start.
//
// The reaper is a process of its own that shares our memory (a copy of a
// large program's page tables would cost more than the verb it runs),
// except for a whole tree that can name it (held by a cgroup or a
// subreaper): that reaper is a copy of ours that may not be looked into,
// and tells its outcome through a page shared with us. It starts the child
// the way vfork does, so that nothing more is copied for a run. Code that
// runs there makes raw system calls only (rawsyscall_linux.h) and is built
// without sanitizers: it runs beside our threads in their memory, unseen
// by the C library and the sanitizers.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/process.h"

namespace platform::detail {

struct ChildStart {
  // The program for execve; unused when executable holds a descriptor.
  const char* path = nullptr;
  int executable = -1;
  // executable stays open across the exec (a script's interpreter reads it).
  bool keepExecutable = false;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // nullptr: the working folder stays.
  const char* dir = nullptr;
  // The descriptors that become standard input, output and error.
  int in = -1, out = -1, err = -1;
  // The errno of a failed start is written here (closed on exec).
  int report = -1;
  // The child leads a session of its own instead of only a group.
  bool newSession = false;
  // The cgroup.procs of the run's cgroup, which the child enters before it
  // executes, or -1.
  int cgroupProcs = -1;
  // The child makes every user id root's before it executes (its reaper's
  // real user is an asker's).
  bool wholeRoot = false;
};

// How the child ended: the CLD_* code and the status or signal.
struct ExitMessage {
  std::int32_t code = 0;
  std::int32_t status = 0;
};

// What the reaper leaves in our memory, each field written before the
// reaper closes the descriptor whose end announces it.
struct ReaperOutcome {
  // 1 once the child exists: set before the report's end, as is its id.
  std::int32_t started = 0;
  std::int32_t child = 0;
  // How the child ended, when not written on status: set before the
  // reaper exits.
  ExitMessage ended;
  std::int32_t known = 0;  // 1 once ended is set
};

// The reaper of one run. It makes a group of its own, binds itself to the
// thread that started it, starts the child (which makes its own group, dies
// with the reaper, and never starts when the reaper is already gone), tells
// in outcome that it started, and waits for it on a pidfd. When a byte or
// the end of file arrives on control, or the thread that started it ends,
// it ends the run and exits; so it does when the child exits with the
// output already closed (or not captured), since the run would ask for
// that at once: then the tree is gone before the exit is told, in outcome,
// as the reaper exits. An exit seen while the output is still open is
// written on status instead, as the run goes on waiting. The reaper holds
// the output's read end only to see it close and never reads it. For the
// whole tree held in a namespace it first sets the namespace up (the
// account's map, its own /proc) as the namespace's first process, and at
// the end kills every process of it and exits, which ends whatever is
// left; held by a subreaper it is a child subreaper and kills the child's
// group and every descendant it has (orphans of the tree are reparented to
// it) and reaps them all; otherwise it kills the child's group when asked by a byte, the
// child alone when its starter went away. The descriptors in keep stay open
// in it; every other one is closed. Everything here stays untouched until
// the reaper exited.
// A whole tree's namespaces, for StartReaper and ProbeNamespace.
struct NamespaceStart {
  // A user namespace mapping this account (user and group) to itself.
  bool mapUser = false;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

struct ReaperStart {
  ChildStart child;
  bool wholeTree = false;
  TreeHold hold = TreeHold::kSubreaper;
  NamespaceStart space;
  pid_t parent = 0;
  // Our program's process group.
  pid_t parentGroup = 0;
  int status = -1;
  int control = -1;
  // The read end of the output, or -1 when nothing is captured.
  int output = -1;
  ReaperOutcome* outcome = nullptr;
  const int* keep = nullptr;
  int keepCount = 0;
  // Tops of the stacks the reaper and the child run on.
  void* reaperStack = nullptr;
  void* childStack = nullptr;
  // The processors the child and the reaper may run on once the child
  // executed (the starting thread's own set), or nullptr to leave both sets
  // as inherited.
  const void* childAffinity = nullptr;
  long childAffinityBytes = 0;
  // The reaper's real user, or -1 to keep ours (ProcessOptions::askedBy).
  long askedBy = -1;
  // A whole tree's child closes the cgroup file system to its tree before
  // it executes: it enters a cgroup namespace rooted at its own cgroup
  // (and, outside the reaper's namespace, a mount namespace of its own,
  // inside a user namespace mapping our account to itself where we are not
  // root) and makes each of these mount points (nullptr-ended) read-only,
  // which its tree cannot undo.
  const char* const* cgroupMounts = nullptr;
};

// Starts the reaper; its id, or -errno.
pid_t StartReaper(const ReaperStart& start);

// Starts a process on stackTop that sets up the namespaces of a whole tree
// as its reaper would and exits: 0 when all of it held, else the errno of
// the step the kernel refused. Its id, or -errno.
pid_t ProbeNamespace(const NamespaceStart& space, void* stackTop);

// Forks once more inside a session of its own and executes the program
// there with nothing bound to us; exits as soon as it has forked. Runs in a
// fork of ours.
[[noreturn]] void RunDetached(const ChildStart& start);

}  // namespace platform::detail
