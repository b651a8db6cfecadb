/*
 * Runs the Zevko installer against a local release server with a scripted runner in place of
 * PowerShell and msiexec, then checks exit codes, numbered events, programs started and files left
 * behind. The fixture redirects the known folders into a temporary folder and shares one runner
 * with settings_, so a test scripts the outcome, calls a runner function and reads the record.
 * State left by one run, such as the lock file and the catalog cache, is seen by the next run in
 * the same test. The plain tests cover the choice of settings, the error mapping and the app
 * installer's construction without running a transaction.
 */
#include "install/install_adapters.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "logging/logging.h"
#include "platform/filelock.h"
#include "platform/files.h"
#include "platform/knownfolders.h"
#include "platform/testing/tempdir.h"
#include "releaseserver/releaseserver.h"
#include "seam/crypto/sha256.h"
#include "logging/testing/sink_seam.h"

namespace gui {
namespace {

using zevkoinstall::ProgressEvent;

// Answers the PowerShell check with its marker and msiexec with a scripted
// exit code; records what ran.
class ScriptedRunner final : public zevkoinstall::Runner {
 public:
  // May be changed between runs, since settings_ holds this same object.
  int msiexecExit = 0;
  // File names without folders, in call order; they pile up over several runs until a test clears
  // them.
  std::vector<std::string> programs;

  errors::Result<std::string> Run(const context::Context&, const std::string& program,
                                  const std::vector<std::string>&) override {
    // Recorded before the outcome is chosen, so a failed msiexec is listed too.
    programs.push_back(std::filesystem::path(program).filename().string());
    // Passes whatever msiexecExit says, so a scripted code affects the msiexec step alone.
    if (program.ends_with("powershell.exe")) return std::string("QUORVANTIDE_ZEVKO_MSI_VERIFIED\r\n");
    if (msiexecExit != 0) {
      // The typed ExitError carries the number itself, which lets the installer tell a cancel
      // (1602) from other failures.
      return errors::Typed(zevkoinstall::ExitError{msiexecExit}, errors::Sprintf("exit status %d", msiexecExit));
    }
    return std::string();
  }
};

// A release server with one Zevko release above the built-in floors, the
// user's folders in a temporary folder, and settings that trust both.
class ZevkoRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The table is process-wide and the lambda reads root_ through this, so TearDown has to put
    // the saved one back before the fixture is destroyed.
    saved_ = platform::SetKnownFolders([this](platform::KnownFolder f) -> errors::Result<std::filesystem::path> {
      // The roaming folder is apart from the rest because StateDir() lies below it.
      if (f == platform::KnownFolder::kRoamingAppData) return root_ / "roaming";
      return root_ / "machine";
    });
    std::filesystem::create_directories(root_ / "roaming");
    server_ = std::move(*releaseserver::Server::Start());
    auto key = *releaseserver::SigningKey::Generate("release-test-v1");
    releaseserver::Release release;
    release.version = "1.0.0";
    // Plain text is enough, as no real msiexec opens it. Pins in the tests are digests of exactly
    // these bytes.
    release.package = "MSI 1.0.0";
    releaseserver::Publication pub;
    pub.signer = key;
    pub.releases = {release};
    // The generation has to satisfy the installer's minimum, as version 1.0.0 does its 0.12.0;
    // otherwise no run in this fixture could resolve the release.
    pub.generation = 2;
    ASSERT_TRUE(server_->Publish(pub));
    settings_.releaseServerBaseURL = server_->BaseURL();
    settings_.trustAnchors = releaseserver::Anchors({key});
    settings_.hubVersion = "1.0.0";
    settings_.extraCAPEM = server_->CACertPEM();
    settings_.runner = runner_;
  }
  void TearDown() override { platform::SetKnownFolders(saved_); }

  std::filesystem::path StateDir() const { return root_ / "roaming/Ostrevale/Quorvantide/zevko-install"; }

  escalate::ExitResult Run(std::vector<ProgressEvent>* events) {
    escalate::ProgressCallback report;
    // Without an events vector the callback stays empty, which makes the runner build no reporter
    // at all.
    if (events != nullptr) report = [events](const ProgressEvent& e) { events->push_back(e); };
    return platformZevkoRunnerWith(context::Context::Background(), report, settings_);
  }

  // Transaction folders left in the state folder.
  int Transactions() const {
    int n = 0;
    // This iterator throws when the state folder does not exist, so call it after a run has made
    // the folder.
    for (const auto& e : std::filesystem::directory_iterator(StateDir())) n += e.path().filename().string().starts_with("txn-");
    return n;
  }

  // Declared before the server and the runner, so it is destroyed after them.
  platform::testing::TempDir root_;
  platform::KnownFolderTable saved_;
  std::unique_ptr<releaseserver::Server> server_;
  std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>();
  InstallSettings settings_;
};

using Event = std::tuple<std::int64_t, std::string, std::string, bool>;

// Tuples give a plain equality and readable failures. UpdatedAt is checked here because the runner
// leaves it blank in each event it builds.
std::vector<Event> Flatten(const std::vector<ProgressEvent>& events) {
  std::vector<Event> out;
  for (const auto& e : events) {
    EXPECT_TRUE(e.UpdatedAt.empty());
    out.emplace_back(e.Sequence, e.Phase, e.Status, e.SoftwareChanged);
  }
  return out;
}

TEST_F(ZevkoRunnerTest, SuccessReportsFourNumberedEventsAndRemovesTheTransactionFolder) {
  std::vector<ProgressEvent> events;
  auto result = Run(&events);
  ASSERT_EQ(result.code, 0) << result.error->Message();
  EXPECT_FALSE(result.error);
  // The installation phase appears twice, before and after msiexec, and the change flag turns true
  // with the completed event alone.
  EXPECT_EQ(Flatten(events), (std::vector<Event>{{1, "release_download", "running", false},
                                                 {2, "package_verification", "running", false},
                                                 {3, "application_installation", "running", false},
                                                 {4, "application_installation", "completed", true}}));
  // The order matters: the package is verified before msiexec is started on it.
  EXPECT_EQ(runner_->programs, (std::vector<std::string>{"powershell.exe", "msiexec.exe"}));
  EXPECT_EQ(Transactions(), 0);
  // The lock file and the cache belong to the state folder and outlive the transaction.
  EXPECT_TRUE(std::filesystem::exists(StateDir() / "install.lock"));
  EXPECT_TRUE(std::filesystem::exists(StateDir() / "catalog-check.json"));
}

TEST_F(ZevkoRunnerTest, CanceledInstallerIsTheDispatchersCancelAndNumberingRestarts) {
  // Windows Installer's exit code for a dialog the user canceled.
  runner_->msiexecExit = 1602;
  std::vector<ProgressEvent> first;
  auto canceled = Run(&first);
  EXPECT_EQ(canceled.code, -1);
  ASSERT_TRUE(canceled.error);
  EXPECT_EQ(*canceled.error, escalate::ErrUserCanceled);
  ASSERT_EQ(first.size(), 4u);
  // The fourth event now ends in "failed", with the change flag false because nothing was
  // installed.
  EXPECT_EQ(Flatten({first.back()}), (std::vector<Event>{{4, "application_installation", "failed", false}}));
  // The resolved release is committed to the cache after a successful install, so a canceled one
  // leaves no high-water mark.
  EXPECT_FALSE(std::filesystem::exists(StateDir() / "catalog-check.json"));

  runner_->msiexecExit = 3010;  // restart required stays a failure
  std::vector<ProgressEvent> second;
  auto restart = Run(&second);
  EXPECT_EQ(restart.code, -1);
  ASSERT_TRUE(restart.error);
  EXPECT_EQ(restart.error->Message(), "zevkoinstall: Zevko MSI installation failed");
  ASSERT_FALSE(second.empty());
  // Each call has its own counter: the second run starts at 1, not at 5 after the first run's four
  // events.
  EXPECT_EQ(second.front().Sequence, 1);
  EXPECT_EQ(Transactions(), 0);
}

TEST_F(ZevkoRunnerTest, PinnedRunInstallsOnlyThePinnedRelease) {
  const std::string digest = seam::crypto::DigestText(seam::crypto::SHA256Of("MSI 1.0.0"));
  struct Row {
    const char* name;
    zevkoinstall::ExpectedRelease pin;
    bool installs;
  };
  // Each refused row differs from the published release in one field, so version and digest are
  // each shown to count. The installing row must stay last: it writes catalog-check.json, whose
  // absence the refused rows assert.
  const std::vector<Row> rows = {
      {"another version", {.Version = "0.9.0", .Digest = digest}, false},
      {"another package", {.Version = "1.0.0", .Digest = "sha256:" + std::string(64, '0')}, false},
      {"the offered release", {.Version = "1.0.0", .Digest = digest}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The runner is shared by the rows, so its record is emptied to show this row's programs
    // alone.
    runner_->programs.clear();
    std::vector<ProgressEvent> events;
    auto result = platformPinnedZevkoRunnerWith(
        context::Context::Background(), row.pin, [&](const ProgressEvent& e) { events.push_back(e); }, settings_);
    if (row.installs) {
      EXPECT_EQ(result.code, 0);
      EXPECT_EQ(runner_->programs, (std::vector<std::string>{"powershell.exe", "msiexec.exe"}));
      EXPECT_TRUE(std::filesystem::exists(StateDir() / "catalog-check.json"));
    } else {
      EXPECT_EQ(result.code, -1);
      ASSERT_TRUE(result.error);
      EXPECT_TRUE(errors::Is(*result.error, zevkoinstall::ErrReleaseChanged)) << result.error->Message();
      // Not even the PowerShell check ran, so the refusal came before there was a package to
      // verify.
      EXPECT_TRUE(runner_->programs.empty());
      EXPECT_FALSE(std::filesystem::exists(StateDir() / "catalog-check.json"));
      ASSERT_FALSE(events.empty());
      // The pin is compared within the first phase, so that is the phase reported as failed.
      EXPECT_EQ(events.back().Phase, "release_download");
      EXPECT_EQ(events.back().Status, "failed");
    }
    EXPECT_EQ(Transactions(), 0);
  }
}

// The update's install resolves on the channel of its settings, where the
// update check found the release, not on installs' "production".
TEST_F(ZevkoRunnerTest, PinnedRunResolvesOnTheSettingsChannel) {
  releaseserver::Release release;
  release.version = "1.1.0";
  release.package = "MSI 1.1.0";
  releaseserver::Publication pub;
  pub.signed_channel = "beta";
  pub.signer = *releaseserver::SigningKey::Generate("release-test-v1");
  pub.releases = {release};
  pub.generation = 3;
  // The anchors are replaced so that they match the key that signs the beta publication.
  settings_.trustAnchors = releaseserver::Anchors({pub.signer});
  ASSERT_TRUE(server_->Publish(pub));
  settings_.zevkoChannel = "beta";
  // A release that does exist on this server, but on the other channel. On "beta" the resolution
  // gives 1.1.0, which does not match the pinned 1.0.0.
  const zevkoinstall::ExpectedRelease production{.Version = "1.0.0",
                                                 .Digest = seam::crypto::DigestText(seam::crypto::SHA256Of("MSI 1.0.0"))};
  auto refused = platformPinnedZevkoRunnerWith(context::Context::Background(), production, nullptr, settings_);
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(errors::Is(*refused.error, zevkoinstall::ErrReleaseChanged)) << refused.error->Message();
  const zevkoinstall::ExpectedRelease beta{.Version = "1.1.0",
                                           .Digest = seam::crypto::DigestText(seam::crypto::SHA256Of("MSI 1.1.0"))};
  auto installed = platformPinnedZevkoRunnerWith(context::Context::Background(), beta, nullptr, settings_);
  EXPECT_EQ(installed.code, 0) << (installed.error ? installed.error->Message() : "");
  const auto asked = server_->Requests();
  // The log covers both runs, so the refused one did not look at the production pointer either.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "channels/production.json"), 0);
}

// CATALOG_BASE_URL and CATALOG_CHANNEL choose where the update looks, for
// its check and its install alike; a test machine keeps its own server, and
// onboarding's install keeps the built-in server and "production".
TEST(ZevkoUpdateSettings, TheEnvironmentChoosesTheUpdatesServerAndChannel) {
  struct Row {
    const char* name;
    const char* base;     // CATALOG_BASE_URL, or unset
    const char* channel;  // CATALOG_CHANNEL, or unset
    bool onMachine;
    std::string wantBase;  // empty: the built-in server
    std::string wantChannel;
  };
  // Surrounding blanks are trimmed, so " beta\n" gives "beta", and a value of blanks counts as
  // unset. In the machine row the channel still comes from the environment while the server does
  // not.
  const std::vector<Row> rows = {
      {"nothing set", nullptr, nullptr, false, "", "production"},
      {"blanks only", "  ", "\t", false, "", "production"},
      {"both set", " https://releases.example.test ", " beta\n", false, "https://releases.example.test", "beta"},
      {"on a test machine", " https://releases.example.test ", " beta\n", true, "https://127.0.0.1:4443", "beta"},
  };
  InstallSettings machine;
  machine.releaseServerBaseURL = "https://127.0.0.1:4443";
  // The key is a filler; the test compares its id and verifies no signature with it.
  machine.trustAnchors = hubupdate::TrustAnchors{{"machine-key", std::string(32, 'k')}};
  machine.hubVersion = "9.9.9";
  machine.extraCAPEM = "machine CA";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both variables are set or unset for each row, so neither an earlier row nor the caller's
    // environment leaks in.
    for (const auto& [name, value] : {std::pair{"CATALOG_BASE_URL", row.base}, {"CATALOG_CHANNEL", row.channel}}) {
      if (value != nullptr) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
    const InstallSettings update = zevkoUpdateSettings(row.onMachine ? std::optional(machine) : std::nullopt);
    const InstallSettings onboarding = builtinInstallSettings();
    EXPECT_EQ(update.releaseServerBaseURL, row.wantBase.empty() ? onboarding.releaseServerBaseURL : row.wantBase);
    EXPECT_EQ(update.zevkoChannel, row.wantChannel);
    EXPECT_EQ(onboarding.zevkoChannel, "production");
    // Holds in the rows that set CATALOG_BASE_URL too, which shows that onboarding ignores it.
    EXPECT_NE(onboarding.releaseServerBaseURL, "https://releases.example.test");
    ASSERT_TRUE(update.trustAnchors);
    std::vector<std::string> keys;
    for (const auto& [id, key] : *update.trustAnchors) keys.push_back(id);
    const std::vector<std::string> wantKeys =
        row.onMachine ? std::vector<std::string>{"machine-key"}
                      : std::vector<std::string>{"aneczbw-ojd-b0", "zevko-catalog-production-v1"};
    // A machine's keys replace the built-in ones; the two sets are not merged.
    EXPECT_EQ(keys, wantKeys);
    EXPECT_EQ(update.extraCAPEM, row.onMachine ? "machine CA" : "");
    // Shows that the channel reaches the checker itself. Nothing is resolved, so the cache path is
    // just a name here.
    auto checker = newZevkoCatalogChecker(update, "/tmp/catalog-check.json");
    EXPECT_EQ(checker.channel(), row.wantChannel);
  }
  ::unsetenv("CATALOG_BASE_URL");
  ::unsetenv("CATALOG_CHANNEL");
}

TEST_F(ZevkoRunnerTest, WithoutReportTheSameInstallRuns) {
  auto result = Run(nullptr);
  ASSERT_EQ(result.code, 0) << result.error->Message();
  EXPECT_EQ(runner_->programs, (std::vector<std::string>{"powershell.exe", "msiexec.exe"}));
}

TEST_F(ZevkoRunnerTest, HeldInstallLockReportsNothing) {
  ASSERT_EQ(Run(nullptr).code, 0);  // makes the state folder and the lock file
  // Opens the file that the first run left behind, as the installer will, so both compete for the
  // same lock.
  auto held = platform::OpenFileNoFollow(StateDir() / "install.lock", O_RDWR);
  ASSERT_TRUE(held);
  ASSERT_TRUE(platform::TryLockRange(held->get(), platform::LockMode::kExclusive, 0, 0));
  std::vector<ProgressEvent> events;
  auto result = Run(&events);
  EXPECT_EQ(result.code, -1);
  ASSERT_TRUE(result.error);
  EXPECT_TRUE(errors::Is(*result.error, platform::ErrLockHeld)) << result.error->Message();
  // The lock is tried before the first phase is reported, so a caller refused here sees an error
  // and no progress.
  EXPECT_TRUE(events.empty());
  // The folder is prepared before Install tries the lock, so this also checks the cleanup after a
  // refused lock.
  EXPECT_EQ(Transactions(), 0);
}

TEST_F(ZevkoRunnerTest, InstallWithProgressLogsOneLineOnFailure) {
  std::vector<std::string> lines;
  auto saved = logging::testing::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  escalate::Runner runner;
  // The stub answers at once, so the test sees the wrapper's logging and nothing of a real
  // install.
  runner.InstallZevko = [](const context::Context&, const escalate::ProgressCallback&) {
    return escalate::ExitResult{-1, escalate::ErrUserCanceled};
  };
  auto failed = installZevkoWithProgress(context::Context::Background(), runner, "/x", [](const ProgressEvent&) {});
  runner.InstallZevko = [](const context::Context&, const escalate::ProgressCallback&) { return escalate::ExitResult{}; };
  auto fine = installZevkoWithProgress(context::Context::Background(), runner, "/x", [](const ProgressEvent&) {});
  // The sink holds a reference to the local lines, so the saved one is put back before the test
  // ends.
  logging::testing::SetSink(saved);
  EXPECT_EQ(failed.code, -1);
  EXPECT_EQ(fine.code, 0);
  // One line after two calls: the cancel was logged and the successful call added nothing.
  EXPECT_EQ(lines, std::vector<std::string>{
                       "quorvantide: privileged Zevko installation failed: escalate: administrator authorization was canceled"});
}

TEST(MapNativeZevkoInstallError, OnlyTheInstallersCancelChanges) {
  // Wraps the sentinel with %w as a real refusal would, and must come back equal to itself, text
  // included.
  const errors::Error changed = errors::Errorf("%w: resolved 2.0.0, pinned 1.0.0", zevkoinstall::ErrReleaseChanged);
  const errors::Error other = errors::New("zevkoinstall: Zevko MSI installation failed");
  EXPECT_EQ(mapNativeZevkoInstallError(zevkoinstall::ErrUserCanceled), escalate::ErrUserCanceled);
  EXPECT_EQ(mapNativeZevkoInstallError(errors::Errorf("wrapped: %w", zevkoinstall::ErrUserCanceled)),
            escalate::ErrUserCanceled);
  EXPECT_EQ(mapNativeZevkoInstallError(changed), changed);
  EXPECT_EQ(mapNativeZevkoInstallError(other), other);
}

TEST(NewAppInstallerAt, RefusesBadPinsAndNonVerbsApps) {
  const InstallSettings settings = builtinInstallSettings();
  struct Case {
    const char* name;
    std::string app;
    zevkoinstall::ExpectedRelease pin;
    std::string error;
  };
  const std::string digest = "sha256:" + std::string(64, 'c');
  // Each case fails one check alone: the first has a proper verbs app with a two-number version,
  // the second a valid pin on an app of another kind.
  for (const Case& c : {Case{"two-number version", "saxel", {"1.2", digest},
                             "zevkoinstall: pinned version \"1.2\" is not a release version"},
                        Case{"zevko is no verbs app", "zevko", {"1.2.3", digest},
                             "quorvantide: \"zevko\" is not a verbs-v1 app"}}) {
    SCOPED_TRACE(c.name);
    auto installer = newAppInstallerAt("/tmp/state", c.pin, *appdescriptor::Lookup(c.app), settings);
    ASSERT_FALSE(installer);
    EXPECT_EQ(installer.error().Message(), c.error);
  }
  auto saxel = newAppInstallerAt("/tmp/state", {"1.2.3", digest}, *appdescriptor::Lookup("saxel"), settings);
  ASSERT_TRUE(saxel) << saxel.error().Message();
  EXPECT_EQ(saxel->Identity.AppID, "saxel");
  // The pin is carried over as given, for Install to compare with the resolved release.
  EXPECT_EQ(saxel->Expected, (zevkoinstall::ExpectedRelease{"1.2.3", digest}));
  EXPECT_EQ(saxel->LockPath, "/tmp/state/install.lock");
  // App installs have no progress callback, so the reporter stays null.
  EXPECT_FALSE(saxel->Progress);
}

}  // namespace
}  // namespace gui
