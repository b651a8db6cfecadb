// The app hub over a real provider whose install is held in its installer:
// the hub's snapshots and the catalog gate's busy probe answer while the
// install runs, and the row they show is the running install.
#include "verbappservice/hub_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "producthub/app_hub.h"
#include "producthub/service.h"
#include "producthub/testing/fakes.h"
#include "verbappservice/testing/harness.h"

namespace verbappservice {
namespace {

TEST(HubProvider, TheHubAndTheGateAnswerWhileAnInstallIsHeld) {
  testing::Harness h;
  h.installed = false;
  h.runner->Set([](testing::FakeRunner::Answers& a) { a.status = std::unexpected(verbapp::ErrNotInstalled); });
  auto log = std::make_shared<producthub::testing::CallLog>();
  auto hub = std::make_shared<producthub::Service>(
      producthub::ServiceConfig{.catalogManaged = std::make_shared<producthub::testing::FakeManaged>(log)});
  auto gate = std::make_shared<productcatalog::OperationGate>();
  producthub::AttachCatalogOperationGate(hub, gate);
  auto apps = producthub::NewAppHub(false, {HubProvider(h.provider)});
  producthub::LinkAppHub(hub, apps);
  EXPECT_EQ(apps->Refresh("saxel").Installation, "uninstalled");

  h.installer->gate.Close();
  h.installer->SetResult(appinstall::Result{.AppID = "saxel", .Version = "1.2.0", .Digest = "d", .Generation = 3});
  h.installer->onSuccess = [&](const appinstall::Result&) {
    h.installed = true;
    h.runner->Set([](testing::FakeRunner::Answers& a) { a.status = testing::SaxelStatus(); });
  };
  producthub::AppSnapshot installed;
  std::thread install([&] { installed = apps->InstallApp("saxel"); });
  ASSERT_TRUE(h.installer->gate.WaitArrived());

  // None of these waits for the held install or its change lock.
  const producthub::Snapshot during = hub->State();
  EXPECT_EQ(during.Apps.at("saxel").Busy, true);
  EXPECT_EQ(during.Apps.at("saxel").Operation, "installing");
  EXPECT_EQ(apps->Refresh("saxel").Operation, "installing");
  EXPECT_TRUE(apps->Busy());
  EXPECT_FALSE(gate->Allows(gate->Generation())) << "no catalog revision is accepted under an install";
  EXPECT_EQ(apps->OpenApp("corvinel").FailureKind, "unavailable");

  h.installer->gate.Open();
  install.join();
  EXPECT_EQ(installed.Busy, false);
  EXPECT_EQ(installed.Operation, "idle");
  EXPECT_EQ(installed.Installation, "installed");
  EXPECT_EQ(installed.InstalledVersion, "1.2.0");
  EXPECT_FALSE(apps->Busy());
  EXPECT_TRUE(gate->Allows(gate->Generation()));
  EXPECT_EQ(hub->State().Apps.at("saxel").Installation, "installed");
  // The first refresh's latest check runs on its own task; it ends before
  // the harness goes.
  EXPECT_TRUE(h.provider->waitLatestCheckIdle(std::chrono::seconds(60)));
}

}  // namespace
}  // namespace verbappservice
