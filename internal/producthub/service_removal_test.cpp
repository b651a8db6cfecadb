// The hub's removal of Zevko through the real removal service and the real
// change lock: the removal's own task, the gate held back while it runs, no
// second removal, and a removal refused while another change holds the lock.
#include <future>

#include <gtest/gtest.h>

#include "platform/testing/tempdir.h"
#include "producthub/adapters.h"
#include "producthub/service.h"
#include "producthub/testing/fakes.h"
#include "zevkomutation/coordinator.h"

namespace producthub {
namespace {

// Windows Installer's removal, held until the test lets it finish.
class HeldRemoval final : public zevkouninstall::NativeRunner {
 public:
  // Counts the call and reports its phase before it blocks, so a test can see the removal under
  // way while it is held. A promise hands out its future once and a second get_future throws, so
  // one HeldRemoval serves a single Remove.
  zevkouninstall::NativeResult Remove(const context::Context&, const zevkouninstall::PhaseCallback& phase) override {
    ++calls;
    phase("removing");
    release.get_future().wait();
    return {};
  }
  errors::Result<bool> VerifyAbsent(const context::Context&) override { return true; }
  // Atomic because the removal's task counts while the test's thread reads.
  std::atomic<int> calls{0};
  std::promise<void> release;
};

TEST(ServiceRemovalTest, RemovesZevkoUnderTheChangeLockAndHoldsTheCatalogBack) {
  platform::testing::TempDir dir;
  zevkomutation::Coordinator lock(dir.path() / "onboarding.lock");
  auto native = std::make_shared<HeldRemoval>();
  auto removal = std::make_shared<zevkouninstall::Service>(native, lock);
  auto log = std::make_shared<testing::CallLog>();
  auto health = std::make_shared<testing::FakeHealth>(log);
  health->Set({.State = "healthy", .NodeVersion = "1.4.0"});
  auto onboarding = std::make_shared<testing::FakeJourney>(log);
  onboarding->Set({.Stage = "installed", .OpenEnabled = true});
  auto hub = std::make_shared<Service>(
      ServiceConfig{.health = health, .journey = onboarding, .uninstall = RemovalOf(removal)});
  auto gate = std::make_shared<productcatalog::OperationGate>();
  AttachCatalogOperationGate(hub, gate);

  // StartUninstall comes back while Remove still waits on release, so the row, the busy probe and
  // the gate can be checked in the middle of the removal.
  Snapshot started = hub->StartUninstall();
  EXPECT_EQ(started.Zevko.State, "uninstalling");
  EXPECT_EQ(started.Zevko.Actions, ActionAvailability{});
  EXPECT_TRUE(hub->zevkoBusy());
  EXPECT_FALSE(gate->Allows(gate->Generation()));
  // No second removal and no install while it runs.
  EXPECT_EQ(hub->StartUninstall().Zevko.State, "uninstalling");
  EXPECT_EQ(hub->StartInstall().Zevko.State, "uninstalling");
  // The removal here is the real service and does not write to this log, so an empty list means
  // the refused install never reached the fake journey.
  EXPECT_TRUE(log->Changes().empty());

  native->release.set_value();
  ASSERT_TRUE(removal->WaitIdle(std::chrono::seconds(20)));
  // The fake health does not follow the removal. It has to be set by hand before State(), or the
  // row would still be built from a healthy Zevko.
  health->Set({.State = "uninstalled"});
  Snapshot done = hub->State();
  EXPECT_EQ(done.Zevko.UninstallOutcome, "removed");
  EXPECT_EQ(done.Zevko.State, "uninstalled");
  EXPECT_EQ(native->calls, 1);
  EXPECT_TRUE(gate->Allows(gate->Generation()));
}

TEST(ServiceRemovalTest, AnotherChangeHoldingTheLockRefusesTheRemoval) {
  platform::testing::TempDir dir;
  zevkomutation::Coordinator lock(dir.path() / "onboarding.lock");
  auto native = std::make_shared<HeldRemoval>();
  // Let go in advance: should the removal reach the runner in spite of the lock, it ends at once
  // and the count of calls fails the test instead of a hang.
  native->release.set_value();
  auto removal = std::make_shared<zevkouninstall::Service>(native, lock);
  auto log = std::make_shared<testing::CallLog>();
  auto health = std::make_shared<testing::FakeHealth>(log);
  health->Set({.State = "healthy", .NodeVersion = "1.4.0"});
  auto hub = std::make_shared<Service>(ServiceConfig{.health = health, .uninstall = RemovalOf(removal)});

  auto held = lock.AcquireFor("saxel");
  ASSERT_TRUE(held) << held.error().Message();
  hub->StartUninstall();
  // The outcome is read after WaitIdle because StartUninstall may return before the lock's refusal
  // has been recorded.
  ASSERT_TRUE(removal->WaitIdle(std::chrono::seconds(20)));
  Snapshot refused = hub->State();
  EXPECT_EQ(refused.Zevko.UninstallOutcome, "incomplete");
  EXPECT_EQ(refused.Zevko.UninstallReason, "Another Zevko change is already running.");
  EXPECT_EQ(native->calls, 0);
  ASSERT_TRUE(held->Release());
}

}  // namespace
}  // namespace producthub
