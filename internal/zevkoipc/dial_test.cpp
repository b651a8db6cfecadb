// The dial's decisions over fake tables: every refusal the service
// configuration, the accounts and the server's identity can produce.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "platform/syserror.h"
#include "zevkoipc/dial.h"
#include "zevkoipc/zevkoipc.h"

namespace {

using zevkoipc::detail::DialedPipe;
using zevkoipc::detail::ProcessHandle;
using zevkoipc::detail::ServerProcessID;
using zevkoipc::detail::TokenHandle;
using zevkoipc::detail::TokenUser;

// The two user SIDs differ in the last number alone, so a comparison has to look at the whole
// text.
constexpr const char* kAlice = "S-1-22-1-1000";
constexpr const char* kMallory = "S-1-22-1-1001";

// The empty path makes the message "open: Permission denied", and the Windows code for it is 5,
// the one that opens the way to the owner check.
errors::Error accessDenied() { return platform::MakeSysError("open", "", EACCES); }

// One machine as the dial sees it; each field can be changed per case.
struct FakeMachine {
  bool registered = true;
  // Reaches the account lookup as "PC-7\alice", because computer_name below answers "PC-7".
  std::optional<std::string> start_name = ".\\alice";
  // The first configuration query: nullopt is the proper 122 answer.
  std::optional<std::uint32_t> first_query_needed;  // set: the first query succeeds, reporting this
  // The first query passes size 0, which is below 80, and is told 80; the second passes 80 and
  // gets the configuration.
  std::uint32_t needed = 80;
  // Keyed by the name after qualification, so local users carry the computer name while the group
  // and the system account do not. The last entry has a user type but no SID, to get past the
  // lookup and fail on the SID itself.
  std::map<std::string, platform::Account> accounts = {
      {"PC-7\\alice", {kAlice, platform::AccountType::kUser}},
      {"PC-7\\mallory", {kMallory, platform::AccountType::kUser}},
      {"Users", {"S-1-5-32-545", platform::AccountType::kAlias}},
      {"NT AUTHORITY\\SYSTEM", {"S-1-5-18", platform::AccountType::kWellKnownGroup}},
      {"PC-7\\blank", {"", platform::AccountType::kUser}},
  };
  // The defaults give the service, the caller and the server the same SID, so an untouched machine
  // passes the whole dial and a case changes just what it is about.
  errors::Result<TokenUser> effective = TokenUser{true, kAlice};

  // The server side.
  std::optional<errors::Error> dial_failure;
  bool has_handle = true;
  // open_process below expects this very number, which shows that the id is handed on unchanged.
  errors::Result<std::uint32_t> server_pid = 4242u;
  std::optional<errors::Error> open_process_failure;
  std::optional<errors::Error> open_token_failure;
  errors::Result<TokenUser> server_user = TokenUser{true, kAlice};
  errors::Result<std::string> owner = std::string(kAlice);

  // What happened.
  int dials = 0;
  int owner_reads = 0;
  // Opens are counted after the failure checks, so a refused open adds nothing and opens must
  // equal closes in every case.
  int process_opens = 0, process_closes = 0, token_opens = 0, token_closes = 0;
  // Goes up for a manager or service handle and down on close, so it must be back at 0 after a
  // dial. An unregistered service takes it to 1 and back, for the manager alone.
  int service_handles_open = 0;
  // Owned by the machine, which closes it in its destructor.
  int peer = -1;  // the other end of the last connection handed to the dial

  ~FakeMachine() {
    if (peer >= 0) ::close(peer);
  }

  // The functions capture this and read the fields when called, so the machine must outlive the
  // Dialer, and a field changed after this call still counts.
  zevkoipc::detail::Dialer Dialer() {
    zevkoipc::detail::Dialer d;
    d.services.open_manager = [this](std::uint32_t access) -> errors::Result<platform::ServiceHandle> {
      ++service_handles_open;
      return platform::ServiceHandle{"", access};
    };
    d.services.open_service = [this](const platform::ServiceHandle&, std::string_view name,
                                     std::uint32_t access) -> errors::Result<platform::ServiceHandle> {
      // Fails before the count goes up, as no service handle was given out.
      if (!registered) return errors::Errorf("open %q: %w", name, platform::ErrServiceDoesNotExist);
      ++service_handles_open;
      return platform::ServiceHandle{std::string(name), access};
    };
    d.services.query_config = [this](const platform::ServiceHandle&, std::uint32_t size,
                                     std::uint32_t& bytes_needed) -> errors::Result<platform::ServiceConfig> {
      // Applies to the size 0 query alone. A value of 80 makes that query succeed, and 0 makes it
      // fail with the right code but no size; the dial must refuse both.
      if (size == 0 && first_query_needed) {
        bytes_needed = *first_query_needed;
        if (*first_query_needed == 0) return platform::ErrInsufficientBuffer;
        return platform::ServiceConfig{start_name.value_or("")};
      }
      bytes_needed = needed;
      if (size < needed) return platform::ErrInsufficientBuffer;
      return platform::ServiceConfig{start_name.value_or("")};
    };
    d.services.close_handle = [this](const platform::ServiceHandle&) -> errors::Result<void> {
      --service_handles_open;
      return errors::Ok();
    };
    d.lookup_account = [this](std::string_view name) -> errors::Result<platform::Account> {
      auto it = accounts.find(std::string(name));
      // Wraps the sentinel with the name, so the expected message shows which name the dial looked
      // up.
      if (it == accounts.end()) return errors::Errorf("lookup %q: %w", name, platform::ErrAccountNotFound);
      return it->second;
    };
    d.computer_name = [] { return errors::Result<std::string>("PC-7"); };
    d.effective_token_user = [this] { return effective; };
    d.dial_pipe = [this](const context::Context&, const std::string&) -> errors::Result<DialedPipe> {
      ++dials;
      // Counted above before failing, so dials tells of attempts, not of connections.
      if (dial_failure) return *dial_failure;
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errors::New("socketpair");
      // A second dial on the same machine would otherwise lose the descriptor of the first peer.
      if (peer >= 0) ::close(peer);
      peer = pair[1];
      // The near end now belongs to the dial, so whether it is still open tells what the dial did
      // with it.
      return DialedPipe{platform::UniqueFd(pair[0]), has_handle};
    };
    d.identity.get_server_process_id = [this](int) -> errors::Result<ServerProcessID> {
      if (!server_pid) return server_pid.error();
      // Carries no process descriptor, so nothing real has to be opened or closed for the server
      // process.
      return ServerProcessID{*server_pid, {}};
    };
    d.identity.open_process = [this](std::uint32_t access, bool inherit,
                                     ServerProcessID server) -> errors::Result<ProcessHandle> {
      // Written as numbers rather than with the names from dial.h, so that a change of those
      // constants fails here.
      EXPECT_EQ(access, 0x1000u);
      EXPECT_FALSE(inherit);
      EXPECT_EQ(server.pid, 4242u);
      if (open_process_failure) return *open_process_failure;
      ++process_opens;
      // The -1 is never used as a descriptor, because the fake close_process only counts.
      return ProcessHandle{-1, server.pid};
    };
    d.identity.open_process_token = [this](const ProcessHandle& p, std::uint32_t access) -> errors::Result<TokenHandle> {
      EXPECT_EQ(access, 0x0008u);
      if (open_token_failure) return *open_token_failure;
      ++token_opens;
      return TokenHandle{p.pid, 0};
    };
    // Ignores the token, so the uid of 0 given above has no bearing on the outcome.
    d.identity.get_token_user = [this](const TokenHandle&) { return server_user; };
    d.identity.get_pipe_owner_sid = [this](int) {
      ++owner_reads;
      return owner;
    };
    d.identity.close_process = [this](const ProcessHandle&) -> errors::Result<void> {
      ++process_closes;
      return errors::Ok();
    };
    d.identity.close_token = [this](const TokenHandle&) -> errors::Result<void> {
      ++token_closes;
      return errors::Ok();
    };
    return d;
  }

  errors::Result<platform::UniqueFd> Dial() {
    // The temporary Dialer lives until Dial has returned, which the references held inside Dial
    // rely on. The fake pipe client ignores the endpoint.
    return zevkoipc::detail::Dial(Dialer(), context::Context::Background(), "\\\\.\\pipe\\Ostrevale-Zevko-x");
  }

  // Whether the connection handed to the pipe fake was closed by the dial.
  bool PeerSeesClose() const {
    char byte;
    // A result of 0 means the other end was closed. While it is open and silent, recv fails at
    // once with -1 instead of blocking, thanks to MSG_DONTWAIT. Without a connection the answer is
    // false.
    return peer >= 0 && ::recv(peer, &byte, 1, MSG_DONTWAIT) == 0;
  }
};

TEST(Endpoint, Names) {
  EXPECT_EQ(zevkoipc::Endpoint("control-read.sock"), "\\\\.\\pipe\\Ostrevale-Zevko-control-read.sock");
  // The general pipe prefix is enough to keep a name; the service's own part is not added to it.
  EXPECT_EQ(zevkoipc::Endpoint("\\\\.\\pipe\\other"), "\\\\.\\pipe\\other");
}

// Covers the checks that come before dial_pipe: the service's configuration, its account and the
// caller's effective account. Each case has to end with no dial made and the service handles
// closed.
TEST(Dial, RefusedBeforeAnyPipeIsOpened) {
  struct Case {
    const char* what;
    std::function<void(FakeMachine&)> arrange;
    std::string want;  // the whole message
    // Empty when the error must carry no Windows code; a code that turns up unexpectedly then
    // fails the case too.
    std::optional<int> want_code;
  };
  // The cases give a token a matching SID but a false flag, or a true flag but no SID, so neither
  // test can stand in for the other. The unreadable token keeps its code 5 through two layers of
  // wrapping.
  const Case cases[] = {
      {"service not registered", [](FakeMachine& m) { m.registered = false; },
       "zevkoipc: resolve Zevko service account: open \"OstrevaleZevko\": The specified service does not exist as an "
       "installed service.",
       1060},
      {"service runs as another user", [](FakeMachine& m) { m.start_name = ".\\mallory"; },
       "zevkoipc: Zevko belongs to a different account", std::nullopt},
      {"service runs as a group", [](FakeMachine& m) { m.start_name = "Users"; },
       "zevkoipc: resolve Zevko service account: Zevko service account resolved to a non-user identity (type 4)",
       std::nullopt},
      {"service runs as a well-known account", [](FakeMachine& m) { m.start_name = "NT AUTHORITY\\SYSTEM"; },
       "zevkoipc: resolve Zevko service account: Zevko service account resolved to a non-user identity (type 5)",
       std::nullopt},
      {"account unknown to the lookup", [](FakeMachine& m) { m.start_name = ".\\nobody-here"; },
       "zevkoipc: resolve Zevko service account: lookup \"PC-7\\\\nobody-here\": platform: no mapping between account "
       "names and security IDs was done",
       std::nullopt},
      {"account without a SID", [](FakeMachine& m) { m.start_name = ".\\blank"; },
       "zevkoipc: resolve Zevko service account: Zevko service account SID is invalid", std::nullopt},
      {"blank start name", [](FakeMachine& m) { m.start_name = "  "; },
       "zevkoipc: resolve Zevko service account: Zevko service account is unavailable", std::nullopt},
      {"bare local prefix", [](FakeMachine& m) { m.start_name = ".\\"; },
       "zevkoipc: resolve Zevko service account: windowsaccount: local account name is empty", std::nullopt},
      {"first query needs no buffer", [](FakeMachine& m) { m.first_query_needed = 80; },
       "zevkoipc: resolve Zevko service account: Zevko service configuration is unavailable", std::nullopt},
      {"first query reports size zero", [](FakeMachine& m) { m.first_query_needed = 0; },
       "zevkoipc: resolve Zevko service account: Zevko service configuration is unavailable", std::nullopt},
      {"effective token unreadable",
       [](FakeMachine& m) { m.effective = errors::Result<TokenUser>(accessDenied()); },
       "zevkoipc: resolve effective account: zevkoipc: get effective token user: open: Permission denied", 5},
      {"effective token without a valid SID", [](FakeMachine& m) { m.effective = TokenUser{false, kAlice}; },
       "zevkoipc: resolve effective account: zevkoipc: effective token has no valid user SID", std::nullopt},
      {"effective token with empty SID", [](FakeMachine& m) { m.effective = TokenUser{true, ""}; },
       "zevkoipc: resolve effective account: zevkoipc: effective token SID is empty", std::nullopt},
      {"effective user is someone else", [](FakeMachine& m) { m.effective = TokenUser{true, kMallory}; },
       "zevkoipc: Zevko belongs to a different account", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new machine for each case, so the counters start at 0 and no change leaks into the next
    // one.
    FakeMachine m;
    c.arrange(m);
    auto fd = m.Dial();
    // Stops the whole test, since reading an error from a successful result makes no sense; the
    // checks below let the other cases go on.
    ASSERT_FALSE(fd) << c.what;
    EXPECT_EQ(fd.error().Message(), c.want) << c.what;
    EXPECT_EQ(platform::WindowsErrorCodeOf(fd.error()), c.want_code) << c.what;
    EXPECT_EQ(m.dials, 0) << c.what << ": no pipe may be opened";
    // The closers have run by the time Dial returns, so the count can be read at once.
    EXPECT_EQ(m.service_handles_open, 0) << c.what << ": service handles closed";
  }
  // The table compares texts; here callers are shown to be able to recognise the refusal by its
  // sentinel.
  FakeMachine other;
  other.start_name = ".\\mallory";
  EXPECT_TRUE(errors::Is(other.Dial().error(), zevkoipc::ErrDifferentAccount));
  // The token's own failure stays in the chain for the caller to classify.
  const errors::Error no_token = errors::New("no token");
  FakeMachine tokenless;
  tokenless.effective = errors::Result<TokenUser>(no_token);
  EXPECT_TRUE(errors::Is(tokenless.Dial().error(), no_token));
}

// Guards the plain TRY around dial_pipe: this failure gets no prefix, unlike those of the steps
// before and after it.
TEST(Dial, PipeFailureReachesTheCallerUnchanged) {
  FakeMachine m;
  auto missing = platform::MakeSysError("connect", "/x", ENOENT, platform::Call::kPipeConnect);
  m.dial_failure = missing;
  auto fd = m.Dial();
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error(), missing) << "the very failure, so its Windows code stays visible";
  // ENOENT on connecting shows as 2, so a caller can tell a missing pipe from a refused one.
  EXPECT_EQ(platform::WindowsErrorCodeOf(fd.error()), 2);
}

// The service and the caller stay on the same account here, so each case gets as far as the pipe
// and is decided by the server's side. A denied process or token sends the decision to the pipe's
// owner, while other failures and a mismatch of the token's user do not.
TEST(Dial, ServerIdentity) {
  struct Case {
    const char* what;
    std::function<void(FakeMachine&)> arrange;
    bool passes;
    std::string want;  // message on refusal
    // Whether the owner had to be asked; true exactly for the cases with a denied open.
    bool owner_read;
    std::optional<int> want_code;
  };
  const std::string prefix = "zevkoipc: authenticate named-pipe server: ";
  const Case cases[] = {
      {"server runs as the service's account", [](FakeMachine&) {}, true, "", false, std::nullopt},
      {"server runs as another account", [](FakeMachine& m) { m.server_user = TokenUser{true, kMallory}; }, false,
       prefix + "named-pipe server identity does not match effective account", false, std::nullopt},
      {"server token without a valid SID", [](FakeMachine& m) { m.server_user = TokenUser{false, kAlice}; }, false,
       prefix + "named-pipe server token has no valid user SID", false, std::nullopt},
      {"server token with empty SID", [](FakeMachine& m) { m.server_user = TokenUser{true, ""}; }, false,
       prefix + "named-pipe server identity does not match effective account", false, std::nullopt},
      {"process closed to us, pipe owned by the account",
       [](FakeMachine& m) { m.open_process_failure = accessDenied(); }, true, "", true, std::nullopt},
      {"token closed to us, pipe owned by the account",
       [](FakeMachine& m) { m.open_token_failure = accessDenied(); }, true, "", true, std::nullopt},
      {"process closed to us, pipe owned by another account",
       [](FakeMachine& m) {
         // The refusal joins both failures, one to a line with the denied open first, and the code
         // 5 can still be found in it.
         m.open_process_failure = accessDenied();
         m.owner = std::string(kMallory);
       },
       false,
       prefix + "open named-pipe server process: open: Permission denied\n"
                "named-pipe owner identity does not match effective account",
       true, 5},
      {"process closed to us, pipe owner empty",
       [](FakeMachine& m) {
         // An empty owner is reported just like a foreign one, not as a read failure.
         m.open_process_failure = accessDenied();
         m.owner = std::string();
       },
       false,
       prefix + "open named-pipe server process: open: Permission denied\n"
                "named-pipe owner identity does not match effective account",
       true, 5},
      {"process closed to us, owner unreadable",
       [](FakeMachine& m) {
         // An owner that cannot be read refuses the connection as well; its own error has no code,
         // so the 5 comes from the denied open.
         m.open_process_failure = accessDenied();
         m.owner = errors::Result<std::string>(errors::New("named pipe has no security descriptor"));
       },
       false,
       prefix + "open named-pipe server process: open: Permission denied\n"
                "get named-pipe owner SID: named pipe has no security descriptor",
       true, 5},
      {"process gone: no fallback to the owner",
       [](FakeMachine& m) { m.open_process_failure = platform::MakeSysError("pidfd_open", "4242", ESRCH); }, false,
       prefix + "open named-pipe server process: pidfd_open 4242: No such process", false, 31},
      {"server process id unavailable",
       [](FakeMachine& m) {
         // This error maps to 31 rather than 5, so the owner is not asked although the first step
         // failed.
         m.server_pid = errors::Result<std::uint32_t>(platform::MakeSysError("getsockopt", "", ENOTSOCK));
       },
       false, prefix + "get named-pipe server process ID: getsockopt: Socket operation on non-socket", false, 31},
      {"token user unreadable",
       [](FakeMachine& m) { m.server_user = errors::Result<TokenUser>(errors::New("gone")); }, false,
       prefix + "get named-pipe server token user: gone", false, std::nullopt},
      {"connection without a handle", [](FakeMachine& m) { m.has_handle = false; }, false,
       prefix + "named-pipe connection does not expose a Windows handle", false, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeMachine m;
    c.arrange(m);
    auto fd = m.Dial();
    // Exactly one attempt, even when the connection is then refused: the dial does not try again.
    EXPECT_EQ(m.dials, 1) << c.what;
    EXPECT_EQ(m.owner_reads, c.owner_read ? 1 : 0) << c.what;
    // A denied token open gives 1 and 1 here but 0 and 0 for tokens, which shows the process
    // handle is closed on that early return too.
    EXPECT_EQ(m.process_closes, m.process_opens) << c.what << ": every process handle closed";
    EXPECT_EQ(m.token_closes, m.token_opens) << c.what << ": every token closed";
    if (c.passes) {
      ASSERT_TRUE(fd) << c.what << ": " << fd.error().Message();
      // Valid only while fd is in scope, because its destructor would close the connection.
      EXPECT_FALSE(m.PeerSeesClose()) << c.what;
      continue;
    }
    ASSERT_FALSE(fd) << c.what;
    EXPECT_EQ(fd.error().Message(), c.want) << c.what;
    EXPECT_EQ(platform::WindowsErrorCodeOf(fd.error()), c.want_code) << c.what;
    EXPECT_TRUE(m.PeerSeesClose()) << c.what << ": a refused connection is closed";
  }
}

// Makes both the identity check and the close fail, to show that the second failure does not hide
// the first.
TEST(Dial, RefusedConnectionThatFailsToCloseJoinsBothFailures) {
  FakeMachine m;
  m.server_user = TokenUser{true, kMallory};
  auto d = m.Dialer();
  // Replaces the function in this copy of the table, while the other steps still use the machine.
  d.dial_pipe = [](const context::Context&, const std::string&) -> errors::Result<DialedPipe> {
    // The number is not negative, so it passes the handle check, and the fake identity calls never
    // touch it.
    return DialedPipe{platform::UniqueFd(1 << 20), true};  // no such descriptor: close fails
  };
  auto fd = zevkoipc::detail::Dial(d, context::Context::Background(), "\\\\.\\pipe\\x");
  ASSERT_FALSE(fd);
  EXPECT_TRUE(fd.error().IsJoin());
  // The sentinel is found through the join and the wrapping, so a caller can still tell why the
  // server was refused.
  EXPECT_TRUE(errors::Is(fd.error(), zevkoipc::ErrServerIdentityMismatch));
  // Looks for a part of the text, since the message also holds the identity refusal.
  EXPECT_NE(fd.error().Message().find("zevkoipc: close rejected named-pipe connection: close \\\\.\\pipe\\x: Bad file descriptor"),
            std::string::npos)
      << fd.error().Message();
}

}  // namespace
