/*
 * Tests the child, answer and process helpers against real programs and the machine's own /proc.
 * The first tests check what comes back from a child: lines, text, exit codes and signals. The
 * others compare /proc readings of a child while it runs, as a zombie and once reaped, and then
 * read processes from one thread while others keep starting and reaping them.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/tempdir.h"
#include "testsupport/answer.h"
#include "testsupport/child.h"
#include "testsupport/processes.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

TEST(Child, ReadsLinesSendsInputAndTellsHowItEnded) {
  testsupport::Child cat({"/bin/cat"}, {.input = true});
  ASSERT_TRUE(cat.started());
  cat.Send("one");
  cat.Send("two");
  // cat may return both lines in one read; the second is then served from the buffer.
  EXPECT_EQ(cat.ReadLine(), "one");
  EXPECT_EQ(cat.ReadLine(), "two");
  // cat runs until its input ends, so without this the next ReadLine would wait out its whole
  // limit.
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
    // 100000 bytes are more than a Linux pipe holds by default (65536), so this passes only if the
    // parent reads while the child still writes.
    text = ::getpid() == test ? "in the test" : std::string(100000, 'x');
    return 7;
  });
  EXPECT_EQ(answer.code, 7);
  EXPECT_EQ(answer.text, std::string(100000, 'x'));
  // The signal ends the child inside the body, so there is no exit code to report.
  EXPECT_EQ(testsupport::AnswerInChild([](std::string&) { return ::raise(SIGKILL); }).code, -1);
}

// A name with a space and a parenthesis, as a process may choose.
TEST(Processes, FindsAChildWithItsNameParentAndGroup) {
  platform::testing::TempDir dir;
  // The stat line then reads "pid (a) b (c) S ...", where ending the name at the first ") " would
  // give just "a". At 7 characters the name also stays within the kernel's 15.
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
    EXPECT_EQ(process.session, ::getsid(0));
    EXPECT_GT(process.startTime, 0u);
    EXPECT_FALSE(testsupport::Ended(process));
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(testsupport::Running(child.pid()));
  EXPECT_EQ(testsupport::PidNamespace(child.pid()), testsupport::PidNamespace(::getpid()));
  EXPECT_NE(testsupport::PidNamespace(child.pid()), "");
  ASSERT_FALSE(testsupport::NamespaceIds(child.pid()).empty());
  EXPECT_EQ(testsupport::NamespaceIds(child.pid()).front(), child.pid()) << "ours first";
  // Built by count, since a "\0" literal would convert to an empty string.
  const std::string nul(1, '\0');
  EXPECT_EQ(testsupport::CommandLine(child.pid()), program.string() + nul + "600" + nul);
  EXPECT_EQ(testsupport::Executable(child.pid()), program.string());
  // The running program keeps its removed file alive, and the kernel then adds the suffix to the
  // link that Executable must strip.
  fs::remove(program);
  EXPECT_EQ(testsupport::Executable(child.pid()), program.string()) << "without the kernel's \" (deleted)\"";
  // Kept apart because Stop reaps the child, after which child.pid() is -1.
  const pid_t pid = child.pid();
  child.Stop(SIGKILL);
  EXPECT_EQ(testsupport::CommandLine(pid), "") << "gone once reaped";
  EXPECT_FALSE(testsupport::Process(pid).has_value());
  EXPECT_FALSE(testsupport::Running(pid));
  EXPECT_EQ(testsupport::PidNamespace(pid), "");
  EXPECT_TRUE(testsupport::NamespaceIds(pid).empty());
}

// A zombie is there, and has ended.
TEST(Processes, AnUnreapedChildHasEnded) {
  testsupport::Child child({"/bin/true"});
  ASSERT_TRUE(child.started());
  siginfo_t info{};
  // WNOWAIT waits for the end but leaves the child unreaped, so it is surely a zombie for the
  // checks below; the destructor of child reaps it.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
  const auto process = testsupport::Process(child.pid());
  ASSERT_TRUE(process);
  EXPECT_TRUE(testsupport::Ended(*process));
  EXPECT_FALSE(testsupport::Running(child.pid()));
  // A zombie has given up its memory, where the arguments were, so its command line reads empty as
  // if it had gone.
  EXPECT_EQ(testsupport::CommandLine(child.pid()), "");
}

// Processes that end while they are read (the scan polled beside builds and
// runs that start and end processes all the time): each is passed over,
// never an exception out of the read. Short-lived programs are started and
// reaped over and over beside the scans; between scans the one each churn
// started last is read again and again while it ends, and each is read
// once more as soon as it is reaped.
TEST(Processes, PassesOverProcessesThatEndWhileRead) {
  constexpr int kChurners = 4;
  std::atomic<bool> scanning{true};
  std::atomic<int> reaped{0};
  // Zero until a churner's first spawn; /proc has no entry 0, so those looks read a process that
  // is not there.
  std::array<std::atomic<pid_t>, kChurners> latest{};
  auto churn = [&](std::atomic<pid_t>& started) {
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    while (scanning) {
      pid_t pid = 0;
      if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) continue;
      // Published before the wait, so that the scanning thread can read this process while it
      // runs, ends and is reaped.
      started = pid;
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ++reaped;
      // These checks count on the id not being taken again at once: Linux hands out rising ids and
      // reuses low ones only after wrapping around.
      EXPECT_EQ(testsupport::CommandLine(pid), "") << "reaped: gone";
      EXPECT_EQ(testsupport::Executable(pid), std::nullopt) << "reaped: gone";
      EXPECT_FALSE(testsupport::Process(pid).has_value()) << "reaped: gone";
      EXPECT_TRUE(testsupport::NamespaceIds(pid).empty()) << "reaped: gone";
    }
  };
  std::vector<std::thread> churners;
  // std::thread copies its arguments and an atomic cannot be copied, hence std::ref.
  for (auto& started : latest) churners.emplace_back(churn, std::ref(started));
  constexpr int kScans = 30;
  int seenSelf = 0;
  for (int scan = 0; scan < kScans; ++scan) {
    for (const auto& process : testsupport::Processes()) {
      if (process.pid == ::getpid()) ++seenSelf;
      testsupport::CommandLine(process.pid);
      testsupport::Executable(process.pid);
      testsupport::NamespaceIds(process.pid);
    }
    // Aimed looks at the processes most likely to be ending: 100 rounds over 4 churners make 400
    // after each scan, 12000 in all. The results are dropped, since only an exception or a crash
    // would count.
    for (int look = 0; look < 100; ++look) {
      for (const auto& started : latest) {
        testsupport::CommandLine(started);
        testsupport::Executable(started);
        testsupport::Process(started);
        testsupport::NamespaceIds(started);
      }
    }
  }
  // Must come before the joins, as the churners loop until they see it.
  scanning = false;
  for (auto& churner : churners) churner.join();
  // Equality also shows that no scan lists the test's own process twice.
  EXPECT_EQ(seenSelf, kScans) << "every scan finds the processes that stay";
  EXPECT_GT(reaped.load(), 0);
}

}  // namespace
