#include "platform/askingaccount.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <optional>

namespace {

// What AskingAccount says in a grandchild started as pkexec leaves its
// program: root, the child of a process whose real user is ASKER and whose
// effective user is root (the set-user-id prompt before its exec).
std::optional<uid_t> AskedFromA(uid_t asker) {
  int answer[2];
  if (::pipe(answer) != 0) return std::nullopt;
  pid_t prompt = ::fork();
  if (prompt == 0) {
    ::close(answer[0]);
    if (::setresuid(asker, 0, 0) != 0) ::_exit(2);
    pid_t program = ::fork();
    if (program == 0) {
      if (::setresuid(0, 0, 0) != 0) ::_exit(2);
      auto asking = platform::AskingAccount();
      std::int64_t word = asking ? static_cast<std::int64_t>(*asking) : -1;
      (void)!::write(answer[1], &word, sizeof word);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(program, &status, 0);
    ::_exit(0);
  }
  ::close(answer[1]);
  std::int64_t word = -2;
  const bool read = ::read(answer[0], &word, sizeof word) == sizeof word;
  ::close(answer[0]);
  int status = 0;
  ::waitpid(prompt, &status, 0);
  if (!read || word < 0) return std::nullopt;
  return static_cast<uid_t>(word);
}

TEST(AskingAccount, IsTheRealUserOfTheParentNotTheEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a set-user-id prompt";
  ::setenv("PKEXEC_UID", "1234", 1);
  EXPECT_EQ(AskedFromA(65534), std::optional<uid_t>(65534));
  EXPECT_EQ(AskedFromA(0), std::optional<uid_t>(0));
  ::unsetenv("PKEXEC_UID");
}

// A hand-over start waits in the parent for the read: the parent is told
// by the process that read it, once read.
TEST(AskingAccount, TellsTheParentOnceRead) {
  pid_t parent = ::fork();
  if (parent == 0) {
    sigset_t told;
    ::sigemptyset(&told);
    ::sigaddset(&told, platform::kAskerReadSignal);
    ::sigprocmask(SIG_BLOCK, &told, nullptr);
    pid_t program = ::fork();
    if (program == 0) ::_exit(platform::AskingAccount() ? 0 : 2);
    int status = 0;
    ::waitpid(program, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ::_exit(3);
    siginfo_t info{};
    const timespec now{0, 0};
    if (::sigtimedwait(&told, &info, &now) != platform::kAskerReadSignal) ::_exit(4);
    ::_exit(info.si_pid == program ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: not read, 4: not told, 5: told by another";
}

}  // namespace
