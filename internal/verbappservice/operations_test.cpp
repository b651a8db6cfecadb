// The provider's construction and operations over fakes: what each
// operation asks its collaborators, the row it gives, the lines it logs.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "appuninstall/errors.h"
#include "verbapp/verberror.h"
#include "verbappservice/provider.h"
#include "verbappservice/testing/harness.h"
#include "zevkomutation/busy.h"

namespace verbappservice {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::SaxelStatus;
using Strings = std::vector<std::string>;
using Flags = producthub::ActionAvailability;

// Checks the provider's operations by running them on a harness of fakes and comparing the
// returned row, the collaborators' call logs and the logged lines. A typical test sets the fakes'
// answers, runs Install, Update, Uninstall, Open or Refresh, then checks how far the operation got
// and that the change lock is free again. The harness's installed flag and the fake runner's
// answers stand for the machine, so a test that expects a change to take effect makes a fake's
// success callback alter them. The time limit tests run the operation on a second thread, hold it
// at a gate inside a fake collaborator and move the fake clock by hand.
const Flags kInstalledFlags{.Open = true, .CheckForUpdates = true, .Uninstall = true, .Refresh = true};
// Rows are compared with these values as a whole, so an action that is offered beyond those named
// here fails a test just as a missing one does.
const Flags kUninstalledFlags{.Install = true, .Refresh = true};

// The runner's calls other than the observing ones.
Strings Acts(const testing::FakeRunner& runner) {
  // How often an operation looks at the app is left out of the result, so tests that use this list
  // keep passing if the provider observes once more or once less. A test that cares about the
  // looks reads runner.log directly.
  Strings out;
  for (auto& c : runner.log.Calls()) {
    if (c != "status" && c != "version") out.push_back(c);
  }
  return out;
}

// Gives a failure that carries an outcome and an exit code, which the provider turns into a kind
// and a log line: kBusy with 13 is logged as "app-busy (exit 13)". A plain errors::New carries
// neither and is logged with exit -1.
errors::Error VerbFailed(std::string verb, verbapp::Outcome outcome, std::int64_t exitCode) {
  return verbapp::VerbError{.AppID = "saxel", .Verb = std::move(verb), .Outcome = outcome, .ExitCode = exitCode}
      .AsError();
}

// The minimum version and the flag are set together from requiresNewerHub, so a test cannot build
// a release in which the two disagree.
hubupdate::LatestRelease Latest(std::int64_t generation, std::string version, std::string digest,
                                bool requiresNewerHub = false) {
  hubupdate::LatestRelease r;
  r.Generation = generation;
  r.Version = std::move(version);
  r.Digest = std::move(digest);
  r.MinHubVersion = requiresNewerHub ? "9.0.0" : "";
  r.RequiresNewerHub = requiresNewerHub;
  return r;
}

// This is what the installer claims to have installed. The provider compares it with the version
// the app itself reports, so the two can be made to differ.
appinstall::Result Installed(std::string version, std::string digest, std::int64_t generation) {
  return {.AppID = "saxel", .Version = std::move(version), .Digest = std::move(digest), .Generation = generation};
}

// Makes the fake installer put the installed version in place.
void InstallPutsVersionInPlace(Harness& h) {
  // The callback keeps a reference to the harness, so it must not run after the harness is gone.
  // It changes both the installed flag and the reported version. With the flag alone the runner
  // would go on answering 1.2.0 and an install of 1.3.0 would end as version-mismatch.
  h.installer->onSuccess = [&h](const appinstall::Result& r) {
    h.installed = true;
    h.runner->Set([&](testing::FakeRunner::Answers& a) { a.version = r.Version; });
  };
}

// The lock is free again: another change of the app may begin.
void ExpectLockFree(Harness& h) {
  // Takes the lease the way a change of the app would and gives it back at once, so the check
  // itself leaves nothing held. A failed ASSERT here returns from this helper and not from the
  // test that called it.
  auto lease = h.lock.AcquireFor("saxel");
  ASSERT_TRUE(lease.has_value()) << lease.error().Message();
  ASSERT_TRUE(lease->Release().has_value());
}

// Each case starts from a complete configuration and spoils one thing, so the refusal can be put
// down to that change. A descriptor must match the compiled one in full: the right AppID with
// another DisplayName is refused like an unknown app.
TEST(ProviderConstruction, RefusesWhatItCannotServe) {
  struct Case {
    const char* why;
    void (*change)(Config&);
    // Callers tell refusals apart by the sentinel, so it is checked with errors::Is as well as
    // through the full message, which also carries the app's ID for ErrNotOffered.
    errors::Error sentinel;
    const char* message;
  } cases[] = {
      {"a descriptor that differs from the compiled one", [](Config& c) { c.Descriptor.DisplayName = "Saxel Pro"; },
       ErrNotOffered, "verbappservice: app is not a compiled verbs-v1 app: \"saxel\""},
      {"the local service", [](Config& c) { c.Descriptor = *appdescriptor::Lookup("zevko"); }, ErrNotOffered,
       "verbappservice: app is not a compiled verbs-v1 app: \"zevko\""},
      {"an unregistered app", [](Config& c) { c.Descriptor.AppID = "nope"; }, ErrNotOffered,
       "verbappservice: app is not a compiled verbs-v1 app: \"nope\""},
      {"no runner", [](Config& c) { c.Runner = nullptr; }, ErrIncomplete,
       "verbappservice: provider dependencies are incomplete"},
      {"no remover", [](Config& c) { c.Remover = nullptr; }, ErrIncomplete,
       "verbappservice: provider dependencies are incomplete"},
      {"no previewer", [](Config& c) { c.NewPreviewer = nullptr; }, ErrIncomplete,
       "verbappservice: provider dependencies are incomplete"},
      {"the null change lock", [](Config& c) { c.Lock = zevkomutation::Coordinator(); }, ErrIncomplete,
       "verbappservice: provider dependencies are incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Harness h;
    auto cfg = h.MakeConfig();
    // The change must come before New, which takes the configuration by move.
    c.change(cfg);
    auto made = New(std::move(cfg));
    ASSERT_FALSE(made.has_value());
    EXPECT_TRUE(errors::Is(made.error(), c.sentinel));
    EXPECT_EQ(made.error().Message(), c.message);
  }
}

TEST(ProviderInstall, InstallsTheLatestReleaseAndKnowsIt) {
  Harness h;
  h.installed = false;
  // Generation 7 and the digest come from the installer's result alone: no check ran before, yet
  // the row below has to know 1.3.0 as the available version and call the update state current.
  h.installer->SetResult(Installed("1.3.0", "sha256:13", 7));
  InstallPutsVersionInPlace(h);
  auto row = h.provider->Install(h.Ctx());
  EXPECT_EQ(row.State, "installed-active");
  EXPECT_EQ(row.InstalledVersion, "1.3.0");
  EXPECT_EQ(row.AvailableVersion, "1.3.0");
  EXPECT_EQ(row.LatestCheck, "known");
  EXPECT_EQ(row.Update, "current");
  EXPECT_FALSE(row.Busy);
  EXPECT_EQ(row.FailureKind, "");
  EXPECT_EQ(row.Actions, kInstalledFlags);
  // The empty brackets show that a first install pins no version or digest. An update passes the
  // release it looked up, as in "[1.3.0 sha256:13]".
  EXPECT_EQ(h.installer->log.Calls(), (Strings{"saxel production [ ]"}));
  // The first look found nothing installed; then the version is confirmed
  // and the app observed once more.
  EXPECT_EQ(h.runner->log.Calls(), (Strings{"version", "status", "version"}));
  // The returned row must also be the stored one, so that a later reader of the snapshot sees the
  // same result as the caller of Install.
  EXPECT_EQ(h.provider->Snapshot(), row);
  EXPECT_TRUE(h.Lines().empty());
  ExpectLockFree(h);
}

// The first three cases fail in the installer, the last one after it succeeded. The wrapped
// ErrReleaseChanged shows that the kind is found through the error chain, while the log line keeps
// the full text of the wrapping error.
TEST(ProviderInstall, Failures) {
  struct Case {
    const char* why;
    errors::Result<appinstall::Result> result;
    const char* kind;
    Strings lines;
  } cases[] = {
      {"approval declined", std::unexpected(appinstall::ErrCanceled), "authorization-failed",
       {"quorvantide: saxel package installation failed: authorization-failed: appinstall: administrator "
        "authorization was canceled"}},
      {"the release moved", std::unexpected(errors::Errorf("checked: %w", appinstall::ErrReleaseChanged)),
       "release-changed",
       {"quorvantide: saxel package installation failed: release-changed: checked: appinstall: the release changed "
        "since it was checked"}},
      {"anything else", std::unexpected(errors::New("disk full")), "installation-failed",
       {"quorvantide: saxel package installation failed: installation-failed: disk full"}},
      {"another version came up", Installed("1.3.0", "sha256:13", 7), "version-mismatch",
       {"quorvantide: saxel reports version \"1.2.0\" after installing \"1.3.0\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Harness h;
    h.installed = false;
    h.installer->SetResult(c.result);
    // In the last case the installer reports 1.3.0 but the runner still answers 1.2.0, and that
    // difference gives version-mismatch. The app is installed by then, yet the row asks for
    // attention.
    h.installer->onSuccess = [&h](const appinstall::Result&) { h.installed = true; };  // still 1.2.0
    auto row = h.provider->Install(h.Ctx());
    EXPECT_EQ(row.FailureKind, c.kind);
    EXPECT_EQ(row.State, "needs-attention");
    EXPECT_TRUE(row.RetrySafe);
    EXPECT_FALSE(row.Busy);
    EXPECT_EQ(h.Lines(), c.lines);
    EXPECT_FALSE(h.provider->isRunning());
    ExpectLockFree(h);
  }
}

TEST(ProviderInstall, NotOfferedTakesNoLock) {
  Harness h;  // installed and answering: no install, no repair
  // The app's lease is held on purpose. An Install that reached for the lock would come back with
  // operation-busy, so the empty failure kind below shows that it returned before that step.
  auto held = h.lock.AcquireApp("saxel");
  ASSERT_TRUE(held.has_value());
  auto row = h.provider->Install(h.Ctx());
  EXPECT_EQ(row.State, "installed-active");
  EXPECT_EQ(row.FailureKind, "");
  EXPECT_TRUE(h.installer->log.Calls().empty());
  ASSERT_TRUE(held->Release().has_value());
}

// The lock's own name for the holder wins over the external one: with "corvinel" in the lock and
// "zevko" outside, the row names corvinel. Acquire leaves no app name, so the external answer is
// used, and if that is empty too the message speaks of another install or update.
TEST(ProviderChangeLock, RefusalsNameTheHolder) {
  struct Case {
    const char* why;
    // A plain function pointer is enough because the case lambdas capture nothing. The lease is
    // returned so that the test can hold it while Install runs.
    errors::Result<zevkomutation::Lease> (*hold)(const zevkomutation::Coordinator&);
    const char* external;
    const char* holder;
    const char* message;
  } cases[] = {
      {"Zevko changed by this program", [](const zevkomutation::Coordinator& c) { return c.Acquire(); }, "zevko",
       "zevko", "Zevko is being installed, updated, or changed. Wait for it to finish, then try again."},
      {"another app, named by the lock itself",
       [](const zevkomutation::Coordinator& c) { return c.AcquireFor("corvinel"); }, "zevko", "corvinel",
       "Corvinel is being installed, updated, or changed. Wait for it to finish, then try again."},
      {"nobody named", [](const zevkomutation::Coordinator& c) { return c.Acquire(); }, "", "",
       "Another install or update is in progress. Wait for it to finish, then try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Harness h;
    h.installed = false;
    h.externalHolder = [&] { return std::string(c.external); };
    auto held = c.hold(h.lock);
    ASSERT_TRUE(held.has_value());
    auto row = h.provider->Install(h.Ctx());
    EXPECT_EQ(row.FailureKind, "operation-busy");
    EXPECT_EQ(row.BusyHolder, c.holder);
    EXPECT_EQ(row.Message, c.message);
    // A refusal is not a fault of the app: the state stays as observed, the actions stay on offer,
    // and nothing is logged or sent to the installer.
    EXPECT_EQ(row.State, "uninstalled");
    EXPECT_TRUE(row.RetrySafe);
    EXPECT_EQ(row.Actions, kUninstalledFlags);
    EXPECT_TRUE(h.installer->log.Calls().empty());
    EXPECT_TRUE(h.Lines().empty());
    ASSERT_TRUE(held->Release().has_value());
  }
}

TEST(ProviderChangeLock, AnotherLockErrorIsUnknown) {
  // This coordinator fails with an error other than "busy", so the provider must not present it as
  // another change in progress.
  Harness h(zevkomutation::Coordinator::Unavailable(errors::New("no lock folder")));
  h.installed = false;
  // An external holder is offered so that the empty BusyHolder below means something: the name is
  // used for a busy lock and not for a broken one.
  h.externalHolder = [] { return std::string("zevko"); };
  auto row = h.provider->Install(h.Ctx());
  EXPECT_EQ(row.FailureKind, "unknown");
  EXPECT_EQ(row.BusyHolder, "");
  EXPECT_EQ(row.State, "needs-attention");
  EXPECT_TRUE(h.installer->log.Calls().empty());
  EXPECT_EQ(h.Lines(), (Strings{"quorvantide: saxel lifecycle lock unavailable: no lock folder"}));
}

// Saxel 1.2.0 installed, and a check that found 1.3.0.
void OfferUpdate(Harness& h) {
  // Runs a real check through the provider instead of setting its state, so the previewer is asked
  // once here. Tests that count previewer calls must include that one.
  h.previewer->SetLatest(Latest(8, "1.3.0", "sha256:13"));
  auto row = h.provider->CheckForUpdates(h.Ctx());
  ASSERT_EQ(row.State, "update-available");
  ASSERT_TRUE(row.Actions.Update);
}

TEST(ProviderUpdate, InstallsExactlyTheCheckedRelease) {
  Harness h;
  OfferUpdate(h);
  // The version and digest equal those the previewer gives, and the runner is made to report the
  // same version afterwards, so the final confirmation agrees with what was asked for.
  h.installer->SetResult(Installed("1.3.0", "sha256:13", 8));
  InstallPutsVersionInPlace(h);
  auto row = h.provider->Update(h.Ctx());
  EXPECT_EQ(row.State, "installed-active");
  EXPECT_EQ(row.InstalledVersion, "1.3.0");
  EXPECT_EQ(row.Update, "current");
  EXPECT_EQ(row.FailureKind, "");
  // The app is asked first, with the exact target version, and the package is installed after it
  // agrees. The case in which the app refuses, in the next test, shows that the installer is then
  // not called.
  EXPECT_EQ(Acts(*h.runner), (Strings{"update --to 1.3.0"}));
  EXPECT_EQ(h.installer->log.Calls(), (Strings{"saxel production [1.3.0 sha256:13]"}));
  // One request is from the check in OfferUpdate and one from Update itself, which looks the
  // release up again instead of relying on the earlier answer.
  EXPECT_EQ(h.previewerAsked.Calls(), (Strings{"saxel production", "saxel production"}));
  ExpectLockFree(h);
}

// The cases stop at successive points. A latest release of 1.2.0 equals the installed version, so
// nothing happens and no failure is set. A release that needs a newer hub stops before the app is
// asked. A refusal by the app stops before the installer, and the last two cases fail in the
// installer.
TEST(ProviderUpdate, StopsWhereTheReleaseOrTheAppSaysNo) {
  struct Case {
    const char* why;
    hubupdate::LatestRelease latest;
    errors::Result<void> preflight;
    errors::Result<appinstall::Result> installed;
    const char* kind;
    Strings acts;
    Strings installs;
    Strings lines;
  } cases[] = {
      {"the latest is not newer", Latest(9, "1.2.0", "sha256:12"), errors::Ok(),
       Installed("1.2.0", "sha256:12", 9), "", {}, {}, {}},
      {"the latest needs a newer Quorvantide",
       Latest(9, "1.4.0", "sha256:14", true),
       errors::Ok(), Installed("1.4.0", "sha256:14", 9), "hub-too-old", {}, {}, {}},
      {"the app refuses the update", Latest(8, "1.3.0", "sha256:13"),
       std::unexpected(VerbFailed("update", verbapp::Outcome::kBusy, 13)), Installed("1.3.0", "sha256:13", 8),
       "app-busy", {"update --to 1.3.0"}, {}, {"quorvantide: saxel update preflight failed: app-busy (exit 13)"}},
      {"the release moved", Latest(8, "1.3.0", "sha256:13"), errors::Ok(),
       std::unexpected(appinstall::ErrReleaseChanged), "release-changed", {"update --to 1.3.0"},
       {"saxel production [1.3.0 sha256:13]"},
       {"quorvantide: saxel package update failed: release-changed: appinstall: the release changed since it was "
        "checked"}},
      {"the package failed", Latest(8, "1.3.0", "sha256:13"), errors::Ok(),
       std::unexpected(errors::New("msiexec exit 1603")), "update-failed", {"update --to 1.3.0"},
       {"saxel production [1.3.0 sha256:13]"},
       {"quorvantide: saxel package update failed: update-failed: msiexec exit 1603"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Harness h;
    OfferUpdate(h);
    // Replaces the answer after 1.3.0 was offered, so that Update's own lookup finds something
    // else than the check did. Set before OfferUpdate, the first two cases would never reach an
    // offered update.
    h.previewer->SetLatest(c.latest);
    h.runner->Set([&](testing::FakeRunner::Answers& a) { a.preflight = c.preflight; });
    h.installer->SetResult(c.installed);
    auto row = h.provider->Update(h.Ctx());
    EXPECT_EQ(row.FailureKind, c.kind);
    // The harness is not told to put a new version in place, so the row must go on showing 1.2.0
    // whatever the installer's fake result says.
    EXPECT_EQ(row.InstalledVersion, "1.2.0");
    EXPECT_FALSE(row.Busy);
    EXPECT_EQ(Acts(*h.runner), c.acts);
    EXPECT_EQ(h.installer->log.Calls(), c.installs);
    EXPECT_EQ(h.Lines(), c.lines);
    ExpectLockFree(h);
  }
}

TEST(ProviderUninstall, RemovesTheAppAndItsData) {
  Harness h;
  h.runner->Set([](testing::FakeRunner::Answers& a) {
    // One setting the app declares and one it does not. The remover's log below holds
    // storage_location alone, so the undeclared entry is dropped before the remover sees it.
    a.status = SaxelStatus({{"storage_location", "/srv/saxel"}, {"undeclared", "x"}});
  });
  // The remover's answer about protected paths has to travel on: the same path appears in both the
  // preflight and the remove call.
  h.remover->protectedPaths = Strings{"/srv/saxel"};
  // The app disappears when the removal succeeds and not earlier, so the uninstalled row comes
  // from looking again after that step.
  h.remover->onSuccess = [&h] { h.installed = false; };
  auto row = h.provider->Uninstall(h.Ctx(), true);
  EXPECT_EQ(row.State, "uninstalled");
  EXPECT_EQ(row.Actions, kUninstalledFlags);
  EXPECT_EQ(row.FailureKind, "");
  EXPECT_EQ(Acts(*h.runner), (Strings{"uninstall --purge"}));
  // Protected paths are settled first and the package's preflight follows. The app's own
  // uninstall, logged by the runner, falls between preflight and remove, as the failure cases of
  // the next test show.
  EXPECT_EQ(h.remover->log.Calls(), (Strings{"protected --purge storage_location=/srv/saxel",
                                             "preflight --purge /srv/saxel", "remove --purge /srv/saxel"}));
  ExpectLockFree(h);
}

// The cases follow the steps of an uninstall in order, and the acts and removals show where it
// stopped. Until the preflight has passed, the app's own uninstall is not run, so a refused purge
// leaves the app untouched. In the first case the log has two lines: the failed status read within
// the uninstall and the failed look afterwards, whose "unknown" does not replace uninstall-failed
// in the row.
TEST(ProviderUninstall, Failures) {
  // Wraps the sentinel in the way a refusal with a detail would. It is handed to setUp as an
  // argument because lambdas that become function pointers cannot capture it.
  const errors::Error purgeRefused =
      errors::Errorf("%w: Saxel did not report storage_location", appuninstall::ErrPurgeProtected);
  struct Case {
    const char* why;
    void (*setUp)(Harness&, const errors::Error&);
    const char* kind;
    Strings acts;
    Strings removals;
    Strings lines;
  } cases[] = {
      {"the status cannot be read",
       [](Harness& h, const errors::Error&) {
         h.runner->Set([](testing::FakeRunner::Answers& a) { a.status = std::unexpected(errors::New("gone")); });
       },
       "uninstall-failed", {}, {},
       {"quorvantide: saxel status failed: uninstall-failed (exit -1)",
        "quorvantide: saxel status failed: unknown (exit -1)"}},
      {"the protected location is not reported",
       [](Harness& h, const errors::Error& refused) { h.remover->protectedPaths = std::unexpected(refused); },
       "purge-protected", {}, {"protected --purge"},
       {"quorvantide: saxel package removal failed: purge-protected (purge-protected)"}},
      {"the removal's check refuses the purge",
       [](Harness& h, const errors::Error& refused) { h.remover->preflight = std::unexpected(refused); },
       "purge-protected", {}, {"protected --purge", "preflight --purge"},
       {"quorvantide: saxel package removal failed: purge-protected (purge-protected)"}},
      {"the removal's check fails",
       [](Harness& h, const errors::Error&) { h.remover->preflight = std::unexpected(errors::New("no msiexec")); },
       "uninstall-failed", {}, {"protected --purge", "preflight --purge"},
       {"quorvantide: saxel package removal failed: uninstall-failed (failed)"}},
      {"the app's own uninstall fails",
       [](Harness& h, const errors::Error&) {
         h.runner->Set([](testing::FakeRunner::Answers& a) {
           a.uninstall = std::unexpected(VerbFailed("uninstall", verbapp::Outcome::kFailed, 1));
         });
       },
       "uninstall-failed", {"uninstall --purge"}, {"protected --purge", "preflight --purge"},
       {"quorvantide: saxel uninstall failed: uninstall-failed (exit 1)"}},
      {"something is left",
       [](Harness& h, const errors::Error&) { h.remover->removed = std::unexpected(errors::New("still there")); },
       "uninstall-incomplete", {"uninstall --purge"}, {"protected --purge", "preflight --purge", "remove --purge"},
       {"quorvantide: saxel package removal failed: uninstall-incomplete (failed)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Harness h;
    // The app is observed while it still answers, so the fault set up next meets the uninstall and
    // not the provider's first look.
    ASSERT_EQ(h.provider->Refresh(h.Ctx()).State, "installed-active");
    c.setUp(h, purgeRefused);
    auto row = h.provider->Uninstall(h.Ctx(), true);
    EXPECT_EQ(row.FailureKind, c.kind);
    EXPECT_FALSE(row.Busy);
    EXPECT_EQ(Acts(*h.runner), c.acts);
    EXPECT_EQ(h.remover->log.Calls(), c.removals);
    EXPECT_EQ(h.Lines(), c.lines);
    ExpectLockFree(h);
  }
}

// The removal line names the class of the first removal sentinel the
// error holds; its kind is "purge-protected" or "uninstall-incomplete".
TEST(ProviderUninstall, RemovalLineClasses) {
  struct Case {
    const char* why;
    // The class follows the provider's order of checks and not the order in the message: an error
    // that wraps ErrRemoveFailed first and ErrPartialRemoval second is logged as partial.
    errors::Error err;
    const char* line;
  } cases[] = {
      {"part removed", errors::Errorf("msiexec: %w", appuninstall::ErrPartialRemoval),
       "quorvantide: saxel package removal failed: uninstall-incomplete (partial)"},
      {"part removed, then failed",
       errors::Errorf("%w: %w", appuninstall::ErrRemoveFailed, appuninstall::ErrPartialRemoval),
       "quorvantide: saxel package removal failed: uninstall-incomplete (partial)"},
      {"purge refused", errors::Errorf("%w: overlap", appuninstall::ErrPurgeProtected),
       "quorvantide: saxel package removal failed: purge-protected (purge-protected)"},
      {"declined prompt", appuninstall::ErrCanceled,
       "quorvantide: saxel package removal failed: uninstall-incomplete (canceled)"},
      {"not removable", appuninstall::ErrNotRemovable,
       "quorvantide: saxel package removal failed: uninstall-incomplete (not-removable)"},
      {"unsafe path", appuninstall::ErrUnsafePath,
       "quorvantide: saxel package removal failed: uninstall-incomplete (unsafe-path)"},
      {"still present", appuninstall::ErrStillPresent,
       "quorvantide: saxel package removal failed: uninstall-incomplete (still-present)"},
      {"removal failed", errors::Errorf("%w: exit 1603", appuninstall::ErrRemoveFailed),
       "quorvantide: saxel package removal failed: uninstall-incomplete (remove-failed)"},
      {"the context ended", context::Canceled,
       "quorvantide: saxel package removal failed: uninstall-incomplete (context-canceled)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Harness h;
    h.remover->removed = std::unexpected(c.err);
    // Without a purge the run still reaches the removal, where the error waits. The preflight is
    // left at its default answer so that the one logged line belongs to the removal.
    h.provider->Uninstall(h.Ctx(), false);
    EXPECT_EQ(h.Lines(), (Strings{c.line}));
  }
}

TEST(ProviderOpen, TakesOnlyTheAppsOwnLease) {
  Harness h;
  h.provider->Refresh(h.Ctx());
  // Plants an old failure so that the empty kind below proves a successful open clears it. It has
  // to come after Refresh, which would itself replace the failure and leave nothing to prove.
  h.provider->setFailure("startup-failed");
  // A change of Zevko holds the global lease; opening does not need it.
  auto zevko = h.lock.Acquire();
  ASSERT_TRUE(zevko.has_value());
  auto row = h.provider->Open(h.Ctx());
  EXPECT_EQ(row.FailureKind, "");
  EXPECT_EQ(row.State, "installed-active");
  EXPECT_EQ(Acts(*h.runner), (Strings{"start"}));
  // The app's lease is back.
  auto app = h.lock.AcquireApp("saxel");
  ASSERT_TRUE(app.has_value());
  ASSERT_TRUE(app->Release().has_value());
  ASSERT_TRUE(zevko->Release().has_value());
}

// Two refusals on one harness: first the app's lease is taken, then the start itself fails.
// Keeping the same provider shows that the holder named by the first is gone after the second.
TEST(ProviderOpen, RefusedOrFailed) {
  Harness h;
  h.provider->Refresh(h.Ctx());
  auto held = h.lock.AcquireApp("saxel");
  ASSERT_TRUE(held.has_value());
  auto row = h.provider->Open(h.Ctx());
  EXPECT_EQ(row.FailureKind, "operation-busy");
  EXPECT_EQ(row.BusyHolder, "saxel");
  EXPECT_TRUE(Acts(*h.runner).empty());
  ASSERT_TRUE(held->Release().has_value());

  h.runner->Set([](testing::FakeRunner::Answers& a) { a.start = std::unexpected(errors::New("exec failed")); });
  row = h.provider->Open(h.Ctx());
  EXPECT_EQ(row.FailureKind, "startup-failed");
  EXPECT_EQ(row.BusyHolder, "");
  EXPECT_EQ(row.State, "needs-attention");
  // One line for two failed opens: the busy refusal logged nothing, and the failed start, having
  // no exit code of its own, is logged with -1.
  EXPECT_EQ(h.Lines(), (Strings{"quorvantide: saxel start failed: startup-failed (exit -1)"}));
}

// Truth tells whether the app gave an answer and not whether the answer was good: a contract
// mismatch with exit 10 counts as known, while an error without any answer makes it unreachable.
TEST(ProviderRefresh, ReplacesTheFailureByWhatItFinds) {
  struct Case {
    const char* why;
    errors::Result<verbapp::Status> status;
    const char* kind;
    const char* truth;
    Strings lines;
  } cases[] = {
      {"the app answers", SaxelStatus(), "", "known", {}},
      {"no answer", std::unexpected(errors::New("no such file")), "unknown", "unreachable",
       {"quorvantide: saxel status failed: unknown (exit -1)"}},
      {"another contract", std::unexpected(VerbFailed("status", verbapp::Outcome::kContractMismatch, 10)),
       "contract-mismatch", "known", {"quorvantide: saxel status failed: contract-mismatch (exit 10)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Harness h;
    h.installed = false;
    h.externalHolder = [] { return std::string("zevko"); };
    auto zevko = h.lock.Acquire();
    ASSERT_TRUE(zevko.has_value());
    // A refused install leaves both a failure kind and a holder in the row, so the refresh has
    // something to replace. The lease is released and the app marked as installed before the
    // refresh looks.
    ASSERT_EQ(h.provider->Install(h.Ctx()).BusyHolder, "zevko");
    ASSERT_TRUE(zevko->Release().has_value());
    h.installed = true;
    h.runner->Set([&](testing::FakeRunner::Answers& a) { a.status = c.status; });
    auto row = h.provider->Refresh(h.Ctx());
    EXPECT_EQ(row.FailureKind, c.kind);
    EXPECT_EQ(row.BusyHolder, "");
    EXPECT_EQ(row.Truth, c.truth);
    EXPECT_EQ(row.CheckedAt, "2026-03-01T10:00:00Z");
    EXPECT_EQ(h.Lines(), c.lines);
  }
}

// A change that hangs (a server that stops sending, a prompt left open)
// ends at its limit on the caller's clock, and the lock is free again.
TEST(ProviderLimits, ChangesEndAtTheirLimit) {
  struct Case {
    const char* why;
    std::chrono::minutes limit;
    void (*setUp)(Harness&);
    producthub::AppSnapshot (*run)(Harness&);
    // Picks the fake in which the operation will hang: the installer for install and update, the
    // remover for uninstall.
    testing::Gate& (*gate)(Harness&);
    const char* kind;
    const char* line;
  } cases[] = {
      {"install", 30min, [](Harness& h) { h.installed = false; },
       [](Harness& h) { return h.provider->Install(h.Ctx()); },
       [](Harness& h) -> testing::Gate& { return h.installer->gate; }, "installation-failed",
       "quorvantide: saxel package installation failed: installation-failed: context deadline exceeded"},
      {"update", 30min, [](Harness& h) { OfferUpdate(h); }, [](Harness& h) { return h.provider->Update(h.Ctx()); },
       [](Harness& h) -> testing::Gate& { return h.installer->gate; }, "update-failed",
       "quorvantide: saxel package update failed: update-failed: context deadline exceeded"},
      {"uninstall", 45min, [](Harness& h) { h.provider->Refresh(h.Ctx()); },
       [](Harness& h) { return h.provider->Uninstall(h.Ctx(), false); },
       [](Harness& h) -> testing::Gate& { return h.remover->gate; }, "uninstall-incomplete",
       "quorvantide: saxel package removal failed: uninstall-incomplete (timed-out)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Harness h;
    c.setUp(h);
    testing::Gate& gate = c.gate(h);
    // Closed after setUp, so that the preparation runs freely and the change under test is the one
    // that is held.
    gate.Close();
    auto running = std::async(std::launch::async, [&] { return c.run(h); });
    // The operation must have reached the fake, with its deadline set, before the clock moves. If
    // the clock moved first, the limit would be counted from a later start and the sums below
    // would not hold.
    ASSERT_TRUE(gate.WaitArrived());
    // The limit reaches the collaborator as a deadline on the fake clock: 30 minutes after kStart
    // for install and update, 45 for uninstall.
    EXPECT_EQ(gate.Deadline(), testing::kStart + c.limit);
    // Tests both sides of the limit. With 30 minutes the clock first stands at 29:59 and the
    // change must still be busy; one more second brings it to the deadline.
    h.clock->Advance(c.limit - 1s);
    EXPECT_TRUE(h.provider->Snapshot().Busy);
    h.clock->Advance(1s);
    // This wait is in real time, since the thread has to wake and finish after the fake clock has
    // moved. The gate is opened before FAIL because the future from std::async joins its thread
    // when destroyed, and a held operation would hang the test there.
    if (running.wait_for(60s) != std::future_status::ready) {
      gate.Open();
      FAIL() << "the change did not end at its limit";
    }
    auto row = running.get();
    EXPECT_EQ(row.FailureKind, c.kind);
    EXPECT_FALSE(row.Busy);
    EXPECT_FALSE(h.provider->Snapshot().Busy);
    EXPECT_EQ(h.Lines(), (Strings{c.line}));
    ExpectLockFree(h);
  }
}

// A change cut at its limit may still go on (msiexec or the elevated
// helper changing the machine): meanwhile the row shows the cut
// operation's failure, and once the change has ended the app is observed
// again, as a refresh would, so the row shows what the change left.
TEST(ProviderLimits, AChangeCutAtItsLimitIsObservedAgainOnceItEnds) {
  struct Case {
    const char* why;
    std::chrono::minutes limit;
    void (*setUp)(Harness&);
    // Takes the provider as an argument because this test builds its own, with a ChangeSettled
    // hook. Calling h.provider would exercise another instance without that hook.
    producthub::AppSnapshot (*run)(const std::shared_ptr<Provider>&, Harness&);
    testing::Gate& (*gate)(Harness&);
    const char* kind;
    // What the row shows when the operation is cut, before the change has had its effect: still
    // uninstalled for an install, still installed for an uninstall.
    const char* installationAtCut;
    // What the change leaves once it ends: the app installed or not.
    bool installedAfter;
    const char* stateAfter;
  } cases[] = {
      {"install", 30min, [](Harness& h) { h.installed = false; },
       [](const std::shared_ptr<Provider>& p, Harness& h) { return p->Install(h.Ctx()); },
       [](Harness& h) -> testing::Gate& { return h.installer->gate; }, "installation-failed", "uninstalled", true,
       "installed-active"},
      {"uninstall", 45min, [](Harness&) {},
       [](const std::shared_ptr<Provider>& p, Harness& h) {
         // The first look is made here and not in setUp, which is given the harness but not the
         // provider that this test builds.
         p->Refresh(h.Ctx());
         return p->Uninstall(h.Ctx(), false);
       },
       [](Harness& h) -> testing::Gate& { return h.remover->gate; }, "uninstall-incomplete", "installed", false,
       "uninstalled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Harness h;
    testing::Gate settle;
    settle.Close();
    Config config = h.MakeConfig();
    // The provider calls this hook to wait for the end of a change it has cut. The closed gate
    // keeps it waiting, so the time between the cut and the new look can be examined.
    config.ChangeSettled = [&settle](const context::Context& ctx) { return settle.Pass(ctx); };
    auto made = New(config);
    ASSERT_TRUE(made) << made.error().Message();
    const std::shared_ptr<Provider> provider = *made;
    c.setUp(h);
    testing::Gate& gate = c.gate(h);
    gate.Close();
    auto running = std::async(std::launch::async, [&] { return c.run(provider, h); });
    ASSERT_TRUE(gate.WaitArrived());
    h.clock->Advance(c.limit);
    if (running.wait_for(60s) != std::future_status::ready) {
      // Both gates are opened before the test gives up, since the operation may be held at either
      // one and the future's destructor waits for it.
      gate.Open();
      settle.Open();
      FAIL() << "the change did not end at its limit";
    }
    auto row = running.get();
    EXPECT_EQ(row.FailureKind, c.kind);
    EXPECT_EQ(row.Installation, c.installationAtCut);
    // Meanwhile: the cut operation's failure, the lock free, no action held.
    ASSERT_TRUE(settle.WaitArrived());
    EXPECT_EQ(provider->Snapshot().FailureKind, c.kind);
    EXPECT_EQ(provider->Snapshot().State, "needs-attention");
    EXPECT_FALSE(provider->Snapshot().Busy);
    ExpectLockFree(h);

    // The outcome must be in place before the gate opens. In the other order the new look could
    // run first and record the state from before the change.
    h.installed = c.installedAfter;
    settle.Open();
    auto row_after = provider->Snapshot();
    // The new look happens in the background after Update or Install has returned, so there is no
    // call to wait on and the snapshot is polled: 6000 rounds of 10 ms, about 60 seconds at the
    // least, before the checks below decide.
    for (int i = 0; i < 6000 && row_after.State != c.stateAfter; ++i) {
      std::this_thread::sleep_for(10ms);
      row_after = provider->Snapshot();
    }
    EXPECT_EQ(row_after.State, c.stateAfter);
    // The failure of the cut operation gives way to what was found, even though nobody asked for a
    // refresh.
    EXPECT_EQ(row_after.FailureKind, "");
    EXPECT_EQ(h.Lines().back(), "quorvantide: saxel change passed its limit; observing again once the machine settles");
  }
}

}  // namespace
}  // namespace verbappservice
