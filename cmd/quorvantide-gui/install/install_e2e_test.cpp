// The install road end to end: a signed MSI published on the test release
// server over HTTPS, resolved, downloaded, proved, checked for its signer
// and identity, installed by the msiexec stand-in into the simulated
// Program Files and committed to the high-water mark.
#include <stdlib.h>

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "appinstall/appinstall.h"
#include "hubupdate/formats.h"
#include "install/install_adapters.h"
#include "installmachine/test_machine.h"
#include "msifixture/msifixture.h"
#include "platform/installerstate.h"
#include "platform/knownfolders.h"
#include "platform/testing/tempdir.h"
#include "platform/process.h"
#include "platform/testing/wholefile.h"
#include "releaseserver/releaseserver.h"
#include "verbappstandin/package.h"

namespace gui {
namespace {

// The machine under a temporary root with the msiexec stand-in in its
// system folder, the user's folders beside it, and a signing authority.
class InstallRoad : public ::testing::Test {
 protected:
  // Starts the machine, then the authority, then the server, all kept in the fixture. A fatal
  // assertion here makes GoogleTest skip the test body, so tests may use these pointers unchecked.
  void SetUp() override {
    auto machine = installmachine::TestMachine::Start(root_.path(), installmachine::TestMachine::StandIns{.systemFolder = {}, .msiexec = QV_MSIEXEC_STANDIN});
    ASSERT_TRUE(machine) << machine.error().Message();
    machine_ = std::move(*machine);
    auto authority = msifixture::Authority::Create();
    ASSERT_TRUE(authority) << authority.error().Message();
    authority_ = std::move(*authority);
    server_ = std::move(*releaseserver::Server::Start());
  }
  // Drops the machine ahead of the server, the authority and the temporary root, which are
  // destroyed later with the fixture's other members.
  void TearDown() override {
    machine_.reset();
  }

  // Builds the package, signs it as publisher and returns the signed file's bytes. Because it
  // returns a value it cannot use ASSERT macros, so failures are recorded with ADD_FAILURE and an
  // unreadable result comes back as an empty string.
  std::string SignedMsi(const msifixture::Package& package, const std::string& publisher = "Ostrevale, LLC") {
    const auto unsigned_ = root_ / "unsigned.msi";
    const auto signed_ = root_ / "signed.msi";
    // Both file names are fixed, so the output of an earlier call in the same test is cleared
    // first.
    std::filesystem::remove(unsigned_);
    std::filesystem::remove(signed_);
    if (auto ok = authority_->Build(package, unsigned_); !ok) ADD_FAILURE() << ok.error().Message();
    msifixture::SignOptions options;
    options.Publisher = publisher;
    if (auto ok = authority_->Sign(unsigned_, signed_, options); !ok) ADD_FAILURE() << ok.error().Message();
    return platform::testing::ReadWholeFile(signed_).value_or("");
  }

  // Publishes one release of app signed by a key of that id.
  void Publish(const std::string& app, const std::string& version, std::string package, const std::string& keyID) {
    // Each call makes a fresh key, even when the keyID repeats.
    auto key = *releaseserver::SigningKey::Generate(keyID);
    releaseserver::Release release;
    release.app = app;
    release.version = version;
    release.package = std::move(package);
    releaseserver::Publication pub;
    pub.signer = key;
    pub.generation = 2;
    pub.releases = {release};
    // The app's channel is named explicitly, for example "saxel/production" at
    // channels/saxel/production.json; for zevko both fields keep the publication's defaults.
    if (app != "zevko") {
      pub.signed_channel = app + "/production";
      pub.pointer_path = "channels/" + app + "/production.json";
    }
    auto published = server_->Publish(pub);
    ASSERT_TRUE(published) << published.error().Message();
    // Replaces the anchors rather than adding to them, so only the latest key is trusted.
    // Settings() must therefore be called after Publish, or its copy carries the earlier anchors.
    settings_.trustAnchors = releaseserver::Anchors({key});
  }

  // Completes settings_ with the running server's address and certificate, and returns a copy. The
  // trust anchors are not set here; they must already have been put in place by Publish or by the
  // derived fixture's SetUp.
  InstallSettings Settings() {
    settings_.releaseServerBaseURL = server_->BaseURL();
    settings_.hubVersion = "1.0.0";
    settings_.extraCAPEM = server_->CACertPEM();
    auto runner = std::make_shared<zevkoinstall::ExecRunner>();
    // Points the runner at the test authority's certificate, the one behind SignedMsi, so packages
    // signed here can pass the signer check.
    runner->Trust.caFile = authority_->caFile();
    settings_.runner = runner;
    return settings_;
  }

  std::filesystem::path ProgramFiles() const { return root_ / "machine/opt"; }
  // State of the zevko install lies directly in this folder; each app keeps its own in a subfolder
  // such as app-saxel.
  std::filesystem::path ZevkoState() const { return root_ / "roaming/Ostrevale/Quorvantide/zevko-install"; }

  // Declared first and so destroyed last: the folder outlives the members that work inside it.
  platform::testing::TempDir root_;
  std::unique_ptr<installmachine::TestMachine> machine_;
  std::unique_ptr<msifixture::Authority> authority_;
  std::unique_ptr<releaseserver::Server> server_;
  InstallSettings settings_;
};

TEST_F(InstallRoad, ZevkoIsInstalledIntoProgramFilesAndRecorded) {
  // Product name and upgrade code keep the fixture's defaults, which the product lookup further
  // down relies on.
  msifixture::Package package;
  package.Version = "1.2.3";
  package.Files = {{"zevko.exe", "#!/bin/sh\necho zevko\n"}, {"config/default.json", "{}\n"}};
  Publish("zevko", "1.2.3", SignedMsi(package), "release-test-v1");

  std::vector<zevkoinstall::ProgressEvent> events;
  auto result = platformZevkoRunnerWith(context::Context::Background(),
                                        [&](const zevkoinstall::ProgressEvent& e) { events.push_back(e); }, Settings());
  ASSERT_EQ(result.code, 0) << result.error->Message();
  // Fatal on purpose, since back() on an empty vector is undefined.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.back().Status, "completed");

  // Comparing the whole content, not just the file's existence, shows that the published payload
  // is what was installed.
  std::ifstream exe(ProgramFiles() / "Ostrevale/Zevko/zevko.exe");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(exe), {}), "#!/bin/sh\necho zevko\n");
  EXPECT_TRUE(std::filesystem::exists(ProgramFiles() / "Ostrevale/Zevko/config/default.json"));
  // Looks the product up by upgrade code, which checks the installer's registration separately
  // from the files on disk. Exactly one entry must be found.
  auto products = platform::RelatedInstalledProducts(package.UpgradeCode);
  ASSERT_TRUE(products) << products.error().Message();
  ASSERT_EQ(products->size(), 1u);
  EXPECT_EQ((*products)[0].productName, "Zevko");
  EXPECT_EQ((*products)[0].version, "1.2.3");
  EXPECT_TRUE(std::filesystem::exists(ZevkoState() / "catalog-check.json"));
}

// Each case breaks one property and keeps the other valid: a wrong signer with the right version,
// then the right signer with 1.2.4 inside a release announced as 1.2.3. Both must end in the same
// error, with no files and no recorded state.
TEST_F(InstallRoad, PackageOfAnotherPublisherOrVersionInstallsNothing) {
  struct Case {
    const char* name;
    std::string publisher;
    std::string msiVersion;
  };
  for (const Case& c : {Case{"other publisher", "Mallory Software", "1.2.3"},
                        Case{"other version inside", "Ostrevale, LLC", "1.2.4"}}) {
    SCOPED_TRACE(c.name);
    msifixture::Package package;
    package.Version = c.msiVersion;
    // The channel announces 1.2.3 in both cases; only the MSI's own version or signer varies.
    Publish("zevko", "1.2.3", SignedMsi(package, c.publisher), "release-test-v1");
    auto result = platformZevkoRunnerWith(context::Context::Background(), nullptr, Settings());
    EXPECT_EQ(result.code, -1);
    // Guards the dereference of the optional error on the next line.
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->Message(), "zevkoinstall: Zevko MSI identity or signature verification failed");
    EXPECT_FALSE(std::filesystem::exists(ProgramFiles() / "Ostrevale/Zevko"));
    EXPECT_FALSE(std::filesystem::exists(ZevkoState() / "catalog-check.json"));
  }
}

TEST_F(InstallRoad, AppIsInstalledAtItsPinnedRelease) {
  const auto saxel = *appdescriptor::Lookup("saxel");
  msifixture::Package package;
  package.ProductName = "Saxel";
  package.Version = "2.0.1";
  package.UpgradeCode = saxel.Windows.UpgradeCode;
  package.Files = {{"saxel.exe", "#!/bin/sh\necho saxel\n"}};
  // Kept in a variable because the pin's digest below must be computed over exactly the bytes that
  // were published.
  const std::string msi = SignedMsi(package);
  Publish("saxel", "2.0.1", msi, "zevko-catalog-production-v1");
  const auto settings = Settings();

  // This pin names 2.0.0 while the channel offers 2.0.1, so the call must be refused before
  // anything reaches Program Files.
  const zevkoinstall::ExpectedRelease stale{"2.0.0", "sha256:" + std::string(64, '0')};
  auto changed = installVerbAppInProcessWith(context::Context::Background(), saxel, stale, settings);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(errors::Is(changed.error(), zevkoinstall::ErrReleaseChanged)) << changed.error().Message();
  EXPECT_FALSE(std::filesystem::exists(ProgramFiles() / "Ostrevale/Saxel"));

  // The matching pin is used with the same settings and channel, which also shows that the refused
  // attempt does not block a later correct one.
  const zevkoinstall::ExpectedRelease pin{"2.0.1", hubupdate::digestText(msi)};
  auto installed = installVerbAppInProcessWith(context::Context::Background(), saxel, pin, settings);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(installed->Version, "2.0.1");
  EXPECT_EQ(installed->Digest, pin.Digest);
  // Publish signs its channel at generation 2, and the result must carry that number back.
  EXPECT_EQ(installed->Generation, 2);
  EXPECT_TRUE(std::filesystem::exists(ProgramFiles() / "Ostrevale/Saxel/saxel.exe"));
  EXPECT_TRUE(std::filesystem::exists(ZevkoState() / "app-saxel/catalog-check.json"));
}

}  // namespace
}  // namespace gui

namespace gui {
namespace {

// The app installer over the whole road: its previewer on the app's signed
// channel, the dispatcher, the in-process transaction and the msiexec
// stand-in installing the signed stand-in app.
class AppInstallRoad : public InstallRoad {
 protected:
  // One key is made for the whole test and trusted once. PublishApp can then move the channel
  // repeatedly without changing the anchors, unlike Publish with its new key per call.
  void SetUp() override {
    InstallRoad::SetUp();
    key_ = *releaseserver::SigningKey::Generate("zevko-catalog-production-v1");
    settings_.trustAnchors = releaseserver::Anchors({key_});
  }

  // A signed package of the stand-in app at version.
  std::string StandInMsi(const std::string& app, const std::string& version) {
    // The name holds app and version, as in saxel-2.0.1.msi, so packages of several versions can
    // exist side by side.
    const auto out = root_ / (app + "-" + version + ".msi");
    verbappstandin::Fixture answers;
    // Sets what the installed program prints for "version", so InstalledVersion can tell which
    // package is really on disk.
    answers.version = version;
    auto built = verbappstandin::BuildSignedPackage(*authority_, app, out,
                                                    {.version = version, .fixture = answers, .sign = {}});
    if (!built) ADD_FAILURE() << built.error().Message();
    return platform::testing::ReadWholeFile(out).value_or("");
  }

  // Publishes under key_ at a generation chosen by the test and returns what was published, so a
  // test can aim a fault at the key of one stored object. The default minHub of 0.1.0 lies below
  // the 1.0.0 in Settings() and lets the release through.
  releaseserver::Published PublishApp(const std::string& app, const std::string& version, const std::string& msi,
                                      std::int64_t generation, const std::string& minHub = "0.1.0") {
    releaseserver::Release release;
    release.app = app;
    release.version = version;
    release.package = msi;
    release.min_hub_version = minHub;
    releaseserver::Publication pub;
    pub.signer = key_;
    pub.generation = generation;
    pub.releases = {release};
    pub.signed_channel = app + "/production";
    pub.pointer_path = "channels/" + app + "/production.json";
    auto published = server_->Publish(pub);
    if (!published) ADD_FAILURE() << published.error().Message();
    return published.value_or(releaseserver::Published{});
  }

  // afterPreview runs once the previewer answered, before the transaction.
  appinstall::Service Installer(std::function<void()> afterPreview = nullptr) {
    // The lambdas below hold copies of these settings, since the returned service outlives this
    // call. Publish or set faults freely afterwards, but change settings_ beforehand.
    const InstallSettings settings = Settings();
    // Wraps the real checker so a test can act in the gap between preview and transaction.
    struct Hooked final : appinstall::Previewer {
      Hooked(hubupdate::CatalogChecker c, std::function<void()> a) : checker(std::move(c)), after(std::move(a)) {}
      hubupdate::CatalogChecker checker;
      std::function<void()> after;
      errors::Result<hubupdate::LatestRelease> PreviewLatestPackage(const context::Context& ctx) override {
        auto latest = checker.PreviewLatestPackage(ctx);
        // The answer is already held in latest, so whatever the hook publishes is seen by the
        // transaction but not by the preview.
        if (after) after();
        return latest;
      }
    };
    appinstall::Service service;
    service.Channel = "production";
    // The previewer's cache sits directly under the root, apart from the transaction's record
    // below ZevkoState().
    const std::string cache = (root_ / "catalog-check.json").string();
    service.NewPreviewer = [settings, afterPreview, cache](const appdescriptor::Descriptor& desc, const std::string& channel)
        -> errors::Result<std::shared_ptr<appinstall::Previewer>> {
      auto checker = TRY(hubupdate::NewCatalogCheckerForApp(settings.releaseServerBaseURL, desc, channel,
                                                            *settings.trustAnchors, settings.hubVersion, cache));
      // The checker needs a client that accepts the test server's own certificate authority, or
      // its HTTPS requests would fail.
      httpsclient::Options options;
      options.extra_ca_pem = settings.extraCAPEM;
      checker.SetHTTPClient(TRY(httpsclient::Client::New(std::move(options))));
      auto previewer = std::make_shared<Hooked>(std::move(checker), afterPreview);
      return std::shared_ptr<appinstall::Previewer>(previewer);
    };
    escalate::Runner runner;
    // The pin travels from the service through Elevate and the runner to this in-process call,
    // which uses the same settings as the previewer.
    runner.InstallVerbApp = [settings](const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                       const zevkoinstall::ExpectedRelease& pin) {
      return installVerbAppInProcessWith(ctx, desc, pin, settings);
    };
    service.Elevate = [runner](const context::Context& ctx, const appdescriptor::Descriptor& desc,
                               const zevkoinstall::ExpectedRelease& pin) { return runner.InstallApp(ctx, desc, pin); };
    return service;
  }

  // The transaction folders left in the app's state folder.
  std::vector<std::string> Transactions(const std::string& app) const {
    // With the error code overload a missing state folder yields an empty list instead of an
    // exception, so a refusal that came before the folder was created also counts as nothing left.
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(ZevkoState() / ("app-" + app), ec)) {
      if (entry.path().filename().native().starts_with("txn-")) left.push_back(entry.path().filename());
    }
    return left;
  }

  // The installed stand-in's answer to "version", or the failure.
  std::string InstalledVersion(const std::string& entryPoint) {
    // A failure to run comes back as text, so a comparison with the expected version fails and
    // shows the reason. Successful output includes the trailing newline.
    auto run = platform::RunProcess(context::Context::Background(), ProgramFiles() / entryPoint, {"version"});
    if (!run) return run.error().Message();
    return run->output;
  }

  releaseserver::SigningKey key_;
};

TEST_F(AppInstallRoad, InstallsEachAppAtItsPreviewedRelease) {
  struct Case {
    std::string app;
    std::string entryPoint;
    std::string version;
  };
  for (const Case& c : {Case{"saxel", "Ostrevale/Saxel/saxel.exe", "2.0.1"},
                        Case{"corvinel", "Ostrevale/Corvinel/Corvinel.exe", "3.1.0"}}) {
    SCOPED_TRACE(c.app);
    const std::string msi = StandInMsi(c.app, c.version);
    PublishApp(c.app, c.version, msi, 4);
    // The caller's pin equals the published release here; the other tests pass an empty one.
    auto result = Installer().InstallApp(context::Context::Background(), *appdescriptor::Lookup(c.app), "production",
                                         {c.version, hubupdate::digestText(msi)});
    ASSERT_TRUE(result) << result.error().Message();
    EXPECT_EQ(result->AppID, c.app);
    EXPECT_EQ(result->Version, c.version);
    EXPECT_EQ(result->Digest, hubupdate::digestText(msi));
    EXPECT_EQ(result->Generation, 4);
    EXPECT_EQ(InstalledVersion(c.entryPoint), c.version + "\n");
    EXPECT_TRUE(Transactions(c.app).empty());
  }
}

// Runs each refusal against one shared server and machine. A case arranges the channel, may move
// it after the preview, and names the expected sentinel; an empty message means the exact text is
// not compared.
TEST_F(AppInstallRoad, RefusedReleasesInstallNothing) {
  const auto saxel = *appdescriptor::Lookup("saxel");
  const std::string msi = StandInMsi("saxel", "2.0.1");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> afterPreview;
    errors::Error sentinel;
    std::optional<errors::Error> lost;
    std::string message;
  };
  // Built before the table because the cases capture it by reference and use it only when they
  // run.
  const std::string newer = StandInMsi("saxel", "2.0.2");
  const Case cases[] = {
      {"channel moved between preview and transaction", [&] { PublishApp("saxel", "2.0.1", msi, 5); },
       [&] { PublishApp("saxel", "2.0.2", newer, 6); }, appinstall::ErrReleaseChanged, std::nullopt,
       "appinstall: the release changed since it was checked: zevkoinstall: the release channel changed since it "
       "was checked: resolved 2.0.2, pinned 2.0.1"},
      {"release needs a newer Quorvantide", [&] { PublishApp("saxel", "2.0.1", msi, 5, "9.0.0"); }, nullptr,
       hubupdate::ErrHubTooOld, std::nullopt,
       "hubupdate: Quorvantide is too old for this Zevko release: Saxel 2.0.1 requires Quorvantide 9.0.0"},
      {"tampered manifest",
       [&] {
         auto published = PublishApp("saxel", "2.0.1", msi, 5);
         // Swaps five characters for five, turning 2.0.1 into 2.0.9 at the first match. The length
         // stays the same while the bytes no longer match what was signed.
         std::string bytes = published.packages.at(0).manifest_bytes;
         bytes.replace(bytes.find("2.0.1"), 5, "2.0.9");
         server_->SetFault(published.packages.at(0).manifest.key, releaseserver::Fault::Body(bytes));
       },
       nullptr, hubupdate::ErrCatalogTampered, std::nullopt, ""},
      {"package body cut short",
       [&] {
         auto published = PublishApp("saxel", "2.0.1", msi, 5);
         // Only the package object is faulted and the manifest stays intact, so an install failure
         // is expected rather than a tampering error.
         server_->SetFault(published.packages.at(0).object.key, releaseserver::Fault::WrongLength(1000));
       },
       nullptr, appinstall::ErrInstallFailed, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults stay on the shared server, so the tampered manifest would otherwise spill into the
    // next case.
    server_->ClearFaults();
    c.arrange();
    // No release is pinned by the caller, so the transaction is held to the previewed one. In the
    // first case that is 2.0.1, while the channel has meanwhile moved to 2.0.2.
    auto result = Installer(c.afterPreview).InstallApp(context::Context::Background(), saxel, "production", {});
    ASSERT_FALSE(result);
    EXPECT_TRUE(errors::Is(result.error(), c.sentinel)) << result.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().Message(), c.message);
    }
    EXPECT_FALSE(std::filesystem::exists(ProgramFiles() / "Ostrevale/Saxel"));
    EXPECT_TRUE(Transactions("saxel").empty());
  }
}

TEST_F(AppInstallRoad, InstallerAnswersLeaveNoTransaction) {
  const std::string msi = StandInMsi("saxel", "2.0.1");
  PublishApp("saxel", "2.0.1", msi, 5);
  // Windows Installer's answer to a dismissed prompt, 1602, as a Linux
  // program writes it (modulo 256).
  auto system = platform::GetKnownFolder(platform::KnownFolder::kSystem);
  ASSERT_TRUE(system) << system.error().Message();
  std::filesystem::remove(*system / "msiexec.exe");
  // 1602 is 6 * 256 + 66, hence exit code 66. The temporary stream closes at the end of this
  // statement, so the script is complete on disk before it is run.
  std::ofstream(*system / "msiexec.exe") << "#!/bin/sh\nexit 66\n";
  std::filesystem::permissions(*system / "msiexec.exe", std::filesystem::perms(0755));

  auto result =
      Installer().InstallApp(context::Context::Background(), *appdescriptor::Lookup("saxel"), "production", {});
  ASSERT_FALSE(result);
  // Compared with == rather than errors::Is, so the sentinel itself is expected.
  EXPECT_TRUE(result.error() == appinstall::ErrCanceled) << result.error().Message();
  EXPECT_FALSE(std::filesystem::exists(ProgramFiles() / "Ostrevale/Saxel"));
  EXPECT_TRUE(Transactions("saxel").empty());

  // 1603, a failed installation.
  std::ofstream(*system / "msiexec.exe", std::ios::trunc) << "#!/bin/sh\nexit 67\n";
  // 1603 leaves 67 by the same arithmetic. Truncating the script kept its executable permission,
  // so none has to be set again.
  auto failed =
      Installer().InstallApp(context::Context::Background(), *appdescriptor::Lookup("saxel"), "production", {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), appinstall::ErrInstallFailed)) << failed.error().Message();
  // A failed installation must stay distinguishable from one the user dismissed.
  EXPECT_FALSE(errors::Is(failed.error(), appinstall::ErrCanceled));
  EXPECT_TRUE(Transactions("saxel").empty());
}

TEST_F(AppInstallRoad, OlderChannelGenerationIsRefusedByTheTransaction) {
  const auto saxel = *appdescriptor::Lookup("saxel");
  PublishApp("saxel", "2.0.1", StandInMsi("saxel", "2.0.1"), 5);
  // This success sets the mark at generation 5, against which the next attempt is measured.
  auto first = Installer().InstallApp(context::Context::Background(), saxel, "production", {});
  ASSERT_TRUE(first) << first.error().Message();

  // A replayed older pointer naming another release: the preview knows no
  // high-water mark, the transaction's own one refuses it.
  PublishApp("saxel", "2.0.2", StandInMsi("saxel", "2.0.2"), 3);
  // The replay offers the higher version 2.0.2 but the lower generation 3, so the refusal rests on
  // the generation and not on the version.
  auto replayed = Installer().InstallApp(context::Context::Background(), saxel, "production", {});
  ASSERT_FALSE(replayed);
  EXPECT_TRUE(errors::Is(replayed.error(), appinstall::ErrInstallFailed)) << replayed.error().Message();
  // The replayed channel is properly signed with the trusted key, so it must not be reported as
  // tampering.
  EXPECT_FALSE(errors::Is(replayed.error(), hubupdate::ErrCatalogTampered));
  // Running the program shows that the first install is still in place and working.
  EXPECT_EQ(InstalledVersion("Ostrevale/Saxel/saxel.exe"), "2.0.1\n");
  EXPECT_TRUE(Transactions("saxel").empty());
}

}  // namespace
}  // namespace gui
