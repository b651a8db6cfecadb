/*
 * Drives the update service with scripted node and catalog answers, a fake installer, and a clock
 * that moves only when a test or the fake sleeper moves it. Tests load the scripts, call the
 * service and compare whole Snapshots, stamps included. Updates run on real threads, so tests call
 * WaitIdle before reading the final state, and latches hold a check or an install at a chosen
 * point where overlap matters. Some tests also open a second coordinator on the same lock file to
 * see whether the lease is held or free.
 */
#include "hubupdate/update_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "context/testing/fakes.h"
#include "platform/testing/tempdir.h"
#include "seam/timefmt/timefmt.h"

namespace hubupdate {
namespace {

using namespace std::chrono_literals;
using context::testing::FakeClock;
using context::testing::FakeSleeper;

// Each entry is either a value or an error, so one script can mix failures and successes.
template <typename T>
using Script = std::deque<errors::Result<T>>;

// Answers in turn, then repeats the last answer.
template <typename T>
class Scripted {
 public:
  // Replaces the answers but keeps the call count, so a test can change the script midway and go
  // on counting.
  void Set(Script<T> answers) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
  }
  // Called from the test's thread and from the update task, hence the lock.
  errors::Result<T> Next() {
    std::lock_guard lock(mu_);
    ++calls_;
    // A forgotten script shows up as an error result, and the call is still counted.
    if (answers_.empty()) return std::unexpected(errors::New("unscripted"));
    auto answer = answers_.front();
    // The last entry stays in place. A script of one answer therefore serves any number of calls.
    if (answers_.size() > 1) answers_.pop_front();
    return answer;
  }
  int calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;  // guards answers_ and calls_
  Script<T> answers_;
  int calls_ = 0;
};

nodeclient::StatusResponse node(std::string version) {
  nodeclient::StatusResponse status;
  status.nodeVersion = std::move(version);
  return status;
}

// The digest is the same whatever the version, so tests that must tell releases apart by digest
// build their own LatestRelease.
LatestRelease release(std::string version, bool needsNewerHub = false) {
  return LatestRelease{.Generation = 7, .Version = version, .Digest = "sha256:" + std::string(64, 'a'),
                       .MinHubVersion = "0.9.0", .RequiresNewerHub = needsNewerHub};
}

// An installer that reports its events, then gives its answer.
class FakeInstaller final : public PackageInstaller {
 public:
  // These three are not guarded by mu. Tests set them before Apply starts the task, or from within
  // during, which runs on that task.
  std::vector<PackageProgress> events;
  std::optional<errors::Error> failure;
  std::function<void(const context::Context&)> during;  // runs before the answer

  // The order is fixed: the target is recorded, the events are reported, during runs, and only
  // then is failure read. That lets during hold an install open or set the failure itself.
  errors::Result<void> Install(const context::Context& ctx, const UpdateTarget& target,
                               const PackageProgressFunc& progress) override {
    {
      std::lock_guard lock(mu);
      targets.push_back(target);
    }
    for (const auto& event : events) progress(event);
    if (during) during(ctx);
    if (failure) return std::unexpected(*failure);
    return errors::Ok();
  }
  std::vector<UpdateTarget> installed() {
    std::lock_guard lock(mu);
    return targets;
  }

 private:
  std::mutex mu;  // guards targets
  std::vector<UpdateTarget> targets;
};

// The service's functions point back into this object, so it must outlive any update task. That is
// one more reason for tests to call WaitIdle before they end.
struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Built on the same clock, so a pause of the polling loop advances fake time and takes no real
  // three seconds.
  std::shared_ptr<FakeSleeper> sleeper = std::make_shared<FakeSleeper>(clock);
  Scripted<nodeclient::StatusResponse> status;
  Scripted<LatestRelease> check;
  Scripted<LatestRelease> preview;
  std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>();
  bool withInstaller = true;
  // Copied into the service by Make, so a test must replace it before that call. The same goes for
  // withInstaller.
  context::ThreadStarter threads = context::SystemThreads();

  Service Make() {
    return Service(ServiceConfig{
        .status = [this](const context::Context&) { return status.Next(); },
        .installer = withInstaller ? installer : nullptr,
        .catalog = {.Check = [this](const context::Context&) { return check.Next(); },
                    .PreviewLatestPackage = [this](const context::Context&) { return preview.Next(); }},
        .clock = clock,
        .sleeper = sleeper,
        .threads = threads,
    });
  }
  // Formats the fake time as the service does, so an expected CheckedAt can be compared as text.
  std::string Stamp() const { return timefmt::FormatSeconds(clock->Now()); }
};

// The digest that release() gives to each version.
const std::string kDigest = "sha256:" + std::string(64, 'a');

TEST(Snapshot, WritesEveryKeyInOrder) {
  // OperationID is left out on purpose of the listed fields and must still appear in the text, as
  // an empty string.
  Snapshot s{.State = "available", .InstalledVersion = "1.0.0", .LatestVersion = "1.1.0", .TargetDigest = "sha256:ab",
             .RequiresNewerHub = true, .MinHubVersion = "0.9.0", .Reason = "r \"q\"", .Failure = "catalog",
             .Phase = "checking", .SoftwareChanged = true, .CheckedAt = "2026-01-02T03:04:05Z"};
  // The full text is compared, so key order and the escaping of the quotes in Reason are checked
  // together.
  EXPECT_EQ(s.ToJSON(),
            R"({"state":"available","installedVersion":"1.0.0","latestVersion":"1.1.0","targetDigest":"sha256:ab",)"
            R"("requiresNewerHub":true,"minHubVersion":"0.9.0","reason":"r \"q\"","failure":"catalog",)"
            R"("operationId":"","phase":"checking","softwareChanged":true,"checkedAt":"2026-01-02T03:04:05Z"})");
  // A default record must write all its keys as well, with empty strings and false.
  EXPECT_EQ(Snapshot{}.ToJSON(),
            R"({"state":"","installedVersion":"","latestVersion":"","targetDigest":"","requiresNewerHub":false,)"
            R"("minHubVersion":"","reason":"","failure":"","operationId":"","phase":"","softwareChanged":false,)"
            R"("checkedAt":""})");
}

TEST(UpdateService, CheckNowOutcomes) {
  // The errors are wrapped, so the service has to recognize them with errors::Is and not by
  // comparing them directly.
  const auto unreachable = errors::Errorf("%w: dial", nodeclient::ErrSocketAbsent);
  const auto incompatible = errors::Errorf("%w: api 2", nodeclient::ErrIncompatible);
  const auto tampered = errors::Errorf("%w: bad signature", ErrCatalogTampered);
  const auto offline = errors::Errorf("%w: timeout", ErrCatalogUnreachable);
  struct Row {
    const char* name;
    errors::Result<nodeclient::StatusResponse> status;
    // Also filled in for rows where the node fails, to show that a good catalog answer is not even
    // read then.
    errors::Result<LatestRelease> latest;
    Snapshot want;  // CheckedAt filled in
  };
  const std::vector<Row> rows = {
      {"node unreachable", std::unexpected(unreachable), release("1.1.0"),
       {.State = "degraded", .Reason = "Couldn't reach the Zevko node to check its version."}},
      {"node incompatible", std::unexpected(incompatible), release("1.1.0"),
       {.State = "degraded",
        .Reason = "Quorvantide and the Zevko node are running incompatible versions. Update one of them to continue."}},
      {"catalog tampered", node("1.0.0"), std::unexpected(tampered),
       {.State = "degraded", .InstalledVersion = "1.0.0",
        .Reason = "The release catalog failed verification and was treated as unavailable.",
        .Failure = "catalog-verification", .Phase = "checking"}},
      {"catalog unreachable", node("1.0.0"), std::unexpected(offline),
       {.State = "degraded", .InstalledVersion = "1.0.0",
        .Reason = "Couldn't reach the release catalog. Check your connection and try again.", .Failure = "catalog",
        .Phase = "checking"}},
      {"node version invalid", node("banana"), release("1.1.0"),
       {.State = "degraded", .InstalledVersion = "banana",
        .Reason = "Couldn't compare the installed and available versions safely."}},
      {"offered version invalid", node("1.0.0"), release("1.x"),
       {.State = "degraded", .InstalledVersion = "1.0.0",
        .Reason = "Couldn't compare the installed and available versions safely."}},
      {"newer offered", node("1.0.0"), release("1.1.0", true),
       {.State = "available", .InstalledVersion = "1.0.0", .LatestVersion = "1.1.0", .TargetDigest = kDigest,
        .RequiresNewerHub = true, .MinHubVersion = "0.9.0"}},
      {"same version", node("1.1.0"), release("1.1.0"),
       {.State = "current", .InstalledVersion = "1.1.0", .LatestVersion = "1.1.0"}},
      {"node newer", node("1.2.0"), release("1.1.0"),
       {.State = "current", .InstalledVersion = "1.2.0", .LatestVersion = "1.1.0"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new fixture for each row starts the call counts at zero.
    Fixture f;
    f.status.Set({row.status});
    f.check.Set({row.latest});
    Service service = f.Make();
    Snapshot want = row.want;
    // Nothing moves the fake clock during a check, so the stamp can be worked out before the call.
    want.CheckedAt = f.Stamp();
    EXPECT_EQ(service.CheckNow(), want);
    // The returned record must also be the stored one.
    EXPECT_EQ(service.State(), want);
    // One catalog read when the node answered, none when it did not.
    EXPECT_EQ(f.check.calls(), row.status ? 1 : 0);
  }
}

TEST(UpdateService, CheckLatestReleaseReusesRecentResults) {
  Fixture f;
  // needsNewerHub is true here to show that the flag and MinHubVersion reach a "not-installed"
  // record too.
  f.preview.Set({release("2.0.0", true)});
  Service service = f.Make();
  const Snapshot first = service.CheckLatestRelease();
  EXPECT_EQ(first, (Snapshot{.State = "not-installed", .LatestVersion = "2.0.0", .RequiresNewerHub = true,
                             .MinHubVersion = "0.9.0", .CheckedAt = f.Stamp()}));
  // 899 seconds after the first result, one short of the 15-minute window, so the old record comes
  // back and the count stays at 1.
  f.clock->Advance(14min + 59s);
  EXPECT_EQ(service.CheckLatestRelease(), first);
  EXPECT_EQ(f.preview.calls(), 1);
  // Now exactly 900 seconds old. The window is strict, so the next call reads the channel again
  // and finds the failure scripted below.
  f.clock->Advance(1s);
  f.preview.Set({std::unexpected(errors::Errorf("%w: refused", ErrCatalogUnreachable))});
  const Snapshot failed = service.CheckLatestRelease();
  EXPECT_EQ(failed, (Snapshot{.State = "not-installed",
                              .Reason = "Couldn't reach the release catalog. Check your connection and try again.",
                              .Failure = "catalog", .Phase = "checking", .CheckedAt = f.Stamp()}));
  EXPECT_EQ(f.preview.calls(), 2);
  // The failed record has no version, so the 60-second window applies: at 59 seconds it is reused.
  f.clock->Advance(59s);
  EXPECT_EQ(service.CheckLatestRelease(), failed);
  EXPECT_EQ(f.preview.calls(), 2);
  // At 60 seconds the failure has run out and the third read happens.
  f.clock->Advance(1s);
  f.preview.Set({release("2.0.0")});
  EXPECT_EQ(service.CheckLatestRelease().LatestVersion, "2.0.0");
  EXPECT_EQ(f.preview.calls(), 3);
  // A CheckNow result in between is never reused.
  f.status.Set({node("1.0.0")});
  f.check.Set({release("1.0.0")});
  EXPECT_EQ(service.CheckNow().State, "current");
  // No time has passed, yet the preview is read a fourth time, because the stored record is now
  // "current".
  service.CheckLatestRelease();
  EXPECT_EQ(f.preview.calls(), 4);
}

// Each row brings the service into a state where Apply must refuse, then checks that record,
// catalog count and installer are untouched.
TEST(UpdateService, ApplyStartsNothingUnlessAnUpdateIsOffered) {
  platform::testing::TempDir dir;
  struct Row {
    const char* name;
    // Runs before the baseline is taken, so its own checks and updates do not count against the
    // row.
    std::function<void(Fixture&, Service&)> arrange;
    bool lockHeldElsewhere = false;
  };
  const std::vector<Row> rows = {
      {"before any check", [](Fixture&, Service&) {}},
      {"current",
       [](Fixture& f, Service& s) {
         f.status.Set({node("1.1.0")});
         f.check.Set({release("1.1.0")});
         s.CheckNow();
       }},
      {"not installed",
       [](Fixture& f, Service& s) {
         f.preview.Set({release("1.1.0")});
         s.CheckLatestRelease();
       }},
      {"requires a newer hub",
       [](Fixture& f, Service& s) {
         f.status.Set({node("1.0.0")});
         f.check.Set({release("1.1.0", true)});
         s.CheckNow();
       }},
      {"apply failed",
       [](Fixture& f, Service& s) {
         f.status.Set({node("1.0.0")});
         // The first answer makes the offer; the second is for the update's own check, which fails
         // before the installer is reached.
         f.check.Set({release("1.1.0"), std::unexpected(errors::Errorf("%w: x", ErrCatalogUnreachable))});
         s.CheckNow();
         s.Apply();
         // The update must be over before the record is compared, or it could still change under
         // the test.
         ASSERT_TRUE(s.WaitIdle(10s));
         ASSERT_EQ(s.State().State, "apply-failed");
       }},
      {"change lock held by another holder",
       [](Fixture& f, Service& s) {
         f.status.Set({node("1.0.0")});
         f.check.Set({release("1.1.0")});
         s.CheckNow();
       },
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    Service service = f.Make();
    service.SetMutations(zevkomutation::Coordinator(dir / "onboarding.lock"));
    row.arrange(f, service);
    // A second coordinator on the same file stands for another holder of the change lock.
    zevkomutation::Coordinator other(dir / "onboarding.lock");
    std::optional<zevkomutation::Lease> held;
    // Taken after arrange, so it stands in the way of the Apply below and of nothing earlier.
    // value() throws if the lock is not free, which fails the test.
    if (row.lockHeldElsewhere) held = other.Acquire().value();
    const Snapshot before = service.State();
    const int checks = f.check.calls();
    // Compares the whole record with its stamp, so even a rewrite with equal contents at another
    // time would show.
    EXPECT_EQ(service.Apply(), before);
    EXPECT_TRUE(service.WaitIdle(10s));
    EXPECT_EQ(service.State(), before);
    EXPECT_EQ(f.check.calls(), checks);
    EXPECT_TRUE(f.installer->installed().empty());
    if (held) {
      ASSERT_TRUE(held->Release());
    }
  }
}

// A system out of threads refuses the update's task: the update ends as
// failed at once, the change lock is free again, and a later offer can be
// applied.
TEST(UpdateService, AnUpdateWhoseTaskCannotBeMadeFailsAndFreesTheLock) {
  platform::testing::TempDir dir;
  Fixture f;
  // Refuses the first task and lets a later one through, as the second Apply below shows.
  f.threads = context::testing::RefusingThreads({1});
  Service service = f.Make();
  service.SetMutations(zevkomutation::Coordinator(dir / "onboarding.lock"));
  f.status.Set({node("1.0.0")});
  f.check.Set({release("1.1.0")});
  ASSERT_EQ(service.CheckNow().State, "available");
  const Snapshot failed = service.Apply();
  // The phase is "checking" because Apply stores its starting record before it asks for a thread.
  // TargetDigest is empty for the same reason: that record leaves it out.
  const Snapshot want{.State = "apply-failed", .InstalledVersion = "1.0.0", .LatestVersion = "1.1.0",
                      .Reason = "Zevko could not be updated. Try again.", .Failure = "installation",
                      .Phase = "checking", .CheckedAt = f.Stamp()};
  EXPECT_EQ(failed, want) << failed.ToJSON();
  EXPECT_EQ(service.State(), want);
  // True only if the failure path also cleared the flag for a running task.
  EXPECT_TRUE(service.WaitIdle(10s));
  EXPECT_TRUE(f.installer->installed().empty());
  {
    // Another coordinator can take the lock only if the refused update gave its lease back. It is
    // released again so that the second update can have it.
    auto other = zevkomutation::Coordinator(dir / "onboarding.lock").Acquire();
    ASSERT_TRUE(other) << other.error().Message();
    ASSERT_TRUE(other->Release());
  }

  // One answer for the check, one for the first poll, which still finds the old version, and one
  // for the poll after a single pause.
  f.status.Set({node("1.0.0"), node("1.0.0"), node("1.1.0")});
  ASSERT_EQ(service.CheckNow().State, "available");
  EXPECT_EQ(service.Apply().State, "applying");
  ASSERT_TRUE(service.WaitIdle(10s));
  EXPECT_EQ(service.State().State, "applied") << service.State().ToJSON();
  // One install over both attempts: the refused update never reached the installer.
  EXPECT_EQ(f.installer->installed().size(), 1u);
}

// Many rows satisfy more than one rule, so they test the order of the rules as well as each rule.
TEST(UpdateService, ClassifiesInstallFailuresFirstRuleFirst) {
  const auto canceled = errors::Errorf("%w: prompt", ErrAuthorizationCanceled);
  const auto timedOut = errors::Errorf("%w", ErrApplyTimedOut);
  const auto deadline = errors::Errorf("run: %w", context::DeadlineExceeded);
  const auto other = errors::New("exit 1603");
  const auto changed = errors::Errorf("%w: resolved 1.2.0", ErrReleaseChanged);
  struct Row {
    errors::Error err;
    bool changed;
    std::string phase;
    FailureKind want;
  };
  // The first row has a canceled prompt, changed software and the phase "downloading"; three rules
  // could match and "confirmation" must win. The second differs in the flag and phase, and there
  // the error beats "verifying". An error that names no cause is decided by its phase, and
  // "checking" falls back to "installation".
  const std::vector<Row> rows = {
      {canceled, true, "downloading", "confirmation"},  {canceled, false, "verifying", "authorization-canceled"},
      {timedOut, false, "verifying", "timeout"},         {deadline, false, "installing", "timeout"},
      {other, false, "verifying", "verification"},       {other, false, "authorizing", "authorization"},
      {other, false, "downloading", "download"},         {other, false, "installing", "installation"},
      {other, false, "checking", "installation"},       {changed, false, "downloading", "release-changed"},
      {changed, true, "downloading", "confirmation"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.want + " " + row.phase);
    EXPECT_EQ(classifyInstallErr(row.err, row.changed, row.phase).first, row.want);
  }
  // The sentence must follow the kind: with changed software the text may not claim that nothing
  // was changed.
  EXPECT_EQ(classifyInstallErr(other, true, "installing").second,
            "Zevko was updated, but Quorvantide could not confirm completion. Check its status before retrying.");
  EXPECT_EQ(classifyInstallErr(other, false, "installing").second, "Zevko could not be installed. Try again.");
  EXPECT_EQ(classifyInstallErr(changed, false, "downloading").second,
            "A newer Zevko release was published during the update. Zevko was not changed. Check for updates, then "
            "try again.");
}

// One update from an "available" offer of 1.1.0 over node 1.0.0.
struct UpdateRow {
  const char* name;
  Script<LatestRelease> checks;  // after the offering check
  // Reported by the fake installer in this order before it answers.
  std::vector<PackageProgress> events;
  std::optional<errors::Error> installFailure;
  // Loaded after the offering check, so its first entry answers the first poll after the install.
  Script<nodeclient::StatusResponse> nodeAfterInstall;
  bool withInstaller = true;
  Snapshot want;  // CheckedAt filled in
  // Fake time the update should take, as a lower bound. Rows that end without a pause leave it at
  // zero.
  context::Duration elapsed{};
};

TEST(UpdateService, UpdateOutcomes) {
  const auto down = errors::Errorf("%w: refused", nodeclient::ErrConnRefused);
  // Software counts as changed from "installation" on, so a full run leaves the flag true.
  const std::vector<PackageProgress> allSteps = {{"download", false}, {"verification", false},
                                                 {"installation", true}};
  // Where time matters it follows from the polls. Two refused reads and one old version mean three
  // pauses of 3 seconds, hence 9s; a node that never reaches the target uses up the whole 120s.
  // The "bogus" event carries true but is ignored, so that row ends with SoftwareChanged false. In
  // the last row "installation" sets the flag and a later "download" with false must not clear it.
  const std::vector<UpdateRow> rows = {
      {"confirmed at the first poll", {release("1.1.0")}, allSteps, {}, {node("1.1.0")}, true,
       {.State = "applied", .InstalledVersion = "1.1.0", .LatestVersion = "1.1.0", .SoftwareChanged = true}},
      {"node comes back after a while", {release("1.1.0")}, allSteps, {},
       {std::unexpected(down), std::unexpected(down), node("1.0.0"), node("1.1.0")}, true,
       {.State = "applied", .InstalledVersion = "1.1.0", .LatestVersion = "1.1.0", .SoftwareChanged = true},
       9s},
      {"catalog already offers a newer one",
       {release("1.1.0"), LatestRelease{.Generation = 8, .Version = "1.2.0", .Digest = "sha256:bb",
                                        .MinHubVersion = "1.0.0", .RequiresNewerHub = true}},
       allSteps, {}, {node("1.1.0")}, true,
       {.State = "available", .InstalledVersion = "1.1.0", .LatestVersion = "1.2.0", .TargetDigest = "sha256:bb",
        .RequiresNewerHub = true, .MinHubVersion = "1.0.0", .SoftwareChanged = true}},
      {"catalog fails at the last check",
       {release("1.1.0"), std::unexpected(errors::Errorf("%w: x", ErrCatalogUnreachable))}, allSteps, {},
       {node("1.1.0")}, true,
       {.State = "applied", .InstalledVersion = "1.1.0", .LatestVersion = "1.1.0",
        .Reason = "Zevko was updated. Quorvantide will check for newer releases again later.",
        .SoftwareChanged = true}},
      {"node answers a version that is none", {release("1.1.0")}, allSteps, {}, {node("1.1")}, true,
       {.State = "apply-failed", .InstalledVersion = "1.1", .LatestVersion = "1.1.0",
        .Reason = "Zevko was updated, but Quorvantide could not confirm its version. Check its status before retrying.",
        .Failure = "confirmation", .Phase = "health-checking", .SoftwareChanged = true}},
      {"node keeps the old version", {release("1.1.0")}, allSteps, {}, {node("1.0.0")}, true,
       {.State = "apply-failed", .InstalledVersion = "1.0.0", .LatestVersion = "1.1.0",
        .Reason = "Zevko was updated, but did not become ready in time. Check its status before retrying.",
        .Failure = "confirmation", .Phase = "health-checking", .SoftwareChanged = true},
       120s},
      {"node never comes back", {release("1.1.0")}, allSteps, {}, {std::unexpected(down)}, true,
       {.State = "apply-failed", .InstalledVersion = "1.0.0", .LatestVersion = "1.1.0",
        .Reason = "Zevko was updated, but did not become ready in time. Check its status before retrying.",
        .Failure = "confirmation", .Phase = "health-checking", .SoftwareChanged = true},
       120s},
      {"release turned out to need a newer hub", {release("1.1.0", true)}, {}, {}, {}, true,
       {.State = "available", .InstalledVersion = "1.0.0", .LatestVersion = "1.1.0", .TargetDigest = kDigest,
        .RequiresNewerHub = true, .MinHubVersion = "0.9.0",
        .Reason = "This release requires a newer version of Quorvantide."}},
      {"catalog tampered at the update's check",
       {std::unexpected(errors::Errorf("%w: sig", ErrCatalogTampered))}, {}, {}, {}, true,
       {.State = "apply-failed", .InstalledVersion = "1.0.0", .LatestVersion = "1.1.0",
        .Reason = "The release catalog failed verification and was treated as unavailable.",
        .Failure = "catalog-verification", .Phase = "checking"}},
      {"no package installer", {release("1.1.0")}, {}, {}, {}, false,
       {.State = "apply-failed", .InstalledVersion = "1.0.0", .LatestVersion = "1.1.0",
        .Reason = "Zevko could not be updated. Try again.", .Failure = "installation", .Phase = "checking"}},
      {"authorization refused before any step", {release("1.1.0")}, {}, errors::New("account"), {}, true,
       {.State = "apply-failed", .InstalledVersion = "1.0.0", .LatestVersion = "1.1.0",
        .Reason = "Quorvantide could not request administrator authorization. Zevko was not changed.",
        .Failure = "authorization", .Phase = "authorizing"}},
      {"download fails", {release("1.1.0")}, {{"download", false}}, errors::New("fetch"), {}, true,
       {.State = "apply-failed", .InstalledVersion = "1.0.0", .LatestVersion = "1.1.0",
        .Reason = "Zevko could not be downloaded. Check your connection and try again.", .Failure = "download",
        .Phase = "downloading"}},
      {"package refused", {release("1.1.0")}, {{"download", false}, {"verification", false}, {"bogus", true}},
       errors::New("signature"), {}, true,
       {.State = "apply-failed", .InstalledVersion = "1.0.0", .LatestVersion = "1.1.0",
        .Reason = "The Zevko installer could not be verified and was not installed.", .Failure = "verification",
        .Phase = "verifying"}},
      {"prompt dismissed", {release("1.1.0")}, {{"download", false}, {"installation", false}},
       errors::Errorf("%w", ErrAuthorizationCanceled), {}, true,
       {.State = "apply-failed", .InstalledVersion = "1.0.0", .LatestVersion = "1.1.0",
        .Reason = "Administrator authorization was canceled. Zevko was not changed.",
        .Failure = "authorization-canceled", .Phase = "installing"}},
      {"failure after software changed", {release("1.1.0")}, {{"installation", true}, {"download", false}},
       errors::Errorf("%w", ErrAuthorizationCanceled), {}, true,
       {.State = "apply-failed", .InstalledVersion = "1.0.0", .LatestVersion = "1.1.0",
        .Reason = "Zevko was updated, but Quorvantide could not confirm completion. Check its status before retrying.",
        .Failure = "confirmation", .Phase = "downloading", .SoftwareChanged = true}},
  };
  // One lock file serves all rows, so a lease that one row failed to give back would stop the next
  // row's update.
  platform::testing::TempDir dir;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.withInstaller = row.withInstaller;
    f.installer->events = row.events;
    f.installer->failure = row.installFailure;
    Service service = f.Make();
    service.SetMutations(zevkomutation::Coordinator(dir / "onboarding.lock"));
    f.status.Set({node("1.0.0")});
    Script<LatestRelease> checks = row.checks;
    // Puts the offering check in front, so CheckNow takes this answer and the update's own check
    // takes the row's first one.
    checks.push_front(release("1.1.0"));
    f.check.Set(checks);
    ASSERT_EQ(service.CheckNow().State, "available");
    const auto start = f.clock->Now();
    // Must come after CheckNow, which needs the old version for an offer, and before Apply, whose
    // task may poll at once.
    f.status.Set(row.nodeAfterInstall);

    // Stamped before the update's task starts, which moves the fake clock.
    const std::string startedAt = f.Stamp();
    const Snapshot applying = service.Apply();
    // The returned record is the one the update started with, however far the task has run since.
    // It carries no TargetDigest.
    EXPECT_EQ(applying, (Snapshot{.State = "applying", .InstalledVersion = "1.0.0", .LatestVersion = "1.1.0",
                                  .Phase = "checking", .CheckedAt = startedAt}));
    // The 10 seconds are real time. Even the 120s rows end quickly, since their pauses only move
    // the fake clock.
    ASSERT_TRUE(service.WaitIdle(10s));
    Snapshot want = row.want;
    // Taken after the update: the final record is stamped after the last pause and nothing moves
    // the clock later.
    want.CheckedAt = f.Stamp();
    EXPECT_EQ(service.State(), want);
    EXPECT_GE(f.clock->Now() - start, row.elapsed);
    // Allows one extra poll and a second of slack, so the 9s row must end in at least 9 and less
    // than 13 seconds. An extra pair of pauses would fail it.
    EXPECT_LT(f.clock->Now() - start, row.elapsed + pollInterval + 1s);
    // The installer is reached only if there is one, the update's check succeeded and the release
    // does not need a newer hub.
    if (row.withInstaller && row.checks.front() && !row.checks.front()->RequiresNewerHub) {
      // The installer gets exactly the release the update's own check resolved.
      EXPECT_EQ(f.installer->installed(),
                (std::vector<UpdateTarget>{{.Version = row.checks.front()->Version,
                                            .Digest = row.checks.front()->Digest}}));
    } else {
      EXPECT_TRUE(f.installer->installed().empty());
    }
    // The lease is free again, whatever the outcome.
    auto again = zevkomutation::Coordinator(dir / "onboarding.lock").Acquire();
    ASSERT_TRUE(again);
    // Released before the next Apply, which would otherwise be refused for the lock and not for
    // its record.
    EXPECT_TRUE(again->Release());
    // In this table each "available" outcome needs a newer hub, so a second Apply has nothing to
    // start and returns the state as it was.
    EXPECT_EQ(service.Apply().State, want.State == "available" && !want.RequiresNewerHub ? "applying" : want.State);
    ASSERT_TRUE(service.WaitIdle(10s));
  }
}

// No coordinator is set, so this update runs without a lease.
TEST(UpdateService, UpdateThatOutlastsItsLimitTimesOut) {
  Fixture f;
  f.installer->events = {{"download", false}};
  // The transaction runs until the update's own limit ends it.
  f.installer->during = [&](const context::Context& ctx) {
    // The update's context takes its deadline from this clock, so moving it by the full limit
    // expires the context while the install is still running.
    f.clock->Advance(defaultApplyTimeout);
    ASSERT_TRUE(ctx.Done());
    // The installer reads failure after during returns, so the context's own error becomes its
    // answer.
    f.installer->failure = ctx.Err().error();
  };
  Service service = f.Make();
  f.status.Set({node("1.0.0")});
  f.check.Set({release("1.1.0")});
  service.CheckNow();
  service.Apply();
  ASSERT_TRUE(service.WaitIdle(10s));
  const Snapshot s = service.State();
  EXPECT_EQ(s.State, "apply-failed");
  // The phase is "downloading", yet the expired deadline comes first in the classification and
  // gives "timeout" instead of "download".
  EXPECT_EQ(s.Failure, "timeout");
  EXPECT_EQ(s.Reason, "Zevko update took too long. Check its status before retrying.");
}

TEST(UpdateService, OvertakenChecksAreDropped) {
  // Two overlapping checks: the first one's result never replaces the second's.
  {
    Fixture f;
    f.status.Set({node("1.0.0")});
    // The first latch tells the test that check one is inside the catalog; the second keeps it
    // there until check two has finished.
    std::latch firstInCatalog(1), secondDone(1);
    std::atomic<int> call{0};
    // Built by hand because Make's catalog function cannot block. No installer is needed, as
    // nothing is applied here.
    Service service(ServiceConfig{
        .status = [&](const context::Context&) { return f.status.Next(); },
        .catalog = {.Check =
                        [&](const context::Context&) -> errors::Result<LatestRelease> {
                          if (call++ == 0) {
                            firstInCatalog.count_down();
                            secondDone.wait();
                            // Would give "available" if it were published, so a lost guard is easy
                            // to see against the expected "current".
                            return release("9.0.0");
                          }
                          return release("1.0.0");
                        }},
        .clock = f.clock,
        .sleeper = f.sleeper,
    });
    // launch::async is required. A deferred call would not start before get(), and the wait below
    // would never end.
    auto first = std::async(std::launch::async, [&] { return service.CheckNow(); });
    // Makes sure the first check already holds the older generation when the second one begins.
    firstInCatalog.wait();
    const Snapshot second = service.CheckNow();
    secondDone.count_down();
    EXPECT_EQ(second.State, "current");
    // The overtaken call must return the second check's record, not its own 9.0.0 result.
    EXPECT_EQ(first.get(), second);
    EXPECT_EQ(service.State(), second);
  }
  // A check that ends after an update began returns the update's snapshot.
  {
    Fixture f;
    f.check.Set({release("1.1.0")});
    std::latch inStatus(1), updateRunning(1), finishInstall(1);
    std::atomic<int> statusCalls{0};
    // Holds the install open, so the late check is certain to end while the update is running.
    f.installer->during = [&](const context::Context&) {
      updateRunning.count_down();
      finishInstall.wait();
    };
    Service service(ServiceConfig{
        .status = [&](const context::Context&) -> errors::Result<nodeclient::StatusResponse> {
          // The first read belongs to the late check and waits until the install has begun.
          if (statusCalls++ == 0) {
            inStatus.count_down();
            updateRunning.wait();
          }
          // Read 2 is the check that makes the offer, and read 3 the first poll after the install,
          // which must see 1.1.0. The late check also gets 1.0.0, because only two reads have
          // happened when it is let go.
          return node(statusCalls > 2 ? "1.1.0" : "1.0.0");
        },
        .installer = f.installer,
        .catalog = {.Check = [&](const context::Context&) { return f.check.Next(); }},
        .clock = f.clock,
        .sleeper = f.sleeper,
    });
    auto late = std::async(std::launch::async, [&] { return service.CheckNow(); });
    // Without this wait the second check could make read 1 and block, with no update coming to
    // release it.
    inStatus.wait();
    ASSERT_EQ(service.CheckNow().State, "available");
    const Snapshot applying = service.Apply();
    ASSERT_EQ(applying.State, "applying");
    updateRunning.wait();
    // The late check found 1.1.0 over 1.0.0 and would publish an offer; the running update makes
    // it return the progress record instead.
    const Snapshot dropped = late.get();
    EXPECT_EQ(dropped.State, "applying");
    // The fake installer reports no events here, so the phase is still the one set just before
    // Install.
    EXPECT_EQ(dropped.Phase, "authorizing");
    finishInstall.count_down();
    ASSERT_TRUE(service.WaitIdle(10s));
    EXPECT_EQ(service.State().State, "applied");
    // While an update runs neither check starts.
  }
}

// The calls do not block during an update; they return its current record at once and read
// nothing.
TEST(UpdateService, ChecksWaitOutARunningUpdate) {
  Fixture f;
  std::latch updateRunning(1), finishInstall(1);
  f.installer->during = [&](const context::Context&) {
    updateRunning.count_down();
    finishInstall.wait();
  };
  f.status.Set({node("1.0.0")});
  f.check.Set({release("1.1.0")});
  Service service = f.Make();
  service.CheckNow();
  service.Apply();
  updateRunning.wait();
  // The installer is blocked, so the record cannot move between this copy and the three
  // comparisons below.
  const Snapshot during = service.State();
  const int checks = f.check.calls();
  EXPECT_EQ(service.CheckNow(), during);
  EXPECT_EQ(service.CheckLatestRelease(), during);
  EXPECT_EQ(service.Apply(), during);
  // Neither check reached the catalog, and the second Apply started no second update.
  EXPECT_EQ(f.check.calls(), checks);
  EXPECT_EQ(f.preview.calls(), 0);
  // Set before the install is let go, so the first poll already finds the new version.
  f.status.Set({node("1.1.0")});
  finishInstall.count_down();
  ASSERT_TRUE(service.WaitIdle(10s));
  EXPECT_EQ(service.State().State, "applied");
}

// 8 threads make 50 calls each, 400 in all. What a call returns depends on timing, so only what
// holds for every record is checked; the test is mainly there for races and deadlocks.
TEST(UpdateService, ManyCallersAtOnce) {
  Fixture f;
  f.status.Set({node("1.0.0")});
  f.check.Set({release("1.1.0")});
  Service service = f.Make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Two threads for each kind of call: 0 and 4 apply, 1 and 5 preview, 2 and 6 read the
        // state, 3 and 7 check.
        Snapshot s = (t % 4 == 0) ? service.Apply() : (t % 4 == 1) ? service.CheckLatestRelease()
                                                    : (t % 4 == 2) ? service.State() : service.CheckNow();
        EXPECT_TRUE(s.OperationID.empty());
        (void)s.ToJSON();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // An update may still be polling after the joins. The node keeps answering 1.0.0, so it ends at
  // its fake deadline, and the fixture must live until then.
  EXPECT_TRUE(service.WaitIdle(10s));
}

}  // namespace
}  // namespace hubupdate
