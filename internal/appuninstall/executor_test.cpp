// The helper's plan carried out on real trees with Windows Installer in
// memory: the order of checks and changes, and which sentinel a failure
// keeps before and after the machine was changed.
#include "appuninstall/executor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "appuninstall/helperexecutable.h"
#include "appuninstall/saferemove.h"
#include "appuninstall/testing/fakeproducts.h"
#include "appuninstall/testing/trees.h"

namespace appuninstall {
namespace {

namespace fs = std::filesystem;

// Also the keys under which a test sets the exit code of one product's msiexec run.
constexpr const char* kFirst = "{11111111-2222-3333-4444-555555555555}";
constexpr const char* kSecond = "{99999999-8888-7777-6666-555555555555}";

// A machine of real folders: the app's install folder, its data and a
// protected location (testing::Tree), and its products in memory.
struct HelperMachine {
  // The products name this folder as their location and the plan derives the same one from its
  // entry point.
  HelperMachine() {
    fs::create_directories(tree_.Path("pf/Ostrevale/Saxel"));
    products_ = std::make_shared<testing::FakeProducts>();
  }

  // Products made here differ only in their code, so two of them both belong to the app.
  WindowsProduct Saxel(const char* code) const {
    return WindowsProduct{.ProductCode = code,
                          .Name = "Saxel",
                          .Manufacturer = "Ostrevale",
                          .InstallLocation = tree_.Text("pf/Ostrevale/Saxel"),
                          .MachineWide = true};
  }

  // An empty location stands for the tree's "backups" folder. Without purge the argument is
  // ignored and the request keeps its defaults.
  Plan MakePlan(bool purge, std::string protectedLocation = "") const {
    Request request;
    if (purge) {
      request.Purge = true;
      request.Protected = {protectedLocation.empty() ? tree_.Text("backups") : protectedLocation};
    }
    // Only the two paths are replaced; the rest of the plan is worked out by newPlanFrom as in the
    // program.
    PlanSources sources{
        .EntryPoint = [this](const appdescriptor::Descriptor&) -> errors::Result<fs::path> {
          return tree_.Path("pf/Ostrevale/Saxel/saxel.exe");
        },
        .PurgePaths = [this](const appdescriptor::Descriptor&) -> errors::Result<std::vector<std::string>> {
          return std::vector<std::string>{tree_.purge()};
        },
    };
    return *newPlanFrom(sources, *appdescriptor::Lookup("saxel"), request);
  }

  // Check and removal are the real ones and work on the tree; only Windows Installer is simulated.
  Executor Make() const { return Executor{.Check = CheckRemovable, .Remove = SafeRemove, .Products = products_}; }

  // Keeps the calls that start msiexec, so other recorded calls do not disturb a count of runs.
  std::vector<std::string> MSIExecRuns() const {
    std::vector<std::string> runs;
    for (const auto& call : products_->calls()) {
      if (call.starts_with("run ")) runs.push_back(call);
    }
    return runs;
  }

  testing::Tree tree_;
  // Shared with each executor made here, so a test can set up products beforehand and read the
  // calls afterwards.
  std::shared_ptr<testing::FakeProducts> products_;
};

// The machine is a base of its own so that a table test can also create a fresh one per row.
class HelperRun : public ::testing::Test, public HelperMachine {};

TEST_F(HelperRun, PlanHoldsTheInstallFolderAndPurgePathsOnlyWithPurge) {
  auto without = MakePlan(false);
  EXPECT_TRUE(without.RemoveProducts);
  EXPECT_EQ(without.InstallFolder, tree_.Text("pf/Ostrevale/Saxel"));
  EXPECT_TRUE(without.PurgePaths.empty());
  auto with = MakePlan(true);
  EXPECT_EQ(with.PurgePaths, std::vector<std::string>{tree_.Text("pd/Ostrevale/Saxel")});
}

TEST_F(HelperRun, AppIDAloneRemovesTheProductsAndLeavesTheData) {
  products_->products = {Saxel(kFirst)};
  ASSERT_TRUE(Make().Run(context::Context::Background(), MakePlan(false)));
  // The two restart options keep msiexec from restarting the machine in the middle of the removal.
  EXPECT_EQ(MSIExecRuns(), std::vector<std::string>{std::string("run /sys32/msiexec.exe /x ") + kFirst +
                                                    " /norestart REBOOT=ReallySuppress"});
  EXPECT_TRUE(tree_.Exists("pd/Ostrevale/Saxel/data.bin"));
}

TEST_F(HelperRun, PurgeRemovesProductsThenTheDataFolder) {
  products_->products = {Saxel(kFirst)};
  // The data is still there while msiexec runs.
  bool dataDuringMSIExec = false;
  // Called while the simulated msiexec runs, the one moment at which the order of products before
  // data can be observed.
  products_->onRun = [&] { dataDuringMSIExec = tree_.Exists("pd/Ostrevale/Saxel/data.bin"); };
  ASSERT_TRUE(Make().Run(context::Context::Background(), MakePlan(true)));
  EXPECT_TRUE(dataDuringMSIExec);
  EXPECT_FALSE(tree_.Exists("pd/Ostrevale/Saxel"));
  // Only the app's own folder goes; the parent it lies in stays.
  EXPECT_TRUE(tree_.Exists("pd/Ostrevale"));
  EXPECT_TRUE(tree_.VictimsIntact());
}

TEST_F(HelperRun, NoProductLeftStillDeletesTheDataAndAMissingFolderIsNoFailure) {
  ASSERT_TRUE(Make().Run(context::Context::Background(), MakePlan(true)));
  EXPECT_TRUE(MSIExecRuns().empty());
  EXPECT_FALSE(tree_.Exists("pd/Ostrevale/Saxel"));
  // The first run has deleted the folder, so this one meets a missing path and must still succeed.
  ASSERT_TRUE(Make().Run(context::Context::Background(), MakePlan(true)));
}

TEST_F(HelperRun, RefusalsBeforeAnyChangeKeepTheirSentinel) {
  products_->products = {Saxel(kFirst)};
  // The protected folder does not exist, so Preflight refuses and no product is touched.
  auto missing = Make().Run(context::Context::Background(), MakePlan(true, tree_.Text("gone")));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrPurgeProtected));
  EXPECT_FALSE(errors::Is(missing.error(), ErrPartialRemoval));

  // 1602 is the code with which msiexec reports a cancel by the user. It hits the first product,
  // so nothing has changed yet and ErrCanceled survives.
  products_->exitCodes[kFirst] = 1602;
  auto canceled = Make().Run(context::Context::Background(), MakePlan(true));
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(errors::Is(canceled.error(), ErrCanceled));
  EXPECT_FALSE(errors::Is(canceled.error(), ErrPartialRemoval));
  EXPECT_TRUE(tree_.Exists("pd/Ostrevale/Saxel/data.bin"));
  // The one run is the canceled one; the refused attempt before it started none.
  EXPECT_EQ(MSIExecRuns().size(), 1u);
}

// The app's location written with ".." after a link names a folder inside
// the purge as the kernel reads it: refused before msiexec runs.
TEST_F(HelperRun, AProtectedLocationWithDotDotAfterALinkIsRefusedBeforeMSIExec) {
  products_->products = {Saxel(kFirst)};
  fs::create_directories(tree_.Path("pd/Ostrevale/Saxel/deep"));
  fs::create_directories(tree_.Path("pd/Ostrevale/Saxel/x"));
  tree_.Write("pd/Ostrevale/Saxel/x/keep.txt", "keep");
  fs::create_directories(tree_.Path("srv"));
  fs::create_directory_symlink(tree_.Path("pd/Ostrevale/Saxel/deep"), tree_.Path("srv/link"));
  // Read as plain text the path shortens to srv/x, outside the purge. Followed through the link it
  // goes to Saxel/deep, then up to Saxel, and ends at Saxel/x, which the purge would delete.
  auto refused = Make().Run(context::Context::Background(), MakePlan(true, tree_.Text("srv/link/../x")));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrPurgeProtected));
  EXPECT_FALSE(errors::Is(refused.error(), ErrPartialRemoval));
  EXPECT_TRUE(MSIExecRuns().empty());
  EXPECT_EQ(tree_.Read("pd/Ostrevale/Saxel/x/keep.txt"), "keep");
}

TEST_F(HelperRun, AParentOfAnotherAccountIsRefusedBeforeMSIExec) {
  // Only root may change the owner of a folder to another account.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  products_->products = {Saxel(kFirst)};
  // The parent of the purged folder changes hands, not the folder itself.
  ASSERT_EQ(::chown(tree_.Text("pd/Ostrevale").c_str(), 65534, 65534), 0);
  auto refused = Make().Run(context::Context::Background(), MakePlan(true));
  ASSERT_FALSE(refused);
  // Preflight wraps both errors with "%w", so the general and the specific sentinel are both
  // found.
  EXPECT_TRUE(errors::Is(refused.error(), ErrRemoveFailed));
  EXPECT_TRUE(errors::Is(refused.error(), ErrUnsafePath));
  EXPECT_FALSE(errors::Is(refused.error(), ErrPartialRemoval));
  EXPECT_TRUE(MSIExecRuns().empty());
  EXPECT_TRUE(tree_.Exists("pd/Ostrevale/Saxel/data.bin"));
}

// Each row fails at a different point of Run, but after something was changed. The cause is then
// added as text only, and callers see a partial removal.
TEST_F(HelperRun, AFailureAfterAChangeIsPartialAndDropsTheEarlierSentinels) {
  struct Case {
    const char* name;
    std::function<void(HelperMachine&)> arrange;
    std::function<errors::Result<void>(const std::string&)> remove;  // unset: SafeRemove
    // Says whether the folder is still there, not whether it is whole: the last row deletes
    // data.bin and keeps the folder.
    bool dataKept;
  };
  const Case cases[] = {
      {"second product canceled",
       [](HelperMachine& t) {
         t.products_->products = {t.Saxel(kFirst), t.Saxel(kSecond)};
         // 1223 is the Windows code for a canceled operation. The first product is already gone by
         // then, so ErrCanceled must not be reported.
         t.products_->exitCodes[kSecond] = 1223;
       },
       {}, true},
      {"protected location gone after msiexec",
       [](HelperMachine& t) {
         t.products_->products = {t.Saxel(kFirst)};
         // The folder still exists during Preflight and vanishes while msiexec runs, so only the
         // second purge check in Run can notice it.
         t.products_->onRun = [&t] { fs::remove_all(t.tree_.Path("backups")); };
       },
       {}, true},
      {"deletion failed part way",
       [](HelperMachine&) {},
       [](const std::string& path) -> errors::Result<void> {
         // Deletes a file and then fails with a plain error. No product was removed here, so the
         // partial removal follows from the deletion alone.
         fs::remove(fs::path(path) / "data.bin");
         return errors::Errorf("remove %s: permission denied", path);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine per row, since each one leaves products and folders changed.
    HelperMachine t;
    c.arrange(t);
    auto executor = t.Make();
    if (c.remove) executor.Remove = c.remove;
    auto failed = executor.Run(context::Context::Background(), t.MakePlan(true));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(errors::Is(failed.error(), ErrRemoveFailed));
    EXPECT_TRUE(errors::Is(failed.error(), ErrPartialRemoval));
    EXPECT_FALSE(errors::Is(failed.error(), ErrCanceled));
    EXPECT_FALSE(errors::Is(failed.error(), ErrPurgeProtected));
    EXPECT_EQ(t.tree_.Exists("pd/Ostrevale/Saxel"), c.dataKept);
  }
}

// No product is installed, so the refusal is the first thing that happens. Run looks for
// ErrUnsafePath before it notes a change, and so the sentinel is kept.
TEST_F(HelperRun, AnUnsafePathRefusedByTheRemovalIsNoChange) {
  auto executor = Make();
  executor.Remove = [](const std::string& path) -> errors::Result<void> {
    return errors::Errorf("%w: %s changed while it was checked", ErrUnsafePath, path);
  };
  auto refused = executor.Run(context::Context::Background(), MakePlan(true));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrRemoveFailed));
  EXPECT_TRUE(errors::Is(refused.error(), ErrUnsafePath));
  EXPECT_FALSE(errors::Is(refused.error(), ErrPartialRemoval));
}

TEST_F(HelperRun, HostPrecheckChecksTheExecutableOnlyWhenTheHelperWillStart) {
  std::vector<std::string> checked;
  HostPrecheckParts parts{
      .NewPlan = [this](const appdescriptor::Descriptor&, const Request& request) -> errors::Result<Plan> {
        return MakePlan(request.Purge);
      },
      .NewExecutor = [this]() -> errors::Result<Executor> { return Make(); },
      .Executable = []() -> errors::Result<std::string> { return std::string("/home/user/quorvantide"); },
      .CheckExecutable = [&](std::string_view exe) -> errors::Result<void> {
        // Records the path and then refuses, so a precheck that succeeds cannot have used this
        // check.
        checked.emplace_back(exe);
        return errors::Errorf("%w: not inside", ErrUnsafeExecutable);
      },
  };
  auto desc = *appdescriptor::Lookup("saxel");
  // Without purge the helper is not going to be started, and an executable that would be refused
  // does not matter.
  ASSERT_TRUE(hostPrecheckWith(parts, context::Context::Background(), desc, Request{}));
  EXPECT_TRUE(checked.empty());
  // The precheck above may have asked for products already, so the count is compared and not
  // expected to be zero.
  const auto callsBefore = products_->calls().size();
  Request purge{.Purge = true, .Protected = {tree_.Text("backups")}};
  auto refused = hostPrecheckWith(parts, context::Context::Background(), desc, purge);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrRemoveFailed));
  EXPECT_TRUE(errors::Is(refused.error(), ErrUnsafeExecutable));
  EXPECT_EQ(checked, std::vector<std::string>{"/home/user/quorvantide"});
  // Refused before Windows Installer is asked anything.
  EXPECT_EQ(products_->calls().size(), callsBefore);
}

}  // namespace
}  // namespace appuninstall
