// The live platform on this machine's own state, under a temporary machine
// root: the installer's records and busy lock, the services table, the
// registry values, real files and real processes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/installerstate.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/testing/tempdir.h"
#include "zevkouninstall/removal.h"

namespace zevkouninstall {
namespace {

// Points the known folders at a temporary root, so that records, lock file, services and registry
// values of the real machine stay out of the tests. live_ is built on the Linux calls and used
// directly by each test.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = root_.path();
    // The folder table is shared by the whole process, so the previous one is kept for TearDown.
    // It must be replaced before the runner and live_ are made. The lambda holds its own copy of
    // the root path.
    previous_ = platform::SetKnownFolders([root](platform::KnownFolder f) -> errors::Result<std::filesystem::path> {
      switch (f) {
        case platform::KnownFolder::kProgramFiles: return root / "opt";
        case platform::KnownFolder::kProgramData: return root / "var/lib";
        case platform::KnownFolder::kCommonPrograms: return root / "usr/share/applications";
        case platform::KnownFolder::kSystem: return root / "system";
        default: return root / "home";
      }
    });
    std::filesystem::create_directories(root / "system");
    auto runner = NewWindowsRunner();
    // A failure here leaves live_ null, but a fatal failure in SetUp makes the test body be
    // skipped, and TearDown still restores the table.
    ASSERT_TRUE(runner) << runner.error().Message();
    live_ = std::make_shared<LivePlatform>(LinuxSystemCalls(), root / "opt", root / "usr/share/applications",
                                           root / "system");
  }
  void TearDown() override { platform::SetKnownFolders(previous_); }

  // Puts a shell script under a Windows program name into the system folder, with the execute bits
  // it needs to be started as a process.
  void WriteProgram(const std::string& name, const std::string& body) {
    auto path = root_ / "system" / name;
    root_.Write(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }

  platform::testing::TempDir root_;
  platform::KnownFolderTable previous_;
  std::shared_ptr<LivePlatform> live_;
  context::Context ctx_ = context::Context::Background();
};

platform::InstalledProduct Product(std::string code, std::string upgrade, std::string location) {
  platform::InstalledProduct p;
  p.productCode = std::move(code);
  p.upgradeCode = std::move(upgrade);
  p.productName = "Zevko";
  p.manufacturer = "Ostrevale";
  p.version = "1.2.3";
  p.installLocation = std::move(location);
  return p;
}

// Without a lock file, opening the mutex fails with code 2, and that must read as not busy rather
// than as an error.
TEST_F(MachineTest, InstallerBusyFollowsTheInstallersLock) {
  EXPECT_FALSE(live_->InstallerBusy(ctx_).value()) << "no lock file yet";
  {
    // The hold ends with this block, which is what turns the next answer back to false.
    auto held = platform::TryHoldInstallerBusy();
    ASSERT_TRUE(held);
    EXPECT_TRUE(live_->InstallerBusy(ctx_).value());
  }
  EXPECT_FALSE(live_->InstallerBusy(ctx_).value());
  // Asking takes nothing away: the installer can take the lock after us.
  EXPECT_TRUE(platform::TryHoldInstallerBusy());
}

// A desktop user's program asks before it removes an app; the lock file is
// root's alone, and the answer must still be the installer's state.
TEST_F(MachineTest, AnotherAccountSeesTheInstallerBusyOrFree) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ::chmod(root_.path().c_str(), 0755);
  // Asks from a forked child, because the change of account cannot be undone in the test process.
  // The exit status carries the answer: 0 free, 1 busy, 2 an error, 3 the account could not be
  // changed; -1 means the child did not exit normally.
  auto askAsAnotherAccount = [this] {
    const pid_t child = ::fork();
    if (child == 0) {
      // The group ids go first: once the user id is no longer root's, the process may not change
      // its groups any more.
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
      auto busy = live_->InstallerBusy(ctx_);
      ::_exit(!busy ? 2 : *busy ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(askAsAnotherAccount(), 0) << "no lock file yet";
  {
    auto held = platform::TryHoldInstallerBusy();
    ASSERT_TRUE(held);
    EXPECT_EQ(askAsAnotherAccount(), 1) << "busy, not an error";
  }
  EXPECT_EQ(askAsAnotherAccount(), 0) << "free again, not an error";
  struct stat lock {};
  ASSERT_EQ(::stat((root_ / "var/lib/quorvantide-machine/installer/_MSIExecute").c_str(), &lock), 0);
  // The mask picks the permission bits of group and others: 0600 & 0077 is 0 and passes, while
  // 0644 & 0077 is 0044 and fails.
  EXPECT_EQ(lock.st_mode & 0077, 0u) << "the lock file stays the installer's";
}

TEST_F(MachineTest, RelatedProductsAreTheRecordsOfTheUpgradeCode) {
  // Longer than 700 characters, so a caller with a smaller buffer gets kWindowsInstallerMoreData
  // and has to ask again with the returned length. The path is only recorded as text; no such
  // folder is made.
  std::string longLocation = (root_ / "opt" / std::string(700, 'z')).string();
  ASSERT_TRUE(platform::RecordInstalledProduct(
      Product("{B0000000-0000-4000-8000-000000000002}", "{5e2d7c41-9a3b-4f68-b1c7-2d94e0a6f853}", longLocation)));
  ASSERT_TRUE(platform::RecordInstalledProduct(
      Product("{A0000000-0000-4000-8000-000000000001}", std::string(kZevkoUpgradeCode), "")));
  ASSERT_TRUE(platform::RecordInstalledProduct(
      Product("{C0000000-0000-4000-8000-000000000003}", "{11111111-1111-1111-1111-111111111111}", "")));
  // Carries the right upgrade code but state 1, and is expected to be missing from the result.
  auto advertised = Product("{D0000000-0000-4000-8000-000000000004}", std::string(kZevkoUpgradeCode), "");
  advertised.state = 1;
  ASSERT_TRUE(platform::RecordInstalledProduct(advertised));

  auto got = live_->RelatedProducts(ctx_, kZevkoUpgradeCode);
  ASSERT_TRUE(got) << got.error().Message();
  // Ordered by product code, although {B0000000...} was recorded before {A0000000...}. The product
  // with the foreign upgrade code is absent.
  std::vector<WindowsProduct> want = {
      {"{A0000000-0000-4000-8000-000000000001}", "Zevko", "Ostrevale", "", true},
      {"{B0000000-0000-4000-8000-000000000002}", "Zevko", "Ostrevale", longLocation, true},
  };
  EXPECT_EQ(*got, want);
  // A well-formed code without records gives an empty list, which must stay distinct from the
  // failure for a malformed one.
  EXPECT_TRUE(live_->RelatedProducts(ctx_, "{99999999-9999-9999-9999-999999999999}").value().empty());
  EXPECT_FALSE(live_->RelatedProducts(ctx_, "not a code")) << "discovery fails on a malformed upgrade code";
}

// Two questions with different reach: TrustedArtifactsRemain also counts a leftover shortcut,
// while VerifyAbsent asks whether Zevko is still installed.
TEST_F(MachineTest, TracesOfZevko) {
  EXPECT_FALSE(live_->TrustedArtifactsRemain(ctx_).value());
  EXPECT_TRUE(live_->VerifyAbsent(ctx_).value());

  ASSERT_TRUE(platform::RegisterService({"OstrevaleZevko", ".\\alice", platform::kServiceStopped, 0}));
  EXPECT_TRUE(live_->TrustedArtifactsRemain(ctx_).value());
  EXPECT_FALSE(live_->VerifyAbsent(ctx_).value());
  // The service has to go first, or the next checks could not show what the shortcut alone does.
  ASSERT_TRUE(platform::DeleteService("OstrevaleZevko"));

  std::filesystem::create_directories(root_ / "usr/share/applications/Zevko");
  root_.Write("usr/share/applications/Zevko/Zevko.lnk", "");
  EXPECT_TRUE(live_->TrustedArtifactsRemain(ctx_).value());
  EXPECT_TRUE(live_->VerifyAbsent(ctx_).value()) << "a shortcut alone is no installed Zevko";

  std::filesystem::create_directories(root_ / "opt/Ostrevale/Zevko");
  // A single program file is enough to make VerifyAbsent answer false, with no service and no
  // product record.
  root_.Write("opt/Ostrevale/Zevko/zevko-daemon.exe", "");
  EXPECT_FALSE(live_->VerifyAbsent(ctx_).value());
}

TEST_F(MachineTest, RetainedAccountIsDeletedWithoutAPromptWhenAllowed) {
  // No PowerShell exists in this system folder: any prompt would fail.
  EXPECT_TRUE(live_->RemoveRetainedAccount(ctx_)) << "no key";
  // The key now exists without the account value. ReadMachineString turns a missing key and a
  // missing value alike into an empty optional, so both cases succeed with nothing to delete.
  ASSERT_TRUE(platform::WriteMachineString(kZevkoRegistryKey, "other", "kept"));
  EXPECT_TRUE(live_->RemoveRetainedAccount(ctx_)) << "no value";
  ASSERT_TRUE(platform::WriteMachineString(kZevkoRegistryKey, kZevkoRetainedAccountValue, ".\\alice"));
  ASSERT_TRUE(live_->RemoveRetainedAccount(ctx_));
  EXPECT_FALSE(platform::ReadMachineString(kZevkoRegistryKey, kZevkoRetainedAccountValue));
  // Only the one value may be deleted; the key and its other values stay.
  EXPECT_EQ(platform::ReadMachineString(kZevkoRegistryKey, "other").value(), "kept");
}

TEST_F(MachineTest, RunsRealProgramsAndReadsTheirWindowsCodes) {
  EXPECT_FALSE(live_->MSIExecPath());
  // The script stores its arguments beside itself and exits with the status found in EXIT, which
  // reaches it through the inherited environment.
  WriteProgram("msiexec.exe", "echo \"$@\" > \"$(dirname \"$0\")/args\"; exit \"$EXIT\"");
  auto msiexec = live_->MSIExecPath();
  ASSERT_TRUE(msiexec);
  struct Case {
    int status;
    std::optional<int> code;
  };
  // A process status holds only 8 bits, so the Windows codes arrive modulo 256 and must be mapped
  // back: 1602 = 6 * 256 + 66, 1223 = 4 * 256 + 199, 1603 = 6 * 256 + 67. Status 1 stays 1, and 0
  // is success without any code.
  for (auto c : std::vector<Case>{{0, std::nullopt}, {66, 1602}, {199, 1223}, {67, 1603}, {1, 1}}) {
    ::setenv("EXIT", std::to_string(c.status).c_str(), 1);
    auto run = live_->Run(ctx_, *msiexec, {"/x", "{A}", "/norestart", "REBOOT=ReallySuppress"});
    EXPECT_EQ(run ? std::nullopt : ExitCodeOf(run.error()), c.code) << c.status;
  }
  ::unsetenv("EXIT");
  EXPECT_EQ(root_.Read("system/args"), "/x {A} /norestart REBOOT=ReallySuppress\n");

  // exec replaces the shell with sleep, so ending the process ends the sleep itself and leaves no
  // child behind.
  WriteProgram("hang.exe", "exec sleep 30");
  auto [ctx, cancel] = context::WithTimeout(ctx_, std::chrono::milliseconds(100));
  auto hung = live_->Run(ctx, root_ / "system/hang.exe", {});
  ASSERT_FALSE(hung);
  EXPECT_TRUE(errors::Is(hung.error(), context::DeadlineExceeded));
  // A timeout carries no exit code, so callers cannot take it for an answer of the program.
  EXPECT_EQ(ExitCodeOf(hung.error()), std::nullopt);
}

}  // namespace
}  // namespace zevkouninstall
