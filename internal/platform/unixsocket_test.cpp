#include "platform/unixsocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "platform/testing/tempdir.h"

namespace {

using namespace std::chrono_literals;

context::Context Within(std::chrono::milliseconds limit) {
  static std::vector<std::function<void()>> keep;  // cancels are harmless to keep
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), limit);
  keep.push_back(cancel);
  return ctx;
}

// A folder whose sockets have paths longer than a socket address holds.
std::filesystem::path DeepFolder(const std::filesystem::path& under) {
  auto deep = under / std::string(60, 'd') / std::string(60, 'e');
  std::filesystem::create_directories(deep);
  return deep;
}

TEST(DialUnix, FailuresCarryThePipeCodes) {
  platform::testing::TempDir dir;
  const auto deep = DeepFolder(dir.path());
  // A socket file whose listener is gone: connect is refused.
  { auto stale = platform::ListenUnix(dir / "stale.sock"); ASSERT_TRUE(stale) << stale.error().Message(); }
  struct Case {
    const char* name;
    std::filesystem::path path;
    int want_code;
  } cases[] = {
      {"no file at the path", dir / "absent.sock", 2},
      {"a folder of the path is missing", dir / "none" / "x.sock", 2},
      {"a socket nobody listens on", dir / "stale.sock", 2},
      {"a long path with no file", deep / "absent.sock", 2},
      {"a long path whose folder is missing", deep / "none" / "x.sock", 2},
  };
  for (const auto& c : cases) {
    auto fd = platform::DialUnix(Within(1s), c.path);
    ASSERT_FALSE(fd) << c.name;
    EXPECT_EQ(platform::WindowsErrorCodeOf(fd.error()), c.want_code) << c.name << ": " << fd.error().Message();
  }
}

// Root passes every permission check, so as root the dial is made by a
// child that has become nobody; its exit status carries the error code.
TEST(DialUnix, WriteProtectedSocketIsAccessDenied) {
  platform::testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  auto listener = platform::ListenUnix(dir / "locked.sock");
  ASSERT_TRUE(listener);
  ASSERT_EQ(::chmod((dir / "locked.sock").c_str(), 0), 0);
  auto dialCode = [&]() -> int {
    auto fd = platform::DialUnix(Within(1s), dir / "locked.sock");
    return fd ? 0 : platform::WindowsErrorCodeOf(fd.error()).value_or(99);
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(dialCode(), 5);
    return;
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(100);
    }
    ::_exit(dialCode());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

// A listener that never accepts fills its backlog; the dial keeps trying
// until its deadline and then gives the deadline's own failure.
TEST(DialUnix, BusyUntilTheDeadlineGivesTheDeadline) {
  platform::testing::TempDir dir;
  auto listener = platform::ListenUnix(dir / "busy.sock", 0);
  ASSERT_TRUE(listener);
  std::vector<platform::UniqueFd> held;
  for (int i = 0; i < 8; ++i) {
    auto fd = platform::DialUnix(Within(30ms), dir / "busy.sock");
    if (!fd) break;
    held.push_back(std::move(*fd));
  }
  auto start = std::chrono::steady_clock::now();
  auto fd = platform::DialUnix(Within(150ms), dir / "busy.sock");
  ASSERT_FALSE(fd);
  EXPECT_TRUE(errors::Is(fd.error(), context::DeadlineExceeded)) << fd.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
}

// Each case's socket path, short or longer than a socket address holds.
class UnixSocket : public ::testing::TestWithParam<bool> {};

TEST_P(UnixSocket, ReadsWritesAndKnowsItsPeer) {
  platform::testing::TempDir dir;
  const auto path = (GetParam() ? DeepFolder(dir.path()) : dir.path()) / "s.sock";
  ASSERT_EQ(GetParam(), path.native().size() >= sizeof(sockaddr_un{}.sun_path));
  auto listener = platform::ListenUnix(path);
  ASSERT_TRUE(listener) << listener.error().Message();
  // The socket lies at its path, whatever the path's length.
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // A second listener on the same path finds it taken.
  EXPECT_FALSE(platform::ListenUnix(path));
  auto client = platform::DialUnix(Within(1s), path);
  ASSERT_TRUE(client) << client.error().Message();
  platform::UniqueFd server(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(server);

  auto peer = platform::PeerCredentials(client->get());
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->pid, ::getpid());
  EXPECT_EQ(peer->uid, ::geteuid());

  ASSERT_TRUE(platform::WriteAllTo(Within(1s), client->get(), "hello"));
  char buffer[16];
  auto n = platform::ReadSome(Within(1s), server.get(), buffer, sizeof buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n), "hello");

  // A silent peer holds a read only until the deadline.
  auto start = std::chrono::steady_clock::now();
  auto silent = platform::ReadSome(Within(100ms), client->get(), buffer, sizeof buffer);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(errors::Is(silent.error(), context::DeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // Cancellation ends a wait that has no deadline.
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  std::thread canceller([&, c = cancel] { std::this_thread::sleep_for(50ms); c(); });
  auto canceled = platform::ReadSome(ctx, client->get(), buffer, sizeof buffer);
  canceller.join();
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(errors::Is(canceled.error(), context::Canceled));

  server.Reset();
  auto end = platform::ReadSome(Within(1s), client->get(), buffer, sizeof buffer);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  auto broken = platform::WriteAllTo(Within(1s), client->get(), "more");
  ASSERT_FALSE(broken);
  EXPECT_EQ(platform::WindowsErrorCodeOf(broken.error()), 109);
}

INSTANTIATE_TEST_SUITE_P(ShortAndLongPaths, UnixSocket, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LongPath" : "ShortPath"; });

}  // namespace
