// The steps of the authenticated dial over replaceable tables, so that each
// refusal can be shown without a second account on the machine. The program
// uses LinuxDialer() only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "context/context.h"
#include "platform/fd.h"
#include "platform/identity.h"
#include "platform/services.h"
#include "seam/errors/errors.h"

namespace zevkoipc::detail {

inline constexpr std::uint32_t kProcessQueryLimitedInformation = 0x1000;
inline constexpr std::uint32_t kTokenQuery = 0x0008;
inline constexpr int kErrorAccessDenied = 5;

// A connection as the pipe client gives it. has_handle is false for a
// connection that cannot show its handle to the identity calls.
struct DialedPipe {
  platform::UniqueFd fd;
  bool has_handle = true;
};

// The pipe's server as the pipe names it: its process id and, where the
// kernel gives one with it (SO_PEERPIDFD), a descriptor of that very process,
// which open_process then holds instead of looking the id up again.
struct ServerProcessID {
  std::uint32_t pid = 0;
  platform::UniqueFd process;
};

struct ProcessHandle {
  int fd = -1;  // a process descriptor (pidfd) on Linux
  std::uint32_t pid = 0;
};

struct TokenHandle {
  std::uint32_t pid = 0;
  uid_t uid = 0;  // the effective user the token stands for
};

// A token's user: valid is false when the token names no usable SID.
struct TokenUser {
  bool valid = false;
  std::string sid;
};

// Every look at the pipe's server goes through these.
struct PipeServerIdentityAPI {
  std::function<errors::Result<ServerProcessID>(int pipe)> get_server_process_id;
  std::function<errors::Result<ProcessHandle>(std::uint32_t access, bool inherit, ServerProcessID server)> open_process;
  std::function<errors::Result<TokenHandle>(const ProcessHandle& process, std::uint32_t access)> open_process_token;
  std::function<errors::Result<TokenUser>(const TokenHandle& token)> get_token_user;
  std::function<errors::Result<std::string>(int pipe)> get_pipe_owner_sid;
  std::function<errors::Result<void>(const ProcessHandle& process)> close_process;
  std::function<errors::Result<void>(const TokenHandle& token)> close_token;
};

struct Dialer {
  platform::ServiceManagerAPI services;
  std::function<errors::Result<platform::Account>(std::string_view name)> lookup_account;
  std::function<errors::Result<std::string>()> computer_name;
  // The user of the calling thread's effective token.
  std::function<errors::Result<TokenUser>()> effective_token_user;
  // The named-pipe client: opens an existing pipe, retrying while all
  // instances are busy until ctx ends.
  std::function<errors::Result<DialedPipe>(const context::Context& ctx, const std::string& endpoint)> dial_pipe;
  PipeServerIdentityAPI identity;
};

Dialer LinuxDialer();
PipeServerIdentityAPI LinuxPipeServerIdentity();

errors::Result<platform::UniqueFd> Dial(const Dialer& dialer, const context::Context& ctx, const std::string& endpoint);

// The SID of the account the Zevko service is configured to run as.
errors::Result<std::string> ResolveZevkoServiceSID(const Dialer& dialer);

// Passes when the pipe's server runs as expected_sid (or, when its process
// may not be opened, the pipe is owned by it).
errors::Result<void> AuthenticatePipeServer(const PipeServerIdentityAPI& api, const DialedPipe& pipe,
                                            const std::string& expected_sid);

}  // namespace zevkoipc::detail
