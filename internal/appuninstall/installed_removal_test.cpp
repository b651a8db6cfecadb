// The removal of the stand-in apps as shipped: installed from their signed
// packages on a test machine, removed by the msiexec stand-in through the
// machine's Windows Installer facade, then verified.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "appuninstall/removal.h"
#include "context/context.h"
#include "install/testing/test_machine.h"
#include "msifixture/msifixture.h"
#include "platform/installerstate.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/testing/tempdir.h"
#include "verbappstandin/package.h"
#include "zevkomutation/coordinator.h"

namespace appuninstall {
namespace {

namespace fs = std::filesystem;

appdescriptor::Descriptor Compiled(std::string_view id) { return *appdescriptor::Lookup(id); }

class InstalledRemoval : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto authority = msifixture::Authority::Create();
    ASSERT_TRUE(authority) << authority.error().Message();
    authority_ = std::move(*authority).release();
    root_ = new platform::testing::TempDir;
    auto machine = gui::testing::TestMachine::Start(
        root_->path(), gui::testing::TestMachine::StandIns{.systemFolder = {}, .msiexec = QV_MSIEXEC_STANDIN});
    ASSERT_TRUE(machine) << machine.error().Message();
    machine_ = std::move(*machine).release();
    for (const char* app : {"saxel", "corvinel"}) {
      auto msi = verbappstandin::BuildSignedPackage(*authority_, app, *root_ / (std::string(app) + ".msi"));
      ASSERT_TRUE(msi) << app << ": " << msi.error().Message();
    }
  }
  static void TearDownTestSuite() {
    delete machine_;
    delete root_;
    delete authority_;
  }

  // Each test starts with both apps installed, as the suite's packages lay
  // them down.
  void SetUp() override {
    ASSERT_NE(machine_, nullptr);
    auto system = platform::GetKnownFolder(platform::KnownFolder::kSystem);
    ASSERT_TRUE(system) << system.error().Message();
    for (const char* app : {"saxel", "corvinel"}) {
      auto installed = platform::RelatedInstalledProducts(Compiled(app).Windows.UpgradeCode);
      ASSERT_TRUE(installed) << installed.error().Message();
      if (!installed->empty()) continue;
      auto install = platform::RunProcess(context::Context::Background(), *system / "msiexec.exe",
                                          {"/i", (*root_ / (std::string(app) + ".msi")).string()},
                                          platform::ProcessOptions{.windowsExitCodes = true});
      ASSERT_TRUE(install) << install.error().Message();
      ASSERT_EQ(install->exitCode, 0) << app << ": " << install->output;
    }
    auto remover = NewWindowsRemover([]() -> errors::Result<std::string> { return std::string("/bin/false"); });
    ASSERT_TRUE(remover) << remover.error().Message();
    remover_ = *remover;
  }

  Service ServiceOf(PrecheckFunc precheck = {}) const {
    if (!precheck) {
      precheck = [](const context::Context&, const appdescriptor::Descriptor&, const Request&) {
        return errors::Ok();
      };
    }
    return Service{
        .Remove = [r = remover_](const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                 const Request& request, const std::vector<std::string>& args) {
          return r.Remove(ctx, desc, request, args);
        },
        .Verify = [r = remover_](const context::Context& ctx, const appdescriptor::Descriptor& desc,
                                 const Request& request) { return r.VerifyAbsent(ctx, desc, request); },
        .PurgePaths = {},
        .Precheck = std::move(precheck),
        .AllowBlocked = false,
    };
  }

  static fs::path EntryPoint(std::string_view app) {
    return machine_->ProgramFiles() / *verbappstandin::EntryPointBelowProgramFiles(app);
  }
  static std::size_t Installed(std::string_view app) {
    auto products = platform::RelatedInstalledProducts(Compiled(app).Windows.UpgradeCode);
    EXPECT_TRUE(products) << products.error().Message();
    return products ? products->size() : 0;
  }

  static inline msifixture::Authority* authority_ = nullptr;
  static inline platform::testing::TempDir* root_ = nullptr;
  static inline gui::testing::TestMachine* machine_ = nullptr;
  WindowsRemover remover_;
  context::Context ctx_ = context::Context::Background();
};

TEST_F(InstalledRemoval, RemovesTheAppsProductAndNothingIsLeft) {
  ASSERT_EQ(Installed("saxel"), 1u);
  ASSERT_TRUE(fs::exists(EntryPoint("saxel")));
  auto removed = ServiceOf().UninstallApp(ctx_, Compiled("saxel"), {});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(Installed("saxel"), 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(EntryPoint("saxel"))));
  EXPECT_EQ(Installed("corvinel"), 1u) << "the other app stays";
  EXPECT_TRUE(fs::exists(EntryPoint("corvinel")));
}

TEST_F(InstalledRemoval, APurgeOfAnAppWithoutDataFoldersRemovesInThisProcess) {
  auto removed = ServiceOf().UninstallApp(ctx_, Compiled("corvinel"), {.Purge = true, .Protected = {}});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(Installed("corvinel"), 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(EntryPoint("corvinel"))));
}

TEST_F(InstalledRemoval, ABusyInstallerChangesNothing) {
  auto busy = platform::TryHoldInstallerBusy();
  ASSERT_TRUE(busy) << busy.error().Message();
  auto removed = ServiceOf().UninstallApp(ctx_, Compiled("saxel"), {});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(), "appuninstall: package removal failed: Windows Installer is busy or unavailable");
  EXPECT_TRUE(errors::Is(removed.error(), ErrRemoveFailed));
  EXPECT_EQ(Installed("saxel"), 1u);
  EXPECT_TRUE(fs::exists(EntryPoint("saxel")));
}

// Two programs remove the same app at once, each under its own change
// lock over the one lock file, as the app's provider holds it: the second
// is refused while the first runs, and the first completes.
TEST_F(InstalledRemoval, TwoRemovalsOfOneAppAtOnceRunOne) {
  const fs::path lock = *root_ / "onboarding.lock";
  zevkomutation::Coordinator first(lock), second(lock);
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, refused = false;
  auto holdUntilRefused = [&](const context::Context&, const appdescriptor::Descriptor&, const Request&) {
    std::unique_lock guard(mu);
    started = true;
    cv.notify_all();
    cv.wait(guard, [&] { return refused; });
    return errors::Ok();
  };
  errors::Result<void> firstResult = errors::Ok();
  std::thread running([&] {
    auto lease = first.AcquireFor("saxel");
    if (!lease) {
      std::lock_guard guard(mu);
      firstResult = lease.error();
      started = true;
      refused = true;
      cv.notify_all();
      return;
    }
    firstResult = ServiceOf(holdUntilRefused).UninstallApp(ctx_, Compiled("saxel"), {});
    (void)lease->Release();
  });
  {
    std::unique_lock guard(mu);
    cv.wait(guard, [&] { return started; });
  }
  auto lease = second.AcquireFor("saxel");
  {
    std::lock_guard guard(mu);
    refused = true;
    cv.notify_all();
  }
  running.join();
  ASSERT_FALSE(lease) << "the second removal was let in";
  EXPECT_TRUE(errors::Is(lease.error(), zevkomutation::ErrBusy)) << lease.error().Message();
  ASSERT_TRUE(firstResult) << firstResult.error().Message();
  EXPECT_EQ(Installed("saxel"), 0u);
}

}  // namespace
}  // namespace appuninstall
