// Unix stream sockets, which stand for the named pipes of the Windows build.
//
// A client connects by path and then reads and writes under a context: every
// wait is a poll that ends with the context's own error (context::Canceled or
// context::DeadlineExceeded) once it is canceled or its deadline passes, so a
// silent peer can never hold a caller past its deadline. A full backlog is a
// pipe whose instances are all busy, and the connect is tried again every
// 10 ms until the context ends. Failures are SysErrors of Call::kPipeConnect
// or Call::kPipeIO, so the Windows codes of the named-pipe client follow
// from one table (syserror.h). A server side listens, accepts and learns
// its peer's process and account from the kernel (SO_PEERCRED). Nothing here
// buffers, retries a read or interprets the bytes.
//
//   auto fd = TRY(platform::DialUnix(ctx, "/run/zevko/control-read.sock"));
//   TRY(platform::WriteAllTo(ctx, fd.get(), request));
//   std::size_t n = TRY(platform::ReadSome(ctx, fd.get(), buffer, sizeof buffer));  // 0: end
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "context/context.h"
#include "platform/fd.h"
#include "platform/syserror.h"

namespace platform {

// How often a connect to a socket whose backlog is full is tried again.
inline constexpr std::chrono::milliseconds kPipeBusyRetry{10};

// Connects to the socket at path. The descriptor is non-blocking and
// close-on-exec. An absent path or one nobody listens on fails with
// ENOENT/ECONNREFUSED (Windows code 2), a path without write permission
// with EACCES (5); a full backlog is tried again until ctx ends, which then
// gives ctx's error.
errors::Result<UniqueFd> DialUnix(const context::Context& ctx, const std::filesystem::path& path);

// Reads what is there, at most n bytes, waiting until something arrives;
// 0 is the end of the stream.
errors::Result<std::size_t> ReadSome(const context::Context& ctx, int fd, char* buffer, std::size_t n);

// Writes all of bytes, waiting while the peer's buffer is full. Writing to
// a peer that closed gives EPIPE (109) without a SIGPIPE.
errors::Result<void> WriteAllTo(const context::Context& ctx, int fd, std::string_view bytes);

// Who holds the other end of a connected socket, as the kernel recorded it
// when the connection was made.
struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
errors::Result<PeerCred> PeerCredentials(int fd);

// Creates a socket bound at path (blocking, close-on-exec) that does not
// listen yet: a connect is refused until it does, so a caller may give the
// socket file to its owner and mode first. A stale socket file left there
// is not removed (EADDRINUSE).
errors::Result<UniqueFd> BindUnix(const std::filesystem::path& path);

// BindUnix, listening at once.
errors::Result<UniqueFd> ListenUnix(const std::filesystem::path& path, int backlog = 64);

}  // namespace platform
