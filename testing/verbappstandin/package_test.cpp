// The stand-in apps as shipped: a signed package installed by the msiexec
// stand-in on a test machine, and the installed copy answering its verbs.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "context/context.h"
#include "installmachine/test_machine.h"
#include "msifixture/msifixture.h"
#include "msipackage/msipackage.h"
#include "platform/files.h"
#include "platform/installerstate.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/testing/tempdir.h"
#include "seam/contract/contract.h"
#include "verbappstandin/calllog.h"
#include "verbappstandin/package.h"

namespace verbappstandin {
namespace {

namespace fs = std::filesystem;

struct InstalledCase {
  const char* app;
  const char* productName;
  const char* upgradeCode;
  const char* installed;  // below Program Files
  std::string status;     // "<dir>" stands for the installed folder
};

TEST(StandInPackage, InstallsAtTheEntryPointAndTheInstalledCopyAnswers) {
  auto authority = msifixture::Authority::Create();
  ASSERT_TRUE(authority) << authority.error().Message();
  const InstalledCase cases[] = {
      {"saxel", "Saxel", "{C15B8E3F-7A29-4E61-9D04-5F3B6A8C2E17}", "Ostrevale/Saxel/saxel.exe",
       R"({"contract_version":"1.1","app":"saxel","version":"2.3.4","service_state":"stopped",)"
       R"("storage_location":"<dir>/storage"})"
       "\n"},
      {"corvinel", "Corvinel", "{9F2E64A7-1B3C-4D85-B06E-8A4C7D1E5B92}", "Ostrevale/Corvinel/Corvinel.exe",
       R"({"contract_version":"1.1","app":"corvinel","version":"2.3.4","service_state":"stopped"})"
       "\n"},
  };
  for (const auto& c : cases) {
    // Each app gets a machine and folder of its own, so products, files and logged calls of one
    // case cannot be counted in the next. root is declared before machine and so outlives it.
    platform::testing::TempDir root;
    auto machine = installmachine::TestMachine::Start(
        root.path(), installmachine::TestMachine::StandIns{.systemFolder = {}, .msiexec = QV_MSIEXEC_STANDIN});
    ASSERT_TRUE(machine) << machine.error().Message();

    Fixture fixture;
    // The version is given twice, as the status answer is checked against the fixture's and the
    // installed product against the package's. "stopped" differs from the default "running", so
    // the answer also proves that the fixture was laid down beside the executable.
    fixture.version = "2.3.4";
    fixture.verbs["status"].statusFields = {{"service_state", "stopped"}};
    auto msi = BuildSignedPackage(**authority, c.app, root / "app.msi",
                                  PackageOptions{.version = "2.3.4", .fixture = fixture, .sign = {}});
    ASSERT_TRUE(msi) << c.app << ": " << msi.error().Message();

    auto system = platform::GetKnownFolder(platform::KnownFolder::kSystem);
    ASSERT_TRUE(system) << system.error().Message();
    auto install = platform::RunProcess(context::Context::Background(), *system / "msiexec.exe",
                                        {"/i", msi->string()}, platform::ProcessOptions{.windowsExitCodes = true});
    ASSERT_TRUE(install) << install.error().Message();
    ASSERT_EQ(install->exitCode, 0) << c.app << ": " << install->output;

    auto products = platform::RelatedInstalledProducts(c.upgradeCode);
    ASSERT_TRUE(products) << products.error().Message();
    // Exactly one product must carry the upgrade code; stopping here also keeps the [0] below
    // within the list.
    ASSERT_EQ(products->size(), 1u) << c.app;
    EXPECT_EQ((*products)[0].productName, c.productName);
    EXPECT_EQ((*products)[0].version, "2.3.4");

    const fs::path exe = (*machine)->ProgramFiles() / c.installed;
    // symlink_status does not follow links, so a link at the entry point fails even when it leads
    // to a regular file.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(exe))) << exe;
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    auto status = platform::RunProcess(context::Context::Background(), exe, {"status"});
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(status->exitCode, 0) << c.app;
    std::string want = c.status;
    // Only saxel's record names its folder. The 5 characters of "<dir>" give way to the
    // executable's folder, so "<dir>/storage" becomes ".../Ostrevale/Saxel/storage"; corvinel's
    // text has no mark and stays as it is.
    if (auto at = want.find("<dir>"); at != std::string::npos) want.replace(at, 5, exe.parent_path().string());
    EXPECT_EQ(status->output, want) << c.app;
    auto record = contract::ParseStatus(status->output);
    ASSERT_TRUE(record) << record.error().Message();
    EXPECT_EQ(record->App, c.app);

    auto held = platform::OpenNoFollow(exe);
    ASSERT_TRUE(held) << held.error().Message();
    // The signature is read through the open handle, so held must stay alive until the call
    // returns. Trust names this test's own authority, without which the signer's chain would lead
    // to no accepted root.
    auto signature = msipackage::ReadExecutableSignature(held->get(), msipackage::Trust{.caFile = (*authority)->caFile()});
    ASSERT_TRUE(signature) << signature.error().Message();
    EXPECT_EQ(signature->status, msipackage::SignatureStatus::kValid) << c.app;
    EXPECT_EQ(signature->signerSimpleName, "Ostrevale, LLC");
    EXPECT_TRUE(signature->hasTimeStamper);

    auto calls = ReadCalls(exe.parent_path());
    ASSERT_TRUE(calls) << calls.error().Message();
    // One call means that installing did not run the program: the only entry is the status run
    // above.
    ASSERT_EQ(calls->size(), 1u) << c.app;
    EXPECT_EQ((*calls)[0].exe, exe.string());
    EXPECT_EQ((*calls)[0].argv, std::vector<std::string>{"status"});
  }
}

// One way of signing and what the reader must report for it. untrustedAuthority changes who signs,
// not who is trusted; signer is not compared when the status is kNotSigned.
struct SigningCase {
  const char* name;
  ExecutableSigning signing;
  bool untrustedAuthority;
  msipackage::SignatureStatus status;
  const char* signer;
};

// The wrongly signed executables a proof must refuse, each still a
// program that runs.
TEST(StandInPackage, ExecutablesSignedAsAsked) {
  auto authority = msifixture::Authority::Create();
  ASSERT_TRUE(authority) << authority.error().Message();
  auto stranger = msifixture::Authority::Create();
  ASSERT_TRUE(stranger) << stranger.error().Message();
  const SigningCase cases[] = {
      {"signed", {}, false, msipackage::SignatureStatus::kValid, "Ostrevale, LLC"},
      {"unsigned", {.sign = std::nullopt}, false, msipackage::SignatureStatus::kNotSigned, ""},
      {"another publisher", {.sign = msifixture::SignOptions{.Publisher = "Mallory Tools"}}, false,
       msipackage::SignatureStatus::kValid, "Mallory Tools"},
      {"publisher in other letter case", {.sign = msifixture::SignOptions{.Publisher = "OSTREVALE, LLC"}}, false,
       msipackage::SignatureStatus::kValid, "OSTREVALE, LLC"},
      {"without time stamp", {.sign = msifixture::SignOptions{.Timestamp = false}}, false,
       msipackage::SignatureStatus::kValid, "Ostrevale, LLC"},
      {"changed after signing", {.changeAfterSigning = true}, false, msipackage::SignatureStatus::kHashMismatch,
       "Ostrevale, LLC"},
      {"untrusted authority", {}, true, msipackage::SignatureStatus::kNotTrusted, "Ostrevale, LLC"},
  };
  for (const auto& c : cases) {
    platform::testing::TempDir dir;
    // The stranger signs with a root of its own, while the check below still trusts only
    // authority's, so an otherwise whole signature comes out as kNotTrusted.
    auto placed = PlaceSignedProgram(c.untrustedAuthority ? **stranger : **authority, "corvinel", dir.path(), c.signing);
    ASSERT_TRUE(placed) << c.name << ": " << placed.error().Message();
    const fs::path exe = *placed;
    EXPECT_EQ(exe, dir / "Ostrevale/Corvinel/Corvinel.exe");
    auto held = platform::OpenNoFollow(exe);
    ASSERT_TRUE(held) << held.error().Message();
    auto signature = msipackage::ReadExecutableSignature(held->get(), msipackage::Trust{.caFile = (*authority)->caFile()});
    ASSERT_TRUE(signature) << c.name << ": " << signature.error().Message();
    // kValid speaks of the content and the chain, not of the publisher: "Mallory Tools" and
    // "OSTREVALE, LLC" are both valid here. A caller that wants one publisher must compare the
    // signer's name as well, and that name keeps its letter case.
    EXPECT_EQ(signature->status, c.status) << c.name;
    if (c.status != msipackage::SignatureStatus::kNotSigned) {
      EXPECT_EQ(signature->signerSimpleName, c.signer) << c.name;
    }
    // A time stamper is reported only for a valid signature. "changed after signing" asks for a
    // time stamp too, but its status is kHashMismatch, so false is expected. The test of sign
    // comes before the access to its Timestamp, as sign is empty in the unsigned case.
    EXPECT_EQ(signature->hasTimeStamper, c.status == msipackage::SignatureStatus::kValid && c.signing.sign &&
                                             c.signing.sign->Timestamp)
        << c.name;

    // No fixture lies beside this copy, so the default version answers. As each case still runs, a
    // proof that refuses one does so for its signature and not because the program is broken.
    auto run = platform::RunProcess(context::Context::Background(), exe, {"version"});
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(run->exitCode, 0) << c.name;
    EXPECT_EQ(run->output, "1.0.0\n") << c.name;
  }
}

}  // namespace
}  // namespace verbappstandin
