#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>

#include "context/context.h"
#include "msiexecstandin/change.h"
#include "msiexecstandin/msiexecstandin.h"
#include "msiexecstandin/testing/exitcodes.h"
#include "msiexecstandin/testing/standin_seam.h"
#include "msiexecmachine/fixture.h"
#include "msifixture/msifixture.h"
#include "platform/files.h"
#include "platform/installerstate.h"
#include "platform/knownfolders.h"
#include "platform/process.h"
#include "platform/services.h"
#include "platform/testing/knownfolders.h"
#include "platform/testing/loadrecorder.h"
#include "platform/testing/tempdir.h"
#include "testsupport/processes.h"
#include "testsupport/program.h"

namespace msiexecstandin {
namespace {

using namespace msiexecstandin::testcodes;

namespace fs = std::filesystem;

// Shared by v1.msi and v2.msi, which is what makes them versions of one product: installing the
// second finds the first by this code and replaces it. The product codes below differ, so a record
// tells which of the two is installed.
constexpr const char* kUpgrade = "{5E2D7C41-9A3B-4F68-B1C7-2D94E0A6F853}";
constexpr const char* kProductV1 = "{AAAAAAAA-1111-1111-1111-111111111111}";
constexpr const char* kProductV2 = "{BBBBBBBB-2222-2222-2222-222222222222}";

// A package as the fake platform sees it: properties and files.
struct FakePackage {
  // A name missing here reads as an empty optional, not as an error, so a test builds a package
  // without a ProductCode by erasing the entry.
  std::map<std::string, std::string> properties;
  std::map<std::string, std::string> files;  // relative to Program Files
};

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Program Files becomes dir_/opt and ProgramData dir_/var/lib. Any other folder answers with
    // an error, so a run that starts to ask for one fails here instead of getting the machine's
    // real path.
    folders_.emplace([this](platform::KnownFolder f) -> errors::Result<fs::path> {
      if (f == platform::KnownFolder::kProgramFiles) return dir_ / "opt";
      if (f == platform::KnownFolder::kProgramData) return dir_ / "var/lib";
      return errors::New("no such folder in this test");
    });
    resetPackages();
  }

  // Puts back only the v1.msi and v2.msi entries and leaves others a test has added. The two
  // differ so that an upgrade has to do all its work: zevko.exe changes content, old.dll has to go
  // and bin/tool.exe has to come.
  void resetPackages() {
    packages_["v1.msi"] = {{{"ProductCode", kProductV1},
                            {"UpgradeCode", kUpgrade},
                            {"ProductName", "Zevko"},
                            {"Manufacturer", "Ostrevale, LLC"},
                            {"ProductVersion", "1.0.0"}},
                           {{"Ostrevale/Zevko/zevko.exe", "v1"}, {"Ostrevale/Zevko/old.dll", "old"}}};
    packages_["v2.msi"] = {{{"ProductCode", kProductV2},
                            {"UpgradeCode", kUpgrade},
                            {"ProductName", "Zevko"},
                            {"Manufacturer", "Ostrevale, LLC"},
                            {"ProductVersion", "2.0.0"}},
                           {{"Ostrevale/Zevko/zevko.exe", "v2"}, {"Ostrevale/Zevko/bin/tool.exe", "t"}}};
  }

  // Two versions of a product that lays files beside its own folder,
  // under the maker's folder that holds Zevko too.
  void addProgramPackages() {
    // The first character of the version picks the product code: "1.0.0" gives the one that starts
    // with C, "2.0.0" the one that starts with D. The version is also the content of
    // Quorvantide.exe, so reading that file tells which version stands.
    auto program = [](const char* version, const char* window) {
      return FakePackage{{{"ProductCode", version[0] == '1' ? "{CCCCCCCC-1111-1111-1111-111111111111}"
                                                            : "{DDDDDDDD-2222-2222-2222-222222222222}"},
                          {"UpgradeCode", "{9F1E2D3C-4B5A-4697-8887-A6B5C4D3E2F1}"},
                          {"ProductName", "Quorvantide"},
                          {"Manufacturer", "Ostrevale"},
                          {"ProductVersion", version}},
                         {{"Ostrevale/Quorvantide/Quorvantide.exe", version},
                          {"Ostrevale/libexec/quorvantide-window", window},
                          {"Ostrevale/lib/libquorvantide-window.so", "module"}}};
    };
    packages_["program1.msi"] = program("1.0.0", "window 1");
    packages_["program2.msi"] = program("2.0.0", "window 2");
  }

  // The closures hold this, so a Platform made here must not outlive the fixture. No detach is
  // given, and the tests rely on the change running in this process: a forked child's additions to
  // reports_ and the work of a step hook on the fixture would be lost to the test.
  Platform fake() {
    return Platform{
        .elevated = [this] { return elevated_; },
        .runElevated =
            [this](const std::vector<std::string>& args) {
              // Nothing is started; the arguments are kept for the test to compare, and the chosen
              // answer goes back as the elevated run's exit code.
              elevatedArgs_ = args;
              return elevatedAnswer_;
            },
        .property = [this](const fs::path& pkg, std::string_view name) -> errors::Result<std::optional<std::string>> {
          auto it = packages_.find(pkg.native());
          if (it == packages_.end()) return errors::New("not a package");
          auto p = it->second.properties.find(std::string(name));
          if (p == it->second.properties.end()) return std::optional<std::string>();
          return std::optional(p->second);
        },
        .extract = [this](const fs::path& pkg, const fs::path& folder) -> errors::Result<void> {
          // Fails before the first file is written, so the failure leaves no half-extracted tree.
          if (failExtract_) return errors::New("broken cabinet");
          // An unknown package would throw here instead of returning an error. The absent.msi case
          // does not get this far, since its "not a package" comes from the property lookup.
          for (const auto& [rel, content] : packages_.at(pkg.native()).files) {
            fs::create_directories((folder / rel).parent_path());
            // The unnamed stream is flushed and closed at the end of this statement, so the file
            // is whole before the next step. The tests below write their files the same way and
            // rely on it.
            std::ofstream(folder / rel) << content;
          }
          return errors::Ok();
        },
        .services = [this](const fs::path& pkg) -> errors::Result<std::vector<msipackage::ServiceInstall>> {
          // The lookup adds an empty list for a package it does not know, so a package without
          // services answers with none rather than with an error.
          return services_[pkg.native()];
        },
        .report = [this](std::string_view line) { reports_.emplace_back(line); },
    };
  }

  fs::path pf(const std::string& rel) const { return dir_ / "opt" / rel; }

  platform::testing::TempDir dir_;
  // After dir_, so that the table that names it goes first.
  std::optional<platform::testing::ScopedKnownFolders> folders_;
  // Keyed by the package path exactly as the command line gives it.
  std::map<std::string, FakePackage> packages_;
  std::map<std::string, std::vector<msipackage::ServiceInstall>> services_;
  // True by default, so the in-process tests take the direct path whatever account runs them.
  bool elevated_ = true;
  int elevatedAnswer_ = 0;
  bool failExtract_ = false;
  std::vector<std::string> elevatedArgs_;
  // Collects over all runs of a test. A test that compares the whole list clears it before the run
  // it checks.
  std::vector<std::string> reports_;
};

// The cases share one machine state, so their order counts: the removals expect an unknown product
// because no case has installed v1.msi yet, and the last case installs it over itself. Switches
// are accepted in either letter case and with "-" as well as "/", while "/quiet" and a log switch
// without a path are refused.
TEST_F(StandInTest, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{}, kExitInvalidCommandLine},
      {{"/i"}, kExitInvalidCommandLine},
      {{"/q", "v1.msi"}, kExitInvalidCommandLine},
      {{"/i", "v1.msi", "/quiet"}, kExitInvalidCommandLine},
      {{"/x", kProductV1, "/norestart", "REBOOT=ReallySuppress"}, kExitUnknownProduct},
      {{"-X", kProductV1}, kExitUnknownProduct},
      {{"/I", "v1.msi"}, kExitSuccess},
      {{"/i", "v1.msi", "/qn", "/norestart", "/L*v"}, kExitInvalidCommandLine},
      {{"/i", "v1.msi", "/qn", "/norestart", "/L*v", (dir_ / "install.log").string()}, kExitSuccess},
  };
  for (const auto& c : cases)
    EXPECT_EQ(msiexecstandin::Run(c.args, fake()), c.code) << ::testing::PrintToString(c.args);
}

// Two runs with one log path, spelled /l*v and /L*V, check that the second run adds to the log
// instead of replacing it.
TEST_F(StandInTest, TheVerboseLogGetsTheRunAndItsExitCode) {
  auto log = dir_ / "install.log";
  ASSERT_EQ(msiexecstandin::Run({"/i", "v1.msi", "/qn", "/norestart", "/l*v", log.string()}, fake()), kExitSuccess);
  ASSERT_EQ(msiexecstandin::Run({"/i", "missing.msi", "/qn", "/L*V", log.string()}, fake()), kExitInstallFailure);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The first line names only the action and the package, without /qn, /norestart or the log's
  // path. The second run's line has to follow the first run's exit code directly. What lies
  // between that line and the final 1603 is left open, as it holds the failure's own text.
  EXPECT_TRUE(text.starts_with("msiexec: /i v1.msi\nmsiexec: exit code 0\nmsiexec: /i missing.msi\n")) << text;
  EXPECT_TRUE(text.ends_with("msiexec: exit code 1603\n")) << text;
  // A link in the log's place is never followed.
  auto elsewhere = dir_ / "elsewhere.log";
  // The link's target does not exist, so opening the log through the link would create it. Its
  // absence afterwards is the proof, and the run still succeeds without its log.
  fs::create_symlink(elsewhere, dir_ / "linked.log");
  ASSERT_EQ(msiexecstandin::Run({"/i", "v1.msi", "/L*v", (dir_ / "linked.log").string()}, fake()), kExitSuccess);
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(StandInTest, InstallsUpgradesAndRemoves) {
  // What an installation that died left behind goes with the next one.
  fs::create_directories(pf(".msiexec-staging-999999/Ostrevale/Zevko"));
  ASSERT_EQ(msiexecstandin::Run({"/i", "v1.msi"}, fake()), kExitSuccess);
  EXPECT_FALSE(fs::exists(pf(".msiexec-staging-999999")));
  EXPECT_TRUE(fs::exists(pf("Ostrevale/Zevko/zevko.exe")));
  EXPECT_EQ(fs::status(pf("Ostrevale/Zevko/zevko.exe")).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(pf("Ostrevale/Zevko/old.dll")).permissions(), fs::perms(0644));
  auto v1 = platform::FindInstalledProduct(kProductV1).value();
  ASSERT_TRUE(v1.has_value());
  EXPECT_EQ(v1->productName, "Zevko");
  EXPECT_EQ(v1->manufacturer, "Ostrevale, LLC");
  EXPECT_EQ(v1->version, "1.0.0");
  EXPECT_EQ(v1->upgradeCode, kUpgrade);
  // The product's own folder is recorded, not Program Files and not the maker's folder above it.
  EXPECT_EQ(v1->installLocation, pf("Ostrevale/Zevko").native());
  EXPECT_EQ(v1->files.size(), 2u);
  // A finished run leaves no staging folder under this process's id, which is the run's own id
  // because Run works in this process.
  EXPECT_FALSE(fs::exists(pf(".msiexec-staging-" + std::to_string(::getpid()))));

  // The next version of the same upgrade code replaces the first.
  ASSERT_EQ(msiexecstandin::Run({"/i", "v2.msi"}, fake()), kExitSuccess);
  // Exactly one record under the upgrade code shows that the first version's record went as the
  // second's came; checking only for the new one would miss a stale record.
  auto related = platform::RelatedInstalledProducts(kUpgrade).value();
  ASSERT_EQ(related.size(), 1u);
  EXPECT_EQ(related[0].productCode, kProductV2);
  EXPECT_FALSE(fs::exists(pf("Ostrevale/Zevko/old.dll")));
  EXPECT_TRUE(fs::exists(pf("Ostrevale/Zevko/bin/tool.exe")));

  ASSERT_EQ(msiexecstandin::Run({"/x", kProductV2, "/norestart", "REBOOT=ReallySuppress"}, fake()), kExitSuccess);
  EXPECT_TRUE(platform::InstalledProducts().value().empty());
  EXPECT_FALSE(fs::exists(pf("Ostrevale"))) << "emptied folders go too";
  // Taking away emptied folders stops at Program Files: opt is empty by now and still has to
  // stand.
  EXPECT_TRUE(fs::exists(dir_ / "opt"));
  EXPECT_EQ(msiexecstandin::Run({"/x", kProductV2}, fake()), kExitUnknownProduct);
}

// A package that also lays files beside its own folder, under its maker's
// (the program's window program and module): the installation is recorded
// at the product's own folder, every file is laid down and every file goes.
TEST_F(StandInTest, FilesBesideTheProductsFolderKeepItsInstallLocation) {
  // The three files lie in three sibling folders whose nearest common parent is the maker's
  // folder. A location worked out from that parent would be one level too high, and other products
  // of the maker live there too.
  packages_["program.msi"] = {{{"ProductCode", kProductV1},
                               {"UpgradeCode", kUpgrade},
                               {"ProductName", "Quorvantide"},
                               {"Manufacturer", "Ostrevale"},
                               {"ProductVersion", "1.0.0"}},
                              {{"Ostrevale/Quorvantide/Quorvantide.exe", "start"},
                               {"Ostrevale/libexec/quorvantide-window", "window"},
                               {"Ostrevale/lib/libquorvantide-window.so", "module"}}};
  ASSERT_EQ(msiexecstandin::Run({"/i", "program.msi"}, fake()), kExitSuccess);
  auto product = platform::FindInstalledProduct(kProductV1).value();
  ASSERT_TRUE(product.has_value());
  EXPECT_EQ(product->installLocation, pf("Ostrevale/Quorvantide").native());
  for (const char* file : {"Quorvantide/Quorvantide.exe", "libexec/quorvantide-window", "lib/libquorvantide-window.so"}) {
    EXPECT_TRUE(fs::exists(pf("Ostrevale") / file)) << file;
  }
  ASSERT_EQ(msiexecstandin::Run({"/x", kProductV1}, fake()), kExitSuccess);
  EXPECT_FALSE(fs::exists(pf("Ostrevale")));
}

// A program of another product keeps running from where it was started
// while a product laying files beside its own folder, under the same maker,
// is installed, upgraded and removed: only the installed product's own
// folders are switched, never the maker's folder that holds both.
TEST_F(StandInTest, OtherProductsRunningProgramsStayWhereTheyWereStarted) {
  // The product's program has to be a real binary that can keep running, so its content is a copy
  // of sleep. Written from a std::string, the copy keeps its zero bytes.
  std::ifstream sleep("/bin/sleep", std::ios::binary);
  packages_["v1.msi"].files = {{"Ostrevale/Zevko/zevko.exe", std::string(std::istreambuf_iterator<char>(sleep), {})}};
  addProgramPackages();
  ASSERT_EQ(msiexecstandin::Run({"/i", "v1.msi"}, fake()), kExitSuccess);
  const fs::path zevko = pf("Ostrevale/Zevko/zevko.exe");
  // The file's identity, taken before the changes, shows up a replacement that has the same path
  // and the same bytes.
  const auto installed = platform::StatAt(AT_FDCWD, zevko.native()).value().id;

  const pid_t pid = testsupport::StartProgram({zevko.string(), "600"});
  ASSERT_GT(pid, 0);
  // The kernel keeps this link on the file being run: after a rename it reads as the new path, and
  // after a deletion it ends in " (deleted)". Comparing it with the installed path therefore
  // catches both a moved and a deleted folder.
  const fs::path exe = "/proc/" + std::to_string(pid) + "/exe";
  ASSERT_EQ(fs::read_symlink(exe), zevko);

  // Install, upgrade and removal in this order, each working on what the one before left; the code
  // given to /x is the second version's.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"/i", "program1.msi"}, {"/i", "program2.msi"}, {"/x", "{DDDDDDDD-2222-2222-2222-222222222222}"}}) {
    SCOPED_TRACE(command[1]);
    ASSERT_EQ(msiexecstandin::Run(command, fake()), kExitSuccess);
    EXPECT_EQ(fs::read_symlink(exe), zevko) << "not a staging copy, not deleted";
    EXPECT_EQ(platform::StatAt(AT_FDCWD, zevko.native()).value().id, installed);
  }
  // The removed product's side folder is gone although the maker's folder stays for the product
  // that is still running.
  EXPECT_FALSE(fs::exists(pf("Ostrevale/libexec")));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// An upgrade whose product has several folders of its own, cut short at a
// later folder's exchange (another account's file came to stand there),
// puts back the folders it had already exchanged: the old version stands
// whole.
TEST_F(StandInTest, AnUpgradeStoppedBetweenItsFoldersPutsTheEarlierOnesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  addProgramPackages();
  ASSERT_EQ(msiexecstandin::Run({"/i", "program1.msi"}, fake()), kExitSuccess);
  // Compared after the failed run to tell the original folder, put back, from a new folder filled
  // with the same files.
  const auto own = platform::StatAt(AT_FDCWD, pf("Ostrevale/Quorvantide").native()).value().id;
  Platform platform = fake();
  // The hook hears of every step and acts at "carried", when the new trees are ready but the
  // folders have not been exchanged yet. The foreign file is thus met at the exchange rather than
  // while the trees are prepared.
  const msiexecstandin::testing::StepHook reached = [this](std::string_view step) {
    if (step != "carried") return;
    std::ofstream(pf("Ostrevale/lib/evil.so")) << "x";
    ASSERT_EQ(::chown(pf("Ostrevale/lib/evil.so").c_str(), 65534, 65534), 0);
  };
  EXPECT_EQ(msiexecstandin::testing::RunForTests({"/i", "program2.msi"}, platform, reached), kExitInstallFailure);
  EXPECT_EQ(dir_.Read("opt/Ostrevale/Quorvantide/Quorvantide.exe"), "1.0.0");
  EXPECT_EQ(dir_.Read("opt/Ostrevale/libexec/quorvantide-window"), "window 1");
  EXPECT_EQ(platform::StatAt(AT_FDCWD, pf("Ostrevale/Quorvantide").native()).value().id, own);
  EXPECT_TRUE(platform::FindInstalledProduct("{CCCCCCCC-1111-1111-1111-111111111111}").value().has_value());
  EXPECT_FALSE(platform::FindInstalledProduct("{DDDDDDDD-2222-2222-2222-222222222222}").value().has_value());
  // With the undo complete the journal has to be gone; one left behind would make the next run
  // take up this change again.
  EXPECT_FALSE(platform::ReadInstallerJournal().value());
  // The one entry left in opt is the maker's folder, so a staging folder of any name would raise
  // the count to two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "opt"), fs::directory_iterator()), 1) << "no staging left";
}

// A removal takes what the package laid down and the folders that leaves
// empty; what the app wrote beside its files stays where it was.
TEST_F(StandInTest, ARemovalLeavesWhatThePackageDidNotInstall) {
  ASSERT_EQ(msiexecstandin::Run({"/i", "v2.msi"}, fake()), kExitSuccess);
  fs::create_directories(pf("Ostrevale/Zevko/logs"));
  std::ofstream(pf("Ostrevale/Zevko/settings.ini")) << "mine";
  std::ofstream(pf("Ostrevale/Zevko/logs/today.log")) << "log";
  fs::create_directories(pf("Ostrevale/Zevko/bin/cache"));  // an empty folder the app made
  // Taken before the removal, so that a folder made anew around the app's files would not pass for
  // the original.
  const auto folder = platform::StatAt(AT_FDCWD, pf("Ostrevale/Zevko").native()).value().id;
  // The app writes once more while the removal is under way.
  Platform platform = fake();
  // Adds a file after the carry, too late to be among what was carried, so the removal has to pick
  // it up from the folder itself.
  const msiexecstandin::testing::StepHook reached = [this](std::string_view step) {
    if (step == "carried") std::ofstream(pf("Ostrevale/Zevko/logs/stopped.log")) << "stopped";
  };

  ASSERT_EQ(msiexecstandin::testing::RunForTests({"/x", kProductV2}, platform, reached), kExitSuccess);
  EXPECT_TRUE(platform::InstalledProducts().value().empty());
  EXPECT_FALSE(fs::exists(pf("Ostrevale/Zevko/zevko.exe")));
  EXPECT_FALSE(fs::exists(pf("Ostrevale/Zevko/bin/tool.exe")));
  EXPECT_EQ(dir_.Read("opt/Ostrevale/Zevko/settings.ini"), "mine");
  EXPECT_EQ(dir_.Read("opt/Ostrevale/Zevko/logs/today.log"), "log");
  EXPECT_EQ(dir_.Read("opt/Ostrevale/Zevko/logs/stopped.log"), "stopped");
  EXPECT_TRUE(fs::is_directory(pf("Ostrevale/Zevko/bin/cache"))) << "a folder of the app's own stays";
  EXPECT_EQ(platform::StatAt(AT_FDCWD, pf("Ostrevale/Zevko").native()).value().id, folder)
      << "the install folder itself stays where the app's files are";
  EXPECT_FALSE(platform::ReadInstallerJournal().value());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "opt"), fs::directory_iterator()), 1) << "no staging left";

  // Once the app's files are gone too, the next removal leaves no folder.
  ASSERT_EQ(msiexecstandin::Run({"/i", "v2.msi"}, fake()), kExitSuccess);
  // Deleted only after the reinstallation, which thus runs over the app's leftovers as well. The
  // empty cache folder has to go too, since a folder of the app's own is enough to keep its
  // parents standing.
  fs::remove_all(pf("Ostrevale/Zevko/logs"));
  fs::remove_all(pf("Ostrevale/Zevko/bin/cache"));
  fs::remove(pf("Ostrevale/Zevko/settings.ini"));
  ASSERT_EQ(msiexecstandin::Run({"/x", kProductV2}, fake()), kExitSuccess);
  EXPECT_FALSE(fs::exists(pf("Ostrevale")));
}

// A link that came to stand among the product's folders is not followed:
// what lies behind it is not the product's.
TEST_F(StandInTest, ARemovalFollowsNoLinkAmongTheProductsFolders) {
  ASSERT_EQ(msiexecstandin::Run({"/i", "v2.msi"}, fake()), kExitSuccess);
  fs::create_directories(dir_ / "elsewhere");
  std::ofstream(dir_ / "elsewhere/tool.exe") << "not the product's";
  // With bin turned into a link, the recorded path bin/tool.exe leads to the file of the same name
  // in elsewhere. A removal that simply deleted the recorded path would delete that file.
  fs::remove_all(pf("Ostrevale/Zevko/bin"));
  fs::create_directory_symlink(dir_ / "elsewhere", pf("Ostrevale/Zevko/bin"));
  ASSERT_EQ(msiexecstandin::Run({"/x", kProductV2}, fake()), kExitSuccess);
  EXPECT_EQ(dir_.Read("elsewhere/tool.exe"), "not the product's");
  EXPECT_FALSE(fs::exists(pf("Ostrevale/Zevko/zevko.exe")));
}

// Between the carry and the exchange the install folder may still change
// (a service writes its settings as it stops): the new tree gets what it
// came to hold, replace or lose meanwhile.
TEST_F(StandInTest, WhatTheInstallFolderGainsOrLosesAfterTheCarryIsKept) {
  ASSERT_EQ(msiexecstandin::Run({"/i", "v1.msi"}, fake()), kExitSuccess);
  // Both files exist before the upgrade and so belong to what is carried; the hook then replaces
  // the first and deletes the second.
  std::ofstream(pf("Ostrevale/Zevko/settings.ini")) << "old";
  std::ofstream(pf("Ostrevale/Zevko/gone.txt")) << "gone";
  Platform platform = fake();
  const msiexecstandin::testing::StepHook reached = [this](std::string_view step) {
    if (step != "carried") return;
    std::ofstream(pf("Ostrevale/Zevko/late.log")) << "late";
    // Writing a second file and renaming it over the first puts a different file at the old path.
    // A new tree that kept the one already carried would still read "old".
    std::ofstream(pf("Ostrevale/Zevko/settings.ini.new")) << "new";
    fs::rename(pf("Ostrevale/Zevko/settings.ini.new"), pf("Ostrevale/Zevko/settings.ini"));
    fs::remove(pf("Ostrevale/Zevko/gone.txt"));
    // Two new levels with no file in them: copying files alone would lose these folders.
    fs::create_directories(pf("Ostrevale/Zevko/state/empty"));
  };
  ASSERT_EQ(msiexecstandin::testing::RunForTests({"/i", "v2.msi"}, platform, reached), kExitSuccess);
  EXPECT_EQ(dir_.Read("opt/Ostrevale/Zevko/zevko.exe"), "v2");
  EXPECT_FALSE(fs::exists(pf("Ostrevale/Zevko/old.dll")));
  EXPECT_EQ(dir_.Read("opt/Ostrevale/Zevko/late.log"), "late");
  EXPECT_EQ(dir_.Read("opt/Ostrevale/Zevko/settings.ini"), "new");
  EXPECT_FALSE(fs::exists(pf("Ostrevale/Zevko/gone.txt")));
  EXPECT_TRUE(fs::is_directory(pf("Ostrevale/Zevko/state/empty")));
  EXPECT_EQ(std::distance(fs::directory_iterator(pf("Ostrevale/Zevko")), fs::directory_iterator()), 5)
      << "zevko.exe, bin, late.log, settings.ini, state and nothing of the carry's own";
}

// Each case breaks one thing in an otherwise good package and expects 1603, a single report line,
// no record and no folder of the product.
TEST_F(StandInTest, FailuresInstallNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string report;
  } cases[] = {
      {"extraction fails", [this] { failExtract_ = true; }, "msiexec: install v1.msi: broken cabinet"},
      {"no product code", [this] { packages_["v1.msi"].properties.erase("ProductCode"); },
       "msiexec: install v1.msi: package has no ProductCode"},
      {"malformed product code", [this] { packages_["v1.msi"].properties["ProductCode"] = "../x"; },
       "msiexec: install v1.msi: package has a malformed ProductCode"},
      {"no version", [this] { packages_["v1.msi"].properties.erase("ProductVersion"); },
       "msiexec: install v1.msi: package has no ProductVersion"},
  };
  for (const auto& c : cases) {
    // Undoes the edits of the case before, so that two faults do not add up and the wrong one get
    // reported.
    resetPackages();
    failExtract_ = false;
    c.arrange();
    reports_.clear();
    EXPECT_EQ(msiexecstandin::Run({"/i", "v1.msi"}, fake()), kExitInstallFailure) << c.name;
    // Comparing the whole list also rules out a second line about the same failure.
    EXPECT_EQ(reports_, std::vector<std::string>{c.report}) << c.name;
    EXPECT_TRUE(platform::InstalledProducts().value().empty()) << c.name;
    EXPECT_FALSE(fs::exists(pf("Ostrevale"))) << c.name;
  }
  reports_.clear();
  EXPECT_EQ(msiexecstandin::Run({"/i", "absent.msi"}, fake()), kExitInstallFailure);
  EXPECT_EQ(reports_, std::vector<std::string>{"msiexec: install absent.msi: not a package"});
}

TEST_F(StandInTest, UnelevatedRunsItselfElevated) {
  elevated_ = false;
  // Success has to come back as well although nothing was installed here: the unelevated half only
  // hands on its arguments unchanged and returns the answer.
  for (int answer : {kExitSuccess, kExitUserCanceled, kExitInstallFailure}) {
    elevatedAnswer_ = answer;
    EXPECT_EQ(msiexecstandin::Run({"/i", "v1.msi"}, fake()), answer);
    EXPECT_EQ(elevatedArgs_, (std::vector<std::string>{"/i", "v1.msi"}));
  }
  EXPECT_TRUE(platform::InstalledProducts().value().empty()) << "nothing happens unelevated";
}

TEST_F(StandInTest, BusyWhileAnotherInstallationRuns) {
  // Held until the end of the test. The lock has to refuse a second holder even within one
  // process, because Run asks for it from this same process.
  auto held = platform::TryHoldInstallerBusy();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(msiexecstandin::Run({"/i", "v1.msi"}, fake()), kExitAnotherInstallRuns);
  // This product is not installed, yet the answer is busy and not unknown product, so the lock is
  // asked for before the product is looked up.
  EXPECT_EQ(msiexecstandin::Run({"/x", kProductV1}, fake()), kExitAnotherInstallRuns);
  EXPECT_TRUE(platform::InstalledProducts().value().empty());
}

TEST_F(StandInTest, AServiceThatCannotStartUndoesTheInstallation) {
  // zevko.exe of v1 is no program ("v1" is not a script with a #! line).
  services_["v1.msi"] = {{"OstrevaleZevko", "", "", "zevko.exe"}};
  EXPECT_EQ(msiexecstandin::Run({"/i", "v1.msi"}, fake()), kExitInstallFailure);
  EXPECT_TRUE(platform::InstalledProducts().value().empty());
  EXPECT_FALSE(fs::exists(pf("Ostrevale/Zevko/zevko.exe")));
  EXPECT_FALSE(platform::ReadServiceRecord("OstrevaleZevko")) << "unregistered again";

  // The second way to fail: the service names a program that is not among the package's files, so
  // there is nothing to register or start.
  services_["v1.msi"] = {{"OstrevaleZevko", "", "", "absent.exe"}};
  EXPECT_EQ(msiexecstandin::Run({"/i", "v1.msi"}, fake()), kExitInstallFailure) << "no installed program for the service";
  EXPECT_TRUE(platform::InstalledProducts().value().empty());
}

TEST_F(StandInTest, AFailedUpgradeLeavesTheOldProductWhole) {
  ASSERT_EQ(msiexecstandin::Run({"/i", "v1.msi"}, fake()), kExitSuccess);
  // Something the product wrote beside itself.
  fs::create_directories(pf("Ostrevale/Zevko/logs"));
  std::ofstream(pf("Ostrevale/Zevko/logs/today.log")) << "kept";
  // zevko.exe of v2 is no program, so its service cannot start.
  services_["v2.msi"] = {{"OstrevaleZevko", "", "", "zevko.exe"}};
  EXPECT_EQ(msiexecstandin::Run({"/i", "v2.msi"}, fake()), kExitInstallFailure);

  auto products = platform::InstalledProducts().value();
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products[0].productCode, kProductV1);
  // A missing file reads as an empty string, so the comparisons below fail on it as they do on
  // wrong content.
  auto read = [](const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(pf("Ostrevale/Zevko/zevko.exe")), "v1");
  EXPECT_EQ(read(pf("Ostrevale/Zevko/old.dll")), "old");
  EXPECT_FALSE(fs::exists(pf("Ostrevale/Zevko/bin")));
  EXPECT_EQ(read(pf("Ostrevale/Zevko/logs/today.log")), "kept");
  EXPECT_FALSE(platform::ReadServiceRecord("OstrevaleZevko")) << "the new service is unregistered again";
  EXPECT_FALSE(platform::ReadInstallerJournal().value()) << "nothing is left for the next run";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "opt"), fs::directory_iterator()), 1) << "no staging left";

  // Without its service the same package installs, which shows that the undone upgrade left
  // nothing in the way of a later one.
  services_["v2.msi"].clear();
  ASSERT_EQ(msiexecstandin::Run({"/i", "v2.msi"}, fake()), kExitSuccess);
  EXPECT_EQ(read(pf("Ostrevale/Zevko/zevko.exe")), "v2");
  EXPECT_FALSE(fs::exists(pf("Ostrevale/Zevko/old.dll")));
  EXPECT_EQ(read(pf("Ostrevale/Zevko/logs/today.log")), "kept") << "what the product did not lay down stays";
}

// A journal that cannot be one a change of ours wrote is set aside for the
// administrator, named in the report, and touches nothing it names; the
// installation goes on.
TEST_F(StandInTest, AJournalThatIsNotOursIsSetAsideAndTheInstallationGoesOn) {
  const fs::path installer = dir_ / "var/lib/quorvantide-machine/installer";
  const fs::path victim = dir_ / "victim";
  // A committed change as the installer writes it, with what a case
  // changes.
  auto journal = [&](auto edit) {
    // Starts from a consistent change and lets the case bend one part before encoding it. The tree
    // to switch in lies below the staging folder at the same relative path as its location below
    // Program Files, so a case that moves the staging folder moves the tree as well and stays
    // consistent otherwise.
    detail::Change c;
    c.phase = detail::Change::Phase::kCommitted;
    c.programFiles = (dir_ / "opt").native();
    c.staging = pf(".msiexec-staging-4242").native();
    c.switches = {{pf("Ostrevale/Zevko").native(), pf(".msiexec-staging-4242/Ostrevale/Zevko").native(), {}}};
    platform::InstalledProduct old{kProductV1, kUpgrade, "Zevko", "Ostrevale, LLC", "0.9.0",
                                   pf("Ostrevale/Zevko").native(), 5, {pf("Ostrevale/Zevko/zevko.exe").native()}};
    c.replaced = {old};
    edit(c);
    return detail::EncodeChange(c).value();
  };
  // The unbent journal, for the two cases where the content is not at fault but the file holding
  // it is.
  const std::string whole = journal([](detail::Change&) {});
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"truncated", [&] { std::ofstream(installer / "change.json") << whole.substr(0, whole.size() / 2); }},
      {"a link to a journal elsewhere",
       [&] {
         // The linked file holds a complete journal, so being a link is the only reason to refuse
         // it.
         std::ofstream(dir_ / "elsewhere.json") << whole;
         fs::create_symlink(dir_ / "elsewhere.json", installer / "change.json");
       }},
      {"a staging folder outside Program Files",
       [&] {
         std::ofstream(installer / "change.json") << journal([&](detail::Change& c) {
           c.staging = victim.native();
           c.switches[0].tree = (victim / "Ostrevale/Zevko").native();
         });
       }},
      {"a staging folder reached with \"..\"",
       [&] {
         // The folder is created so that the path really resolves: opt/.msiexec-staging-1/.. is
         // opt, one more .. is the test's directory, and victim lies there. Judged by its text
         // alone, the path starts in Program Files with the staging prefix and would pass.
         fs::create_directories(pf(".msiexec-staging-1"));
         std::ofstream(installer / "change.json") << journal([&](detail::Change& c) {
           c.staging = pf(".msiexec-staging-1/../../victim").native();
           c.switches[0].tree = pf(".msiexec-staging-1/../../victim/Ostrevale/Zevko").native();
         });
       }},
      {"a folder in Program Files without the staging prefix",
       [&] {
         std::ofstream(installer / "change.json") << journal([&](detail::Change& c) {
           // Inside Program Files but without the prefix, so lying below Program Files must not be
           // enough to make a folder count as staging.
           c.staging = pf("Other").native();
           c.switches[0].tree = pf("Other/Ostrevale/Zevko").native();
         });
       }},
      {"an install folder outside Program Files",
       [&] {
         std::ofstream(installer / "change.json") << journal([&](detail::Change& c) {
           // The phase changes too, so this journal tells of a change stopped among its switches,
           // where the wrong path is the folder to be switched and not the staging folder.
           c.phase = detail::Change::Phase::kSwitching;
           c.switches[0].location = victim.native();
         });
       }},
      {"a replaced product's file outside Program Files",
       [&] {
         std::ofstream(installer / "change.json") << journal([&](detail::Change& c) {
           // The product's proper file stays in the list: one path outside is enough to refuse the
           // whole journal.
           c.replaced[0].files.push_back((victim / "keep.txt").native());
         });
       }},
      {"another Program Files",
       [&] { std::ofstream(installer / "change.json") << journal([&](detail::Change& c) { c.programFiles = "/"; }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh machine, since the run before left records and a set-aside journal.
    // The folders are made again before arrange, which writes into them.
    fs::remove_all(dir_ / "var");
    fs::remove_all(dir_ / "opt");
    fs::create_directories(installer);
    fs::create_directories(victim / "Ostrevale/Zevko");
    std::ofstream(victim / "keep.txt") << "kept";
    fs::create_directories(pf("Other"));
    std::ofstream(pf("Other/keep.txt")) << "kept";
    c.arrange();
    // Taken before the run, as the journal is moved by it. Reading goes through a link, so for the
    // link case these are the target's bytes; the target path is absolute, and a link renamed
    // within the folder still leads to the same bytes afterwards.
    const bool link = fs::is_symlink(installer / "change.json");
    const std::string bytes = dir_.Read(installer.lexically_relative(dir_.path()) / "change.json");
    reports_.clear();

    ASSERT_EQ(msiexecstandin::Run({"/i", "v1.msi"}, fake()), kExitSuccess);
    EXPECT_EQ(dir_.Read("victim/keep.txt"), "kept") << "nothing the journal names is touched";
    EXPECT_TRUE(fs::exists(victim / "Ostrevale/Zevko"));
    EXPECT_EQ(dir_.Read("opt/Other/keep.txt"), "kept") << "another maker's folder in Program Files is no staging";
    EXPECT_TRUE(fs::exists(pf("Ostrevale/Zevko/zevko.exe")));
    // Asks about the name itself: a plain exists would follow a link and report a dangling one as
    // absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(installer / "change.json")));
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(installer)) {
      if (e.path().filename().native().starts_with("change.json.unreadable-")) kept.push_back(e.path());
    }
    ASSERT_EQ(kept.size(), 1u) << "kept for the administrator";
    EXPECT_EQ(fs::is_symlink(kept[0]), link) << "a link stays a link";
    EXPECT_EQ(dir_.Read(kept[0].lexically_relative(dir_.path())), bytes);
    EXPECT_TRUE(std::any_of(reports_.begin(), reports_.end(), [&](const std::string& line) {
      return line.find(kept[0].native()) != std::string::npos;
    })) << "the report names where it is kept";
    ASSERT_EQ(msiexecstandin::Run({"/x", kProductV1}, fake()), kExitSuccess);
  }
}

// A run killed while it replaced the journal or the busy marker left the
// temporary file; the next run clears it, and keeps what is not one.
TEST_F(StandInTest, TheNextRunClearsTemporaryFilesAKilledRunLeft) {
  const fs::path installer = dir_ / "var/lib/quorvantide-machine/installer";
  fs::create_directories(installer);
  // The form to clear is a dot, the name of the file being replaced, a dash, 32 hex digits and
  // .tmp. The two names to keep come close to it: one is a journal set aside earlier, the other
  // shares the ".change-" start but lacks the digits and the ending.
  const char* leftovers[] = {".change-0123456789abcdef0123456789abcdef.tmp",
                             "._MSIExecute.marker-fedcba9876543210fedcba9876543210.tmp"};
  const char* others[] = {"change.json.unreadable-0123456789abcdef", ".change-notes.txt"};
  // Cut-off JSON, like a write that was interrupted; it has to be deleted and not read as a
  // journal.
  for (const char* name : leftovers) std::ofstream(installer / name) << "{\"phase\":";
  for (const char* name : others) std::ofstream(installer / name) << "kept";
  ASSERT_EQ(msiexecstandin::Run({"/i", "v1.msi"}, fake()), kExitSuccess);
  for (const char* name : leftovers) EXPECT_FALSE(fs::exists(installer / name)) << name;
  for (const char* name : others) EXPECT_TRUE(fs::exists(installer / name)) << name;
}

// The program itself on a real package, under a machine root of its own.
class StandInProgramTest : public msiexecmachine::Fixture {};

TEST_F(StandInProgramTest, InstallsARealPackage) {
  // Only the product code and the files are set. The upgrade code, name, maker and version 1.2.3
  // checked below are the package builder's own defaults.
  msifixture::Package package;
  package.ProductCode = "{12345678-ABCD-4321-9876-0123456789AB}";
  package.Files = {{"zevko.exe", "#!/bin/sh\necho zevko\n"}, {"data/readme.txt", "hello"}};
  fs::path msi = dir_ / "zevko.msi";
  ASSERT_TRUE(authority_->Build(package, msi).has_value());

  ASSERT_EQ(run({"/i", msi.native()}), kExitSuccess) << output_;
  fs::path installed = dir_ / "root/opt/Ostrevale/Zevko";
  std::ifstream readme(installed / "data/readme.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(readme), {}), "hello");
  // Read in this process while another wrote them, so this also checks that the program and the
  // test agree on the machine root.
  auto products = platform::InstalledProducts().value();
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products[0].productCode, package.ProductCode);
  EXPECT_EQ(products[0].upgradeCode, package.UpgradeCode);
  EXPECT_EQ(products[0].productName, "Zevko");
  EXPECT_EQ(products[0].manufacturer, "Ostrevale");
  EXPECT_EQ(products[0].version, "1.2.3");
  EXPECT_EQ(products[0].installLocation, installed.native());

  {
    // The braces end the hold; without them the removal that follows would be answered as busy
    // too.
    auto held = platform::TryHoldInstallerBusy();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(run({"/x", package.ProductCode}), kExitAnotherInstallRuns) << "read back from the exit status";
  }
  ASSERT_EQ(run({"/x", package.ProductCode, "/norestart", "REBOOT=ReallySuppress"}), kExitSuccess) << output_;
  EXPECT_FALSE(fs::exists(installed));
  EXPECT_EQ(run({"/x", package.ProductCode}), kExitUnknownProduct);
  // No file of this name is created, so this is an installation whose package cannot be opened.
  EXPECT_EQ(run({"/i", (dir_ / "not-a-package.msi").native()}), kExitInstallFailure);
}

// Started as root by a start that kept its caller's environment (sudo -E),
// neither the program nor what it runs (msiextract and its libraries)
// loads the modules and configuration that environment names; the
// machine root, which it checks, still counts.
TEST_F(StandInProgramTest, ACallersEnvironmentLoadsNothingIntoTheInstallation) {
  platform::testing::LoadRecorder recorder(dir_ / "theirs", QV_LOAD_RECORDER_PATH);
  msifixture::Package package;
  package.ProductCode = "{12345678-ABCD-4321-9876-0123456789AB}";
  package.Files = {{"zevko.exe", "#!/bin/sh\necho zevko\n"}, {"data/r\xc3\xa9sum\xc3\xa9.txt", "hello"}};
  fs::path msi = dir_ / "zevko.msi";
  ASSERT_TRUE(authority_->Build(package, msi).has_value());

  ASSERT_EQ(run({"/i", msi.native()}, "", recorder.Environment()), kExitSuccess) << output_;
  // Shows that the installation really took place, so the empty list below does not come from a
  // run that did nothing.
  EXPECT_TRUE(fs::exists(dir_ / "root/opt/Ostrevale/Zevko/zevko.exe"));
  EXPECT_EQ(recorder.Loads(), std::vector<std::string>{});
  ASSERT_EQ(run({"/x", package.ProductCode}, "", recorder.Environment()), kExitSuccess) << output_;
  EXPECT_EQ(recorder.Loads(), std::vector<std::string>{});
}

TEST_F(StandInProgramTest, APackagedServiceRunsFromInstallUntilRemoval) {
  // The service tells its account and arguments, then runs until stopped.
  msifixture::Package package;
  package.ProductCode = "{12345678-ABCD-4321-9876-0123456789AC}";
  // The service runs as nobody and writes here, so the folder is opened to every account, and the
  // test's directory above it is made passable.
  fs::path out = dir_ / "out";
  fs::create_directories(out);
  ::chmod(out.c_str(), 0777);
  ::chmod(dir_.path().c_str(), 0755);
  package.Files = {{"zevko-daemon.exe",
                    "#!/bin/sh\nid -un > \"$2.tmp\"; echo \"$1\" >> \"$2.tmp\"\n"
                    "grep ^SigIgn: /proc/self/status >> \"$2.tmp\"; mv \"$2.tmp\" \"$2\"\n"
                    "while :; do sleep 0.1; done\n",
                    msifixture::ServiceSpec{"OstrevaleZevko", ".\\nobody",
                                            "\"--script x y\" " + (out / "started").native()}},
                   {"Zevko.exe", "#!/bin/sh\n"}};
  fs::path msi = dir_ / "zevko.msi";
  ASSERT_TRUE(authority_->Build(package, msi).has_value());

  ASSERT_EQ(run({"/i", msi.native()}), kExitSuccess) << output_;
  auto record = platform::ReadServiceRecord("OstrevaleZevko");
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_EQ(record->state, kServiceStateRunning);
  EXPECT_EQ(record->start_name, ".\\nobody");
  EXPECT_EQ(record->binary_path, (dir_ / "root/opt/Ostrevale/Zevko/zevko-daemon.exe").native());
  pid_t pid = static_cast<pid_t>(record->process_id);
  ASSERT_GT(pid, 0);
  // The service writes under a temporary name and renames at the end, so once this file exists all
  // three lines are in it. The wait is at most 500 times 10 ms, about five seconds.
  for (int i = 0; i < 500 && !fs::exists(out / "started"); ++i) ::usleep(10000);
  std::ifstream started(out / "started");
  // No signal ignored: the stand-in's own ignored SIGPIPE is not the
  // service's.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(started), {}),
            "nobody\n--script x y\nSigIgn:\t0000000000000000\n");
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the service outlived msiexec";

  ASSERT_EQ(run({"/x", package.ProductCode}), kExitSuccess) << output_;
  EXPECT_FALSE(platform::ReadServiceRecord("OstrevaleZevko")) << "unregistered";
  // Not our child: gone means no /proc entry or a zombie of someone else's.
  bool gone = false;
  // Stopping may take a moment after msiexec has returned, so the process gets about five seconds
  // to disappear.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !testsupport::Running(pid);
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone) << "removing the package took the service down";
  EXPECT_FALSE(fs::exists(dir_ / "root/opt/Ostrevale/Zevko"));
}

// Unelevated, the program asks the elevation prompt; the prompt's answers
// become Windows Installer's. Run as an unprivileged user with a stand-in
// prompt, so that no real prompt is raised.
TEST(StandInElevationTest, PromptAnswers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  constexpr uid_t kNobody = 65534;
  char pattern[] = "/tmp/qv-prompt-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  fs::path folder(pattern);
  // mkdtemp makes the folder for its owner alone; without this the unprivileged run could not
  // reach the prompt script in it.
  fs::permissions(folder, fs::perms(0755));
  struct Case {
    const char* name;
    std::string prompt;  // the script's body, empty for no prompt program at all
    int code;
  } cases[] = {
      {"dismissed", "exit 126", kExitUserCanceled},
      {"not authorized", "exit 127", kExitInstallFailure},
      {"elevated run failed", "exit 67", kExitInstallFailure},
      {"elevated run found the installer busy", "exit 82", kExitAnotherInstallRuns},
      {"no prompt program", "", kExitInstallFailure},
  };
  for (const auto& c : cases) {
    fs::path prompt = folder / "pkexec";
    // Takes away the script of the case before; the last case writes none and so has no prompt
    // program at all.
    fs::remove(prompt);
    if (!c.prompt.empty()) {
      // The script has to be closed before it is run, or the kernel may refuse it as busy; the
      // unnamed stream closes it here.
      std::ofstream(prompt) << "#!/bin/sh\n" << c.prompt << "\n";
      fs::permissions(prompt, fs::perms(0755));
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child's environment holds this one variable and nothing from the test's own.
      std::string variable = "QUORVANTIDE_PKEXEC=" + prompt.native();
      char* env[] = {variable.data(), nullptr};
      const char* argv[] = {QV_MSIEXEC_PATH, "/i", "/nonexistent.msi", nullptr};
      // The group goes first, because after giving up root's user id the process may no longer
      // change it. Statuses 120 and 121 mark a child that could not be set up or started, and the
      // check below tells them apart from the program's answers.
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(120);
      ::execve(QV_MSIEXEC_PATH, const_cast<char**>(argv), env);
      ::_exit(121);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    ASSERT_LT(WEXITSTATUS(status), 120) << c.name << ": could not run the program as another user";
    // A process status has only eight bits, so Windows Installer's codes arrive shortened and are
    // mapped back: 1603 is 6 times 256 plus 67, and 1618 is 6 times 256 plus 82, the two statuses
    // the scripts above exit with.
    EXPECT_EQ(platform::WindowsExitCodeFromStatus(WEXITSTATUS(status)), c.code) << c.name;
  }
  fs::remove_all(folder);
}

// A prompt the caller's environment names is asked only by the test
// machine's build; the installed build asks pkexec whatever it names (and
// with no pkexec on the machine its elevation fails).
TEST(StandInElevationTest, OnlyTheTestMachinesBuildAsksTheNamedPrompt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  platform::testing::TempDir dir;
  // The prompt script runs as the unprivileged account and has to create its mark in this folder.
  fs::permissions(dir.path(), fs::perms(0777));
  const fs::path asked = dir.path() / "asked";
  const fs::path prompt = dir.path() / "pkexec";
  // The mark file proves the script was run, and status 126 makes its answer a dismissed prompt,
  // which the program has to turn into a cancelled installation.
  std::ofstream(prompt) << "#!/bin/sh\ntouch '" << asked.native() << "'\nexit 126\n";
  fs::permissions(prompt, fs::perms(0755));
  const struct {
    const char* build;
    const char* program;
    bool asked;
  } cases[] = {
      {"test machine", QV_MSIEXEC_PATH, true},
      {"installed", QV_MSIEXEC_PRODUCTION_PATH, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build);
    // Removed before each case, so that the mark of the test machine's build cannot be taken for
    // one of the installed build.
    fs::remove(asked);
    // setpriv changes to the unprivileged account and runs the program in its place, so the status
    // is the program's own. Both builds get the same arguments and the same single variable.
    auto run = platform::RunProcess(
        context::Context::Background(), "/usr/bin/setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", c.program, "/i", "/nonexistent.msi"},
        {.env = std::vector<std::string>{"QUORVANTIDE_PKEXEC=" + prompt.native()}, .windowsExitCodes = true});
    ASSERT_TRUE(run) << run.error().Message();
    EXPECT_EQ(fs::exists(asked), c.asked) << run->output;
    if (c.asked) {
      EXPECT_EQ(run->exitCode, kExitUserCanceled) << run->output;
    } else {
      // What a real pkexec answers depends on the machine, so only the named prompt's answer is
      // ruled out here; the exact code is checked where no pkexec exists.
      EXPECT_NE(run->exitCode, kExitUserCanceled) << run->output;
      if (!fs::exists("/usr/bin/pkexec")) {
        EXPECT_EQ(run->exitCode, kExitInstallFailure) << run->output;
      }
    }
  }
}

// What stands at the log's place already is written to only when it is a
// regular file of the installer's own: a FIFO would hang the run (here one
// with a reader, so that a run that writes to it still returns), another
// account's file would get root's lines. The run itself goes on.
TEST_F(StandInTest, TheVerboseLogIsANewFileOrARegularFileOfTheInstallersOwn) {
  // The exact line expected, compared whole, so a change to the message has to be made here too.
  auto refusal = [](const fs::path& log) {
    return "msiexec: the log " + log.string() + " is not a regular file of the installer's own; nothing is written to it";
  };
  auto fifo = dir_ / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opened without blocking, so that neither this open nor the read below waits for a writer.
  platform::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  ASSERT_EQ(msiexecstandin::Run({"/i", "v1.msi", "/L*v", fifo.string()}, fake()), kExitSuccess);
  char byte = 0;
  // Zero means no writer is there and a negative result that nothing has been written; either
  // shows that the run's lines did not go into the FIFO.
  EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "the FIFO got the run's lines";
  EXPECT_NE(std::find(reports_.begin(), reports_.end(), refusal(fifo)), reports_.end());
  EXPECT_TRUE(platform::FindInstalledProduct(kProductV1).value().has_value());

  // Giving a file to another account takes root. Returning instead of skipping lets the FIFO half
  // count as a passed test on any account.
  if (::geteuid() != 0) return;
  auto theirs = dir_ / "theirs.log";
  std::ofstream(theirs) << "their own\n";
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  reports_.clear();
  // Removes what the first half installed. Root could write to the file whatever its mode, so only
  // the check of its owner keeps the lines out, and the removal still has to succeed.
  ASSERT_EQ(msiexecstandin::Run({"/x", kProductV1, "/L*v", theirs.string()}, fake()), kExitSuccess);
  EXPECT_EQ(dir_.Read("theirs.log"), "their own\n");
  EXPECT_NE(std::find(reports_.begin(), reports_.end(), refusal(theirs)), reports_.end());
}

}  // namespace
}  // namespace msiexecstandin
