// Built without sanitizers and stack protector, and calls nothing of the C
// library on the way of a run (see process_child.h).
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>

#include "platform/process_child.h"
#include "platform/rawsyscall_linux.h"
#include "platform/seccompcompat_linux.h"

namespace platform::detail {

namespace {

// The kernel's signal set: one bit per signal.
using KernelSigset = std::uint64_t;
constexpr long kSigsetBytes = sizeof(KernelSigset);
constexpr KernelSigset SignalBit(int sig) { return KernelSigset{1} << (sig - 1); }

struct KernelSigaction {
  void* handler = nullptr;  // SIG_DFL
  unsigned long flags = 0;
  void* restorer = nullptr;
  KernelSigset mask = 0;
};

long Sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  return RawSyscall(number, a, b, c, d, e);
}

template <typename T>
long Arg(T* pointer) {
  return reinterpret_cast<long>(pointer);
}

[[noreturn]] void Exit(int code) {
  for (;;) Sys(SYS_exit_group, code);
}

void Report(int fd, int err) { Sys(SYS_write, fd, Arg(&err), sizeof err); }

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    long n = Sys(SYS_write, fd, Arg(p), static_cast<long>(size));
    if (n == -EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

long Read(int fd, void* data, std::size_t size) {
  long n;
  do {
    n = Sys(SYS_read, fd, Arg(data), static_cast<long>(size));
  } while (n == -EINTR);
  return n;
}

long WaitId(idtype_t which, pid_t pid, siginfo_t& info, int options) {
  long rc;
  do {
    info.si_pid = 0;
    rc = Sys(SYS_waitid, which, pid, Arg(&info), options, 0);
  } while (rc == -EINTR);
  return rc;
}

void Kill(pid_t pid, int sig) { Sys(SYS_kill, pid, sig); }

void CloseRange(unsigned from, unsigned to, unsigned flags) { Sys(SYS_close_range, from, to, flags); }

// Closes every descriptor from 3 up but the ones in keep.
void CloseAllBut(const int* keep, int count) {
  int sorted[16];
  int n = 0;
  for (int i = 0; i < count && n < 16; ++i) {
    if (keep[i] < 3) continue;
    int at = n++;
    while (at > 0 && sorted[at - 1] > keep[i]) {
      sorted[at] = sorted[at - 1];
      --at;
    }
    sorted[at] = keep[i];
  }
  unsigned from = 3;
  for (int i = 0; i < n; ++i) {
    unsigned fd = static_cast<unsigned>(sorted[i]);
    if (fd > from) CloseRange(from, fd - 1, 0);
    from = fd + 1;
  }
  CloseRange(from, ~0U, 0);
}

// Sends SIGKILL to each child listed in /proc/thread-self/children (every
// child of the reaper: the run's child and the orphans of its tree); gives
// how many it found, or -1 when the list cannot be read.
int KillListedChildren() {
  static constexpr char kList[] = "/proc/thread-self/children";
  int fd = static_cast<int>(Sys(SYS_openat, AT_FDCWD, Arg(kList), O_RDONLY | O_CLOEXEC));
  if (fd < 0) return -1;
  int found = 0;
  long pid = -1;
  char buffer[4096];
  for (;;) {
    long n = Read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long i = 0; i < n; ++i) {
      char c = buffer[i];
      if (c >= '0' && c <= '9') {
        pid = (pid < 0 ? 0 : pid * 10) + (c - '0');
      } else if (pid > 0) {
        Kill(static_cast<pid_t>(pid), SIGKILL);
        ++found;
        pid = -1;
      }
    }
  }
  if (pid > 0) {
    Kill(static_cast<pid_t>(pid), SIGKILL);
    ++found;
  }
  Sys(SYS_close, fd);
  return found;
}

// Kills the child's group and every descendant and reaps them all; a
// killed process's own children are reparented to us before it can be
// reaped, so each round reaches one generation further. What has ended is
// reaped first: once we have no child left, nothing of the tree remains,
// which spares reading the list when the child ended alone. Records the
// child's end in ended when it is reaped here.
void KillTree(pid_t child, ExitMessage& ended, bool& reaped) {
  Kill(-child, SIGKILL);  // the child is not yet reaped: its group id is still ours
  Kill(child, SIGKILL);
  auto record = [&](const siginfo_t& info) {
    if (info.si_pid == child) {
      ended = {info.si_code, info.si_status};
      reaped = true;
    }
  };
  for (;;) {
    siginfo_t info;
    for (;;) {
      if (WaitId(P_ALL, 0, info, WEXITED | WNOHANG) != 0) return;  // ECHILD: nothing is left
      if (info.si_pid == 0) break;
      record(info);
    }
    int listed = KillListedChildren();
    if (listed < 0) {
      // Without /proc only the child can be named; waiting for orphans we
      // cannot kill could last for ever.
      if (!reaped && WaitId(P_PID, child, info, WEXITED) == 0) record(info);
      return;
    }
    if (listed == 0) {
      Sys(SYS_sched_yield);  // a child not yet listed: look again
      continue;
    }
    if (WaitId(P_ALL, 0, info, WEXITED) != 0) return;
    record(info);
  }
}

// Makes from the standard stream to: dup3 refuses equal descriptors, whose
// close-on-exec flag is cleared instead.
long MoveTo(int from, int to) {
  if (from == to) return Sys(SYS_fcntl, to, F_SETFD, 0);
  return Sys(SYS_dup3, from, to, 0);
}

// Sets up the streams, the working folder and the signal state of a fresh
// child and executes its program.
[[noreturn]] void Execute(const ChildStart& start) {
  const KernelSigset none = 0;
  Sys(SYS_rt_sigprocmask, SIG_SETMASK, Arg(&none), 0, kSigsetBytes);
  const KernelSigaction byDefault;
  Sys(SYS_rt_sigaction, SIGPIPE, Arg(&byDefault), 0, kSigsetBytes);
  long rc = MoveTo(start.in, 0);
  if (rc >= 0) rc = MoveTo(start.out, 1);
  if (rc >= 0) rc = MoveTo(start.err, 2);
  if (rc < 0) {
    Report(start.report, static_cast<int>(-rc));
    Exit(127);
  }
  // Descriptors some library opened without O_CLOEXEC do not reach the child.
  CloseRange(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (start.dir != nullptr) {
    if (rc = Sys(SYS_chdir, Arg(start.dir)); rc < 0) {
      Report(start.report, static_cast<int>(-rc));
      Exit(127);
    }
  }
  static constexpr char kEmpty[] = "";
  if (start.executable >= 0 && start.keepExecutable) Sys(SYS_fcntl, start.executable, F_SETFD, 0);
  if (start.executable >= 0) {
    rc = Sys(SYS_execveat, start.executable, Arg(kEmpty), Arg(start.argv), Arg(start.envp), AT_EMPTY_PATH);
  } else {
    rc = Sys(SYS_execve, Arg(start.path), Arg(start.argv), Arg(start.envp));
  }
  Report(start.report, static_cast<int>(-rc));
  Exit(127);
}

// The filter a whole tree runs under, so that no process of it can end,
// stop or take over the processes that watch it: a signal (by process, by
// thread, by group, or to everyone with -1), a trace, a look into or write
// to their memory, a pidfd or a changed resource limit aimed at the reaper
// or at our program is refused with EPERM, and a signal through a pidfd
// (which may name any process by its /proc folder) is not offered at all.
// Everything else passes. The code is written into a buffer on the
// reaper's stack, with no library call, as the reaper runs in our memory.
class WatcherGuard {
 public:
  // The ids a call of the tree may not name: the reaper and our program,
  // each as a process and as a group, and -1, which names every process
  // the caller may signal.
  WatcherGuard(pid_t reaper, pid_t program, pid_t programGroup) {
    // One by one: a loop could become a call of the C library's memcpy.
    values_[0] = static_cast<std::uint32_t>(reaper);
    values_[1] = static_cast<std::uint32_t>(-reaper);
    values_[2] = static_cast<std::uint32_t>(program);
    values_[3] = static_cast<std::uint32_t>(-programGroup);
    values_[4] = static_cast<std::uint32_t>(-1);
    Build();
  }

  // Puts the filter on the calling process; without the privilege to do so
  // the process first gives up gaining any (a set-user-id program then runs
  // with the caller's rights), as the kernel demands. False when the kernel
  // refuses it even then.
  bool Apply() const {
    if (length_ == 0) return false;
    const sock_fprog program{static_cast<unsigned short>(length_), const_cast<sock_filter*>(code_)};
    // The filter guards the watchers, not the app against itself: a kernel
    // that would turn on its store-bypass mitigation for every filtered
    // process (and slow the app for it) is asked not to.
    auto put = [&program] {
      long rc = Sys(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, Arg(&program));
      if (rc == -EINVAL) rc = Sys(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, Arg(&program));
      return rc;
    };
    if (put() == 0) return true;
    Sys(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    return put() == 0;
  }

 private:
  static constexpr int kValues = 5;
  static constexpr int kMax = 512;
  static constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
  static constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | EPERM;
  static constexpr std::uint32_t kAbsent = SECCOMP_RET_ERRNO | ENOSYS;
  static constexpr std::uint32_t kArch = offsetof(seccomp_data, arch);
  static constexpr std::uint32_t kNumber = offsetof(seccomp_data, nr);
  // The low half of an argument, which is all a process id is.
  static constexpr std::uint32_t ArgAt(int index) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * index);
  }

  using Aimed = AimedCall;
  // The calls of one system-call table.
  struct Table {
    std::uint32_t arch;
    const Aimed* aimed;
    int aimedCount;
    int pidfdSignal;
  };

  void Put(std::uint16_t code, std::uint32_t k, std::uint8_t jt = 0, std::uint8_t jf = 0) {
    if (length_ < kMax) code_[length_] = sock_filter{code, jt, jf, k};
    ++length_;
  }
  void Return(std::uint32_t action) { Put(BPF_RET | BPF_K, action); }

  // With the call's number loaded: the rules of one table, then allow.
  void Rules(const Table& table) {
    const auto body = static_cast<std::uint8_t>(1 + 2 * kValues + 1);
    for (int i = 0; i < table.aimedCount; ++i) {
      Put(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(table.aimed[i].number), 0, body);
      Put(BPF_LD | BPF_W | BPF_ABS, ArgAt(table.aimed[i].index));
      for (std::uint32_t value : values_) {
        Put(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1);
        Return(kRefuse);
      }
      Return(kAllow);
    }
    Put(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(table.pidfdSignal), 0, 1);
    Return(kAbsent);
    Return(kAllow);
  }

  void Build();

  sock_filter code_[kMax];
  int length_ = 0;
  std::uint32_t values_[kValues];
};

void WatcherGuard::Build() {
  // The calls that name a process, and the argument that does.
  static constexpr Aimed kNative[] = {{SYS_kill, 0},
                                      {SYS_tkill, 0},
                                      {SYS_tgkill, 0},
                                      {SYS_rt_sigqueueinfo, 0},
                                      {SYS_rt_tgsigqueueinfo, 0},
                                      {SYS_ptrace, 1},
                                      {SYS_process_vm_readv, 0},
                                      {SYS_process_vm_writev, 0},
                                      {SYS_pidfd_open, 0},
                                      {SYS_prlimit64, 0}};
#if defined(__x86_64__)
  static constexpr Table kNativeTable{AUDIT_ARCH_X86_64, kNative, static_cast<int>(std::size(kNative)),
                                      SYS_pidfd_send_signal};
  // The 32-bit calls an x86-64 process can still make, by their own numbers.
  const Table kCompatTable{AUDIT_ARCH_I386, kCompatAimed, kCompatAimedCount, kCompatPidfdSendSignal};
  constexpr std::uint32_t kX32 = __X32_SYSCALL_BIT;
#elif defined(__aarch64__)
  static constexpr Table kNativeTable{AUDIT_ARCH_AARCH64, kNative, static_cast<int>(std::size(kNative)),
                                      SYS_pidfd_send_signal};
#endif
#if defined(__x86_64__) || defined(__aarch64__)
  Put(BPF_LD | BPF_W | BPF_ABS, kArch);
#if defined(__x86_64__)
  // Native calls first; a jump over them reaches the 32-bit ones.
  Put(BPF_JMP | BPF_JEQ | BPF_K, kNativeTable.arch, 1, 0);
  const int over = length_;
  Put(BPF_JMP | BPF_JA | BPF_K, 0);
  Put(BPF_LD | BPF_W | BPF_ABS, kNumber);
  // The x32 calls share the native table's numbers behind a bit of their
  // own; no program of ours uses them.
  Put(BPF_JMP | BPF_JGE | BPF_K, kX32, 0, 1);
  Return(kAbsent);
  Rules(kNativeTable);
  if (over < kMax) code_[over].k = static_cast<std::uint32_t>(length_ - over - 1);
  Put(BPF_JMP | BPF_JEQ | BPF_K, kCompatTable.arch, 1, 0);
  Return(kAllow);
  Put(BPF_LD | BPF_W | BPF_ABS, kNumber);
  Rules(kCompatTable);
#else
  Put(BPF_JMP | BPF_JEQ | BPF_K, kNativeTable.arch, 1, 0);
  Return(kAllow);
  Put(BPF_LD | BPF_W | BPF_ABS, kNumber);
  Rules(kNativeTable);
#endif
  if (length_ > kMax) length_ = 0;
#endif
}

// Writes text to a file of /proc; 0 or -errno.
long WriteProcFile(const char* path, const char* text, long size) {
  int fd = static_cast<int>(Sys(SYS_openat, AT_FDCWD, Arg(path), O_WRONLY | O_CLOEXEC));
  if (fd < 0) return fd;
  long rc = Sys(SYS_write, fd, Arg(text), size);
  Sys(SYS_close, fd);
  return rc < 0 ? rc : 0;
}

// Writes "<id> <id> 1\n", the map of one id to itself; gives its length.
long MapLine(char* line, std::uint32_t id) {
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + id % 10);
    id /= 10;
  } while (id != 0);
  long at = 0;
  for (int copy = 0; copy < 2; ++copy) {
    for (int i = count - 1; i >= 0; --i) line[at++] = digits[i];
    line[at++] = ' ';
  }
  line[at++] = '1';
  line[at++] = '\n';
  return at;
}

// The clone flags of a whole tree's namespaces.
unsigned long NamespaceFlags(const NamespaceStart& space) {
  return CLONE_NEWPID | CLONE_NEWNS | (space.mapUser ? CLONE_NEWUSER : 0UL);
}

// Maps the account to itself in the user namespace the caller just entered
// (/proc still the machine's: self is this process there). 0 or -errno.
long MapAccount(std::uint32_t uid, std::uint32_t gid) {
  static constexpr char kSetgroups[] = "/proc/self/setgroups";
  static constexpr char kDeny[] = "deny";
  static constexpr char kUidMap[] = "/proc/self/uid_map";
  static constexpr char kGidMap[] = "/proc/self/gid_map";
  char line[32];
  // Groups may be mapped only once setgroups is refused for good.
  long rc = WriteProcFile(kSetgroups, kDeny, sizeof kDeny - 1);
  if (rc == 0) rc = WriteProcFile(kUidMap, line, MapLine(line, uid));
  if (rc == 0) rc = WriteProcFile(kGidMap, line, MapLine(line, gid));
  return rc;
}

// In the namespaces a reaper (or a probe) was started in: maps our account
// to itself, and mounts the new PID namespace's /proc over ours, on a mount
// made private first so that nothing of it reaches the machine's own
// mounts. 0, or the errno of the step the kernel refused.
int EnterNamespace(const NamespaceStart& space) {
  if (space.mapUser) {
    if (long rc = MapAccount(space.uid, space.gid); rc < 0) return static_cast<int>(-rc);
  }
  static constexpr char kProc[] = "/proc";
  static constexpr char kRoot[] = "/";
  static constexpr char kProcType[] = "proc";
  if (Sys(SYS_mount, 0, Arg(kProc), 0, MS_PRIVATE, 0) < 0) {
    if (long rc = Sys(SYS_mount, 0, Arg(kRoot), 0, MS_REC | MS_PRIVATE, 0); rc < 0) return static_cast<int>(-rc);
  }
  if (long rc = Sys(SYS_mount, Arg(kProcType), Arg(kProc), Arg(kProcType), MS_NOSUID | MS_NODEV | MS_NOEXEC, 0);
      rc < 0) {
    return static_cast<int>(-rc);
  }
  return 0;
}

int ProbeMain(void* arg) { Exit(EnterNamespace(*static_cast<const NamespaceStart*>(arg))); }

// In a namespace of its own the reaper is the tree's first process: a kill
// of everyone it may signal reaches every process of the tree and nothing
// else, and whatever is still starting goes with the namespace as the
// reaper exits (the kernel ends every process in it and waits for them).
void EndNamespace(pid_t child, ExitMessage& ended, bool& reaped) {
  Kill(-1, SIGKILL);
  siginfo_t info;
  if (WaitId(P_PID, child, info, WEXITED) == 0) {
    ended = {info.si_code, info.si_status};
    reaped = true;
  }
}

struct ChildArgs {
  const ChildStart* start;
  const ReaperStart* run;
  bool inNamespace;
  pid_t reaper;
  // Put on the child before it executes, or nullptr.
  const WatcherGuard* guard;
  // Root's right to look into any process is given up before it executes.
  bool dropTrace = false;
};

// Gives up a capability for good (bounding set, and each set of our own).
void DropCapability(int capability) {
  Sys(SYS_prctl, PR_CAPBSET_DROP, capability, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
  if (Sys(SYS_capget, Arg(&header), Arg(data)) != 0) return;
  const std::uint32_t bit = std::uint32_t{1} << (capability % 32);
  auto& word = data[capability / 32];
  word.effective &= ~bit;
  word.permitted &= ~bit;
  word.inheritable &= ~bit;
  Sys(SYS_capset, Arg(&header), Arg(data));
}

// Closes the cgroup file system to the tree, for good: the child enters a
// cgroup namespace rooted at its own cgroup (a cgroup of the run's own
// where one was made), so that no cgroup2 file system the tree mounts
// shows more, and makes every cgroup mount it inherited read-only. Outside
// the reaper's namespaces it first enters a mount namespace of its own,
// inside a user namespace mapping our account to itself unless we are
// root: there the inherited mounts are locked, as the kernel locks those of
// a more privileged namespace, and any namespace the tree makes below
// locks their read-only flag too. Last, the child gives up CAP_SYS_ADMIN
// (root's, or what it holds in its user namespace), which a remount would
// need. 0, -1 when the kernel refuses the namespaces outside the reaper's
// (then nothing was changed), or -errno.
long SealCgroups(const ReaperStart& run, bool inNamespace) {
  if (run.cgroupMounts == nullptr) return 0;
  if (inNamespace) {
    if (long rc = Sys(SYS_unshare, CLONE_NEWCGROUP); rc < 0) return rc;
  } else {
    const bool mapUser = run.space.mapUser;
    if (Sys(SYS_unshare, CLONE_NEWNS | CLONE_NEWCGROUP | (mapUser ? CLONE_NEWUSER : 0)) < 0) return -1;
    if (mapUser) {
      // The reaper, whose memory this is, may not be looked into, which
      // makes our /proc files root's: for as long as the map takes (no
      // process of the tree runs yet) it may again.
      Sys(SYS_prctl, PR_SET_DUMPABLE, 1, 0, 0, 0);
      const long rc = MapAccount(run.space.uid, run.space.gid);
      Sys(SYS_prctl, PR_SET_DUMPABLE, 0, 0, 0, 0);
      if (rc < 0) return rc;
    }
  }
  struct {
    std::uint64_t set, clear, propagation, userns;
  } readOnly{MOUNT_ATTR_RDONLY, 0, 0, 0};
  for (const char* const* mount = run.cgroupMounts; *mount != nullptr; ++mount) {
    long rc = Sys(SYS_mount_setattr, AT_FDCWD, Arg(*mount), AT_RECURSIVE | AT_SYMLINK_NOFOLLOW, Arg(&readOnly),
                  sizeof readOnly);
    if (rc < 0 && rc != -ENOENT) return rc;
  }
  DropCapability(CAP_SYS_ADMIN);
  return 0;
}

// The child, while the reaper waits for it to execute: its own group, bound
// to the reaper, and under the guard when it has one.
int ChildMain(void* arg) {
  const auto& args = *static_cast<const ChildArgs*>(arg);
  // A session leader also leads a group of its own, named by its id. A
  // whole tree starts a session of its own: it shares neither our
  // program's controlling terminal (which it could take as its foreground
  // group and so stop us at our next write) nor a session whose groups it
  // could join (the reaper's or our program's, to signal them as its own).
  if (args.start->newSession || args.run->wholeTree) {
    Sys(SYS_setsid);
  } else {
    Sys(SYS_setpgid, 0, 0);
  }
  Sys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
  if (Sys(SYS_getppid) != args.reaper) Exit(127);  // the reaper is gone already
  if (args.start->cgroupProcs >= 0) {
    // "0" names the writer: the child is in before anything of it runs.
    static constexpr char kSelf[] = "0";
    if (long rc = Sys(SYS_write, args.start->cgroupProcs, Arg(kSelf), 1); rc != 1) {
      Report(args.start->report, rc < 0 ? static_cast<int>(-rc) : EIO);
      Exit(127);
    }
  }
  if (args.run->wholeTree) {
    // Refused outside the reaper's namespaces (a machine without user
    // namespaces): the tree then still sees the cgroup file system.
    if (long rc = SealCgroups(*args.run, args.inNamespace); rc < -1 || (rc == -1 && args.inNamespace)) {
      Report(args.start->report, static_cast<int>(-rc));
      Exit(127);
    }
  }
  if (args.start->wholeRoot && Sys(SYS_setresuid, 0, 0, 0) != 0) {
    Report(args.start->report, EPERM);
    Exit(127);
  }
  if (args.guard != nullptr) args.guard->Apply();
  if (args.dropTrace) DropCapability(CAP_SYS_PTRACE);
  // Told before the program runs, so that a tree that has the kernel kill
  // the reaper at once is still a run that started.
  args.run->outcome->child = static_cast<std::int32_t>(Sys(SYS_getpid));
  __atomic_store_n(&args.run->outcome->started, 1, __ATOMIC_RELEASE);
  Execute(*args.start);
}

// Whether a process still holds the output's write end; false when nothing
// is captured.
bool OutputOpen(int output) {
  if (output < 0) return false;
  pollfd fd{output, 0, 0};
  const struct timespec noWait {};
  long rc;
  do {
    rc = Sys(SYS_ppoll, Arg(&fd), 1, Arg(&noWait), 0, kSigsetBytes);
  } while (rc == -EINTR);
  return rc <= 0 || (fd.revents & POLLHUP) == 0;
}

int ReaperMain(void* arg) {
  const auto& run = *static_cast<const ReaperStart*>(arg);
  const ChildStart& start = run.child;
  const bool inNamespace = run.wholeTree && run.hold == TreeHold::kNamespace;
  // A reaper the tree can name is a copy of our memory rather than a
  // sharer of it, and one no process of our account may look into: its
  // /proc/<id>/mem gives the tree nothing (the child's exec makes a fresh
  // memory, which is again the tree's own).
  if (run.wholeTree && !inNamespace) Sys(SYS_prctl, PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (inNamespace) {
    if (int err = EnterNamespace(run.space); err != 0) {
      Report(start.report, err);
      Exit(127);
    }
  }
  // The real user only (the raw call is this process's alone): the child
  // makes itself root whole again before it executes.
  if (run.askedBy >= 0 && Sys(SYS_setresuid, run.askedBy, -1, -1) != 0) {
    Report(start.report, EPERM);
    Exit(127);
  }
  // A group of its own, so that signals meant for our group (a terminal's
  // Ctrl-C) cannot end the reaper before the tree.
  Sys(SYS_setpgid, 0, 0);
  // In a namespace of its own the reaper is every orphan's parent anyway.
  if (run.wholeTree && !inNamespace) Sys(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);
  const KernelSigset all = ~KernelSigset{0};
  Sys(SYS_rt_sigprocmask, SIG_SETMASK, Arg(&all), 0, kSigsetBytes);
  // The end of the thread that started the run ends the run.
  Sys(SYS_prctl, PR_SET_PDEATHSIG, SIGTERM);
  // (A parent outside our PID namespace has no id in it.)
  if (!inNamespace && Sys(SYS_getppid) != run.parent) Exit(127);
  CloseAllBut(run.keep, run.keepCount);
  const KernelSigset term = SignalBit(SIGTERM);
  const int ended_fd = static_cast<int>(Sys(SYS_signalfd4, -1, Arg(&term), kSigsetBytes, SFD_CLOEXEC));

  const auto self = static_cast<pid_t>(Sys(SYS_getpid));
  // Only a whole tree is held so firmly: a run that lets its program
  // detach leaves it free to do anything. In a namespace of its own the
  // tree cannot name the reaper's watchers, and the reaper, its first
  // process, cannot be ended or stopped from inside: no filter is needed.
  const WatcherGuard guard(self, run.parent, run.parentGroup);
  ChildArgs args{&start, &run, inNamespace, self, run.wholeTree && !inNamespace ? &guard : nullptr,
                 inNamespace && !run.space.mapUser};
  const long started = qv_clone_on_stack(CLONE_VM | CLONE_VFORK | SIGCHLD, run.childStack, ChildMain, &args);
  if (started < 0) {
    Report(start.report, static_cast<int>(-started));
    Exit(127);
  }
  const auto child = static_cast<pid_t>(started);
  // The child executed on our processor; from here on it, and we, may run
  // wherever its starter may: a reaper kept on one processor waits there
  // to end the run however busy it is while the others are free.
  if (run.childAffinity != nullptr) {
    Sys(SYS_sched_setaffinity, child, run.childAffinityBytes, Arg(run.childAffinity));
    Sys(SYS_sched_setaffinity, 0, run.childAffinityBytes, Arg(run.childAffinity));
  }
  // Told before the report closes: its end means the program runs.
  run.outcome->child = child;
  __atomic_store_n(&run.outcome->started, 1, __ATOMIC_RELEASE);
  // Only the child holds its streams, so its output ends with its tree.
  for (int fd : {start.report, start.in, start.out, start.err, start.executable, start.cgroupProcs}) {
    if (fd >= 3) Sys(SYS_close, fd);
  }

  const int exited_fd = static_cast<int>(Sys(SYS_pidfd_open, child, 0));
  ExitMessage ended;
  bool told = false;
  // The group is to go: a word on control (not its end), or the child ended
  // with nothing left on the output.
  bool asked = false;
  for (;;) {
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {run.control, POLLIN, 0};
    if (ended_fd >= 0) fds[count++] = {ended_fd, POLLIN, 0};
    int exited_at = -1;
    if (!told && exited_fd >= 0) {
      exited_at = static_cast<int>(count);
      fds[count++] = {exited_fd, POLLIN, 0};
    }
    long rc = Sys(SYS_ppoll, Arg(fds), static_cast<long>(count), 0, 0, kSigsetBytes);
    if (rc == -EINTR) continue;
    if (rc < 0) break;
    if (exited_at >= 0 && fds[exited_at].revents != 0) {
      if (!OutputOpen(run.output)) {
        asked = true;
        break;
      }
      // Seen without reaping, so the child's id and group stay ours.
      siginfo_t info;
      if (WaitId(P_PID, child, info, WEXITED | WNOWAIT) == 0) {
        ended = {info.si_code, info.si_status};
        told = WriteAll(run.status, &ended, sizeof ended);
      }
    }
    if (fds[0].revents != 0) {
      char word;
      asked = Read(run.control, &word, 1) == 1;
      break;
    }
    if (ended_fd >= 0 && fds[1].revents != 0) break;
  }
  bool reaped = false;
  if (inNamespace) {
    EndNamespace(child, ended, reaped);
  } else if (run.wholeTree) {
    KillTree(child, ended, reaped);
  } else {
    // Without the tree, the group goes when the run asks and the child
    // alone when our program went away, as with a child of our own.
    Kill(asked ? -child : child, SIGKILL);
    siginfo_t info;
    if (WaitId(P_PID, child, info, WEXITED) == 0) ended = {info.si_code, info.si_status};
  }
  if (!told) {
    // Told through our memory: the run reads it once we are gone, so it
    // wakes once, when we can be reaped.
    run.outcome->ended = ended;
    __atomic_store_n(&run.outcome->known, 1, __ATOMIC_RELEASE);
  }
  Exit(0);
}

}  // namespace

pid_t StartReaper(const ReaperStart& start) {
  // Neither descriptors nor the working folder are shared: the reaper
  // closes what it does not need and the child may change folder.
  unsigned long flags = SIGCHLD;
  if (start.wholeTree && start.hold == TreeHold::kNamespace) {
    flags |= CLONE_VM | NamespaceFlags(start.space);
  } else if (!start.wholeTree) {
    flags |= CLONE_VM;
  }
  return static_cast<pid_t>(
      qv_clone_on_stack(flags, start.reaperStack, ReaperMain, const_cast<ReaperStart*>(&start)));
}

pid_t ProbeNamespace(const NamespaceStart& space, void* stackTop) {
  return static_cast<pid_t>(qv_clone_on_stack(CLONE_VM | SIGCHLD | NamespaceFlags(space), stackTop, ProbeMain,
                                              const_cast<NamespaceStart*>(&space)));
}

void RunDetached(const ChildStart& start) {
  // The first child leaves our session, so that nothing meant for our
  // group reaches it while it forks; the program then makes a session of
  // its own and leads it and its group, as a launched program does: a
  // signal to its group, named by its id, reaches it.
  ::setsid();
  const pid_t program = ::_Fork();
  if (program < 0) {
    Report(start.report, errno);
    Exit(127);
  }
  if (program > 0) Exit(0);
  ::setsid();
  Execute(start);
}

}  // namespace platform::detail
