// The onboarding flow over the real store and the real change lock in a
// temporary folder, with a scripted probe and installer.
#include "journey/service.h"

#include <unistd.h>

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "context/testing/fakes.h"
#include "journey/testing/fakes.h"
#include "platform/testing/tempdir.h"

namespace journey {
namespace {

using testing::FlakyStore;
using testing::kAbsent;
using testing::kHealthy;
using testing::kStarting;
using testing::kUnknown;
using testing::ScriptedInstaller;
using testing::ScriptedProbe;

// The text of this error reaches no snapshot: the flow answers a failed probe with its own fixed
// sentence, so the tests compare reasons and never look for these words.
const errors::Error kProbeDown = errors::New("pipe gone");

std::string bytesOf(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<none>";
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own fixture and so its own folder, but the loops inside a test share one:
// every case there must remove or rewrite the state file before it starts.
class FlowTest : public ::testing::Test {
 protected:
  // The folder and the clock are declared before the store and set up by their own initializers,
  // so both are ready when this body uses them.
  FlowTest() {
    store_ = std::make_shared<FlakyStore>(Store(statePath(), StoreOptions{.clock = clock_}));
    installer_ = std::make_shared<ScriptedInstaller>();
  }

  std::filesystem::path statePath() const { return dir_ / "onboarding.json"; }
  std::filesystem::path lockPath() const { return dir_ / "onboarding.lock"; }

  // The service gets the installer that installer_ points to at this call: a case that wants a new
  // one must replace it before Make, though scripting the same object afterwards still works. The
  // result must be built in the return statement itself, since a Service holds mutexes and can be
  // neither copied nor moved.
  Service Make(std::vector<errors::Result<Truth>> truths, IDSource ids = {}) {
    probe_ = std::make_shared<ScriptedProbe>(std::move(truths));
    // A run asks for the request identifier first and the operation identifier second, so the
    // first install of a test gets "id1" and "id2". The counter belongs to the fixture and is not
    // reset between services.
    if (!ids) ids = [this]() -> errors::Result<std::string> { return "id" + std::to_string(++ids_); };
    return Service(ServiceDeps{store_, probe_, installer_, clock_, ids, zevkomutation::Coordinator(lockPath())});
  }

  // Reads through a store of its own, so neither the write counter nor the scripted failures of
  // store_ are touched. An unreadable file fails the test but still returns an empty record, and
  // the checks after it go on.
  State FileState() const {
    auto s = Store(statePath()).Load();
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : State{};
  }
  // Sets the schema version so that the cases can leave it out. The assertion ends only this
  // helper, not the test that called it.
  void Write(State s) {
    s.SchemaVersion = kSchemaVersion;
    ASSERT_TRUE(Store(statePath()).Save(s));
  }

  platform::testing::TempDir dir_;
  // One clock for the store, the service and the contexts, so a time written by the flow can be
  // compared exactly with the clock's own.
  std::shared_ptr<context::testing::FakeClock> clock_ = std::make_shared<context::testing::FakeClock>();
  std::shared_ptr<FlakyStore> store_;
  std::shared_ptr<ScriptedProbe> probe_;
  std::shared_ptr<ScriptedInstaller> installer_;
  int ids_ = 0;
};

// Steps as an installer reports them. Only the last two say that software changed; the tracker
// remembers that from the first such report on.
const OperationProgress kDownload{"release_download", "running", "", false};
const OperationProgress kVerify{"package_verification", "running", "", false};
const OperationProgress kApply{"application_installation", "running", "", false};
const OperationProgress kApplied{"application_installation", "completed", "", true};
const OperationProgress kStartup{"zevko_startup", "running", "", true};

// Every outcome of a run, as its final snapshot and the file show it.
TEST_F(FlowTest, RunOutcomes) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // bytes of the state file before the run, none: no file
    bool lockHeldElsewhere;
    // The first answer is the probe before the install, the second the readiness probe after it.
    // Cases that end earlier need only one.
    std::vector<errors::Result<Truth>> truths;
    // The second identifier is the operation's. Its failure comes before the "installing" mark, so
    // the file goes straight to "failed" and the installer is never called.
    bool secondIDFails;
    std::vector<OperationProgress> reports;
    // Only the stage "confirming" counts as success; an installer that answers "installed" is
    // treated as failed, because health is for the readiness probe to judge.
    errors::Result<InstallResult> installed;
    // expected
    std::string stage, failure, reason, status, failedPhase;
    bool retrySafe, softwareChanged;
    int installs;
    std::string fileStage;  // "<none>" when the file must stay as it was
  };
  const errors::Result<InstallResult> ok = InstallResult{"confirming"};
  // The failed phase is the last one reported, so runs that end before any report leave it empty.
  // When Zevko is still starting after the install, the record stays "confirming" with no failure:
  // the operation reads "failed" at "readiness", yet RetrySafe is false because it needs a
  // retryable failure. A package already present skips the installer, so SoftwareChanged stays
  // false even though the run ends "installed".
  const std::vector<Case> cases = {
      {"change lock held elsewhere", std::nullopt, true, {kAbsent}, false, {}, ok,
       "failed", "unavailable", std::string(kReasonLockRefused), "failed", "", true, false, 0, "<none>"},
      {"corrupt state file", "{\"schemaVersion\":", false, {kAbsent}, false, {}, ok,
       "failed", "unavailable", std::string(kReasonUnreadable), "failed", "", true, false, 0, "<none>"},
      {"probe fails on a fresh computer", std::nullopt, false, {std::unexpected(kProbeDown)}, false, {}, ok,
       "failed", "unavailable", std::string(kReasonProbeFailed), "failed", "", true, false, 0, "failed"},
      {"already healthy", std::nullopt, false, {kHealthy}, false, {}, ok,
       "installed", "", "", "completed", "", false, false, 0, "installed"},
      {"second identifier fails", std::nullopt, false, {kAbsent}, true, {}, ok,
       "failed", "unavailable", std::string(kReasonCannotStart), "failed", "", true, false, 0, "failed"},
      {"verification fails", std::nullopt, false, {kAbsent}, false,
       {kDownload, {"package_verification", "failed", "", false}}, std::unexpected(errors::New("bad signature")),
       "failed", "install", std::string(kReasonInstallFailed), "failed", "package_verification", true, false, 1,
       "failed"},
      {"installer gives another stage", std::nullopt, false, {kAbsent}, false, {kDownload}, InstallResult{"installed"},
       "failed", "install", std::string(kReasonInstallFailed), "failed", "release_download", true, false, 1, "failed"},
      {"Zevko still starting after the install", std::nullopt, false, {kAbsent, kStarting}, false,
       {kDownload, kVerify, kApply, kApplied, kStartup}, ok,
       "confirming", "", std::string(kReasonNotConfirmed), "failed", "readiness", false, true, 1, "confirming"},
      {"readiness probe fails", std::nullopt, false, {kAbsent, std::unexpected(kProbeDown)}, false, {kApplied}, ok,
       "confirming", "", std::string(kReasonNotConfirmed), "failed", "readiness", false, true, 1, "confirming"},
      {"installed and confirmed", std::nullopt, false, {kAbsent, kHealthy}, false,
       {kDownload, kVerify, kApply, kApplied, kStartup}, ok,
       "installed", "", "", "completed", "", false, true, 1, "installed"},
      {"package present: confirmed without installing", std::nullopt, false, {kStarting, kHealthy}, false, {}, ok,
       "installed", "", "", "completed", "", false, false, 0, "installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a case would start from the record the previous one left. Removing a file that
    // is not there is no error.
    std::filesystem::remove(statePath());
    if (c.file) dir_.Write("onboarding.json", *c.file);
    const std::string before = bytesOf(statePath());
    // A new installer starts its call count afresh, and it has to be in place before Make hands it
    // to the service.
    installer_ = std::make_shared<ScriptedInstaller>();
    installer_->reports = c.reports;
    installer_->result = c.installed;
    int n = 0;
    // Counts per case, unlike the fixture's own source, so that the second call is the operation
    // identifier in every case. It refers to n and c, which both outlive the service.
    IDSource ids = [&]() -> errors::Result<std::string> {
      if (++n == 2 && c.secondIDFails) return std::unexpected(errors::New("no entropy"));
      return "id" + std::to_string(n);
    };
    Service flow = Make(c.truths, ids);
    std::optional<zevkomutation::Lease> other;
    // Taken through a separate coordinator on the same path, so the refusal comes from the lock
    // itself and not from anything the service remembers.
    if (c.lockHeldElsewhere) other = *zevkomutation::Coordinator(lockPath()).Acquire();

    // With no callback nothing is reported on the way, but the tracker still folds in every step;
    // the final snapshot carries the phases all the same.
    Snapshot s = flow.RunInstallation(context::Context::WithClock(clock_), nullptr);
    EXPECT_EQ(s.Stage, c.stage);
    EXPECT_EQ(s.Failure, c.failure);
    EXPECT_EQ(s.Reason, c.reason);
    EXPECT_EQ(s.OperationStatus, c.status);
    EXPECT_EQ(s.FailedPhase, c.failedPhase);
    EXPECT_EQ(s.RetrySafe, c.retrySafe);
    EXPECT_EQ(s.SoftwareChanged, c.softwareChanged);
    EXPECT_FALSE(s.Busy) << "the run has ended";
    EXPECT_EQ(s.OpenEnabled, c.stage == "installed");
    EXPECT_FALSE(s.EditorOpened);
    EXPECT_EQ(installer_->calls(), c.installs);
    // A refused lease and an unreadable file both end the run before its first write, so the bytes
    // must be identical, or the file still absent.
    if (c.fileStage == "<none>") {
      EXPECT_EQ(bytesOf(statePath()), before);
    } else {
      State file = FileState();
      EXPECT_EQ(file.Stage, c.fileStage);
      EXPECT_EQ(file.RequestID, "") << "identifiers leave the file with the install";
    }
    // The test's own lease has to go first, or the check below would be refused by it and say
    // nothing about the run.
    if (other) {
      ASSERT_TRUE(other->Release());
    }
    // The run released the change lock on its way out.
    auto again = zevkomutation::Coordinator(lockPath()).Acquire();
    ASSERT_TRUE(again) << again.error().Message();
    ASSERT_TRUE(again->Release());
  }
}

// The state file and the change lock below a configuration folder kept
// elsewhere and linked in: the run takes the lease and writes the file at
// the link's target. A state folder that another account can change is
// the state's fault, never "another action running".
TEST_F(FlowTest, StateBelowALinkedFolder) {
  // Only the target and the link are made here. The Quorvantide folder below them is left for the
  // run to create, and the change of owner further down relies on it being there.
  std::filesystem::create_directories(dir_ / "kept");
  std::filesystem::create_directory_symlink(dir_ / "kept", dir_ / "config");
  const std::filesystem::path folder = dir_ / "config/Quorvantide";
  // Each call builds a new service, store and lock on the path through the link, and a new
  // installer, so the call counts below are those of one run.
  auto run = [&](std::vector<errors::Result<Truth>> truths) {
    installer_ = std::make_shared<ScriptedInstaller>();
    installer_->result = InstallResult{"confirming"};
    probe_ = std::make_shared<ScriptedProbe>(std::move(truths));
    auto store = std::make_shared<Store>(folder / "onboarding.json", StoreOptions{.clock = clock_});
    Service flow(ServiceDeps{store, probe_, installer_, clock_, [] { return errors::Result<std::string>("id"); },
                             zevkomutation::Coordinator(folder / "onboarding.lock")});
    return flow.RunInstallation(context::Context::WithClock(clock_), nullptr);
  };

  Snapshot s = run({kAbsent, kHealthy});
  EXPECT_EQ(s.Reason, "");
  EXPECT_EQ(s.Stage, "installed");
  EXPECT_EQ(installer_->calls(), 1);
  // Read by the target's real path, not through the link: this shows that the file was written
  // into the linked folder and that the link was not replaced.
  auto file = Store(dir_ / "kept/Quorvantide/onboarding.json").Load();
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_EQ(file->Stage, "installed");

  // Only root may give a folder to another account. Skipping here leaves the checks above in
  // force, though the test is then reported as skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  ASSERT_EQ(::chown((dir_ / "kept/Quorvantide").c_str(), 65534, 65534), 0);
  // The file still says "installed" from the first run, but the lease is asked for before the file
  // is read. The refusal therefore decides the answer, and the unsafe folder turns it into the
  // unreadable sentence instead of the one about another action.
  s = run({kAbsent, kHealthy});
  EXPECT_EQ(s.Stage, "failed");
  EXPECT_EQ(s.Failure, "unavailable");
  EXPECT_EQ(s.Reason, "Onboarding state could not be read. Contact support.");
  EXPECT_EQ(installer_->calls(), 0);
}

// What the callback sees of a first install and what the file holds
// meanwhile; reports without a phase are ignored.
TEST_F(FlowTest, FirstInstallReportsEveryStep) {
  Service flow = Make({kAbsent, kHealthy});
  // The report without a phase claims changed software on purpose. It must be dropped whole: if
  // its flag were kept, the verification step after it would already show SoftwareChanged.
  installer_->reports = {kDownload, {"", "running", "", true}, kVerify, kApply, kApplied, kStartup};
  State during;
  // Reads the file while the installer is at work, after the "installing" mark was written and
  // before the outcome clears the identifiers.
  installer_->during = [&] { during = FileState(); };
  std::vector<Snapshot> seen;
  Snapshot final = flow.RunInstallation(context::Context::WithClock(clock_), [&](const Snapshot& s) { seen.push_back(s); });

  struct Step {
    std::string phase, status;
    bool changed, busy;
  };
  // Six reports, one of them ignored, give five snapshots; the service adds the readiness step and
  // the final one, seven in all. The fourth is busy although its status is "completed", because
  // the record still says "installing". The sixth is busy for the other reason: the record says
  // "confirming" but the step is running.
  const std::vector<Step> want = {
      {"release_download", "running", false, true},        {"package_verification", "running", false, true},
      {"application_installation", "running", false, true}, {"application_installation", "completed", true, true},
      {"zevko_startup", "running", true, true},             {"readiness", "running", true, true},
      {"readiness", "completed", true, false},
  };
  // Must stop the test on a mismatch, since the loop below indexes both lists by the same number.
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].OperationPhase, want[i].phase);
    EXPECT_EQ(seen[i].OperationStatus, want[i].status);
    EXPECT_EQ(seen[i].SoftwareChanged, want[i].changed);
    EXPECT_EQ(seen[i].Busy, want[i].busy);
    EXPECT_FALSE(seen[i].RetrySafe);
  }
  EXPECT_EQ(seen[0].Stage, "installing");
  EXPECT_EQ(seen[5].Stage, "confirming");
  // The run returns the very snapshot it reported last, so a caller may rely on either.
  EXPECT_EQ(final, seen.back());
  EXPECT_EQ(final.Stage, "installed");
  EXPECT_EQ(during.Stage, "installing");
  EXPECT_EQ(during.RequestID, "id1");
  EXPECT_EQ(during.InstallOperationID, "id2");
  EXPECT_EQ(FileState().Stage, "installed");
}

// Guidance writes its fields while a run works; none of the run's writes
// undoes them.
TEST_F(FlowTest, GuidanceFieldsWrittenDuringARunSurvive) {
  Service flow = Make({kAbsent, kHealthy});
  // Plays the other writer with a store of its own. This can go through in the middle of a run
  // because the flow holds the change lock during the install, but not the store's lock.
  installer_->during = [&] {
    Store guidance(statePath());
    auto u = guidance.Update([](State& s) -> errors::Result<void> {
      s.GuidanceDismissed = true;
      s.EditorOpenedAt = "2026-01-02T03:04:05Z";
      return errors::Ok();
    });
    ASSERT_TRUE(u) << u.error->Message();
  };
  ASSERT_EQ(flow.RunInstallation(context::Context::WithClock(clock_), nullptr).Stage, "installed");
  State file = FileState();
  EXPECT_TRUE(file.GuidanceDismissed);
  EXPECT_EQ(file.EditorOpenedAt, "2026-01-02T03:04:05Z");

  // The run used up both scripted answers, so this relies on the probe answering healthy once
  // more. Any other truth would move the record to "confirming" or "none".
  ASSERT_EQ(flow.Refresh(context::Context::WithClock(clock_)).Stage, "installed");
  EXPECT_TRUE(FileState().GuidanceDismissed) << "a refresh keeps them too";
}

// A first install writes the file four times, and each case fails one of these writes. The run
// ends there, but its in-memory record still takes the change, so the snapshot shows the stage
// that was meant and not the one in the file.
TEST_F(FlowTest, FailedSavesEndTheRunWithTheSaveSentence) {
  struct Case {
    const char* name;
    int failingWrite;  // the write that fails, counted from 1
    std::string stage;
    int installs;
  };
  // Failing write 2 leaves the installer uncalled, since a run must not install what it could not
  // mark. Failing write 3 comes after the install, hence one call. Failing write 4 still gives
  // "installed", as Zevko was seen healthy, together with the sentence that it was not saved.
  for (const Case& c : {Case{"the reconcile", 1, "none", 0}, Case{"the installing mark", 2, "installing", 0},
                        Case{"the confirming mark", 3, "confirming", 1}, Case{"the confirmation", 4, "installed", 1}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(statePath());
    installer_ = std::make_shared<ScriptedInstaller>();
    Service flow = Make({kAbsent, kHealthy});
    // The store is shared by all cases, so the count has to start again for the failing write to
    // be numbered within this run.
    store_->writes = 0;
    store_->failWrite = c.failingWrite;
    Snapshot s = flow.RunInstallation(context::Context::WithClock(clock_), nullptr);
    EXPECT_EQ(s.Reason, kReasonUnsaved);
    EXPECT_EQ(s.Stage, c.stage);
    // The closing status follows the stage alone: an unsaved "installed" still counts as
    // completed.
    EXPECT_EQ(s.OperationStatus, c.stage == "installed" ? "completed" : "failed");
    EXPECT_FALSE(s.Busy);
    EXPECT_EQ(installer_->calls(), c.installs) << "nothing is installed when the mark cannot be written";
    store_->failWrite = 0;
  }
}

// A refresh has no tracker, so phase and status stay empty, and whether a retry is offered comes
// from the stage and failure in the record.
TEST_F(FlowTest, RefreshReconcilesAndNeverReportsProgress) {
  struct Case {
    const char* name;
    std::string stage, failure;  // record before
    errors::Result<Truth> truth;
    std::string wantStage, wantReason;
    bool wantRetry = false;
  };
  // A failed probe is judged as an empty truth, in which the package is not known to be absent:
  // "installed" drops only to "confirming", and "failed" stays. A known absent package turns a
  // stale "installing" into "none". Of the failures, "install" and "unavailable" may be retried,
  // "install_integrity" may not.
  const std::vector<Case> cases = {
      {"installed but probe fails", "installed", "", std::unexpected(kProbeDown), "confirming",
       std::string(kReasonProbeFailed)},
      {"confirming, now healthy", "confirming", "", kHealthy, "installed", ""},
      // A run cut off earlier: while nothing is known, the record stays, and
      // it is not shown as a running install.
      {"stale installing, truth unknown", "installing", "", kUnknown, "installing", ""},
      {"stale installing, package absent", "installing", "", kAbsent, "none", ""},
      // A failed run read back (after a restart, or written by another
      // program) may be retried as its run said.
      {"failed install read back", "failed", "install", kAbsent, "failed", "", true},
      {"failed install read back, probe fails", "failed", "install", std::unexpected(kProbeDown), "failed",
       std::string(kReasonProbeFailed), true},
      {"run that could not start read back", "failed", "unavailable", kUnknown, "failed", "", true},
      {"damaged installation read back", "failed", "install_integrity", kUnknown, "failed", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(State{.Stage = c.stage, .RequestID = "r", .InstallOperationID = "o", .Failure = c.failure});
    Service flow = Make({c.truth});
    Snapshot s = flow.Refresh(context::Context::WithClock(clock_));
    EXPECT_EQ(s.Stage, c.wantStage);
    EXPECT_EQ(s.Reason, c.wantReason);
    EXPECT_FALSE(s.Busy);
    EXPECT_EQ(s.OperationPhase, "");
    EXPECT_EQ(s.OperationStatus, "");
    EXPECT_EQ(s.RetrySafe, c.wantRetry);
    // The file must agree with the snapshot, which shows that the refresh wrote its correction and
    // did not just display it.
    EXPECT_EQ(FileState().Stage, c.wantStage);
  }

  // A file of another version, or damaged: Zevko is still looked at (the
  // probe is what refreshes node health), and the file is left as it is.
  for (const std::string bytes : {"not json", R"({"schemaVersion":2,"stage":"installed","updatedAt":"2026-01-02T03:04:05Z"})"}) {
    SCOPED_TRACE(bytes);
    dir_.Write("onboarding.json", bytes);
    Service flow = Make({kHealthy});
    Snapshot unreadable = flow.Refresh(context::Context::WithClock(clock_));
    EXPECT_EQ(unreadable.Stage, "failed");
    EXPECT_EQ(unreadable.Reason, kReasonUnreadable);
    // A refresh names no failure here, where an install run would say "unavailable"; that is also
    // why no retry is offered.
    EXPECT_EQ(unreadable.Failure, "");
    EXPECT_FALSE(unreadable.RetrySafe);
    EXPECT_EQ(probe_->calls(), 1u) << "Zevko is probed though the file cannot be read";
    EXPECT_EQ(bytesOf(statePath()), bytes);
  }
}

// Another window starts a run between the refresh's read of the record and
// its update: the record judged is the one under the store's lock, so the
// other's "installing" and its identifiers survive while it holds the
// change lock; a run that already let the lock go was cut off and is
// reconciled.
TEST_F(FlowTest, RefreshJudgesTheRecordItUpdates) {
  struct Case {
    const char* name;
    bool otherWrites;   // the other window records its run
    bool otherHolds;    // and still holds the change lock at the update
    std::string wantReason, wantFileStage, wantFileFailure, wantOperation;
  };
  // In the first case the update finds "installing" under a held lock and gives up without
  // writing. In the second the lock is held too, but the record says "none", so the lock is not
  // asked about and the refresh goes on as usual. In the third the lock is free: the leftover
  // "installing" with an absent package becomes "none" with the failure "install", and both
  // identifiers are cleared.
  const std::vector<Case> cases = {
      {"run started meanwhile", true, true, std::string(kReasonLockRefused), "installing", "", "op-other"},
      {"lock taken, record not yet written", false, true, "", "none", "", ""},
      {"run recorded and cut off meanwhile", true, false, "", "none", "install", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The refresh must first read a record that is not "installing"; otherwise its early check
    // could answer before the update is reached.
    Write(State{.Stage = "none"});
    Service flow = Make({kAbsent});
    std::optional<zevkomutation::Lease> other;
    // Runs between the refresh's read and its update. It has to come before the store's lock is
    // taken, because the other window's own update needs that lock.
    store_->beforeNextUpdate = [&] {
      // Lock first, record second, in the order a real run takes them.
      other = *zevkomutation::Coordinator(lockPath()).Acquire();
      if (c.otherWrites) {
        ASSERT_TRUE(Store(statePath()).Update([](State& s) -> errors::Result<void> {
          s.Stage = "installing";
          s.RequestID = "req-other";
          s.InstallOperationID = "op-other";
          return errors::Ok();
        }));
      }
      // A run that was cut off leaves its record behind but no lock. Emptying the lease also keeps
      // the end of the loop from releasing it a second time.
      if (!c.otherHolds) {
        ASSERT_TRUE(other->Release());
        other.reset();
      }
    };
    Snapshot s = flow.Refresh(context::Context::WithClock(clock_));
    EXPECT_EQ(s.Reason, c.wantReason);
    State file = FileState();
    EXPECT_EQ(file.Stage, c.wantFileStage);
    EXPECT_EQ(file.Failure, c.wantFileFailure);
    EXPECT_EQ(file.InstallOperationID, c.wantOperation);
    EXPECT_EQ(file.RequestID, c.wantOperation.empty() ? "" : "req-other");
    if (other) {
      ASSERT_TRUE(other->Release());
    }
  }
}

// One service answers four resets in a row: Zevko healthy, probe failing, lock held elsewhere,
// file damaged. Each step starts from the file the step before left, so their order matters.
TEST_F(FlowTest, ResetAnswers) {
  Service flow = Make({kHealthy});
  Write(State{.Stage = "failed", .Failure = "install", .EditorOpenedAt = "2026-01-02T03:04:05Z", .GuidanceDismissed = true});
  Snapshot healthy = flow.Reset(context::Context::WithClock(clock_));
  EXPECT_EQ(healthy.Stage, "installed");
  EXPECT_EQ(healthy.Reason, "");
  // Compares the whole record, so a field kept from the old one by mistake would show. The time
  // matches exactly only because the fake clock stands still between the reset and this line.
  EXPECT_EQ(FileState(), (State{.SchemaVersion = 1, .Stage = "installed", .UpdatedAt = timestamp(clock_->Now())}))
      << "a reset drops the guidance fields with the rest";

  // Changes the script of the probe the service already holds. With the truth unknown the reset is
  // still saved, as a fresh "none", and only the sentence tells that Zevko was not seen.
  probe_->Set({std::unexpected(kProbeDown)});
  Snapshot unknown = flow.Reset(context::Context::WithClock(clock_));
  EXPECT_EQ(unknown.Stage, "none");
  EXPECT_EQ(unknown.Reason, kReasonResetUnknown);

  auto other = *zevkomutation::Coordinator(lockPath()).Acquire();
  const std::string before = bytesOf(statePath());
  Snapshot locked = flow.Reset(context::Context::WithClock(clock_));
  EXPECT_EQ(locked.Stage, "failed");
  EXPECT_EQ(locked.Reason, kReasonLockRefused);
  EXPECT_EQ(locked.Failure, "");
  EXPECT_EQ(bytesOf(statePath()), before);
  // Needed before the last step: with the lock still held, the reset would be refused for that and
  // never reach the damaged file.
  ASSERT_TRUE(other.Release());

  // A reset reads the file before replacing it, so one that cannot be read ends the reset and
  // keeps its bytes.
  dir_.Write("onboarding.json", "{");
  Snapshot corrupt = flow.Reset(context::Context::WithClock(clock_));
  EXPECT_EQ(corrupt.Reason, kReasonUnreadable);
  EXPECT_EQ(bytesOf(statePath()), "{");
}

TEST(SnapshotJSON, ElevenKeysInOrder) {
  // Empty values are written out too; a reader of this JSON can count on every key being there.
  EXPECT_EQ(ToJSON(Snapshot{}).dump(),
            R"({"stage":"","openEnabled":false,"editorOpened":false,"busy":false,"reason":"","failure":"",)"
            R"("operationPhase":"","operationStatus":"","failedPhase":"","retrySafe":false,"softwareChanged":false})");
  // Filled by position, so this also depends on the field order of Snapshot. The values need not
  // fit together: ToJSON copies them as they are, even busy beside a failed stage.
  Snapshot s{"failed", true, true, true, "Why.", "install", "readiness", "failed", "readiness", true, true};
  EXPECT_EQ(ToJSON(s).dump(),
            R"({"stage":"failed","openEnabled":true,"editorOpened":true,"busy":true,"reason":"Why.",)"
            R"("failure":"install","operationPhase":"readiness","operationStatus":"failed",)"
            R"("failedPhase":"readiness","retrySafe":true,"softwareChanged":true})");
}

// ErrAlreadyRunning is a reference to the change lock's own error and not a copy with the same
// text, so a match holds under either name, also for a busy error built with a detail.
TEST(AlreadyRunning, IsTheChangeLocksBusyError) {
  EXPECT_TRUE(errors::Is(zevkomutation::NewBusyError("saxel"), ErrAlreadyRunning));
  EXPECT_TRUE(errors::Is(ErrAlreadyRunning, zevkomutation::ErrBusy));
}

}  // namespace
}  // namespace journey
