/*
 * Runs the form check, the resolution check and the deletion on real folder trees and compares
 * refusals by their exact message and by the sentinel they carry. The typical test builds a Tree,
 * changes one thing in it (a link, an owner, a flag, a mount), calls SafeRemove or CheckRemovable
 * on its purge folder and then looks at what is left, inside the tree and among the victims beside
 * it. Two tests step in between the stages of the parent check through a hook, and the mount tests
 * work in a child process that answers with a text and an exit code.
 */
#include "appuninstall/saferemove.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "appuninstall/saferemove_internal.h"
#include "appuninstall/testing/parent_seam.h"
#include "appuninstall/testing/trees.h"
#include "platform/fd.h"

namespace fs = std::filesystem;
using appuninstall::testing::Tree;

namespace {

// The text of ErrUnsafePath with the separator after it; the refused path and the reason follow,
// so a test can spell out the whole message.
constexpr std::string_view kUnsafe = "appuninstall: removal path failed its resolved-path check: ";

// Holds the tests that get as far as the owner check or need root to prepare their tree. The form
// and resolution checks ask for no owner, so their tests stand outside this fixture and run for
// any user.
class SafeRemoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the parent of a removed folder must be root's; needs root";
  }
  // The hooks capture the test's local Tree by reference. One left set would run in the next test
  // on a destroyed object, and TearDown clears it even when an ASSERT ended the test early.
  void TearDown() override { appuninstall::testing::SetParentHook(nullptr); }
};

TEST(CheckRemovalPath, RefusesEveryPathThatIsNotAbsoluteAndClean) {
  // The NUL case passes its length, 19 for "/var/lib/Ostrevale/" plus 2 for "Sa", 1 for the NUL
  // and 3 for "xel", which is 25. Without it the string would end at "Sa" and be a clean path.
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"", R"(appuninstall: removal path is not absolute and clean: "")"},
      {"relative/Saxel", R"(appuninstall: removal path is not absolute and clean: "relative/Saxel")"},
      {"/var/lib/Ostrevale/Saxel/", R"(appuninstall: removal path is not absolute and clean: "/var/lib/Ostrevale/Saxel/")"},
      {"/var/lib//Ostrevale/Saxel", R"(appuninstall: removal path is not absolute and clean: "/var/lib//Ostrevale/Saxel")"},
      {"/var/lib/./Ostrevale/Saxel", R"(appuninstall: removal path is not absolute and clean: "/var/lib/./Ostrevale/Saxel")"},
      {"/var/lib/Ostrevale/../Saxel", R"(appuninstall: removal path is not absolute and clean: "/var/lib/Ostrevale/../Saxel")"},
      {"//server/share/Saxel", R"(appuninstall: removal path is not absolute and clean: "//server/share/Saxel")"},
      {std::string("/var/lib/Ostrevale/Sa\0xel", 25),
       R"(appuninstall: removal path is not absolute and clean: "/var/lib/Ostrevale/Sa\x00xel")"},
      {"/", R"(appuninstall: removal path is not absolute and clean: "/" is a volume root)"},
  };
  for (const auto& c : cases) {
    // All three share one signature and must give the same answer, as the form is judged before
    // anything is resolved. That is why the error is errPath and not ErrUnsafePath.
    for (auto check : {appuninstall::checkRemovalPath, appuninstall::SafeRemove, appuninstall::CheckRemovable}) {
      auto result = check(c.path);
      ASSERT_FALSE(result) << c.path;
      EXPECT_EQ(result.error().Message(), c.message);
      EXPECT_TRUE(errors::Is(result.error(), appuninstall::errPath));
      EXPECT_FALSE(errors::Is(result.error(), appuninstall::ErrUnsafePath));
    }
  }
  EXPECT_TRUE(appuninstall::checkRemovalPath("/var/lib/Ostrevale/Saxel"));
}

TEST(CheckResolved, TellsAPathThatResolvesToItselfFromOneThatIsNotLocal) {
  Tree tree;
  auto resolved = appuninstall::checkResolved(tree.purge());
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_TRUE(*resolved);
  // A plain file passes as the last element; only the elements before it have to be folders.
  resolved = appuninstall::checkResolved(tree.Text("pd/Ostrevale/Saxel/data.bin"));
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_TRUE(*resolved);
  // Called directly, without the form check in front, checkResolved answers both on its first
  // line: one path begins with two separators, the other with none. Through SafeRemove the same
  // paths fail with errPath instead.
  for (const char* path : {"//server/share/Saxel", "relative/Saxel"}) {
    resolved = appuninstall::checkResolved(path);
    ASSERT_FALSE(resolved) << path;
    EXPECT_EQ(resolved.error().Message(), std::string(kUnsafe) + path + " is not on a local drive");
    EXPECT_TRUE(errors::Is(resolved.error(), appuninstall::ErrUnsafePath));
  }
}

TEST_F(SafeRemoveTest, RemovesTheTreeAndAPathThatDoesNotExistIsSuccess) {
  Tree tree;
  // The check comes first and must leave the tree as it was, which the next line confirms before
  // the real removal.
  ASSERT_TRUE(appuninstall::CheckRemovable(tree.purge()));
  EXPECT_TRUE(tree.Exists("pd/Ostrevale/Saxel/sub/deeper.txt"));
  auto removed = appuninstall::SafeRemove(tree.purge());
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_FALSE(tree.Exists("pd/Ostrevale/Saxel"));
  EXPECT_TRUE(tree.Exists("pd/Ostrevale"));

  // Gone, or never there, even with its folders missing: nothing is made.
  for (const std::string& path : {tree.purge(), tree.Text("pd/Ostrevale/Other/Saxel"), tree.Text("none/at/all")}) {
    EXPECT_TRUE(appuninstall::SafeRemove(path)) << path;
    EXPECT_TRUE(appuninstall::CheckRemovable(path)) << path;
    auto resolved = appuninstall::checkResolved(path);
    // Two answers in one: the Result holds no error, and the bool inside it says that the path
    // does not exist.
    ASSERT_TRUE(resolved) << path;
    EXPECT_FALSE(*resolved) << path;
  }
  EXPECT_FALSE(tree.Exists("pd/Ostrevale/Other"));
  EXPECT_FALSE(tree.Exists("none"));
  EXPECT_TRUE(tree.VictimsIntact());
}

// A link in place of any folder of the path, the last one included: the
// real folder behind it is untouched.
TEST_F(SafeRemoveTest, RefusesALinkAtAnyLevelOfThePath) {
  for (const char* level : {"pd", "pd/Ostrevale", "pd/Ostrevale/Saxel"}) {
    Tree tree;
    // The real folder moves aside and the link leads to it, so the path still reaches the tree.
    // The refusal therefore comes from the link and not from a missing folder.
    fs::rename(tree.Path(level), tree.Path("moved"));
    fs::create_directory_symlink(tree.Path("moved"), tree.Path(level));
    // The message names the element that is the link, not the whole path. For a tree at "/t" with
    // "pd" linked, the walk holds "/" and "/t", two folders, and the first two elements give
    // "/t/pd".
    const std::string expected = std::string(kUnsafe) + tree.Text(level) + " is a reparse point";
    for (auto check : {appuninstall::SafeRemove, appuninstall::CheckRemovable}) {
      auto result = check(tree.purge());
      ASSERT_FALSE(result) << level;
      EXPECT_EQ(result.error().Message(), expected);
      EXPECT_TRUE(errors::Is(result.error(), appuninstall::ErrUnsafePath));
    }
    // fs::exists follows the link, so this looks at the real tree in its new place.
    EXPECT_TRUE(fs::exists(tree.Path("pd/Ostrevale/Saxel/sub/deeper.txt"))) << level;
  }
  // The last element linked to a folder outside.
  Tree tree;
  // The link can take the name only once the real folder is gone; unlike in the loop above, it
  // leads to a folder that was never part of the path.
  fs::remove_all(tree.Path("pd/Ostrevale/Saxel"));
  fs::create_directory_symlink(tree.Path("victim"), tree.Path("pd/Ostrevale/Saxel"));
  auto result = appuninstall::SafeRemove(tree.purge());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), std::string(kUnsafe) + tree.purge() + " is a reparse point");
  EXPECT_TRUE(tree.VictimsIntact());
}

TEST_F(SafeRemoveTest, RefusesAFileAmongTheFolders) {
  Tree tree;
  fs::remove_all(tree.Path("pd/Ostrevale"));
  // The file stands where the parent of the purge folder should be, so the walk stops there with
  // ENOTDIR and the last element is not looked at.
  tree.Write("pd/Ostrevale", "a file");
  auto result = appuninstall::SafeRemove(tree.purge());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), std::string(kUnsafe) + tree.Text("pd/Ostrevale") + " is not a directory");
  EXPECT_TRUE(errors::Is(result.error(), appuninstall::ErrUnsafePath));
  EXPECT_EQ(tree.Read("pd/Ostrevale"), "a file");

  // A FIFO there is never opened (an open for reading would hang).
  fs::remove(tree.Path("pd/Ostrevale"));
  ASSERT_EQ(::mkfifo(tree.Path("pd/Ostrevale").c_str(), 0600), 0);
  result = appuninstall::CheckRemovable(tree.purge());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), std::string(kUnsafe) + tree.Text("pd/Ostrevale") + " is not a directory");
}

TEST_F(SafeRemoveTest, RefusesAParentThatIsNotRoots) {
  Tree tree;
  // Only the parent changes hands; the purge folder and its files keep their owner. Whoever owns
  // the parent may rename or replace what is in it, so its owner is the one that counts.
  ASSERT_EQ(::chown(tree.Path("pd/Ostrevale").c_str(), 65534, 65534), 0);
  const std::string expected = std::string(kUnsafe) + tree.Text("pd/Ostrevale") + " is not owned by Administrators or SYSTEM";
  for (auto check : {appuninstall::SafeRemove, appuninstall::CheckRemovable}) {
    auto result = check(tree.purge());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), expected);
    EXPECT_TRUE(errors::Is(result.error(), appuninstall::ErrUnsafePath));
  }
  // The owner is judged before the deletion starts, so nothing is missing after the refusal.
  EXPECT_EQ(tree.Read("pd/Ostrevale/Saxel/data.bin"), "data");
  // Nothing there: no owner is asked.
  EXPECT_TRUE(appuninstall::SafeRemove(tree.Text("pd/Ostrevale/Corvinel")));
}

TEST_F(SafeRemoveTest, RefusesAParentReplacedWhileItWasChecked) {
  Tree tree;
  // The hook runs while the parent is already open. The descriptor follows the renamed folder,
  // while the name now leads to a new one with a "Saxel" of its own, so the purge path still
  // exists and only comparing the two folders tells them apart. The new folder belongs to root, so
  // the owner check would not catch the exchange.
  appuninstall::testing::SetParentHook([&](appuninstall::internal::ParentStep step, const std::string& parent) {
    if (step != appuninstall::internal::ParentStep::kOpened) return;
    fs::rename(parent, tree.Path("pd/Ostrevale.old"));
    fs::create_directories(tree.Path("pd/Ostrevale/Saxel"));
  });
  auto result = appuninstall::SafeRemove(tree.purge());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            std::string(kUnsafe) + tree.Text("pd/Ostrevale") + " changed while it was checked");
  EXPECT_TRUE(errors::Is(result.error(), appuninstall::ErrUnsafePath));
  // The held folder, now under its other name, has lost nothing.
  EXPECT_EQ(tree.Read("pd/Ostrevale.old/Saxel/data.bin"), "data");
}

// The owner judged is the held folder's: a root-owned folder put at its
// name after its identity was proven does not vouch for it.
TEST_F(SafeRemoveTest, JudgesTheOwnerOfTheHeldFolderNotOfItsName) {
  Tree tree;
  // The parent has the wrong owner from the start. The exchange below offers a right one under the
  // same name, which an owner check by path would accept.
  ASSERT_EQ(::chown(tree.Path("pd/Ostrevale").c_str(), 65534, 65534), 0);
  appuninstall::testing::SetParentHook([&](appuninstall::internal::ParentStep step, const std::string& parent) {
    // At this step the identity has been compared already, so the exchange is not reported as a
    // change; the refusal has to come from the owner.
    if (step != appuninstall::internal::ParentStep::kProven) return;
    fs::rename(parent, tree.Path("pd/Ostrevale.user"));
    fs::create_directories(tree.Path("pd/Ostrevale"));  // root's
  });
  auto result = appuninstall::SafeRemove(tree.purge());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            std::string(kUnsafe) + tree.Text("pd/Ostrevale") + " is not owned by Administrators or SYSTEM");
  EXPECT_EQ(tree.Read("pd/Ostrevale.user/Saxel/data.bin"), "data");
}

// What lies in the tree goes by its name only: links out of it, hard
// links, FIFOs, odd names; what they lead to stays.
TEST_F(SafeRemoveTest, RemovesLinksAndOddEntriesByTheirNamesOnly) {
  Tree tree;
  const fs::path saxel = tree.Path("pd/Ostrevale/Saxel");
  fs::create_directory_symlink(tree.Path("victim"), saxel / "folderlink");
  fs::create_symlink(tree.Path("victimfile"), saxel / "filelink");
  fs::create_directory_symlink(tree.Path("backups"), saxel / "sub/backups");  // a protected location linked in
  // Read from "Saxel/sub", the four ".." lead to Saxel, Ostrevale, pd and the root of the tree,
  // where "victim" lies.
  fs::create_symlink("../../../../victim", saxel / "sub/relative");
  fs::create_symlink(tree.Path("nowhere"), saxel / "dangling");
  // Gives the file a second name, so its link count is 2 until the tree is removed.
  fs::create_hard_link(tree.Path("victimfile"), saxel / "hardlink");
  ASSERT_EQ(::mkfifo((saxel / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((saxel / "sub/fifo").c_str(), 0600), 0);
  // A node with the device numbers of /dev/null on Linux. Removing it takes away this name only,
  // as the last line of the test checks.
  ASSERT_EQ(::mknod((saxel / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  // Each name is used for a folder, a folder inside it and a file inside that, so it has to work
  // both for descending and for unlinking. "..." is an ordinary name, unlike "." and "..".
  for (const char* odd : {"new\nline", "\xff\xfe not UTF-8", " leading space", "-rf", "*", "...", "trailing\\"}) {
    fs::create_directories(saxel / odd / odd);
    tree.Write(saxel / odd / odd / odd, "odd");
  }
  // A link to a protected location inside the purge folder is no overlap: the two folders lie side
  // by side, and the deletion removes the link, not what it leads to.
  ASSERT_TRUE(appuninstall::CheckPurgeAllowed({tree.purge()}, {tree.Text("backups")}));

  auto removed = appuninstall::SafeRemove(tree.purge());
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_FALSE(tree.Exists("pd/Ostrevale/Saxel"));
  EXPECT_TRUE(tree.VictimsIntact());
  // Back to 1: the name in the tree is gone, the file and its other name are not.
  EXPECT_EQ(fs::hard_link_count(tree.Path("victimfile")), 1u);
  EXPECT_TRUE(fs::exists("/dev/null"));
}

// No recursion on the thread's stack and no descriptor per level.
TEST_F(SafeRemoveTest, RemovesATreeTenThousandLevelsDeep) {
  Tree tree;
  // Built from descriptor to descriptor, because a path to the bottom would take 10000 times 6
  // bytes for "/level", far above the 4096 of PATH_MAX on Linux.
  platform::UniqueFd at(::open(tree.Path("pd/Ostrevale/Saxel").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int level = 0; level < 10000; ++level) {
    ASSERT_EQ(::mkdirat(at.get(), "level", 0700), 0) << level;
    // Levels 0, 100 and so on up to 9900 get a FIFO beside the next folder, 100 in all, so entries
    // of another kind turn up at many depths.
    if (level % 100 == 0) {
      ASSERT_EQ(::mkfifoat(at.get(), "fifo", 0600), 0);
    }
    // The argument is evaluated before Reset runs, so the old descriptor is still open when the
    // next level is opened on it.
    at.Reset(::openat(at.get(), "level", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at) << level;
  }
  at.Reset();
  auto removed = appuninstall::SafeRemove(tree.purge());
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_FALSE(tree.Exists("pd/Ostrevale/Saxel"));
}

// Another process keeps exchanging a subfolder with a link to the victim
// while the tree is deleted: whatever it catches, the victim stays.
TEST_F(SafeRemoveTest, ASubfolderTurnedIntoALinkDuringTheDeletionLeadsNowhere) {
  Tree tree;
  for (int round = 0; round < 40; ++round) {
    const fs::path saxel = tree.Path("pd/Ostrevale/Saxel");
    fs::create_directories(saxel / "swapped/inner");
    // The 350 files here and in "inner" stretch the deletion, which leaves time for many exchanges
    // while it runs.
    for (int i = 0; i < 300; ++i) tree.Write(saxel / "swapped" / ("f" + std::to_string(i)), "x");
    for (int i = 0; i < 50; ++i) tree.Write(saxel / "swapped/inner" / ("g" + std::to_string(i)), "x");
    const fs::path bait = tree.Path("bait");
    fs::remove_all(bait);
    fs::create_directory_symlink(tree.Path("victim"), bait);

    std::atomic<bool> done{false};
    // The removal waits for the first exchange attempt, so the two are sure to overlap from the
    // beginning.
    std::atomic<bool> started{false};
    std::thread swapper([&] {
      // RENAME_EXCHANGE swaps both names in one step, so "swapped" is either the folder or the
      // link and is not missing in between. Failures are ignored: once the removal has taken the
      // name away, the call can only fail until done is set.
      while (!done.load()) {
        (void)::renameat2(AT_FDCWD, bait.c_str(), AT_FDCWD, (saxel / "swapped").c_str(), RENAME_EXCHANGE);
        started.store(true);
      }
    });
    while (!started.load()) std::this_thread::yield();
    // May succeed or fail, depending on what the exchange does to it; the result only serves the
    // message below, and the victim is what is judged.
    auto removed = appuninstall::SafeRemove(tree.purge());
    done.store(true);
    // Joined before the ASSERT, which may return: destroying a thread that is still joinable ends
    // the process.
    swapper.join();
    ASSERT_TRUE(tree.VictimsIntact()) << "round " << round << ": "
                                      << (removed ? std::string("removed") : removed.error().Message());
    // After an odd number of exchanges the real folder lies at "bait" and the link in the tree.
    // fs::remove_all does not follow links, so clearing both names leaves the victim alone.
    fs::remove_all(saxel);
    fs::remove_all(bait);
    fs::create_directories(saxel);
  }
}

// A folder whose entries cannot be removed: the rest goes, the failure is
// told, with no sentinel.
TEST_F(SafeRemoveTest, AnUndeletableFolderLeavesAPartialTreeAndSaysWhere) {
  Tree tree;
  const fs::path locked = tree.Path("pd/Ostrevale/Saxel/locked");
  fs::create_directories(locked);
  // Written before the flag is set, since an immutable folder takes no new entries either.
  tree.Write(locked / "kept.txt", "kept");
  platform::UniqueFd fd(::open(locked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int flags = 0;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no file flags on this file system";
  const int unlocked = flags;
  // An immutable folder refuses to give up its entries even to root, which permissions alone would
  // not achieve.
  flags |= FS_IMMUTABLE_FL;
  if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) GTEST_SKIP() << "no immutable folders on this file system";
  // Puts the old flags back on every way out, a failed ASSERT included. It is declared after tree
  // and fd and so destroyed before them, while the descriptor is still open.
  struct Unlock {
    int fd;
    int flags;
    ~Unlock() { (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags); }
  } unlock{fd.get(), unlocked};

  auto removed = appuninstall::SafeRemove(tree.purge());
  ASSERT_FALSE(removed);
  // The purge path appears twice: SafeRemove puts it in front, and the error it wraps names the
  // entry that failed.
  EXPECT_EQ(removed.error().Message(), "appuninstall: remove " + tree.purge() + ": remove " + tree.purge() +
                                           "/locked/kept.txt: Operation not permitted");
  EXPECT_FALSE(errors::Is(removed.error(), appuninstall::ErrUnsafePath));
  EXPECT_FALSE(errors::Is(removed.error(), appuninstall::errPath));
  EXPECT_FALSE(errors::Is(removed.error(), appuninstall::ErrPurgeProtected));
  EXPECT_EQ(tree.Read("pd/Ostrevale/Saxel/locked/kept.txt"), "kept");
  // The deletion goes on past the failure, so the entries beside the locked folder are gone.
  EXPECT_FALSE(tree.Exists("pd/Ostrevale/Saxel/data.bin"));
  EXPECT_FALSE(tree.Exists("pd/Ostrevale/Saxel/sub"));
}

// A mount at the purge folder itself leads its name elsewhere: refused as
// a link there is, before anything below it is deleted.
TEST_F(SafeRemoveTest, RefusesAMountAtThePathItself) {
  // In each case the last element is the root of a mount, which checkResolved refuses before it
  // compares the final path. Binding the folder onto itself shows that the mount alone is enough,
  // even when it leads to the same files.
  struct Case {
    const char* name;
    const char* source;  // a folder of the tree bound there; nullptr: a tmpfs
  } cases[] = {
      {"a bind mount of a folder elsewhere", "victim"},
      {"a bind mount of the folder itself", "pd/Ostrevale/Saxel"},
      {"another file system", nullptr},
  };
  for (const auto& c : cases) {
    Tree tree;
    // The mounts live in the child's own mount namespace, so the parent process keeps seeing the
    // tree beneath them and can inspect it afterwards.
    auto child = testsupport::AnswerInChild([&](std::string& text) {
      if (!appuninstall::testing::PrivateMountNamespace()) return appuninstall::testing::kNoMountNamespace;
      const std::string purge = tree.purge();
      const int mounted = c.source != nullptr
                              ? ::mount(tree.Text(c.source).c_str(), purge.c_str(), nullptr, MS_BIND, nullptr)
                              : ::mount("qv-test", purge.c_str(), "tmpfs", 0, "mode=0700");
      // A mount that is not permitted counts like a missing namespace: the child returns the code
      // on which the parent skips the test.
      if (mounted != 0) return appuninstall::testing::kNoMountNamespace;
      tree.Write("pd/Ostrevale/Saxel/mounted.txt", "mounted");
      // Each check adds one line, so the parent expects the same refusal twice. A wrong sentinel
      // adds words to the line and shows up in the comparison.
      for (auto check : {appuninstall::CheckRemovable, appuninstall::SafeRemove}) {
        auto result = check(purge);
        text += result ? "allowed" : result.error().Message();
        if (!result && !errors::Is(result.error(), appuninstall::ErrUnsafePath)) text += " (no ErrUnsafePath)";
        text += "\n";
      }
      if (tree.Read("pd/Ostrevale/Saxel/mounted.txt") != "mounted") text += "the mounted file is gone\n";
      return 0;
    });
    if (child.code == appuninstall::testing::kNoMountNamespace) GTEST_SKIP() << "no mount namespace of our own here";
    ASSERT_EQ(child.code, 0) << c.name;
    const std::string refused = std::string(kUnsafe) + tree.purge() + " is a reparse point\n";
    EXPECT_EQ(child.text, refused + refused) << c.name;
    EXPECT_TRUE(tree.VictimsIntact()) << c.name;
    // Seen from outside the mount, this is the original folder. For the folder bound onto itself
    // it is also what a deletion through the mount would have emptied.
    EXPECT_EQ(tree.Read("pd/Ostrevale/Saxel/sub/deeper.txt"), "deeper") << c.name;
  }
}

// A bind mount of the victim inside the tree is never entered; mounts on
// the way to it are allowed.
TEST_F(SafeRemoveTest, NeverEntersAMountInsideTheTree) {
  Tree tree;
  // Made before the child starts, so the folder exists outside the child's namespace as well and
  // can be checked once the mount is gone.
  fs::create_directories(tree.Path("pd/Ostrevale/Saxel/mounted"));
  auto inside = testsupport::AnswerInChild([&](std::string& text) {
    if (!appuninstall::testing::PrivateMountNamespace()) return appuninstall::testing::kNoMountNamespace;
    if (::mount(tree.Text("victim").c_str(), tree.Text("pd/Ostrevale/Saxel/mounted").c_str(), nullptr, MS_BIND,
                nullptr) != 0) {
      return appuninstall::testing::kNoMountNamespace;
    }
    auto removed = appuninstall::SafeRemove(tree.purge());
    text = removed ? "removed" : removed.error().Message();
    return 0;
  });
  if (inside.code == appuninstall::testing::kNoMountNamespace) GTEST_SKIP() << "no mount namespace of our own here";
  ASSERT_EQ(inside.code, 0);
  // EXDEV is the answer for the mounted folder. As with the locked folder, the outer text comes
  // from SafeRemove and the inner one names the entry.
  EXPECT_EQ(inside.text, "appuninstall: remove " + tree.purge() + ": remove " + tree.purge() +
                             "/mounted: Invalid cross-device link");
  EXPECT_TRUE(tree.VictimsIntact());
  // The mount point stays as a folder, while its sibling data.bin is deleted: a mount stops the
  // deletion at that entry only.
  EXPECT_TRUE(tree.Exists("pd/Ostrevale/Saxel/mounted"));
  EXPECT_FALSE(tree.Exists("pd/Ostrevale/Saxel/data.bin"));

  auto above = testsupport::AnswerInChild([&](std::string& text) {
    if (!appuninstall::testing::PrivateMountNamespace()) return appuninstall::testing::kNoMountNamespace;
    fs::create_directories(tree.Path("mountpoint"));
    if (::mount(tree.Text("pd").c_str(), tree.Text("mountpoint").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return appuninstall::testing::kNoMountNamespace;
    }
    auto removed = appuninstall::SafeRemove(tree.Text("mountpoint/Ostrevale/Saxel/sub"));
    text = removed ? "removed" : removed.error().Message();
    return 0;
  });
  // No skip here: the first child already had a namespace and a bind mount, so lacking one now is
  // a failure.
  ASSERT_EQ(above.code, 0);
  EXPECT_EQ(above.text, "removed");
  EXPECT_FALSE(tree.Exists("pd/Ostrevale/Saxel/sub"));
}

}  // namespace
