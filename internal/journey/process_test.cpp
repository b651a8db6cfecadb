// Install runs in a program of their own (onboarding_run) over the real
// state file and change lock: killed with SIGKILL in each stage, and run
// beside a second program on the same file.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "journey/bridge.h"
#include "journey/service.h"
#include "journey/testing/fakes.h"
#include "platform/testing/tempdir.h"

extern char** environ;

namespace journey {
namespace {

using testing::kAbsent;
using testing::kHealthy;
using testing::kStarting;
using testing::kUnknown;
using testing::ScriptedInstaller;
using testing::ScriptedProbe;

// One onboarding_run child with its standard output on a pipe.
class RunProcess {
 public:
  RunProcess(const std::filesystem::path& folder, const std::string& stop) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, fds[1], 1);
    std::string dir = folder.string(), where = stop;
    char* argv[] = {const_cast<char*>(QV_ONBOARDING_RUN_PATH), dir.data(), where.data(), nullptr};
    if (::posix_spawn(&pid_, QV_ONBOARDING_RUN_PATH, &files, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~RunProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Reads output until it holds want (or the child ends, or 20 s pass).
  bool WaitFor(const std::string& want) {
    for (int i = 0; i < 200 && output_.find(want) == std::string::npos; ++i) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return output_.find(want) != std::string::npos;
  }
  void Kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  // Waits for a normal end; its output.
  std::string Wait() {
    WaitFor("\n\n");  // stage, then reason (empty on success) or end of output
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    char buf[256];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof buf)) > 0) output_.append(buf, static_cast<std::size_t>(n));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return output_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

class ProcessTest : public ::testing::Test {
 protected:
  void Truth(const std::string& word) { dir_.Write("truth", word); }
  std::filesystem::path State() const { return dir_ / "onboarding.json"; }
  Service Flow(std::vector<errors::Result<journey::Truth>> truths) {
    probe_ = std::make_shared<ScriptedProbe>(std::move(truths));
    return Service(ServiceDeps{std::make_shared<Store>(State()), probe_, installer_, nullptr, nullptr,
                               zevkomutation::Coordinator(dir_ / "onboarding.lock")});
  }

  platform::testing::TempDir dir_;
  std::shared_ptr<ScriptedProbe> probe_;
  std::shared_ptr<ScriptedInstaller> installer_ = std::make_shared<ScriptedInstaller>();
};

// A run killed in each stage: the next start reads the file, reconciles it
// with the truth, offers a way on (never a running install), and a retried
// run completes.
TEST_F(ProcessTest, KilledInEachStage) {
  struct Case {
    const char* stop;
    std::string fileStage;  // what the killed run left; empty: no file
    journey::Truth truthAfter;
    std::string refreshedStage, refreshedFailure;
  };
  const std::vector<Case> cases = {
      {"probe", "", kAbsent, "none", ""},
      {"installing", "installing", kUnknown, "installing", ""},
      {"installing", "installing", kAbsent, "none", "install"},
      {"installing", "installing", kStarting, "failed", "install"},
      {"confirming", "confirming", kStarting, "confirming", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stop) + ", then " + (c.truthAfter.PackageKnown ? "known" : "unknown"));
    std::filesystem::remove(State());
    std::filesystem::remove(dir_ / "go");
    Truth("absent");
    {
      RunProcess run(dir_.path(), c.stop);
      ASSERT_TRUE(run.WaitFor(std::string("at ") + c.stop));
      run.Kill();
    }
    auto left = Store(State()).Load();
    ASSERT_TRUE(left) << "the file is the old or the new record: " << left.error().Message();
    EXPECT_EQ(left->Stage, c.fileStage.empty() ? "none" : c.fileStage);
    EXPECT_EQ(std::filesystem::exists(State()), !c.fileStage.empty());

    Service next = Flow({c.truthAfter});
    Snapshot refreshed = next.Refresh(context::Context::Background());
    EXPECT_EQ(refreshed.Stage, c.refreshedStage);
    EXPECT_EQ(refreshed.Failure, c.refreshedFailure);
    EXPECT_FALSE(refreshed.Busy) << "nothing runs after the kill";

    installer_ = std::make_shared<ScriptedInstaller>();
    Service retry = Flow({c.truthAfter, kHealthy});
    Snapshot done = retry.RunInstallation(context::Context::Background(), nullptr);
    EXPECT_EQ(done.Stage, "installed") << done.Reason << ": the kernel released the dead run's change lock";
    EXPECT_EQ(Store(State()).Load()->Stage, "installed");
  }
}

// Two programs on one state file: guidance's fields written while the
// other's run works survive it, and a run of ours while it holds the change
// lock gets the busy answer and changes nothing.
TEST_F(ProcessTest, TwoProgramsOnOneFile) {
  Truth("absent");
  RunProcess other(dir_.path(), "installing");
  ASSERT_TRUE(other.WaitFor("at installing"));

  Store guidance(State());
  auto dismissed = guidance.Update([](journey::State& s) -> errors::Result<void> {
    s.GuidanceDismissed = true;
    s.EditorOpenedAt = "2026-01-02T03:04:05Z";
    return errors::Ok();
  });
  ASSERT_TRUE(dismissed) << dismissed.error->Message();
  const journey::State before = *Store(State()).Load();
  EXPECT_EQ(before.Stage, "installing");

  Service ours = Flow({kAbsent, kHealthy});
  Snapshot busy = ours.RunInstallation(context::Context::Background(), nullptr);
  EXPECT_EQ(busy.Stage, "failed");
  EXPECT_EQ(busy.Failure, "unavailable");
  EXPECT_EQ(busy.Reason, kReasonLockRefused);
  EXPECT_TRUE(busy.RetrySafe);
  EXPECT_EQ(installer_->calls(), 0);
  EXPECT_EQ(*Store(State()).Load(), before) << "the busy run touched nothing";

  Truth("healthy");
  dir_.Write("go", "");
  EXPECT_EQ(other.Wait(), "at installing\ninstalled\n\n");
  const journey::State after = *Store(State()).Load();
  EXPECT_EQ(after.Stage, "installed");
  EXPECT_TRUE(after.GuidanceDismissed) << "the other program's run kept guidance's fields";
  EXPECT_EQ(after.EditorOpenedAt, "2026-01-02T03:04:05Z");
}

// A second program of the same user while the other's install runs: its
// start (a refresh) and everything after it leave the other's "installing"
// record alone and say that another action runs; once the other's run has
// ended, the record is the other's result.
TEST_F(ProcessTest, AnotherProgramsRunningInstallIsNotCutOff) {
  Truth("absent");
  RunProcess other(dir_.path(), "installing");
  ASSERT_TRUE(other.WaitFor("at installing"));
  const std::string before = dir_.Read("onboarding.json");
  ASSERT_EQ(Store(State()).Load()->Stage, "installing");

  // The package is not there yet: judged alone, the record would be a run
  // cut off before it installed anything.
  probe_ = std::make_shared<ScriptedProbe>(std::vector<errors::Result<journey::Truth>>{kAbsent});
  auto ours = std::make_shared<Service>(ServiceDeps{std::make_shared<Store>(State()), probe_, installer_, nullptr,
                                                    nullptr, zevkomutation::Coordinator(dir_ / "onboarding.lock")});
  Bridge window(ours, nullptr);
  for (Snapshot s : {window.Refresh(), window.Open(), window.Reset()}) {
    EXPECT_EQ(s.Stage, "failed");
    EXPECT_EQ(s.Failure, "");
    EXPECT_EQ(s.Reason, kReasonLockRefused);
    EXPECT_FALSE(s.OpenEnabled);
    EXPECT_EQ(dir_.Read("onboarding.json"), before) << "the other's record is left as it is";
  }
  EXPECT_GE(probe_->calls(), 1u) << "the refresh still looked at Zevko";

  window.StartInstallation();
  for (int i = 0; i < 2000 && window.Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(window.Running());
  Snapshot refused = window.State();
  EXPECT_EQ(refused.Reason, kReasonLockRefused);
  EXPECT_EQ(installer_->calls(), 0);
  EXPECT_EQ(window.Refresh().Reason, kReasonLockRefused);
  EXPECT_EQ(dir_.Read("onboarding.json"), before);

  Truth("healthy");
  dir_.Write("go", "");
  EXPECT_EQ(other.Wait(), "at installing\ninstalled\n\n");
  probe_->Set({kHealthy});
  Snapshot after = window.Refresh();
  EXPECT_EQ(after.Stage, "installed") << after.Reason;
  EXPECT_EQ(after.Reason, "");
  EXPECT_TRUE(after.OpenEnabled);
}

}  // namespace
}  // namespace journey
