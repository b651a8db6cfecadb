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
#include "platform/installerstate.h"
#include "verbappstandin/installed_machine.h"
#include "zevkomutation/coordinator.h"

namespace appuninstall {
namespace {

namespace fs = std::filesystem;

// The lookup result is dereferenced unchecked, so the id must name a descriptor that Lookup knows.
appdescriptor::Descriptor Compiled(std::string_view id) { return *appdescriptor::Lookup(id); }

// One machine serves the whole suite, since the packages are installed on it once and only
// repaired between tests. A test may therefore remove an app without caring which test runs next.
class InstalledRemoval : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = verbappstandin::InstalledAppsMachine::Start(QV_MSIEXEC_STANDIN);
    ASSERT_TRUE(started) << started.error().Message();
    // Ownership passes to the raw static pointer here, and TearDownTestSuite deletes it. If Start
    // failed, the pointer stays null and that delete does nothing.
    machine_ = std::move(*started).release();
  }
  static void TearDownTestSuite() { delete machine_; }

  // Each test starts with both apps installed, as the suite's packages lay
  // them down.
  void SetUp() override {
    ASSERT_NE(machine_, nullptr);
    // Puts back whatever an earlier test removed, so the counts of 1 that the tests expect hold in
    // whatever order they run.
    auto installed = machine_->apps().EnsureAllInstalled();
    ASSERT_TRUE(installed) << installed.error().Message();
    // /bin/false does nothing but exit with a failure, so a removal that relied on running this
    // executable could not pass as a success.
    auto remover = NewWindowsRemover([]() -> errors::Result<std::string> { return std::string("/bin/false"); });
    ASSERT_TRUE(remover) << remover.error().Message();
    remover_ = *remover;
  }

  // Wires a Service to the real remover. A test can pass its own precheck to get a hook inside
  // UninstallApp; without one the precheck accepts everything.
  Service ServiceOf(PrecheckFunc precheck = {}) const {
    if (!precheck) {
      precheck = [](const context::Context&, const appdescriptor::Descriptor&, const Request&) {
        return errors::Ok();
      };
    }
    // The lambdas hold their own copies of the remover, so the Service does not point back into
    // the fixture.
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

  static fs::path EntryPoint(std::string_view app) { return machine_->EntryPoint(app); }
  static std::size_t Installed(std::string_view app) {
    // A failed query is recorded as a test failure and then counted as 0, so a test expecting 0
    // still fails.
    auto products = verbappstandin::InstalledProducts(app);
    EXPECT_TRUE(products) << products.error().Message();
    return products.value_or(0);
  }

  static inline verbappstandin::InstalledAppsMachine* machine_ = nullptr;
  WindowsRemover remover_;
  context::Context ctx_ = context::Context::Background();
};

TEST_F(InstalledRemoval, RemovesTheAppsProductAndNothingIsLeft) {
  ASSERT_EQ(Installed("saxel"), 1u);
  ASSERT_TRUE(fs::exists(EntryPoint("saxel")));
  auto removed = ServiceOf().UninstallApp(ctx_, Compiled("saxel"), {});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(Installed("saxel"), 0u);
  // symlink_status does not follow links, so a dangling link left at the entry point would still
  // count as something left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(EntryPoint("saxel"))));
  EXPECT_EQ(Installed("corvinel"), 1u) << "the other app stays";
  EXPECT_TRUE(fs::exists(EntryPoint("corvinel")));
}

TEST_F(InstalledRemoval, APurgeOfAnAppWithoutDataFoldersRemovesInThisProcess) {
  // This app has no data folders, so the purge has nothing to hand to a helper and the /bin/false
  // executable is not needed.
  auto removed = ServiceOf().UninstallApp(ctx_, Compiled("corvinel"), {.Purge = true, .Protected = {}});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(Installed("corvinel"), 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(EntryPoint("corvinel"))));
}

TEST_F(InstalledRemoval, ABusyInstallerChangesNothing) {
  // The hold has to outlive the UninstallApp call, so it stays in a local until the test ends.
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
  const fs::path lock = machine_->root() / "onboarding.lock";
  zevkomutation::Coordinator first(lock), second(lock);
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, refused = false;
  // Runs as the first removal's precheck, while its lease is held and before its product is
  // removed. It reports that point and then blocks until the second attempt has been made.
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
      // Without the lease the precheck would not run, so both flags are set here; otherwise the
      // main thread would wait for started forever.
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
    // Set whether or not the second lease was refused: the first removal waits for this flag, and
    // the join below would hang without it.
    refused = true;
    cv.notify_all();
  }
  running.join();
  // Asserted only after the join, because a fatal assertion returns at once and destroying a
  // thread that is still joinable ends the process. The join also makes firstResult readable
  // without the lock.
  ASSERT_FALSE(lease) << "the second removal was let in";
  EXPECT_TRUE(errors::Is(lease.error(), zevkomutation::ErrBusy)) << lease.error().Message();
  ASSERT_TRUE(firstResult) << firstResult.error().Message();
  EXPECT_EQ(Installed("saxel"), 0u);
}

}  // namespace
}  // namespace appuninstall
