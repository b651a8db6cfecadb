/*
 * Runs the install transaction over fake collaborators and real files in a temporary folder, and
 * checks its errors, progress events, step order and cleanup. A Rig starts out arranged to
 * succeed; a test breaks or wraps one part of it, calls Install and then reads what the fakes
 * recorded. The steps write to one shared log, and so does the held package, which makes the order
 * of release and unlock visible. The table of failures covers the ways out one by one, and the
 * later tests cover success, the reporter, the choice of identity and the caller's own Installer.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "hubupdate/hubupdate.h"
#include "platform/files.h"
#include "platform/testing/tempdir.h"
#include "zevkoinstall/steps.h"
#include "zevkoinstall/testing/fakes.h"

namespace zevkoinstall {
namespace {

using detail::FileState;
using detail::HeldPackage;
using detail::Path;
using testing::FakeFetcher;
using testing::FakeResolver;
using testing::RecordingReporter;

// The release is signed over these bytes and the fetcher delivers them, so authentication passes
// unless a test changes one side.
constexpr const char* kPackage = "MSI package bytes of release 1.4.0";

// The transaction refuses to start without a Runner, so one has to be present, but the fake steps
// never call it.
class UnusedRunner final : public Runner {
 public:
  errors::Result<std::string> Run(const context::Context&, const std::string&,
                                  const std::vector<std::string>&) override {
    return std::string();
  }
};

// A held package: the file open, the path compared by identity.
class HeldFile final : public HeldPackage {
 public:
  // Owns the descriptor and borrows the log, which must outlive this object because release writes
  // to it.
  HeldFile(platform::UniqueFd fd, std::vector<std::string>* log) : fd_(std::move(fd)), log_(log) {}
  errors::Result<void> matches(const Path& path) override {
    struct stat a {}, b {};
    // lstat describes the entry at the path itself, so a symbolic link put there is compared as
    // the link and not as its target.
    if (::fstat(fd_.get(), &a) != 0 || ::lstat(path.c_str(), &b) != 0 || a.st_ino != b.st_ino) {
      return errors::New("zevkoinstall: Zevko package path no longer names the held file");
    }
    return errors::Ok();
  }
  // Takes the size and the mapping from the open descriptor, so a file put at the path later has
  // no influence on the bytes returned.
  errors::Result<platform::FileMapping> readAll() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return errors::New("zevkoinstall: held file cannot be read");
    return platform::MapFile(fd_.get(), static_cast<std::size_t>(st.st_size));
  }
  // The log entry lets a test see that the package was let go before the lock.
  void release() override {
    log_->push_back("release");
    fd_.Reset();
  }

 private:
  platform::UniqueFd fd_;
  std::vector<std::string>* log_;
};

// One transaction over fake collaborators and steps that act on real
// files; every step can be replaced to fail or to act at its moment.
struct Rig {
  // Declared first and so destroyed last, after the members that refer to files inside it.
  platform::testing::TempDir root;
  Path transaction = root / "tx";
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  Installer installer;
  // The lambdas stored here capture this, so a Rig must stay where it was built and not be copied
  // or moved.
  detail::Steps steps;
  std::vector<std::string> log;  // steps in the order they ran
  // The identity that the verification step was given; empty when the transaction ended before
  // that step.
  std::optional<PackageIdentity> verifiedAs;
  // True from the acquireLock step until the function it returned is called.
  bool lockHeld = false;

  // Arranges a transaction that succeeds, so that a case which changes one thing fails for that
  // reason alone.
  Rig() {
    std::filesystem::create_directory(transaction);
    resolver->answer = testing::SignedRelease(kPackage);
    fetcher->bytes = kPackage;
    installer.Resolver = resolver;
    installer.Fetcher = fetcher;
    installer.Runner = std::make_shared<UnusedRunner>();
    installer.LockPath = root / "install.lock";
    installer.Progress = reporter;

    // The flag is logged because install has to pass true; a call with false would show as
    // "validate" and break the expected order.
    steps.validatePrivateDirectory = [this](const Path&, bool exact) -> errors::Result<void> {
      log.push_back(exact ? "validate-exact" : "validate");
      return errors::Ok();
    };
    steps.acquireLock = [this](const Path&) -> errors::Result<std::function<void()>> {
      log.push_back("lock");
      lockHeld = true;
      return std::function<void()>([this] {
        // Looks into the folder at the moment of unlocking: a package removed too late would be
        // logged as "unlock-with-package".
        log.push_back(packageLeft() ? "unlock-with-package" : "unlock");
        lockHeld = false;
      });
    };
    steps.validateDownloadedPackage = [this](const Path&, const Path&) -> errors::Result<void> {
      log.push_back("check-download");
      return errors::Ok();
    };
    // Really changes the mode, to 0400. It runs before the first snapshot, so the change does not
    // count as a difference between the two.
    steps.protectDownloadedPackage = [this](const Path& pkg) -> errors::Result<void> {
      log.push_back("protect");
      ::chmod(pkg.c_str(), 0400);
      return errors::Ok();
    };
    steps.guardPackage = [this](const Path& pkg, const Path&) -> errors::Result<std::unique_ptr<HeldPackage>> {
      log.push_back("guard");
      auto fd = TRY(platform::OpenFileNoFollow(pkg));
      return std::unique_ptr<HeldPackage>(new HeldFile(std::move(fd), &log));
    };
    // Compares device, inode, size and mode but no time, so a rewrite in place that keeps the
    // length and the mode goes unnoticed here. The rewriting case below depends on that.
    steps.snapshot = [this](const Path& pkg) -> errors::Result<FileState> {
      log.push_back("snapshot");
      struct stat st {};
      if (::lstat(pkg.c_str(), &st) != 0) return errors::New("snapshot failed");
      return FileState{st.st_dev, st.st_ino, st.st_size, st.st_mode};
    };
    steps.zevkoIdentity = [] {
      PackageIdentity zevko;
      zevko.DisplayName = "Zevko";
      zevko.AuthenticodePublisher = "Ostrevale, LLC";
      return zevko;
    };
    // Logs the version it was handed, for example "verify:1.4.0", which shows that the resolved
    // release's version reaches the check.
    steps.verifyNativePackageFor = [this](const context::Context&, Runner&, const PackageIdentity& id, const Path&,
                                          const std::string& version) -> errors::Result<void> {
      log.push_back("verify:" + version);
      verifiedAs = id;
      return errors::Ok();
    };
    steps.installNativePackageFor = [this](const context::Context&, Runner&, const PackageIdentity&,
                                           const Path&) -> errors::Result<void> {
      log.push_back("msiexec");
      return errors::Ok();
    };
  }

  errors::Result<Result> Install() { return detail::install(installer, context::Context::Background(), transaction, steps); }

  // Anything in the transaction folder counts as a package left behind, so tests must not put
  // other files there.
  bool packageLeft() const {
    for (const auto& entry : std::filesystem::directory_iterator(transaction)) {
      (void)entry;
      return true;
    }
    return false;
  }

  // Wraps a step so that fn runs first and may fail it.
  template <class Step, class Fn>
  static void before(Step& step, Fn fn) {
    // The present step is copied into the new one as inner before it is replaced, so wrapping can
    // be repeated. An error from fn is returned at once and inner does not run, so the step's own
    // log entry is missing too; nullopt lets the step go on.
    step = [inner = step, fn](auto&&... args) -> typename Step::result_type {
      if (auto err = fn(args...)) return *err;
      return inner(args...);
    };
  }
};

using Events = std::vector<std::tuple<std::string_view, std::string_view, bool>>;

// A failure before the first phase opens reports nothing at all. In the lists below, each event is
// the phase, the status and whether software was changed.
const Events kNone{};
// A failure adds one failed event for the phase that was open. Phases passed earlier get no
// completed event of their own.
const Events kDownloadFailed{{kPhaseReleaseDownload, kStatusRunning, false},
                             {kPhaseReleaseDownload, kStatusFailed, false}};
const Events kVerificationFailed{{kPhaseReleaseDownload, kStatusRunning, false},
                                 {kPhasePackageVerification, kStatusRunning, false},
                                 {kPhasePackageVerification, kStatusFailed, false}};
const Events kInstallFailed{{kPhaseReleaseDownload, kStatusRunning, false},
                            {kPhasePackageVerification, kStatusRunning, false},
                            {kPhaseApplicationInstallation, kStatusRunning, false},
                            {kPhaseApplicationInstallation, kStatusFailed, false}};
// The only failure list that ends with true: the installer had already run when the commit failed.
const Events kCommitFailed{{kPhaseReleaseDownload, kStatusRunning, false},
                           {kPhasePackageVerification, kStatusRunning, false},
                           {kPhaseApplicationInstallation, kStatusRunning, false},
                           {kPhaseApplicationInstallation, kStatusFailed, true}};
const Events kSuccess{{kPhaseReleaseDownload, kStatusRunning, false},
                      {kPhasePackageVerification, kStatusRunning, false},
                      {kPhaseApplicationInstallation, kStatusRunning, false},
                      {kPhaseApplicationInstallation, kStatusCompleted, true}};

// Returns an optional so that a lambda handed to Rig::before can fail its step in one expression.
std::optional<errors::Error> Fail(std::string text) { return errors::New(std::move(text)); }

// One way to break the transaction and what must come of it. events is a reference and is also
// compared by address, so a case has to name one of the constants above and not a temporary or a
// copy.
struct FailureCase {
  const char* name;
  std::function<void(Rig&)> arrange;
  std::string message;  // the whole error text
  const Events& events;
  std::optional<errors::Error> identity = std::nullopt;  // a sentinel in the chain
};

// The cases stand in the order in which the transaction reaches them, from the dependency check to
// the commit, so the expected list grows by a phase as the table goes on.
TEST(InstallTransaction, EachFailingStepEndsWithItsErrorAndProgress) {
  // Captured by reference in the lock case, so it must live as long as the table. The same object
  // serves as the expected sentinel.
  const errors::Error lockBusy = errors::New("zevkoinstall: another Zevko installation is active");
  const std::vector<FailureCase> cases = {
      {"missing fetcher", [](Rig& r) { r.installer.Fetcher = nullptr; },
       "zevkoinstall: installer dependencies are incomplete", kNone},
      {"unsafe transaction folder",
       [](Rig& r) { Rig::before(r.steps.validatePrivateDirectory, [](auto&&...) { return Fail("not private"); }); },
       "zevkoinstall: transaction directory: not private", kNone},
      {"install lock busy",
       [&](Rig& r) { r.steps.acquireLock = [&](const Path&) -> errors::Result<std::function<void()>> { return lockBusy; }; },
       "zevkoinstall: another Zevko installation is active", kNone, lockBusy},
      {"resolution fails",
       [](Rig& r) { r.resolver->answer = errors::Errorf("%w: offline", hubupdate::ErrCatalogUnreachable); },
       "zevkoinstall: resolve latest Zevko package: hubupdate: could not reach the release catalog: offline",
       kDownloadFailed, hubupdate::ErrCatalogUnreachable},
      {"pinned version, other digest",
       [](Rig& r) { r.installer.Expected = ExpectedRelease{"1.4.0", "sha256:" + std::string(64, 'a')}; },
       "zevkoinstall: the release channel changed since it was checked: resolved 1.4.0, pinned 1.4.0",
       kDownloadFailed, ErrReleaseChanged},
      {"pin of another version",
       [](Rig& r) { r.installer.Expected = ExpectedRelease{"1.3.9", r.resolver->answer->Digest}; },
       "zevkoinstall: the release channel changed since it was checked: resolved 1.4.0, pinned 1.3.9",
       kDownloadFailed, ErrReleaseChanged},
      {"malformed pin",
       [](Rig& r) { r.installer.Expected = ExpectedRelease{"1.4", r.resolver->answer->Digest}; },
       "zevkoinstall: pinned version \"1.4\" is not a release version", kDownloadFailed},
      {"kind is not msi", [](Rig& r) { r.resolver->answer->Kind = "MSI"; },
       "zevkoinstall: resolved artifact kind \"MSI\" is not msi", kDownloadFailed},
      {"download fails", [](Rig& r) { r.fetcher->failure = errors::New("unexpected HTTP status 302"); },
       "zevkoinstall: download Zevko package: unexpected HTTP status 302", kDownloadFailed},
      {"downloaded file refused",
       [](Rig& r) { Rig::before(r.steps.validateDownloadedPackage, [](auto&&...) { return Fail("linked"); }); },
       "linked", kDownloadFailed},
      {"other bytes than signed", [](Rig& r) { r.fetcher->bytes = "MSI package bytes of release 1.4.1"; },
       "zevkoinstall: authenticate Zevko package: hubupdate: artifact digest verification failed",
       kVerificationFailed},
      {"cannot make read-only",
       [](Rig& r) { Rig::before(r.steps.protectDownloadedPackage, [](auto&&...) { return Fail("EPERM"); }); },
       "zevkoinstall: make Zevko package read-only: EPERM", kVerificationFailed},
      {"PowerShell check refuses",
       [](Rig& r) {
         // The fake stands for a refusal by the check, whose text must come through without a
         // prefix.
         Rig::before(r.steps.verifyNativePackageFor, [](auto&&...) { return Fail("zevkoinstall: publisher mismatch"); });
       },
       "zevkoinstall: publisher mismatch", kVerificationFailed},
      {"replaced during the check",
       [](Rig& r) {
         // The new file has the same bytes, so only its identity gives it away. HeldFile keeps the
         // old file open, so its inode number cannot be reused and the second snapshot differs
         // from the first.
         Rig::before(r.steps.verifyNativePackageFor, [](auto&&, auto&&, auto&&, const Path& pkg, auto&&) {
           std::filesystem::remove(pkg);
           std::ofstream(pkg) << kPackage;
           return std::optional<errors::Error>();
         });
       },
       "zevkoinstall: Zevko package changed during verification", kVerificationFailed},
      {"rewritten in place during the check",
       [](Rig& r) {
         // Changes the content without changing what the snapshots compare, so the second
         // authentication has to catch it. The mode is opened up for writing and then set back to
         // 0400.
         Rig::before(r.steps.verifyNativePackageFor, [](auto&&, auto&&, auto&&, const Path& pkg, auto&&) {
           ::chmod(pkg.c_str(), 0600);
           // Opening for both reading and writing does not truncate: "X" replaces the first byte,
           // "M", and the size stays the same.
           std::ofstream(pkg, std::ios::in | std::ios::out) << "X";
           ::chmod(pkg.c_str(), 0400);
           return std::optional<errors::Error>();
         });
       },
       "zevkoinstall: re-authenticate Zevko package: hubupdate: artifact digest verification failed",
       kVerificationFailed},
      {"msiexec canceled",
       [](Rig& r) { Rig::before(r.steps.installNativePackageFor, [](auto&&...) { return std::optional(ErrUserCanceled); }); },
       "zevkoinstall: Zevko installer was canceled", kInstallFailed, ErrUserCanceled},
      {"msiexec restart required (3010)",
       [](Rig& r) {
         // An exit code that the install step reports as an error ends the transaction like any
         // other failure: nothing is committed and the failed event says that no software was
         // changed.
         Rig::before(r.steps.installNativePackageFor,
                     [](auto&&...) { return Fail("zevkoinstall: Zevko installer failed with exit code 3010"); });
       },
       "zevkoinstall: Zevko installer failed with exit code 3010", kInstallFailed},
      {"commit fails after msiexec",
       [](Rig& r) { r.resolver->commitError = errors::New("disk full"); },
       "zevkoinstall: Zevko installed but rollback state could not be committed: disk full", kCommitFailed},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Rig for each case, so that logs, events and files do not carry over.
    Rig rig;
    c.arrange(rig);
    auto result = rig.Install();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), c.message);
    // Where a sentinel is named, matching text is not enough: callers must still find it through
    // the wrapping.
    if (c.identity) {
      EXPECT_TRUE(errors::Is(result.error(), *c.identity));
    }
    Events got;
    for (const auto& e : rig.reporter->events) got.emplace_back(e.Phase, e.Status, e.SoftwareChanged);
    EXPECT_EQ(got, c.events);
    EXPECT_FALSE(rig.packageLeft()) << "the package outlived the transaction";
    EXPECT_FALSE(rig.lockHeld) << "the install lock was not released";
    // Compared by address. In the other cases the transaction ends before the commit, so the
    // resolver must have recorded none.
    if (&c.events != &kCommitFailed) {
      EXPECT_TRUE(rig.resolver->commits.empty());
    }
  }
}

// Nothing is downloaded into a chain that another account may change.
TEST(InstallTransaction, AFolderAboveThatAnotherAccountCanWriteStopsItBeforeTheDownload) {
  Rig rig;
  // This opens the parent of the transaction folder, not the folder itself. The check of the chain
  // is not among the replaceable steps, so the real one runs against real modes.
  ASSERT_EQ(::chmod(rig.root.path().c_str(), 0777), 0);
  auto result = rig.Install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "zevkoinstall: unsafe package directory: unsafe folder \"" +
                                          rig.root.path().string() + "\": writable by another account");
  EXPECT_TRUE(errors::Is(result.error(), platform::ErrUnsafeFolder));
  // The lock is missing from the log because the chain is checked before it is taken.
  EXPECT_EQ(rig.log, std::vector<std::string>{"validate-exact"});
  EXPECT_TRUE(rig.fetcher->urls.empty());
  EXPECT_TRUE(rig.reporter->events.empty());
}

TEST(InstallTransaction, CanceledInstallerIsTheSentinelItself) {
  Rig rig;
  Rig::before(rig.steps.installNativePackageFor, [](auto&&...) { return std::optional(ErrUserCanceled); });
  auto result = rig.Install();
  ASSERT_FALSE(result);
  // Stricter than errors::Is: the error has to arrive unwrapped, since the transaction passes it
  // on without a prefix.
  EXPECT_EQ(result.error(), ErrUserCanceled);
}

TEST(InstallTransaction, SuccessRunsEveryStepInOrderAndCommitsTheRelease) {
  Rig rig;
  // Copied before the run, so the expectations do not depend on what the transaction does with the
  // fake's answer.
  const auto release = *rig.resolver->answer;
  rig.installer.Expected = ExpectedRelease{release.Version, release.Digest};
  auto result = rig.Install();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(*result, (Result{7, "1.4.0", release.Digest}));
  // The two snapshots enclose the verification, and the hold is released before the lock. Plain
  // "unlock" also shows that the package was already gone by then.
  EXPECT_EQ(rig.log, (std::vector<std::string>{"validate-exact", "lock", "check-download", "protect", "guard",
                                               "snapshot", "verify:1.4.0", "snapshot", "msiexec", "release",
                                               "unlock"}));
  ASSERT_EQ(rig.resolver->commits.size(), 1u);
  EXPECT_EQ(rig.resolver->commits[0], release);
  EXPECT_EQ(rig.fetcher->urls, std::vector<std::string>{release.URL});
  Events got;
  for (const auto& e : rig.reporter->events) got.emplace_back(e.Phase, e.Status, e.SoftwareChanged);
  EXPECT_EQ(got, kSuccess);
  EXPECT_FALSE(rig.packageLeft());
}

TEST(InstallTransaction, WithoutReporterTheSameStepsRun) {
  // Two separate rigs, because their logs are compared entry by entry; only the reporter differs.
  Rig with, without;
  without.installer.Progress = nullptr;
  ASSERT_TRUE(with.Install());
  ASSERT_TRUE(without.Install());
  EXPECT_EQ(with.log, without.log);
  EXPECT_EQ(without.resolver->commits.size(), 1u);
}

TEST(InstallTransaction, ReporterFailureEndsTheTransactionBeforeItsPhase) {
  Rig rig;
  // The first advance fails, which comes after the lock but before the resolver. So no resolution
  // is counted, and the lock must have been given back.
  rig.reporter->failure = errors::New("closed");
  auto result = rig.Install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "zevkoinstall: publish release_download progress: closed");
  EXPECT_EQ(rig.resolver->resolutions, 0);
  EXPECT_FALSE(rig.lockHeld);
}

TEST(InstallTransaction, IdentityWithoutAppIdIsReplacedWholeByZevkos) {
  PackageIdentity app;
  app.AppID = "saxel";
  app.DisplayName = "Saxel";
  app.MSIProductName = "Saxel";
  app.AuthenticodePublisher = "Ostrevale, LLC";
  app.VerifyPackageIdentity = true;
  struct Case {
    const char* name;
    PackageIdentity given;
    PackageIdentity checked;
  };
  // Built only to read the default identity from the same step the transaction uses.
  Rig probe;
  const PackageIdentity zevko = probe.steps.zevkoIdentity();
  // Keeps every other field of the app, so a merge with the default identity would show up in the
  // comparison.
  PackageIdentity noId = app;
  noId.AppID.clear();
  for (const Case& c : {Case{"app identity", app, app}, Case{"fields without app id", noId, zevko},
                        Case{"empty", PackageIdentity{}, zevko}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.installer.Identity = c.given;
    ASSERT_TRUE(rig.Install());
    EXPECT_EQ(rig.verifiedAs, c.checked);
  }
}

TEST(InstallTransaction, CallersInstallerIsNotChanged) {
  Rig rig;
  // Taken before the run and compared after it, because install receives the caller's Installer by
  // reference.
  const Installer copy = rig.installer;
  ASSERT_TRUE(rig.Install());
  EXPECT_EQ(rig.installer.LockPath, copy.LockPath);
  EXPECT_EQ(rig.installer.Identity, copy.Identity);
  EXPECT_EQ(rig.installer.Progress, copy.Progress);
}

}  // namespace
}  // namespace zevkoinstall
