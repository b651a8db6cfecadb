// The bridge over the real flow, store and change lock, with an installer
// and a probe that a test can hold: calls answer while a run is blocked,
// overtaken refreshes are dropped, and a failed run's Retry offer survives
// the refreshes after it.
#include "journey/bridge.h"

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "journey/testing/fakes.h"
#include "platform/testing/tempdir.h"

namespace journey {
namespace {

using testing::kAbsent;
using testing::kHealthy;
using testing::kStarting;
using testing::ScriptedInstaller;
using testing::ScriptedProbe;

// Counts the call before answering, so a test can tell an open that failed from one that was not
// tried.
class FakeOpener final : public EditorOpener {
 public:
  explicit FakeOpener(errors::Result<void> answer) : answer_(std::move(answer)) {}
  errors::Result<void> Open(const context::Context&) override {
    ++opened;
    return answer_;
  }
  std::atomic<int> opened{0};

 private:
  errors::Result<void> answer_;
};

class BridgeTest : public ::testing::Test {
 protected:
  // Builds a new probe, store, service and bridge, but on the same folder and with the same
  // installer. A second call in one test therefore starts from whatever state file the first one
  // left.
  void Make(std::vector<errors::Result<Truth>> truths, std::shared_ptr<EditorOpener> opener = nullptr) {
    probe = std::make_shared<ScriptedProbe>(std::move(truths));
    installer->reports = {{"release_download", "running", "", false}, {"package_verification", "running", "", false}};
    service = std::make_shared<Service>(ServiceDeps{std::make_shared<Store>(dir / "onboarding.json"), probe, installer,
                                                    nullptr, nullptr, zevkomutation::Coordinator(dir / "onboarding.lock")});
    bridge = std::make_unique<Bridge>(service, std::move(opener));
  }
  Snapshot WaitIdle() {
    // Waits at least 5 ms up to 2000 times, about ten seconds, so a run that does not end fails
    // the test instead of hanging it.
    for (int i = 0; i < 2000 && bridge->Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(bridge->Running());
    return bridge->State();
  }
  // A file that does not exist reads as an empty string, so comparing two results also notices a
  // file that appeared or vanished.
  std::string FileBytes() const {
    std::ifstream in(dir / "onboarding.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Declared first and so destroyed last, after the service and the bridge that use the folder.
  platform::testing::TempDir dir;
  std::shared_ptr<ScriptedProbe> probe;
  std::shared_ptr<ScriptedInstaller> installer = std::make_shared<ScriptedInstaller>();
  std::shared_ptr<Service> service;
  std::unique_ptr<Bridge> bridge;
};

TEST_F(BridgeTest, CallsAnswerAtOnceWhileARunIsBlocked) {
  // Absent before the install and healthy after it, which takes the released run to "installed".
  Make({kAbsent, kHealthy});
  installer->Hold();
  Snapshot start = bridge->StartInstallation();
  EXPECT_EQ(start, (Snapshot{.Stage = "none", .Busy = true, .OperationStatus = "running"}));
  ASSERT_TRUE(installer->WaitInside());
  // Taken only once the run is held inside the installer. Before that the run itself still probes
  // and writes its record, and the comparisons below would have no fixed starting point.
  const std::size_t probes = probe->calls();
  const std::string file = FileBytes();

  // Every operation, from several tasks at once, answers with the run's
  // latest report while the install is held.
  std::vector<std::future<Snapshot>> answers;
  for (int i = 0; i < 4; ++i) {
    answers.push_back(std::async(std::launch::async, [&] { return bridge->StartInstallation(); }));
    answers.push_back(std::async(std::launch::async, [&] { return bridge->RetryInstallation(); }));
    answers.push_back(std::async(std::launch::async, [&] { return bridge->State(); }));
    answers.push_back(std::async(std::launch::async, [&] { return bridge->Refresh(); }));
    answers.push_back(std::async(std::launch::async, [&] { return bridge->Reset(); }));
    answers.push_back(std::async(std::launch::async, [&] { return bridge->Open(); }));
  }
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a call waited for the run";
    Snapshot s = a.get();
    EXPECT_EQ(s.Stage, "installing");
    // The second of the two reports set in Make. StartInstallation also answers with it, not with
    // a fresh start snapshot, because a run is going on.
    EXPECT_EQ(s.OperationPhase, "package_verification");
    EXPECT_EQ(s.OperationStatus, "running");
    EXPECT_TRUE(s.Busy);
  }
  EXPECT_EQ(probe->calls(), probes) << "nothing probed Zevko during the run";
  EXPECT_EQ(FileBytes(), file) << "nothing touched the state file during the run";
  EXPECT_EQ(installer->calls(), 1) << "no second run started";

  installer->Release();
  Snapshot final = WaitIdle();
  EXPECT_EQ(final.Stage, "installed");
  EXPECT_EQ(final.OperationPhase, "readiness");
  EXPECT_EQ(final.OperationStatus, "completed");
  EXPECT_FALSE(final.Busy);
}

// A refresh probing when a run starts: its result is dropped and the run's
// snapshot stands.
TEST_F(BridgeTest, RefreshOvertakenByARunIsDropped) {
  Make({kAbsent});
  std::promise<void> probing, goOn;
  std::shared_future<void> go = goOn.get_future().share();
  std::atomic<bool> first{true};
  probe->hook = [&] {
    // Only the refresh's probe is held. The run's own probes must pass, and a second set_value on
    // the same promise would throw.
    if (first.exchange(false)) {
      probing.set_value();
      go.wait();
    }
  };
  auto refresh = std::async(std::launch::async, [&] { return bridge->Refresh(); });
  // From here the refresh has passed its check for a running install and noted the generation.
  // Starting the run only now is what makes the refresh overtaken.
  probing.get_future().wait();
  // Keeps the run busy until the refresh has returned; a finished run would leave a snapshot that
  // is not busy and the checks below would fail.
  installer->Hold();
  probe->Set({kAbsent, kStarting});
  Snapshot start = bridge->StartInstallation();
  EXPECT_TRUE(start.Busy);
  goOn.set_value();
  Snapshot refreshed = refresh.get();
  EXPECT_TRUE(refreshed.Busy) << "the refresh returned the run's snapshot, not its own";
  EXPECT_EQ(refreshed.OperationStatus, "running");
  ASSERT_TRUE(installer->WaitInside());
  EXPECT_EQ(bridge->State().Stage, "installing");
  installer->Release();
  // The last scripted answer is kStarting, not healthy, so the run ends unconfirmed.
  EXPECT_EQ(WaitIdle().Stage, "confirming");
}

// The page refreshes as soon as a run ends; the failed run's phase and
// Retry offer stay until the next run or a reset, and go once Zevko is
// installed.
TEST_F(BridgeTest, FailedRunProgressSurvivesRefreshes) {
  Make({kAbsent});
  installer->result = std::unexpected(errors::New("bad signature"));
  installer->reports = {{"package_verification", "failed", "", false}};
  bridge->StartInstallation();
  Snapshot failed = WaitIdle();
  ASSERT_EQ(failed.Stage, "failed");
  ASSERT_TRUE(failed.RetrySafe);
  ASSERT_EQ(failed.FailedPhase, "package_verification");

  // The stage and failure come from the flow, while the phase, status and Retry offer are laid
  // over by the bridge from the run it remembers.
  Snapshot refreshed = bridge->Refresh();
  EXPECT_EQ(refreshed.Stage, "failed");
  EXPECT_EQ(refreshed.Failure, "install");
  EXPECT_TRUE(refreshed.RetrySafe);
  EXPECT_EQ(refreshed.FailedPhase, "package_verification");
  EXPECT_EQ(refreshed.OperationStatus, "failed");
  // Open refreshes too, and must keep the run's progress in the same way.
  EXPECT_EQ(bridge->Open().FailedPhase, "package_verification");

  // A retry starts a new run with fresh progress.
  installer->result = InstallResult{"confirming"};
  // With no reports from the installer, a phase seen after this run cannot come from it.
  // "readiness" below therefore shows that the first run's "package_verification" is gone.
  installer->reports = {};
  probe->Set({kAbsent, kStarting});
  Snapshot retry = bridge->RetryInstallation();
  EXPECT_EQ(retry, (Snapshot{.Stage = "none", .Busy = true, .OperationStatus = "running"}));
  Snapshot unconfirmed = WaitIdle();
  EXPECT_EQ(unconfirmed.Stage, "confirming");
  EXPECT_EQ(unconfirmed.FailedPhase, "readiness");
  EXPECT_EQ(installer->calls(), 2);

  // Finding Zevko installed makes the bridge forget the run, so the phase and status come back
  // empty.
  probe->Set({kHealthy});
  Snapshot installed = bridge->Refresh();
  EXPECT_EQ(installed.Stage, "installed");
  EXPECT_EQ(installed.FailedPhase, "");
  EXPECT_EQ(installed.OperationStatus, "");

  installer->result = std::unexpected(errors::New("again"));
  probe->Set({kAbsent});
  bridge->Reset();
  bridge->StartInstallation();
  ASSERT_TRUE(WaitIdle().RetrySafe);
  Snapshot reset = bridge->Reset();
  EXPECT_FALSE(reset.RetrySafe);
  // The refresh is the real check: the reset's own answer could be right while the bridge still
  // remembered the run and brought its Retry offer back here.
  EXPECT_FALSE(bridge->Refresh().RetrySafe) << "a reset forgets the run";
}

TEST_F(BridgeTest, OpenAnswers) {
  struct Case {
    const char* name;
    Truth truth;
    std::shared_ptr<FakeOpener> opener;
    bool noOpener;
    bool opened;
    std::string reason;
    // How often the opener must be called: 0 when Zevko is not installed, since Open asks the
    // opener only if its refresh enables opening.
    int attempts;
  };
  const std::vector<Case> cases = {
      {"healthy, opener succeeds", kHealthy, std::make_shared<FakeOpener>(errors::Ok()), false, true, "", 1},
      {"healthy, opener fails", kHealthy, std::make_shared<FakeOpener>(std::unexpected(errors::New("gone"))), false,
       false, std::string(kReasonOpenFailed), 1},
      {"healthy, no opener", kHealthy, nullptr, true, false, std::string(kReasonOpenFailed), 0},
      {"not installed", kAbsent, std::make_shared<FakeOpener>(errors::Ok()), false, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case keeps its own pointer to the opener, so the count can be read after the bridge has
    // taken a share.
    Make({c.truth}, c.opener);
    Snapshot s = bridge->Open();
    EXPECT_EQ(s.OpenEnabled, c.truth.Healthy);
    EXPECT_EQ(s.EditorOpened, c.opened);
    EXPECT_EQ(s.Reason, c.reason);
    if (c.opener) {
      EXPECT_EQ(c.opener->opened, c.attempts);
    }
    // The answer is also what the bridge keeps, with its reason and its opened flag.
    EXPECT_EQ(bridge->State(), s);
  }
}

}  // namespace
}  // namespace journey
