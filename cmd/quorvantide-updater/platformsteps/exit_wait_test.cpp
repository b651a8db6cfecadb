// The exit wait: its command line and its limits on fakes (time moves
// only with the fake sleeper), and the real PowerShell stand-in answering
// from real processes.
#include "platformsteps/exit_wait.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <deque>

#include "context/testing/fakes.h"
#include "platform/testing/tempdir.h"

namespace platformsteps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Scripted exit codes and a record of what was run; calls[i] and programs[i] belong to the same
// check. codes must hold at least one entry, because the fake reads its front each time.
struct Answers {
  std::deque<errors::Result<int>> codes;  // the last one repeats
  std::vector<std::vector<std::string>> calls;
  std::vector<fs::path> programs;
};

// The fake checks take no time, so the row that never ends needs 30 s / 250 ms = 120 pauses to
// reach the deadline. Whether the pause or the following check notices it, the error is the same.
TEST(ExitWait, AsksUntilNoProcessIsLeftWithinThirtySeconds) {
  const struct {
    const char* name;
    std::vector<int> codes;  // -2: the program did not start
    const char* error;       // empty: success
    std::vector<context::Duration> sleeps;
  } cases[] = {
      {"gone at once", {0}, "", {}},
      {"gone at the third check", {1, 1, 0}, "", {250ms, 250ms}},
      {"never gone", {1}, "quorvantide-updater: Quorvantide is still running", std::vector<context::Duration>(120, 250ms)},
      {"another exit code", {1, 2}, "quorvantide-updater: cannot inspect running Quorvantide processes", {250ms}},
      {"PowerShell did not start", {-2}, "quorvantide-updater: cannot inspect running Quorvantide processes", {}},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<context::testing::FakeClock>();
    auto sleeper = std::make_shared<context::testing::FakeSleeper>(clock);
    Answers answers;
    for (int code : c.codes) {
      // -2 becomes a failed result, not an exit code, to reach the branch for a launch that gave
      // no code at all.
      answers.codes.push_back(code == -2 ? errors::Result<int>(errors::New("fork failed")) : errors::Result<int>(code));
    }
    ExitWaitSteps steps{
        .systemFolder = [] { return errors::Result<fs::path>(fs::path("/win/System32")); },
        .run = [&](const context::Context&, const fs::path& program,
                   const std::vector<std::string>& args) -> errors::Result<int> {
          answers.programs.push_back(program);
          answers.calls.push_back(args);
          auto code = answers.codes.front();
          // Keeps the last code in place: {1, 1, 0} shrinks to {0}, while {1} is never popped and
          // answers any number of checks.
          if (answers.codes.size() > 1) answers.codes.pop_front();
          return code;
        },
        .sleeper = sleeper,
    };
    // The context and the sleeper share one clock; otherwise the recorded pauses would not bring
    // the deadline nearer.
    auto waited = WaitForQuorvantideExit(context::Context::WithClock(clock), steps);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(waited) << c.name << ": " << waited.error().Message();
    } else {
      ASSERT_FALSE(waited) << c.name;
      EXPECT_EQ(waited.error().Message(), c.error) << c.name;
    }
    // Also shows that no pause follows a final answer: {1, 2} sleeps once, between its two checks.
    EXPECT_EQ(sleeper->sleeps(), c.sleeps) << c.name;
    for (std::size_t i = 0; i < answers.calls.size(); ++i) {
      EXPECT_EQ(answers.programs[i], "/win/System32/WindowsPowerShell/v1.0/powershell.exe") << c.name;
      EXPECT_EQ(answers.calls[i],
                (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
                                          "if (Get-Process -Name Quorvantide -ErrorAction SilentlyContinue) { exit 1 }"}))
          << c.name;
    }
  }
}

TEST(ExitWait, NoSystemFolderRunsNothing) {
  // A failed lookup and a successful one with an empty path must end alike. Joined to an empty
  // path, the program's name would be relative and depend on the working directory.
  for (auto folder : {errors::Result<fs::path>(errors::New("no folder")), errors::Result<fs::path>(fs::path())}) {
    bool ran = false;
    ExitWaitSteps steps{
        .systemFolder = [&] { return folder; },
        .run = [&](const context::Context&, const fs::path&, const std::vector<std::string>&) -> errors::Result<int> {
          ran = true;
          return 0;
        },
        .sleeper = context::RealSleeper(),
    };
    auto waited = WaitForQuorvantideExit(context::Context::Background(), steps);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().Message(), "quorvantide-updater: Windows system path is unavailable");
    EXPECT_FALSE(ran);
  }
}

// The real steps against the build's PowerShell stand-in, on a machine
// under a temporary root where the installed program runs.
class RealExitWait : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUORVANTIDE_MACHINE_ROOT", dir_.path().c_str(), 1);
    program_ = dir_ / "opt/Ostrevale/Quorvantide/Quorvantide.exe";
    fs::create_directories(program_.parent_path());
    // A real executable under the program's name and install path; it only has to stay alive until
    // it is killed.
    fs::copy_file("/bin/sleep", program_);
    ::chmod(program_.c_str(), 0755);
  }
  void TearDown() override {
    // Without this check, a pid_ of -1 would make kill signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unsetenv("QUORVANTIDE_MACHINE_ROOT");
  }
  // Replaces only the folder lookup. The launch stays real, and so does the sleeper unless the
  // test sets its own.
  ExitWaitSteps Steps(fs::path system) {
    auto steps = LinuxExitWaitSteps();
    steps.systemFolder = [system] { return errors::Result<fs::path>(system); };
    return steps;
  }
  platform::testing::TempDir dir_;
  fs::path program_;
  // Above 0 only while a child still has to be killed and reaped.
  pid_t pid_ = -1;
};

TEST_F(RealExitWait, EndsAtTheFirstCheckAfterTheProgramExited) {
  // posix_spawn returns once the program runs.
  const char* argv[] = {program_.c_str(), "1000", nullptr};
  // The argument of 1000 seconds far outlasts the test, so the child ends by the kill below and
  // not by itself.
  ASSERT_EQ(::posix_spawn(&pid_, program_.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  auto clock = std::make_shared<context::testing::FakeClock>();
  auto sleeper = std::make_shared<context::testing::FakeSleeper>(clock);
  // The program exits during the first pause, after a check saw it.
  sleeper->OnSleep([&] {
    // The hook may run at more than one pause; only the first has a child to end.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The child is already reaped and its number may be reused, so TearDown must not signal it
    // again.
    pid_ = -1;
  });
  auto steps = Steps(QV_SYSTEM_DIR);
  steps.sleeper = sleeper;
  auto waited = WaitForQuorvantideExit(context::Context::WithClock(clock), steps);
  EXPECT_TRUE(waited) << waited.error().Message();
  // Exactly one pause proves both answers: none would mean the first check missed the running
  // process, two that the second still saw it.
  EXPECT_EQ(sleeper->sleeps(), (std::vector<context::Duration>{250ms}));
}

TEST_F(RealExitWait, PowerShellMissingFromTheSystemFolder) {
  // This folder is never created. The wait ends at the first check, so the real sleeper costs no
  // time.
  auto waited = WaitForQuorvantideExit(context::Context::Background(), Steps(dir_ / "empty-system"));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "quorvantide-updater: cannot inspect running Quorvantide processes");
}

}  // namespace
}  // namespace platformsteps
