// A whole onboarding with real parts: the state file and the change lock on
// disk, the install transaction over the test release server with a signed
// Zevko MSI and the msiexec stand-in, node health over the authenticated
// pipe, and the stand-in node as the Zevko service.
//
// Nothing here starts an installed service by itself, so the test does what
// the service manager would once msiexec has installed: it starts the
// stand-in node, which registers itself in the services table as running
// (or, for a node that never comes up, registers the service as stopped).
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "bindings/dispatcher.h"
#include "bindings/identifier.h"
#include "buildinfo/buildinfo.h"
#include "config/builtin.h"
#include "hubupdate/update_service.h"
#include "install/install_adapters.h"
#include "installmachine/test_machine.h"
#include "installmachine/zevko_releases.h"
#include "install/zevko_updater.h"
#include "msifixture/msifixture.h"
#include "nodeclient/nodeclient.h"
#include "nodehealth/receipt.h"
#include "onboarding/journey_wiring.h"
#include "platform/installerstate.h"
#include "platform/knownfolders.h"
#include "platform/services.h"
#include "platform/testing/tempdir.h"
#include "platform/testing/wholefile.h"
#include "productcatalog/local_registry.h"
#include "productcatalog/preview.h"
#include "productcatalog/store.h"
#include "producthub/adapters.h"
#include "producthub/service.h"
#include "releaseserver/releaseserver.h"
#include "zevkomutation/coordinator.h"
#include "zevkonode/process.h"
#include "zevkouninstall/removal.h"

namespace gui {
namespace {

// Name of the effective user, or an empty string when the user database has no entry. The tests
// register the service under it, because Zevko's account has to be the user this program runs as.
std::string me() {
  passwd* p = ::getpwuid(::geteuid());
  return p ? p->pw_name : "";
}

// Gives each test its own machine, signing authority, release server and health service under one
// temporary folder. No node runs after SetUp: a test either starts one itself or passes Bridge a
// callback that does so after the install. The settings filled while publishing are what the
// install later runs with, so the package it fetches is the one signed here.
class Onboarding : public ::testing::Test {
 protected:
  void SetUp() override {
    auto machine = installmachine::TestMachine::Start(root_.path(), installmachine::TestMachine::StandIns{.systemFolder = {}, .msiexec = QV_MSIEXEC_STANDIN});
    ASSERT_TRUE(machine) << machine.error().Message();
    machine_ = std::move(*machine);
    auto authority = msifixture::Authority::Create();
    ASSERT_TRUE(authority) << authority.error().Message();
    authority_ = std::move(*authority);
    server_ = std::move(*releaseserver::Server::Start());
    // Needs both the authority and the server from the lines above: it signs the package with the
    // one and publishes it on the other.
    PublishZevko();

    // The client can be made before any node exists, because it is asked only when the health
    // service calls the status function.
    auto client = nodeclient::Client::New({nodeclient::WithSocketPath((root_ / "node.sock").string())});
    health_ = nodehealth::NewService([client](const context::Context& ctx) { return client.Status(ctx); },
                                     ReceiptPath());
  }
  // The node goes first, since it runs with the machine's folder as its root.
  void TearDown() override {
    node_.reset();
    machine_.reset();
  }

  // Builds a small MSI, signs it, publishes it as release 1.2.3 and points settings_ at the
  // server. The version is set in the package and again in the release, and the two have to agree
  // with each other when either is changed.
  void PublishZevko() {
    msifixture::Package package;
    package.Version = "1.2.3";
    package.Files = {{"Zevko.exe", "#!/bin/sh\nexit 0\n"}, {"zevko-daemon.exe", "#!/bin/sh\nexit 0\n"}};
    const auto unsigned_ = root_ / "unsigned.msi";
    const auto signed_ = root_ / "signed.msi";
    ASSERT_TRUE(authority_->Build(package, unsigned_));
    msifixture::SignOptions sign;
    sign.Publisher = "Ostrevale, LLC";
    ASSERT_TRUE(authority_->Sign(unsigned_, signed_, sign));
    auto key = *releaseserver::SigningKey::Generate("release-test-v1");
    releaseserver::Release release;
    release.app = "zevko";
    release.version = "1.2.3";
    release.package = platform::testing::ReadWholeFile(signed_).value_or("");
    releaseserver::Publication pub;
    pub.signer = key;
    pub.generation = 2;
    pub.releases = {release};
    ASSERT_TRUE(server_->Publish(pub));
    // Two separate trusts are set up here: the anchors hold the key that signed the publication,
    // while the runner's CA file further down belongs to the authority that signed the MSI.
    settings_.trustAnchors = releaseserver::Anchors({key});
    settings_.releaseServerBaseURL = server_->BaseURL();
    settings_.hubVersion = "1.0.0";
    settings_.extraCAPEM = server_->CACertPEM();
    auto runner = std::make_shared<zevkoinstall::ExecRunner>();
    runner->Trust.caFile = authority_->caFile();
    settings_.runner = runner;
  }

  std::filesystem::path ReceiptPath() const { return root_ / "roaming/Quorvantide/zevko-install-receipt.json"; }
  journey::Paths Paths() const {
    return {root_ / "roaming/Ostrevale/Quorvantide/onboarding.json", root_ / "roaming/Ostrevale/Quorvantide/onboarding.lock"};
  }

  // The environment variable points the child process at this test's machine folder, so that it
  // registers in the services table that the test reads. The member keeps the process alive until
  // TearDown.
  void StartNode() {
    node_ = std::make_unique<zevkonode::testing::NodeProcess>(
        root_.path(), nlohmann::json::object(), std::vector<std::string>{"--register", "--account", me()},
        std::vector<std::string>{"QUORVANTIDE_MACHINE_ROOT=" + (root_ / "machine").string()});
    ASSERT_TRUE(node_->ready());
  }

  // The program's bridge, with afterInstall standing in for what the
  // service manager does once msiexec has installed the package.
  std::shared_ptr<journey::Bridge> Bridge(std::function<void()> afterInstall) {
    escalate::Runner runner;
    // Runs the real install with the fixture's settings and calls afterInstall only on exit code 0
    // without an error. The callback finishes before the hook returns, so a node started in it is
    // already up when the journey moves on from the install.
    runner.InstallZevko = [this, afterInstall](const context::Context& ctx, const escalate::ProgressCallback& progress) {
      auto result = platformZevkoRunnerWith(ctx, progress, settings_);
      if (result.code == 0 && !result.error) afterInstall();
      return result;
    };
    JourneyWiringOptions options;
    options.paths = Paths();
    options.receiptPath = ReceiptPath();
    // The empty coordinator makes the wiring build its own on the lock path from the options,
    // which is the file the first test acquires afterwards.
    return newJourneyBridgeWithRunnerAndMutations(health_, runner, zevkomutation::Coordinator(), options);
  }

  // Waits at most 1200 times 100 ms, which is 120 seconds, and leaves as soon as the run ends. It
  // uses EXPECT because the fatal ASSERT macros return without a value and so do not compile in a
  // function that returns one.
  static journey::Snapshot Finish(journey::Bridge& bridge) {
    for (int i = 0; i < 1200 && bridge.Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(bridge.Running()) << "the run did not end within two minutes";
    return bridge.State();
  }

  // Opens a new store on the file, so the answer is what was written to disk and not what the
  // bridge holds in memory. A failed load is recorded and gives a default state, which lets the
  // test go on.
  journey::State FileState() const {
    auto s = journey::Store(Paths().state).Load();
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : journey::State{};
  }

  // Declared first and therefore destroyed last: members go in reverse order, and the others work
  // with files below this folder.
  platform::testing::TempDir root_;
  std::unique_ptr<installmachine::TestMachine> machine_;
  std::unique_ptr<msifixture::Authority> authority_;
  std::unique_ptr<releaseserver::Server> server_;
  InstallSettings settings_;
  std::shared_ptr<nodehealth::Service> health_;
  std::unique_ptr<zevkonode::testing::NodeProcess> node_;
};

// The full road with a node that comes up as soon as the package is in. It checks the outcome in
// three places: the bridge's snapshot, the state file with the receipt, and the installed program
// on the machine.
TEST_F(Onboarding, InstallsConfirmsAndRecords) {
  auto bridge = Bridge([this] { StartNode(); });
  journey::Snapshot before = bridge->Refresh();
  EXPECT_EQ(before.Stage, "none") << before.Reason;

  journey::Snapshot start = bridge->StartInstallation();
  // The call returns while the install is still going on, so the snapshot is busy and the outcome
  // has to be waited for.
  EXPECT_TRUE(start.Busy);
  journey::Snapshot done = Finish(*bridge);
  EXPECT_EQ(done.Stage, "installed") << done.Reason;
  EXPECT_EQ(done.Reason, "");
  // The last phase comes from the journey itself; it is not among the three install phases that
  // journeyProgressOf lets through.
  EXPECT_EQ(done.OperationPhase, "readiness");
  EXPECT_EQ(done.OperationStatus, "completed");
  EXPECT_TRUE(done.SoftwareChanged);
  EXPECT_TRUE(done.OpenEnabled);
  EXPECT_FALSE(done.Busy);

  EXPECT_EQ(FileState().Stage, "installed");
  auto receipt = nodehealth::ReadInstallReceipt(ReceiptPath());
  ASSERT_TRUE(receipt && *receipt) << "the receipt is written";
  EXPECT_FALSE((*receipt)->installedAt.empty());
  EXPECT_TRUE(std::filesystem::exists(root_ / "machine/opt/Ostrevale/Zevko/zevko-daemon.exe"));

  // The change lock is free again.
  auto lease = zevkomutation::Coordinator(Paths().lock).Acquire();
  ASSERT_TRUE(lease) << lease.error().Message();
  ASSERT_TRUE(lease->Release());
}

// The callback registers the service as stopped, so the install succeeds but no node answers. This
// separates a package that went in from a Zevko that is confirmed: the stage stays at confirming
// until a node is seen.
TEST_F(Onboarding, NodeThatNeverComesUpIsConfirmedByALaterRefresh) {
  auto bridge = Bridge([] {
    ASSERT_TRUE(platform::RegisterService(
        {std::string(platform::kZevkoServiceName), me(), platform::kServiceStopped, 0}));
  });
  bridge->StartInstallation();
  journey::Snapshot done = Finish(*bridge);
  EXPECT_EQ(done.Stage, "confirming");
  EXPECT_EQ(done.Reason, "Zevko installation could not be confirmed. Try again.");
  EXPECT_EQ(done.FailedPhase, "readiness");
  EXPECT_TRUE(done.SoftwareChanged);
  // The receipt is there although readiness failed, because it records the install and does not
  // wait for the node to answer.
  EXPECT_TRUE(nodehealth::ReadInstallReceipt(ReceiptPath()).value().has_value());

  journey::Snapshot still = bridge->Refresh();
  EXPECT_EQ(still.Stage, "confirming");
  EXPECT_EQ(still.FailedPhase, "readiness") << "the run's outcome stays after the page's refresh";

  // The node comes up outside of any run. A plain refresh is then enough to move the stage from
  // confirming to installed, on disk as well, without a second install.
  StartNode();
  journey::Snapshot healthy = bridge->Refresh();
  EXPECT_EQ(healthy.Stage, "installed") << healthy.Reason;
  EXPECT_TRUE(healthy.OpenEnabled);
  EXPECT_EQ(FileState().Stage, "installed");
}

}  // namespace
}  // namespace gui

namespace gui {
namespace {

// The page's hub over the real onboarding road, through the dispatcher.
class HubCalls {
 public:
  // Binds the hub methods under the same package, service and method names from which Call
  // computes its ids. A method has to be listed here before a test can call it by name.
  explicit HubCalls(std::shared_ptr<producthub::Service> hub) {
    auto registry = std::make_shared<bindings::Registry>();
    auto bound = registry->Service(hub, "producthub", "Service")
                     .Method("State", &producthub::Service::State)
                     .Method("Refresh", &producthub::Service::Refresh)
                     .Method("StartInstall", &producthub::Service::StartInstall)
                     .Method("RetryInstall", &producthub::Service::RetryInstall)
                     .Method("StartUninstall", &producthub::Service::StartUninstall)
                     .Done();
    EXPECT_TRUE(bound);
    dispatcher_ = std::make_unique<bindings::Dispatcher>(registry, context::Context::Background());
  }
  // Sends the request as JSON with an empty argument list, so it suits methods without parameters,
  // and returns just the zevko row. A change the hub refuses still answers with status 200; the
  // refusal shows in the row, so tests have to look there.
  nlohmann::json Call(std::string_view method) {
    auto id = bindings::MethodID(buildinfo::ModulePath, "producthub", "Service", method);
    bindings::Reply reply = dispatcher_->Call(nlohmann::json{{"id", id}, {"args", nlohmann::json::array()}}.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::json::parse(reply.body)["result"]["zevko"];
  }

 private:
  std::unique_ptr<bindings::Dispatcher> dispatcher_;
};

TEST_F(Onboarding, HubInstallsZevkoUnderTheCatalogGate) {
  auto bridge = Bridge([this] { StartNode(); });
  auto hub = std::make_shared<producthub::Service>(producthub::ServiceConfig{
      .health = producthub::HealthOf(health_), .journey = producthub::JourneyOf(bridge)});
  auto gate = std::make_shared<productcatalog::OperationGate>();
  // Attached before the first change is started, so that the install below is one the gate knows
  // about.
  producthub::AttachCatalogOperationGate(hub, gate);
  HubCalls page(hub);
  bridge->Refresh();
  nlohmann::json row = page.Call("State");
  ASSERT_EQ(row["state"], "uninstalled") << row.dump();
  ASSERT_EQ(row["actions"]["install"], true);

  row = page.Call("StartInstall");
  EXPECT_EQ(row["state"], "installing");
  EXPECT_EQ(row["operation"], "installing");
  // While the run goes on no catalog revision is accepted and no second
  // change starts: the row offers neither install nor uninstall.
  const std::uint64_t generation = gate->Generation();
  // Passes the generation read just before, so a refusal comes from the running install and not
  // from an outdated number. The first member of the pair tells whether the function was let
  // through.
  EXPECT_FALSE(gate->RunIfUnchanged(generation, [] { return errors::Ok(); }).first);
  nlohmann::json again = page.Call("StartInstall");
  EXPECT_EQ(again["state"], "installing");
  EXPECT_EQ(page.Call("StartUninstall")["state"], "installing");

  Finish(*bridge);
  row = page.Call("State");
  EXPECT_EQ(row["state"], "installed-active") << row.dump();
  EXPECT_EQ(row["installation"], "installed");
  EXPECT_EQ(row["actions"]["open"], true);
  // Asks with the current generation again: now that the run has ended, the gate no longer holds
  // anything back.
  EXPECT_TRUE(gate->Allows(gate->Generation()));
}

// A state file of another version: the page's refresh still looks at
// Zevko, shows it as it is, and says that the state could not be read.
TEST_F(Onboarding, HubShowsZevkoBesideAnUnreadableStateFile) {
  // The node is healthy from the start, so whatever is wrong in the row below comes from the state
  // file.
  StartNode();
  std::filesystem::create_directories(Paths().state.parent_path());
  // The other tests save schema version 1. The stage here says installed, so the row would look
  // healthy if the version were ignored.
  const std::string other_version = R"({"schemaVersion":2,"stage":"installed","updatedAt":"2026-01-02T03:04:05Z"})";
  std::ofstream(Paths().state, std::ios::binary) << other_version;
  // No install is started in this test, so there is nothing to do after one.
  auto bridge = Bridge([] {});
  auto hub = std::make_shared<producthub::Service>(producthub::ServiceConfig{
      .health = producthub::HealthOf(health_), .journey = producthub::JourneyOf(bridge)});
  HubCalls page(hub);

  nlohmann::json row = page.Call("Refresh");
  EXPECT_EQ(row["truth"], "known") << row.dump();
  EXPECT_EQ(row["installation"], "installed");
  EXPECT_EQ(row["state"], "needs-attention");
  EXPECT_EQ(row["reason"], "Onboarding state could not be read. Contact support.");
  EXPECT_EQ(row["actions"]["refresh"], true);
  EXPECT_EQ(row["actions"]["open"], false) << "the editor opens only from a readable state";
  EXPECT_EQ(page.Call("State")["reason"], "Onboarding state could not be read. Contact support.");
  // Read in binary, as it was written, so the comparison is byte for byte. A refresh that replaced
  // the unreadable file with a fresh state would be caught here.
  std::ifstream in(Paths().state, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), other_version) << "the file is left as it is";
}

// After a restart a failed install is known only from the state file: the
// row offers Retry from it, and Retry installs.
TEST_F(Onboarding, HubOffersRetryForAFailedInstallReadBackAfterARestart) {
  // Saved before the bridge is built, which is what a restart looks like to it: there is no run in
  // memory, and the failure is known from disk alone.
  ASSERT_TRUE(journey::Store(Paths().state)
                  .Save({.SchemaVersion = 1, .Stage = "failed", .Failure = "install", .UpdatedAt = "2026-01-02T03:04:05Z"}));
  auto bridge = Bridge([this] { StartNode(); });
  auto hub = std::make_shared<producthub::Service>(producthub::ServiceConfig{
      .health = producthub::HealthOf(health_), .journey = producthub::JourneyOf(bridge)});
  HubCalls page(hub);

  nlohmann::json row = page.Call("Refresh");
  // The conditions for Retry are checked first, because the call below is meant to be one that the
  // row really offers.
  ASSERT_EQ(row["state"], "needs-attention") << row.dump();
  EXPECT_EQ(row["reason"], "Zevko installation did not complete. Try again.");
  EXPECT_EQ(row["retrySafe"], true);
  EXPECT_EQ(row["actions"]["retry"], true);
  EXPECT_EQ(row["actions"]["cancel"], true);

  // Goes the same road as a first install, including the callback that starts the node, and has to
  // replace the failed stage in the file.
  row = page.Call("RetryInstall");
  EXPECT_EQ(row["state"], "installing") << row.dump();
  Finish(*bridge);
  row = page.Call("State");
  EXPECT_EQ(row["state"], "installed-active") << row.dump();
  EXPECT_EQ(FileState().Stage, "installed");
}

// A Zevko whose service runs but whose pipe does not answer yet is
// starting: installed, but nothing about it is confirmed, so the row does
// not call it ready and offers no Open.
TEST_F(Onboarding, HubDoesNotCallAStartingZevkoReady) {
  // Uses the test's own process id, so the table names a process that is alive, while no node
  // listens on the socket the client asks.
  ASSERT_TRUE(platform::RegisterService(
      {std::string(platform::kZevkoServiceName), me(), platform::kServiceRunning, static_cast<std::uint32_t>(::getpid())}));
  // The file claims an installed Zevko, yet the row below has to stay unknown: what was saved
  // earlier does not stand in for a node that gives no answer.
  ASSERT_TRUE(journey::Store(Paths().state).Save({.SchemaVersion = 1, .Stage = "installed", .UpdatedAt = "2026-01-02T03:04:05Z"}));
  auto bridge = Bridge([] {});
  auto hub = std::make_shared<producthub::Service>(producthub::ServiceConfig{
      .health = producthub::HealthOf(health_), .journey = producthub::JourneyOf(bridge)});
  HubCalls page(hub);

  nlohmann::json row = page.Call("Refresh");
  // Makes sure the case is the intended one. If health reported something other than starting, the
  // expectations below would describe a different situation.
  ASSERT_EQ(health_->State().state, "starting");
  EXPECT_EQ(row["truth"], "unreachable") << row.dump();
  EXPECT_EQ(row["installation"], "installed");
  EXPECT_EQ(row["state"], "unknown");
  EXPECT_EQ(row["reason"], "Zevko status is unavailable. Try again.");
  EXPECT_EQ(row["actions"]["open"], false);
  EXPECT_EQ(row["actions"]["refresh"], true);
}

TEST_F(Onboarding, HubRefusesAnInstallTheCatalogHasNotAccepted) {
  bool installed = false;
  // The flag is set only after a successful install, so it would miss one that was started and
  // failed. The checks on the running state and the state file below cover that.
  auto bridge = Bridge([&] { installed = true; });
  // A catalog service with nothing accepted allows no managed action.
  auto catalog = std::make_shared<productcatalog::Service>();
  auto hub = std::make_shared<producthub::Service>(producthub::ServiceConfig{
      .health = producthub::HealthOf(health_),
      .journey = producthub::JourneyOf(bridge),
      .catalogManaged = std::make_shared<productcatalog::ManagedGateway>(catalog, productcatalog::DefaultLocalRegistry())});
  HubCalls page(hub);
  // Gives the hub a known starting point: Zevko is seen to be absent, so it is the catalog that
  // stands in the way of the install.
  bridge->Refresh();
  nlohmann::json row = page.Call("StartInstall");
  EXPECT_EQ(row["state"], "uninstalled") << row.dump();
  EXPECT_FALSE(bridge->Running());
  EXPECT_FALSE(installed);
  EXPECT_EQ(FileState().Stage, "none") << "onboarding was never asked to start";
  EXPECT_FALSE(std::filesystem::exists(root_ / "machine/opt/Ostrevale/Zevko/zevko-daemon.exe"));
}

}  // namespace
}  // namespace gui

namespace gui {
namespace {

using namespace std::chrono_literals;

// Zevko's whole life through the page's hub: the dispatcher calls the bound
// methods of a hub over the services the window builds (node health, the
// onboarding bridge, the update service with its pinned install, the removal
// service over the Windows Installer facade, one change lock), each on the
// test release server's signed packages carrying the stand-in node.
class HubLife : public ::testing::Test {
 protected:
  // The reverse of the Onboarding fixture: here the system folder is given and the msiexec setting
  // is left empty. The releases object takes over the building, signing and publishing that the
  // other fixture does by hand.
  void SetUp() override {
    auto machine = installmachine::TestMachine::Start(root_.path(), installmachine::TestMachine::StandIns{.systemFolder = QV_SYSTEM_DIR, .msiexec = {}});
    ASSERT_TRUE(machine) << machine.error().Message();
    machine_ = std::move(*machine);
    releases_ = std::make_unique<installmachine::ZevkoReleases>(root_.path());
    ASSERT_TRUE(releases_->ready());
  }
  // The service is stopped while its machine still exists. No member owns the node process here,
  // unlike node_ in the other fixture, so it has to be stopped by this call.
  void TearDown() override {
    installmachine::StopZevkoService();
    machine_.reset();
  }

  std::filesystem::path Installed() const { return root_ / "machine/opt/Ostrevale/Zevko"; }
  std::filesystem::path Lock() const { return root_ / "roaming/Ostrevale/Quorvantide/onboarding.lock"; }

  // The services as the window builds them, on this machine's server. After
  // a successful install the service manager starts the installed node.
  std::shared_ptr<producthub::Service> Hub(std::shared_ptr<productcatalog::ManagedGateway> catalog = nullptr) {
    const InstallSettings settings = releases_->settings();
    const auto startInstalled = [this] { installmachine::StartZevkoService(Installed()); };
    escalate::Runner runner;
    // Onboarding installs through this hook, without a pin. The settings are copied into it, so
    // the hook does not depend on the local variable after this function returns.
    runner.InstallZevko = [settings, startInstalled](const context::Context& ctx,
                                                     const escalate::ProgressCallback& progress) {
      auto result = platformZevkoRunnerWith(ctx, progress, settings);
      if (result.code == 0 && !result.error) startInstalled();
      return result;
    };
    // Updates arrive through this second hook with the version and digest that the check resolved.
    // Like the first, it starts the installed node before it returns, so the update service can
    // find the new version running.
    runner.InstallZevkoPinned = [settings, startInstalled](const context::Context& ctx,
                                                           const zevkoinstall::ExpectedRelease& pin,
                                                           const escalate::ProgressCallback& report) {
      auto result = platformPinnedZevkoRunnerWith(ctx, pin, report, settings);
      if (result.code == 0 && !result.error) startInstalled();
      return result;
    };
    // One coordinator goes to the bridge, the update service and the removal service. They compete
    // for a single lock file, so only one of them can change Zevko at a time.
    mutations_ = zevkomutation::Coordinator(Lock());
    // No socket path is given, unlike in the Onboarding fixture, so the client looks for the node
    // at its default place.
    const nodeclient::Client client = nodeclient::Client::New({nodeclient::WithHubVersion("1.0.0")});
    auto status = [client](const context::Context& ctx) { return client.Status(ctx); };
    health_ = nodehealth::NewService(status, root_ / "roaming/Quorvantide/zevko-install-receipt.json");
    JourneyWiringOptions options;
    options.paths = {root_ / "roaming/Ostrevale/Quorvantide/onboarding.json", Lock()};
    options.receiptPath = root_ / "roaming/Quorvantide/zevko-install-receipt.json";
    bridge_ = newJourneyBridgeWithRunnerAndMutations(health_, runner, mutations_, options);

    // Uses the installer's server address and trust anchors, so the release that is offered and
    // the one that is installed come from the same source.
    auto checker = hubupdate::NewCatalogChecker(settings.releaseServerBaseURL, "production", *settings.trustAnchors,
                                                "1.0.0", (root_ / "roaming/Quorvantide/catalog-check.json").string());
    httpsclient::Options http;
    http.request_timeout = 10s;
    // The test server's certificate is not signed by a public authority, so the client needs this
    // CA to connect.
    http.extra_ca_pem = settings.extraCAPEM;
    checker.SetHTTPClient(*httpsclient::Client::New(std::move(http)));
    // Takes the same status function as the health service, so both learn the running version from
    // the same node. The program path given to the installer is a stub that only has to be
    // non-empty.
    updates_ = std::make_shared<hubupdate::Service>(hubupdate::ServiceConfig{
        .status = status,
        .installer = std::make_shared<privilegedZevkoPackageUpdater>(newPrivilegedZevkoPackageUpdater(
            runner, [] { return errors::Result<std::string>("/proc/self/exe"); })),
        .catalog = hubupdate::CatalogReaderFor(std::move(checker))});
    updates_->SetMutations(mutations_);
    auto native = zevkouninstall::NewWindowsRunner();
    EXPECT_TRUE(native) << native.error().Message();
    removal_ = std::make_shared<zevkouninstall::Service>(native ? *native : nullptr, mutations_);

    auto hub = std::make_shared<producthub::Service>(producthub::ServiceConfig{
        .health = producthub::HealthOf(health_),
        .journey = producthub::JourneyOf(bridge_),
        .update = producthub::UpdatesOf(updates_),
        .catalogManaged = std::move(catalog),
        .uninstall = producthub::RemovalOf(removal_),
        .platform = std::string(producthub::kPlatformWindows)});
    // Each call to this function makes a new gate. A test that wants its catalog service on the
    // same gate has to attach it afterwards, as the catalog refresh test does.
    gate_ = std::make_shared<productcatalog::OperationGate>();
    producthub::AttachCatalogOperationGate(hub, gate_);
    return hub;
  }

  // The page's calls, through the dispatcher, as the window binds them.
  nlohmann::json Call(std::string_view method) {
    // Works like HubCalls::Call but on the fixture's dispatcher, which is null until Bind has run.
    auto id = bindings::MethodID(buildinfo::ModulePath, "producthub", "Service", method);
    bindings::Reply reply =
        dispatcher_->Call(nlohmann::json{{"id", id}, {"args", nlohmann::json::array()}}.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::json::parse(reply.body)["result"]["zevko"];
  }
  // Binds the hub and, when one is given, the catalog service. RefreshCatalog relies on that
  // second part, so it works only in tests that pass a catalog here.
  void Bind(std::shared_ptr<producthub::Service> hub, std::shared_ptr<productcatalog::Service> catalog = nullptr) {
    auto registry = std::make_shared<bindings::Registry>();
    auto bound = registry->Service(hub, "producthub", "Service")
                     .Method("State", &producthub::Service::State)
                     .Method("Refresh", &producthub::Service::Refresh)
                     .Method("StartInstall", &producthub::Service::StartInstall)
                     .Method("CheckForUpdates", &producthub::Service::CheckForUpdates)
                     .Method("InstallUpdate", &producthub::Service::InstallUpdate)
                     .Method("StartUninstall", &producthub::Service::StartUninstall)
                     .Done();
    ASSERT_TRUE(bound);
    if (catalog) {
      bound = registry->Service(catalog, "productcatalog", "Service")
                  .Method("RefreshNow", &productcatalog::Service::RefreshNow)
                  .Done();
      ASSERT_TRUE(bound);
    }
    // Made last, when all the services are in the registry. Binding again would replace it, and
    // later calls would go to the new hub.
    dispatcher_ = std::make_unique<bindings::Dispatcher>(registry, context::Context::Background());
  }
  // The page's catalog refresh, through the dispatcher.
  nlohmann::json RefreshCatalog() {
    // Returns the whole result, since the catalog service has no zevko row as the hub does.
    auto id = bindings::MethodID(buildinfo::ModulePath, "productcatalog", "Service", "RefreshNow");
    bindings::Reply reply =
        dispatcher_->Call(nlohmann::json{{"id", id}, {"args", nlohmann::json::array()}}.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::json::parse(reply.body)["result"];
  }
  // The preview catalog on the real catalog service, behind the hub's gate.
  std::shared_ptr<productcatalog::Service> PreviewCatalog(const std::filesystem::path& catalogFile) {
    auto source = productcatalog::NewPreviewSource(catalogFile.string(), std::string(buildinfo::Version));
    EXPECT_TRUE(source) << source.error().Message();
    // EXPECT records the failure but lets the function go on, so this return keeps the missing
    // source from being dereferenced. Callers check the pointer with ASSERT.
    if (!source) return nullptr;
    // The store lies in the test's own folder, which starts out empty, so no catalog accepted by
    // another test can be found in it.
    return std::make_shared<productcatalog::Service>(
        std::make_shared<const productcatalog::Store>(root_ / "preview-store", std::string(buildinfo::Version),
                                                      std::string(builtinMakerDomain)),
        std::make_shared<const productcatalog::PreviewSource>(std::move(*source)), true);
  }

  std::vector<std::string> InstalledVersions() const {
    std::vector<std::string> versions;
    // Looks products up by the upgrade code that the versions of one product share. An update that
    // left the old version behind would therefore show as two entries, and a complete removal as
    // an empty list.
    auto products = platform::RelatedInstalledProducts(msifixture::Package{}.UpgradeCode);
    EXPECT_TRUE(products) << products.error().Message();
    if (products) {
      for (const auto& p : *products) versions.push_back(p.version);
    }
    return versions;
  }
  // The page's install through a hub on that catalog starts nothing.
  void ExpectInstallRefused(std::shared_ptr<productcatalog::ManagedGateway> catalog) {
    // A release is published first, so that the refusal cannot be due to there being nothing to
    // install.
    releases_->Publish("1.0.0", 2);
    Bind(Hub(std::move(catalog)));
    bridge_->Refresh();
    nlohmann::json row = Call("StartInstall");
    EXPECT_EQ(row["state"], "uninstalled") << row.dump();
    EXPECT_FALSE(bridge_->Running());
    EXPECT_TRUE(InstalledVersions().empty());
    // A refused install must not leave the gate held, or the catalog could not be refreshed
    // afterwards.
    EXPECT_TRUE(gate_->Allows(gate_->Generation()));
  }
  // While a change runs no catalog revision is accepted.
  void ExpectCatalogHeld() {
    // Has to be called while the change is still going on. The generation is read in the same
    // statement, so an outdated number is not the cause of the refusal.
    EXPECT_FALSE(gate_->RunIfUnchanged(gate_->Generation(), [] { return errors::Ok(); }).first);
  }

  platform::testing::TempDir root_;
  std::unique_ptr<installmachine::TestMachine> machine_;
  std::unique_ptr<installmachine::ZevkoReleases> releases_;
  // Empty until Hub fills it, as are the services below, so a test calls Hub before it uses any of
  // them.
  zevkomutation::Coordinator mutations_;
  std::shared_ptr<nodehealth::Service> health_;
  std::shared_ptr<journey::Bridge> bridge_;
  std::shared_ptr<hubupdate::Service> updates_;
  std::shared_ptr<zevkouninstall::Service> removal_;
  std::shared_ptr<productcatalog::OperationGate> gate_;
  std::unique_ptr<bindings::Dispatcher> dispatcher_;
};

// One pass through install, update and removal on the same machine, each step starting from the
// state the last one left. After each step the test compares what the hub shows with what is
// really registered as installed.
TEST_F(HubLife, InstallsUpdatesAndRemovesZevko) {
  releases_->Publish("1.0.0", 2);
  Bind(Hub());
  bridge_->Refresh();
  nlohmann::json row = Call("State");
  ASSERT_EQ(row["state"], "uninstalled") << row.dump();

  // Install: the onboarding run over the release server.
  EXPECT_EQ(Call("StartInstall")["state"], "installing");
  for (int i = 0; i < 1200 && bridge_->Running(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(bridge_->Running()) << "the install did not end within two minutes";
  row = Call("Refresh");
  ASSERT_EQ(row["state"], "installed-active") << row.dump();
  EXPECT_EQ(row["installedVersion"], "1.0.0");
  EXPECT_EQ(InstalledVersions(), std::vector<std::string>{"1.0.0"});

  // A newer release is offered and applied; the new node confirms it.
  releases_->Publish("1.1.0", 3);
  // Publishing alone changes nothing in the row; the hub learns of the newer release through this
  // check.
  row = Call("CheckForUpdates");
  ASSERT_EQ(row["state"], "update-available") << row.dump();
  EXPECT_EQ(row["availableVersion"], "1.1.0");
  EXPECT_EQ(row["actions"]["update"], true);
  row = Call("InstallUpdate");
  EXPECT_EQ(row["state"], "updating") << row.dump();
  // This check and the next have to come before WaitIdle, because they describe the hub while the
  // update is under way.
  ExpectCatalogHeld();
  EXPECT_EQ(Call("StartUninstall")["state"], "updating") << "no removal while the update runs";
  ASSERT_TRUE(updates_->WaitIdle(200s));
  row = Call("State");
  EXPECT_EQ(row["state"], "installed-active") << row.dump();
  EXPECT_EQ(row["installedVersion"], "1.1.0");
  // One entry and not two: 1.1.0 has replaced 1.0.0 and does not stand beside it.
  EXPECT_EQ(InstalledVersions(), std::vector<std::string>{"1.1.0"});
  // Asks the node itself, so the new version is shown to be running and not merely installed.
  EXPECT_EQ(health_->Refresh().nodeVersion, "1.1.0");
  EXPECT_TRUE(gate_->Allows(gate_->Generation()));

  // Removal through the Windows Installer facade.
  ASSERT_EQ(row["actions"]["uninstall"], true) << row.dump();
  row = Call("StartUninstall");
  EXPECT_EQ(row["state"], "uninstalling") << row.dump();
  // The call above only starts the removal. Its outcome and the empty product list can be checked
  // once the service is idle.
  ASSERT_TRUE(removal_->WaitIdle(120s));
  row = Call("Refresh");
  EXPECT_EQ(row["uninstallOutcome"], "removed") << row.dump();
  EXPECT_EQ(row["state"], "uninstalled") << row.dump();
  EXPECT_TRUE(InstalledVersions().empty());
  EXPECT_FALSE(std::filesystem::exists(Installed() / "zevko-node.exe"));
  EXPECT_FALSE(platform::ReadServiceRecord(platform::kZevkoServiceName)) << "the service goes with the product";
  EXPECT_TRUE(gate_->Allows(gate_->Generation()));
  // The change lock is free again.
  auto lease = mutations_.Acquire();
  ASSERT_TRUE(lease) << lease.error().Message();
  EXPECT_TRUE(lease->Release());
}

// The preview catalog, accepted by the real catalog service, with Zevko's
// install taken out: the catalog forbids it.
TEST_F(HubLife, AnAcceptedCatalogWithoutTheInstallRefusesIt) {
  const auto folder = root_ / "preview";
  // Works on a copy, because the catalog is rewritten below and another test reads the same source
  // folder.
  std::filesystem::copy(PREVIEW_CATALOG_DIR, folder, std::filesystem::copy_options::recursive);
  nlohmann::json catalog = nlohmann::json::parse(installmachine::ReadFile(folder / "catalog.json"));
  // The action goes, and so does every detail that points at it.
  const auto install = [](const nlohmann::json& item) {
    return item.is_object() && (item.value("id", "") == "install" || item.value("action_id", "") == "install");
  };
  for (auto& product : catalog["products"]) {
    if (product["app"] != "zevko") continue;
    for (auto& [key, value] : product.items()) {
      // remove_if moves the entries to keep to the front and returns where they end, and erase
      // then cuts off the rest. An array without a match stays as it was.
      if (value.is_array()) value.erase(std::remove_if(value.begin(), value.end(), install), value.end());
    }
  }
  // The stream is a temporary and closes at the end of this statement, so the whole file is on
  // disk before the catalog service reads it.
  std::ofstream(folder / "catalog.json", std::ios::trunc) << catalog.dump();
  auto service = PreviewCatalog(folder / "catalog.json");
  ASSERT_TRUE(service);
  const auto accepted = service->RefreshNow();
  // The edited catalog must really be accepted. Otherwise the refusal below could come from having
  // no catalog at all, which is the case the next test covers.
  ASSERT_EQ(accepted.State, "ready") << accepted.Reason;
  auto managed = std::make_shared<productcatalog::ManagedGateway>(service, productcatalog::DefaultLocalRegistry());
  EXPECT_TRUE(managed->Allows("zevko", "update", "zevko")) << "only the install is taken out";

  ExpectInstallRefused(managed);
}

// No catalog was ever accepted (the preview file is missing): the real
// catalog service permits nothing, so the install is refused.
TEST_F(HubLife, WithoutAnAcceptedCatalogTheInstallIsRefused) {
  // The source can be made although the file does not exist; the failure shows only when the
  // service refreshes.
  auto catalog = PreviewCatalog(root_ / "missing/catalog.json");
  ASSERT_TRUE(catalog);
  ASSERT_NE(catalog->RefreshNow().State, "ready");
  auto managed = std::make_shared<productcatalog::ManagedGateway>(catalog, productcatalog::DefaultLocalRegistry());
  ExpectInstallRefused(managed);
}

// While the install runs, the page's catalog refresh is refused with the
// reason the page shows, and no revision is accepted; once the install has
// ended the same call refreshes the catalog.
TEST_F(HubLife, ACatalogRefreshWaitsForTheInstall) {
  auto catalog = PreviewCatalog(std::filesystem::path(PREVIEW_CATALOG_DIR) / "catalog.json");
  ASSERT_TRUE(catalog);
  auto managed = std::make_shared<productcatalog::ManagedGateway>(catalog, productcatalog::DefaultLocalRegistry());
  releases_->Publish("1.0.0", 2);
  auto hub = Hub(managed);
  // Has to come after Hub, which creates gate_. The catalog service and the hub then share one
  // gate, and that is how a running install can block a refresh.
  productcatalog::AttachOperationGate(catalog, gate_);
  Bind(hub, catalog);
  // A first refresh that succeeds, kept for comparison: its revision must still be the one shown
  // while the second refresh is refused.
  nlohmann::json before = RefreshCatalog();
  ASSERT_EQ(before["state"], "ready") << before.dump();
  EXPECT_EQ(before["refreshBlocked"], false);
  bridge_->Refresh();

  ASSERT_EQ(Call("StartInstall")["state"], "installing");
  nlohmann::json refused = RefreshCatalog();
  // Asked after the refresh on purpose: if the install is still running now, it was running during
  // the refresh as well, so the refusal below can be put down to it.
  ASSERT_TRUE(bridge_->Running()) << "the install ended before the refresh was asked";
  EXPECT_EQ(refused["refreshBlocked"], true) << refused.dump();
  EXPECT_EQ(refused["refreshBlockReason"], std::string(productcatalog::ReasonRefreshBlocked));
  EXPECT_EQ(refused["state"], "ready") << "the accepted catalog stays shown";
  EXPECT_EQ(refused["catalog"]["revision"], before["catalog"]["revision"]);
  for (int i = 0; i < 1200 && bridge_->Running(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(bridge_->Running()) << "the install did not end within two minutes";
  ASSERT_EQ(Call("Refresh")["state"], "installed-active");
  // The same call as the refused one, so the end of the install is what makes the difference.
  nlohmann::json after = RefreshCatalog();
  EXPECT_EQ(after["refreshBlocked"], false) << after.dump();
  EXPECT_EQ(after["state"], "ready") << after.dump();
}

// Another change holds the change lock (here a second lease on the same lock
// file): the removal and the update the hub offers are refused, the machine
// keeps what it had.
TEST_F(HubLife, AnotherChangeRunningRefusesRemovalAndUpdate) {
  releases_->Publish("1.0.0", 2);
  // Installs directly, without the hub and its lock, so the node has to be started by hand on the
  // next lines. The hub built afterwards finds Zevko already in place.
  auto installed = platformZevkoRunnerWith(context::Context::Background(), nullptr, releases_->settings());
  ASSERT_EQ(installed.code, 0) << installed.error->Message();
  installmachine::StartZevkoService(Installed());
  Bind(Hub());
  ASSERT_EQ(Call("Refresh")["state"], "installed-active");
  releases_->Publish("1.1.0", 3);
  ASSERT_EQ(Call("CheckForUpdates")["state"], "update-available");

  // A coordinator of its own on the same path, so it is the lock file that keeps the hub's
  // services out and not a shared object. It is taken only now because the update has to be on
  // offer before it can be refused.
  auto held = zevkomutation::Coordinator(Lock()).Acquire();
  ASSERT_TRUE(held) << held.error().Message();
  // The returned row is ignored, because the refusal becomes known only when the removal service
  // has tried for the lock. The outcome is read after WaitIdle.
  Call("StartUninstall");
  ASSERT_TRUE(removal_->WaitIdle(60s));
  nlohmann::json row = Call("State");
  EXPECT_EQ(row["uninstallOutcome"], "incomplete") << row.dump();
  EXPECT_EQ(row["uninstallReason"], "Another Zevko change is already running.");
  // The update does not start: the offer stays as it was.
  row = Call("InstallUpdate");
  EXPECT_EQ(row["state"], "update-available") << row.dump();
  EXPECT_EQ(updates_->State().State, "available");
  EXPECT_EQ(Call("State")["installedVersion"], "1.0.0");
  EXPECT_EQ(InstalledVersions(), std::vector<std::string>{"1.0.0"});
  // Neither refused change may leave the gate held, even though the lock itself is still taken at
  // this point.
  EXPECT_TRUE(gate_->Allows(gate_->Generation()));
  // Kept until here, since the checks above describe a machine on which the other change is still
  // running.
  ASSERT_TRUE(held->Release());
}

}  // namespace
}  // namespace gui
