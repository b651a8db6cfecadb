#include "platform/askingaccount.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
