#include "platform/askingaccount.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

#include "testsupport/answer.h"

namespace {

// What AskingAccount says, given what the prompt said, in a grandchild
// started as pkexec leaves its program: root, the child of a process whose
// real user is ASKER and whose effective user is root (the set-user-id
// prompt before its exec).
std::optional<uid_t> AskedFromA(uid_t asker, std::optional<uid_t> said) {
  auto prompt = testsupport::AnswerInChild([asker, said](std::string& text) {
    if (::setresuid(asker, 0, 0) != 0) return 2;
    auto program = testsupport::AnswerInChild([said](std::string& told) {
      if (::setresuid(0, 0, 0) != 0) return 2;
      auto asking = platform::AskingAccount(said);
      if (!asking) return 3;
      told = std::to_string(*asking);
      return 0;
    });
    text = program.text;
    return program.code;
  });
  if (prompt.code != 0 || prompt.text.empty()) return std::nullopt;
  return static_cast<uid_t>(std::stoul(prompt.text));
}

TEST(AskingAccount, KnownOnlyWhenWhatThePromptSaidAndTheParentAgree) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a set-user-id prompt";
  const struct {
    uid_t parent;
    std::optional<uid_t> said;
    std::optional<uid_t> asker;
  } cases[] = {
      {65534, 65534, 65534},
      {0, 0, 0},
      {65534, 1234, std::nullopt},  // a caller's own PKEXEC_UID, or another parent
      {65534, std::nullopt, std::nullopt},
      {0, 65534, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AskedFromA(c.parent, c.said), c.asker)
        << "parent " << c.parent << ", said " << (c.said ? std::to_string(*c.said) : "nothing");
  }
}

TEST(AskingAccount, ThePromptSaysWhatPkexecUidHolds) {
  const struct {
    const char* value;  // nullptr: unset
    std::optional<uid_t> said;
  } cases[] = {
      {"65534", 65534}, {"0", 0}, {nullptr, std::nullopt}, {"", std::nullopt},
      {"-1", std::nullopt}, {"12x", std::nullopt}, {" 12", std::nullopt}, {"99999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.value) ::setenv("PKEXEC_UID", c.value, 1);
    else ::unsetenv("PKEXEC_UID");
    EXPECT_EQ(platform::PromptsCaller(), c.said) << (c.value ? c.value : "unset");
  }
  ::unsetenv("PKEXEC_UID");
}

// The process that asked ends before the program reads it, and a subreaper
// of another account above it (systemd --user of a session that ran su)
// adopts the program: that account did not ask.
TEST(AskingAccount, AnAdopterOfAnotherAccountIsNoAsker) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run processes as other accounts";
  constexpr uid_t kAsker = 65534, kAdopter = 61234;
  auto adopter = testsupport::AnswerInChild([&](std::string& text) {
    if (::setresuid(kAdopter, 0, 0) != 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 2;
    int go[2], told[2];
    if (::pipe(go) != 0 || ::pipe(told) != 0) return 2;
    const pid_t prompt = ::fork();
    if (prompt == 0) {
      if (::setresuid(kAsker, 0, 0) != 0) ::_exit(2);
      if (::fork() == 0) {
        // The program: read once its prompt has gone.
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1 || ::setresuid(0, 0, 0) != 0) ::_exit(2);
        const auto asking = platform::AskingAccount(kAsker);
        const std::string answer = asking ? std::to_string(*asking) : "unknown";
        (void)!::write(told[1], answer.data(), answer.size());
        ::_exit(0);
      }
      ::_exit(0);
    }
    int status = 0;
    if (::waitpid(prompt, &status, 0) != prompt) return 2;
    ::close(told[1]);
    if (::write(go[1], "g", 1) != 1) return 2;
    char buffer[32];
    for (ssize_t n; (n = ::read(told[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    while (::wait(nullptr) > 0) {
    }
    return 0;
  });
  ASSERT_EQ(adopter.code, 0);
  EXPECT_EQ(adopter.text, "unknown");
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
    if (program == 0) ::_exit(platform::AskingAccount(::getuid()) ? 0 : 2);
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
