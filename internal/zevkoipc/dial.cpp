/*
 * Opens a pipe connection and hands it back once three identities agree: the account the service
 * is configured to run as, the caller's effective account and the account of the pipe's server.
 * Dial settles the first two before it opens the pipe, then passes the service's SID to
 * AuthenticatePipeServer as the expected one. That check reads the server's process token and
 * turns to the pipe's owner if access to the process was denied. Calls to the service manager,
 * accounts and pipe go through the tables in Dialer, which DialContext fills with the Linux
 * versions.
 */
#include <utility>

#include "platform/syserror.h"
#include "windowsaccount/windowsaccount.h"
#include "zevkoipc/dial.h"
#include "zevkoipc/zevkoipc.h"

namespace zevkoipc {

namespace detail {

namespace {

constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

// An empty text counts as blank too, since the search finds nothing in "" just as in "  ".
bool blank(std::string_view text) { return text.find_first_not_of(kWhiteSpace) == std::string_view::npos; }

// Closes a handle of the service manager; a close failure after success is
// not the caller's business, as CloseServiceHandle's result is not either.
struct ServiceHandleCloser {
  // Held by reference, so the table must outlive the closer; here it belongs to the caller's
  // dialer.
  const platform::ServiceManagerAPI& api;
  platform::ServiceHandle handle;
  ~ServiceHandleCloser() { (void)api.close_handle(handle); }
};

errors::Result<std::string> resolveZevkoAccountSID(const Dialer& dialer, const std::string& start_name) {
  // A local start name is qualified first: on a computer called PC-7, ".\alice" is looked up as
  // "PC-7\alice".
  auto name = TRY(windowsaccount::LookupNameWithComputer(start_name, dialer.computer_name));
  auto account = TRY(dialer.lookup_account(name));
  if (account.sid.empty()) return errors::New("Zevko service account SID is invalid");
  // A group or alias SID does not stand for one user, so it is refused before any comparison of
  // SIDs.
  if (account.type != platform::AccountType::kUser) {
    return errors::Errorf("Zevko service account resolved to a non-user identity (type %d)",
                          static_cast<int>(account.type));
  }
  return account.sid;
}

errors::Result<std::string> currentEffectiveSID(const Dialer& dialer) {
  auto user = dialer.effective_token_user();
  if (!user) return errors::Errorf("zevkoipc: get effective token user: %w", user.error());
  // The flag is tested before the text, so a token marked invalid is refused even if its SID is
  // filled in.
  if (!user->valid) return errors::New("zevkoipc: effective token has no valid user SID");
  if (user->sid.empty()) return errors::New("zevkoipc: effective token SID is empty");
  return user->sid;
}

// The user SID of the pipe server's process, through steps 2 to 6 of the
// check; a failure of a step carries its text.
errors::Result<TokenUser> serverProcessSID(const PipeServerIdentityAPI& api, int pipe) {
  auto pid = api.get_server_process_id(pipe);
  if (!pid) return errors::Errorf("get named-pipe server process ID: %w", pid.error());
  // The id is moved because it may own a process descriptor, which open_process takes over.
  auto process = api.open_process(kProcessQueryLimitedInformation, false, std::move(*pid));
  if (!process) return errors::Errorf("open named-pipe server process: %w", process.error());
  struct ProcessCloser {
    const PipeServerIdentityAPI& api;
    ProcessHandle handle;
    ~ProcessCloser() { (void)api.close_process(handle); }
  } close_process{api, *process};
  // The closers are set up after their open succeeded, so a failed open closes nothing; the token
  // is closed before the process.
  auto token = api.open_process_token(*process, kTokenQuery);
  if (!token) return errors::Errorf("open named-pipe server process token: %w", token.error());
  struct TokenCloser {
    const PipeServerIdentityAPI& api;
    TokenHandle handle;
    ~TokenCloser() { (void)api.close_token(handle); }
  } close_token{api, *token};
  auto user = api.get_token_user(*token);
  if (!user) return errors::Errorf("get named-pipe server token user: %w", user.error());
  return *user;
}

errors::Result<void> authenticatePipeOwnerAfterProcessAccessDenied(const PipeServerIdentityAPI& api, int pipe,
                                                                   const std::string& expected_sid,
                                                                   const errors::Error& step_failure) {
  // Other failures, such as a process that has ended, are final; only a denied access lets the
  // pipe's owner decide.
  if (!platform::HasWindowsErrorCode(step_failure, kErrorAccessDenied)) return step_failure;
  auto owner = api.get_pipe_owner_sid(pipe);
  if (!owner) return errors::Join(step_failure, errors::Errorf("get named-pipe owner SID: %w", owner.error()));
  // The empty test keeps an empty owner from matching an empty expected SID.
  if (!owner->empty() && *owner == expected_sid) return errors::Ok();
  return errors::Join(step_failure, ErrOwnerIdentityMismatch);
}

}  // namespace

errors::Result<std::string> ResolveZevkoServiceSID(const Dialer& dialer) {
  const auto& scm = dialer.services;
  auto manager = TRY(scm.open_manager(platform::kSCManagerConnect));
  // From here each early return through TRY still closes the manager, and the service handle
  // declared later is closed before it.
  ServiceHandleCloser close_manager{scm, manager};
  auto service = TRY(scm.open_service(manager, platform::kZevkoServiceName, platform::kServiceQueryConfig));
  ServiceHandleCloser close_service{scm, service};

  std::uint32_t needed = 0;
  // With size 0 the query has to fail with the insufficient-buffer code and report a size, say 80,
  // for the second call. Success, another error or a size of 0 ends the lookup.
  auto probe = scm.query_config(service, 0, needed);
  if (probe || !platform::HasWindowsErrorCode(probe.error(), platform::kErrorInsufficientBuffer) || needed == 0) {
    return errors::New("Zevko service configuration is unavailable");
  }
  std::uint32_t used = 0;
  auto config = TRY(scm.query_config(service, needed, used));
  if (blank(config.start_name)) return errors::New("Zevko service account is unavailable");
  return resolveZevkoAccountSID(dialer, config.start_name);
}

errors::Result<void> AuthenticatePipeServer(const PipeServerIdentityAPI& api, const DialedPipe& pipe,
                                            const std::string& expected_sid) {
  if (!pipe.has_handle || !pipe.fd.valid()) {
    return errors::New("named-pipe connection does not expose a Windows handle");
  }
  auto user = serverProcessSID(api, pipe.fd.get());
  if (!user) return authenticatePipeOwnerAfterProcessAccessDenied(api, pipe.fd.get(), expected_sid, user.error());
  if (!user->valid) return errors::New("named-pipe server token has no valid user SID");
  // Both SIDs being empty is no match either.
  if (user->sid.empty() || user->sid != expected_sid) return ErrServerIdentityMismatch;
  return errors::Ok();
}

errors::Result<platform::UniqueFd> Dial(const Dialer& dialer, const context::Context& ctx,
                                        const std::string& endpoint) {
  // Windows pins the thread here because the effective token is the
  // thread's; on Linux the credentials that geteuid reports are the same on
  // every thread of the process (the C library sets them for all at once),
  // so there is nothing to pin.
  auto service_sid = ResolveZevkoServiceSID(dialer);
  if (!service_sid) return errors::Errorf("zevkoipc: resolve Zevko service account: %w", service_sid.error());
  auto effective_sid = currentEffectiveSID(dialer);
  if (!effective_sid) return errors::Errorf("zevkoipc: resolve effective account: %w", effective_sid.error());
  // This comes before dial_pipe, so a service of another account is never connected to.
  if (service_sid->empty() || effective_sid->empty() || *service_sid != *effective_sid) return ErrDifferentAccount;

  auto pipe = TRY(dialer.dial_pipe(ctx, endpoint));
  if (auto authenticated = AuthenticatePipeServer(dialer.identity, pipe, *service_sid); !authenticated) {
    auto refused = errors::Errorf("zevkoipc: authenticate named-pipe server: %w", authenticated.error());
    // Closed by hand rather than by the destructor, so that a close failure can be joined to the
    // refusal.
    if (int err = pipe.fd.Close(); err != 0) {
      return errors::Join(refused, errors::Errorf("zevkoipc: close rejected named-pipe connection: %w",
                                                  platform::MakeSysError("close", endpoint, err, platform::Call::kPipeIO)));
    }
    return refused;
  }
  return std::move(pipe.fd);
}

}  // namespace detail

std::string Endpoint(std::string_view name) {
  if (name.starts_with(kPipePrefix)) return std::string(name);
  return std::string(kZevkoPipePrefix) + std::string(name);
}

errors::Result<platform::UniqueFd> DialContext(const context::Context& ctx, const std::string& endpoint) {
  // Built on the first call and shared, read-only, by later ones; C++ makes this initialisation
  // safe between threads.
  static const detail::Dialer dialer = detail::LinuxDialer();
  return detail::Dial(dialer, ctx, endpoint);
}

}  // namespace zevkoipc
