/*
 * Exercises the preparation of the install folders on a real file system below a temporary roaming
 * folder. The fixture redirects the known-folder table there, and ScopedPlatform swaps the
 * security functions where a test needs a failure or a chosen random value. The tests follow the
 * preparation from the base down: where the folders land and with which modes, which parents and
 * existing folders are refused, how name collisions end, and what the clean-up leaves alone. Cases
 * that give a folder to another account run only as root.
 */
#include "zevkoinstall/privatedirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "platform/files.h"
#include "platform/knownfolders.h"
#include "platform/testing/tempdir.h"
#include "zevkoinstall/custody.h"
#include "zevkoinstall/security.h"
#include "zevkoinstall/testing/acl.h"
#include "zevkoinstall/testing/security_seam.h"

namespace zevkoinstall {
namespace {

namespace fs = std::filesystem;

// "txn-" and 32 lower-case hexadecimal digits.
bool isTransactionName(const std::string& name) {
  // The prefix has 4 characters and the digits 32, 36 in all.
  if (name.size() != 36 || !name.starts_with("txn-")) return false;
  return name.substr(4).find_first_not_of("0123456789abcdef") == std::string::npos;
}

mode_t modeOf(const fs::path& p) {
  // lstat does not follow a link, so a link in place of a folder would show its own mode and not
  // that of its target.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // Drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with 0700
  // also shows that none of those is set.
  return st.st_mode & 07777;
}

// Replaces the security table, or one of its functions, for one test.
class ScopedPlatform {
 public:
  // Setting a table returns the one it replaces. The destructor puts that back, also when a fatal
  // assertion leaves the test early.
  explicit ScopedPlatform(SecurityPlatform table)
      : previous_(zevkoinstall::testing::SetSecurityPlatform(std::move(table))) {}
  ~ScopedPlatform() { zevkoinstall::testing::SetSecurityPlatform(std::move(previous_)); }

 private:
  SecurityPlatform previous_;
};

class ScopedRandom : public ScopedPlatform {
 public:
  explicit ScopedRandom(std::function<errors::Result<std::string>()> random)
      : ScopedPlatform(withRandom(std::move(random))) {}

 private:
  // Static because it runs before the base class is constructed. Only the random source is
  // replaced; the other functions stay the real Linux ones.
  static SecurityPlatform withRandom(std::function<errors::Result<std::string>()> random) {
    SecurityPlatform table = LinuxSecurityPlatform();
    table.random16 = std::move(random);
    return table;
  }
};

class PrivateDirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    roaming_ = dir_ / "roaming";
    fs::create_directories(roaming_);
    // Any folder other than the roaming one is an error, so code that started to ask for another
    // would fail here. The lambda holds this fixture, which is why TearDown must restore the old
    // table.
    previous_ = platform::SetKnownFolders([this](platform::KnownFolder f) -> errors::Result<fs::path> {
      if (f == platform::KnownFolder::kRoamingAppData) return roaming_;
      return errors::New("no such folder in this test");
    });
  }
  void TearDown() override { platform::SetKnownFolders(std::move(previous_)); }

  // Spelled out here and not taken from the code under test, so a change of the layout on disk
  // makes the tests fail.
  fs::path base() const { return roaming_ / "Ostrevale" / "Quorvantide"; }
  fs::path state() const { return base() / "zevko-install"; }

  platform::testing::TempDir dir_;
  fs::path roaming_;
  platform::KnownFolderTable previous_;
};

// Zevko's transaction folder lies directly in the state folder and the app's one level deeper, in
// app-saxel. Modes are compared in full, and the exact validation is run again from outside.
TEST_F(PrivateDirsTest, MakesPrivateStateAndTransactionFolders) {
  auto zevko = PrepareInstallDirectories();
  ASSERT_TRUE(zevko.has_value()) << zevko.error().Message();
  EXPECT_EQ(zevko->stateDir, state());
  EXPECT_EQ(zevko->transactionDir.parent_path(), state());
  EXPECT_TRUE(isTransactionName(zevko->transactionDir.filename().native()));
  EXPECT_EQ(modeOf(state()), 0700);
  EXPECT_EQ(modeOf(zevko->transactionDir), 0700);
  EXPECT_TRUE(detail::validatePrivateDirectory(zevko->transactionDir, true).has_value());

  auto app = PrepareAppInstallDirectories("saxel");
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  EXPECT_EQ(app->stateDir, state() / "app-saxel");
  EXPECT_EQ(app->transactionDir.parent_path(), state() / "app-saxel");
  EXPECT_EQ(modeOf(app->stateDir), 0700);
  EXPECT_NE(app->transactionDir, zevko->transactionDir);

  zevko->cleanup();
  app->cleanup();
  EXPECT_FALSE(fs::exists(zevko->transactionDir));
  EXPECT_FALSE(fs::exists(app->transactionDir));
  // The clean-up takes away the transaction folder only; the state folder stays for the next
  // install.
  EXPECT_TRUE(fs::exists(state()));
}

TEST_F(PrivateDirsTest, UnknownAppCreatesNothing) {
  auto app = PrepareAppInstallDirectories("nosuch");
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().Message(), "zevkoinstall: unknown app \"nosuch\"");
  // Not even the Ostrevale folder exists, which shows that the app is looked up before any folder
  // is made.
  EXPECT_TRUE(fs::is_empty(roaming_));
}

TEST_F(PrivateDirsTest, BaseMustBeAbsoluteAndClean) {
  // One path for each way to fail: not absolute, not free of "..", and with a trailing slash.
  for (const char* bad : {"relative/base", "/a/../b", "/a/b/"}) {
    auto made = detail::prepareInstallDirectories(bad);
    ASSERT_FALSE(made.has_value()) << bad;
    EXPECT_EQ(made.error().Message(), "zevkoinstall: installer state base is not absolute and clean");
  }
}

// A parent that hands a default ACL on: the new folders keep nothing of it.
TEST_F(PrivateDirsTest, InheritedEntriesAreNotKept) {
  fs::create_directories(base());
  // Linux copies a folder's default ACL to what is created inside it. Creating with mode 0700
  // would limit the named user's entry through the mask but leave it in the list, and the exact
  // test looks for such entries.
  ASSERT_EQ(testing::SetACL(base(), testing::WithNamedUser(4321, 7), true), 0) << "file system without ACLs";
  auto made = PrepareInstallDirectories();
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_TRUE(detail::validatePrivateDirectory(state(), true).has_value());
  EXPECT_TRUE(detail::validatePrivateDirectory(made->transactionDir, true).has_value());
}

// An existing state folder that fails the exact test is refused and left
// as it is.
TEST_F(PrivateDirsTest, UnsafeStateFolderIsRefusedAndNotRepaired) {
  // Each case starts from a good private folder and spoils one thing about it before the
  // preparation meets it.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
  } cases[] = {
      {"readable by everyone", [](const fs::path& p) { fs::permissions(p, fs::perms(0755)); }},
      {"group may enter", [](const fs::path& p) { fs::permissions(p, fs::perms(0710)); }},
      {"named user may read", [](const fs::path& p) { testing::SetACL(p, testing::WithNamedUser(4321, 5)); }},
      {"hands entries on", [](const fs::path& p) { testing::SetACL(p, testing::WithNamedUser(4321, 7), true); }},
      {"owned by another account", [](const fs::path& p) { (void)::chown(p.c_str(), 4321, 4321); }},
      {"a link to a private folder",
       [](const fs::path& p) {
         // The target is as private as before, but the path now ends in a link, which must be
         // refused whatever it points to.
         fs::rename(p, p.string() + "-real");
         fs::create_directory_symlink(p.string() + "-real", p);
       }},
  };
  for (const auto& c : cases) {
    // Only root can give a folder away, so this one case is left out for other users while the
    // rest still run.
    if (std::string_view(c.name) == "owned by another account" && ::geteuid() != 0) continue;
    fs::remove_all(base());
    fs::create_directories(base());
    // Made by hand with the right mode, so that a refusal can only come from what spoil does next.
    ASSERT_EQ(::mkdir(state().c_str(), 0700), 0);
    c.spoil(state());
    struct stat before {};
    ASSERT_EQ(::lstat(state().c_str(), &before), 0);
    auto made = PrepareInstallDirectories();
    ASSERT_FALSE(made.has_value()) << c.name;
    // Only the beginning is compared, because the reason behind it differs from case to case.
    EXPECT_TRUE(made.error().Message().starts_with("zevkoinstall: validate installer state directory: "))
        << c.name << ": " << made.error().Message();
    struct stat after {};
    ASSERT_EQ(::lstat(state().c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    EXPECT_EQ(after.st_uid, before.st_uid) << c.name;
    // A directory iterator equals the end iterator when there is nothing to list, so no
    // transaction folder was made in the refused folder.
    EXPECT_EQ(fs::directory_iterator(state()) == fs::directory_iterator(), true) << c.name;
  }
}

// The roaming folder kept elsewhere and linked in: the folders are made at
// the link's target and named by their resolved paths, which every later
// check (the lock, the guard) walks without meeting a link.
TEST_F(PrivateDirsTest, ALinkedConfigurationFolderIsFollowed) {
  fs::create_directories(dir_ / "kept");
  // SetUp left a real, empty folder here, and it has to go before a link can take its name.
  fs::remove(roaming_);
  fs::create_directory_symlink(dir_ / "kept", roaming_);
  // The temporary folder may itself lie behind a link, so the expected path is resolved in full.
  const fs::path resolved = fs::canonical(dir_ / "kept") / "Ostrevale" / "Quorvantide" / "zevko-install";
  auto zevko = PrepareInstallDirectories();
  ASSERT_TRUE(zevko.has_value()) << zevko.error().Message();
  EXPECT_EQ(zevko->stateDir, resolved);
  EXPECT_EQ(zevko->transactionDir.parent_path(), resolved);
  EXPECT_EQ(modeOf(resolved), 0700);
  auto app = PrepareAppInstallDirectories("saxel");
  ASSERT_TRUE(app.has_value()) << app.error().Message();
  EXPECT_EQ(app->stateDir, resolved / "app-saxel");
  // The lock is a later user of the returned path and has to accept it as it stands. Calling the
  // result releases the lock.
  auto lock = detail::acquireLock(zevko->stateDir / "install.lock");
  ASSERT_TRUE(lock.has_value()) << lock.error().Message();
  (*lock)();
  zevko->cleanup();
  app->cleanup();
}

// A folder above the state folder that another account may change is
// refused by name before anything is made below it.
TEST_F(PrivateDirsTest, AParentAnotherAccountCanChangeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  struct Case {
    const char* name;
    std::function<int(const char*)> spoil;
    const char* reason;
  } cases[] = {
      {"owned by another account", [](const char* p) { return ::chown(p, 65534, 65534); },
       "owned by another account (uid 65534)"},
      {"writable by others", [](const char* p) { return ::chmod(p, 0777); }, "writable by another account"},
      {"writable by its group", [](const char* p) { return ::chmod(p, 0775); }, "writable by another account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from a new folder, since the one before still has its changed owner or
    // mode.
    fs::remove_all(roaming_);
    fs::create_directories(roaming_);
    ASSERT_EQ(c.spoil(roaming_.c_str()), 0);
    auto made = PrepareInstallDirectories();
    ASSERT_FALSE(made.has_value());
    // The whole message is compared: it names the resolved path of the offending folder and the
    // reason.
    EXPECT_EQ(made.error().Message(), "zevkoinstall: create installer state parent: unsafe folder \"" +
                                          fs::canonical(roaming_).string() + "\": " + c.reason);
    EXPECT_TRUE(errors::Is(made.error(), platform::ErrUnsafeFolder));
    // The refusal came before any folder was created below the roaming one.
    EXPECT_TRUE(fs::is_empty(roaming_));
  }
  // Root's own sticky folder, open to all, is fine.
  fs::remove_all(roaming_);
  fs::create_directories(roaming_);
  // In a sticky folder only the owner of an entry, the owner of the folder or root may rename or
  // remove that entry, so other accounts cannot exchange the folders made here.
  ASSERT_EQ(::chmod(roaming_.c_str(), 01777), 0);
  auto made = PrepareInstallDirectories();
  EXPECT_TRUE(made.has_value()) << made.error().Message();
}

// Failures of the platform below reach the caller behind the step's own
// words.
TEST_F(PrivateDirsTest, PlatformFailures) {
  errors::Error broken = errors::New("broken");
  struct Case {
    const char* name;
    std::function<void(SecurityPlatform&)> spoil;
    std::string message;
  } cases[] = {
      {"no principal",
       [&](SecurityPlatform& t) { t.principal = [&] { return errors::Result<ProgressPrincipal>(broken); }; },
       "zevkoinstall: create installer state directory: broken"},
      {"principal of no local user",
       [](SecurityPlatform& t) {
         // This SID is that of the built-in Administrators group. The principal resolves, but the
         // descriptor built from it cannot be applied on Linux, so creation fails.
         t.principal = [] { return errors::Result<ProgressPrincipal>(ProgressPrincipal{"S-1-5-32-544", true}); };
       },
       "zevkoinstall: create installer state directory: zevkoinstall: security descriptor \"O:S-1-5-32-544D:P(A;;GA;;;"
       "S-1-5-32-544)(A;;GRGX;;;SY)\" is not supported"},
      {"no random source",
       [&](SecurityPlatform& t) { t.random16 = [&] { return errors::Result<std::string>(broken); }; },
       "zevkoinstall: create transaction identity: broken"},
      {"unreadable security",
       [&](SecurityPlatform& t) { t.ownerAndDACL = [&](int) { return errors::Result<securityInfo>(broken); }; },
       "zevkoinstall: validate installer state directory: broken"},
      {"an entry that cannot be evaluated",
       [](SecurityPlatform& t) {
         // The original function is stored in the closure before the table entry is overwritten.
         // Calling through t instead would make the closure call itself.
         t.ownerAndDACL = [real = t.ownerAndDACL](int fd) -> errors::Result<securityInfo> {
           securityInfo info = TRY(real(fd));
           // The rest of the list is left as read, so a single entry of a kind the check cannot
           // evaluate must be enough for a refusal.
           info.dacl->push_back({9, info.owner.value(), 0x1});
           return info;
         };
       },
       "zevkoinstall: validate installer state directory: directory is not owned by the privileged user or has "
       "unsafe access"},
  };
  for (const auto& c : cases) {
    // Without this, a state folder left by an earlier case would already exist, and the creation
    // step would not be tested afresh.
    fs::remove_all(base());
    SecurityPlatform table = LinuxSecurityPlatform();
    c.spoil(table);
    ScopedPlatform scoped(std::move(table));
    auto made = PrepareInstallDirectories();
    ASSERT_FALSE(made.has_value()) << c.name;
    EXPECT_EQ(made.error().Message(), c.message) << c.name;
  }
}

TEST_F(PrivateDirsTest, TransactionNameCollisions) {
  // Sixteen equal bytes of value 5a, which the name shows as 5a written sixteen times.
  std::string fixed(16, '\x5a');
  {
    ScopedRandom same([&] { return errors::Result<std::string>(fixed); });
    auto first = PrepareInstallDirectories();
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    EXPECT_EQ(first->transactionDir.filename(), "txn-5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a");
    // Every draw gives the name that the first call took, so all attempts collide and the search
    // gives up.
    auto second = PrepareInstallDirectories();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().Message(), "zevkoinstall: create unique transaction directory");
  }
  int calls = 0;
  // The first draw hits the folder still left from above and the second is free, so exactly two
  // calls show that a collision costs one more draw. The earlier override has ended with its
  // block.
  ScopedRandom onceTaken([&] { return errors::Result<std::string>(calls++ == 0 ? fixed : std::string(16, '\x01')); });
  auto third = PrepareInstallDirectories();
  ASSERT_TRUE(third.has_value()) << third.error().Message();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(third->transactionDir.filename(), "txn-01010101010101010101010101010101");
}

TEST_F(PrivateDirsTest, CleanupRemovesOnlyTheEmptyFolderItMade) {
  auto replaced = PrepareInstallDirectories();
  ASSERT_TRUE(replaced.has_value());
  // The original keeps its identity under the new name, while the old path leads to a new folder.
  // The clean-up has to notice the difference, although the folder now there is empty and private.
  fs::rename(replaced->transactionDir, state() / "moved-away");
  ASSERT_EQ(::mkdir(replaced->transactionDir.c_str(), 0700), 0);
  replaced->cleanup();
  EXPECT_TRUE(fs::exists(replaced->transactionDir)) << "a folder put in its place is not removed";

  auto full = PrepareInstallDirectories();
  ASSERT_TRUE(full.has_value());
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // clean-up runs and finds the folder not empty.
  std::ofstream(full->transactionDir / "left-over") << "x";
  full->cleanup();
  EXPECT_TRUE(fs::exists(full->transactionDir / "left-over"));

  auto gone = PrepareInstallDirectories();
  ASSERT_TRUE(gone.has_value());
  fs::remove(gone->transactionDir);
  gone->cleanup();  // nothing to do, no failure
  EXPECT_FALSE(fs::exists(gone->transactionDir));
}

}  // namespace
}  // namespace zevkoinstall
