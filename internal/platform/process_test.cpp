#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fd.h"
#include "platform/syserror.h"
#include "platform/testing/liveness.h"
#include "platform/testing/process_seam.h"
#include "platform/testing/tempdir.h"
#include "platform/testing/treehold.h"
#include "testsupport/processes.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using platform::testing::Alive;
using platform::testing::GoneWithin;

ProcessResult MustRun(const std::vector<std::string>& args, const ProcessOptions& options = {}) {
  auto run = RunProcess(context::Context::Background(), "/bin/sh", args, options);
  EXPECT_TRUE(run) << run.error().Message();
  return run ? *run : ProcessResult{};
}

// The text a run's helper wrote to a file, once it is there (written to a
// temporary name and moved, so it is whole when seen).
std::string AwaitFile(const platform::testing::TempDir& dir, const char* name) {
  for (int i = 0; i < 3000 && !std::filesystem::exists(dir / name); ++i) std::this_thread::sleep_for(10ms);
  return dir.Read(name);
}

// Shell lines that leave a process behind by each means and write its id
// to the file "left" once it got there: in the group, in a session of its
// own, and forked twice into a session of its own (its parent gone at once).
struct Escape {
  const char* name;
  const char* script;
};
const Escape kEscapes[] = {
    {"in the group",
     "sleep 60 >/dev/null 2>&1 & echo $! $(readlink /proc/self/ns/pid) $(cut -d\" \" -f22 /proc/$!/stat) > left.tmp; mv left.tmp left"},
    {"own session",
     "setsid sh -c 'echo $$ $(readlink /proc/self/ns/pid) $(cut -d\" \" -f22 /proc/$$/stat) > left.tmp; mv left.tmp left; exec sleep 60' "
     ">/dev/null 2>&1 & true"},
    {"double fork",
     "setsid sh -c 'sleep 60 >/dev/null 2>&1 & echo $! $(readlink /proc/self/ns/pid) $(cut -d\" \" -f22 /proc/$!/stat) > left.tmp; "
     "mv left.tmp left' & wait"},
};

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
  const auto ours = std::filesystem::current_path();
  auto run = MustRun({"-c", "pwd; cat; echo end"}, {.workingDir = dir.path()});
  EXPECT_EQ(run.output, std::filesystem::canonical(dir.path()).string() + "\nend\n");
  // The child shares our memory until it executes, never our folder.
  EXPECT_EQ(std::filesystem::current_path(), ours);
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
                          {"-c", "sleep 30 & echo $! $(readlink /proc/self/ns/pid) > grandchild.tmp; mv grandchild.tmp grandchild; "
                                 "echo $$ $(readlink /proc/self/ns/pid) > child.tmp; mv child.tmp child; wait"},
                          {.workingDir = dir.path()});
    auto took = std::chrono::steady_clock::now() - started;
    if (canceler.joinable()) canceler.join();
    ASSERT_FALSE(run) << c.name;
    EXPECT_TRUE(errors::Is(run.error(), c.want)) << c.name << ": " << run.error().Message();
    EXPECT_LT(took, 20s) << c.name;
    for (const char* who : {"child", "grandchild"}) {
      std::string pid = dir.Read(who);
      ASSERT_FALSE(pid.empty()) << c.name << ": " << who << " never started";
      EXPECT_TRUE(GoneWithin(pid, 5s)) << c.name << ": " << who;
    }
  }
}

TEST(RunProcess, WhatTheChildLeavesInItsGroupIsKilledWhenItExits) {
  auto started = std::chrono::steady_clock::now();
  auto run = MustRun({"-c", "sleep 30 & echo $!"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(GoneWithin(run.output, 5s));
}

TEST(RunProcess, WhatTheChildLeavesByAnyMeansIsKilledWhenTheRunReturns) {
  for (const auto& escape : kEscapes) {
    platform::testing::TempDir dir;
    auto run = MustRun({"-c", std::string(escape.script) + "; while [ ! -e left ]; do sleep 0.01; done"},
                       {.workingDir = dir.path(), .wholeTree = true});
    EXPECT_EQ(run.exitCode, 0) << escape.name;
    std::string pid = dir.Read("left");
    ASSERT_FALSE(pid.empty()) << escape.name;
    EXPECT_FALSE(Alive(pid)) << escape.name << ": still runs after the run returned";
  }
}

TEST(RunProcess, TheEndOfTheContextKillsWhatLeftTheGroup) {
  for (const auto& escape : kEscapes) {
    platform::testing::TempDir dir;
    auto [ctx, cancel] = context::WithCancel(context::Context::Background());
    std::thread canceler([cancel = cancel, &dir] {
      AwaitFile(dir, "left");
      cancel();
    });
    auto run = RunProcess(ctx, "/bin/sh", {"-c", std::string(escape.script) + "; sleep 60"},
                          {.workingDir = dir.path(), .wholeTree = true});
    canceler.join();
    ASSERT_FALSE(run) << escape.name;
    EXPECT_TRUE(errors::Is(run.error(), context::Canceled)) << escape.name << ": " << run.error().Message();
    std::string pid = dir.Read("left");
    ASSERT_FALSE(pid.empty()) << escape.name;
    EXPECT_FALSE(Alive(pid)) << escape.name << ": still runs after the run returned";
  }
}

// Our own line of the unified hierarchy in a cgroup file ("0::/path").
std::string UnifiedLine(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("0::", 0) == 0) return line;
  }
  return "";
}

// Where the unified hierarchy is mounted, from /proc/self/mountinfo.
std::filesystem::path UnifiedMount() {
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    auto dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    return point;
  }
  return {};
}

// At each hold the machine offers (forced, and printed), whatever the child
// leaves by any means is killed when the run returns and when its context
// ends.
TEST(RunProcess, AtEachHoldWhatTheChildLeavesIsKilled) {
  struct Hold {
    TreeHold hold;
    const char* name;
  };
  const Hold holds[] = {
      {TreeHold::kNamespace, "PID namespace"}, {TreeHold::kCgroup, "cgroup"}, {TreeHold::kSubreaper, "subreaper"}};
  for (const Hold& h : holds) {
    EXPECT_STREQ(TreeHoldName(h.hold), h.name);
    if (!platform::testing::TreeHoldOffered(h.hold)) {
      std::printf("[   HOLD   ] %s: not offered\n", h.name);
      continue;
    }
    std::printf("[   HOLD   ] %s: tried\n", h.name);
    platform::testing::ForceTreeHold(h.hold);
    for (const auto& escape : kEscapes) {
      SCOPED_TRACE(std::string(escape.name) + " held by " + h.name);
      for (bool canceled : {false, true}) {
        platform::testing::TempDir dir;
        auto [ctx, cancel] = context::WithCancel(context::Context::Background());
        std::thread canceler([cancel = cancel, &dir, canceled] {
          AwaitFile(dir, "left");
          if (canceled) cancel();
        });
        auto run = RunProcess(ctx, "/bin/sh",
                              {"-c", std::string(escape.script) + (canceled ? "; sleep 60" : "; while [ ! -e left ]; do sleep 0.01; done")},
                              {.workingDir = dir.path(), .wholeTree = true});
        canceler.join();
        if (canceled) {
          ASSERT_FALSE(run);
          EXPECT_TRUE(errors::Is(run.error(), context::Canceled)) << run.error().Message();
        } else {
          ASSERT_TRUE(run) << run.error().Message();
          EXPECT_EQ(run->exitCode, 0);
        }
        std::string pid = dir.Read("left");
        ASSERT_FALSE(pid.empty());
        EXPECT_FALSE(Alive(pid)) << "still runs after the run returned";
      }
    }
    platform::testing::ForceTreeHold(std::nullopt);
  }
}

// Held by a cgroup, the tree runs in a cgroup of the run's own below ours
// from its start, and the cgroup is gone once the run returned. The tree
// itself sees only its own cgroup, as the root of a namespace, on a cgroup
// file system it cannot write: no cgroup below its own nor one outside.
TEST(RunProcess, ACgroupHoldsTheTreeInACgroupOfTheRunsOwn) {
  if (!platform::testing::TreeHoldOffered(TreeHold::kCgroup)) {
    std::printf("[   HOLD   ] cgroup: not offered\n");
    GTEST_SKIP() << "no cgroup of ours is writable";
  }
  std::ifstream ownFile("/proc/self/cgroup");
  const std::string own = UnifiedLine(std::string(std::istreambuf_iterator<char>(ownFile), {}));
  ASSERT_EQ(own.rfind("0::/", 0), 0U) << own;
  const std::filesystem::path mount = UnifiedMount();
  ASSERT_FALSE(mount.empty());
  platform::testing::TempDir dir;
  std::string child;
  platform::testing::ForceTreeHold(TreeHold::kCgroup);
  auto run = platform::testing::RunProcessForTests(
      context::Context::Background(), "/bin/sh",
      {"-c",
       "while [ ! -e go ]; do sleep 0.01; done; cat /proc/self/cgroup; "
       "mkdir \"$0/inner\" 2>/dev/null && echo made; echo 1 > \"$0/cgroup.freeze\" 2>/dev/null && echo froze; true",
       mount.string() + own.substr(3)},
      {.workingDir = dir.path(), .wholeTree = true}, {.onStartedProcess = [&](pid_t pid) {
        std::ifstream seen("/proc/" + std::to_string(pid) + "/cgroup");
        child = UnifiedLine(std::string(std::istreambuf_iterator<char>(seen), {}));
        dir.Write("go", "");
      }});
  platform::testing::ForceTreeHold(std::nullopt);
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->exitCode, 0);
  EXPECT_EQ(UnifiedLine(run->output), "0::/") << run->output;
  EXPECT_EQ(run->output.find("made"), std::string::npos) << "the tree made a cgroup";
  EXPECT_EQ(run->output.find("froze"), std::string::npos) << "the tree froze our cgroup";
  const std::string below = (own == "0::/" ? own : own + "/") + "quorvantide-run-";
  ASSERT_EQ(child.rfind(below, 0), 0U) << child << " is not below " << own;
  EXPECT_TRUE(std::filesystem::exists(mount / own.substr(4)));
  EXPECT_FALSE(std::filesystem::exists(mount / child.substr(4))) << "the run's cgroup is left";
}

// At the cgroup hold, a tree that had the kernel kill its reaper and keeps
// the output open is ended when the context ends, not once the wait for
// the output (2 s here) has passed too.
TEST(RunProcess, ACgroupTreeThatEndedItsReaperEndsWithTheContext) {
  if (!platform::testing::TreeHoldOffered(TreeHold::kCgroup)) GTEST_SKIP() << "no cgroup of ours is writable";
  platform::testing::TempDir dir;
  platform::testing::ForceTreeHold(TreeHold::kCgroup);
  auto [ctx, cancel] = context::WithTimeout(context::Context::Background(), 300ms);
  const auto began = std::chrono::steady_clock::now();
  // The sleep it leaves holds the run's output.
  auto run = RunProcess(ctx, "/usr/bin/python3",
                        {"-c",
                         "import fcntl, os, signal, subprocess\n"
                         "subprocess.Popen(['sleep', '60'], start_new_session=True)\n"
                         "r, w = os.pipe()\n"
                         "fcntl.fcntl(r, fcntl.F_SETOWN, os.getppid())\n"
                         "fcntl.fcntl(r, 10, signal.SIGKILL)\n"  // F_SETSIG
                         "fcntl.fcntl(r, fcntl.F_SETFL, os.O_ASYNC | os.O_NONBLOCK)\n"
                         "os.write(w, b'x')\n"
                         "signal.pause()\n"},
                        {.workingDir = dir.path(), .wholeTree = true, .outputWait = 2s});
  const auto took = std::chrono::steady_clock::now() - began;
  cancel();
  platform::testing::ForceTreeHold(std::nullopt);
  ASSERT_FALSE(run);
  EXPECT_TRUE(errors::Is(run.error(), context::DeadlineExceeded)) << run.error().Message();
  EXPECT_LT(took, 1500ms) << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms after its start, for a limit of 300 ms";
}

// A run cgroup whose program was killed before it could remove it is
// removed by a later run (here of another program); one whose program
// still runs stays.
TEST(RunProcess, ALaterRunRemovesTheRunCgroupsLeftByAProgramThatHasGone) {
  if (!platform::testing::TreeHoldOffered(TreeHold::kCgroup)) GTEST_SKIP() << "no cgroup of ours is writable";
  std::ifstream ownFile("/proc/self/cgroup");
  const std::string own = UnifiedLine(std::string(std::istreambuf_iterator<char>(ownFile), {}));
  const std::filesystem::path ours = UnifiedMount() / own.substr(4);
  // A program that has gone: a reaped child's id (no other process takes
  // it back so soon), and one that still runs: the test's parent.
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::filesystem::path left = ours / ("quorvantide-run-" + std::to_string(gone) + "-0");
  const std::filesystem::path running = ours / ("quorvantide-run-" + std::to_string(::getppid()) + "-0");
  ASSERT_EQ(::mkdir(left.c_str(), 0755), 0) << left;
  ASSERT_EQ(::mkdir(running.c_str(), 0755), 0) << running;
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    platform::testing::ForceTreeHold(TreeHold::kCgroup);
    auto run = RunProcess(context::Context::Background(), "/bin/true", {}, {.wholeTree = true});
    ::_exit(run && run->exitCode == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::filesystem::exists(left)) << "left for good";
  EXPECT_TRUE(std::filesystem::exists(running)) << "removed under a program that runs";
  ::rmdir(left.c_str());
  ::rmdir(running.c_str());
}

// The line "Cpus_allowed_list:" of a status file.
std::string AllowedProcessors(const std::string& status) {
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Cpus_allowed_list:", 0) == 0) return line;
  }
  return "";
}

std::string OwnAllowedProcessors() {
  std::ifstream status("/proc/thread-self/status");
  return AllowedProcessors(std::string(std::istreambuf_iterator<char>(status), {}));
}

// A whole-tree run starts on its caller's processor; neither the caller
// nor the program stays bound to it.
TEST(RunProcess, AWholeTreeRunLeavesEveryoneTheProcessorsTheyHad) {
  const std::string before = OwnAllowedProcessors();
  ASSERT_FALSE(before.empty());
  // The child, and its reaper (its parent in every hold), which would
  // otherwise hold the run's end to one processor however busy it is.
  for (const char* who : {"$$", "$PPID"}) {
    auto run = MustRun({"-c", std::string("sleep 0.2; cat /proc/") + who + "/status"}, {.wholeTree = true});
    EXPECT_EQ(run.exitCode, 0) << who;
    EXPECT_EQ(AllowedProcessors(run.output), before) << who;
  }
  EXPECT_EQ(OwnAllowedProcessors(), before);
}

// Our program killed while a run goes on: a forked copy of this test runs
// the child and is killed once the child's leftovers have written their ids.
TEST(RunProcess, TheRunsProcessesDieWithTheProgram) {
  for (const auto& escape : kEscapes) {
    platform::testing::TempDir dir;
    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      auto run = RunProcess(context::Context::Background(), "/bin/sh",
                            {"-c", std::string(escape.script) +
                                       "; echo $$ $(readlink /proc/self/ns/pid) $(cut -d\" \" -f22 /proc/$$/stat) > child.tmp; mv child.tmp child; "
                                       "sleep 60"},
                            {.workingDir = dir.path(), .wholeTree = true});
      ::_exit(run ? 0 : 1);
    }
    std::string left = AwaitFile(dir, "left");
    std::string child = AwaitFile(dir, "child");
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    ASSERT_FALSE(left.empty()) << escape.name;
    ASSERT_FALSE(child.empty()) << escape.name;
    EXPECT_TRUE(GoneWithin(child, 20s)) << escape.name << ": the child";
    EXPECT_TRUE(GoneWithin(left, 20s)) << escape.name << ": what it left";
  }
}

// Our msiexec stand-in's worker and the services it starts leave the
// session on purpose and must outlive the run.
TEST(RunProcess, WithoutTheWholeTreeASessionOfItsOwnIsLeftAlone) {
  platform::testing::TempDir dir;
  auto run = MustRun({"-c", std::string(kEscapes[1].script) + "; while [ ! -e left ]; do sleep 0.01; done"},
                     {.workingDir = dir.path()});
  EXPECT_EQ(run.exitCode, 0);
  const pid_t left = std::stoi(dir.Read("left"));
  EXPECT_TRUE(Alive(left));
  ::kill(left, SIGKILL);
}

TEST(RunProcess, WhichStreamsAreCaptured) {
  using Capture = ProcessOptions::Capture;
  struct Case {
    const char* name;
    Capture capture;
    const char* want;
  };
  const Case cases[] = {
      {"both", Capture::kBothStreams, "outerr"},
      {"standard output alone", Capture::kStandardOutput, "out"},
      {"nothing", Capture::kNothing, ""},
  };
  for (const auto& c : cases) {
    auto run = MustRun({"-c", "printf out; printf err >&2; exit 4"}, {.capture = c.capture});
    EXPECT_EQ(run.output, c.want) << c.name;
    EXPECT_EQ(run.exitCode, 4) << c.name;
  }
}

TEST(RunProcess, AHeldExecutableRunsWhateverItsPathNamesNow) {
  platform::testing::TempDir dir;
  std::filesystem::copy_file("/usr/bin/printf", dir / "tool");
  UniqueFd held(::open((dir / "tool").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held);
  std::filesystem::remove(dir / "tool");
  dir.Write("tool", "#!/bin/sh\necho replaced\n");
  std::filesystem::permissions(dir / "tool", std::filesystem::perms::owner_all);
  auto run = RunProcess(context::Context::Background(), dir / "tool", {"[%s]", "held"}, {.executable = held.get()});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->output, "[held]");
}

TEST(RunProcess, TheOutputMayStayOpenAfterTheExitForAWhile) {
  struct Case {
    const char* name;
    const char* script;
    context::Duration wait;
    const char* want;
    bool leftOpen;
  };
  const Case cases[] = {
      {"a late writer is read to its end", "printf early; (sleep 0.2; printf late) & exit 0", 60s, "earlylate",
       false},
      {"a holder that never closes", "printf early; (sleep 60; printf never) & echo $! $(readlink /proc/self/ns/pid) > holder; exit 0", 300ms,
       "early", true},
  };
  for (const auto& c : cases) {
    platform::testing::TempDir dir;
    auto run = MustRun({"-c", c.script}, {.workingDir = dir.path(), .outputWait = c.wait});
    EXPECT_EQ(run.output, c.want) << c.name;
    EXPECT_EQ(run.outputLeftOpen, c.leftOpen) << c.name;
    EXPECT_EQ(run.exitCode, 0) << c.name;
    if (std::filesystem::exists(dir / "holder")) {
      EXPECT_TRUE(GoneWithin(dir.Read("holder"), 5s)) << c.name;
    }
  }
}

TEST(RunProcess, TheStartIsToldOnceTheProgramExecutes) {
  platform::testing::TempDir dir;
  int told = 0;
  auto run = MustRun({"-c", "exit 0"}, {.onStarted = [&told] { ++told; }});
  EXPECT_EQ(told, 1);
  auto missing = RunProcess(context::Context::Background(), dir / "missing", {}, {.onStarted = [&told] { ++told; }});
  EXPECT_FALSE(missing);
  EXPECT_EQ(told, 1) << "told for a program that never ran";
}

TEST(RunProcess, GivenStreamsAndASessionOfItsOwn) {
  // The run hands the child the streams it was given, tells its id, and
  // lets it lead a session, which the run still ends by its group.
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd inRead(in[0]), inWrite(in[1]), outRead(out[0]), outWrite(out[1]);
  ASSERT_EQ(::write(inWrite.get(), "given\n", 6), 6);
  inWrite.Reset();
  pid_t told = 0;
  auto run = platform::testing::RunProcessForTests(
      context::Context::Background(), "/bin/sh",
      {"-c", "read line; echo \"$line $$\"; echo err >&2; cut -d' ' -f6 /proc/$$/stat >&2"},
      {.capture = ProcessOptions::Capture::kNothing},
      {.onStartedProcess = [&told](pid_t pid) { told = pid; },
       .standardStreams = std::array{inRead.get(), outWrite.get(), outWrite.get()},
       .newSession = true});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->exitCode, 0);
  EXPECT_EQ(run->output, "");
  outWrite.Reset();
  std::string written;
  char buffer[256];
  for (ssize_t n; (n = ::read(outRead.get(), buffer, sizeof buffer)) > 0;) written.append(buffer, static_cast<std::size_t>(n));
  ASSERT_NE(told, 0);
  const std::string id = std::to_string(told);
  EXPECT_EQ(written, "given " + id + "\nerr\n" + id + "\n");

  // Our own standard streams are refused: the child could not move them
  // onto 0, 1 and 2 without overwriting one.
  auto ours = platform::testing::RunProcessForTests(context::Context::Background(), "/bin/sh", {"-c", "exit 0"}, {},
                                                    {.standardStreams = std::array{0, outRead.get(), outRead.get()}});
  EXPECT_FALSE(ours);
}

// What only a test harness hands a child is no option of the program's
// runs: the program's code cannot hand a child its own streams or a
// session, or keep a script's descriptor open in it.
template <class Options>
concept KeepsAScriptDescriptor = requires(Options o) { o.executableIsScript; };
template <class Options>
concept TellsTheChildsId = requires(Options o) { o.onStartedProcess; };
template <class Options>
concept HandsOverStreams = requires(Options o) { o.standardStreams; };
template <class Options>
concept StartsASession = requires(Options o) { o.newSession; };
template <typename Options>
concept RunsAsPkexecLeavesIt = requires(Options o) { o.askedBy; };

TEST(RunProcess, TheTestOnlyOptionsAreTheTestSeamsAlone) {
  const struct {
    const char* option;
    bool program;
    bool seam;
  } cases[] = {
      {"executableIsScript", KeepsAScriptDescriptor<ProcessOptions>,
       KeepsAScriptDescriptor<platform::testing::ProcessTestOptions>},
      {"onStartedProcess", TellsTheChildsId<ProcessOptions>, TellsTheChildsId<platform::testing::ProcessTestOptions>},
      {"standardStreams", HandsOverStreams<ProcessOptions>, HandsOverStreams<platform::testing::ProcessTestOptions>},
      {"newSession", StartsASession<ProcessOptions>, StartsASession<platform::testing::ProcessTestOptions>},
      {"askedBy", RunsAsPkexecLeavesIt<ProcessOptions>, RunsAsPkexecLeavesIt<platform::testing::ProcessTestOptions>},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.program) << c.option << " is an option of the program's runs";
    EXPECT_TRUE(c.seam) << c.option << " is no option of the test seam";
  }
}

// A whole-tree run tells the child's id in our PID namespace, whichever
// namespace the child has ids in: the process of that id is the shell, and
// the id the shell prints once told to go on is the last its status lists.
TEST(RunProcess, AWholeTreeRunTellsTheChildsIdInOurs) {
  std::printf("whole trees held by: %s\n", TreeHoldName(WholeTreeHold()));
  platform::testing::TempDir dir;
  pid_t told = 0;
  std::string ownId, name;
  auto run = platform::testing::RunProcessForTests(
      context::Context::Background(), "/bin/sh", {"-c", "while [ ! -e go ]; do sleep 0.01; done; echo $$"},
      {.workingDir = dir.path(), .wholeTree = true}, {.onStartedProcess = [&](pid_t pid) {
        told = pid;
        if (const auto process = testsupport::Process(pid)) name = process->name;
        if (const auto ids = testsupport::NamespaceIds(pid); !ids.empty()) ownId = std::to_string(ids.back());
        dir.Write("go", "");
      }});
  ASSERT_TRUE(run) << run.error().Message();
  EXPECT_EQ(run->exitCode, 0);
  ASSERT_GT(told, 0);
  EXPECT_EQ(name, "sh");
  EXPECT_EQ(ownId + "\n", run->output);
}

TEST(RunProcess, ADetachedProgramRunsOnInASessionOfItsOwn) {
  platform::testing::TempDir dir;
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  auto run = RunProcess(ctx, "/bin/sh", {"-c", "echo $$ $(readlink /proc/self/ns/pid) > pid.tmp; mv pid.tmp pid; exec sleep 60"},
                        {.workingDir = dir.path(), .detached = true});
  ASSERT_TRUE(run) << run.error().Message();
  cancel();
  std::string pid = AwaitFile(dir, "pid");
  ASSERT_FALSE(pid.empty());
  const pid_t program = std::stoi(pid);
  EXPECT_TRUE(Alive(program));
  auto sessionOf = [](pid_t pid) {
    const auto process = testsupport::Process(pid);
    return process ? process->session : 0;
  };
  EXPECT_NE(sessionOf(program), sessionOf(::getpid()));
  // It leads its session and its group, so a signal to the group named by
  // its id reaches it.
  EXPECT_EQ(sessionOf(program), program);
  EXPECT_EQ(::getpgid(program), program);
  for (int fd : {0, 1, 2}) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(program) + "/fd/" + std::to_string(fd), ec);
    EXPECT_EQ(target, "/dev/null") << fd << ": " << ec.message();
  }
  if (::kill(-program, SIGKILL) != 0) ::kill(program, SIGKILL);
  EXPECT_TRUE(GoneWithin(program, std::chrono::seconds(20)));
  auto missing = RunProcess(context::Context::Background(), dir / "missing", {}, {.detached = true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(WindowsErrorCodeOf(missing.error()), 2);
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
