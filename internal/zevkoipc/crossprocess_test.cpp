// The dial against real listeners in processes of their own, some under
// another account: what reaches the program, and what reaches the listener.
#include <fcntl.h>
#include <linux/sched.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/services.h"
#include "platform/syserror.h"
#include "platform/testing/tempdir.h"
#include "platform/unixsocket.h"
#include "testsupport/child.h"
#include "zevkoipc/dial.h"
#include "zevkoipc/zevkoipc.h"

namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// A peer program in a child process, its standard output read line by line.
using Peer = testsupport::Child;

// A process of this account under a process id chosen by the test, as a
// process that happens to be given a freed id would be. It waits until the
// test lets it go.
class ProcessUnderID {
 public:
  ProcessUnderID() = default;
  ~ProcessUnderID() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }
  ProcessUnderID(const ProcessUnderID&) = delete;
  ProcessUnderID& operator=(const ProcessUnderID&) = delete;

  // Starts it under pid, which must be free; the errno of a refusal
  // (EPERM: this process may not choose ids).
  int Start(pid_t pid) {
    int hold[2];
    if (::pipe2(hold, O_CLOEXEC) != 0) return errno;
    pid_t wanted = pid;
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uint64_t>(&wanted);
    args.set_tid_size = 1;
    long rc = ::syscall(SYS_clone3, &args, sizeof args);
    if (rc == 0) {
      // The child: only what is safe after a fork of a threaded process.
      ::close(hold[1]);
      char byte;
      (void)!::read(hold[0], &byte, 1);
      ::_exit(0);
    }
    int err = errno;
    ::close(hold[0]);
    if (rc < 0) {
      ::close(hold[1]);
      return err;
    }
    pid_ = static_cast<pid_t>(rc);
    release_ = hold[1];
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

std::vector<std::string> as(std::optional<uid_t> uid, std::vector<std::string> args) {
  args.insert(args.begin(), QV_PEER_PATH);
  if (!uid) return args;
  std::string id = std::to_string(*uid);
  std::vector<std::string> all = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

std::string userName(uid_t uid) {
  passwd* p = ::getpwuid(uid);
  return p ? p->pw_name : "";
}

// A machine whose state lies in a temporary folder that every account can
// reach, with the Zevko service registered as the test's own account.
class CrossProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(root_.path().c_str(), 0755);
    ::setenv("QUORVANTIDE_MACHINE_ROOT", root_.path().c_str(), 1);
    pipes_ = root_ / "var/lib/quorvantide-machine/pipes";
    std::filesystem::create_directories(pipes_);
    for (auto p = pipes_.parent_path(); p != root_.path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
    ::chmod(pipes_.c_str(), 01777);  // as /tmp: anyone may create, nobody may replace another's
    RegisterAs(userName(::geteuid()));
  }
  void TearDown() override { ::unsetenv("QUORVANTIDE_MACHINE_ROOT"); }

  void RegisterAs(const std::string& account) {
    ASSERT_TRUE(platform::RegisterService({"OstrevaleZevko", account, platform::kServiceRunning, 1}));
  }

  static bool CanSwitchAccounts() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

  static context::Context Within(std::chrono::milliseconds limit) {
    static std::mutex mu;  // guards keep
    static std::vector<std::function<void()>> keep;
    auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), limit);
    std::lock_guard lock(mu);
    keep.push_back(cancel);
    return ctx;
  }

  // Starts a listener at path and waits until it listens.
  std::unique_ptr<Peer> Listen(const std::filesystem::path& path, std::optional<uid_t> uid = std::nullopt,
                               const char* mode = "listen") {
    auto peer = std::make_unique<Peer>(as(uid, {mode, path.string()}));
    EXPECT_EQ(peer->ReadLine(), "ready");
    return peer;
  }

  platform::testing::TempDir root_;
  std::filesystem::path pipes_;
};

TEST_F(CrossProcess, ListenerOfTheServiceAccountIsSpokenTo) {
  auto listener = Listen(pipes_ / "Ostrevale-Zevko-control-read.sock");
  auto fd = zevkoipc::DialContext(Within(2s), zevkoipc::Endpoint("control-read.sock"));
  ASSERT_TRUE(fd) << fd.error().Message();
  ASSERT_TRUE(platform::WriteAllTo(Within(2s), fd->get(), "GET /v1/status"));
  fd->Reset();
  EXPECT_EQ(listener->ReadLine(), "bytes 14");
}

TEST_F(CrossProcess, ManyThreadsDialAtOnce) {
  auto listener = Listen(pipes_ / "Ostrevale-Zevko-control-read.sock");
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto fd = zevkoipc::DialContext(Within(5s), zevkoipc::Endpoint("control-read.sock"));
      if (fd) ++passed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(listener->ReadLine(), "bytes 0");
}

TEST_F(CrossProcess, ListenerOfAnotherAccountHearsNothing) {
  if (!CanSwitchAccounts()) GTEST_SKIP() << "needs root and setpriv to listen as another account";
  auto foreign = Listen(pipes_ / "Ostrevale-Zevko-control-read.sock", kNobody);
  auto fd = zevkoipc::DialContext(Within(2s), zevkoipc::Endpoint("control-read.sock"));
  ASSERT_FALSE(fd);
  EXPECT_TRUE(errors::Is(fd.error(), zevkoipc::ErrServerIdentityMismatch)) << fd.error().Message();
  EXPECT_EQ(foreign->ReadLine(), "bytes 0") << "refused before a byte is written";
}

// The path is not what is trusted: a link to the right listener is the right
// listener, a link to another account's is refused all the same.
TEST_F(CrossProcess, LinksDecideNothing) {
  if (!CanSwitchAccounts()) GTEST_SKIP() << "needs root and setpriv to listen as another account";
  auto own = Listen(root_ / "own.sock");
  auto foreign = Listen(pipes_ / "foreign.sock", kNobody);
  std::filesystem::create_symlink(root_ / "own.sock", pipes_ / "to-own.sock");
  std::filesystem::create_symlink(pipes_ / "foreign.sock", root_ / "to-foreign.sock");

  auto to_own = zevkoipc::DialContext(Within(2s), "\\\\.\\pipe\\to-own.sock");
  ASSERT_TRUE(to_own) << to_own.error().Message();
  to_own->Reset();
  EXPECT_EQ(own->ReadLine(), "bytes 0");

  auto to_foreign = zevkoipc::DialContext(Within(2s), (root_ / "to-foreign.sock").string());
  ASSERT_FALSE(to_foreign);
  EXPECT_TRUE(errors::Is(to_foreign.error(), zevkoipc::ErrServerIdentityMismatch)) << to_foreign.error().Message();
  EXPECT_EQ(foreign->ReadLine(), "bytes 0");
}

// The process that listened has gone and a child of it serves: there is no
// process of the pipe's server left to prove who it is, so the dial fails
// closed.
TEST_F(CrossProcess, ServerWhoseProcessHasEndedIsRefused) {
  auto orphan = std::make_unique<Peer>(as(std::nullopt, {"listen-orphan", (pipes_ / "orphan.sock").string()}));
  EXPECT_EQ(testsupport::ExitCode(orphan->Wait()), 0);  // the listening process has exited and is reaped
  auto child = orphan->ReadLine();
  ASSERT_TRUE(child && child->starts_with("child ")) << child.value_or("");
  pid_t serving = std::stoi(child->substr(6));
  ASSERT_EQ(orphan->ReadLine(), "ready");
  auto fd = zevkoipc::DialContext(Within(2s), (pipes_ / "orphan.sock").string());
  EXPECT_FALSE(fd);
  if (!fd) {
    EXPECT_NE(fd.error().Message().find("named-pipe server process"), std::string::npos) << fd.error().Message();
    EXPECT_FALSE(platform::HasWindowsErrorCode(fd.error(), 5)) << "no road to the owner fallback";
  }
  EXPECT_EQ(orphan->ReadLine(), "bytes 0");
  ::kill(serving, SIGKILL);
}

// The listener, of another account, ends while the dial looks at it, and
// its id goes to a process of the service's account before the account is
// read. What /proc then tells is that process's account; the descriptor the
// kernel gave of the listener tells that it is not the listener's.
TEST_F(CrossProcess, ListenerWhoseIdPassesToAnotherProcessDuringTheCheckIsRefused) {
  if (!CanSwitchAccounts()) GTEST_SKIP() << "needs root and setpriv to listen as another account";
  auto foreign = Listen(pipes_ / "Ostrevale-Zevko-control-read.sock", kNobody);
  const pid_t listener = foreign->pid();
  ProcessUnderID successor;
  int started = -1;
  auto dialer = zevkoipc::detail::LinuxDialer();
  auto server_process_id = dialer.identity.get_server_process_id;
  dialer.identity.get_server_process_id = [&](int pipe) {
    auto server = server_process_id(pipe);
    ::kill(listener, SIGKILL);
    foreign->Wait();
    started = successor.Start(listener);
    return server;
  };
  auto fd = zevkoipc::detail::Dial(dialer, Within(5s), zevkoipc::Endpoint("control-read.sock"));
  if (started == EPERM) GTEST_SKIP() << "this process may not choose a process id";
  ASSERT_EQ(started, 0) << std::strerror(started);
  ASSERT_FALSE(fd) << "the process now under the listener's id was taken for the listener";
  EXPECT_NE(fd.error().Message().find("named-pipe server process"), std::string::npos) << fd.error().Message();
  EXPECT_FALSE(platform::HasWindowsErrorCode(fd.error(), 5)) << "no road to the owner fallback";
}

TEST_F(CrossProcess, PipesThatCannotBeOpenedKeepTheirCodes) {
  { auto stale = platform::ListenUnix(pipes_ / "stale.sock"); ASSERT_TRUE(stale); }
  struct Case {
    const char* what;
    std::string endpoint;
    int want_code;
  };
  const Case cases[] = {
      {"no socket file", "\\\\.\\pipe\\absent.sock", 2},
      {"a socket file nobody listens on", "\\\\.\\pipe\\stale.sock", 2},
      {"a missing folder", (root_ / "none/x.sock").string(), 2},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto fd = zevkoipc::DialContext(Within(2s), c.endpoint);
    ASSERT_FALSE(fd) << c.what;
    EXPECT_EQ(platform::WindowsErrorCodeOf(fd.error()), c.want_code) << c.what << ": " << fd.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.what << ": fails at once";
  }

  // A listener that never accepts: its backlog fills, and the dial gives the
  // deadline's own failure at the deadline, not later.
  auto busy = platform::ListenUnix(pipes_ / "busy.sock", 0);
  ASSERT_TRUE(busy);
  std::vector<platform::UniqueFd> held;
  for (int i = 0; i < 8; ++i) {
    auto fd = platform::DialUnix(Within(30ms), pipes_ / "busy.sock");
    if (!fd) break;
    held.push_back(std::move(*fd));
  }
  auto start = std::chrono::steady_clock::now();
  auto fd = zevkoipc::DialContext(Within(300ms), "\\\\.\\pipe\\busy.sock");
  ASSERT_FALSE(fd);
  EXPECT_TRUE(errors::Is(fd.error(), context::DeadlineExceeded)) << fd.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(CrossProcess, SocketWithoutPermissionIsAccessDenied) {
  if (!CanSwitchAccounts()) GTEST_SKIP() << "needs root and setpriv to dial as an account the socket refuses";
  RegisterAs("nobody");
  auto listener = Listen(pipes_ / "locked.sock");
  ::chmod((pipes_ / "locked.sock").c_str(), 0600);
  Peer dialer(as(kNobody, {"dial", "\\\\.\\pipe\\locked.sock"}));
  auto line = dialer.ReadLine();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("code 5 ")) << *line;
}

TEST_F(CrossProcess, ServiceOfAnotherAccountOpensNoPipe) {
  auto listener = Listen(pipes_ / "Ostrevale-Zevko-control-read.sock");
  RegisterAs("nobody");
  if (::geteuid() == kNobody) GTEST_SKIP();
  auto fd = zevkoipc::DialContext(Within(2s), zevkoipc::Endpoint("control-read.sock"));
  ASSERT_FALSE(fd);
  EXPECT_TRUE(errors::Is(fd.error(), zevkoipc::ErrDifferentAccount)) << fd.error().Message();
  ASSERT_TRUE(platform::DeleteService("OstrevaleZevko"));
  auto unregistered = zevkoipc::DialContext(Within(2s), zevkoipc::Endpoint("control-read.sock"));
  ASSERT_FALSE(unregistered);
  EXPECT_TRUE(platform::HasWindowsErrorCode(unregistered.error(), 1060)) << unregistered.error().Message();
  // Neither attempt connected: the next connection the listener reports is
  // this one.
  auto probe = platform::DialUnix(Within(1s), pipes_ / "Ostrevale-Zevko-control-read.sock");
  ASSERT_TRUE(probe);
  ASSERT_TRUE(platform::WriteAllTo(Within(1s), probe->get(), "x"));
  probe->Reset();
  EXPECT_EQ(listener->ReadLine(), "bytes 1");
}

}  // namespace
