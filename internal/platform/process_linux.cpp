#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/fd.h"
#include "platform/process.h"
#include "platform/syserror.h"

extern char** environ;

namespace platform {

namespace {

// How long the output is still drained after the child exited and its group
// was killed: only a process that left the group can hold the pipe open.
constexpr int kDrainMillis = 200;

// The program's path: as given when it holds a "/", else the first
// executable of that name on PATH (as a shell would find it, without one).
std::string LookPath(const std::filesystem::path& program) {
  std::string name = program.string();
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

std::vector<char*> PointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void StartChild(const char* path, char* const* argv, char* const* envp, const char* dir, int out,
                             int devnull, int report, pid_t parent) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent is gone already
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  if (::dup2(devnull, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
    int err = errno;
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
  }
  // Descriptors some library opened without O_CLOEXEC do not reach the child.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  if (dir != nullptr && ::chdir(dir) != 0) {
    int err = errno;
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
  }
  ::execve(path, argv, envp);
  int err = errno;
  (void)!::write(report, &err, sizeof err);
  ::_exit(127);
}

// Appends what the pipe holds now; false at end of file or on an error.
bool ReadSome(int fd, ProcessResult& result, std::size_t limit) {
  char buffer[16384];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  std::size_t room = result.output.size() < limit ? limit - result.output.size() : 0;
  std::size_t keep = std::min<std::size_t>(room, static_cast<std::size_t>(n));
  result.output.append(buffer, keep);
  if (keep < static_cast<std::size_t>(n)) result.outputTruncated = true;
  return true;
}

int PollOnce(pollfd* fds, nfds_t count, int timeout) {
  int rc;
  do {
    rc = ::poll(fds, count, timeout);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

int WindowsExitCodeFromStatus(int status) {
  static constexpr int kCodes[] = {1223, 1602, 1603, 1605, 1618, 1639, 1641, 3010};
  for (int code : kCodes) {
    if (status == code % 256) return code;
  }
  return status;
}

int StatusForWindowsExitCode(int code) { return code % 256; }

errors::Result<ProcessResult> RunProcess(const context::Context& ctx, const std::filesystem::path& program,
                                         const std::vector<std::string>& args, const ProcessOptions& options) {
  TRY(ctx.Err());
  std::string path = LookPath(program);
  std::vector<std::string> argv_texts;
  argv_texts.reserve(args.size() + 1);
  argv_texts.push_back(program.string());
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<char*> argv = PointersTo(argv_texts);
  std::vector<std::string> env_texts;
  std::vector<char*> envp;
  if (options.env) {
    env_texts = *options.env;
    envp = PointersTo(env_texts);
  }
  std::string dir = options.workingDir.string();

  int out_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return MakeSysError("pipe", "", errno);
  UniqueFd out_read(out_fds[0]), out_write(out_fds[1]);
  int report_fds[2];
  if (::pipe2(report_fds, O_CLOEXEC) != 0) return MakeSysError("pipe", "", errno);
  UniqueFd report_read(report_fds[0]), report_write(report_fds[1]);
  UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devnull) return MakeSysError("open", "/dev/null", errno);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return MakeSysError("fork", path, errno);
  if (pid == 0) {
    StartChild(path.c_str(), argv.data(), options.env ? envp.data() : environ, dir.empty() ? nullptr : dir.c_str(),
               out_write.get(), devnull.get(), report_write.get(), parent);
  }
  ::setpgid(pid, pid);  // also here, so the group exists before anyone signals it
  out_write.Reset();
  report_write.Reset();
  devnull.Reset();

  int start_err = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &start_err, sizeof start_err);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof start_err)) {
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    return MakeSysError("start", path, start_err);
  }

  // The group is signalled only while its leader is unreaped, so its id
  // cannot have passed to another process.
  std::atomic<bool> killed{false};
  auto [watch, stop] = context::WithCancel(ctx);
  std::thread watcher([&ctx, &killed, pid, watch = watch] {
    watch.WaitFor(context::Duration::max());
    if (!ctx.Err()) {
      killed = true;
      ::kill(-pid, SIGKILL);
    }
  });

  ProcessResult result;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool exited = false;
  bool open = true;
  // A child may close its output long before it exits: read while the pipe
  // is open, and wait for the exit itself through the pidfd.
  while (!exited) {
    pollfd fds[2];
    nfds_t count = 0;
    int pipe_at = -1, pid_at = -1;
    if (open) {
      fds[count] = {out_read.get(), POLLIN, 0};
      pipe_at = static_cast<int>(count++);
    }
    if (pidfd) {
      fds[count] = {pidfd.get(), POLLIN, 0};
      pid_at = static_cast<int>(count++);
    }
    if (count == 0 || PollOnce(fds, count, -1) < 0) break;
    if (pipe_at >= 0 && fds[pipe_at].revents != 0) open = ReadSome(out_read.get(), result, options.outputLimit);
    if (pid_at >= 0 && fds[pid_at].revents != 0) exited = true;
  }
  if (!exited) {
    // No pidfd: wait for the exit without reaping, so the group id stays ours.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }
  ::kill(-pid, SIGKILL);  // what the child left behind in its group
  while (open) {
    pollfd fd{out_read.get(), POLLIN, 0};
    if (PollOnce(&fd, 1, kDrainMillis) <= 0) break;
    open = ReadSome(out_read.get(), result, options.outputLimit);
  }
  stop();
  watcher.join();

  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return MakeSysError("wait", path, errno);
  if (info.si_code == CLD_EXITED) {
    result.exitCode = options.windowsExitCodes ? WindowsExitCodeFromStatus(info.si_status) : info.si_status;
  } else {
    result.signal = info.si_status;
    if (killed && info.si_status == SIGKILL) {
      auto ended = ctx.Err();
      return errors::Errorf("run %s: %w", program.string(), ended ? context::Canceled : ended.error());
    }
  }
  return result;
}

}  // namespace platform
