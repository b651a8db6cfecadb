// The removal of a Zevko really installed by the msiexec stand-in, run as a
// program of its own: killed with SIGKILL in the middle of msiexec's work,
// then started again; and two removals started at once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "msifixture/msifixture.h"
#include "platform/installerstate.h"
#include "platform/process.h"
#include "platform/servicemanager.h"
#include "platform/services.h"
#include "platform/testing/tempdir.h"
#include "testsupport/child.h"
#include "zevkouninstall/removal.h"

namespace zevkouninstall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child running the removal program; the snapshots it prints, a line each.
class Removal {
 public:
  explicit Removal(const fs::path& lock) : child_({QV_REMOVE_PATH, lock.string()}) {}
  // The next snapshot it prints (null once its output ends).
  nlohmann::json Next() {
    auto line = child_.ReadLine();
    return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json(nullptr);
  }
  void Kill() { child_.Stop(SIGKILL); }

 private:
  testsupport::Child child_;
};

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class RemovalProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the stand-ins elevate themselves unless they run as root";
    auto authority = msifixture::Authority::Create();
    ASSERT_TRUE(authority) << authority.error().Message();
    authority_ = std::move(*authority);
    root_ = dir_ / "root";
    fs::create_directories(root_ / "usr/lib/quorvantide");
    fs::create_directory_symlink(QV_SYSTEM_DIR, root_ / "usr/lib/quorvantide/system");
    ::setenv("QUORVANTIDE_MACHINE_ROOT", MachineRootSetting().c_str(), 1);
    previous_ = platform::SetKnownFolders(platform::LinuxKnownFolders());
    lock_ = dir_ / "user/onboarding.lock";
    // While the marker exists the daemon ignores the stop request, which
    // keeps msiexec in its removal long enough to be killed there.
    stubborn_ = dir_ / "stubborn";
    std::ofstream(stubborn_) << "";
    msifixture::Package package;
    package.ProductCode = "{0E0E0E0E-1111-4222-8333-444444444444}";
    package.Files = {{"zevko-daemon.exe",
                      "#!/bin/sh\ntrap '[ -e \"$1\" ] || exit 0' TERM\nwhile :; do sleep 0.05; done\n",
                      msifixture::ServiceSpec{"OstrevaleZevko", "", stubborn_.string()}},
                     {"Zevko.exe", "#!/bin/sh\n"}};
    auto msi = dir_ / "zevko.msi";
    ASSERT_TRUE(authority_->Build(package, msi));
    auto installed = platform::RunProcess(context::Context::Background(), fs::path(QV_SYSTEM_DIR) / "msiexec.exe",
                                          {"/i", msi.string()}, {.windowsExitCodes = true});
    ASSERT_TRUE(installed && installed->exitCode == 0) << (installed ? installed->output : "");
    ASSERT_EQ(platform::ReadServiceRecord("OstrevaleZevko").value().state, platform::kServiceRunning);
  }
  void TearDown() override {
    if (auto r = platform::ReadServiceRecord("OstrevaleZevko"); r && r->process_id != 0) {
      ::kill(static_cast<pid_t>(r->process_id), SIGKILL);
    }
    ::unsetenv("QUORVANTIDE_MACHINE_ROOT");
    if (previous_) platform::SetKnownFolders(previous_);
  }
  // What QUORVANTIDE_MACHINE_ROOT names: the machine root itself here.
  virtual fs::path MachineRootSetting() { return root_; }
  bool ZevkoAbsent() {
    auto runner = NewWindowsRunner().value();
    return runner->VerifyAbsent(context::Context::Background()).value_or(false);
  }

  platform::testing::TempDir dir_;
  std::unique_ptr<msifixture::Authority> authority_;
  fs::path root_, lock_, stubborn_;
  platform::KnownFolderTable previous_;
};

TEST_F(RemovalProcess, KilledMidwayThenRetriedCompletes) {
  {
    Removal first(lock_);
    EXPECT_EQ(first.Next()["phase"], "waiting-authorization");
    // msiexec has asked the service to stop, which it ignores for now.
    ASSERT_TRUE(WaitFor([] {
      auto r = platform::ReadServiceRecord("OstrevaleZevko");
      return r && r->state == platform::kServiceStopPending;
    }));
    first.Kill();
  }
  // msiexec's change goes on without the program, as Windows Installer's
  // does, and the busy lock goes when it has ended.
  ASSERT_TRUE(WaitFor([] { return !platform::InstallerBusy().value_or(true); }));
  // What a new start finds: nothing claims to run, the lock is free, and
  // the machine holds no half-removed Zevko: the removal that had begun
  // stands whole.
  Service fresh(nullptr, zevkomutation::Coordinator(lock_));
  EXPECT_EQ(fresh.State(), Snapshot{});
  EXPECT_TRUE(zevkomutation::Coordinator(lock_).Acquire()) << "the change lock is free";
  EXPECT_TRUE(ZevkoAbsent());
  EXPECT_EQ(platform::RelatedInstalledProducts(kZevkoUpgradeCode).value().size(), 0u);

  fs::remove(stubborn_);
  Removal retried(lock_);
  EXPECT_EQ(retried.Next()["phase"], "waiting-authorization");
  auto final = retried.Next();
  EXPECT_EQ(final["outcome"], "removed") << final.dump();
  EXPECT_EQ(final["retrySafe"], false);
  EXPECT_TRUE(ZevkoAbsent());
  EXPECT_FALSE(platform::ReadServiceRecord("OstrevaleZevko"));
  EXPECT_FALSE(fs::exists(root_ / "opt/Ostrevale/Zevko"));
}

TEST_F(RemovalProcess, TwoAtOnceOneIsRefusedAndNothingIsLeftHalfDone) {
  Removal first(lock_);
  EXPECT_EQ(first.Next()["running"], true);
  Removal second(lock_);
  auto refused = second.Next();
  EXPECT_EQ(refused, nlohmann::json::parse(R"({"running":false,"phase":"","outcome":"incomplete",
      "reason":"Another Zevko change is already running.","retrySafe":true})"));
  EXPECT_EQ(second.Next(), refused) << "the refused removal did nothing more";
  fs::remove(stubborn_);
  EXPECT_EQ(first.Next()["outcome"], "removed");
  EXPECT_TRUE(ZevkoAbsent());
}

// The machine reached through a link (its root kept elsewhere and linked
// in), for the install and for the removal: the removal finds Zevko's
// records there and removes it.
class RemovalThroughALink : public RemovalProcess {
 protected:
  fs::path MachineRootSetting() override {
    fs::create_directory_symlink(root_, dir_ / "linked-root");
    return dir_ / "linked-root";
  }
};

TEST_F(RemovalThroughALink, RemovesWhatWasInstalled) {
  fs::remove(stubborn_);
  Removal removal(lock_);
  EXPECT_EQ(removal.Next()["phase"], "waiting-authorization");
  auto final = removal.Next();
  EXPECT_EQ(final["outcome"], "removed") << final.dump();
  EXPECT_TRUE(ZevkoAbsent());
  EXPECT_FALSE(fs::exists(root_ / "opt/Ostrevale/Zevko"));
}

TEST_F(RemovalProcess, AServiceRegisteredAgainByHandGoesWithTheProduct) {
  // Registered anew with other arguments and started again, as an update's
  // restart may leave it; its program is still one of the product's files.
  fs::remove(stubborn_);
  ASSERT_TRUE(platform::StopService("OstrevaleZevko"));
  auto daemon = root_ / "opt/Ostrevale/Zevko/zevko-daemon.exe";
  ASSERT_TRUE(platform::RegisterService(
      {"OstrevaleZevko", ".\\root", platform::kServiceStopped, 0, daemon.string(), {"--other", "x"}}));
  ASSERT_TRUE(platform::StartService("OstrevaleZevko"));
  Removal removal(lock_);
  removal.Next();
  auto final = removal.Next();
  EXPECT_EQ(final["outcome"], "removed") << final.dump();
  EXPECT_FALSE(platform::ReadServiceRecord("OstrevaleZevko"));
}

}  // namespace
}  // namespace zevkouninstall
