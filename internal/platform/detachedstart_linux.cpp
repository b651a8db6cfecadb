#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "platform/detachedstart.h"
#include "platform/fd.h"
#include "platform/syserror.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace platform {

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

  pid_t child = ::fork();
  if (child < 0) return errors::Errorf("%w: %w", ErrDetachedNotMade, MakeSysError("fork", args[0], errno));
  if (child == 0) {
    // The first child leaves our session and forks the program, so the
    // program is nobody's child but init's.
    ::setsid();
    pid_t program = ::fork();
    if (program != 0) {
      std::int32_t pid = program;
      (void)!::write(idPipe[1], &pid, sizeof pid);
      ::_exit(program < 0 ? 1 : 0);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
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
    const unsigned keep = static_cast<unsigned>(failurePipe[1]);
    if (keep > 3) ::syscall(SYS_close_range, 3u, keep - 1, 0u);
    ::syscall(SYS_close_range, keep + 1, ~0u, 0u);
    (void)!::write(failurePipe[1], &failure, sizeof failure);
    ::_exit(127);
  }
  idWrite = UniqueFd();
  failureWrite = UniqueFd();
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
  return static_cast<pid_t>(*id);
}

}  // namespace platform
