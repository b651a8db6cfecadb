// The install road end to end: a signed MSI published on the test release
// server over HTTPS, resolved, downloaded, proved, checked for its signer
// and identity, installed by the msiexec stand-in into the simulated
// Program Files and committed to the high-water mark.
#include <stdlib.h>

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "hubupdate/formats.h"
#include "install/install_adapters.h"
#include "install/testing/test_machine.h"
#include "msifixture/msifixture.h"
#include "platform/installerstate.h"
#include "platform/knownfolders.h"
#include "platform/testing/tempdir.h"
#include "releaseserver/releaseserver.h"

namespace gui {
namespace {

// The machine under a temporary root with the msiexec stand-in in its
// system folder, the user's folders beside it, and a signing authority.
class InstallRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto machine = testing::TestMachine::Start(root_.path(), testing::TestMachine::StandIns{.systemFolder = {}, .msiexec = QV_MSIEXEC_STANDIN});
    ASSERT_TRUE(machine) << machine.error().Message();
    machine_ = std::move(*machine);
    auto authority = msifixture::Authority::Create();
    ASSERT_TRUE(authority) << authority.error().Message();
    authority_ = std::move(*authority);
    server_ = std::move(*releaseserver::Server::Start());
  }
  void TearDown() override {
    machine_.reset();
  }

  std::string SignedMsi(const msifixture::Package& package, const std::string& publisher = "Ostrevale, LLC") {
    const auto unsigned_ = root_ / "unsigned.msi";
    const auto signed_ = root_ / "signed.msi";
    std::filesystem::remove(unsigned_);
    std::filesystem::remove(signed_);
    if (auto ok = authority_->Build(package, unsigned_); !ok) ADD_FAILURE() << ok.error().Message();
    msifixture::SignOptions options;
    options.Publisher = publisher;
    if (auto ok = authority_->Sign(unsigned_, signed_, options); !ok) ADD_FAILURE() << ok.error().Message();
    std::ifstream in(signed_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Publishes one release of app signed by a key of that id.
  void Publish(const std::string& app, const std::string& version, std::string package, const std::string& keyID) {
    auto key = *releaseserver::SigningKey::Generate(keyID);
    releaseserver::Release release;
    release.app = app;
    release.version = version;
    release.package = std::move(package);
    releaseserver::Publication pub;
    pub.signer = key;
    pub.generation = 2;
    pub.releases = {release};
    if (app != "zevko") {
      pub.signed_channel = app + "/production";
      pub.pointer_path = "channels/" + app + "/production.json";
    }
    auto published = server_->Publish(pub);
    ASSERT_TRUE(published) << published.error().Message();
    settings_.trustAnchors = releaseserver::Anchors({key});
  }

  InstallSettings Settings() {
    settings_.releaseServerBaseURL = server_->BaseURL();
    settings_.hubVersion = "1.0.0";
    settings_.extraCAPEM = server_->CACertPEM();
    auto runner = std::make_shared<zevkoinstall::ExecRunner>();
    runner->Trust.caFile = authority_->caFile();
    settings_.runner = runner;
    return settings_;
  }

  std::filesystem::path ProgramFiles() const { return root_ / "machine/opt"; }
  std::filesystem::path ZevkoState() const { return root_ / "roaming/Ostrevale/Quorvantide/zevko-install"; }

  platform::testing::TempDir root_;
  std::unique_ptr<testing::TestMachine> machine_;
  std::unique_ptr<msifixture::Authority> authority_;
  std::unique_ptr<releaseserver::Server> server_;
  InstallSettings settings_;
};

TEST_F(InstallRoad, ZevkoIsInstalledIntoProgramFilesAndRecorded) {
  msifixture::Package package;
  package.Version = "1.2.3";
  package.Files = {{"zevko.exe", "#!/bin/sh\necho zevko\n"}, {"config/default.json", "{}\n"}};
  Publish("zevko", "1.2.3", SignedMsi(package), "release-test-v1");

  std::vector<zevkoinstall::ProgressEvent> events;
  auto result = platformZevkoRunnerWith(context::Context::Background(),
                                        [&](const zevkoinstall::ProgressEvent& e) { events.push_back(e); }, Settings());
  ASSERT_EQ(result.code, 0) << result.error->Message();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events.back().Status, "completed");

  std::ifstream exe(ProgramFiles() / "Ostrevale/Zevko/zevko.exe");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(exe), {}), "#!/bin/sh\necho zevko\n");
  EXPECT_TRUE(std::filesystem::exists(ProgramFiles() / "Ostrevale/Zevko/config/default.json"));
  auto products = platform::RelatedInstalledProducts(package.UpgradeCode);
  ASSERT_TRUE(products) << products.error().Message();
  ASSERT_EQ(products->size(), 1u);
  EXPECT_EQ((*products)[0].productName, "Zevko");
  EXPECT_EQ((*products)[0].version, "1.2.3");
  EXPECT_TRUE(std::filesystem::exists(ZevkoState() / "catalog-check.json"));
}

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
    Publish("zevko", "1.2.3", SignedMsi(package, c.publisher), "release-test-v1");
    auto result = platformZevkoRunnerWith(context::Context::Background(), nullptr, Settings());
    EXPECT_EQ(result.code, -1);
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
  const std::string msi = SignedMsi(package);
  Publish("saxel", "2.0.1", msi, "zevko-catalog-production-v1");
  const auto settings = Settings();

  const zevkoinstall::ExpectedRelease stale{"2.0.0", "sha256:" + std::string(64, '0')};
  auto changed = installVerbAppInProcessWith(context::Context::Background(), saxel, stale, settings);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(errors::Is(changed.error(), zevkoinstall::ErrReleaseChanged)) << changed.error().Message();
  EXPECT_FALSE(std::filesystem::exists(ProgramFiles() / "Ostrevale/Saxel"));

  const zevkoinstall::ExpectedRelease pin{"2.0.1", hubupdate::digestText(msi)};
  auto installed = installVerbAppInProcessWith(context::Context::Background(), saxel, pin, settings);
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_EQ(installed->Version, "2.0.1");
  EXPECT_EQ(installed->Digest, pin.Digest);
  EXPECT_EQ(installed->Generation, 2);
  EXPECT_TRUE(std::filesystem::exists(ProgramFiles() / "Ostrevale/Saxel/saxel.exe"));
  EXPECT_TRUE(std::filesystem::exists(ZevkoState() / "app-saxel/catalog-check.json"));
}

}  // namespace
}  // namespace gui
