#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/syserror.h"
#include "platform/testing/tempdir.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

ProcessResult MustRun(const std::vector<std::string>& args, const ProcessOptions& options = {}) {
  auto run = RunProcess(context::Context::Background(), "/bin/sh", args, options);
  EXPECT_TRUE(run) << run.error().Message();
  return run ? *run : ProcessResult{};
}

// Whether a process with this id still runs (a zombie counts as gone).
bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool GoneWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!Alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return !Alive(pid);
}

TEST(RunProcess, BothStreamsAreCapturedInTheOrderWritten) {
  auto run = MustRun({"-c", "printf one; printf two >&2; printf three; printf four >&2"});
  EXPECT_EQ(run.output, "onetwothreefour");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_FALSE(run.outputTruncated);
}

TEST(RunProcess, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  const std::vector<std::string> args = {"with space", "it's", "\"quoted\"", "$HOME", "*", "line\nbreak", "", "ü"};
  auto run = RunProcess(context::Context::Background(), "/usr/bin/printf", [&] {
    std::vector<std::string> all = {"[%s]"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }());
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->output, "[with space][it's][\"quoted\"][$HOME][*][line\nbreak][][ü]");
}

TEST(RunProcess, ANameWithoutAFolderIsFoundOnPath) {
  auto run = RunProcess(context::Context::Background(), "printf", {"found"});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->output, "found");
}

TEST(RunProcess, EnvironmentIsTheProgramsOwnOrExactlyTheGivenOne) {
  ::setenv("QV_PROCESS_TEST", "inherited", 1);
  EXPECT_EQ(MustRun({"-c", "printf %s \"$QV_PROCESS_TEST\""}).output, "inherited");
  auto run = RunProcess(context::Context::Background(), "/usr/bin/env", {},
                        {.env = std::vector<std::string>{"ONLY=this", "AND=that"}});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->output, "ONLY=this\nAND=that\n");
}

TEST(RunProcess, WorkingFolderAndStandardInput) {
  platform::testing::TempDir dir;
  auto run = MustRun({"-c", "pwd; cat; echo end"}, {.workingDir = dir.path()});
  EXPECT_EQ(run.output, std::filesystem::canonical(dir.path()).string() + "\nend\n");
}

TEST(RunProcess, ExitStatuses) {
  struct Case {
    const char* name;
    int status;
    bool windows;
    int want;
  };
  const Case cases[] = {
      {"success", 0, true, 0},
      {"plain failure", 1, true, 1},
      {"elevation refused", 199, true, 1223},
      {"user canceled", 66, true, 1602},
      {"fatal installer error", 67, true, 1603},
      {"unknown product", 69, true, 1605},
      {"another install runs", 82, true, 1618},
      {"invalid command line", 103, true, 1639},
      {"restart started", 105, true, 1641},
      {"restart required", 194, true, 3010},
      {"an unmapped status stays", 193, true, 193},
      {"an ordinary program keeps 66", 66, false, 66},
      {"an ordinary program keeps 194", 194, false, 194},
  };
  for (const auto& c : cases) {
    auto run = MustRun({"-c", "exit " + std::to_string(c.status)}, {.windowsExitCodes = c.windows});
    EXPECT_EQ(run.exitCode, c.want) << c.name;
    EXPECT_EQ(run.signal, 0) << c.name;
  }
}

TEST(RunProcess, TheStandInStatusOfEveryNamedCodeReadsBack) {
  for (int code : {0, 1, 1223, 1602, 1603, 1605, 1618, 1639, 1641, 3010}) {
    EXPECT_EQ(WindowsExitCodeFromStatus(StatusForWindowsExitCode(code)), code) << code;
  }
}

TEST(RunProcess, AChildThatClosesItsOutputEarlyRunsToItsEnd) {
  auto run = MustRun({"-c", "printf before; exec >&- 2>&-; sleep 0.3; exit 7"});
  EXPECT_EQ(run.output, "before");
  EXPECT_EQ(run.exitCode, 7);
  EXPECT_EQ(run.signal, 0);
}

TEST(RunProcess, KilledBySignalIsNotAnExitCode) {
  auto run = MustRun({"-c", "kill -TERM $$; sleep 5"});
  EXPECT_EQ(run.signal, SIGTERM);
  EXPECT_EQ(run.exitCode, -1);
}

TEST(RunProcess, OutputBeyondTheLimitIsDroppedAndTheChildStillFinishes) {
  auto run = MustRun({"-c", "head -c 1000000 /dev/zero; echo done >&2; exit 3"}, {.outputLimit = 1000});
  EXPECT_EQ(run.output.size(), 1000u);
  EXPECT_TRUE(run.outputTruncated);
  EXPECT_EQ(run.exitCode, 3);
}

TEST(RunProcess, AProgramThatCannotStartIsAnErrorWithItsWindowsCode) {
  platform::testing::TempDir dir;
  dir.Write("not-executable", "#!/bin/sh\n");
  struct Case {
    const char* name;
    std::filesystem::path program;
    int code;
  };
  const Case cases[] = {
      {"missing", dir / "missing", 2},
      {"not executable", dir / "not-executable", 5},
  };
  for (const auto& c : cases) {
    auto run = RunProcess(context::Context::Background(), c.program, {});
    ASSERT_FALSE(run) << c.name;
    EXPECT_EQ(WindowsErrorCodeOf(run.error()), c.code) << c.name << ": " << run.error().Message();
  }
}

TEST(RunProcess, AnEndedContextStartsNothing) {
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  cancel();
  platform::testing::TempDir dir;
  auto run = RunProcess(ctx, "/bin/sh", {"-c", "touch started"}, {.workingDir = dir.path()});
  ASSERT_FALSE(run);
  EXPECT_TRUE(errors::Is(run.error(), context::Canceled));
  EXPECT_FALSE(std::filesystem::exists(dir / "started"));
}

// The child and a grandchild of its group write their ids, then wait; the
// end of the context must take both. The cancel comes once both ids are
// written; the deadline leaves time enough for that on a loaded machine.
TEST(RunProcess, TheEndOfTheContextKillsTheWholeGroup) {
  struct Case {
    const char* name;
    bool deadline;
    errors::Error want;
  };
  const Case cases[] = {{"canceled", false, context::Canceled}, {"deadline", true, context::DeadlineExceeded}};
  for (const auto& c : cases) {
    platform::testing::TempDir dir;
    auto [ctx, cancel] = c.deadline ? context::WithTimeout(context::Context::Background(), 2s)
                                    : context::WithCancel(context::Context::Background());
    std::thread canceler;
    if (!c.deadline) {
      canceler = std::thread([cancel = cancel, &dir] {
        for (int i = 0; i < 3000 && !std::filesystem::exists(dir / "child"); ++i) std::this_thread::sleep_for(10ms);
        cancel();
      });
    }
    auto started = std::chrono::steady_clock::now();
    auto run = RunProcess(ctx, "/bin/sh",
                          {"-c", "sleep 30 & echo $! > grandchild.tmp; mv grandchild.tmp grandchild; "
                                 "echo $$ > child.tmp; mv child.tmp child; wait"},
                          {.workingDir = dir.path()});
    auto took = std::chrono::steady_clock::now() - started;
    if (canceler.joinable()) canceler.join();
    ASSERT_FALSE(run) << c.name;
    EXPECT_TRUE(errors::Is(run.error(), c.want)) << c.name << ": " << run.error().Message();
    EXPECT_LT(took, 20s) << c.name;
    for (const char* who : {"child", "grandchild"}) {
      std::string pid = dir.Read(who);
      ASSERT_FALSE(pid.empty()) << c.name << ": " << who << " never started";
      EXPECT_TRUE(GoneWithin(std::stoi(pid), 5s)) << c.name << ": " << who;
    }
  }
}

TEST(RunProcess, WhatTheChildLeavesInItsGroupIsKilledWhenItExits) {
  auto started = std::chrono::steady_clock::now();
  auto run = MustRun({"-c", "sleep 30 & echo $!"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(GoneWithin(std::stoi(run.output), 5s));
}

TEST(RunProcess, ManyRunsAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &good] {
      auto run = RunProcess(context::Context::Background(), "/bin/sh", {"-c", "printf %s " + std::to_string(i)});
      if (run && run->output == std::to_string(i) && run->exitCode == 0) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 8);
}

}  // namespace
}  // namespace platform
