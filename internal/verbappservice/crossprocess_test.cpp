// The provider against the change lock held by another real process (the
// change lock's holder helper).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "verbappservice/provider.h"
#include "verbappservice/testing/harness.h"
#include "zevkomutation/coordinator.h"
#include "zevkomutation/testing/holder_process.h"
#include "zevkomutation/testing/tempdir.h"

namespace verbappservice {
namespace {

using zevkomutation::testing::HolderProcess;
using Strings = std::vector<std::string>;

// Prepares both halves of a good install: the result the fake installer returns, and the switch of
// h.installed that lets later looks find the app. The callback keeps a reference to h, so the
// harness must outlive the install.
void InstallSucceeds(testing::Harness& h) {
  h.installer->SetResult(
      appinstall::Result{.AppID = "saxel", .Version = "1.2.0", .Digest = "sha256:12", .Generation = 3});
  h.installer->onSuccess = [&h](const appinstall::Result&) { h.installed = true; };
}

class ProviderCrossProcess : public zevkomutation::testing::TempDirTest {
 protected:
  static void SetUpTestSuite() { zevkomutation::testing::BecomeSubreaper(); }

  std::filesystem::path Lock() const { return root_ / "Quorvantide" / "onboarding.lock"; }

  // Puts the lock path in front of the mode, so {"acquire-for", "saxel"} reaches the helper as
  // path, "acquire-for", "saxel". Waiting for "ok" fixes the order: a test touches the provider
  // only after the helper has answered. The checks are EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  std::unique_ptr<HolderProcess> Hold(std::vector<std::string> mode) {
    mode.insert(mode.begin(), Lock().string());
    auto helper = std::make_unique<HolderProcess>(mode);
    EXPECT_TRUE(helper->started());
    EXPECT_EQ(helper->ReadLine(), "ok");
    return helper;
  }
};

TEST_F(ProviderCrossProcess, AChangeElsewhereRefusesTheInstallNamingItsHolder) {
  struct Case {
    const char* why;
    std::vector<std::string> helperHolds;
    const char* holder;
    const char* message;
  } cases[] = {
      {"Saxel installed by another process", {"acquire-for", "saxel"}, "saxel",
       "Saxel is being installed, updated, or changed. Wait for it to finish, then try again."},
      {"Corvinel changed by another process", {"acquire-for", "corvinel"}, "corvinel",
       "Corvinel is being installed, updated, or changed. Wait for it to finish, then try again."},
      {"a change that recorded no holder", {"acquire"}, "",
       "Another install or update is in progress. Wait for it to finish, then try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto helper = Hold(c.helperHolds);
    testing::Harness h{zevkomutation::Coordinator(Lock())};
    h.installed = false;
    auto row = h.provider->Install(h.Ctx());
    EXPECT_EQ(row.FailureKind, "operation-busy");
    EXPECT_EQ(row.BusyHolder, c.holder);
    EXPECT_EQ(row.Message, c.message);
    // The refusal comes from begin, before the work of operate runs, so the installer must not
    // have been asked.
    EXPECT_TRUE(h.installer->log.Calls().empty());

    // Once the other process lets go, the install runs.
    helper->Send("release");
    // Without waiting for this answer the second install could race the release and be refused
    // again.
    EXPECT_EQ(helper->ReadLine(), "released");
    InstallSucceeds(h);
    row = h.provider->Install(h.Ctx());
    EXPECT_EQ(row.FailureKind, "");
    EXPECT_EQ(row.State, "installed-active");
  }
}

// No "release" is sent here: the lock has to come free through the death of its holder alone.
TEST_F(ProviderCrossProcess, AKilledHolderLeavesTheLockFree) {
  auto helper = Hold({"acquire-for", "saxel"});
  testing::Harness h{zevkomutation::Coordinator(Lock())};
  h.installed = false;
  // Shows that the lock really was held; otherwise the install after the kill would prove nothing.
  ASSERT_EQ(h.provider->Install(h.Ctx()).BusyHolder, "saxel");
  helper->Kill();
  InstallSucceeds(h);
  EXPECT_EQ(h.provider->Install(h.Ctx()).State, "installed-active");
}

TEST_F(ProviderCrossProcess, OpeningWhileAnotherAppIsChangedElsewhere) {
  auto helper = Hold({"acquire-for", "corvinel"});
  testing::Harness h{zevkomutation::Coordinator(Lock())};
  auto row = h.provider->Open(h.Ctx());
  EXPECT_EQ(row.FailureKind, "");
  // The final "start" shows that Open got past the lock: it asks for the lease of its own app, not
  // for the one a whole change takes.
  EXPECT_EQ(h.runner->log.Calls(), (Strings{"status", "version", "start"}));

  // Opening the app another process changes is refused, naming it.
  auto saxel = Hold({"acquire-app", "saxel"});
  // Both helpers hold at this point, one for each app, and the refusal must name the one in the
  // way of saxel.
  row = h.provider->Open(h.Ctx());
  EXPECT_EQ(row.FailureKind, "operation-busy");
  EXPECT_EQ(row.BusyHolder, "saxel");
  helper->Send("release");
  EXPECT_EQ(helper->ReadLine(), "released");
  saxel->Send("release");
  EXPECT_EQ(saxel->ReadLine(), "released");
}

}  // namespace
}  // namespace verbappservice
