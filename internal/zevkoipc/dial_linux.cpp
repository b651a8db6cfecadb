// The Linux realisation of the pipe client and of the look at its server:
// a Unix stream socket, the peer's credentials as the kernel recorded them
// (SO_PEERCRED) and the kernel's own descriptor of the peer process
// (SO_PEERPIDFD), which keeps the server process from being mistaken for
// another one that later takes its process id.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/files.h"
#include "platform/machinestate.h"
#include "platform/syserror.h"
#include "platform/unixsocket.h"
#include "zevkoipc/dial.h"
#include "zevkoipc/zevkoipc.h"

// From Linux 6.5: a process descriptor of the peer as the kernel recorded
// it, not looked up again by its id.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace zevkoipc {

namespace detail {

namespace {

// Whether the process behind a process descriptor has ended.
errors::Result<bool> processEnded(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    int ready = ::poll(&p, 1, 0);
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return platform::MakeSysError("poll", "pidfd", errno);
  }
}

// The effective uid of pid from /proc/<pid>/status (the second "Uid:" field).
errors::Result<uid_t> procEffectiveUID(std::uint32_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return platform::MakeSysError("open", path, errno);
  platform::UniqueFd owned(fd);
  auto text = TRY(platform::ReadAll(owned.get(), 64 * 1024));
  std::string_view all(text);
  auto at = all.find("\nUid:");
  if (at == std::string_view::npos) return platform::MakeSysError("read", path, EINVAL);
  std::string_view rest = all.substr(at + 5);
  rest = rest.substr(0, rest.find('\n'));
  uid_t ids[2] = {0, 0};
  const char* p = rest.data();
  const char* end = rest.data() + rest.size();
  for (uid_t& id : ids) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    auto [next, ec] = std::from_chars(p, end, id);
    if (ec != std::errc()) return platform::MakeSysError("read", path, EINVAL);
    p = next;
  }
  return ids[1];
}

}  // namespace

PipeServerIdentityAPI LinuxPipeServerIdentity() {
  PipeServerIdentityAPI api;
  api.get_server_process_id = [](int pipe) -> errors::Result<ServerProcessID> {
    auto peer = TRY(platform::PeerCredentials(pipe));
    // A server in another process-id namespace shows as 0: nobody to check.
    if (peer.pid <= 0) return platform::MakeSysError("getsockopt SO_PEERCRED", "", ESRCH);
    ServerProcessID server{static_cast<std::uint32_t>(peer.pid), {}};
    // Where the kernel hands out the very process that listened, that
    // descriptor is what is checked from here on, so the id is never looked
    // up again. A listener that has ended fails here, even if its id has
    // been given to another process since: the kernel gives a descriptor
    // that shows it ended or, on older kernels, refuses one that has been
    // reaped (EINVAL).
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (::getsockopt(pipe, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0) {
      server.process = platform::UniqueFd(pidfd);
      if (TRY(processEnded(server.process.get()))) {
        return platform::MakeSysError("getsockopt SO_PEERPIDFD", "", ESRCH);
      }
    } else if (errno == EINVAL || errno == ESRCH) {
      return platform::MakeSysError("getsockopt SO_PEERPIDFD", "", ESRCH);
    } else if (errno != ENOPROTOOPT) {
      return platform::MakeSysError("getsockopt SO_PEERPIDFD", "", errno);
    }
    return server;
  };
  api.open_process = [](std::uint32_t, bool, ServerProcessID server) -> errors::Result<ProcessHandle> {
    if (server.process) return ProcessHandle{server.process.Release(), server.pid};
    // A kernel without SO_PEERPIDFD (before 6.5): the id is all there is,
    // and a listener that ended just now may have passed it on already.
    long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(server.pid), 0);
    if (fd < 0) return platform::MakeSysError("pidfd_open", std::to_string(server.pid), errno);
    return ProcessHandle{static_cast<int>(fd), server.pid};
  };
  api.open_process_token = [](const ProcessHandle& process, std::uint32_t) -> errors::Result<TokenHandle> {
    auto uid = procEffectiveUID(process.pid);
    // The descriptor tells whether what was read belongs to the process it
    // holds: while that process has not ended, its id names nobody else.
    auto ended = TRY(processEnded(process.fd));
    if (ended) return platform::MakeSysError("open process token", std::to_string(process.pid), ESRCH);
    if (!uid) {
      // A process that runs but whose /proc entry is hidden (hidepid) is a
      // process the program may not look into.
      if (errors::Is(uid.error(), platform::ErrNotExist)) {
        return platform::MakeSysError("open process token", std::to_string(process.pid), EACCES);
      }
      return uid.error();
    }
    return TokenHandle{process.pid, *uid};
  };
  api.get_token_user = [](const TokenHandle& token) -> errors::Result<TokenUser> {
    return TokenUser{true, platform::UserSID(token.uid)};
  };
  // The pipe's owner is the account the kernel recorded for the listening
  // end when it was created, whatever the socket file's owner.
  api.get_pipe_owner_sid = [](int pipe) -> errors::Result<std::string> {
    auto peer = TRY(platform::PeerCredentials(pipe));
    return platform::UserSID(peer.uid);
  };
  api.close_process = [](const ProcessHandle& process) -> errors::Result<void> {
    if (::close(process.fd) != 0) return platform::MakeSysError("close", "pidfd", errno);
    return errors::Ok();
  };
  api.close_token = [](const TokenHandle&) -> errors::Result<void> { return errors::Ok(); };
  return api;
}

Dialer LinuxDialer() {
  Dialer dialer;
  dialer.services = platform::LinuxServiceManager();
  dialer.lookup_account = [](std::string_view name) { return platform::LookupAccount(name); };
  dialer.computer_name = [] { return platform::ComputerName(); };
  dialer.effective_token_user = []() -> errors::Result<TokenUser> {
    return TokenUser{true, platform::EffectiveUserSID()};
  };
  dialer.dial_pipe = [](const context::Context& ctx, const std::string& endpoint) -> errors::Result<DialedPipe> {
    auto path = TRY(SocketPath(endpoint));
    auto fd = TRY(platform::DialUnix(ctx, path));
    return DialedPipe{std::move(fd), true};
  };
  dialer.identity = LinuxPipeServerIdentity();
  return dialer;
}

}  // namespace detail

errors::Result<std::filesystem::path> SocketPath(std::string_view endpoint) {
  if (!endpoint.starts_with(kPipePrefix)) return std::filesystem::path(endpoint);
  std::string_view name = endpoint.substr(kPipePrefix.size());
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return platform::MakeWindowsError(123, errors::Sprintf("zevkoipc: invalid pipe name %q", endpoint));
  }
  auto folder = TRY(platform::MachineStateFolder("pipes"));
  return folder / std::string(name);
}

}  // namespace zevkoipc
