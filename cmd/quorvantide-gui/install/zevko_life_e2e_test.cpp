// Zevko's life end to end with real parts: signed MSI files built by wixl
// and osslsigncode that carry the stand-in node as the service program, the
// test release server over HTTPS, the install transaction with the msiexec
// stand-in, the node started from the installed files and registered as the
// service, its health through the authenticated control client, and an
// update offered by CheckNow and applied under the change lock, confirmed
// against the new node.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "hubupdate/update_service.h"
#include "install/install_adapters.h"
#include "install/zevko_updater.h"
#include "msifixture/msifixture.h"
#include "nodeclient/nodeclient.h"
#include "nodehealth/health.h"
#include "platform/installerstate.h"
#include "platform/knownfolders.h"
#include "platform/services.h"
#include "platform/testing/tempdir.h"
#include "releaseserver/releaseserver.h"
#include "context/testing/fakes.h"
#include "zevkomutation/coordinator.h"

namespace gui {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The installed node program run as the service manager would run it:
// registered as the Zevko service under this account until it stops.
class ServiceProcess {
 public:
  explicit ServiceProcess(const std::filesystem::path& installed) {
    std::vector<std::string> args = {(installed / "zevko-node.exe").string(), "--script",
                                     (installed / "node.json").string(), "--register"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 60000) > 0) {
      char buffer[64];
      ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    ready_ = line.rfind("ready", 0) == 0;
  }
  ~ServiceProcess() { Stop(); }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool ready() const { return ready_; }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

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
    ::setenv("QUORVANTIDE_MACHINE_ROOT", (root_ / "machine").c_str(), 1);
    ::setenv("QUORVANTIDE_MSIEXEC_NO_ELEVATION", "1", 1);
    ::unsetenv("CONTROL_READ_SOCKET_PATH");
    const auto system = root_ / "machine/usr/lib/quorvantide/system";
    std::filesystem::create_directories(system);
    std::filesystem::copy_file(QV_MSIEXEC_STANDIN, system / "msiexec.exe");
    std::filesystem::create_directories(root_ / "roaming");
    const auto machine = platform::LinuxKnownFolders();
    saved_ = platform::SetKnownFolders([this, machine](platform::KnownFolder f) -> errors::Result<std::filesystem::path> {
      if (f == platform::KnownFolder::kRoamingAppData) return root_ / "roaming";
      return machine(f);
    });
    auto authority = msifixture::Authority::Create();
    ASSERT_TRUE(authority) << authority.error().Message();
    authority_ = std::move(*authority);
    server_ = std::move(*releaseserver::Server::Start());
    key_ = *releaseserver::SigningKey::Generate("release-test-v1");

    settings_.releaseServerBaseURL = server_->BaseURL();
    settings_.trustAnchors = releaseserver::Anchors({key_});
    settings_.hubVersion = "1.0.0";
    settings_.extraCAPEM = server_->CACertPEM();
    auto runner = std::make_shared<zevkoinstall::ExecRunner>();
    runner->Trust.caFile = authority_->caFile();
    settings_.runner = runner;
  }
  void TearDown() override {
    node_.reset();
    platform::SetKnownFolders(saved_);
    ::unsetenv("QUORVANTIDE_MACHINE_ROOT");
    ::unsetenv("QUORVANTIDE_MSIEXEC_NO_ELEVATION");
  }

  // A signed Zevko package whose service program is the stand-in node,
  // answering the given version.
  std::string ZevkoPackage(const std::string& version) {
    msifixture::Package package;
    package.Version = version;
    package.Files = {{"zevko-node.exe", ReadFile(QV_ZEVKONODE_PATH)},
                     {"node.json", nlohmann::json{{"nodeVersion", version}}.dump()}};
    const auto unsigned_ = root_ / "unsigned.msi";
    const auto signed_ = root_ / "signed.msi";
    std::filesystem::remove(unsigned_);
    std::filesystem::remove(signed_);
    if (auto ok = authority_->Build(package, unsigned_); !ok) ADD_FAILURE() << ok.error().Message();
    if (auto ok = authority_->Sign(unsigned_, signed_, msifixture::SignOptions{}); !ok) {
      ADD_FAILURE() << ok.error().Message();
    }
    return ReadFile(signed_);
  }

  void Publish(const std::string& version, std::int64_t generation) {
    releaseserver::Release release;
    release.version = version;
    release.package = ZevkoPackage(version);
    releaseserver::Publication pub;
    pub.signer = key_;
    pub.generation = generation;
    pub.releases = {release};
    auto published = server_->Publish(pub);
    ASSERT_TRUE(published) << published.error().Message();
  }

  std::filesystem::path Installed() const { return root_ / "machine/opt/Ostrevale/Zevko"; }

  // What the service manager does after an install: (re)start the service,
  // from the installed files or from another node script.
  void StartService(const std::filesystem::path& from = {}) {
    node_.reset();
    node_ = std::make_unique<ServiceProcess>(from.empty() ? Installed() : from);
    ASSERT_TRUE(node_->ready());
  }
  void StopService() { node_.reset(); }

  // The pinned dispatcher install and the adapter, as the program wires them.
  std::shared_ptr<hubupdate::PackageInstaller> Adapter() const {
    escalate::Runner runner;
    const InstallSettings settings = settings_;
    runner.InstallZevkoPinned = [settings](const context::Context& ctx, const zevkoinstall::ExpectedRelease& pin,
                                           const escalate::ProgressCallback& report) {
      return platformPinnedZevkoRunnerWith(ctx, pin, report, settings);
    };
    return std::make_shared<privilegedZevkoPackageUpdater>(
        newPrivilegedZevkoPackageUpdater(runner, [] { return errors::Result<std::string>("/proc/self/exe"); }));
  }

  hubupdate::CatalogReader Catalog() const {
    auto checker = hubupdate::NewCatalogChecker(settings_.releaseServerBaseURL, "production", *settings_.trustAnchors,
                                                "1.0.0", (root_ / "roaming/Quorvantide/catalog-check.json").string());
    httpsclient::Options options;
    options.request_timeout = 10s;
    options.extra_ca_pem = settings_.extraCAPEM;
    checker.SetHTTPClient(*httpsclient::Client::New(std::move(options)));
    return hubupdate::CatalogReaderFor(std::move(checker));
  }

  platform::testing::TempDir root_;
  platform::KnownFolderTable saved_;
  std::unique_ptr<msifixture::Authority> authority_;
  std::unique_ptr<releaseserver::Server> server_;
  releaseserver::SigningKey key_;
  InstallSettings settings_;
  std::unique_ptr<ServiceProcess> node_;
};

TEST_F(ZevkoLife, InstalledHealthyUpdatedAndConfirmed) {
  // Install 1.0.0 and start its service.
  Publish("1.0.0", 2);
  auto installed = platformZevkoRunnerWith(context::Context::Background(), nullptr, settings_);
  ASSERT_EQ(installed.code, 0) << installed.error->Message();
  StartService();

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
  auto installer = std::make_shared<RestartingInstaller>(
      adapter, [this] { StartService(); },
      [&] {
        auto other = zevkomutation::Coordinator(root_ / "roaming/Ostrevale/Quorvantide/onboarding.lock").Acquire();
        lockDuringInstall = other ? std::optional<errors::Error>() : std::optional(other.error());
      });
  hubupdate::Service updates(
      hubupdate::ServiceConfig{.status = status, .installer = installer, .catalog = Catalog()});
  updates.SetMutations(mutations);

  EXPECT_EQ(updates.CheckNow().State, "current");
  Publish("1.1.0", 3);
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

}  // namespace
}  // namespace gui
