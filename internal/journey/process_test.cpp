// Install runs in a program of their own (onboarding_run) over the real
// state file and change lock: killed with SIGKILL in each stage, and run
// beside a second program on the same file.
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "journey/bridge.h"
#include "journey/service.h"
#include "journey/testing/fakes.h"
#include "platform/testing/tempdir.h"
#include "testsupport/child.h"

namespace journey {
namespace {

using testing::kAbsent;
using testing::kHealthy;
using testing::kStarting;
using testing::kUnknown;
using testing::ScriptedInstaller;
using testing::ScriptedProbe;

// An onboarding_run child that stops at stop, its output read line by line.
testsupport::Child StartRun(const std::filesystem::path& folder, const std::string& stop) {
  return testsupport::Child({QV_ONBOARDING_RUN_PATH, folder.string(), stop});
}

// The rest of a run's output, its stage and reason lines, once it has ended
// of itself.
std::vector<std::string> Finish(testsupport::Child& run) {
  std::vector<std::string> lines;
  while (auto line = run.ReadLine()) lines.push_back(*line);
  EXPECT_EQ(testsupport::ExitCode(run.Wait()), 0);
  return lines;
}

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
      auto run = StartRun(dir_.path(), c.stop);
      ASSERT_EQ(run.ReadLine(), std::string("at ") + c.stop);
      EXPECT_TRUE(WIFSIGNALED(run.Stop(SIGKILL)));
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
  auto other = StartRun(dir_.path(), "installing");
  ASSERT_EQ(other.ReadLine(), "at installing");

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
  EXPECT_EQ(Finish(other), (std::vector<std::string>{"installed", ""}));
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
  auto other = StartRun(dir_.path(), "installing");
  ASSERT_EQ(other.ReadLine(), "at installing");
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
  EXPECT_EQ(Finish(other), (std::vector<std::string>{"installed", ""}));
  probe_->Set({kHealthy});
  Snapshot after = window.Refresh();
  EXPECT_EQ(after.Stage, "installed") << after.Reason;
  EXPECT_EQ(after.Reason, "");
  EXPECT_TRUE(after.OpenEnabled);
}

}  // namespace
}  // namespace journey
