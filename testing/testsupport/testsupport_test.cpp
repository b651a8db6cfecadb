#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/testing/tempdir.h"
#include "testsupport/answer.h"
#include "testsupport/child.h"
#include "testsupport/processes.h"

namespace {

namespace fs = std::filesystem;

TEST(Child, ReadsLinesSendsInputAndTellsHowItEnded) {
  testsupport::Child cat({"/bin/cat"}, {.input = true});
  ASSERT_TRUE(cat.started());
  cat.Send("one");
  cat.Send("two");
  EXPECT_EQ(cat.ReadLine(), "one");
  EXPECT_EQ(cat.ReadLine(), "two");
  cat.CloseInput();
  EXPECT_EQ(cat.ReadLine(), std::nullopt) << "the output ends with the input";
  EXPECT_EQ(testsupport::ExitCode(cat.Wait()), 0);
  EXPECT_EQ(cat.Wait(), -1) << "reaped once";

  testsupport::Child shell({"/bin/sh", "-c", "echo \"$QV_FIRST\"; exit 3"}, {.env = {"QV_FIRST=the test's"}});
  EXPECT_EQ(shell.ReadLine(), "the test's");
  EXPECT_EQ(testsupport::ExitCode(shell.Wait()), 3);

  testsupport::Child sleeper({"/bin/sleep", "600"});
  const int status = sleeper.Stop(SIGTERM);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(testsupport::ExitCode(status), -1);

  testsupport::Child missing({"/nonexistent/program"});
  EXPECT_EQ(missing.ReadLine(), std::nullopt);
}

TEST(AnswerInChild, GivesTheTextAndTheCodeOfTheChild) {
  const pid_t test = ::getpid();
  auto answer = testsupport::AnswerInChild([test](std::string& text) {
    text = ::getpid() == test ? "in the test" : std::string(100000, 'x');
    return 7;
  });
  EXPECT_EQ(answer.code, 7);
  EXPECT_EQ(answer.text, std::string(100000, 'x'));
  EXPECT_EQ(testsupport::AnswerInChild([](std::string&) { return ::raise(SIGKILL); }).code, -1);
}

// A name with a space and a parenthesis, as a process may choose.
TEST(Processes, FindsAChildWithItsNameParentAndGroup) {
  platform::testing::TempDir dir;
  const fs::path program = dir / "a) b (c";
  fs::copy_file("/bin/sleep", program);
  testsupport::Child child({program.string(), "600"});
  ASSERT_TRUE(child.started());
  bool found = false;
  for (const auto& process : testsupport::Processes()) {
    if (process.pid != child.pid()) continue;
    found = true;
    EXPECT_EQ(process.name, "a) b (c");
    EXPECT_EQ(process.parent, ::getpid());
    EXPECT_EQ(process.group, ::getpgrp());
    EXPECT_FALSE(testsupport::Ended(process));
  }
  EXPECT_TRUE(found);
  const std::string nul(1, '\0');
  EXPECT_EQ(testsupport::CommandLine(child.pid()), program.string() + nul + "600" + nul);
  EXPECT_EQ(testsupport::Executable(child.pid()), program.string());
  fs::remove(program);
  EXPECT_EQ(testsupport::Executable(child.pid()), program.string()) << "without the kernel's \" (deleted)\"";
  const pid_t pid = child.pid();
  child.Stop(SIGKILL);
  EXPECT_EQ(testsupport::CommandLine(pid), "") << "gone once reaped";
}

}  // namespace
