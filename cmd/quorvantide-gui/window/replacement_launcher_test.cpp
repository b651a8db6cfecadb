// The hand-over launchers: the lease table on fakes, and the real start
// through a pkexec stand-in that behaves as pkexec does (its status for a
// prompt that ends, descriptor 3 closed when it runs the program).
#include "replacement_launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "platform/detachedstart.h"
#include "platform/syserror.h"
#include "platform/testing/tempdir.h"
#include "webshell/shell.h"
#include "zevkomutation/busy.h"

namespace quorvantide {
namespace {

namespace fs = std::filesystem;

// 32 lowercase hexadecimal digits, the form Begin accepts.
constexpr const char* kID = "0123456789abcdef0123456789abcdef";

// A fake platform that notes what the launcher asks of it and answers with the results set in its
// fields. The functions it hands out point back to it, so it must outlive each launcher built on
// them.
struct Recorder {
  std::vector<std::string> started;
  errors::Result<void> start = errors::Ok();
  errors::Result<std::string> executable = std::string("/opt/Ostrevale/Quorvantide/Quorvantide.exe");
  int destroyed = 0;

  ReplacementPlatform Platform() {
    return ReplacementPlatform{
        .executable = [this] { return executable; },
        .startElevated = [this](const std::string& program, const std::string& argument) -> errors::Result<void> {
          // Noted before the result is given, so a declined start shows up in the list too.
          started.push_back(program + " " + argument);
          return start;
        },
        .destroyApplication = [this]() -> errors::Result<void> {
          ++destroyed;
          // Answers as if no window ran, which ExitHost accepts without logging an error.
          return webshell::ErrNoApplication;
        },
    };
  }
};

// Whether the change lock is free now, asked as another process would.
bool LockFree(const fs::path& lock) {
  // A coordinator of its own on the same path, so the answer comes from the lock and not from the
  // launcher's state.
  zevkomutation::Coordinator other(lock);
  auto lease = other.Acquire();
  if (!lease) return false;
  (void)lease->Release();
  return true;
}

// Each row is a Begin that must fail. The rows differ in how far it gets: no inner launcher stops
// it before the lock, a held lock stops it before the inner launcher, and the others fail inside
// the inner launcher with the lease already taken. Whatever the point, the launcher must leave no
// lease of its own.
TEST(ReplacementLauncher, TheLeaseTable) {
  struct Case {
    const char* name;
    std::string id;
    // False passes a null inner launcher.
    bool inner;
    bool heldElsewhere;
    errors::Result<std::string> executable;
    errors::Result<void> start;
    std::string error;  // the error's text
    bool busy;
    // The elevated starts expected; empty where Begin fails before it reaches the prompt.
    std::vector<std::string> started;
  };
  const errors::Error noExe = errors::New("platform: /proc/self/exe unreadable");
  const errors::Error declined = platform::MakeWindowsError(1223, "The operation was canceled by the user.");
  const Case cases[] = {
      {"capital hexadecimal letters", "0123456789ABCDEF0123456789ABCDEF", true, false,
       std::string("/opt/Ostrevale/Quorvantide/Quorvantide.exe"), errors::Ok(),
       "quorvantide: invalid update transaction identity", false, {}},
      {"no inner launcher", kID, false, false, std::string("/x/Quorvantide.exe"), errors::Ok(),
       "quorvantide: application replacement is unavailable", false, {}},
      {"another change holds the lock", kID, true, true, std::string("/x/Quorvantide.exe"), errors::Ok(),
       "zevko mutation is already running", true, {}},
      {"executable unknown", kID, true, false, noExe, errors::Ok(), "platform: /proc/self/exe unreadable", false, {}},
      {"prompt declined", kID, true, false, std::string("/opt/Ostrevale/Quorvantide/Quorvantide.exe"), declined,
       "The operation was canceled by the user.", false,
       {"/opt/Ostrevale/Quorvantide/quorvantide-updater.exe 0123456789abcdef0123456789abcdef"}},
  };
  for (const auto& c : cases) {
    // A new directory for each row, so a lease left behind by one cannot fail the next.
    platform::testing::TempDir dir;
    const fs::path lock = dir / "onboarding.lock";
    Recorder rec;
    rec.executable = c.executable;
    rec.start = c.start;
    zevkomutation::Coordinator mutations(lock);
    std::optional<zevkomutation::Lease> other;
    zevkomutation::Coordinator elsewhere(lock);
    // Taken before Begin, through a separate coordinator, to play the other change.
    if (c.heldElsewhere) other = *elsewhere.Acquire();
    coordinatedReplacementLauncher launcher(
        c.inner ? std::make_shared<quorvantideReplacementLauncher>(rec.Platform()) : nullptr, mutations);
    auto begun = launcher.Begin(c.id);
    ASSERT_FALSE(begun) << c.name;
    EXPECT_EQ(begun.error().Message(), c.error) << c.name;
    EXPECT_EQ(errors::Is(begun.error(), zevkomutation::ErrBusy), c.busy) << c.name;
    if (c.error == "The operation was canceled by the user.") {
      EXPECT_TRUE(platform::HasWindowsErrorCode(begun.error(), 1223)) << c.name;
    }
    EXPECT_EQ(rec.started, c.started) << c.name;
    // The order matters: first the other lease must have survived the refused Begin, then it is
    // released, so that the last check can see only a lease the launcher left.
    if (other) {
      EXPECT_FALSE(LockFree(lock)) << c.name << ": the other change keeps its lease";
      (void)other->Release();
    }
    EXPECT_TRUE(LockFree(lock)) << c.name << ": no lease left behind";
  }
}

TEST(ReplacementLauncher, HoldsTheLockFromBeginToTheEndOfExitHost) {
  platform::testing::TempDir dir;
  const fs::path lock = dir / "onboarding.lock";
  Recorder rec;
  coordinatedReplacementLauncher launcher(std::make_shared<quorvantideReplacementLauncher>(rec.Platform()),
                                          zevkomutation::Coordinator(lock));
  ASSERT_TRUE(launcher.Begin(kID));
  EXPECT_FALSE(LockFree(lock));
  // Refused because of the lease the launcher itself keeps, before it tries the lock again.
  auto second = launcher.Begin(kID);
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), zevkomutation::ErrBusy));
  EXPECT_EQ(rec.started.size(), 1u) << "the second Begin starts nothing";
  // No window application: the lease goes, the program keeps running, and
  // a later Begin may start the updater again.
  launcher.ExitHost();
  EXPECT_EQ(rec.destroyed, 1);
  EXPECT_TRUE(LockFree(lock));
  ASSERT_TRUE(launcher.Begin(kID));
  EXPECT_EQ(rec.started.size(), 2u);
  launcher.ExitHost();
}

// Uses the default platform, so ExitHost goes through the real webshell call to a registered fake
// application. The recorded steps show that the destruction ran inside the function passed to the
// main thread, not beside it.
TEST(ReplacementLauncher, ExitHostDestroysTheRunningApplication) {
  std::vector<std::string> steps;
  webshell::RunningApplication app{
      .browser = {},
      .invoke_on_main = [&](std::function<void()> fn) -> errors::Result<void> {
        steps.push_back("main thread");
        fn();
        return errors::Ok();
      },
      .destroy = [&] { steps.push_back("destroyed"); }};
  webshell::SetRunningApplication(&app);
  quorvantideReplacementLauncher().ExitHost();
  // The registered application is a local of this test, so the pointer is cleared before it goes
  // out of scope.
  webshell::SetRunningApplication(nullptr);
  EXPECT_EQ(steps, (std::vector<std::string>{"main thread", "destroyed"}));
}

// The Linux start: the stand-in prompt of the test machine, handed to the
// platform as the test machine's build hands it, and an updater beside the
// started executable that records its arguments.
class RealPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0755);
    report_ = dir_ / "report";
    // A named pipe lets the test wait for the updater without polling: opening it to read blocks
    // until the script opens it to write. Begin itself returns without waiting for the updater.
    ASSERT_EQ(::mkfifo(report_.c_str(), 0600), 0);
    // The script reports its argument count, its first argument and its session, which is field 6
    // of the process's stat line.
    std::ofstream(dir_ / "quorvantide-updater.exe")
        << "#!/bin/sh\necho \"$# $1 $(cut -d' ' -f6 /proc/$$/stat)\" > " << report_.string() << "\n";
    fs::permissions(dir_ / "quorvantide-updater.exe", fs::perms(0755));
  }
  // Runs after a failed assertion too, so the variable set by the last test does not reach other
  // tests.
  void TearDown() override { ::unsetenv("QUORVANTIDE_PKEXEC"); }

  void Prompt(const std::string& body) {
    std::ofstream(dir_ / "pkexec") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(dir_ / "pkexec", fs::perms(0755));
  }
  quorvantideReplacementLauncher Launcher() { return Launcher(LinuxReplacementPlatform(dir_ / "pkexec")); }
  quorvantideReplacementLauncher Launcher(ReplacementPlatform platform) {
    std::string exe = (dir_ / "Quorvantide.exe").string();
    // Replaces the lookup of the real executable, so the updater is sought in the temporary
    // directory. The file Quorvantide.exe need not exist, since only its parent directory is used.
    platform.executable = [exe]() -> errors::Result<std::string> { return exe; };
    return quorvantideReplacementLauncher(platform);
  }

  platform::testing::TempDir dir_;
  fs::path report_;
};

TEST_F(RealPrompt, AcceptedTheUpdaterRunsWithTheIdentifierInASessionOfItsOwn) {
  Prompt("exec \"$@\" 3>&-");
  ASSERT_TRUE(Launcher().Begin(kID));
  std::ifstream in(report_);
  int count = 0;
  std::string id;
  pid_t session = 0;
  in >> count >> id >> session;
  EXPECT_EQ(count, 1);
  EXPECT_EQ(id, kID);
  // The updater is a descendant of this process and would share its session if the start had not
  // given it another.
  EXPECT_NE(session, ::getsid(0));
}

TEST_F(RealPrompt, DismissedIsErrorCancelledOtherEndsAreStartFailures) {
  struct Case {
    const char* prompt;
    bool cancelled;
  } cases[] = {{"exit 126", true}, {"exit 127", false}};
  for (const auto& c : cases) {
    Prompt(c.prompt);
    auto begun = Launcher().Begin(kID);
    ASSERT_FALSE(begun) << c.prompt;
    EXPECT_EQ(platform::HasWindowsErrorCode(begun.error(), 1223), c.cancelled) << c.prompt;
    // Exactly one form of error is expected: status 126 is replaced by the cancellation code and
    // loses the prompt's own error, while 127 keeps that error and carries no such code.
    EXPECT_NE(errors::As<platform::PromptEnded>(begun.error()) != nullptr, c.cancelled) << c.prompt;
  }
}

// The program's own platform asks pkexec whatever the environment names:
// a prompt named there is never run (without pkexec on the machine the
// start fails).
TEST_F(RealPrompt, TheProgramsPlatformRunsNoPromptTheEnvironmentNames) {
  // This updater does not write to the pipe. Nobody reads it in this test, so the usual script
  // would block on opening it if a real prompt let it run.
  std::ofstream(dir_ / "quorvantide-updater.exe", std::ios::trunc) << "#!/bin/sh\nexit 0\n";
  const fs::path asked = dir_ / "asked";
  // Leaves a marker file if it is ever run, then behaves like an accepted prompt.
  Prompt("touch '" + asked.string() + "'\nexec \"$@\" 3>&-");
  ::setenv("QUORVANTIDE_PKEXEC", (dir_ / "pkexec").c_str(), 1);
  auto begun = Launcher(LinuxReplacementPlatform()).Begin(kID);
  EXPECT_FALSE(fs::exists(asked));
  // With a real pkexec installed the outcome depends on the machine, so only the marker is checked
  // there. Without one the start must fail, and not as a cancellation.
  if (!fs::exists("/usr/bin/pkexec")) {
    ASSERT_FALSE(begun);
    EXPECT_FALSE(platform::HasWindowsErrorCode(begun.error(), 1223));
  }
}

}  // namespace
}  // namespace quorvantide
