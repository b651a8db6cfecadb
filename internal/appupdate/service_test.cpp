/*
 * Drives the service through fakes and compares whole snapshots, so an unexpected change in any
 * field fails a test. Rig builds a service whose tasks are counted, and gates and promises hold
 * those tasks at known points instead of sleeping. A typical test sets the fakes' answers, calls
 * the service, opens the gate, waits until the tasks are idle and reads State(). Answers are set
 * before the task that reads them can get there.
 */
#include "appupdate/service.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "appupdate/updateerrors.h"
#include "context/testing/fakes.h"

namespace appupdate {
namespace {

// A gate a fake waits at until the test opens it.
class Gate {
 public:
  // The gate stays open, so a task that arrives later passes without waiting.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    // The predicate covers an Open that came before the Wait as well as spurious wake-ups.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Tasks the service starts; the test waits until every one has ended.
class Tasks {
 public:
  // The returned function refers to this object, so Tasks must outlive the tasks started through
  // it.
  context::ThreadStarter Starter() {
    return [this](std::function<void()> fn) {
      {
        std::lock_guard lock(mu_);
        // Counted before the thread exists; counting inside it would let WaitIdle see zero between
        // the start and the first line.
        ++running_;
      }
      return std::thread([this, fn = std::move(fn)] {
        fn();
        std::lock_guard lock(mu_);
        --running_;
        // Notified with the lock held: WaitIdle cannot return, and the owner cannot destroy cv_,
        // until this thread releases mu_.
        cv_.notify_all();
      });
    };
  }
  // Returns at once when nothing was started, so tests also use it to show that no check ran.
  void WaitIdle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

struct FakeEligibility final : InstallEligibility {
  EligibilityResult result{.Eligible = true, .Reason = "eligible", .InstallPath = "/opt/Ostrevale/Quorvantide"};
  EligibilityResult Check(const context::Context&) override { return result; }
};

struct FakeResolver final : ReleaseResolver {
  // The default is an answered question with false inside: nothing newer, which the service shows
  // as "current".
  errors::Result<std::pair<ResolvedRelease, bool>> answer{std::pair<ResolvedRelease, bool>{}};
  Gate* hold = nullptr;        // waited at once started is signalled
  std::promise<void>* started = nullptr;
  errors::Result<std::pair<ResolvedRelease, bool>> Resolve(const context::Context&, std::string_view) override {
    if (started) {
      started->set_value();
      // Emptied after the first call because a promise throws when it is set twice.
      started = nullptr;
    }
    if (hold) hold->Wait();
    return answer;
  }
};

// The fixed id lets tests recognise this transaction when it reaches Begin or Discard.
Transaction Downloaded() {
  Transaction tx;
  tx.id = "0123456789abcdef0123456789abcdef";
  return tx;
}

// Signals started, runs during, then waits at release before it answers. The context is ignored,
// so a cancelled download can still succeed late. The promises can be set once, so one instance
// serves one download and one discard.
struct FakeDownloader : ArtifactDownloader {
  errors::Result<Transaction> answer{Downloaded()};
  Gate release;
  std::promise<void> started;
  // Runs on the service's download task, with the real progress callback.
  std::function<void(const ProgressFunc&)> during;
  std::mutex mu;  // guards discarded
  std::vector<std::string> discarded;
  std::promise<void> discardedOne;

  errors::Result<Transaction> Download(const context::Context&, const std::string&, const ResolvedRelease&,
                                       const ProgressFunc& progress) override {
    started.set_value();
    if (during) during(progress);
    release.Wait();
    // Read after the gate, so a test may change the answer until it opens release.
    return answer;
  }
  errors::Result<void> Discard(const std::string& id) override {
    std::lock_guard lock(mu);
    discarded.push_back(id);
    // Set after the id is stored, so whoever waits for it knows the discard was recorded.
    discardedOne.set_value();
    return errors::Ok();
  }
};

// Adds the second interface the hand-over looks for; a plain FakeDownloader lacks it and so makes
// the hand-over fail.
struct ReplacingDownloader final : FakeDownloader, ReplacementRequester {
  errors::Result<void> request = errors::Ok();
  errors::Result<void> RequestReplacement(const std::string&) override { return request; }
};

struct FakeLauncher final : ReplacementLauncher {
  errors::Result<void> begin = errors::Ok();
  std::promise<void> exited;
  std::vector<std::string> begun;
  errors::Result<void> Begin(const std::string& id) override {
    // Recorded before answering, so a Begin that fails is counted as well.
    begun.push_back(id);
    return begin;
  }
  // Only signals: the test process goes on and can read the final state.
  void ExitHost() override { exited.set_value(); }
};

struct FakeSuccess final : StartupSuccessStore {
  StartupOutcome outcome;
  std::vector<std::string> asked;
  StartupOutcome Consume(std::string_view current) override {
    // Keeps each version asked for, so its length also tells how often Consume ran.
    asked.emplace_back(current);
    return outcome;
  }
};

// Its Size of 4096 is where the TotalBytes in the expected snapshots come from.
const ResolvedRelease kOffer = [] {
  ResolvedRelease r;
  r.Version = "1.5.0";
  r.URL = "https://releases.example/q.msi";
  r.Size = 4096;
  r.ReleaseNotesURL = "https://ostrevale.example/notes/1.5.0";
  return r;
}();

StartupOutcome Outcome(std::string version, bool found, std::optional<errors::Error> error) {
  return StartupOutcome{std::move(version), found, std::move(error)};
}

EligibilityResult Eligible(bool eligible, std::string reason) { return EligibilityResult{eligible, std::move(reason), ""}; }

// One service's surroundings: public fakes to set up beforehand or inspect afterwards, and the
// service built from them by Make or Offering.
struct Rig {
  std::shared_ptr<FakeEligibility> eligibility = std::make_shared<FakeEligibility>();
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<ReplacingDownloader> downloader = std::make_shared<ReplacingDownloader>();
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
  std::shared_ptr<FakeSuccess> success = std::make_shared<FakeSuccess>();
  // The extra 750 ms shows that CheckedAt drops the fraction, as the expected stamps have whole
  // seconds.
  std::shared_ptr<context::testing::FakeClock> clock = std::make_shared<context::testing::FakeClock>(
      context::Time(std::chrono::seconds(1'767'225'600) + std::chrono::milliseconds(750)));
  Tasks tasks;

  // Waits before any member is destroyed, since the tasks use them. A test must have opened every
  // gate its tasks wait at, or this does not return.
  ~Rig() { tasks.WaitIdle(); }

  // A null downloader means the rig's own, which can also mark a replacement; launcher = false
  // leaves the replacement part empty. The parameters hide the members of the same name, hence
  // this->.
  std::shared_ptr<Service> Make(std::shared_ptr<ArtifactDownloader> downloader = nullptr, bool launcher = true) {
    return std::make_shared<Service>(ServiceConfig{
        .installedVersion = "1.4.0",
        .eligibility = eligibility,
        .resolver = resolver,
        .downloader = downloader ? downloader : this->downloader,
        .replacement = launcher ? std::shared_ptr<ReplacementLauncher>(this->launcher) : nullptr,
        .success = success,
        .clock = clock,
        .threads = tasks.Starter(),
    });
  }
  // A service whose manual check found the offer.
  std::shared_ptr<Service> Offering(std::shared_ptr<ArtifactDownloader> downloader = nullptr, bool launcher = true) {
    resolver->answer = std::pair<ResolvedRelease, bool>{kOffer, true};
    auto service = Make(std::move(downloader), launcher);
    // CheckNow runs on the test's thread, so the offer is in place on return without waiting for
    // tasks.
    EXPECT_EQ(service->CheckNow().State, "available");
    return service;
  }
};

TEST(SnapshotTest, WritesEveryKeyInOrder) {
  // TotalBytes is 2^53 + 1, which a double cannot hold: it would become 9007199254740992. The
  // exact digits show that the count stays an integer.
  Snapshot s{.State = "downloading", .InstalledVersion = "1.4.0", .AvailableVersion = "1.5.0",
             .ReleaseNotesURL = "https://ostrevale.example/notes", .Reason = "", .Visible = true,
             .CanRetry = false, .DownloadedBytes = 1024, .TotalBytes = 9007199254740993, .CanCancel = true,
             .FailureClass = "", .CheckedAt = "2026-01-01T00:00:00Z"};
  EXPECT_EQ(ToJSON(s).dump(),
            R"({"state":"downloading","installedVersion":"1.4.0","availableVersion":"1.5.0",)"
            R"("releaseNotesURL":"https://ostrevale.example/notes","reason":"","visible":true,"canRetry":false,)"
            R"("downloadedBytes":1024,"totalBytes":9007199254740993,"canCancel":true,"failureClass":"",)"
            R"("checkedAt":"2026-01-01T00:00:00Z"})");
  // A default Snapshot still writes all the keys, with empty strings, false and 0.
  EXPECT_EQ(ToJSON(Snapshot{}).dump(),
            R"({"state":"","installedVersion":"","availableVersion":"","releaseNotesURL":"","reason":"",)"
            R"("visible":false,"canRetry":false,"downloadedBytes":0,"totalBytes":0,"canCancel":false,)"
            R"("failureClass":"","checkedAt":""})");
}

// In each case the stored outcome is told instead of a check. The joined error shows that the
// failure is found by identity inside a combination, even with found false.
TEST(ServiceStartupTest, TellsThePreviousOutcomeOrChecksQuietly) {
  struct Case {
    const char* name;
    StartupOutcome outcome;
    Snapshot want;  // CheckedAt empty: no check ran
  } cases[] = {
      {"restart required",
       Outcome("1.5.0", true, errors::Errorf("store: %w", ErrRestartRequired)),
       {.State = "succeeded", .InstalledVersion = "1.4.0", .AvailableVersion = "1.5.0",
        .Reason = "Quorvantide was updated. Restart Windows to finish the update.", .Visible = true}},
      {"previous update failed, joined with its cause",
       Outcome("", false, errors::Join(ErrPreviousUpdateFailed, ErrUpdateResultMissing)),
       {.State = "failed", .InstalledVersion = "1.4.0",
        .Reason = "Quorvantide could not confirm completion of the previous update. Installed version: 1.4.0. "
                  "Check for updates or contact support.",
        .Visible = true, .CanRetry = true, .FailureClass = "check"}},
      {"installed and confirmed",
       Outcome("1.4.0", true, std::nullopt),
       {.State = "succeeded", .InstalledVersion = "1.4.0", .AvailableVersion = "1.4.0",
        .Reason = "Quorvantide 1.4.0 was installed successfully.", .Visible = true}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.success->outcome = c.outcome;
    auto service = rig.Make();
    EXPECT_EQ(service->StartStartupCheck(), c.want) << c.name;
    // The second call has to return the stored snapshot; the single entry in asked below shows
    // that Consume was not run again.
    EXPECT_EQ(service->StartStartupCheck(), c.want) << c.name << ": second call";
    rig.tasks.WaitIdle();
    // A check would have replaced the outcome and filled CheckedAt.
    EXPECT_EQ(service->State(), c.want) << c.name << ": no check ran";
    EXPECT_EQ(rig.success->asked, std::vector<std::string>{"1.4.0"}) << c.name;
  }
}

// Neither case has an outcome to show: one has no error, the other an error that is not one of the
// two the service knows. Both must lead to a check without a visible message.
TEST(ServiceStartupTest, NothingToTellOrAnotherFailureStartsTheQuietCheck) {
  struct Case {
    const char* name;
    StartupOutcome outcome;
  } cases[] = {
      {"nothing to report", Outcome("", false, std::nullopt)},
      {"folder unreadable", Outcome("", false, errors::New("appupdate: read transactions: permission denied"))},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.success->outcome = c.outcome;
    Gate hold;
    // Holds the check inside Resolve until the returned "checking" snapshot has been compared.
    rig.resolver->hold = &hold;
    auto service = rig.Make();
    EXPECT_EQ(service->StartStartupCheck(), (Snapshot{.State = "checking", .InstalledVersion = "1.4.0"})) << c.name;
    hold.Open();
    // Once idle, the result is published and no task still uses hold, which is destroyed before
    // the rig.
    rig.tasks.WaitIdle();
    // The same result as a manual check, but without its sentence and with Visible false.
    EXPECT_EQ(service->State(), (Snapshot{.State = "current", .InstalledVersion = "1.4.0",
                                          .CheckedAt = "2026-01-01T00:00:00Z"}))
        << c.name;
  }
}

// Runs each row twice, as an automatic and as a manual check, each on a fresh rig. The ineligible
// rows give the resolver an error on purpose: had it been asked, the state would be "failed"
// instead of "unavailable".
TEST(ServiceCheckTest, AutomaticResultsStayQuietManualOnesShow) {
  const errors::Error offline = errors::New("dial tcp: connection refused");
  struct Case {
    const char* name;
    EligibilityResult eligibility;
    errors::Result<std::pair<ResolvedRelease, bool>> resolved;
    Snapshot automatic;
    Snapshot manual;
  } cases[] = {
      {"newer release", Eligible(true, "eligible"), std::pair<ResolvedRelease, bool>{kOffer, true},
       {.State = "available", .AvailableVersion = "1.5.0",
        .ReleaseNotesURL = "https://ostrevale.example/notes/1.5.0", .Visible = true},
       {.State = "available", .AvailableVersion = "1.5.0",
        .ReleaseNotesURL = "https://ostrevale.example/notes/1.5.0", .Visible = true}},
      {"nothing newer", Eligible(true, "eligible"), std::pair<ResolvedRelease, bool>{},
       {.State = "current"},
       {.State = "current", .Reason = "Quorvantide is up to date.", .Visible = true}},
      {"read-only copy", Eligible(false, "read-only"), offline,
       {.State = "unavailable"},
       {.State = "unavailable",
        .Reason = "Install the latest Quorvantide version manually because this copy cannot replace itself.",
        .Visible = true}},
      {"identity mismatch", Eligible(false, "identity-mismatch"), offline,
       {.State = "unavailable"},
       {.State = "unavailable", .Reason = "Updates are unavailable because this installation could not be verified.",
        .Visible = true}},
      {"unsupported location", Eligible(false, "unsupported-location"), offline,
       {.State = "unavailable"},
       {.State = "unavailable", .Reason = "Updates are unavailable for this copy of Quorvantide.", .Visible = true}},
      {"unsupported platform", Eligible(false, "unsupported-platform"), offline,
       {.State = "unavailable"},
       {.State = "unavailable", .Reason = "Updates are unavailable on this platform.", .Visible = true}},
      {"probe unavailable", Eligible(false, "unavailable"), offline,
       {.State = "unavailable"},
       {.State = "unavailable", .Reason = "Updates are unavailable for this build.", .Visible = true}},
      {"unsafe local records", Eligible(true, "eligible"),
       errors::Errorf("appupdate: validator: %w", ErrUnsafeUpdateState),
       {.State = "failed", .FailureClass = "check"},
       {.State = "failed",
        .Reason = "Quorvantide could not safely access its local update records. Contact support before resetting "
                  "update data.",
        .Visible = true, .CanRetry = true, .FailureClass = "check"}},
      {"connection lost", Eligible(true, "eligible"), offline,
       {.State = "failed", .FailureClass = "check"},
       {.State = "failed", .Reason = "Quorvantide could not check for updates. Check your connection and try again.",
        .Visible = true, .CanRetry = true, .FailureClass = "check"}},
  };
  for (const auto& c : cases) {
    for (bool manual : {false, true}) {
      Rig rig;
      rig.eligibility->result = c.eligibility;
      rig.resolver->answer = c.resolved;
      auto service = rig.Make();
      Snapshot got;
      if (manual) {
        got = service->CheckNow();
      } else {
        // The automatic check runs on a task, so its result is read from State() after the task
        // ends; the manual one comes straight from the return value.
        service->StartStartupCheck();
        rig.tasks.WaitIdle();
        got = service->State();
      }
      Snapshot want = manual ? c.manual : c.automatic;
      // The rows leave out the version and the time, which are the same for each of them.
      want.InstalledVersion = "1.4.0";
      want.CheckedAt = "2026-01-01T00:00:00Z";
      EXPECT_EQ(got, want) << c.name << (manual ? " (manual)" : " (automatic)");
      // The manual result must also be the stored one, not just the returned one.
      EXPECT_EQ(service->State(), want) << c.name;
    }
  }
}

// Goes through the three conditions of Retry: a hidden failure, a visible one and a state that is
// no failure. Before each call the resolver's answer is changed, so an unwanted check would show.
TEST(ServiceCheckTest, RetryOnlyOnAVisibleRetryableFailure) {
  Rig rig;
  rig.resolver->answer = errors::New("dial tcp: connection refused");
  auto service = rig.Make();
  service->StartStartupCheck();
  rig.tasks.WaitIdle();
  rig.resolver->answer = std::pair<ResolvedRelease, bool>{kOffer, true};
  // Moves the clock so that a check run by Retry would carry a different CheckedAt from the quiet
  // one.
  rig.clock->Advance(std::chrono::minutes(1));
  // The quiet failure is not retried.
  EXPECT_EQ(service->Retry(), (Snapshot{.State = "failed", .InstalledVersion = "1.4.0", .FailureClass = "check",
                                        .CheckedAt = "2026-01-01T00:00:00Z"}));
  rig.resolver->answer = errors::New("dial tcp: connection refused");
  EXPECT_EQ(service->CheckNow().CanRetry, true);
  rig.resolver->answer = std::pair<ResolvedRelease, bool>{kOffer, true};
  // The later minute in CheckedAt proves that a new check ran.
  EXPECT_EQ(service->Retry(), (Snapshot{.State = "available", .InstalledVersion = "1.4.0", .AvailableVersion = "1.5.0",
                                        .ReleaseNotesURL = "https://ostrevale.example/notes/1.5.0", .Visible = true,
                                        .CheckedAt = "2026-01-01T00:01:00Z"}));
  // Not a failure: nothing runs.
  rig.resolver->answer = errors::New("dial tcp: connection refused");
  // The resolver would now fail, so staying "available" means it was not asked.
  EXPECT_EQ(service->Retry().State, "available");
}

TEST(ServiceDownloadTest, InstallNowNeedsAnOffer) {
  Rig rig;
  auto service = rig.Make();
  // Before any check the state is "idle", and the request changes nothing.
  EXPECT_EQ(service->InstallNow(), (Snapshot{.State = "idle", .InstalledVersion = "1.4.0"}));
  rig.resolver->answer = std::pair<ResolvedRelease, bool>{};
  service->CheckNow();
  // A check that found nothing leaves no offer, so the snapshot comes back unchanged; the cancel
  // below has no download to stop either.
  EXPECT_EQ(service->InstallNow().State, "current");
  EXPECT_EQ(service->CancelDownload().State, "current");
}

// Follows one download from the first snapshot to the exit: reported progress, a refused check,
// then marking, Begin and ExitHost.
TEST(ServiceDownloadTest, ProgressThenHandOverAndExit) {
  Rig rig;
  std::promise<void> reported;
  // Reports once on the download task, which then stays at the release gate, so the test can look
  // at the state in between.
  rig.downloader->during = [&](const ProgressFunc& progress) {
    progress(Progress{.Downloaded = 1024, .Total = 4096});
    reported.set_value();
  };
  auto service = rig.Offering();
  Snapshot started = service->InstallNow();
  // InstallNow builds its answer under mu, so the report of 1024 cannot be in it yet.
  EXPECT_EQ(started, (Snapshot{.State = "downloading", .InstalledVersion = "1.4.0", .AvailableVersion = "1.5.0",
                               .ReleaseNotesURL = "https://ostrevale.example/notes/1.5.0", .Visible = true,
                               .TotalBytes = 4096, .CanCancel = true, .CheckedAt = "2026-01-01T00:00:00Z"}));
  // Without this wait the next line could read the state before the report was stored.
  reported.get_future().wait();
  EXPECT_EQ(service->State().DownloadedBytes, 1024);
  // A check while the download runs changes nothing.
  EXPECT_EQ(service->CheckNow().State, "downloading");
  rig.downloader->release.Open();
  // ExitHost is the last step of the hand-over, so begun and the state no longer change after
  // this.
  rig.launcher->exited.get_future().wait();
  EXPECT_EQ(rig.launcher->begun, std::vector<std::string>{"0123456789abcdef0123456789abcdef"});
  // Only 1024 bytes were reported, yet DownloadedBytes is 4096: a finished download sets it to the
  // release size. CanCancel is false again.
  EXPECT_EQ(service->State(), (Snapshot{.State = "installing", .InstalledVersion = "1.4.0", .AvailableVersion = "1.5.0",
                                        .ReleaseNotesURL = "https://ostrevale.example/notes/1.5.0", .Visible = true,
                                        .DownloadedBytes = 4096, .TotalBytes = 4096,
                                        .CheckedAt = "2026-01-01T00:00:00Z"}));
}

// With an empty replacement part runDownload ends before the hand-over, although this downloader
// could mark one.
TEST(ServiceDownloadTest, WithoutALauncherStopsAtReady) {
  Rig rig;
  auto service = rig.Offering(nullptr, false);
  service->InstallNow();
  rig.downloader->release.Open();
  rig.tasks.WaitIdle();
  EXPECT_EQ(service->State().State, "ready");
}

TEST(ServiceDownloadTest, CancelShowsAvailableAtOnceAndALateSuccessIsDiscarded) {
  Rig rig;
  auto service = rig.Offering();
  service->InstallNow();
  // Makes sure the cancel meets a download that is already running.
  rig.downloader->started.get_future().wait();
  // Answered while the task still waits at its gate, so the cancel does not depend on the
  // downloader reacting.
  EXPECT_EQ(service->CancelDownload(),
            (Snapshot{.State = "available", .InstalledVersion = "1.4.0", .AvailableVersion = "1.5.0",
                      .ReleaseNotesURL = "https://ostrevale.example/notes/1.5.0",
                      .Reason = "The update download was canceled.", .Visible = true, .TotalBytes = 4096,
                      .CheckedAt = "2026-01-01T00:00:00Z"}));
  // Lets the fake return its success after the cancel; the attempt number has moved on, so the
  // package goes to Discard.
  rig.downloader->release.Open();
  rig.downloader->discardedOne.get_future().wait();
  rig.tasks.WaitIdle();
  EXPECT_EQ(rig.downloader->discarded, std::vector<std::string>{"0123456789abcdef0123456789abcdef"});
  // The stale attempt returns before handOver, so nothing was started, and the cancel sentence
  // below stays in place.
  EXPECT_TRUE(rig.launcher->begun.empty());
  EXPECT_EQ(service->State().Reason, "The update download was canceled.");
}

TEST(ServiceDownloadTest, StaleProgressChangesNothing) {
  Rig rig;
  std::promise<ProgressFunc> progress;
  // Copies the service's callback out of the download so the test can call it later.
  rig.downloader->during = [&](const ProgressFunc& p) { progress.set_value(p); };
  auto service = rig.Offering();
  service->InstallNow();
  // Blocks until the task has handed the callback over.
  ProgressFunc stale = progress.get_future().get();
  service->CancelDownload();
  // The callback belongs to attempt 1, and the cancel has raised the number to 2, so 2048 must not
  // appear.
  stale(Progress{.Downloaded = 2048, .Total = 4096});
  EXPECT_EQ(service->State().DownloadedBytes, 0);
  // The task is still at the gate and will read this answer afterwards. With an error there is no
  // package to discard.
  rig.downloader->answer = errors::Errorf("download: %w", context::Canceled);
  rig.downloader->release.Open();
}

// The errors are wrapped, so matching on the outer text would not do. The digest mismatch alone
// becomes "safety". The last row is cancelled without CancelDownload: its attempt is still
// current, and the offer returns.
TEST(ServiceDownloadTest, FailuresAreClassifiedByIdentity) {
  struct Case {
    const char* name;
    errors::Error error;
    Snapshot want;
  } cases[] = {
      {"digest mismatch", errors::Errorf("appupdate: package digest: %w", ErrArtifactUntrusted),
       {.State = "failed", .Reason = "Quorvantide stopped the update because it could not verify the release.",
        .CanRetry = true, .TotalBytes = 4096, .FailureClass = "safety"}},
      {"connection lost", errors::New("appupdate: read package: connection reset by peer"),
       {.State = "failed", .Reason = "Quorvantide could not download the update. Try again.", .CanRetry = true,
        .TotalBytes = 4096, .FailureClass = "check"}},
      {"cancelled underneath", errors::Errorf("appupdate: read package: %w", context::Canceled),
       {.State = "available", .Reason = "The update download was canceled.", .TotalBytes = 4096}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.downloader->answer = c.error;
    auto service = rig.Offering();
    service->InstallNow();
    rig.downloader->release.Open();
    rig.tasks.WaitIdle();
    // Adds what the rows share. DownloadedBytes is left at 0, because a failed download resets it
    // while TotalBytes keeps 4096.
    Snapshot want = c.want;
    want.InstalledVersion = "1.4.0";
    want.AvailableVersion = "1.5.0";
    want.ReleaseNotesURL = "https://ostrevale.example/notes/1.5.0";
    want.Visible = true;
    want.CheckedAt = "2026-01-01T00:00:00Z";
    EXPECT_EQ(service->State(), want) << c.name;
    EXPECT_TRUE(rig.launcher->begun.empty()) << c.name;
  }
}

// Breaks the hand-over at each step: marking fails, the downloader cannot mark, or the updater
// does not start. The first two give the local-records sentence, the last the installer one.
TEST(ServiceHandOverTest, FailuresLeaveTheProgramRunning) {
  const std::string unsafe =
      "Quorvantide could not safely access its local update records. Contact support before resetting update data.";
  const std::string updater = "Quorvantide could not start the update installer. The installed version is unchanged.";
  struct Case {
    const char* name;
    bool canRequest;
    errors::Result<void> request;
    errors::Result<void> begin;
    std::string reason;
    // Whether Begin was reached: it is called only after the transaction was marked.
    bool begun;
  } cases[] = {
      {"record not markable", true, errors::Errorf("appupdate: mark: %w", ErrUnsafeUpdateState), errors::Ok(), unsafe,
       false},
      {"downloader cannot mark", false, errors::Ok(), errors::Ok(), unsafe, false},
      {"prompt dismissed", true, errors::Ok(), errors::New("The operation was canceled by the user."), updater, true},
  };
  for (const auto& c : cases) {
    Rig rig;
    // Has no RequestReplacement, so the dynamic_cast in handOver gives null.
    std::shared_ptr<FakeDownloader> plain = std::make_shared<FakeDownloader>();
    rig.downloader->request = c.request;
    rig.launcher->begin = c.begin;
    auto service = c.canRequest ? rig.Offering() : rig.Offering(plain);
    service->InstallNow();
    (c.canRequest ? rig.downloader->release : plain->release).Open();
    rig.tasks.WaitIdle();
    // Both counts stay at 4096: the download succeeded, and a failed hand-over does not reset
    // them.
    EXPECT_EQ(service->State(),
              (Snapshot{.State = "failed", .InstalledVersion = "1.4.0", .AvailableVersion = "1.5.0",
                        .ReleaseNotesURL = "https://ostrevale.example/notes/1.5.0", .Reason = c.reason,
                        .Visible = true, .CanRetry = true, .DownloadedBytes = 4096, .TotalBytes = 4096,
                        .FailureClass = "check", .CheckedAt = "2026-01-01T00:00:00Z"}))
        << c.name;
    EXPECT_EQ(rig.launcher->begun.size(), c.begun ? 1u : 0u) << c.name;
    // A retry checks again.
    EXPECT_EQ(service->Retry().State, "available") << c.name;
  }
}

}  // namespace
}  // namespace appupdate
