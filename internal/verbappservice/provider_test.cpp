/*
 * Checks how the provider keeps its state: which observations it accepts, when a failure may be
 * set, and what beginning, finishing and ending an operation do to the row. The tests call these
 * steps directly, in the order an operation would, and read the result through Snapshot. Only
 * finishOperation makes an observation of its own, so it is the one that depends on the answers
 * the fixture puts into the fake runner. The last test runs the same steps from several threads.
 */
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "appdescriptor/appdescriptor.h"
#include "context/context.h"
#include "producthub/records.h"
#include "verbappservice/provider.h"
#include "verbappservice/testing/harness.h"

namespace verbappservice {
namespace {

const context::Time kAt = context::Time(std::chrono::seconds(1772359200));  // 2026-03-01T10:00:00Z

verbapp::Status status(std::map<std::string, std::string> extras) {
  verbapp::Status s;
  s.ContractVersion = "1.1";
  s.App = "saxel";
  // The row takes its version from the observation's own Version field, not from this one, so a
  // case may present 1.3.0 beside it.
  s.Version = "1.2.0";
  s.Negotiated = "1.1";
  s.Extras = std::move(extras);
  return s;
}

Observation installedSaxel(std::string version, context::Time at = kAt) {
  return Observation{.At = at,
                     .Truth = "known",
                     .Installation = "installed",
                     .Status = status({{"storage_location", "/srv/saxel"}}),
                     .Version = std::move(version)};
}

Observation uninstalled() {
  return Observation{.At = kAt + std::chrono::minutes(1), .Truth = "known", .Installation = "uninstalled"};
}

// A provider whose every observation finds what present() put in place.
struct Fixture {
  // Prepares only the fakes. The provider has observed nothing yet, so its installation reads
  // unknown until a test records something.
  Fixture() { present(uninstalled()); }
  void present(const Observation& o) {
    h.installed = o.Installation == "installed";
    h.runner->Set([&](testing::FakeRunner::Answers& a) {
      // The kind cannot be handed to the provider directly, so the status verb is made to fail in
      // the way that leads to it.
      if (o.FailureKind == "recovery-needed") {
        a.status = std::unexpected(verbapp::ErrNotInstalled);
      } else if (o.Status) {
        a.status = *o.Status;
      }
      a.version = o.Version;
    });
  }
  testing::Harness h;
  // Declared after the harness because members are initialised in that order, and this reference
  // is taken from it.
  Provider& provider = *h.provider;
};

TEST(ProviderTest, RecordStoresTheObservationAndFiltersExtras) {
  Fixture f;
  auto observed = installedSaxel("1.2.0");
  // The second key is not declared by the Saxel descriptor, so only the storage location may reach
  // the row.
  observed.Status = status({{"storage_location", "/srv/saxel"}, {"undeclared", "x"}});
  f.provider.record(observed, std::nullopt);
  auto row = f.provider.Snapshot();
  EXPECT_EQ(row.State, "installed-active");
  EXPECT_EQ(row.InstalledVersion, "1.2.0");
  EXPECT_EQ(row.CheckedAt, "2026-03-01T10:00:00Z");
  EXPECT_EQ(row.Extras, (std::map<std::string, std::string>{{"storage_location", "/srv/saxel"}}));

  // A later observation without a status drops what the earlier one read.
  f.provider.record(Observation{.At = kAt, .Truth = "unreachable", .Installation = "installed"}, std::nullopt);
  row = f.provider.Snapshot();
  EXPECT_EQ(row.State, "unknown");
  EXPECT_EQ(row.InstalledVersion, "");
  EXPECT_TRUE(row.Extras.empty());
  // The app still counts as installed, but without a status nothing except refresh is offered.
  EXPECT_EQ(row.Actions, producthub::ActionAvailability{.Refresh = true});
}

TEST(ProviderTest, RecordNeverChangesTheFailure) {
  Fixture f;
  f.provider.setFailure("catalog-failed");
  // The observation is a clean one, and even so the earlier failure stays: clearing it is left to
  // the caller.
  f.provider.record(installedSaxel("1.2.0"), std::nullopt);
  EXPECT_EQ(f.provider.Snapshot().FailureKind, "catalog-failed");
}

TEST(ProviderTest, StaleObservationsChangeNothing) {
  struct Case {
    const char* name;
    void (*between)(Provider&);  // what happens after the observation began
    bool recorded;
  } cases[] = {
      {"nothing happened", [](Provider&) {}, true},
      {"an operation began", [](Provider& p) { p.beginOperation("installing"); }, false},
      {"an operation began and ended",
       [](Provider& p) {
         p.beginOperation("installing");
         p.endOperation();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Noted before anything happens, as an observation does when it begins. In the last case the
    // provider is idle again, but the generation has moved on by two, and that alone gets the
    // observation dropped.
    const auto started = f.provider.generation();
    c.between(f.provider);
    f.provider.record(installedSaxel("1.2.0"), started);
    // Nothing was recorded earlier, so a dropped observation leaves the installation at unknown.
    EXPECT_EQ(f.provider.Snapshot().Installation, c.recorded ? "installed" : "unknown");
  }
}

TEST(ProviderTest, ObservationThatBeganDuringAnOperationIsDropped) {
  Fixture f;
  const auto during = f.provider.beginOperation("installing");
  f.provider.record(installedSaxel("1.2.0"), during);  // the generation matches, but an operation runs
  f.provider.endOperation();
  // Ending the operation does not bring the dropped observation back.
  EXPECT_EQ(f.provider.Snapshot().Installation, "unknown");
  // Without a generation it is always recorded, also while an operation runs.
  f.provider.beginOperation("installing");
  f.provider.record(installedSaxel("1.2.0"), std::nullopt);
  EXPECT_EQ(f.provider.Snapshot().Installation, "installed");
}

TEST(ProviderTest, SetFailureWaitsForNoOperation) {
  Fixture f;
  f.provider.record(installedSaxel("1.2.0"), std::nullopt);
  auto row = f.provider.setFailure("startup-failed");
  EXPECT_EQ(row.FailureKind, "startup-failed");
  EXPECT_EQ(row.State, "needs-attention");
  EXPECT_EQ(f.provider.setFailure("").FailureKind, "");

  f.provider.beginOperation("updating");
  row = f.provider.setFailure("startup-failed");
  // Empty because the call was ignored while the update runs; beginOperation had already cleared
  // the earlier failure.
  EXPECT_EQ(row.FailureKind, "");
  EXPECT_TRUE(row.Busy);
}

TEST(ProviderTest, BeginningAnOperationClearsFailureAndHolder) {
  Fixture f;
  f.provider.setFailure("unknown");
  const auto before = f.provider.generation();
  // The value returned is the generation after the raise, so it can serve as the starting point of
  // an observation.
  EXPECT_EQ(f.provider.beginOperation("uninstalling"), before + 1);
  auto row = f.provider.Snapshot();
  EXPECT_EQ(row.State, "uninstalling");
  EXPECT_EQ(row.Operation, "uninstalling");
  EXPECT_EQ(row.FailureKind, "");
  EXPECT_TRUE(f.provider.isRunning());
  f.provider.endOperation();
  EXPECT_EQ(f.provider.generation(), before + 2);
  EXPECT_FALSE(f.provider.isRunning());
  EXPECT_EQ(f.provider.Snapshot().Operation, "idle");
}

TEST(ProviderTest, FinishOperationGivesTheIdleRowWhileStillRunning) {
  struct Case {
    const char* name;
    Observation observed;
    const char* kind;
    const char* state;
    const char* failure;
    producthub::ActionAvailability actions;
    bool retrySafe;
  } cases[] = {
      {"installed", installedSaxel("1.3.0"), "", "installed-active", "",
       {.Open = true, .CheckForUpdates = true, .Uninstall = true, .Refresh = true}, false},
      {"the operation's kind wins over a clean observation", installedSaxel("1.3.0"), "version-mismatch",
       "needs-attention", "version-mismatch",
       {.Repair = true, .Open = true, .CheckForUpdates = true, .Uninstall = true, .Refresh = true}, true},
      {"the observation's kind when the operation names none",
       Observation{.At = kAt, .Truth = "known", .Installation = "installed", .FailureKind = "recovery-needed"}, "",
       "needs-attention", "recovery-needed", {.Repair = true, .Refresh = true}, true},
      {"uninstalled", uninstalled(), "", "uninstalled", "", {.Install = true, .Refresh = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Sets what finishOperation will find when it looks at the app. The kind passed to it wins;
    // with an empty one the observation's own kind is used, as in the recovery-needed case.
    f.present(c.observed);
    f.provider.beginOperation("installing");
    auto row = f.provider.finishOperation(context::Context::Background(), c.kind);
    EXPECT_FALSE(row.Busy);
    EXPECT_EQ(row.Operation, "idle");
    EXPECT_EQ(row.State, c.state);
    EXPECT_EQ(row.FailureKind, c.failure);
    EXPECT_EQ(row.Actions, c.actions);
    EXPECT_EQ(row.RetrySafe, c.retrySafe);
    EXPECT_EQ(row.BusyHolder, "");
    // The provider itself still runs until the operation is closed.
    EXPECT_TRUE(f.provider.isRunning());
    EXPECT_TRUE(f.provider.Snapshot().Busy);
    // The observation is already stored although the operation still runs, since finishOperation
    // does not go through the check for stale ones.
    EXPECT_EQ(f.provider.Snapshot().Installation, c.observed.Installation);
    f.provider.endOperation();
    // The row handed out early has to equal the later one in every field, or a caller would have
    // shown something that never came true.
    EXPECT_EQ(f.provider.Snapshot(), row);
  }
}

// Rows read while observations are recorded and operations begin and end
// are each whole: a busy row offers nothing, an idle one refresh at least.
TEST(ProviderConcurrencyTest, SnapshotWhileRecordingAndOperating) {
  Fixture f;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Reading the generation and recording are two separate locked steps. The other writer may
      // begin an operation between them, and the observation is then dropped.
      f.provider.record(i % 2 ? installedSaxel("1.2.0") : uninstalled(), f.provider.generation());
    }
  });
  writers.emplace_back([&] {
    while (!stop.load()) {
      f.provider.beginOperation("updating");
      // Ignored because the operation runs, while the same call after endOperation takes effect. A
      // busy row therefore never carries a failure here.
      f.provider.setFailure("unknown");
      f.provider.endOperation();
      f.provider.setFailure("operation-busy");
    }
  });
  for (int i = 0; i < 2000; ++i) {
    auto row = f.provider.Snapshot();
    // The flag and the fields below come from one state read under the lock, so a mixture, such as
    // a busy row that offers refresh, would mean a torn read.
    if (row.Busy) {
      ASSERT_EQ(row.Actions, producthub::ActionAvailability{});
      ASSERT_EQ(row.State, "updating");
      ASSERT_FALSE(row.RetrySafe);
    } else {
      ASSERT_TRUE(row.Actions.Refresh);
      ASSERT_EQ(row.Operation, "idle");
    }
  }
  stop = true;
  // The writers loop until the flag is set, so it has to be set before they are joined.
  for (auto& t : writers) t.join();
}

}  // namespace
}  // namespace verbappservice
