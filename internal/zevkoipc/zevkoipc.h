// The authenticated connection to the Zevko service's control pipe.
//
// DialContext hands out a connection only after two proofs: the service
// "OstrevaleZevko" is configured to run as the program's effective user,
// and the process serving the pipe runs as that account (or, where the
// program may not look into that process, the pipe itself belongs to that
// account). Any other connection is closed before a byte is written, so a
// listener of another account at the pipe's path is never spoken to. Each
// dial reads the service configuration and both identities afresh; nothing
// is cached. It does not retry, and it does not read or write the stream.
//
// A named pipe is a Unix stream socket: "\\.\pipe\<name>" is the socket
// <name> in the machine's pipe folder (SocketPath), any other endpoint is a
// socket path as it stands. Who listens is decided by the kernel's record of
// the peer (SO_PEERCRED and a process descriptor), never by the path, its
// links or the folder it lies in.
//
//   auto fd = TRY(zevkoipc::DialContext(ctx, zevkoipc::Endpoint("control-read.sock")));
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "context/context.h"
#include "platform/fd.h"
#include "seam/errors/errors.h"

namespace zevkoipc {

inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";
inline constexpr std::string_view kZevkoPipePrefix = "\\\\.\\pipe\\Ostrevale-Zevko-";

inline const errors::Error ErrDifferentAccount = errors::New("zevkoipc: Zevko belongs to a different account");
inline const errors::Error ErrServerIdentityMismatch =
    errors::New("named-pipe server identity does not match effective account");
inline const errors::Error ErrOwnerIdentityMismatch =
    errors::New("named-pipe owner identity does not match effective account");

// The pipe path of an endpoint name: the name itself when it is already a
// pipe path, else "\\.\pipe\Ostrevale-Zevko-" and the name.
std::string Endpoint(std::string_view name);

// The socket that stands for endpoint: "\\.\pipe\<name>" is <name> in the
// folder "pipes" of the machine state; anything else is the path itself. A
// pipe name that cannot be one file name fails with Windows code 123.
errors::Result<std::filesystem::path> SocketPath(std::string_view endpoint);

// Dials endpoint (a full pipe path) under ctx and authenticates the server.
// Failures keep the Windows codes of the open in their chain (2 and 3 for a
// missing pipe, 5 for a refused open, 1060 for an unregistered service);
// a pipe busy until ctx ends gives ctx's error. Safe to call from several
// threads at once.
errors::Result<platform::UniqueFd> DialContext(const context::Context& ctx, const std::string& endpoint);

}  // namespace zevkoipc
