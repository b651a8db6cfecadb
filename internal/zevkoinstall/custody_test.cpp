/*
 * Exercises the custody of a package on real files below a temporary folder, with real links,
 * access lists, modes and a forked child. The fixture prepares the install directories and offers
 * the two stages the tests start from: a package just downloaded, and one made read-only and held.
 * Most tests then disturb one thing and expect a particular message. Only the size change during a
 * read is staged, by swapping the security table for one call; the end of the chain test needs
 * root.
 */
#include "zevkoinstall/custody.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/syserror.h"
#include "platform/testing/tempdir.h"
#include "testsupport/answer.h"
#include "zevkoinstall/privatedirs.h"
#include "zevkoinstall/security.h"
#include "zevkoinstall/testing/acl.h"
#include "zevkoinstall/testing/security_seam.h"

namespace zevkoinstall::detail {
namespace {

namespace fs = std::filesystem;

// dir_ is declared before dirs_ and so outlives it when the fixture is destroyed. Tests may put a
// new value into dirs_, as the swap test does for each of its cases.
class CustodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = prepareInstallDirectories(dir_ / "base");
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on dirs_.
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    dirs_ = std::move(*made);
  }

  fs::path lockPath() const { return dirs_.stateDir / "install.lock"; }

  // A downloaded package as the fetcher leaves it: written through the
  // temporary file, closed.
  fs::path download(const std::string& bytes = "package bytes") {
    auto temp = createDownloadTemp(dirs_.transactionDir);
    // The helpers use EXPECT because a fatal assertion may stand only in a function that returns
    // void.
    EXPECT_TRUE(temp.has_value()) << temp.error().Message();
    EXPECT_EQ(::write(temp->fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // temp ends here and closes its descriptor. Left open, it would make protectDownloadedPackage
    // refuse the file.
    return temp->path;
  }

  // A package downloaded, made read-only and held.
  std::pair<fs::path, std::unique_ptr<HeldPackage>> held(const std::string& bytes = "package bytes") {
    fs::path pkg = download(bytes);
    auto protectedPkg = protectDownloadedPackage(pkg);
    EXPECT_TRUE(protectedPkg.has_value()) << protectedPkg.error().Message();
    auto guard = guardPackage(pkg, dirs_.transactionDir);
    EXPECT_TRUE(guard.has_value()) << guard.error().Message();
    // After a failure the guard is null, which is why the callers assert it before use.
    return {pkg, guard ? std::move(*guard) : nullptr};
  }

  platform::testing::TempDir dir_;
  InstallDirectories dirs_;
};

TEST_F(CustodyTest, LockAdmitsOneHolderAcrossProcesses) {
  auto first = acquireLock(lockPath());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(fs::status(lockPath()).permissions(), fs::perms(0600));

  // The second attempt comes from the same process, so the lock must also stand between two opens
  // within one process.
  auto second = acquireLock(lockPath());
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Message().starts_with("zevkoinstall: another Zevko installation is active: "));
  EXPECT_TRUE(errors::Is(second.error(), platform::ErrLockHeld));
  EXPECT_EQ(platform::WindowsErrorCodeOf(second.error()), 33);

  // The child answers 0 only for a refusal with ErrLockHeld; taking the lock and failing for
  // another reason both give 1.
  auto answer = testsupport::AnswerInChild([&](std::string&) {
    auto other = acquireLock(lockPath());
    return !other && errors::Is(other.error(), platform::ErrLockHeld) ? 0 : 1;
  });
  EXPECT_EQ(answer.code, 0) << "another process took the held lock";

  (*first)();
  auto again = acquireLock(lockPath());
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  (*again)();
  EXPECT_TRUE(fs::exists(lockPath())) << "the lock file is never deleted";
}

// An install killed midway leaves its lock file, its transaction folder and
// a read-only package; the next install starts all the same.
TEST_F(CustodyTest, LeftoversOfAKilledInstallDoNotStopTheNext) {
  // Through the pipe the parent learns that the child has got through its steps. Without it the
  // kill could come before the lock was taken.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = acquireLock(lockPath());
    fs::path pkg = download();
    // The order matters, as guardPackage accepts only a package that is already read-only. The
    // lock stays in its variable, so the child still holds it when it is killed.
    char c = lock && protectDownloadedPackage(pkg) && guardPackage(pkg, dirs_.transactionDir) ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);

  // waitpid has returned by now, so the child's descriptors are closed and its lock is gone;
  // without that wait acquireLock below could still meet it.
  auto next = prepareInstallDirectories(dir_ / "base");
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_NE(next->transactionDir, dirs_.transactionDir);
  auto lock = acquireLock(lockPath());
  ASSERT_TRUE(lock.has_value()) << lock.error().Message();
  (*lock)();
  dirs_.cleanup();
  EXPECT_TRUE(fs::exists(dirs_.transactionDir)) << "the old folder still holds its package";
}

TEST_F(CustodyTest, TamperedLockFileIsRefused) {
  // The message is compared as a prefix, since for the folder the text ends with the cause given
  // by the system.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* message;
  } cases[] = {
      {"a link",
       [](const fs::path& p) {
         std::ofstream(p.string() + "-target") << "";
         fs::create_symlink(p.string() + "-target", p);
       },
       "zevkoinstall: install lock is not a private owned regular file"},
      {"a second hard link",
       [](const fs::path& p) {
         std::ofstream(p) << "";
         // The mode is set to what a proper lock file has, so that the second link is the only
         // thing wrong.
         fs::permissions(p, fs::perms(0600));
         fs::create_hard_link(p, p.string() + "-twin");
       },
       "zevkoinstall: install lock is not a private owned regular file"},
      {"readable by everyone",
       [](const fs::path& p) {
         std::ofstream(p) << "";
         fs::permissions(p, fs::perms(0644));
       },
       "zevkoinstall: install lock is not a private owned regular file"},
      {"writable by a named user",
       [](const fs::path& p) {
         std::ofstream(p) << "";
         testing::SetACL(p, testing::WithNamedUser(4321, 6));
       },
       "zevkoinstall: install lock is not a private owned regular file"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "zevkoinstall: open install lock: "},
      {"a FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); },
       "zevkoinstall: install lock is not a private owned regular file"},
  };
  for (const auto& c : cases) {
    // Matching by prefix also removes the "-target" and "-twin" files that the cases put beside
    // the lock.
    for (const auto& entry : fs::directory_iterator(dirs_.stateDir)) {
      if (entry.path().filename().native().starts_with("install.lock")) fs::remove_all(entry.path());
    }
    c.plant(lockPath());
    auto lock = acquireLock(lockPath());
    ASSERT_FALSE(lock.has_value()) << c.name;
    EXPECT_TRUE(lock.error().Message().starts_with(c.message)) << c.name << ": " << lock.error().Message();
  }
}

// The lock's folder is checked without the exact rule: a second account
// may read it, not write it.
TEST_F(CustodyTest, LockFolderMayBeReadableByAnotherAccount) {
  // In permission bits 5 is read and search, 3 is write and search. The first must leave the lock
  // available, the second must not.
  ASSERT_EQ(testing::SetACL(dirs_.stateDir, testing::WithNamedUser(4321, 5)), 0);
  auto readable = acquireLock(lockPath());
  ASSERT_TRUE(readable.has_value()) << readable.error().Message();
  (*readable)();
  // The exact rule, by contrast, refuses this folder merely because it has an entry for another
  // account.
  EXPECT_FALSE(validatePrivateDirectory(dirs_.stateDir, true).has_value());

  ASSERT_EQ(testing::SetACL(dirs_.stateDir, testing::WithNamedUser(4321, 3)), 0);
  auto writable = acquireLock(lockPath());
  ASSERT_FALSE(writable.has_value());
  EXPECT_TRUE(writable.error().Message().starts_with("zevkoinstall: lock directory: ")) << writable.error().Message();
}

TEST_F(CustodyTest, DownloadTempIsNewAndOwnerOnly) {
  fs::path pkg = download();
  std::string name = pkg.filename().native();
  // 16 random bytes give 32 hex digits, which makes a name of 43 characters.
  EXPECT_TRUE(name.starts_with(".Zevko-") && name.ends_with(".msi") && name.size() == 7 + 32 + 4) << name;
  EXPECT_EQ(pkg.parent_path(), dirs_.transactionDir);
  EXPECT_EQ(fs::status(pkg).permissions(), fs::perms(0600));
  EXPECT_TRUE(validateDownloadedPackage(pkg, dirs_.transactionDir).has_value());
}

TEST_F(CustodyTest, DownloadedPackageChecks) {
  // arrange returns the path to be checked, which need not be the one it was given: one case moves
  // the file, another spells its path differently.
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& pkg, const fs::path& txn)> arrange;
    const char* message;
  } cases[] = {
      {"outside the folder",
       [](const fs::path& pkg, const fs::path& txn) {
         fs::path out = txn.parent_path() / pkg.filename();
         fs::rename(pkg, out);
         return out;
       },
       "zevkoinstall: downloaded package is outside the transaction directory"},
      {"unclean path",
       [](const fs::path& pkg, const fs::path& txn) {
         return fs::path(txn.string() + "/./" + pkg.filename().string());
       },
       "zevkoinstall: downloaded package path is not absolute and clean"},
      {"hard-linked",
       [](const fs::path& pkg, const fs::path& txn) {
         // The twin lies in the same folder, so the location is right and only the link count of 2
         // is refused.
         fs::create_hard_link(pkg, txn / "twin");
         return pkg;
       },
       "zevkoinstall: downloaded package ownership or link count is unsafe"},
      {"a link",
       [](const fs::path& pkg, const fs::path& txn) {
         fs::rename(pkg, txn / "real");
         // The target is the untouched package in the right folder, so the refusal comes from the
         // link alone.
         fs::create_symlink(txn / "real", pkg);
         return pkg;
       },
       "zevkoinstall: downloaded package ownership or link count is unsafe"},
      {"readable by everyone",
       [](const fs::path& pkg, const fs::path&) {
         fs::permissions(pkg, fs::perms(0644));
         return pkg;
       },
       "zevkoinstall: downloaded package ownership or access is unsafe"},
      {"missing",
       [](const fs::path& pkg, const fs::path&) {
         fs::remove(pkg);
         return pkg;
       },
       "zevkoinstall: inspect downloaded package: "},
  };
  for (const auto& c : cases) {
    // Clears away "twin" and "real" from earlier cases, so each case starts with just its own
    // download.
    for (const auto& entry : fs::directory_iterator(dirs_.transactionDir)) fs::remove_all(entry.path());
    fs::path pkg = c.arrange(download(), dirs_.transactionDir);
    auto checked = validateDownloadedPackage(pkg, dirs_.transactionDir);
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_TRUE(checked.error().Message().starts_with(c.message)) << c.name << ": " << checked.error().Message();
  }
}

TEST_F(CustodyTest, ProtectMakesReadOnlyUnlessHeldOpenElsewhere) {
  fs::path pkg = download();
  {
    // A descriptor for reading is enough to prevent the write lease. The temporary folder must lie
    // on a file system with leases, as requireNoOtherOpen lets the package pass where there are
    // none.
    platform::UniqueFd other(::open(pkg.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(other.valid());
    auto refused = protectDownloadedPackage(pkg);
    ASSERT_FALSE(refused.has_value()) << "a file held open elsewhere is not protected";
    EXPECT_EQ(platform::WindowsErrorCodeOf(refused.error()), 32);
    // The refusal comes before the access is changed, so the package keeps its mode.
    EXPECT_EQ(fs::status(pkg).permissions(), fs::perms(0600));
  }
  ASSERT_TRUE(protectDownloadedPackage(pkg).has_value());
  EXPECT_EQ(fs::status(pkg).permissions(), fs::perms(0400));
  auto state = snapshot(pkg);
  ASSERT_TRUE(state.has_value()) << state.error().Message();
  EXPECT_EQ(state->mode, 0400u);
  // "package bytes" is 13 bytes long.
  EXPECT_EQ(state->size, 13);
}

TEST_F(CustodyTest, GuardReadsTheHeldBytes) {
  auto [pkg, guard] = held("the verified bytes");
  ASSERT_TRUE(guard);
  auto bytes = guard->readAll();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  EXPECT_EQ(bytes->bytes(), "the verified bytes");
  EXPECT_TRUE(guard->matches(pkg).has_value());

  // Someone who can change the mode rewrites it in place: the held handle
  // reads what is there now, so the second authentication sees it.
  fs::permissions(pkg, fs::perms(0600));
  // Truncating in place keeps the same file behind the held descriptor. Both size readings of the
  // next call give 5, so readAll succeeds and returns the new bytes.
  std::ofstream(pkg, std::ios::trunc) << "other";
  auto changed = guard->readAll();
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->bytes(), "other");
  guard->release();
  guard->release();
}

// The file grows or shrinks while it is read: the second size reading
// tells.
TEST_F(CustodyTest, ReadAllSeesASizeChangeWhileReading) {
  auto [pkg, guard] = held("the verified bytes");
  ASSERT_TRUE(guard);
  int readings = 0;
  SecurityPlatform table = LinuxSecurityPlatform();
  // real is copied before the new function is assigned, so it calls the original and not itself.
  table.fileInfo = [real = table.fileInfo, &readings](int fd) -> errors::Result<windowsFileInfo> {
    windowsFileInfo info = TRY(real(fd));
    // Only the second reading is raised: the 18 bytes of the package then count as 19, while the
    // file itself stays as it was.
    if (++readings == 2) info.size += 1;
    return info;
  };
  // The table is swapped only after held() has returned, so the readings made while the package
  // was taken into custody are not counted.
  SecurityPlatform previous = zevkoinstall::testing::SetSecurityPlatform(std::move(table));
  auto bytes = guard->readAll();
  // Restored before the assertions: a fatal one leaves the test at once and would leave the
  // altered table to the tests that follow.
  zevkoinstall::testing::SetSecurityPlatform(std::move(previous));
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().Message(), "zevkoinstall: held package changed while reading");
  EXPECT_EQ(readings, 2);
}

TEST_F(CustodyTest, GuardRefusals) {
  // The cases end at different points of hold: the transaction folder is judged before the package
  // is opened, then the link count, and last the read-only access.
  struct Case {
    const char* name;
    std::function<void(const fs::path& pkg, const fs::path& txn)> spoil;
    std::string message;
  } cases[] = {
      {"not read-only", [](const fs::path& pkg, const fs::path&) { fs::permissions(pkg, fs::perms(0600)); },
       "zevkoinstall: held package is not private and read-only"},
      {"hard-linked", [](const fs::path& pkg, const fs::path& txn) { fs::create_hard_link(pkg, txn / "twin"); },
       "zevkoinstall: held package identity is unsafe"},
      {"transaction folder readable",
       [](const fs::path&, const fs::path& txn) { fs::permissions(txn, fs::perms(0750)); },
       "zevkoinstall: transaction directory is not private"},
  };
  for (const auto& c : cases) {
    for (const auto& entry : fs::directory_iterator(dirs_.transactionDir)) fs::remove_all(entry.path());
    // Undoes a mode left by an earlier case, so the cases can stand in any order.
    fs::permissions(dirs_.transactionDir, fs::perms(0700));
    fs::path pkg = download();
    ASSERT_TRUE(protectDownloadedPackage(pkg).has_value());
    c.spoil(pkg, dirs_.transactionDir);
    auto guard = guardPackage(pkg, dirs_.transactionDir);
    ASSERT_FALSE(guard.has_value()) << c.name;
    EXPECT_EQ(guard.error().Message(), c.message) << c.name;
  }
}

// A link anywhere above the transaction folder: the guard names it.
TEST_F(CustodyTest, GuardRefusesALinkOnThePath) {
  fs::path real = dir_ / "real";
  // The old paths still work through the link, so the download and the protection succeed and only
  // the guard objects.
  fs::rename(dir_ / "base", real);
  fs::create_directory_symlink(real, dir_ / "base");
  fs::path pkg = download();
  ASSERT_TRUE(protectDownloadedPackage(pkg).has_value());
  auto guard = guardPackage(pkg, dirs_.transactionDir);
  ASSERT_FALSE(guard.has_value());
  // The message names "base" and not the transaction folder, because hold climbs from folder to
  // folder and stops at the one that is a link.
  EXPECT_EQ(guard.error().Message(),
            "zevkoinstall: package directory \"" + (dir_ / "base").string() + "\" is a link or not a directory");
}

// A folder of the chain that another account may write: it could move the
// transaction folder aside and build the path anew with its own package.
// Refused before the download, when the package is held, and by matches
// when it became so afterwards; root's sticky folder passes.
TEST_F(CustodyTest, AChainAnotherAccountCanChangeIsRefused) {
  const fs::path base = dir_ / "base";
  // The same text is expected from matches, guardPackage and checkFolderChain, as each passes on
  // the cause with the same prefix.
  const std::string writable =
      "zevkoinstall: unsafe package directory: unsafe folder \"" + base.string() + "\": writable by another account";
  auto [pkg, guard] = held();
  ASSERT_TRUE(guard);
  ASSERT_TRUE(checkFolderChain(dirs_.transactionDir).has_value());
  // The package is already held at this point, so matches has to find a change that guardPackage
  // could not have seen.
  ASSERT_EQ(::chmod(base.c_str(), 0777), 0);
  auto matched = guard->matches(pkg);
  ASSERT_FALSE(matched.has_value());
  EXPECT_EQ(matched.error().Message(), writable);
  guard->release();

  auto again = guardPackage(pkg, dirs_.transactionDir);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), writable);
  auto before = checkFolderChain(dirs_.transactionDir);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().Message(), writable);

  ASSERT_EQ(::chmod(base.c_str(), 0775), 0);
  EXPECT_EQ(checkFolderChain(dirs_.transactionDir).error().Message(), writable) << "writable by its group";

  // Without root the test ends here, with the checks above already made.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a sticky folder or give one away";
  // In a sticky folder an entry can be renamed or removed only by its owner, the folder's owner or
  // root. Others may add names but cannot move the chain aside.
  ASSERT_EQ(::chmod(base.c_str(), 01777), 0);
  EXPECT_TRUE(checkFolderChain(dirs_.transactionDir).has_value());
  auto sticky = guardPackage(pkg, dirs_.transactionDir);
  ASSERT_TRUE(sticky.has_value()) << sticky.error().Message();
  EXPECT_TRUE((*sticky)->matches(pkg).has_value());
  (*sticky)->release();

  // Takes the write permission away again, so that the foreign owner is the only reason left for a
  // refusal.
  ASSERT_EQ(::chmod(base.c_str(), 0700), 0);
  ASSERT_EQ(::chown(base.c_str(), 65534, 65534), 0);
  auto owned = guardPackage(pkg, dirs_.transactionDir);
  ASSERT_FALSE(owned.has_value());
  EXPECT_EQ(owned.error().Message(), "zevkoinstall: unsafe package directory: unsafe folder \"" + base.string() +
                                         "\": owned by another account (uid 65534)");
  EXPECT_EQ(checkFolderChain(dirs_.transactionDir).error().Message(), owned.error().Message());
}

// A link above the transaction folder is refused before the download too.
TEST_F(CustodyTest, FolderChainCheckRefusesALink) {
  fs::rename(dir_ / "base", dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "base");
  auto checked = checkFolderChain(dirs_.transactionDir);
  ASSERT_FALSE(checked.has_value());
  // Here the transaction folder is named, not the link: checkFolderChain compares the resolved
  // path as a whole and does not tell which part differs.
  EXPECT_EQ(checked.error().Message(), "zevkoinstall: package directory \"" + dirs_.transactionDir.string() +
                                           "\" is a link or not a directory");
}

// What can happen to a held package between the checks; each must end the
// custody.
TEST_F(CustodyTest, MatchesAndSnapshotsSeeEverySwap) {
  // The values are single bits, so a case can name either check or both. The comparison is strict
  // both ways: a check that reports a swap not listed for it fails the test too.
  enum Detects { kMatches = 1, kSnapshot = 2 };
  struct Case {
    const char* name;
    std::function<void(const fs::path& pkg, const fs::path& txn, const fs::path& root)> swap;
    int detects;
  } cases[] = {
      {"unchanged", [](const fs::path&, const fs::path&, const fs::path&) {}, 0},
      {"replaced by a copy with the same bytes",
       [](const fs::path& pkg, const fs::path& txn, const fs::path&) {
         // The copy has the same bytes, size and mode, so it can be told from the held package
         // only by its identity.
         std::ofstream(txn / "copy") << "package bytes";
         fs::permissions(txn / "copy", fs::perms(0400));
         fs::rename(txn / "copy", pkg);
       },
       kMatches | kSnapshot},
      {"removed", [](const fs::path& pkg, const fs::path&, const fs::path&) { fs::remove(pkg); }, kMatches | kSnapshot},
      {"re-linked to another name",
       [](const fs::path& pkg, const fs::path& txn, const fs::path&) {
         fs::rename(pkg, txn / "elsewhere.msi");
         // The name still leads to the held file, but through a link, and that alone must be
         // noticed.
         fs::create_symlink(txn / "elsewhere.msi", pkg);
       },
       kMatches | kSnapshot},
      {"hard-linked",
       [](const fs::path& pkg, const fs::path& txn, const fs::path&) { fs::create_hard_link(pkg, txn / "twin.msi"); },
       kMatches | kSnapshot},
      {"truncated",
       [](const fs::path& pkg, const fs::path&, const fs::path&) {
         // The mode is put back afterwards, so the snapshots differ only in size, 13 against 3.
         // matches has no objection, as the name still leads to the held file.
         fs::permissions(pkg, fs::perms(0600));
         fs::resize_file(pkg, 3);
         fs::permissions(pkg, fs::perms(0400));
       },
       kSnapshot},
      {"made writable",
       [](const fs::path& pkg, const fs::path&, const fs::path&) { fs::permissions(pkg, fs::perms(0600)); }, kSnapshot},
      {"transaction folder swapped for a link to it",
       [](const fs::path&, const fs::path& txn, const fs::path&) {
         // The path reaches the same file through the link, so the snapshots agree. matches sees
         // it because the entry in the parent folder is now a link and no folder.
         fs::rename(txn, txn.string() + "-moved");
         fs::create_directory_symlink(txn.string() + "-moved", txn);
       },
       kMatches},
      {"a folder above swapped for a link to it",
       [](const fs::path&, const fs::path&, const fs::path& root) {
         fs::rename(root / "base", root / "base-moved");
         fs::create_directory_symlink(root / "base-moved", root / "base");
       },
       kMatches},
  };
  for (const auto& c : cases) {
    // A case may leave "base" as a link and the real folder as "base-moved". remove_all does not
    // follow links, so both names have to be removed.
    fs::remove_all(dir_ / "base");
    fs::remove_all(dir_ / "base-moved");
    auto made = prepareInstallDirectories(dir_ / "base");
    ASSERT_TRUE(made.has_value());
    dirs_ = std::move(*made);
    auto [pkg, guard] = held();
    ASSERT_TRUE(guard) << c.name;
    auto first = snapshot(pkg);
    ASSERT_TRUE(first.has_value()) << c.name;
    c.swap(pkg, dirs_.transactionDir, dir_.path());
    auto second = snapshot(pkg);
    // A snapshot that fails counts as noticing too: a removed or hard-linked package gives an
    // error, not a differing state.
    bool snapshotSees = !second.has_value() || !(*second == *first);
    auto matched = guard->matches(pkg);
    EXPECT_EQ(snapshotSees, (c.detects & kSnapshot) != 0) << c.name;
    EXPECT_EQ(!matched.has_value(), (c.detects & kMatches) != 0) << c.name;
    if (!matched) {
      EXPECT_EQ(matched.error().Message(), "zevkoinstall: package path no longer names the verified package");
    }
    guard->release();
  }
}

TEST_F(CustodyTest, MatchesRefusesAnotherPath) {
  auto [pkg, guard] = held();
  ASSERT_TRUE(guard);
  // Equal bytes do not help: matches compares the file name with that of the held package and
  // refuses before it opens the path. The absent file below fails at the same comparison.
  std::ofstream(dirs_.transactionDir / "same-bytes.msi") << "package bytes";
  EXPECT_FALSE(guard->matches(dirs_.transactionDir / "same-bytes.msi").has_value());
  EXPECT_FALSE(guard->matches(dirs_.transactionDir / "absent.msi").has_value());
}

}  // namespace
}  // namespace zevkoinstall::detail
