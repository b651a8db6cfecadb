#include "platform/askingaccount.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

#include "testsupport/answer.h"

namespace {

// What AskingAccount says in a grandchild started as pkexec leaves its
// program: root, the child of a process whose real user is ASKER and whose
// effective user is root (the set-user-id prompt before its exec).
std::optional<uid_t> AskedFromA(uid_t asker) {
  auto prompt = testsupport::AnswerInChild([asker](std::string& text) {
    if (::setresuid(asker, 0, 0) != 0) return 2;
    auto program = testsupport::AnswerInChild([](std::string& said) {
      if (::setresuid(0, 0, 0) != 0) return 2;
      auto asking = platform::AskingAccount();
      if (!asking) return 3;
      said = std::to_string(*asking);
      return 0;
    });
    text = program.text;
    return program.code;
  });
  if (prompt.code != 0 || prompt.text.empty()) return std::nullopt;
  return static_cast<uid_t>(std::stoul(prompt.text));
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
