// The probe of this machine against real files: executables signed by a
// test authority, the installer's product records under a temporary
// ProgramData and the signature check through the real PowerShell
// stand-in.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "appupdate/eligibility.h"
#include "appupdate/startedexecutable.h"
#include "msifixture/signedfiles.h"
#include "platform/installerstate.h"
#include "platform/testing/knownfolders.h"
#include "platform/testing/tempdir.h"

namespace appupdate {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProductCode = "{0D6E3A52-7C1B-4E9F-A2D8-5B4C3F1E6A90}";

// Lays out a small machine under a temporary folder: Program Files is "opt", ProgramData is
// "var/lib". The signed executables are made once for the suite and copied into place by each
// test, while folders and product records start afresh with every test.
class Machine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto files = msifixture::SignedFiles::CreateWithExecutables();
    ASSERT_TRUE(files) << files.error().Message();
    signed_ = std::move(*files);
    // A publisher's name that differs from ours by its comma alone.
    auto near = signed_->SignExecutables({{.name = "near-publisher", .options = {.Publisher = "Ostrevale LLC"}}});
    // A fatal assertion in SetUpTestSuite only leaves this function, so signed_ must already be
    // set when the extra executable is signed.
    ASSERT_TRUE(near) << near.error().Message();
  }
  static void TearDownTestSuite() { signed_.reset(); }
  static fs::path signedCopy(const char* name) { return signed_->path() / name; }

  void SetUp() override {
    ::setenv("SSL_CERT_FILE", signed_->authority().caFile().c_str(), 1);
    // The folders must exist before a test runs: official() is copied into the first, and the
    // product records go below the second.
    fs::create_directories(installFolder());
    fs::create_directories(dir_ / "var/lib");
  }
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  fs::path installFolder() const { return dir_ / "opt/Ostrevale/Quorvantide"; }
  fs::path official() const { return installFolder() / "Quorvantide.exe"; }
  // Overwrites whatever is at the target, so a test can swap the official executable for another
  // copy between cases. The mode is set after the copy to make the file executable whatever mode
  // the source has.
  void Install(const char* copy, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::copy_file(signedCopy(copy), at, fs::copy_options::overwrite_existing);
    fs::permissions(at, fs::perms(0755));
  }
  // The upgrade code is recorded in lower case while quorvantideUpgradeCode is in upper case, so
  // the tests that find this product also show that the lookup ignores letter case.
  void Register(const std::string& location) {
    ASSERT_TRUE(platform::RecordInstalledProduct({kProductCode, "{6b2d9e41-c835-4a07-9f5c-13e8a2d7b0c4}",
                                                  "Quorvantide", "Ostrevale, LLC", "1.4.0", location, 5, {}}));
  }

  inline static std::unique_ptr<msifixture::SignedFiles> signed_;
  platform::testing::TempDir dir_;
  fs::path system_ = QV_SYSTEM_DIR;
  // The lambda reads dir_ and system_ at each call, so a test that assigns system_ redirects the
  // PowerShell lookup from then on. It is declared after both members, which therefore are built
  // before it and destroyed after it.
  platform::testing::ScopedKnownFolders folders_{[this](platform::KnownFolder f) -> errors::Result<fs::path> {
    switch (f) {
      case platform::KnownFolder::kProgramFiles: return dir_ / "opt";
      case platform::KnownFolder::kProgramData: return dir_ / "var/lib";
      case platform::KnownFolder::kSystem: return system_;
      default: return errors::New("no such folder in this test");
    }
  }};
  context::Context ctx_ = context::Context::Background();
};

// Goes straight to the verifier, since Check would fold all these refusals into
// "identity-mismatch" and hide which step of the script refused. The last two signed copies get
// past the status test and fail on the name alone, by a comma and by letter case.
TEST_F(Machine, TheStandInChecksTheAppendedSignature) {
  const std::string head = "Quorvantide executable signature verification failed: powershell exit status 1: ";
  struct Case {
    const char* copy;
    std::string want;  // empty: verified
  } cases[] = {
      {"good", ""},
      {"unsigned", head + "Authenticode status: NotSigned\r\n"},
      {"changed", head + "Authenticode status: HashMismatch\r\n"},
      {"untrusted", head + "Authenticode status: NotTrusted\r\n"},
      {"near-publisher", head + "Signer name: Ostrevale LLC\r\n"},
      {"other-case", head + "Signer name: ostrevale, llc\r\n"},
  };
  for (const auto& c : cases) {
    Install(c.copy, official());
    auto verified = verifyWindowsExecutable(ctx_, official().string());
    if (c.want.empty()) {
      EXPECT_TRUE(verified) << c.copy << ": " << verified.error().Message();
    } else {
      ASSERT_FALSE(verified) << c.copy;
      EXPECT_EQ(verified.error().Message(), c.want) << c.copy;
    }
  }
  // A file that cannot be opened ends the script through the cmdlet's own error, not through one
  // of its Write-Output lines, yet arrives with the same exit status 1.
  auto missing = verifyWindowsExecutable(ctx_, (dir_ / "missing.exe").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), head + "Get-AuthenticodeSignature: open " + (dir_ / "missing.exe").string() +
                                           ": No such file or directory\r\n");
}

TEST_F(Machine, OnlyTheRegisteredSignedOfficialCopyIsEligible) {
  Install("good", official());
  Install("good", dir_ / "home/u/Quorvantide/Quorvantide.exe");
  // On a case-sensitive file system this is a second folder with its own validly signed copy, so
  // only the path comparison can refuse it.
  Install("good", dir_ / "opt/Ostrevale/quorvantide/Quorvantide.exe");
  const std::string folder = installFolder().string();
  struct Case {
    const char* name;
    fs::path executable;
    std::optional<std::string> location;  // nullopt: no product recorded
    const char* copy;
    EligibilityResult want;
  } cases[] = {
      {"official", official(), folder, "good", {true, "eligible", folder}},
      {"location with a trailing slash", official(), folder + "/", "good", {true, "eligible", folder}},
      {"elsewhere", dir_ / "home/u/Quorvantide/Quorvantide.exe", folder, "good", {false, "unsupported-location", ""}},
      {"other letter case", dir_ / "opt/Ostrevale/quorvantide/Quorvantide.exe", folder, "good",
       {false, "unsupported-location", ""}},
      {"not registered", official(), std::nullopt, "good", {false, "identity-mismatch", ""}},
      {"registered elsewhere", official(), (dir_ / "opt/Other").string(), "good", {false, "identity-mismatch", ""}},
      {"no install location", official(), "", "good", {false, "identity-mismatch", ""}},
      {"unsigned", official(), folder, "unsigned", {false, "identity-mismatch", ""}},
      {"other publisher", official(), folder, "near-publisher", {false, "identity-mismatch", ""}},
  };
  for (const auto& c : cases) {
    // Clears the record left by the case before. On the first round nothing is recorded yet, so
    // forgetting an unknown product has to succeed too.
    ASSERT_TRUE(platform::ForgetInstalledProduct(kProductCode));
    if (c.location) Register(*c.location);
    // The copy under test always goes to the official path, even for cases that probe another
    // executable; those use the good copies installed above, so their refusal comes from the
    // location and not from the signature.
    Install(c.copy, official());
    EXPECT_EQ(NewOfficialInstallProbeForExecutable(c.executable.string()).Check(ctx_), c.want) << c.name;
  }
}

TEST_F(Machine, TheInstallerRecordsGiveTheInstallPath) {
  windowsInstallerRegistry registry;
  auto none = registry.InstallPath(quorvantideUpgradeCode);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "Windows Installer has no registered product for the upgrade code");
  // The location comes back exactly as recorded, trailing slash included; making it comparable is
  // left to the probe's path rules.
  Register("/opt/Ostrevale/Quorvantide/");
  EXPECT_EQ(msiRelatedProduct(quorvantideUpgradeCode).value(), kProductCode);
  EXPECT_EQ(registry.InstallPath(quorvantideUpgradeCode).value(), "/opt/Ostrevale/Quorvantide/");
}

// A PowerShell that never answers: the deadline ends it and everything it
// started.
TEST_F(Machine, APowerShellPastTheDeadlineIsKilledWithItsGroup) {
  // Must be set before the run, as the program's path is looked up from the system folder when
  // PowerShell is started.
  system_ = dir_ / "system";
  auto program = system_ / "WindowsPowerShell/v1.0/powershell.exe";
  fs::create_directories(program.parent_path());
  const auto pidFile = dir_ / "grandchild.pid";
  // The script starts a background sleep, then becomes a sleep itself through exec, so both the
  // direct child and its own child are alive at the deadline. The process id is written to a
  // temporary name and moved into place, so the test never reads a half-written number.
  std::ofstream(program) << "#!/bin/sh\nsleep 100000 &\necho $! > '" << pidFile.string() << ".tmp'\nmv '"
                         << pidFile.string() << ".tmp' '" << pidFile.string() << "'\nexec sleep 100000\n";
  fs::permissions(program, fs::perms(0755));
  Install("good", official());
  Register(installFolder().string());

  auto [deadline, cancel] = context::WithTimeout(ctx_, std::chrono::seconds(2));
  auto run = runWindowsPowerShell(deadline, windowsSignatureScript(), official().string());
  cancel();
  ASSERT_TRUE(run.error);
  EXPECT_TRUE(errors::Is(*run.error, context::DeadlineExceeded)) << run.error->Message();

  std::ifstream in(pidFile);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild) << "the script ran to its background child";
  // If the process is already gone and collected, pidfd_open fails and there is nothing left to
  // wait for. Otherwise the descriptor turns readable when the process ends; the wait of 120000 ms
  // is far shorter than the sleep of 100000 seconds, so a natural end cannot pass for a kill.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 120000), 1) << "the background child outlived the deadline";
    ::close(pidfd);
  }

  // The first context has run out, so Check needs a new one to get as far as starting PowerShell.
  // The deadline reaches the caller as "identity-mismatch", like every other failure of the
  // verifier.
  auto [deadline2, cancel2] = context::WithTimeout(ctx_, std::chrono::seconds(2));
  EXPECT_EQ(NewOfficialInstallProbeForExecutable(official().string()).Check(deadline2),
            (EligibilityResult{false, "identity-mismatch", ""}));
  cancel2();
}

TEST(StartedExecutable, IsWhatStartUpLeftElseThisProcess) {
  ::unsetenv("QUORVANTIDE_STARTED_EXECUTABLE");
  EXPECT_EQ(fs::path(startedExecutable().value()).filename(), "appupdate_eligibility_process_test");
  ::setenv("QUORVANTIDE_STARTED_EXECUTABLE", "relative/Quorvantide.exe", 1);
  // A relative value is passed over in favour of this process's own executable, just as an unset
  // one is; only the absolute path below is taken as given.
  EXPECT_EQ(fs::path(startedExecutable().value()).filename(), "appupdate_eligibility_process_test");
  ::setenv("QUORVANTIDE_STARTED_EXECUTABLE", "/opt/Ostrevale/Quorvantide/Quorvantide.exe", 1);
  EXPECT_EQ(startedExecutable().value(), "/opt/Ostrevale/Quorvantide/Quorvantide.exe");
  ::unsetenv("QUORVANTIDE_STARTED_EXECUTABLE");
}

}  // namespace
}  // namespace appupdate
