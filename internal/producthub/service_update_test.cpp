// The hub's Zevko update through the real update service and the real
// change lock: the check, the catalog's permission, the update on the
// service's own task holding the catalog back, the new version after.
#include <future>

#include <gtest/gtest.h>

#include "context/testing/fakes.h"
#include "platform/testing/tempdir.h"
#include "producthub/adapters.h"
#include "producthub/service.h"
#include "producthub/testing/fakes.h"
#include "zevkomutation/coordinator.h"

namespace producthub {
namespace {

// Zevko as the update service sees it: the running version moves to the
// installed release once the held install is let go.
class Zevko final : public hubupdate::PackageInstaller {
 public:
  // Counts itself before it waits, and takes mu only after the wait, so Version() still answers
  // 1.4.0 while the install is held. The promise gives out its future once, so a second Install on
  // the same object would throw.
  errors::Result<void> Install(const context::Context&, const hubupdate::UpdateTarget&,
                               const hubupdate::PackageProgressFunc&) override {
    ++installs;
    release.get_future().wait();
    std::lock_guard lock(mu);
    version = "1.5.0";
    return errors::Ok();
  }
  // Returns a copy made under the lock, because the update's own task writes version while status
  // requests read it.
  std::string Version() {
    std::lock_guard lock(mu);
    return version;
  }
  std::atomic<int> installs{0};
  // A test must set this before it waits for the service to go idle, or the install never ends.
  std::promise<void> release;

 private:
  std::mutex mu;  // guards version
  std::string version = "1.4.0";
};

struct UpdateWorld {
  // Declared first and so destroyed last of the members: the change lock's file lies in this
  // directory. zevko and clock likewise have to stand before updates, whose initialiser uses them.
  platform::testing::TempDir dir;
  std::shared_ptr<Zevko> zevko = std::make_shared<Zevko>();
  std::shared_ptr<context::testing::FakeClock> clock = std::make_shared<context::testing::FakeClock>();
  // The service is real; only its edges are replaced. Status reads Zevko's version anew on each
  // request, and the catalog's check offers 1.5.0, so 1.4.0 has an update and 1.5.0 has none.
  std::shared_ptr<hubupdate::Service> updates = std::make_shared<hubupdate::Service>(hubupdate::ServiceConfig{
      .status = [z = zevko](const context::Context&) -> errors::Result<nodeclient::StatusResponse> {
        nodeclient::StatusResponse status;
        status.nodeVersion = z->Version();
        return status;
      },
      .installer = zevko,
      .catalog = {.Check = [](const context::Context&) -> errors::Result<hubupdate::LatestRelease> {
                    return hubupdate::LatestRelease{.Generation = 7, .Version = "1.5.0",
                                                    .Digest = "sha256:" + std::string(64, 'a'),
                                                    .MinHubVersion = "0.9.0", .RequiresNewerHub = false};
                  },
                  .PreviewLatestPackage = nullptr},
      .clock = clock,
      .sleeper = std::make_shared<context::testing::FakeSleeper>(clock),
  });
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
  std::shared_ptr<testing::FakeHealth> health = std::make_shared<testing::FakeHealth>(log);
  std::shared_ptr<testing::FakeJourney> onboarding = std::make_shared<testing::FakeJourney>(log);
  std::shared_ptr<testing::FakeManaged> managed = std::make_shared<testing::FakeManaged>(log);

  // Gives the service its change lock before a hub can start an update. The fake health is a
  // separate record and does not follow Zevko's version.
  UpdateWorld() {
    updates->SetMutations(zevkomutation::Coordinator(dir.path() / "onboarding.lock"));
    health->Set({.State = "healthy", .NodeVersion = "1.4.0"});
    onboarding->Set({.Stage = "installed", .OpenEnabled = true});
  }
  std::shared_ptr<Service> Hub() {
    return std::make_shared<Service>(ServiceConfig{
        .health = health, .journey = onboarding, .update = UpdatesOf(updates), .catalogManaged = managed});
  }
};

TEST(ServiceUpdateTest, ChecksThenUpdatesZevkoWhileTheCatalogWaits) {
  UpdateWorld w;
  auto hub = w.Hub();
  auto gate = std::make_shared<productcatalog::OperationGate>();
  AttachCatalogOperationGate(hub, gate);

  Snapshot checked = hub->CheckForUpdates();
  EXPECT_EQ(checked.Zevko.State, "update-available") << checked.Zevko.Reason;
  EXPECT_EQ(checked.Zevko.AvailableVersion, "1.5.0");
  EXPECT_TRUE(checked.Zevko.Actions.Update);

  // Returns while Install is still held, so the checks up to the release see the update half done.
  Snapshot applying = hub->InstallUpdate();
  EXPECT_EQ(applying.Zevko.State, "updating") << applying.Zevko.Reason;
  EXPECT_TRUE(hub->zevkoBusy());
  EXPECT_FALSE(gate->Allows(gate->Generation()));
  // A second call during the update reports the same state and starts nothing, which the count of
  // one install confirms at the end.
  EXPECT_EQ(hub->InstallUpdate().Zevko.State, "updating");

  w.zevko->release.set_value();
  ASSERT_TRUE(w.updates->WaitIdle(std::chrono::seconds(20)));
  // Moves the fake health to the new version by hand, as nothing links it to the installer.
  w.health->Set({.State = "healthy", .NodeVersion = "1.5.0"});
  Snapshot done = hub->State();
  EXPECT_EQ(done.Zevko.InstalledVersion, "1.5.0") << done.Zevko.Reason;
  EXPECT_EQ(done.Zevko.State, "installed-active") << done.Zevko.Reason;
  EXPECT_EQ(w.zevko->installs, 1);
  EXPECT_TRUE(gate->Allows(gate->Generation()));
}

TEST(ServiceUpdateTest, AnUpdateTheCatalogForbidsNeverStarts) {
  UpdateWorld w;
  w.managed->Set(false);
  auto hub = w.Hub();
  // The check itself needs no permission, so it finds the update although the catalog forbids it.
  // Asserted, because the next line proves a refusal only if an update was there to install.
  ASSERT_EQ(hub->CheckForUpdates().Zevko.State, "update-available");
  EXPECT_EQ(hub->InstallUpdate().Zevko.State, "update-available");
  // Asks the update service directly, so the refusal is seen there and not just in the hub's row.
  EXPECT_EQ(w.updates->State().State, "available");
  // Lets go of any install that did start, so the test would fail on the count and not hang.
  w.zevko->release.set_value();
  EXPECT_EQ(w.zevko->installs, 0);
}

}  // namespace
}  // namespace producthub
