#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/askingaccount.h"
#include "platform/detachedstart.h"
#include "platform/fd.h"
#include "platform/syserror.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace platform {

namespace {

// The word a hand-over start's first child sends once the prompt answered.
constexpr std::int32_t kHandedOver = -1;
constexpr std::int32_t kPromptSignalled = -2;

// The kernel's name of process pid (at most 15 bytes) into name; false when
// it cannot be read. Async-signal-safe: it runs in a forked child.
bool ReadProcessName(pid_t pid, char (&name)[16]) {
  char path[32] = "/proc/";
  char digits[12];
  int n = 0;
  for (auto v = static_cast<unsigned>(pid); v != 0 || n == 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  std::size_t at = 6;
  while (n > 0) path[at++] = digits[--n];
  for (const char* tail = "/comm"; *tail != 0; ++tail) path[at++] = *tail;
  path[at] = 0;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  auto got = ::read(fd, name, sizeof name - 1);
  ::close(fd);
  if (got <= 0) return false;
  std::size_t len = static_cast<std::size_t>(got);
  if (name[len - 1] == '\n') --len;
  name[len] = 0;
  return true;
}

// Waits, in the prompt's parent, until the prompt has either run its
// program or ended. The pipe's end comes first in both cases; what follows
// is immediate (the exec renames the process, or the exit makes it
// waitable), so the short pauses only let the kernel finish that step. A
// program that ran and ended within a pause was still handed over: an
// ended process is looked at before it is reaped, under the name it ended
// with.
std::int32_t AwaitPromptAnswer(pid_t prompt, int answered, const char (&promptName)[16]) {
  char byte = 0;
  while (::read(answered, &byte, 1) < 0 && errno == EINTR) {
  }
  for (;;) {
    siginfo_t ended{};
    const int looked = ::waitid(P_PID, static_cast<id_t>(prompt), &ended, WEXITED | WNOHANG | WNOWAIT);
    if (looked < 0 && errno != EINTR) return kPromptSignalled;
    char name[16];
    const bool renamed = ReadProcessName(prompt, name) && std::strcmp(name, promptName) != 0;
    if (looked == 0 && ended.si_pid == prompt) {
      int status = 0;
      while (::waitpid(prompt, &status, 0) < 0 && errno == EINTR) {
      }
      if (renamed) return kHandedOver;
      return WIFEXITED(status) ? WEXITSTATUS(status) : kPromptSignalled;
    }
    if (renamed) return kHandedOver;
    timespec pause{0, 2'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

// Waits, in the prompt's parent, until the program that the prompt became
// tells it read its asker (kAskerReadSignal from it), ends (SIGCHLD), or
// kAskerWaitSeconds passed. Both signals are blocked already.
// Async-signal-safe.
void AwaitAskerRead(pid_t program) {
  sigset_t awaited;
  ::sigemptyset(&awaited);
  ::sigaddset(&awaited, kAskerReadSignal);
  ::sigaddset(&awaited, SIGCHLD);
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::int64_t until = (std::int64_t{now.tv_sec} + kAskerWaitSeconds) * 1'000'000'000 + now.tv_nsec;
  for (;;) {
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t left = until - (std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec);
    if (left <= 0) return;
    const timespec wait{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    siginfo_t info{};
    const int got = ::sigtimedwait(&awaited, &info, &wait);
    if (got < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Only what the kernel tells of the program counts: its kill() (SI_USER,
    // the sender's pid filled in by the kernel) for the read, its end for
    // SIGCHLD. A process of the same account may queue either signal with
    // any si_pid it likes, but only with a code of its own (SI_QUEUE and
    // the other negative ones).
    if (info.si_pid != program) continue;
    if (got == kAskerReadSignal && info.si_code == SI_USER) return;
    if (got == SIGCHLD && (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)) {
      return;
    }
  }
}

// Puts the null device on the standard streams and closes every other
// descriptor but a and b. Async-signal-safe.
void KeepOnly(int a, int b) {
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  const unsigned low = static_cast<unsigned>(a < b ? a : b);
  const unsigned high = static_cast<unsigned>(a < b ? b : a);
  unsigned from = 3;
  for (unsigned keep : {low, high}) {
    if (keep < from) continue;
    if (keep > from) ::syscall(SYS_close_range, from, keep - 1, 0u);
    from = keep + 1;
  }
  ::syscall(SYS_close_range, from, ~0u, 0u);
}

}  // namespace

std::string PromptEnded::Error() const {
  if (exitCode < 0) return "platform: the elevation prompt was ended by a signal";
  return "platform: the elevation prompt ended with status " + std::to_string(exitCode);
}

errors::Error NewPromptEnded(int exitCode) {
  PromptEnded ended{exitCode};
  std::string text = ended.Error();
  return errors::Typed(std::move(ended), std::move(text));
}

errors::Result<pid_t> StartDetached(const DetachedStart& start) {
  if (start.argv.empty()) return errors::New("platform: a detached start needs a program");
  // Everything the children need is made before fork: after it only
  // async-signal-safe calls are made.
  std::vector<std::string> args = start.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = start.env;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string dir = start.workingDir.string();
  const bool drop = start.account.has_value();
  const DetachedAccount account = start.account.value_or(DetachedAccount{});

  // Two pipes, since the program may fail to start before the first child
  // has written its process id: one carries the id, the other the errno of
  // a failed start (and closes unread when the program runs).
  int idPipe[2];
  if (::pipe2(idPipe, O_CLOEXEC) != 0) return MakeSysError("pipe", "", errno);
  UniqueFd idRead(idPipe[0]);
  UniqueFd idWrite(idPipe[1]);
  int failurePipe[2];
  if (::pipe2(failurePipe, O_CLOEXEC) != 0) return MakeSysError("pipe", "", errno);
  UniqueFd failureRead(failurePipe[0]);
  UniqueFd failureWrite(failurePipe[1]);
  // A hand-over start's prompt holds the write end as its descriptor 3.
  const bool handOver = start.handOver;
  const bool awaitAsker = start.awaitAsker;
  int answerPipe[2] = {-1, -1};
  if (handOver && ::pipe2(answerPipe, O_CLOEXEC) != 0) return MakeSysError("pipe", "", errno);
  UniqueFd answerRead(answerPipe[0]);
  UniqueFd answerWrite(answerPipe[1]);
  char promptName[16] = {};
  {
    std::string_view base = args[0];
    if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    base = base.substr(0, sizeof promptName - 1);
    std::memcpy(promptName, base.data(), base.size());
  }

  pid_t child = ::fork();
  if (child < 0) return errors::Errorf("%w: %w", ErrDetachedNotMade, MakeSysError("fork", args[0], errno));
  if (child == 0) {
    // The first child leaves our session and forks the program, so the
    // program is nobody's child but init's.
    ::setsid();
    // Held from before the program exists, so that neither its read nor
    // its end is missed; the program sets its mask and its handlers anew.
    if (handOver && awaitAsker) {
      struct sigaction byDefault {};
      byDefault.sa_handler = SIG_DFL;
      ::sigaction(kAskerReadSignal, &byDefault, nullptr);
      ::sigaction(SIGCHLD, &byDefault, nullptr);
      sigset_t awaited;
      ::sigemptyset(&awaited);
      ::sigaddset(&awaited, kAskerReadSignal);
      ::sigaddset(&awaited, SIGCHLD);
      ::sigprocmask(SIG_BLOCK, &awaited, nullptr);
    }
    pid_t program = ::fork();
    if (program != 0) {
      std::int32_t pid = program;
      (void)!::write(idPipe[1], &pid, sizeof pid);
      if (program > 0 && handOver) {
        // It may wait for the prompt long after the caller has gone: it
        // keeps nothing of the caller's (a lock, a socket, an output that
        // a reader waits to see closed) but its two pipes.
        KeepOnly(idPipe[1], answerPipe[0]);
        std::int32_t answer = AwaitPromptAnswer(program, answerPipe[0], promptName);
        if (answer == kHandedOver && awaitAsker) AwaitAskerRead(program);
        (void)!::write(idPipe[1], &answer, sizeof answer);
      }
      ::_exit(program < 0 ? 1 : 0);
    }
    // The program leads a session and a group of its own, so a signal to
    // its group, named by its id, reaches it.
    ::setsid();
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // An ignored signal stays ignored across execve: the program gets every
    // signal at its default, whatever the caller ignores (a worker that
    // ignores SIGPIPE because whoever read its output may be gone).
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &byDefault, nullptr);
    }
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    int failureFd = failurePipe[1];
    if (handOver) {
      // Descriptor 3 becomes the answer pipe, inherited by the prompt; the
      // failure pipe moves out of its way first.
      if (failureFd == 3) failureFd = ::fcntl(failureFd, F_DUPFD_CLOEXEC, 4);
      if (answerPipe[1] == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(answerPipe[1], 3);
      }
    }
    std::int32_t failure = 0;
    if (drop) {
      if (::setgroups(account.groups.size(), account.groups.data()) != 0 || ::setgid(account.gid) != 0 ||
          ::setuid(account.uid) != 0) {
        failure = errno;
      }
    }
    // The working folder is entered as the account, so it is one the
    // account may enter.
    if (failure == 0 && ::chdir(dir.c_str()) != 0) failure = errno;
    if (failure == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      failure = errno;
    }
    // Close all but the failure pipe before telling: a descriptor kept
    // open here (a lock among them) would outlive the start already
    // reported as failed.
    const unsigned keep = static_cast<unsigned>(failureFd);
    if (keep > 3) ::syscall(SYS_close_range, 3u, keep - 1, 0u);
    ::syscall(SYS_close_range, keep + 1, ~0u, 0u);
    (void)!::write(failureFd, &failure, sizeof failure);
    ::_exit(127);
  }
  idWrite = UniqueFd();
  failureWrite = UniqueFd();
  answerWrite = UniqueFd();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  auto readWord = [](int fd) -> std::optional<std::int32_t> {
    std::int32_t word = 0;
    std::size_t got = 0;
    while (got < sizeof word) {
      auto n = ::read(fd, reinterpret_cast<char*>(&word) + got, sizeof word - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < sizeof word) return std::nullopt;
    return word;
  };
  auto id = readWord(idRead.get());
  if (!id || *id <= 0) return ErrDetachedNotMade;
  if (auto failure = readWord(failureRead.get())) return MakeSysError("exec", args[0], *failure);
  if (handOver) {
    auto answer = readWord(idRead.get());
    if (!answer) return ErrDetachedNotMade;
    if (*answer != kHandedOver) return NewPromptEnded(*answer == kPromptSignalled ? -1 : *answer);
  }
  return static_cast<pid_t>(*id);
}

}  // namespace platform
