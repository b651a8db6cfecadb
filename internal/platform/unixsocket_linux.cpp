#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/unixsocket.h"

namespace platform {

namespace {

// A poll never sleeps longer than this, so a canceled context is seen soon
// even when its clock is a test's and its deadline far away.
constexpr std::chrono::milliseconds kPollSlice{20};

// A socket's address and, for a long path, the folder it names through.
struct SocketAddress {
  sockaddr_un address{};
  UniqueFd folder;  // held while the address is in use
};

// A socket address holds at most 107 bytes of path, which a deep folder
// (a machine root under a temporary folder) exceeds. A longer path is
// reached through its folder, opened here and named as
// /proc/self/fd/<n>/<name>, which the kernel resolves to the same place.
errors::Result<SocketAddress> AddressOf(const std::filesystem::path& path, std::string_view op, Call call) {
  SocketAddress out;
  out.address.sun_family = AF_UNIX;
  std::string text = path.native();
  if (text.empty()) return MakeSysError(op, text, ENAMETOOLONG, call);
  if (text.size() >= sizeof(out.address.sun_path)) {
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    out.folder = UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!out.folder) return MakeSysError(op, path.native(), errno, call);
    text = "/proc/self/fd/" + std::to_string(out.folder.get()) + "/" + path.filename().native();
    if (text.size() >= sizeof(out.address.sun_path)) return MakeSysError(op, path.native(), ENAMETOOLONG, call);
  }
  std::memcpy(out.address.sun_path, text.data(), text.size());
  return out;
}

// Waits until fd is ready for events, or ctx ends (its error).
errors::Result<void> WaitReady(const context::Context& ctx, int fd, short events, std::string_view op) {
  while (true) {
    if (auto err = ctx.Err(); !err) return err;
    auto slice = kPollSlice;
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - ctx.clock().Now());
      // Round up so that a deadline a fraction of a millisecond away is not
      // polled with 0 in a busy loop.
      slice = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(1), kPollSlice);
    }
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (rc > 0) return errors::Ok();
    if (rc < 0 && errno != EINTR) return MakeSysError(op, {}, errno, Call::kPipeIO);
  }
}

}  // namespace

errors::Result<UniqueFd> DialUnix(const context::Context& ctx, const std::filesystem::path& path) {
  const SocketAddress target = TRY(AddressOf(path, "connect", Call::kPipeConnect));
  const sockaddr_un& address = target.address;
  while (true) {
    if (auto err = ctx.Err(); !err) return err.error();
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return MakeSysError("socket", path.native(), errno, Call::kPipeConnect);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN) return MakeSysError("connect", path.native(), err, Call::kPipeConnect);
    // Every instance is busy: wait a moment and try a fresh socket.
    if (ctx.WaitFor(kPipeBusyRetry)) return ctx.Err().error();
  }
}

errors::Result<std::size_t> ReadSome(const context::Context& ctx, int fd, char* buffer, std::size_t n) {
  while (true) {
    ssize_t got = ::recv(fd, buffer, n, MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return MakeSysError("read", {}, err, Call::kPipeIO);
    TRY(WaitReady(ctx, fd, POLLIN, "read"));
  }
}

errors::Result<void> WriteAllTo(const context::Context& ctx, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t put = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(put));
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return MakeSysError("write", {}, err, Call::kPipeIO);
    TRY(WaitReady(ctx, fd, POLLOUT, "write"));
  }
  return errors::Ok();
}

errors::Result<PeerCred> PeerCredentials(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    return MakeSysError("getsockopt SO_PEERCRED", {}, errno, Call::kPipeIO);
  }
  return PeerCred{cred.pid, cred.uid, cred.gid};
}

errors::Result<UniqueFd> BindUnix(const std::filesystem::path& path) {
  const SocketAddress target = TRY(AddressOf(path, "bind", Call::kFile));
  const sockaddr_un& address = target.address;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return MakeSysError("socket", path.native(), errno);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return MakeSysError("bind", path.native(), errno);
  }
  return fd;
}

errors::Result<UniqueFd> ListenUnix(const std::filesystem::path& path, int backlog) {
  UniqueFd fd = TRY(BindUnix(path));
  if (::listen(fd.get(), backlog) != 0) return MakeSysError("listen", path.native(), errno);
  return fd;
}

}  // namespace platform
