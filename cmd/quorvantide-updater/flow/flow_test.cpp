// The run's failure policy, step by step, on fakes of every platform step
// that write what they are asked into one journal.
#include "flow/flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platformsteps/replacement_lock.h"

namespace updaterflow {
namespace {

namespace fs = std::filesystem;

// Thirty-two lower-case hex digits, the text of sixteen bytes, which is the form the Linux
// platform's isLowerHex(id, 16) accepts. kCopy and kInstall below spell the same digits out, so
// the three have to change together.
constexpr const char* kID = "0123456789abcdef0123456789abcdef";

// Which step fails, and how.
struct Faults {
  // Matched by text against the names the fake asks about, so a misspelt step fails nothing and
  // the run simply goes on.
  const char* step = "";  // "discovery", "anchor", "load", "lock", "busy", "store", "path", "copy", "wait",
                          // "program", "log", "finish"
  const char* refusedRecord = "";  // the state whose publication fails
  // The error the fake installer returns after it has written its journal line; without one the
  // install succeeds.
  std::optional<errors::Error> install{};
  // Reaches the run through RestartRequired of a successful install, so it has no effect in a case
  // that also sets install.
  bool restart = false;
  // Applies to both ways of starting the program, the installer's relaunch and the platform's own.
  bool relaunchFails = false;
};

// Stands in for the whole platform. The functions it hands out keep a pointer to it and write to
// its journal, so a Fake has to outlive every FlowPlatform taken from it and the run that uses it.
class Fake {
 public:
  explicit Fake(Faults faults) : faults_(std::move(faults)) {}

  // The two helpers are locals, so the step functions capture them by copy and reach the faults
  // and the journal through this. Capturing the helpers by reference would leave them dangling
  // once Platform returns.
  FlowPlatform Platform() {
    // Converts to std::string to compare the characters; comparing two const char pointers would
    // compare addresses.
    auto fails = [this](const char* step) { return std::string(faults_.step) == step; };
    auto refuse = [](const char* what) { return errors::New(std::string("fake: ") + what + " failed"); };
    // removeLeftovers is left unset here; the leftovers test puts in its own.
    return FlowPlatform{
        .transactionRoot = [=, this](std::string_view) -> errors::Result<fs::path> {
          // Discovery, the trust key and the load write nothing to the journal, whether they fail
          // or not. Their failures show in the table only through the error and the relaunch that
          // follows.
          if (fails("discovery")) return errors::New("quorvantide-updater: desktop user transaction is unavailable");
          return fs::path("/home/alice/.config/Ostrevale/Quorvantide/updates/transactions");
        },
        .trustAnchor = [=, this]() -> errors::Result<std::string> {
          if (fails("anchor")) return refuse("anchor");
          return std::string(32, 'k');
        },
        .load = [=, this](const fs::path& root, std::string_view id, std::string_view, appupdate::Transaction* out)
            -> errors::Result<void> {
          if (fails("load")) return refuse("load");
          // The transaction starts as "verified", from which the rows below advance either to
          // "replacing" or straight to "failed". The id set here also ends up in the protected
          // file's name. Only stageFile is filled, so protectedStageFile, which the fake installer
          // reports, has to come from the run itself.
          out->id = std::string(id);
          out->schemaVersion = 1;
          out->artifactKind = "msi";
          out->state = "verified";
          out->stageFile = (root / id / "artifact.msi").string();
          return errors::Ok();
        },
        .acquireLock = [=, this]() -> errors::Result<std::function<void()>> {
          // The two lock failures are kept apart because the run treats them differently: a lock
          // that is held elsewhere ends it with an empty journal, while any other lock failure
          // still starts the program again.
          if (fails("busy")) return platformsteps::ErrReplacementActive;
          if (fails("lock")) return refuse("lock");
          return [this] { journal.push_back("release lock"); };
        },
        .stateRecorder = [=, this]() -> errors::Result<StateRecorder> {
          if (fails("store")) return refuse("store");
          return StateRecorder{
              .record = [this](appupdate::Transaction* t, std::string_view next) -> errors::Result<void> {
                // The transition is tried on a copy, so a refused one leaves the caller's
                // transaction in its former state. A transition that advanceTransaction itself
                // rejects returns its error before anything is journaled.
                auto copy = *t;
                TRY(appupdate::advanceTransaction(copy, next));
                // Stage, code and restart are added only when set. A failure at msi-install with
                // code 1603 reads "record failed stage msi-install code 1603", and one with code 0
                // has no code part.
                std::string line = "record " + std::string(next);
                if (!copy.failureStage.empty()) line += " stage " + copy.failureStage;
                if (copy.failureCode != 0) line += " code " + std::to_string(copy.failureCode);
                if (copy.restartRequired) line += " restart";
                if (next == faults_.refusedRecord) {
                  // The attempt is journaled even though publishing fails, so a row can tell a
                  // refused record from one that was never tried.
                  journal.push_back(line + " refused");
                  return errors::New("fake: publish failed");
                }
                journal.push_back(line);
                // The next call advances from this state. In a run that succeeds it moves from
                // verified to replacing, installed and awaiting-confirmation.
                t->state = copy.state;
                return errors::Ok();
              },
              .close = [this] { journal.push_back("close store"); },
          };
        },
        .protectedArtifactPath = [=, this](const appupdate::Transaction& t) -> errors::Result<fs::path> {
          // Ends the run just as a failed copy does, with stage protected-copy, and no "remove
          // copy" since no copy was made.
          if (fails("path")) return errors::New("quorvantide-updater: invalid Windows protected artifact");
          return fs::path("/opt/Ostrevale/.Quorvantide-update-" + t.id + ".msi");
        },
        .copyVerified = [=, this](const fs::path& destination, std::string_view,
                            appupdate::Transaction) -> errors::Result<ProtectedCopy> {
          if (fails("copy")) return refuse("copy");
          // Written after the fault check, so "copy" in the journal means that a copy exists and
          // "remove copy" is due at the end.
          journal.push_back("copy " + destination.filename().string());
          return ProtectedCopy{.unchanged = [] { return errors::Ok(); },
                               .remove = [this] { journal.push_back("remove copy"); }};
        },
        .waitForExit = [=, this](const context::Context&) -> errors::Result<void> {
          if (fails("wait")) return errors::New("quorvantide-updater: Quorvantide is still running");
          // Written only on success, so rows that fail later contain "waited" and the exit wait
          // row does not.
          journal.push_back("waited");
          return errors::Ok();
        },
        .programPath = [=, this]() -> errors::Result<fs::path> {
          // The one failure in the table recorded without a stage: its line is just "record
          // failed".
          if (fails("program")) return errors::New("quorvantide-updater: official installation path is unavailable");
          return fs::path("/opt/Ostrevale/Quorvantide/Quorvantide.exe");
        },
        .installerLog = [=, this](std::string_view id) -> errors::Result<InstallerLog> {
          if (fails("log")) return refuse("log");
          return InstallerLog{
              .path = "/var/lib/Ostrevale/Quorvantide/updates/" + std::string(id) + "-log.msi.log",
              .finish = [=, this]() -> errors::Result<void> {
                // Journaled before the fault is looked at, so the row for a failing finish has the
                // same journal as a success and differs only in the returned error.
                journal.push_back("finish log");
                if (fails("finish")) return refuse("finish");
                return errors::Ok();
              },
              .close = [this] { journal.push_back("close log store"); },
          };
        },
        .installer = [this](const fs::path& log, std::function<errors::Result<void>()>) {
          // The log path is copied into the install function because the parameter is a reference
          // that may be gone when install is called. The check for an unchanged package is
          // accepted and not used.
          return UpdateInstaller{
              .install = [this, log](const context::Context&, appupdate::Transaction t, const fs::path& program)
                  -> errors::Result<updaterinstall::WindowsInstallResult> {
                // Joins the names of the protected copy, the program and the log, which shows that
                // results of three earlier steps all reached the installer.
                journal.push_back("install " + fs::path(t.protectedStageFile).filename().string() + " as " +
                                  program.filename().string() + " log " + log.filename().string());
                if (faults_.install) return *faults_.install;
                return updaterinstall::WindowsInstallResult{.RestartRequired = faults_.restart};
              },
              .relaunch = [this](const context::Context& ctx, const fs::path&) { return Relaunch(ctx); },
          };
        },
        .relaunch = [this](const context::Context& ctx) { return Relaunch(ctx); },
    };
  }

  // One list for all steps, because the order between steps, such as recording before relaunching,
  // is what the tests compare.
  std::vector<std::string> journal;

 private:
  // Serves both relaunch functions, so the journal does not tell which of them the run called. The
  // line is written before the failure, so a failed start still counts as tried.
  errors::Result<void> Relaunch(const context::Context&) {
    journal.push_back("relaunch");
    if (faults_.relaunchFails) return errors::New("appupdate: relaunch Quorvantide: fake: start failed");
    return errors::Ok();
  }
  Faults faults_;
};

using Journal = std::vector<std::string>;
const std::string kCopy = "copy .Quorvantide-update-0123456789abcdef0123456789abcdef.msi";
// The log's name ends in "-log.msi.log" because the fake adds that to the id; a change to either
// has to be made in both places.
const std::string kInstall =
    "install .Quorvantide-update-0123456789abcdef0123456789abcdef.msi as Quorvantide.exe log "
    "0123456789abcdef0123456789abcdef-log.msi.log";
// The way out once a copy exists: the copy goes first, while the store is open and the lock is
// held, and the lock goes last. Rows that fail before the copy list their shorter endings
// themselves.
const Journal kExits = {"remove copy", "close store", "release lock"};
// Takes the first part by value, so appending to it leaves kExits and the caller's list unchanged.
Journal Then(Journal first, const Journal& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

struct Case {
  const char* name;
  Faults faults;
  const char* error;  // empty: success
  Journal journal;
};

TEST(Run, TheFailureTableRowByRow) {
  // Makes the typed error whose stage and code the run records. Its message names only the stage,
  // so 1603 shows in the journal and not in the error text. A plain error is recorded under
  // msi-install with its own message.
  const auto replacementError = [](const char* stage, int code) {
    return updaterinstall::NewReplacementError(stage, code, errors::New("fake: installer said no"));
  };
  // Before the store opens nothing can be recorded, so those failures only relaunch. Later ones
  // are recorded first, then the program is started, then everything is released. Several errors
  // are joined by newlines in the order they arose: the cause, the failed record, the failed
  // relaunch. A required restart skips the relaunch, and a relaunch that fails after a success is
  // recorded as failed without a second try. The fields named in each Faults must follow their
  // order of declaration.
  const Case cases[] = {
      {"discovery", {.step = "discovery"}, "quorvantide-updater: desktop user transaction is unavailable",
       {"relaunch"}},
      {"discovery, relaunch fails",
       {.step = "discovery", .relaunchFails = true},
       "quorvantide-updater: desktop user transaction is unavailable\n"
       "appupdate: relaunch Quorvantide: fake: start failed",
       {"relaunch"}},
      {"trust key", {.step = "anchor"}, "fake: anchor failed", {"relaunch"}},
      {"load", {.step = "load"}, "fake: load failed", {"relaunch"}},
      {"lock held by another updater", {.step = "busy"}, "quorvantide-updater: another replacement is active", {}},
      {"lock, other failure", {.step = "lock", .relaunchFails = true},
       "fake: lock failed\nappupdate: relaunch Quorvantide: fake: start failed", {"relaunch"}},
      {"store", {.step = "store"}, "fake: store failed", {"relaunch", "release lock"}},
      {"protected path",
       {.step = "path"},
       "quorvantide-updater: invalid Windows protected artifact",
       {"record failed stage protected-copy", "relaunch", "close store", "release lock"}},
      {"protected copy",
       {.step = "copy"},
       "fake: copy failed",
       {"record failed stage protected-copy", "relaunch", "close store", "release lock"}},
      {"protected copy, recording and relaunch fail",
       {.step = "copy", .refusedRecord = "failed", .relaunchFails = true},
       "fake: copy failed\nfake: publish failed\nappupdate: relaunch Quorvantide: fake: start failed",
       {"record failed stage protected-copy refused", "relaunch", "close store", "release lock"}},
      {"exit wait",
       {.step = "wait"},
       "quorvantide-updater: Quorvantide is still running",
       Then({kCopy, "record failed stage wait-for-exit", "relaunch"}, kExits)},
      {"program path",
       {.step = "program"},
       "quorvantide-updater: official installation path is unavailable",
       Then({kCopy, "waited", "record failed", "relaunch"}, kExits)},
      {"installer log",
       {.step = "log"},
       "fake: log failed",
       Then({kCopy, "waited", "record failed stage protected-state", "relaunch"}, kExits)},
      {"recording replacing",
       {.refusedRecord = "replacing"},
       "fake: publish failed",
       Then({kCopy, "waited", "record replacing refused", "relaunch", "finish log", "close log store"}, kExits)},
      {"msiexec 1603",
       {.install = replacementError("msi-install", 1603)},
       "appupdate: replacement failed at msi-install",
       Then({kCopy, "waited", "record replacing", kInstall, "record failed stage msi-install code 1603", "relaunch",
             "finish log", "close log store"},
            kExits)},
      {"signature check",
       {.install = replacementError("msi-verification", 0)},
       "appupdate: replacement failed at msi-verification",
       Then({kCopy, "waited", "record replacing", kInstall, "record failed stage msi-verification", "relaunch",
             "finish log", "close log store"},
            kExits)},
      {"installer request refused",
       {.install = errors::New("appupdate: invalid Windows update installation request")},
       "appupdate: invalid Windows update installation request",
       Then({kCopy, "waited", "record replacing", kInstall, "record failed stage msi-install", "relaunch",
             "finish log", "close log store"},
            kExits)},
      {"installer fails, recording fails",
       {.refusedRecord = "failed", .install = replacementError("msi-install", 1618)},
       "appupdate: replacement failed at msi-install\nfake: publish failed",
       Then({kCopy, "waited", "record replacing", kInstall, "record failed stage msi-install code 1618 refused",
             "relaunch", "finish log", "close log store"},
            kExits)},
      {"recording installed",
       {.refusedRecord = "installed"},
       "fake: publish failed",
       Then({kCopy, "waited", "record replacing", kInstall, "record installed refused", "relaunch", "finish log",
             "close log store"},
            kExits)},
      {"recording awaiting-confirmation",
       {.refusedRecord = "awaiting-confirmation"},
       "fake: publish failed",
       Then({kCopy, "waited", "record replacing", kInstall, "record installed", "record awaiting-confirmation refused",
             "relaunch", "finish log", "close log store"},
            kExits)},
      {"relaunch after success",
       {.relaunchFails = true},
       "appupdate: relaunch Quorvantide: fake: start failed",
       Then({kCopy, "waited", "record replacing", kInstall, "record installed", "record awaiting-confirmation",
             "relaunch", "record failed stage relaunch", "finish log", "close log store"},
            kExits)},
      {"finishing the log",
       {.step = "finish"},
       "fake: finish failed",
       Then({kCopy, "waited", "record replacing", kInstall, "record installed", "record awaiting-confirmation",
             "relaunch", "finish log", "close log store"},
            kExits)},
      {"restart required",
       {.restart = true},
       "",
       Then({kCopy, "waited", "record replacing", kInstall, "record installed restart",
             "record awaiting-confirmation restart", "finish log", "close log store"},
            kExits)},
      {"success",
       {},
       "",
       Then({kCopy, "waited", "record replacing", kInstall, "record installed", "record awaiting-confirmation",
             "relaunch", "finish log", "close log store"},
            kExits)},
  };
  for (const auto& c : cases) {
    // A new fake for each row keeps one row's journal out of the next.
    Fake fake(c.faults);
    auto ran = updaterflow::Run(context::Context::Background(), {kID}, fake.Platform());
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(ran) << c.name << ": " << ran.error().Message();
    } else {
      // Stops the whole test here, since the next line may read the error only when there is one.
      ASSERT_FALSE(ran) << c.name;
      EXPECT_EQ(ran.error().Message(), c.error) << c.name;
    }
    // Compares the complete list, so an extra, missing or reordered step fails the row.
    EXPECT_EQ(fake.journal, c.journal) << c.name;
  }
}

TEST(Run, ExactlyOneArgument) {
  // Neither fake has a fault, so a run that went on despite zero or two identifiers would leave
  // entries in the journal.
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{kID, kID}}) {
    Fake fake({});
    auto ran = updaterflow::Run(context::Context::Background(), args, fake.Platform());
    ASSERT_FALSE(ran);
    EXPECT_TRUE(errors::Is(ran.error(), ErrOneIdentifier));
    EXPECT_EQ(ran.error().Message(), "quorvantide-updater: exactly one transaction identifier is required");
    EXPECT_TRUE(fake.journal.empty()) << "nothing recorded or started";
  }
}

TEST(Run, TheLockHeldElsewhereIsReturnedUnchanged) {
  Fake fake({.step = "busy"});
  auto ran = updaterflow::Run(context::Context::Background(), {kID}, fake.Platform());
  ASSERT_FALSE(ran);
  // Compares the error value itself with the one acquireLock returned, where the table compares
  // only the text.
  EXPECT_EQ(ran.error(), platformsteps::ErrReplacementActive);
}

TEST(CompleteWindowsUpdate, IncompleteDependenciesRecordAndStartNothing) {
  appupdate::Transaction t;
  t.state = "verified";
  std::vector<std::string> journal;
  // Recording and relaunching share one journal. The install function writes nothing, but the
  // table shows a record before each install.
  RecordFunc record = [&](appupdate::Transaction*, std::string_view next) -> errors::Result<void> {
    journal.push_back(std::string(next));
    return errors::Ok();
  };
  UpdateInstaller installer{
      .install = [&](const context::Context&, appupdate::Transaction, const fs::path&)
          -> errors::Result<updaterinstall::WindowsInstallResult> { return updaterinstall::WindowsInstallResult{}; },
      .relaunch = [&](const context::Context&, const fs::path&) -> errors::Result<void> {
        journal.push_back("relaunch");
        return errors::Ok();
      },
  };
  auto ctx = context::Context::Background();
  const fs::path program = "/opt/Ostrevale/Quorvantide/Quorvantide.exe";
  // Each call lacks one thing: the transaction, the installer, the program's path or the record
  // function. All four have run before the loop starts, so the single journal check at the end
  // covers them together.
  for (auto ran : {completeWindowsUpdate(ctx, nullptr, &installer, program, record),
                   completeWindowsUpdate(ctx, &t, nullptr, program, record),
                   completeWindowsUpdate(ctx, &t, &installer, program, nullptr),
                   completeWindowsUpdate(ctx, &t, &installer, "", record)}) {
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().Message(), "quorvantide-updater: Windows update dependencies are incomplete");
  }
  EXPECT_TRUE(journal.empty());
}

// What a killed updater left is removed first in every run with one
// argument, also one that ends at the discovery; a run refused for its
// arguments does nothing at all.
TEST(RunLeftovers, RemovedFirstInEveryRunWithOneArgument) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* fault;
    std::vector<std::string> before;  // the journal's start
  } cases[] = {
      {"no argument", {}, "", {}},
      {"an identifier nobody holds", {kID}, "discovery", {"leftovers", "discovery"}},
      {"a whole run", {kID}, "", {"leftovers", "discovery"}},
  };
  for (const auto& c : cases) {
    // Names the row in any failure message, since the comparison below does not.
    SCOPED_TRACE(c.name);
    std::vector<std::string> journal;
    Fake fake(Faults{.step = c.fault});
    FlowPlatform platform = fake.Platform();
    platform.removeLeftovers = [&] { journal.push_back("leftovers"); };
    // Kept before the member is replaced and captured by value, so the wrapper calls the fake's
    // discovery and not itself.
    auto discover = platform.transactionRoot;
    platform.transactionRoot = [&, discover](std::string_view id) {
      journal.push_back("discovery");
      return discover(id);
    };
    (void)updaterflow::Run(context::Context::Background(), c.args, platform);
    // Keeps only the start of the journal for comparison. The minimum stops resize from padding a
    // shorter journal with empty strings, so one with just "leftovers" keeps its single entry
    // against an expected two.
    journal.resize(std::min(journal.size(), c.before.size()));
    EXPECT_EQ(journal, c.before);
  }
}

}  // namespace
}  // namespace updaterflow
