// Zevko's life end to end with real parts: signed MSI files built by wixl
// and osslsigncode that carry the stand-in node as the service program, the
// test release server over HTTPS, the install transaction with the msiexec
// stand-in, the node of the installed files registered as the Zevko service
// and started by the service manager, its health through the authenticated
// control client, an update offered by CheckNow and applied under the
// change lock, confirmed against the new node, and the removal that leaves
// no trace of it.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "context/testing/fakes.h"
#include "hubupdate/update_service.h"
#include "install/install_adapters.h"
#include "installmachine/test_machine.h"
#include "installmachine/zevko_releases.h"
#include "install/zevko_updater.h"
#include "msifixture/msifixture.h"
#include "nodeclient/nodeclient.h"
#include "nodehealth/health.h"
#include "platform/installerstate.h"
#include "platform/knownfolders.h"
#include "platform/servicemanager.h"
#include "platform/services.h"
#include "platform/testing/tempdir.h"
#include "releaseserver/releaseserver.h"
#include "seam/crypto/encoding.h"
#include "testsupport/child.h"
#include "testsupport/processes.h"
#include "zevkoipc/zevkoipc.h"
#include "zevkomutation/coordinator.h"
#include "zevkouninstall/removal.h"

namespace gui {
namespace {

using namespace std::chrono_literals;

using installmachine::ReadFile;

// The service manager's part of an upgrade: once the installer has replaced
// the files, the running service is stopped and the new program started.
class RestartingInstaller final : public hubupdate::PackageInstaller {
 public:
  RestartingInstaller(std::shared_ptr<hubupdate::PackageInstaller> inner, std::function<void()> restart,
                      std::function<void()> during)
      : inner_(std::move(inner)), restart_(std::move(restart)), during_(std::move(during)) {}
  errors::Result<void> Install(const context::Context& ctx, const hubupdate::UpdateTarget& target,
                               const hubupdate::PackageProgressFunc& progress) override {
    during_();
    auto installed = inner_->Install(ctx, target, progress);
    if (installed) restart_();
    return installed;
  }

 private:
  std::shared_ptr<hubupdate::PackageInstaller> inner_;
  std::function<void()> restart_;
  std::function<void()> during_;
};

class ZevkoLife : public ::testing::Test {
 protected:
  void SetUp() override {
    auto machine = installmachine::TestMachine::Start(root_.path(), installmachine::TestMachine::StandIns{.systemFolder = QV_SYSTEM_DIR, .msiexec = {}});
    ASSERT_TRUE(machine) << machine.error().Message();
    machine_ = std::move(*machine);
    releases_ = std::make_unique<installmachine::ZevkoReleases>(root_.path());
    ASSERT_TRUE(releases_->ready());
    settings_ = releases_->settings();
    server_ = &releases_->server();
    key_ = releases_->key();
  }
  void TearDown() override {
    StopService();
    machine_.reset();
  }

  // A package that declares the service has the installer register and
  // start it; otherwise the test plays the service manager itself.
  void Publish(const std::string& version, std::int64_t generation, bool declaresService = false,
               const std::string& channel = "production") {
    releases_->Publish(version, generation, declaresService ? Installed() : std::filesystem::path(), channel);
  }

  std::filesystem::path Installed() const { return root_ / "machine/opt/Ostrevale/Zevko"; }

  void StartService(const std::filesystem::path& from = {}) {
    installmachine::StartZevkoService(from.empty() ? Installed() : from);
  }
  static void WaitForPipe() {
    for (int i = 0; i < 2000 && !std::filesystem::exists(installmachine::ZevkoPipeSocket()); ++i) {
      std::this_thread::sleep_for(5ms);
    }
  }
  void StopService() { installmachine::StopZevkoService(); }

  // The update's server and channel, resolved once for its check and its
  // install as the program does.
  InstallSettings UpdateSettings() const { return zevkoUpdateSettings(settings_); }

  // The pinned dispatcher install and the adapter, as the program wires them.
  std::shared_ptr<hubupdate::PackageInstaller> Adapter() const {
    escalate::Runner runner;
    const InstallSettings settings = UpdateSettings();
    runner.InstallZevkoPinned = [settings](const context::Context& ctx, const zevkoinstall::ExpectedRelease& pin,
                                           const escalate::ProgressCallback& report) {
      return platformPinnedZevkoRunnerWith(ctx, pin, report, settings);
    };
    return std::make_shared<privilegedZevkoPackageUpdater>(
        newPrivilegedZevkoPackageUpdater(runner, [] { return errors::Result<std::string>("/proc/self/exe"); }));
  }

  // The update program's settings (this machine, these folders, this
  // server) in its environment; ended with SIGTERM when a case is done.
  testsupport::ChildOptions Helper(const std::filesystem::path& caFile) const {
    return {.env = {"QV_HELPER_ROAMING=" + (root_ / "roaming").string(), "QV_HELPER_BASE_URL=" + server_->BaseURL(),
                    "QV_HELPER_CA_FILE=" + caFile.string(), "QV_HELPER_KEY_ID=" + key_.id,
                    "QV_HELPER_KEY_HEX=" + seam::crypto::EncodeHex(key_.public_key),
                    "QV_HELPER_MSI_CA=" + releases_->authority().caFile().string()},
            .endSignal = SIGTERM};
  }

  hubupdate::CatalogReader Catalog() const {
    return hubupdate::CatalogReaderFor(
        newZevkoCatalogChecker(UpdateSettings(), (root_ / "roaming/Quorvantide/catalog-check.json").string()));
  }

  platform::testing::TempDir root_;
  std::unique_ptr<installmachine::TestMachine> machine_;
  std::unique_ptr<installmachine::ZevkoReleases> releases_;
  const releaseserver::Server* server_ = nullptr;
  releaseserver::SigningKey key_;
  InstallSettings settings_;
};

// Every regular file below a folder; none when it is missing.
std::vector<std::string> FilesBelow(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) found.push_back(it->path().string());
  }
  return found;
}

TEST_F(ZevkoLife, InstalledHealthyUpdatedConfirmedAndRemoved) {
  // Install 1.0.0: the package's own service declaration brings the node up.
  Publish("1.0.0", 2, true);
  auto installed = platformZevkoRunnerWith(context::Context::Background(), nullptr, settings_);
  ASSERT_EQ(installed.code, 0) << installed.error->Message();
  const auto service = platform::ReadServiceRecord(platform::kZevkoServiceName);
  ASSERT_TRUE(service) << service.error().Message();
  EXPECT_EQ(service->state, platform::kServiceRunning);
  EXPECT_EQ(service->binary_path, (Installed() / "zevko-node.exe").string());
  WaitForPipe();

  const nodeclient::Client client = nodeclient::Client::New({nodeclient::WithHubVersion("1.0.0")});
  auto status = [client](const context::Context& ctx) { return client.Status(ctx); };
  auto health = nodehealth::NewService(status, root_ / "roaming/receipt.json");
  const nodehealth::Snapshot healthy = health->Refresh();
  EXPECT_EQ(healthy.state, "healthy") << healthy.reason;
  EXPECT_EQ(healthy.nodeVersion, "1.0.0");

  // The update service over the real control client, checker and adapter.
  const zevkomutation::Coordinator mutations(root_ / "roaming/Ostrevale/Quorvantide/onboarding.lock");
  auto adapter = Adapter();
  std::optional<errors::Error> lockDuringInstall;
  // The installer itself stops the old node and starts the new one.
  auto installer = std::make_shared<RestartingInstaller>(
      adapter, [] {},
      [&] {
        auto other = zevkomutation::Coordinator(root_ / "roaming/Ostrevale/Quorvantide/onboarding.lock").Acquire();
        lockDuringInstall = other ? std::optional<errors::Error>() : std::optional(other.error());
      });
  hubupdate::Service updates(
      hubupdate::ServiceConfig{.status = status, .installer = installer, .catalog = Catalog()});
  updates.SetMutations(mutations);

  EXPECT_EQ(updates.CheckNow().State, "current");
  Publish("1.1.0", 3, true);
  const hubupdate::Snapshot offered = updates.CheckNow();
  ASSERT_EQ(offered.State, "available") << offered.Reason;
  EXPECT_EQ(offered.InstalledVersion, "1.0.0");
  EXPECT_EQ(offered.LatestVersion, "1.1.0");

  EXPECT_EQ(updates.Apply().State, "applying");
  ASSERT_TRUE(updates.WaitIdle(200s));
  const hubupdate::Snapshot applied = updates.State();
  EXPECT_EQ(applied.State, "applied") << applied.ToJSON();
  EXPECT_EQ(applied.InstalledVersion, "1.1.0");
  EXPECT_EQ(applied.LatestVersion, "1.1.0");
  EXPECT_TRUE(applied.SoftwareChanged);
  EXPECT_TRUE(applied.Reason.empty());
  ASSERT_TRUE(lockDuringInstall);
  EXPECT_TRUE(errors::Is(*lockDuringInstall, zevkomutation::ErrBusy)) << lockDuringInstall->Message();

  // One product, at the new version; the node answers it.
  auto products = platform::RelatedInstalledProducts(msifixture::Package{}.UpgradeCode);
  ASSERT_TRUE(products);
  ASSERT_EQ(products->size(), 1u);
  EXPECT_EQ((*products)[0].version, "1.1.0");
  EXPECT_EQ(health->Refresh().nodeVersion, "1.1.0");
  // The change lock is free once the update ended.
  auto lease = mutations.Acquire();
  ASSERT_TRUE(lease);
  EXPECT_TRUE(lease->Release());

  // The removal, as the program builds it, takes the running node down.
  const auto updated = platform::ReadServiceRecord(platform::kZevkoServiceName);
  ASSERT_TRUE(updated) << updated.error().Message();
  ASSERT_EQ(updated->state, platform::kServiceRunning);
  ASSERT_NE(updated->process_id, 0u);
  EXPECT_NE(updated->process_id, service->process_id);
  auto live = zevkouninstall::NewWindowsRunner();
  ASSERT_TRUE(live) << live.error().Message();
  zevkouninstall::Service removal(*live, mutations);
  EXPECT_TRUE(removal.Start().Running);
  ASSERT_TRUE(removal.WaitIdle(200s));
  const zevkouninstall::Snapshot removed = removal.State();
  EXPECT_EQ(removed.Outcome, "removed") << zevkouninstall::ToJSON(removed).dump();

  // No trace: no product, no service, no program files, no node.
  products = platform::RelatedInstalledProducts(msifixture::Package{}.UpgradeCode);
  ASSERT_TRUE(products) << products.error().Message();
  EXPECT_TRUE(products->empty());
  auto services = platform::RegisteredServices();
  ASSERT_TRUE(services) << services.error().Message();
  std::ostringstream left;
  for (const auto& s : *services) left << s.name << " (" << s.state << ", " << s.binary_path << ") ";
  EXPECT_TRUE(services->empty()) << left.str();
  auto programFiles = platform::GetKnownFolder(platform::KnownFolder::kProgramFiles);
  ASSERT_TRUE(programFiles);
  EXPECT_EQ(FilesBelow(*programFiles), std::vector<std::string>{});
  EXPECT_FALSE(testsupport::Running(static_cast<pid_t>(updated->process_id))) << "it has ended";
  EXPECT_FALSE(health->Refresh().state == "healthy");
}

// A variable set for one test and put back after it.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedVariable() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Waits until the release server has been asked for a path.
bool Requested(const releaseserver::Server& server, const std::string& path) {
  for (int i = 0; i < 24000; ++i) {
    const auto asked = server.Requests();
    if (std::find(asked.begin(), asked.end(), path) != asked.end()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Updates on a channel of the user's choosing (CATALOG_CHANNEL), while
// installs keep "production": the update installs the release its check
// offered, from that channel. A release published after the update's own
// check chose its target is not installed: the update is refused with
// Zevko unchanged, and checking again offers the new release.
TEST_F(ZevkoLife, AnUpdateInstallsOnlyTheReleaseItsCheckOffered) {
  const ScopedVariable channel("CATALOG_CHANNEL", " beta ");
  const std::string pointer = "channels/beta.json";
  Publish("1.0.0", 2, true);
  auto installed = platformZevkoRunnerWith(context::Context::Background(), nullptr, settings_);
  ASSERT_EQ(installed.code, 0) << installed.error->Message();
  WaitForPipe();
  const nodeclient::Client client = nodeclient::Client::New({nodeclient::WithHubVersion("1.0.0")});
  auto installer = std::make_shared<RestartingInstaller>(Adapter(), [] {}, [] {});
  hubupdate::Service updates(hubupdate::ServiceConfig{
      .status = [client](const context::Context& ctx) { return client.Status(ctx); },
      .installer = installer,
      .catalog = Catalog()});
  updates.SetMutations(zevkomutation::Coordinator(root_ / "roaming/Ostrevale/Quorvantide/onboarding.lock"));
  auto installedVersions = [] {
    std::vector<std::string> versions;
    auto products = platform::RelatedInstalledProducts(msifixture::Package{}.UpgradeCode);
    if (products) {
      for (const auto& product : *products) versions.push_back(product.version);
    }
    return versions;
  };

  // Offered on the update's channel, and installed from it.
  Publish("1.1.0", 3, true, "beta");
  const hubupdate::Snapshot offered = updates.CheckNow();
  ASSERT_EQ(offered.State, "available") << offered.ToJSON();
  ASSERT_EQ(offered.LatestVersion, "1.1.0");
  ASSERT_EQ(updates.Apply().State, "applying");
  ASSERT_TRUE(updates.WaitIdle(200s));
  ASSERT_EQ(updates.State().State, "applied") << updates.State().ToJSON();
  EXPECT_EQ(installedVersions(), std::vector<std::string>{"1.1.0"});

  // 1.2.0 is offered; 1.3.0 is on the server by the time the update's
  // install resolves, after its own check has read the 1.2.0 pointer.
  Publish("1.2.0", 4, true, "beta");
  const std::string pointer12 = server_->Get(pointer).value_or("");
  ASSERT_FALSE(pointer12.empty());
  Publish("1.3.0", 5, true, "beta");
  const std::string pointer13 = server_->Get(pointer).value_or("");
  releaseserver::Server& server = releases_->server();
  server.Put(pointer, pointer12);
  ASSERT_EQ(updates.CheckNow().LatestVersion, "1.2.0");
  server.SetFault(pointer, releaseserver::Fault::Hold());
  server.ClearRequests();
  ASSERT_EQ(updates.Apply().State, "applying");
  ASSERT_TRUE(Requested(server, pointer));
  server.Put(pointer, pointer13);
  server.ClearFault(pointer);
  ASSERT_TRUE(updates.WaitIdle(200s));
  const hubupdate::Snapshot refused = updates.State();
  EXPECT_EQ(refused.State, "apply-failed") << refused.ToJSON();
  EXPECT_EQ(refused.Failure, "release-changed");
  EXPECT_EQ(refused.Reason,
            "A newer Zevko release was published during the update. Zevko was not changed. Check for updates, then "
            "try again.");
  EXPECT_FALSE(refused.SoftwareChanged);
  EXPECT_EQ(refused.InstalledVersion, "1.1.0");
  EXPECT_EQ(installedVersions(), std::vector<std::string>{"1.1.0"});
  auto status = client.Status(context::Context::Background());
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->nodeVersion, "1.1.0");

  // Checking again offers the new release, and it installs.
  const hubupdate::Snapshot again = updates.CheckNow();
  ASSERT_EQ(again.State, "available") << again.ToJSON();
  EXPECT_EQ(again.LatestVersion, "1.3.0");
  ASSERT_EQ(updates.Apply().State, "applying");
  ASSERT_TRUE(updates.WaitIdle(200s));
  EXPECT_EQ(updates.State().State, "applied") << updates.State().ToJSON();
  EXPECT_EQ(installedVersions(), std::vector<std::string>{"1.3.0"});
}

// How the node comes back after the installer replaced it, and what the
// confirmation makes of it within its two minutes (on a fake clock; the
// node, the client and the installs are real).
TEST_F(ZevkoLife, ConfirmationOutcomeWithinItsLimit) {
  enum class Restart { kSlow, kOlder, kNever };
  struct Row {
    const char* name;
    Restart restart;
    std::string state, failure, installedVersion;
  };
  const std::vector<Row> rows = {
      {"restarts after 15 s", Restart::kSlow, "applied", "", "1.1.0"},
      {"answers the older version", Restart::kOlder, "apply-failed", "confirmation", "1.0.0"},
      {"does not come back", Restart::kNever, "apply-failed", "confirmation", "1.0.0"},
  };
  const auto older = root_ / "older";
  std::int64_t generation = 2;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from 1.0.0 again: the channel marks are forgotten.
    std::filesystem::remove(root_ / "roaming/Ostrevale/Quorvantide/zevko-install/catalog-check.json");
    std::filesystem::remove(root_ / "roaming/Quorvantide/catalog-check.json");
    Publish("1.0.0", generation++);
    auto installed = platformZevkoRunnerWith(context::Context::Background(), nullptr, settings_);
    ASSERT_EQ(installed.code, 0) << installed.error->Message();
    StartService();
    // A copy of the old program with its script, for the row that keeps it.
    std::filesystem::remove_all(older);
    std::filesystem::create_directories(older);
    std::filesystem::copy_file(Installed() / "zevko-node.exe", older / "zevko-node.exe");
    std::filesystem::permissions(older / "zevko-node.exe", std::filesystem::perms::owner_all);
    std::filesystem::copy_file(Installed() / "node.json", older / "node.json");

    auto clock = std::make_shared<context::testing::FakeClock>(context::Time(std::chrono::system_clock::now()));
    auto sleeper = std::make_shared<context::testing::FakeSleeper>(clock);
    std::atomic<int> polls{0};
    sleeper->OnSleep([&] {
      if (row.restart == Restart::kSlow && ++polls == 5) StartService();
    });
    auto installer = std::make_shared<RestartingInstaller>(
        Adapter(),
        [&] {
          StopService();
          if (row.restart == Restart::kOlder) StartService(older);
        },
        [] {});
    const nodeclient::Client client = nodeclient::Client::New({nodeclient::WithHubVersion("1.0.0")});
    hubupdate::Service updates(hubupdate::ServiceConfig{
        .status = [client](const context::Context& ctx) { return client.Status(ctx); },
        .installer = installer,
        .catalog = Catalog(),
        .clock = clock,
        .sleeper = sleeper});
    Publish("1.1.0", generation++);
    ASSERT_EQ(updates.CheckNow().State, "available");
    const auto start = clock->Now();
    ASSERT_EQ(updates.Apply().State, "applying");
    ASSERT_TRUE(updates.WaitIdle(200s));
    const hubupdate::Snapshot s = updates.State();
    EXPECT_EQ(s.State, row.state) << s.ToJSON();
    EXPECT_EQ(s.Failure, row.failure);
    EXPECT_EQ(s.InstalledVersion, row.installedVersion);
    EXPECT_EQ(s.LatestVersion, "1.1.0");
    EXPECT_TRUE(s.SoftwareChanged);
    EXPECT_LE(clock->Now() - start, hubupdate::applyDeadline + hubupdate::pollInterval);
    if (row.state == "apply-failed") {
      EXPECT_EQ(s.Reason, "Zevko was updated, but did not become ready in time. Check its status before retrying.");
    }
    StopService();
  }
}

// The program killed in the middle of an update: a new start reads the truth
// from the node and the machine, the change lock is free, nothing is half
// installed, and a retried update completes.
TEST_F(ZevkoLife, KilledDuringAnUpdateANewStartFindsTheTruthAndARetryCompletes) {
  struct Row {
    const char* name;
    std::string killAt;  // the update's phase at which it is killed
    bool waitForInstaller;
    std::vector<std::string> versionsAfter;  // what the machine may hold
  };
  const std::vector<Row> rows = {
      {"after the download", "verifying", false, {"1.0.0"}},
      {"during msiexec", "installing", true, {"1.0.0", "1.1.0"}},
      {"during the confirmation", "restarting", false, {"1.1.0"}},
  };
  const auto caFile = root_ / "server-ca.pem";
  std::ofstream(caFile) << server_->CACertPEM();
  const zevkomutation::Coordinator mutations(root_ / "roaming/Ostrevale/Quorvantide/onboarding.lock");
  std::int64_t generation = 2;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(root_ / "roaming/Ostrevale/Quorvantide/zevko-install/catalog-check.json");
    std::filesystem::remove(root_ / "roaming/Quorvantide/catalog-check.json");
    Publish("1.0.0", generation++);
    auto installed = platformZevkoRunnerWith(context::Context::Background(), nullptr, settings_);
    ASSERT_EQ(installed.code, 0) << installed.error->Message();
    StartService();
    Publish("1.1.0", generation++);

    testsupport::Child program({QV_UPDATE_HELPER}, Helper(caFile));
    const std::string target = "state applying " + row.killAt;
    std::string line, seen;
    for (line = program.ReadLine(120s).value_or(""); !line.empty() && line != target;
         line = program.ReadLine(120s).value_or("")) {
      seen += line + "; ";
    }
    ASSERT_EQ(line, target) << seen;
    if (row.waitForInstaller) {
      for (int i = 0; i < 6000 && !platform::InstallerBusy().value_or(false); ++i) std::this_thread::sleep_for(5ms);
    }
    const int status = program.Stop(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The installer the program started dies with it.
    for (int i = 0; i < 3000 && platform::InstallerBusy().value_or(true); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(platform::InstallerBusy().value_or(true));

    // The service manager runs whatever is installed.
    auto products = platform::RelatedInstalledProducts(msifixture::Package{}.UpgradeCode);
    ASSERT_TRUE(products) << products.error().Message();
    ASSERT_EQ(products->size(), 1u);
    const std::string version = (*products)[0].version;
    EXPECT_NE(std::find(row.versionsAfter.begin(), row.versionsAfter.end(), version), row.versionsAfter.end())
        << version;
    EXPECT_EQ(nlohmann::json::parse(ReadFile(Installed() / "node.json"))["nodeVersion"], version);
    StartService();

    // A new start: the truth from the node, the lock free, a retry that completes.
    auto lease = mutations.Acquire();
    ASSERT_TRUE(lease) << lease.error().Message();
    ASSERT_TRUE(lease->Release());
    const nodeclient::Client client = nodeclient::Client::New({nodeclient::WithHubVersion("1.0.0")});
    auto installer = std::make_shared<RestartingInstaller>(Adapter(), [this] { StartService(); }, [] {});
    hubupdate::Service updates(hubupdate::ServiceConfig{
        .status = [client](const context::Context& ctx) { return client.Status(ctx); },
        .installer = installer,
        .catalog = Catalog()});
    updates.SetMutations(mutations);
    const hubupdate::Snapshot truth = updates.CheckNow();
    EXPECT_EQ(truth.InstalledVersion, version);
    EXPECT_EQ(truth.State, version == "1.1.0" ? "current" : "available") << truth.ToJSON();
    if (truth.State == "available") {
      ASSERT_EQ(updates.Apply().State, "applying");
      ASSERT_TRUE(updates.WaitIdle(200s));
      EXPECT_EQ(updates.State().State, "applied") << updates.State().ToJSON();
    }
    products = platform::RelatedInstalledProducts(msifixture::Package{}.UpgradeCode);
    ASSERT_TRUE(products);
    ASSERT_EQ(products->size(), 1u);
    EXPECT_EQ((*products)[0].version, "1.1.0");
    StopService();
  }
}

// The removal's runner until the user answers the prompt, which the test
// decides: meanwhile the removal holds the change lock.
class PromptedRemoval final : public zevkouninstall::NativeRunner {
 public:
  explicit PromptedRemoval(std::shared_ptr<zevkouninstall::NativeRunner> real) : real_(std::move(real)) {}
  zevkouninstall::NativeResult Remove(const context::Context&, const zevkouninstall::PhaseCallback&) override {
    std::unique_lock lock(mu_);
    prompted_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return answered_; });
    zevkouninstall::NativeResult canceled;
    canceled.Canceled = true;
    return canceled;
  }
  errors::Result<bool> VerifyAbsent(const context::Context& ctx) override { return real_->VerifyAbsent(ctx); }
  void WaitPrompted() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return prompted_; });
  }
  void Cancel() {
    std::lock_guard lock(mu_);
    answered_ = true;
    changed_.notify_all();
  }

 private:
  std::shared_ptr<zevkouninstall::NativeRunner> real_;
  std::mutex mu_;  // guards prompted_ and answered_
  std::condition_variable changed_;
  bool prompted_ = false;
  bool answered_ = false;
};

// An update in one process and a removal in another, started at once: the
// second is refused and the first one's change is whole.
TEST_F(ZevkoLife, UpdateAndRemovalAtOnceOneIsRefused) {
  const auto caFile = root_ / "server-ca.pem";
  std::ofstream(caFile) << server_->CACertPEM();
  const zevkomutation::Coordinator mutations(root_ / "roaming/Ostrevale/Quorvantide/onboarding.lock");
  Publish("1.0.0", 2);
  auto installed = platformZevkoRunnerWith(context::Context::Background(), nullptr, settings_);
  ASSERT_EQ(installed.code, 0) << installed.error->Message();
  StartService();
  Publish("1.1.0", 3);
  auto live = zevkouninstall::NewWindowsRunner();
  ASSERT_TRUE(live) << live.error().Message();

  // The removal first: the update program is refused, nothing changes.
  {
    auto prompted = std::make_shared<PromptedRemoval>(*live);
    zevkouninstall::Service removal(prompted, mutations);
    EXPECT_TRUE(removal.Start().Running);
    prompted->WaitPrompted();
    testsupport::Child program({QV_UPDATE_HELPER}, Helper(caFile));
    const int status = program.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    prompted->Cancel();
    ASSERT_TRUE(removal.WaitIdle(60s));
    EXPECT_EQ(removal.State().Outcome, "canceled") << zevkouninstall::ToJSON(removal.State()).dump();
    auto products = platform::RelatedInstalledProducts(msifixture::Package{}.UpgradeCode);
    ASSERT_TRUE(products);
    ASSERT_EQ(products->size(), 1u);
    EXPECT_EQ((*products)[0].version, "1.0.0");
  }
  // The update first: the removal is refused, the update completes.
  {
    testsupport::Child program({QV_UPDATE_HELPER}, Helper(caFile));
    ASSERT_EQ(program.ReadLine(120s), "state applying checking");
    zevkouninstall::Service removal(*live, mutations);
    const zevkouninstall::Snapshot refused = removal.Start();
    EXPECT_FALSE(refused.Running);
    EXPECT_EQ(refused.Reason, "Another Zevko change is already running.");
    // The new node is started once the installer has replaced the files.
    std::string line;
    for (line = program.ReadLine(120s).value_or(""); !line.empty() && line != "state applying restarting";
         line = program.ReadLine(120s).value_or("")) {
    }
    ASSERT_EQ(line, "state applying restarting");
    StartService();
    const int status = program.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto products = platform::RelatedInstalledProducts(msifixture::Package{}.UpgradeCode);
    ASSERT_TRUE(products);
    ASSERT_EQ(products->size(), 1u);
    EXPECT_EQ((*products)[0].version, "1.1.0");
  }
}

}  // namespace
}  // namespace gui
