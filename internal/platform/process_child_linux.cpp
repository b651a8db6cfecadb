#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "platform/process_child.h"

namespace platform::detail {

namespace {

void Report(int fd, int err) {
  (void)!::write(fd, &err, sizeof err);
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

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
    if (fd > from) ::syscall(SYS_close_range, from, fd - 1, 0U);
    from = fd + 1;
  }
  ::syscall(SYS_close_range, from, ~0U, 0U);
}

// Sends SIGKILL to each child listed in /proc/thread-self/children (every
// child of the reaper: the run's child and the orphans of its tree); gives
// how many it found, or -1 when the list cannot be read.
int KillListedChildren() {
  int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int found = 0;
  long pid = -1;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buffer[i];
      if (c >= '0' && c <= '9') {
        pid = (pid < 0 ? 0 : pid * 10) + (c - '0');
      } else if (pid > 0) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ++found;
        pid = -1;
      }
    }
  }
  if (pid > 0) {
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ++found;
  }
  ::close(fd);
  return found;
}

// Kills the child's group and every descendant and reaps them all; a
// killed process's own children are reparented to us before it can be
// reaped, so each round reaches one generation further. Records the child's
// end in ended when it is reaped here.
void KillTree(pid_t child, ExitMessage& ended, bool& reaped) {
  ::kill(-child, SIGKILL);  // the child is not yet reaped: its group id is still ours
  ::kill(child, SIGKILL);
  for (;;) {
    int listed = KillListedChildren();
    if (listed < 0) {
      // Without /proc only the child can be named; waiting for orphans we
      // cannot kill could last for ever.
      siginfo_t info{};
      int rc;
      do {
        rc = ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED);
      } while (rc != 0 && errno == EINTR);
      if (rc == 0) {
        ended = {info.si_code, info.si_status};
        reaped = true;
      }
      return;
    }
    siginfo_t info{};
    int flags = WEXITED | (listed > 0 ? 0 : WNOHANG);
    int rc = ::waitid(P_ALL, 0, &info, flags);
    if (rc != 0 && errno == EINTR) continue;
    if (rc != 0) return;  // ECHILD: nothing is left
    if (info.si_pid == child) {
      ended = {info.si_code, info.si_status};
      reaped = true;
    }
    if (info.si_pid == 0) ::sched_yield();  // a child not yet listed: look again
  }
}

// Sets up the streams, the working folder and the signal state of a fresh
// child and executes its program.
[[noreturn]] void Execute(const ChildStart& start) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  if (::dup2(start.in, 0) < 0 || ::dup2(start.out, 1) < 0 || ::dup2(start.err, 2) < 0) {
    Report(start.report, errno);
    ::_exit(127);
  }
  // Descriptors some library opened without O_CLOEXEC do not reach the child.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  if (start.dir != nullptr && ::chdir(start.dir) != 0) {
    Report(start.report, errno);
    ::_exit(127);
  }
  if (start.executable >= 0) {
    ::fexecve(start.executable, start.argv, start.envp);
  } else {
    ::execve(start.path, start.argv, start.envp);
  }
  Report(start.report, errno);
  ::_exit(127);
}

}  // namespace

void ExecChild(const ChildStart& start, pid_t parent) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent is gone already
  Execute(start);
}

void RunReaper(const ChildStart& start, bool wholeTree, pid_t parent, int status, int control, const int* keep,
               int keepCount) {
  // A group of its own, so that signals meant for our group (a terminal's
  // Ctrl-C) cannot end the reaper before the tree.
  ::setpgid(0, 0);
  if (wholeTree) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // The end of the thread that started the run ends the run.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);
  CloseAllBut(keep, keepCount);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  int ended_fd = ::signalfd(-1, &term, SFD_CLOEXEC);

  const pid_t self = ::getpid();
  const pid_t child = ::_Fork();
  if (child < 0) {
    Report(start.report, errno);
    ::_exit(127);
  }
  if (child == 0) ExecChild(start, self);
  // Only the child holds its streams, so its output ends with its tree.
  for (int fd : {start.report, start.in, start.out, start.err, start.executable}) {
    if (fd >= 3) ::close(fd);
  }
  std::int32_t id = child;
  WriteAll(status, &id, sizeof id);

  int exited_fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ExitMessage ended;
  bool told = false;
  bool asked = false;  // a word on control, not its end: the run wants the group gone
  for (;;) {
    pollfd fds[3];
    nfds_t count = 0;
    fds[count++] = {control, POLLIN, 0};
    if (ended_fd >= 0) fds[count++] = {ended_fd, POLLIN, 0};
    int exited_at = -1;
    if (!told && exited_fd >= 0) {
      exited_at = static_cast<int>(count);
      fds[count++] = {exited_fd, POLLIN, 0};
    }
    int rc = ::poll(fds, count, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    if (exited_at >= 0 && fds[exited_at].revents != 0) {
      // Seen without reaping, so the child's id and group stay ours.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) == 0) {
        ended = {info.si_code, info.si_status};
        told = WriteAll(status, &ended, sizeof ended);
      }
    }
    if (fds[0].revents != 0) {
      char word;
      ssize_t n;
      do {
        n = ::read(control, &word, 1);
      } while (n < 0 && errno == EINTR);
      asked = n == 1;
      break;
    }
    if (ended_fd >= 0 && fds[1].revents != 0) break;
  }
  bool reaped = false;
  if (wholeTree) {
    KillTree(child, ended, reaped);
  } else {
    // Without the tree, the group goes when the run asks and the child
    // alone when our program went away, as with a child of our own.
    ::kill(asked ? -child : child, SIGKILL);
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) ended = {info.si_code, info.si_status};
  }
  if (!told) WriteAll(status, &ended, sizeof ended);
  ::_exit(0);
}

void RunDetached(const ChildStart& start) {
  ::setsid();
  const pid_t program = ::_Fork();
  if (program < 0) {
    Report(start.report, errno);
    ::_exit(127);
  }
  if (program > 0) ::_exit(0);
  Execute(start);
}

}  // namespace platform::detail
