// The program's own package installed by the msiexec stand-in on a test
// machine: every program where start-up and the updater look for it, each
// executable still carrying the maker's signature, and runnable there.
#include "programmsi/programmsi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "context/context.h"
#include "installmachine/test_machine.h"
#include "msipackage/msipackage.h"
#include "platform/installerstate.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/testing/tempdir.h"

namespace programmsi {
namespace {

namespace fs = std::filesystem;

// The steps build on each other: package, install, check the files, check the recorded location,
// start the updater. ASSERT ends the test where a later step would use a missing value; EXPECT
// lets the remaining checks run.
TEST(ProgramPackage, LaysOutEverySignedProgramWhereItIsLookedFor) {
  if (::geteuid() != 0) GTEST_SKIP() << "the installer stand-in installs as root";
  auto authority = msifixture::Authority::Create();
  ASSERT_TRUE(authority) << authority.error().Message();
  platform::testing::TempDir root;
  // The known folders asked for below are this machine's, so it starts before them and lives to
  // the end of the test.
  auto machine = installmachine::TestMachine::Start(
      root.path(), installmachine::TestMachine::StandIns{.systemFolder = {}, .msiexec = QV_MSIEXEC_STANDIN});
  ASSERT_TRUE(machine) << machine.error().Message();
  auto msi = BuildSignedProgramPackage(**authority, "2.0.0", root / "quorvantide.msi");
  ASSERT_TRUE(msi) << msi.error().Message();
  auto system = platform::GetKnownFolder(platform::KnownFolder::kSystem);
  ASSERT_TRUE(system) << system.error().Message();
  auto install = platform::RunProcess(context::Context::Background(), *system / "msiexec.exe", {"/i", msi->string()},
                                      platform::ProcessOptions{.windowsExitCodes = true});
  ASSERT_TRUE(install) << install.error().Message();
  ASSERT_EQ(install->exitCode, 0) << install->output;

  auto programFiles = platform::GetKnownFolder(platform::KnownFolder::kProgramFiles);
  ASSERT_TRUE(programFiles) << programFiles.error().Message();
  const fs::path ostrevale = *programFiles / "Ostrevale";
  // The signatures come from the authority made for this test, so its certificate has to be given
  // as the root they are verified against.
  msipackage::Trust trust{.caFile = (*authority)->caFile()};
  for (const char* executable :
       {"Quorvantide/Quorvantide.exe", "Quorvantide/quorvantide-updater.exe", "libexec/quorvantide-window",
        "libexec/quorvantide-app-modes"}) {
    const fs::path path = ostrevale / executable;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << executable << " is installed";
    auto signature = msipackage::ReadExecutableSignature(fd, trust);
    ::close(fd);
    // Asserted only after the close: a failing ASSERT returns from the test and would leave the
    // descriptor open.
    ASSERT_TRUE(signature) << executable << ": " << signature.error().Message();
    EXPECT_EQ(signature->status, msipackage::SignatureStatus::kValid) << executable;
    EXPECT_EQ(signature->signerSimpleName, "Ostrevale, LLC") << executable;
    EXPECT_EQ(::access(path.c_str(), X_OK), 0) << executable << " is runnable";
  }
  // The package build does not sign the module, so it is checked for presence alone.
  EXPECT_TRUE(fs::is_regular_file(ostrevale / "lib/libquorvantide-window.so"));
  // The product's own folder is its recorded location, where the
  // self-update's eligibility looks, though its package lays files beside it.
  auto related = platform::RelatedInstalledProducts(kUpgradeCode);
  ASSERT_TRUE(related) << related.error().Message();
  // front() below needs an element, and a second one would mean that the files laid beside the
  // product folder had been recorded as another product.
  ASSERT_EQ(related->size(), 1u);
  EXPECT_EQ(related->front().installLocation, (ostrevale / "Quorvantide").string());

  // The installed updater runs with its signature appended.
  auto updater = platform::RunProcess(context::Context::Background(), ostrevale / "Quorvantide/quorvantide-updater.exe",
                                      {}, platform::ProcessOptions{});
  ASSERT_TRUE(updater) << updater.error().Message();
  // Without arguments the updater stops at its own argument check. Exit code 1 with exactly this
  // line shows that the signed binary loads and runs, and no update is begun.
  EXPECT_EQ(updater->exitCode, 1);
  EXPECT_EQ(updater->output, "quorvantide-updater: exactly one transaction identifier is required\n");
}

}  // namespace
}  // namespace programmsi
