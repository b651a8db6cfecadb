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

#include "platform/detachedstart.h"
#include "platform/elevatedenvironment.h"
#include "platform/fd.h"
#include "platform/knownfolders.h"
#include "platform/servicemanager.h"
#include "platform/syserror.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace platform {

namespace {

struct RunAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
};

// The account a start name names on this machine.
errors::Result<RunAccount> ResolveStartName(std::string_view startName) {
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
  return RunAccount{found->pw_uid, found->pw_gid, found->pw_name, found->pw_dir};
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

errors::Result<std::uint32_t> StartService(std::string_view name) { return StartService(TRY(ReadServiceRecord(name))); }

errors::Result<std::uint32_t> StartService(const ServiceRecord& given) {
  ServiceRecord record = given;
  const std::string_view name = record.name;
  if (record.binary_path.empty()) return StartFailed(name, "the service has no program");
  if (record.state == kServiceRunning && record.process_id != 0) {
    auto held = OpenProcess(record.process_id);
    if (held.get() >= 0 && RunsProgram(record.process_id, record.binary_path)) {
      return MakeWindowsError(kErrorServiceAlreadyRunning, errors::Sprintf("services: %q is running", name));
    }
  }
  bool elevated = ::geteuid() == 0;
  RunAccount account;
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

  std::vector<std::string> argv = {record.binary_path};
  argv.insert(argv.end(), record.arguments.begin(), record.arguments.end());
  std::string home = elevated ? account.home : std::string(std::getenv("HOME") ? std::getenv("HOME") : "/");
  // The service runs on the same machine as its manager: a machine moved
  // under another root (tests) stays moved for the service too.
  // Only the root this process took: never a variable it refused.
  std::vector<std::string> env = ChosenEnvironment(home, {});
  if (std::getenv(kMachineRootVariable[0].name.data()) != nullptr) {
    env.push_back(std::string(kMachineRootVariable[0].name) + "=" + TRY(MachineRoot()).string());
  }
  if (elevated) env.push_back("USER=" + account.name);
  DetachedStart start{.argv = std::move(argv), .env = std::move(env)};
  if (elevated) start.account = DetachedAccount{account.uid, account.gid, groups};
  auto started = StartDetached(start);
  if (!started) {
    if (errors::Is(started.error(), ErrDetachedNotMade)) {
      return StartFailed(name, "the service process could not be made");
    }
    return errors::Errorf("%w: %w", StartFailed(name, "its program did not start"), started.error());
  }
  auto pid = static_cast<std::uint32_t>(*started);
  record.state = kServiceRunning;
  record.process_id = pid;
  TRY(RegisterService(record));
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
      // The service leads a process group of its own from its detached
      // start, and what it started stops with it: signalled while the
      // leader, held by its descriptor, is known to live, the group is
      // still the service's. What is left of it once the leader has ended
      // is killed at once.
      const auto group = -static_cast<pid_t>(record.process_id);
      const bool leads = ::getpgid(static_cast<pid_t>(record.process_id)) == static_cast<pid_t>(record.process_id);
      ::syscall(SYS_pidfd_send_signal, held.get(), SIGTERM, nullptr, 0);
      if (leads) ::kill(group, SIGTERM);
      if (!WaitExit(held.get(), grace)) {
        ::syscall(SYS_pidfd_send_signal, held.get(), SIGKILL, nullptr, 0);
        if (!WaitExit(held.get(), std::chrono::seconds(5))) {
          return MakeWindowsError(kErrorServiceRequestTimeout, errors::Sprintf("services: %q did not stop", name));
        }
      }
      if (leads) ::kill(group, SIGKILL);
    }
  }
  return SetServiceState(name, kServiceStopped, 0);
}

}  // namespace platform
