// The test machine on a folder a machine used before: taken as it stands,
// or refused with a sentence that names what is wrong; never an exception.
#include "machine.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "appdescriptor/appdescriptor.h"
#include "context/context.h"
#include "platform/testing/tempdir.h"
#include "verbappstandin/fixture.h"

namespace installmachine {
namespace {

// Starts machines again and again on temporary folders and checks what a later start finds there.
// The TestMachine cases drive Machine::Start alone: each puts the root into some state, then
// expects either success or one exact refusal sentence. Apart from the version arithmetic, the
// TestMachineRun cases go through MachineRun, which adds published releases, and steer it by
// Answer's command lines or by PublishNext. Earlier machines live in inner blocks because a
// machine gives the process's folders and variables back when it is destroyed, so the first must
// be gone before the second starts.
TEST(TestMachine, ARootUsedBeforeIsTakenAsItStands) {
  platform::testing::TempDir root;
  platform::testing::TempDir stand_ins;
  // A set systemFolder asks for the linked kind of machine; msiexec matters only to the copied
  // kind.
  const Machine::StandIns linked{.systemFolder = stand_ins.path(), .msiexec = {}};
  {
    auto first = Machine::Start(root.path(), linked);
    ASSERT_TRUE(first) << first.error().Message();
  }
  // Written between the two starts, so a second start that cleared or rebuilt the root would lose
  // it.
  root.Write("roaming/left-by-the-first-run", "kept");
  auto second = Machine::Start(root.path(), linked);
  ASSERT_TRUE(second) << second.error().Message();
  // read_symlink gives the link's own target and throws when the path is no link, so a copied
  // folder would fail here too.
  EXPECT_EQ(std::filesystem::read_symlink(root / "machine/usr/lib/quorvantide/system"), stand_ins.path());
  EXPECT_EQ(root.Read("roaming/left-by-the-first-run"), "kept");
}

TEST(TestMachine, ALinkToAnotherBuildsStandInsIsPointedAtThisBuilds) {
  platform::testing::TempDir root;
  platform::testing::TempDir other_build;
  platform::testing::TempDir this_build;
  {
    auto first = Machine::Start(root.path(), {.systemFolder = other_build.path(), .msiexec = {}});
    ASSERT_TRUE(first) << first.error().Message();
  }
  auto second = Machine::Start(root.path(), {.systemFolder = this_build.path(), .msiexec = {}});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(std::filesystem::read_symlink(root / "machine/usr/lib/quorvantide/system"), this_build.path());
}

TEST(TestMachine, ACopiedStandInIsCopiedAgain) {
  platform::testing::TempDir root;
  platform::testing::TempDir build;
  build.Write("msiexec.exe", "first build");
  const Machine::StandIns copied{.systemFolder = {}, .msiexec = build / "msiexec.exe"};
  {
    auto first = Machine::Start(root.path(), copied);
    ASSERT_TRUE(first) << first.error().Message();
  }
  // The path stays the same and only the contents change: a start that kept the copy it found
  // would still give "first build" below.
  build.Write("msiexec.exe", "second build");
  auto second = Machine::Start(root.path(), copied);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(root.Read("machine/usr/lib/quorvantide/system/msiexec.exe"), "second build");
}

TEST(TestMachine, ASystemFolderNotMadeByAMachineIsRefused) {
  platform::testing::TempDir root;
  platform::testing::TempDir stand_ins;
  // A real directory where the link belongs. It is empty, so the refusal rests on what kind of
  // entry it is and not on what it holds.
  std::filesystem::create_directories(root / "machine/usr/lib/quorvantide/system");
  ::unsetenv("QUORVANTIDE_MACHINE_ROOT");
  auto started = Machine::Start(root.path(), {.systemFolder = stand_ins.path(), .msiexec = {}});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(),
            "test machine: cannot use " + root.path().string() + ": its system folder " + root.path().string() +
                "/machine/usr/lib/quorvantide/system is not a link to the build's stand-ins; give a new or empty "
                "folder");
  // The variable was unset before the start, so a null here means that the refused start left
  // nothing set.
  EXPECT_EQ(::getenv("QUORVANTIDE_MACHINE_ROOT"), nullptr) << "a refused machine changes nothing of the process";
}

TEST(TestMachine, ALinkWhereACopyBelongsIsRefused) {
  platform::testing::TempDir root;
  platform::testing::TempDir stand_ins;
  stand_ins.Write("msiexec.exe", "the build's own");
  {
    auto linked = Machine::Start(root.path(), {.systemFolder = stand_ins.path(), .msiexec = {}});
    ASSERT_TRUE(linked) << linked.error().Message();
  }
  auto copied = Machine::Start(root.path(), {.systemFolder = {}, .msiexec = stand_ins / "msiexec.exe"});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().Message(),
            "test machine: cannot use " + root.path().string() + ": its system folder " + root.path().string() +
                "/machine/usr/lib/quorvantide/system is a link, where this machine keeps a copy of the msiexec "
                "stand-in; give a new or empty folder");
  EXPECT_EQ(stand_ins.Read("msiexec.exe"), "the build's own");
}

TEST(TestMachine, ARootThatIsAFileIsRefused) {
  platform::testing::TempDir parent;
  parent.Write("root", "a file");
  // The msiexec path names the same existing file, so the failure comes from making folders below
  // a root that is no directory.
  auto started = Machine::Start(parent / "root", {.systemFolder = {}, .msiexec = parent / "root"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Message(),
            "test machine: cannot make " + (parent / "root").string() + "/machine/usr/lib/quorvantide: Not a directory");
}

// What the window's testbed and the page's test host do on a folder given
// twice: the second run starts on the first one's machine.
TEST(TestMachineRun, StartsAgainOnTheFolderOfAnEarlierRun) {
  platform::testing::TempDir folder;
  {
    auto first = MachineRun::Start(folder.path(), QV_SYSTEM_DIR, QV_ZEVKONODE_PATH);
    ASSERT_TRUE(first) << first.error().Message();
  }
  auto second = MachineRun::Start(folder.path(), QV_SYSTEM_DIR, QV_ZEVKONODE_PATH);
  ASSERT_TRUE(second) << second.error().Message();
  // A publish that succeeds shows that the second run has a working release server and channel,
  // not just the folders.
  EXPECT_EQ((*second)->Answer("publish 1.1.0 3"), "published 1.1.0");
}

// The apps' releases on the machine's server: each on its own signed
// channel, found by the program's checker with the machine's settings;
// the apps' packages apart from Zevko's of the same version.
TEST(TestMachineRun, PublishesTheAppsOnTheirOwnSignedChannels) {
  platform::testing::TempDir folder;
  auto run = MachineRun::Start(folder.path(), QV_SYSTEM_DIR, QV_ZEVKONODE_PATH);
  ASSERT_TRUE(run) << run.error().Message();
  MachineRun& machine = **run;
  // Gives the offered version or, on failure, the error's text, so a failed expectation prints the
  // reason. Each call builds a new checker but passes the same JSON path for the same app, and a
  // different one for each app. The app must be one that Lookup knows, as its result is
  // dereferenced at once.
  const auto latest = [&](const char* app) -> std::string {
    auto checker = gui::newAppCatalogChecker(machine.releases().settings(), *appdescriptor::Lookup(app), "production",
                                        (folder / (std::string(app) + "-check.json")).string());
    if (!checker) return checker.error().Message();
    auto found = checker->Check(context::Context::Background());
    return found ? found->Version : found.error().Message();
  };
  EXPECT_EQ(latest("saxel"), "1.0.0");
  EXPECT_EQ(latest("corvinel"), "1.0.0");

  // The rows run in order on one machine, so a row can lean on an earlier one: "hold-app saxel
  // 1.1.0" needs the first row's publish. "hold-package 1.1.0" is still refused after it, because
  // a package is found by app and version together. App names are case-sensitive. The two bad
  // fixtures are JSON that is cut off and JSON that is an array instead of an object.
  const struct {
    const char* command;
    std::string answer;
  } cases[] = {
      {"publish-app saxel 1.1.0 2", "published saxel 1.1.0"},
      {"hold-app saxel 1.1.0", "holding saxel 1.1.0"},
      {"hold-package 1.1.0", "error test machine: zevko 1.1.0 is not published"},
      {"hold-app corvinel 1.1.0", "error test machine: corvinel 1.1.0 is not published"},
      {"let-go", "packages let go"},
      {"publish-app zevko 1.2.0 4", "error test machine: \"zevko\" is not a desktop app of the machine"},
      {"publish-app Saxel 1.2.0 4", "error test machine: \"Saxel\" is not a desktop app of the machine"},
      {"publish-app saxel 1.2.0", "error usage: publish-app <app> <version> <generation>"},
      {"hold-app saxel", "error usage: hold-app <app> <version>"},
      {"app-running saxel", "error usage: app-running <app> <verb>"},
      {"app-running saxel start", "saxel start running 0"},
      {"app-fixture saxel {\"version\":", "error usage: app-fixture <app> <fixture JSON>"},
      {"app-fixture saxel []", "error usage: app-fixture <app> <fixture JSON>"},
  };
  for (const auto& c : cases) EXPECT_EQ(machine.Answer(c.command), c.answer) << c.command;
  // Read after the whole table: the first row moved Saxel to 1.1.0, and the refused commands, such
  // as the publish of 1.2.0 without a generation, changed neither channel.
  EXPECT_EQ(latest("saxel"), "1.1.0");
  EXPECT_EQ(latest("corvinel"), "1.0.0");

  // The installed app's fixture, as a flow sets it.
  const auto saxel = machine.machine().ProgramFiles() / "Ostrevale/Saxel";
  // Nothing is installed in this test, so the app's folder is made by hand for the fixture to go
  // into.
  std::filesystem::create_directories(saxel);
  EXPECT_EQ(machine.Answer(R"(app-fixture saxel {"version":"1.1.0","verbs":{"start":{"hang":true}}})"),
            "saxel fixture written");
  auto fixture = verbappstandin::ReadFixture(saxel);
  ASSERT_TRUE(fixture) << fixture.error().Message();
  EXPECT_EQ(fixture->version, "1.1.0");
  EXPECT_TRUE(fixture->verbs["start"].hang);
}

// The parts count as numbers, not digits, so 0.9.0 gives 0.10.0. Besides a wrong count of parts, a
// leading zero, a sign, a suffix and an empty part each give the empty string.
TEST(TestMachineRun, NextMinorVersion) {
  const struct {
    const char* version;
    const char* next;
  } cases[] = {
      {"1.0.0", "1.1.0"},   {"1.4.2", "1.5.0"}, {"0.9.0", "0.10.0"}, {"10.0.7", "10.1.0"},
      {"1.0", ""},          {"1.0.0.0", ""},    {"1.0.x", ""},       {"01.0.0", ""},
      {"1.0.0-beta.1", ""}, {"", ""},           {"-1.0.0", ""},      {"1..0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NextMinorVersion(c.version), c.next) << c.version;
}

// The console's run: a machine that keeps its releases in the folder offers
// on its next start what it offered last, each channel one generation on,
// signed with the same keys, and proves apps signed by an earlier start's
// authority.
TEST(TestMachineRun, KeptReleasesGoOnAboveTheirGenerations) {
  platform::testing::TempDir folder;
  // Only keep differs from the defaults, so what carries over to the second start is due to it.
  const Releases::Options keep{.keep = true, .editorProgram = {}, .saxelStorage = {}, .serviceAccount = {}};
  // Copied out of the block, since the first run's releases are destroyed at its end.
  std::string zevkoKey;
  std::string zevkoPackage;
  {
    auto first = MachineRun::Start(folder.path(), QV_SYSTEM_DIR, QV_ZEVKONODE_PATH, keep);
    ASSERT_TRUE(first) << first.error().Message();
    Releases& releases = (*first)->releases();
    zevkoKey = releases.key().public_key;
    const auto zevko = (*first)->machine().ZevkoFolder();
    auto next = releases.PublishNext("zevko", "", zevko);
    ASSERT_TRUE(next) << next.error().Message();
    // The empty version picks the next minor one, 1.0.0 to 1.1.0. Generation 3 follows the 2 at
    // which Zevko's channel stands after a first start; the apps' channels stand at 1, so Saxel's
    // next is 2.
    EXPECT_EQ(*next, (Offer{"1.1.0", 3}));
    auto saxel = releases.PublishNext("saxel", "2.0.0", zevko);
    ASSERT_TRUE(saxel) << saxel.error().Message();
    EXPECT_EQ(*saxel, (Offer{"2.0.0", 2}));
    EXPECT_FALSE(releases.PublishNext("kite", "", zevko));
    EXPECT_FALSE(releases.PublishNext("corvinel", "2.x", zevko));
    // The refused "2.x" used up no generation: Corvinel still stands at 1.
    EXPECT_EQ(releases.offers().at("corvinel"), (Offer{"1.0.0", 1}));
    zevkoPackage = folder.Read("releases/packages/zevko-1.1.0.msi");
    // Two empty reads would compare equal after the second start and prove nothing.
    ASSERT_FALSE(zevkoPackage.empty());
  }
  auto second = MachineRun::Start(folder.path(), QV_SYSTEM_DIR, QV_ZEVKONODE_PATH, keep);
  ASSERT_TRUE(second) << second.error().Message();
  const Releases& releases = (*second)->releases();
  // The restart publishes each version again one generation higher: Zevko goes from 3 to 4, Saxel
  // from 2 to 3, and Corvinel from 1 to 2 although nobody had published it anew.
  const std::map<std::string, Offer> offered = {
      {"zevko", {"1.1.0", 4}}, {"saxel", {"2.0.0", 3}}, {"corvinel", {"1.0.0", 2}}};
  EXPECT_EQ(releases.offers(), offered);
  EXPECT_EQ(releases.key().public_key, zevkoKey);
  // A version keeps its bytes: the program remembers each release's digest.
  EXPECT_EQ(folder.Read("releases/packages/zevko-1.1.0.msi"), zevkoPackage);
  // Asks through the program's own checker, so the kept version is shown to be served and
  // accepted, not merely listed in offers().
  auto checker = gui::newAppCatalogChecker(releases.settings(), *appdescriptor::Lookup("saxel"), "production",
                                      (folder / "saxel-check.json").string());
  ASSERT_TRUE(checker) << checker.error().Message();
  auto found = checker->Check(context::Context::Background());
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->Version, "2.0.0");
  // Both starts' authorities: what the first installed stays proven.
  const std::string trust = folder.Read("releases/authorities.pem");
  std::size_t certificates = 0;
  // Each PEM block holds this text once, as its closing line says END instead. Searching on from
  // at + 1 keeps the same match from being found again.
  for (auto at = trust.find("BEGIN CERTIFICATE"); at != std::string::npos; at = trust.find("BEGIN CERTIFICATE", at + 1)) {
    ++certificates;
  }
  EXPECT_EQ(certificates, 2u);
  EXPECT_EQ((*second)->appTrust().caFile, folder / "releases/authorities.pem");
  // Certificates, readable by a program of the machine that a desktop user
  // runs (it proves the packages against them before it elevates); the
  // channels' keys stay root's.
  struct stat st {};
  ASSERT_EQ(::stat((folder / "releases/authorities.pem").c_str(), &st), 0);
  // st_mode also carries the file type: a regular file reads as 0100644, and the mask leaves 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((folder / "releases/keys.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace installmachine
