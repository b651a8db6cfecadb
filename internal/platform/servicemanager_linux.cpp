#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/servicemanager.h"
#include "platform/syserror.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace platform {

namespace {

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
};

// The account a start name names on this machine.
errors::Result<Account> ResolveStartName(std::string_view startName) {
  std::string name(startName);
  if (name.empty() || name == "LocalSystem" || name == "NT AUTHORITY\\SYSTEM") name = "root";
  if (auto slash = name.rfind('\\'); slash != std::string::npos) name = name.substr(slash + 1);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return MakeWindowsError(kErrorServiceLogonFailed,
                            errors::Sprintf("services: start name %q names no account", startName));
  }
  return Account{found->pw_uid, found->pw_gid, found->pw_name, found->pw_dir};
}

// Whether process pid runs program: its executable is the program, or, for
// a script, the interpreter the kernel started with the script's path as
// its first argument.
bool RunsProgram(std::uint32_t pid, const std::string& program) {
  std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  auto want = std::filesystem::weakly_canonical(program, ec);
  if (ec) return false;
  auto exe = std::filesystem::read_symlink(proc + "/exe", ec);
  // A program deleted while it runs reads "<path> (deleted)".
  if (!ec && (exe == want || exe.string() == want.string() + " (deleted)")) return true;
  UniqueFd cmdline(::open((proc + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
  if (cmdline.get() < 0) return false;
  char buffer[4096];
  auto n = ::read(cmdline.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return false;
  buffer[n] = '\0';
  std::string_view first(buffer);
  if (static_cast<std::size_t>(n) <= first.size() + 1) return false;
  std::string_view second(buffer + first.size() + 1);
  return second == program || second == want.string();
}

UniqueFd OpenProcess(std::uint32_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
}

bool WaitExit(int pidfd, std::chrono::milliseconds limit) {
  pollfd fd{pidfd, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

errors::Error StartFailed(std::string_view name, std::string_view why) {
  return MakeWindowsError(kErrorServiceRequestTimeout, errors::Sprintf("services: start %q: %s", name, why));
}

}  // namespace

errors::Result<std::uint32_t> StartService(std::string_view name) {
  auto record = TRY(ReadServiceRecord(name));
  if (record.binary_path.empty()) return StartFailed(name, "the service has no program");
  if (record.state == kServiceRunning && record.process_id != 0) {
    auto held = OpenProcess(record.process_id);
    if (held.get() >= 0 && RunsProgram(record.process_id, record.binary_path)) {
      return MakeWindowsError(kErrorServiceAlreadyRunning, errors::Sprintf("services: %q is running", name));
    }
  }
  bool elevated = ::geteuid() == 0;
  Account account;
  std::vector<gid_t> groups;
  if (elevated) {
    account = TRY(ResolveStartName(record.start_name));
    int count = 64;
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) {
      groups.resize(static_cast<std::size_t>(count));
      ::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count);
    }
    groups.resize(static_cast<std::size_t>(count));
  }

  // Everything the children need is made before fork: after it only
  // async-signal-safe calls are made.
  std::vector<std::string> args = {record.binary_path};
  args.insert(args.end(), record.arguments.begin(), record.arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string homeVar = "HOME=" + (elevated ? account.home : std::string(std::getenv("HOME") ? std::getenv("HOME") : "/"));
  std::string userVar = "USER=" + (elevated ? account.name : std::string());
  std::string pathVar = "PATH=/usr/local/bin:/usr/bin:/bin";
  // The service runs on the same machine as its manager: a machine moved
  // under another root (tests) stays moved for the service too.
  const char* machineRoot = std::getenv("QUORVANTIDE_MACHINE_ROOT");
  std::string rootVar = machineRoot != nullptr ? std::string("QUORVANTIDE_MACHINE_ROOT=") + machineRoot : "";
  std::vector<char*> envp = {homeVar.data(), pathVar.data()};
  if (elevated) envp.push_back(userVar.data());
  if (!rootVar.empty()) envp.push_back(rootVar.data());
  envp.push_back(nullptr);

  // Two pipes, since the service may fail to start before the first child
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
  if (child < 0) return MakeSysError("fork", record.binary_path, errno);
  if (child == 0) {
    // The first child leaves our session and forks the service, so the
    // service is nobody's child but init's.
    ::setsid();
    pid_t service = ::fork();
    if (service != 0) {
      std::int32_t pid = service;
      (void)!::write(idPipe[1], &pid, sizeof pid);
      ::_exit(service < 0 ? 1 : 0);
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
    if (::chdir("/") != 0) failure = errno;
    if (failure == 0 && elevated) {
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0) failure = errno;
    }
    if (failure == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      failure = errno;
    }
    // Close all but the failure pipe before telling: a descriptor kept
    // open here (the installer's busy lock among them) would outlive the
    // start already reported as failed.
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
  if (!id || *id <= 0) return StartFailed(name, "the service process could not be made");
  if (auto failure = readWord(failureRead.get())) {
    return errors::Errorf("%w: %w", StartFailed(name, "its program did not start"),
                          MakeSysError("exec", record.binary_path, *failure));
  }
  auto pid = static_cast<std::uint32_t>(*id);
  TRY(SetServiceState(name, kServiceRunning, pid));
  return pid;
}

errors::Result<void> StopService(std::string_view name, std::chrono::milliseconds grace) {
  auto record = TRY(ReadServiceRecord(name));
  if (record.process_id != 0 && record.state != kServiceStopped) {
    auto held = OpenProcess(record.process_id);
    // Only the process that runs the service's program is ours to end; a
    // process id now used by another program is left alone.
    if (held.get() >= 0 && !record.binary_path.empty() && RunsProgram(record.process_id, record.binary_path)) {
      TRY(SetServiceState(name, kServiceStopPending, record.process_id));
      ::syscall(SYS_pidfd_send_signal, held.get(), SIGTERM, nullptr, 0);
      if (!WaitExit(held.get(), grace)) {
        ::syscall(SYS_pidfd_send_signal, held.get(), SIGKILL, nullptr, 0);
        if (!WaitExit(held.get(), std::chrono::seconds(5))) {
          return MakeWindowsError(kErrorServiceRequestTimeout, errors::Sprintf("services: %q did not stop", name));
        }
      }
    }
  }
  return SetServiceState(name, kServiceStopped, 0);
}

}  // namespace platform
