/*
 * Exercises the purge guard, first overlaps on plain path text, then CheckPurgeAllowed on real
 * folders with links, bind mounts and an overlay. The folder tests build a Tree, ask about a purge
 * path and a location, and compare the full message, so a refusal for another reason fails them.
 * The mount tests need root and mount inside a child process with its own mount namespace; the
 * child hands back a code and a text, and the parent asserts on them or skips.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "appuninstall/saferemove.h"
#include "appuninstall/saferemove_internal.h"
#include "appuninstall/testing/trees.h"

namespace fs = std::filesystem;
using appuninstall::testing::Tree;

namespace {

// The text that %w puts in front of each refusal, with its separator. What follows it tells an
// overlap from a malformed or unresolvable path.
constexpr std::string_view kRefused = "escalate: purge refused: a data folder overlaps a protected location: ";

TEST(Overlaps, ByNameIgnoringLetterCaseAndOnlyAtWholeElements) {
  // The names are meant not to exist, so the answer comes from their text. "Data/../Other" cleans
  // to "Other" and so leaves "Data", and "DataBackup" only shares letters with "Data". The bytes
  // \xff and \xfe are not valid UTF-8; they must stay distinct under case folding, or two
  // different folders would count as one.
  struct Case {
    const char* a;
    const char* b;
    bool overlap;
  } cases[] = {
      {"/qv-none/Data", "/qv-none/Data", true},
      {"/qv-none/Data", "/qv-none/DATA", true},
      {"/qv-none/Data/backups", "/qv-none/Data", true},
      {"/qv-none/Data", "/qv-none/Data/backups", true},
      {"/qv-none/Data", "/qv-none/DataBackup", false},
      {"/qv-none/DataBackup", "/qv-none/Data", false},
      {"/qv-none/Data", "/", true},
      {"/qv-none/Data/", "/qv-none/./Data", true},
      {"/qv-none/Data/../Other", "/qv-none/Data", false},
      {"/qv-none/ÄRGER/x", "/qv-none/ärger", true},
      {"/qv-none/\xff/x", "/qv-none/\xff", true},
      {"/qv-none/\xff", "/qv-none/\xfe", false},
      {"/qv-none/a", "/qv-none/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(appuninstall::internal::overlaps(c.a, c.b), c.overlap) << c.a << " and " << c.b;
  }
}

TEST(CheckPurgeAllowed, RefusesEveryPurgeThatOverlapsAProtectedLocation) {
  Tree tree;
  fs::create_directories(tree.Path("pd/Ostrevale/Saxel/backups"));
  fs::create_directories(tree.Path("pd/Ostrevale/SaxelBackup"));
  fs::create_directories(tree.Path("PD/ostrevale/saxel"));  // another folder, the same name in other letters
  // The link's target has to exist, or the location would be refused as one that cannot be
  // resolved and not as an overlap.
  fs::create_directory_symlink(tree.Path("pd/Ostrevale/Saxel/sub"), tree.Path("linkedin"));
  // Gives pd/new a second name. The purge path pdlink/new/x does not exist yet and its text is
  // unrelated to pd/new, but its existing part resolves through the link to pd/new, which puts it
  // inside the location.
  fs::create_directory_symlink(tree.Path("pd"), tree.Path("pdlink"));
  fs::create_directories(tree.Path("pd/new"));
  const std::string purge = tree.purge();
  const std::string overlap = std::string(kRefused) + purge + " overlaps a protected location";
  // The cases also fix the order of the checks. Locations are validated before purge paths are
  // looked at, so a missing location is refused even with nothing to purge, and a relative purge
  // path is refused even with no location to compare it with.
  struct Case {
    const char* name;
    std::vector<std::string> purge;
    std::vector<std::string> locations;
    std::string message;  // empty: allowed
  } cases[] = {
      {"an unrelated location", {purge}, {tree.Text("backups")}, ""},
      {"inside the purge folder", {purge}, {tree.Text("pd/Ostrevale/Saxel/backups")}, overlap},
      {"above the purge folder", {purge}, {tree.Text("pd/Ostrevale")}, overlap},
      {"the same name in other letters", {purge}, {tree.Text("PD/ostrevale/saxel")}, overlap},
      {"a sibling with a longer name", {purge}, {tree.Text("pd/Ostrevale/SaxelBackup")}, ""},
      {"the root", {purge}, {"/"}, overlap},
      {"a link into the purge folder", {purge}, {tree.Text("linkedin")}, overlap},
      {"one of several", {purge}, {tree.Text("backups"), tree.Text("pd/Ostrevale")}, overlap},
      {"a purge folder not made yet, through a linked ancestor",
       {tree.Text("pdlink/new/x")},
       {tree.Text("pd/new")},
       std::string(kRefused) + tree.Text("pdlink/new/x") + " overlaps a protected location"},
      {"a location that does not exist", {purge}, {tree.Text("missing")}, std::string(kRefused) + "a protected location cannot be resolved"},
      {"a location that does not exist, and no purge path", {}, {tree.Text("missing")},
       std::string(kRefused) + "a protected location cannot be resolved"},
      {"a relative location", {purge}, {"backups"}, std::string(kRefused) + "a protected location is not an absolute path"},
      {"an empty location", {purge}, {""}, std::string(kRefused) + "a protected location is not an absolute path"},
      {"a location holding NUL", {purge}, {tree.Text("backups") + std::string(1, '\0')},
       std::string(kRefused) + "a protected location is not an absolute path"},
      {"a relative purge path", {"pd/Ostrevale/Saxel"}, {tree.Text("backups")},
       std::string(kRefused) + "a purge path is not an absolute path"},
      {"a relative purge path and no location", {"pd/Ostrevale/Saxel"}, {},
       std::string(kRefused) + "a purge path is not an absolute path"},
      {"no location", {purge}, {}, ""},
  };
  for (const auto& c : cases) {
    auto allowed = appuninstall::CheckPurgeAllowed(c.purge, c.locations);
    if (c.message.empty()) {
      EXPECT_TRUE(allowed) << c.name << ": " << allowed.error().Message();
      continue;
    }
    ASSERT_FALSE(allowed) << c.name;
    EXPECT_EQ(allowed.error().Message(), c.message) << c.name;
    EXPECT_TRUE(errors::Is(allowed.error(), appuninstall::ErrPurgeProtected)) << c.name;
    // The refusal matches the escalate error as well as this package's own, so a caller may test
    // for either.
    EXPECT_TRUE(errors::Is(allowed.error(), escalate::ErrAppPurgeProtected)) << c.name;
  }
  EXPECT_TRUE(tree.VictimsIntact());
}

// Here ".." is taken by the kernel from the folder a link led to, so a
// location written with ".." after a link can name a folder inside the
// purge that its text, cleaned, places elsewhere. Whatever the check
// allows, the purge that follows leaves every protected location standing.
TEST(CheckPurgeAllowed, ReadsAProtectedLocationWithDotDotAfterALinkAsTheKernelDoes) {
  struct Link {
    const char* at;
    const char* target;  // relative targets are read from the link's folder
  };
  // In the first case the kernel follows srv/link to Saxel/deep, ".." leads to Saxel and x to
  // Saxel/x, inside the purge; cleaned as text it would be srv/x, outside it. With inner/../../x
  // the first ".." only returns to deep and the second reaches Saxel. In the last case ".." ends
  // at victim, which is unrelated to the purge, so it is allowed.
  struct Case {
    const char* name;
    std::vector<Link> links;
    const char* location;  // below the tree, as the app writes it
    bool overlap;
  } cases[] = {
      {"a link into a subfolder, \"..\" back to a sibling inside",
       {{"srv/link", "/pd/Ostrevale/Saxel/deep"}}, "srv/link/../x", true},
      {"the same with a relative link", {{"srv/link", "../pd/Ostrevale/Saxel/deep"}}, "srv/link/../x", true},
      {"the link one level higher, \"..\" to the folder above the purge", {{"srv/link", "/pd/Ostrevale/Saxel"}},
       "srv/link/..", true},
      {"the link one level higher, back down into the purge", {{"srv/link", "/pd/Ostrevale/Saxel"}},
       "srv/link/../Saxel/x", true},
      {"the link one level higher in the text", {{"srv/up", "/pd/Ostrevale/Saxel/deep"}},
       "srv/up/inner/../../x", true},
      {"a link to a link", {{"srv/hop", "/pd/Ostrevale/Saxel/deep"}, {"srv/link", "hop"}}, "srv/link/../x", true},
      {"\"..\" after a link that leads out of the purge", {{"srv/link", "/victim/inner"}}, "srv/link/..", false},
  };
  for (const auto& c : cases) {
    // Each case gets its own tree, because the links differ and an allowed case may go on to
    // delete the purge folder.
    Tree tree;
    fs::create_directories(tree.Path("pd/Ostrevale/Saxel/deep/inner"));
    fs::create_directories(tree.Path("pd/Ostrevale/Saxel/x"));
    tree.Write("pd/Ostrevale/Saxel/x/keep.txt", "keep");
    fs::create_directories(tree.Path("srv"));
    for (const Link& link : c.links) {
      // A target with a leading '/' is meant from the top of the tree, so the slash is dropped and
      // the tree's path put in front. Other targets go into the link unchanged and are resolved
      // from the link's folder.
      const std::string target = link.target[0] == '/' ? tree.Text(link.target + 1) : std::string(link.target);
      fs::create_directory_symlink(target, tree.Path(link.at));
    }
    const std::string location = tree.Text(c.location);
    auto allowed = appuninstall::CheckPurgeAllowed({tree.purge()}, {location});
    if (c.overlap) {
      ASSERT_FALSE(allowed) << c.name;
      EXPECT_EQ(allowed.error().Message(), std::string(kRefused) + tree.purge() + " overlaps a protected location")
          << c.name;
      EXPECT_TRUE(errors::Is(allowed.error(), appuninstall::ErrPurgeProtected)) << c.name;
    } else {
      EXPECT_TRUE(allowed) << c.name << ": " << allowed.error().Message();
    }
    // Carries out the purge the check has just allowed, so the victims are tested against a real
    // removal and not only against the answer.
    if (::geteuid() == 0 && allowed) {
      auto removed = appuninstall::SafeRemove(tree.purge());
      ASSERT_TRUE(removed) << c.name << ": " << removed.error().Message();
    }
    EXPECT_TRUE(tree.VictimsIntact()) << c.name;
    if (c.overlap) {
      // A refused purge must leave the folder's contents alone, and this file lies in the place
      // most of the overlapping locations lead to.
      EXPECT_EQ(tree.Read("pd/Ostrevale/Saxel/x/keep.txt"), "keep") << c.name;
    }
  }
}

// One folder under two names (a bind mount): told apart by neither name,
// found by its identity.
TEST(CheckPurgeAllowed, RefusesAProtectedLocationThatIsThePurgeFolderUnderAnotherName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  Tree tree;
  fs::create_directories(tree.Path("alias"));
  const std::string location = tree.Text("alias/sub");
  // The control: before the mount, alias is an ordinary folder and is allowed, so the later
  // refusal can only come from the mount.
  ASSERT_TRUE(appuninstall::CheckPurgeAllowed({tree.purge()}, {tree.Text("alias")}));
  auto child = testsupport::AnswerInChild([&](std::string& text) {
    if (!appuninstall::testing::PrivateMountNamespace()) return appuninstall::testing::kNoMountNamespace;
    // Puts the purge folder at alias, which makes alias/sub the purge folder's own sub. Going up
    // from alias/sub, sameAncestor meets alias, whose device and inode are now those of the purge
    // folder.
    if (::mount(tree.purge().c_str(), tree.Text("alias").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return appuninstall::testing::kNoMountNamespace;
    }
    auto allowed = appuninstall::CheckPurgeAllowed({tree.purge()}, {location});
    text = allowed ? "allowed" : allowed.error().Message();
    return 0;
  });
  // A machine that permits no private namespace or mount skips the test, since nothing about the
  // guard was learned there.
  if (child.code == appuninstall::testing::kNoMountNamespace) GTEST_SKIP() << "no mount namespace of our own here";
  ASSERT_EQ(child.code, 0);
  EXPECT_EQ(child.text, std::string(kRefused) + tree.purge() + " overlaps a protected location");
}

// A protected location that is a folder inside the purge folder mounted
// elsewhere: neither name is within the other, and no folder on the way up
// from either is the other; on disk it lies inside the purge folder.
TEST(CheckPurgeAllowed, RefusesAProtectedLocationThatIsAFolderInsideThePurgeFolderMountedElsewhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  Tree tree;
  fs::create_directories(tree.Path("alias"));
  fs::create_directories(fs::path(tree.purge()) / "kept");
  fs::create_directories(tree.Path("pd/Ostrevale/SaxelBackup"));
  ASSERT_TRUE(appuninstall::CheckPurgeAllowed({tree.purge()}, {tree.Text("alias")}));
  auto child = testsupport::AnswerInChild([&](std::string& text) {
    if (!appuninstall::testing::PrivateMountNamespace()) return appuninstall::testing::kNoMountNamespace;
    // Only the subfolder is mounted, so alias has the identity of kept and not of the purge
    // folder, and going up from alias does not meet the purge folder. The match comes from onDisk,
    // where the mount's root places alias at Saxel/kept on the same device.
    if (::mount((tree.purge() + "/kept").c_str(), tree.Text("alias").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return appuninstall::testing::kNoMountNamespace;
    }
    auto allowed = appuninstall::CheckPurgeAllowed({tree.purge()}, {tree.Text("alias")});
    // The counterpart on the same device: on disk alias lies in Saxel/kept, which shares only
    // leading letters with SaxelBackup, so this purge must be allowed.
    auto other = appuninstall::CheckPurgeAllowed({tree.Text("pd/Ostrevale/SaxelBackup")}, {tree.Text("alias")});
    text = (allowed ? std::string("allowed") : allowed.error().Message()) + "|" +
           (other ? std::string("allowed") : other.error().Message());
    return 0;
  });
  if (child.code == appuninstall::testing::kNoMountNamespace) GTEST_SKIP() << "no mount namespace of our own here";
  ASSERT_EQ(child.code, 0);
  EXPECT_EQ(child.text, std::string(kRefused) + tree.purge() + " overlaps a protected location|allowed");
}

// A protected location on an overlay whose upper folder lies inside the
// purge folder: the overlay has a device of its own, and its files on disk
// are the purge folder's.
TEST(CheckPurgeAllowed, RefusesAProtectedLocationOnAnOverlayMadeOfFoldersInsideThePurgeFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  Tree tree;
  // The folder kept exists in the lower layer and in the purge folder's upper layer, so alias/kept
  // can be resolved under both overlays mounted below.
  for (const char* folder : {"lower/kept", "alias"}) fs::create_directories(tree.Path(folder));
  for (const char* folder : {"upper/kept", "work"}) fs::create_directories(fs::path(tree.purge()) / folder);
  fs::create_directories(tree.Path("elsewhere/upper"));
  fs::create_directories(tree.Path("elsewhere/work"));
  auto child = testsupport::AnswerInChild([&](std::string& text) {
    if (!appuninstall::testing::PrivateMountNamespace()) return appuninstall::testing::kNoMountNamespace;
    auto mountOverlay = [&](const std::string& upper, const std::string& work) {
      const std::string options = "lowerdir=" + tree.Text("lower") + ",upperdir=" + upper + ",workdir=" + work;
      return ::mount("overlay", tree.Text("alias").c_str(), "overlay", 0, options.c_str()) == 0;
    };
    auto told = [](const errors::Result<void>& allowed) {
      return allowed ? std::string("allowed") : allowed.error().Message();
    };
    if (!mountOverlay(tree.purge() + "/upper", tree.purge() + "/work")) return appuninstall::testing::kNoMountNamespace;
    // The location alias/kept is also looked up in each layer. The upper one gives upper/kept
    // inside the purge folder, so the first purge is refused. The second purge covers only sub,
    // which holds none of the layers, and is allowed: sharing a parent folder with a layer is not
    // an overlap.
    text = told(appuninstall::CheckPurgeAllowed({tree.purge()}, {tree.Text("alias/kept")})) + "|" +
           told(appuninstall::CheckPurgeAllowed({tree.purge() + "/sub"}, {tree.Text("alias/kept")}));
    // The first overlay is taken down before the next goes up, so that alias shows only layers
    // outside the purge folder. The same location must then be allowed, which shows that being on
    // an overlay is no reason to refuse.
    if (::umount(tree.Text("alias").c_str()) != 0 ||
        !mountOverlay(tree.Text("elsewhere/upper"), tree.Text("elsewhere/work"))) {
      return appuninstall::testing::kNoMountNamespace;
    }
    text += "|" + told(appuninstall::CheckPurgeAllowed({tree.purge()}, {tree.Text("alias/kept")}));
    return 0;
  });
  if (child.code == appuninstall::testing::kNoMountNamespace) GTEST_SKIP() << "no overlay of our own here";
  ASSERT_EQ(child.code, 0);
  // The answers stand in the order asked: layers inside the purge folder, a purge beside those
  // layers, and layers elsewhere.
  EXPECT_EQ(child.text, std::string(kRefused) + tree.purge() + " overlaps a protected location|allowed|allowed");
}

}  // namespace
