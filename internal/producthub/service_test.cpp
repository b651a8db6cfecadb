/*
 * Runs the hub against fake collaborators and checks which of them it calls, in what order, and
 * what snapshot it answers with. A test first sets the fakes in a World, then builds a hub over
 * them, makes the call and compares the shared call log and the returned row. The gate tests
 * attach an OperationGate to the hub and compare its answer for a generation taken before the call
 * with its answer for the current one. The last tests cover null arguments and a gate that
 * outlives its hub.
 */
#include "producthub/service.h"

#include <gtest/gtest.h>

#include "context/testing/fakes.h"
#include "producthub/testing/fakes.h"

namespace producthub {
namespace {

using namespace producthub::testing;
using Calls = std::vector<std::string>;

const HealthInput kUninstalled{.State = "uninstalled"};
const HealthInput kHealthy{.State = "healthy", .NodeVersion = "1.4.0"};
const HealthInput kDegraded{.State = "degraded"};
// The cause is what turns StartInstall into a repair: with this input the hub resets the journey
// before it installs, although the journey's record says installed.
const HealthInput kRegistrationMissing{.State = "stopped", .Cause = "service-registration-missing"};
const UpdateInput kCurrent{.State = "current", .InstalledVersion = "1.4.0", .LatestVersion = "1.4.0"};
const UpdateInput kAvailable{.State = "available", .InstalledVersion = "1.4.0", .LatestVersion = "1.5.0"};
// InstallUpdate does not apply straight from this state. It checks again first, and applies only
// if that check still finds an update.
const UpdateInput kApplyFailed{.State = "apply-failed", .InstalledVersion = "1.4.0", .LatestVersion = "1.5.0",
                               .Failure = "download"};
const journey::Snapshot kNone{.Stage = "none"};
const journey::Snapshot kInstalled{.Stage = "installed", .OpenEnabled = true};
// Busy here is only what the record says. Whether a run is really going on is set apart from it,
// with FakeJourney::SetRunning.
const journey::Snapshot kInstalling{.Stage = "installing", .Busy = true, .OperationPhase = "release_download",
                                    .OperationStatus = "running"};
const journey::Snapshot kFailedRetrySafe{.Stage = "failed", .Failure = "install", .OperationPhase = "release_download",
                                         .OperationStatus = "failed", .FailedPhase = "release_download",
                                         .RetrySafe = true};

// The fakes behind one hub. A test keeps the World so that it can change what a collaborator says
// and read the log after the hub was built.
struct World {
  // Shared by the fakes, so calls to different collaborators land in one list and their order can
  // be compared. It must stay the first member: the initialisers below pass it on, and members are
  // initialised in the order they are declared.
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakeHealth> health = std::make_shared<FakeHealth>(log);
  std::shared_ptr<FakeJourney> journey = std::make_shared<FakeJourney>(log);
  std::shared_ptr<FakeUpdate> update = std::make_shared<FakeUpdate>(log);
  std::shared_ptr<FakeUninstall> uninstall = std::make_shared<FakeUninstall>(log);
  std::shared_ptr<FakeApps> apps = std::make_shared<FakeApps>(log);
  std::shared_ptr<FakeManaged> managed = std::make_shared<FakeManaged>(log);
  std::shared_ptr<FakeCatalogDestination> destination = std::make_shared<FakeCatalogDestination>(log);
  std::shared_ptr<context::testing::FakeClock> clock = std::make_shared<context::testing::FakeClock>();

  // Builds a new Service on each call over the same fakes. What the fakes hold carries over from
  // one hub to the next; anything a hub keeps for itself does not.
  std::shared_ptr<Service> Hub() {
    return std::make_shared<Service>(ServiceConfig{.health = health, .journey = journey, .update = update,
                                                   .catalogDestination = destination, .catalogManaged = managed,
                                                   .uninstall = uninstall, .apps = apps, .clock = clock});
  }
};

using Operation = Snapshot (Service::*)();

// Each case sets the fakes, makes one call on a new hub, then compares the logged calls and the
// resulting row. New cases must fill the fields in the order of Case, since the rows are
// positional.
TEST(ServiceTest, OperationsCallWhatTheRowOffersAndTheCatalogAllows) {
  struct Case {
    const char* name;
    Operation op;
    HealthInput health;
    UpdateInput update;
    journey::Snapshot onboarding;
    // What the journey's Running() answers, independent of Busy in the onboarding snapshot.
    bool running = false;
    bool catalogAllows = true;
    // What the journey holds after Reset. kNone lets a repair go on to the install; a failed
    // snapshot must stop it, so that case ends after journey.Reset and never reaches
    // journey.StartInstallation.
    journey::Snapshot resetGives = kNone;
    // What CheckNow finds. Left empty, the check finds the same as update, so the state does not
    // move.
    std::optional<UpdateInput> checkFinds{};
    // Compared as a whole vector, so a missing, extra or reordered call fails the case. For an
    // install the catalog's permission must come first and uninstall.Clear before the start.
    Calls changes;
    std::string resultState;  // the row's state after the call
  };
  // The exact text FakeManaged logs when asked for permission. A retry asks under install as well;
  // cancelling, checking for updates and uninstalling do not ask.
  const std::string allowInstall = "managed.Allows zevko install zevko";
  const std::string allowUpdate = "managed.Allows zevko update zevko";
  // Permission is asked even when the row does not offer the action, which is why "retry not
  // offered" still logs one call. Traced for a failed update with a newer release: permission for
  // the update, uninstall.Clear, CheckNow finds 1.5.0 available, Apply, and the row says updating.
  // If the check finds 1.4.0 current instead, the list ends at CheckNow and the row says
  // installed-active.
  const Case cases[] = {
      {"install when uninstalled", &Service::StartInstall, kUninstalled, {}, kNone, false, true, kNone, {},
       {allowInstall, "uninstall.Clear", "journey.StartInstallation"}, "installing"},
      {"install refused by the catalog starts nothing", &Service::StartInstall, kUninstalled, {}, kNone, false,
       false, kNone, {}, {allowInstall}, "uninstalled"},
      {"install while an install runs", &Service::StartInstall, kUninstalled, {}, kInstalling, true, true, kNone,
       {}, {allowInstall}, "installing"},
      {"repair resets, then installs", &Service::StartInstall, kRegistrationMissing, {}, kInstalled, false, true,
       kNone, {}, {allowInstall, "journey.Reset", "uninstall.Clear", "journey.StartInstallation"}, "installing"},
      {"repair whose reset failed starts nothing", &Service::StartInstall, kRegistrationMissing, {}, kInstalled,
       false, true, kFailedRetrySafe, {}, {allowInstall, "journey.Reset"}, "needs-attention"},
      {"retry a failed install", &Service::RetryInstall, kUninstalled, {}, kFailedRetrySafe, false, true, kNone,
       {}, {allowInstall, "uninstall.Clear", "journey.RetryInstallation"}, "installing"},
      {"retry refused by the catalog", &Service::RetryInstall, kUninstalled, {}, kFailedRetrySafe, false, false,
       kNone, {}, {allowInstall}, "needs-attention"},
      {"retry not offered", &Service::RetryInstall, kHealthy, kCurrent, kInstalled, false, true, kNone, {},
       {allowInstall}, "installed-active"},
      {"cancel a failed install", &Service::CancelInstall, kUninstalled, {}, kFailedRetrySafe, false, true, kNone,
       {}, {"uninstall.Clear", "journey.Reset"}, "uninstalled"},
      {"cancel not offered", &Service::CancelInstall, kHealthy, kCurrent, kInstalled, false, true, kNone, {}, {},
       "installed-active"},
      {"check for updates", &Service::CheckForUpdates, kHealthy, kCurrent, kInstalled, false, true, kNone,
       kAvailable, {"uninstall.Clear", "update.CheckNow"}, "update-available"},
      {"check for updates not offered while installing", &Service::CheckForUpdates, kUninstalled, {}, kInstalling,
       true, true, kNone, {}, {}, "installing"},
      {"install an available update", &Service::InstallUpdate, kHealthy, kAvailable, kInstalled, false, true,
       kNone, {}, {allowUpdate, "uninstall.Clear", "update.Apply"}, "updating"},
      {"update refused by the catalog", &Service::InstallUpdate, kHealthy, kAvailable, kInstalled, false, false,
       kNone, {}, {allowUpdate}, "update-available"},
      {"update not offered", &Service::InstallUpdate, kHealthy, kCurrent, kInstalled, false, true, kNone, {},
       {allowUpdate}, "installed-active"},
      {"failed update rechecked, nothing newer", &Service::InstallUpdate, kHealthy, kApplyFailed, kInstalled,
       false, true, kNone, kCurrent, {allowUpdate, "uninstall.Clear", "update.CheckNow"}, "installed-active"},
      {"failed update rechecked, still available", &Service::InstallUpdate, kHealthy, kApplyFailed, kInstalled,
       false, true, kNone, kAvailable, {allowUpdate, "uninstall.Clear", "update.CheckNow", "update.Apply"},
       "updating"},
      {"uninstall", &Service::StartUninstall, kHealthy, kCurrent, kInstalled, false, true, kNone, {},
       {"uninstall.Start"}, "uninstalling"},
      {"uninstall while installing", &Service::StartUninstall, kUninstalled, {}, kInstalling, true, true, kNone,
       {}, {}, "installing"},
      {"refresh a healthy Zevko checks its update", &Service::Refresh, kHealthy, kCurrent, kInstalled, false, true,
       kNone, {}, {"journey.Refresh", "update.CheckNow"}, "installed-active"},
      {"refresh a degraded Zevko checks nothing", &Service::Refresh, kDegraded, kCurrent, kInstalled, false, true,
       kNone, {}, {"journey.Refresh"}, ""},
      {"refresh an uninstalled Zevko checks only the catalog", &Service::Refresh, kUninstalled, {}, kNone, false,
       true, kNone, {}, {"journey.Refresh", "update.CheckLatestRelease"}, "uninstalled"},
      {"open the editor", &Service::Open, kHealthy, kCurrent, kInstalled, false, true, kNone, {},
       {"journey.Refresh", "update.CheckNow", "uninstall.Clear", "journey.Open"}, "installed-active"},
      {"open not offered", &Service::Open, kUninstalled, {}, kNone, false, true, kNone, {},
       {"journey.Refresh", "update.CheckLatestRelease"}, "uninstalled"},
      {"state only reads", static_cast<Operation>(nullptr), kHealthy, kAvailable, kInstalled, false, true, kNone,
       {}, {}, "update-available"},
  };
  // Each case gets its own World, so neither the log nor a state left behind by one call reaches
  // the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.health->Set(c.health);
    w.update->Set(c.update);
    w.update->SetCheckResult(c.checkFinds.value_or(c.update));
    w.journey->Set(c.onboarding);
    w.journey->SetRunning(c.running);
    w.journey->SetResetResult(c.resetGives);
    w.managed->Set(c.catalogAllows);
    auto hub = w.Hub();
    // A null op stands for State(), so the reading case can share the table with the operations.
    Snapshot got = c.op ? ((*hub).*c.op)() : hub->State();
    // Changes() leaves out the plain snapshot reads such as State and Running, but keeps
    // permission questions and refreshes. That is why the case that only reads expects an empty
    // list.
    EXPECT_EQ(w.log->Changes(), c.changes);
    // An empty resultState means the case makes no claim about the row, as for the degraded Zevko.
    if (!c.resultState.empty()) {
      EXPECT_EQ(got.Zevko.State, c.resultState);
    }
    EXPECT_EQ(got.Platform, "windows");
    // The single entry comes from FakeApps; a hub without an apps collaborator answers with an
    // empty list.
    EXPECT_EQ(got.Apps.size(), 1u);
    // Whatever was called, the answer is the projection of what the
    // collaborators say now.
    EXPECT_EQ(got, hub->State());
  }
}

TEST(ServiceTest, OpenReportsTheEditorOnlyWhenItWasOpened) {
  World w;
  w.health->Set(kHealthy);
  w.update->Set(kCurrent);
  w.journey->Set(kInstalled);
  EXPECT_TRUE(w.Hub()->Open().Zevko.EditorOpened);

  // A record that says the editor was opened does not make a refused open
  // look like one.
  World refused;
  // An uninstalled Zevko does not offer Open, so the hub refreshes but never calls the journey's
  // Open.
  refused.health->Set(kUninstalled);
  refused.journey->Set(journey::Snapshot{.Stage = "none", .EditorOpened = true});
  EXPECT_FALSE(refused.Hub()->Open().Zevko.EditorOpened);
}

// An editor that would not open leaves the row as it was ("Zevko is
// ready."); only the call's action error tells the user.
TEST(ServiceTest, AnEditorThatWouldNotOpenComesBackAsTheActionError) {
  World w;
  w.health->Set(kHealthy);
  w.update->Set(kCurrent);
  w.journey->Set(kInstalled);
  w.journey->SetOpenFails(true);
  Snapshot failed = w.Hub()->Open();
  EXPECT_FALSE(failed.Zevko.EditorOpened);
  EXPECT_EQ(failed.Zevko.State, "installed-active");
  EXPECT_EQ(failed.ActionError, "Couldn't open the Zevko editor. Try again.");

  // Neither an open that worked nor one the row did not offer, nor any
  // later call, carries it.
  w.journey->SetOpenFails(false);
  EXPECT_EQ(w.Hub()->Open().ActionError, "");
  EXPECT_EQ(w.Hub()->State().ActionError, "");
  World refused;
  refused.health->Set(kUninstalled);
  // The failure is armed but cannot show: the row does not offer Open, so the journey is never
  // asked and there is no action error to report.
  refused.journey->SetOpenFails(true);
  EXPECT_EQ(refused.Hub()->Open().ActionError, "");
}

TEST(ServiceTest, WithoutCollaboratorsEveryCallAnswersWithACompleteSnapshot) {
  // Every pointer in this config is null. Each operation still has to return a row with a state
  // and a reason.
  auto hub = std::make_shared<Service>(ServiceConfig{});
  for (Operation op : {&Service::Refresh, &Service::StartInstall, &Service::RetryInstall, &Service::CancelInstall,
                       &Service::Open, &Service::CheckForUpdates, &Service::InstallUpdate, &Service::StartUninstall}) {
    Snapshot s = ((*hub).*op)();
    EXPECT_EQ(s.Platform, "windows");
    EXPECT_EQ(s.Zevko.ProductID, "zevko");
    EXPECT_FALSE(s.Zevko.State.empty());
    EXPECT_FALSE(s.Zevko.Reason.empty());
    EXPECT_TRUE(s.Apps.empty());
  }
  EXPECT_FALSE(hub->OpenDestination("saxel-product"));
  // Without a gateway the result carries a message for the user, so the caller needs no special
  // case for it.
  EXPECT_EQ(hub->OpenCatalogDestination("zevko", "learn"),
            (productcatalog::DestinationResult{false, true, "This destination is unavailable. Try again."}));
  EXPECT_FALSE(hub->zevkoBusy());
}

TEST(ServiceTest, CatalogDestinationsGoToTheGatewayWithoutADeadline) {
  World w;
  EXPECT_TRUE(w.Hub()->OpenCatalogDestination("saxel", "waitlist").Opened);
  EXPECT_EQ(w.log->Changes(), (Calls{"destination.Open saxel waitlist"}));
}

TEST(ServiceTest, ChangesHoldACatalogOperationThatEndsOnEveryWayOut) {
  struct Case {
    const char* name;
    Operation op;
    // Whether the call must take an operation on the gate. It takes one even if the row does not
    // offer the action or the catalog refuses it: RetryInstall on this installed Zevko holds in
    // both rounds.
    bool holds;
  };
  const Case cases[] = {
      {"StartInstall", &Service::StartInstall, true},       {"RetryInstall", &Service::RetryInstall, true},
      {"CheckForUpdates", &Service::CheckForUpdates, true}, {"InstallUpdate", &Service::InstallUpdate, true},
      {"StartUninstall", &Service::StartUninstall, true},   {"Refresh", &Service::Refresh, false},
      {"CancelInstall", &Service::CancelInstall, false},    {"Open", &Service::Open, false},
  };
  for (const Case& c : cases) {
    for (bool allowed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (allowed ? "" : ", refused by the catalog"));
      World w;
      // Idle and installed: the changes that are offered run on fakes that
      // finish at once, so the gate is free again afterwards.
      w.health->Set(kHealthy);
      w.update->Set(kCurrent);
      w.journey->Set(kInstalled);
      w.managed->Set(allowed);
      auto hub = w.Hub();
      auto gate = std::make_shared<productcatalog::OperationGate>();
      AttachCatalogOperationGate(hub, gate);
      // A catalog check that starts now must be dropped if an operation
      // begins before its acceptance.
      const std::uint64_t before = gate->Generation();
      ((*hub).*c.op)();
      // Taking an operation moves the generation on. After StartInstall the gate refuses the
      // number taken before but allows the current one, which also shows the operation was ended;
      // after Refresh the old number is still good.
      EXPECT_EQ(gate->Allows(before), !c.holds);
      // StartUninstall leaves the fake removal running, so the hub's probe keeps the gate closed
      // even for the current generation. The other calls must leave it open.
      if (!w.uninstall->Get().Running) {
        EXPECT_TRUE(gate->Allows(gate->Generation()));
      }
    }
  }
}

TEST(ServiceTest, BusyProbeSeesAChangeOfZevkoOrAnApp) {
  struct Case {
    const char* name;
    // This flag, not the onboarding record, decides whether an install counts as busy. A record
    // stuck at installing with no run behind it must not hold the catalog back for good.
    bool installRunning;
    journey::Snapshot onboarding;
    UpdateInput update;
    RemovalInput removal;
    bool appBusy;
    bool busy;
  };
  const Case cases[] = {
      {"idle", false, kInstalled, kCurrent, {}, false, false},
      {"an install run", true, kInstalling, {}, {}, false, true},
      {"a record left at installing by a cut-off run", false, kInstalling, {}, {}, false, false},
      {"an update applying", false, kInstalled, {.State = "applying"}, {}, false, true},
      {"a removal running", false, kInstalled, kCurrent, {.Running = true, .Phase = "removing"}, false, true},
      {"a finished removal", false, kInstalled, kCurrent, {.Outcome = "removed"}, false, false},
      {"an app installing while Zevko is idle", false, kInstalled, kCurrent, {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.health->Set(kHealthy);
    w.journey->Set(c.onboarding);
    w.journey->SetRunning(c.installRunning);
    w.update->Set(c.update);
    w.uninstall->Set(c.removal);
    w.apps->Set(c.appBusy);
    auto hub = w.Hub();
    // zevkoBusy speaks for Zevko alone, while the gate also counts the apps. In the last case busy
    // and appBusy are both true, so this expects false and the gate below must still refuse.
    EXPECT_EQ(hub->zevkoBusy(), c.busy && !c.appBusy);
    auto gate = std::make_shared<productcatalog::OperationGate>();
    AttachCatalogOperationGate(hub, gate);
    EXPECT_EQ(gate->Allows(gate->Generation()), !c.busy);
    // The probe reads snapshots only.
    for (const std::string& call : w.log->Calls()) {
      // The suffix also rules out calls logged with arguments, such as a permission question. The
      // gate may run the probe under its own lock, so it must not start or change anything.
      EXPECT_TRUE(call.ends_with(".State") || call.ends_with(".Running") || call.ends_with(".Busy")) << call;
    }
  }
}

TEST(ServiceTest, AttachingNothingChangesNothing) {
  World w;
  auto gate = std::make_shared<productcatalog::OperationGate>();
  // A null hub must leave the gate without a probe, and a null gate must be ignored. The gate then
  // has nothing to ask and stays open.
  AttachCatalogOperationGate(nullptr, gate);
  AttachCatalogOperationGate(w.Hub(), nullptr);
  EXPECT_TRUE(gate->Allows(gate->Generation()));
}

TEST(ServiceTest, TheGateDoesNotKeepTheHubAlive) {
  World w;
  auto gate = std::make_shared<productcatalog::OperationGate>();
  std::weak_ptr<Service> weak;
  {
    // The only lasting owner of the hub, so leaving this block destroys it unless the gate's probe
    // holds a strong reference.
    auto hub = w.Hub();
    weak = hub;
    // Makes the hub busy for as long as it lives. The gate opening at the end then shows that the
    // probe gave way to the lost hub, not that Zevko was idle.
    w.journey->SetRunning(true);
    AttachCatalogOperationGate(hub, gate);
  }
  EXPECT_TRUE(weak.expired());
  // A probe whose hub is gone says "not busy", though the run goes on.
  gate->Begin()();
  EXPECT_TRUE(gate->Allows(gate->Generation()));
}

}  // namespace
}  // namespace producthub
