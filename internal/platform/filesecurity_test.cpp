/*
 * Checks how a file's owner, mode bits and POSIX ACLs turn into Windows-style owner and access
 * entries, and how folder chains are walked, held, created or refused. The security tests build a
 * file or folder in a temporary directory, set its mode or write a raw ACL attribute, then compare
 * what SecurityOf reports entry by entry, order included. The chain tests hand HoldFolderChain
 * paths with links, missing parts or a plain file in the way, and look at the error as well as at
 * what is left on disk. Tests that need root or POSIX ACLs skip themselves where these are
 * lacking.
 */
#include "platform/filesecurity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/identity.h"
#include "platform/testing/tempdir.h"

namespace {

namespace fs = std::filesystem;
using platform::SecurityEntry;

// One ACL entry before encoding. The tags are the kernel's: 0x01 owner, 0x02 named user, 0x04
// owning group, 0x08 named group, 0x10 mask, 0x20 other. Only the named tags carry a meaningful
// id; the tests pass 0 for the rest.
struct AclEntry {
  unsigned tag;
  unsigned perms;
  std::uint32_t id;
};

// Writes an ACL attribute in the kernel's form, as setfacl would.
bool WriteAcl(const fs::path& path, const char* attribute, const std::vector<AclEntry>& entries) {
  std::string acl;
  // Shifting out the low byte first gives the same bytes on a host of either byte order: le(4242,
  // 4) appends 92 10 00 00.
  auto le = [&acl](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) acl += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  // The value is a 32-bit version, 2, then eight bytes per entry: 16-bit tag, 16-bit permissions,
  // 32-bit id. Six entries make 4 + 6 * 8 = 52 bytes.
  le(2, 4);
  for (const AclEntry& e : entries) {
    le(e.tag, 2);
    le(e.perms, 2);
    le(e.id, 4);
  }
  return ::setxattr(path.c_str(), attribute, acl.data(), acl.size(), 0) == 0;
}

// Reads through an O_PATH descriptor, which needs no read permission on the file itself, so the
// mode under test cannot get in the way. A failure is recorded and an empty FileSecurity returned,
// so the caller's comparisons still run without touching a missing value.
platform::FileSecurity SecurityAt(const fs::path& path) {
  auto fd = platform::OpenNoFollow(path, O_PATH);
  EXPECT_TRUE(fd) << path;
  if (!fd) return {};
  auto security = platform::SecurityOf(fd->get());
  // The streamed message is evaluated only when the expectation fails, so error() is not asked of
  // a successful result.
  EXPECT_TRUE(security) << security.error().Message();
  return security ? *security : platform::FileSecurity{};
}

// A class whose bits are all zero gets no entry, rather than an empty or a denying one: 0705
// yields the owner and S-1-1-0 (everyone) but nothing for the group. On a folder, r-x adds 0x20 to
// the 0x89 of plain read, which makes 0xA9.
TEST(SecurityOf, ModeBitsBecomeAllowEntriesOfTheirClasses) {
  platform::testing::TempDir dir;
  const std::string owner = platform::UserSID(::geteuid());
  const std::string group = platform::GroupSID(::getegid());
  struct Case {
    const char* name;
    bool folder;
    mode_t mode;
    std::vector<SecurityEntry> want;
  };
  const std::vector<Case> cases = {
      {"private file", false, 0600, {{0, 0, owner, 0x19F}}},
      {"read-only file", false, 0400, {{0, 0, owner, 0x89}}},
      {"file others read", false, 0644, {{0, 0, owner, 0x19F}, {0, 0, group, 0x89}, {0, 0, "S-1-1-0", 0x89}}},
      {"private folder", true, 0700, {{0, 0, owner, 0x1FF}}},
      {"folder the group writes", true, 0770, {{0, 0, owner, 0x1FF}, {0, 0, group, 0x1FF}}},
      {"folder others list", true, 0705, {{0, 0, owner, 0x1FF}, {0, 0, "S-1-1-0", 0xA9}}},
  };
  for (const Case& c : cases) {
    fs::path p = dir / c.name;
    if (c.folder) {
      ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
    } else {
      dir.Write(c.name, "x");
    }
    // The mode is set in a separate step because the umask would cut bits from one given at
    // creation: 0770 under umask 022 would come out as 0750.
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    platform::FileSecurity got = SecurityAt(p);
    EXPECT_EQ(got.owner, owner) << c.name;
    EXPECT_EQ(got.dacl_kind, platform::FileSecurity::DACL::kPresent) << c.name;
    EXPECT_EQ(got.dacl, c.want) << c.name;
    // With no default ACL to pass on, the list is marked as protected from inheritance; the
    // default ACL test below expects the opposite.
    EXPECT_EQ(got.control, platform::kDACLProtectedControl) << c.name;
  }
}

TEST(SecurityOf, AnAccessACLNamesItsAccountsWithinItsMask) {
  platform::testing::TempDir dir;
  dir.Write("f", "x");
  const std::string owner = platform::UserSID(::geteuid());
  // owner rw, user 4242 rw, group 777 r, mask r, other none.
  if (!WriteAcl(dir / "f", "system.posix_acl_access",
                {{0x01, 6, 0}, {0x02, 6, 4242}, {0x04, 0, 0}, {0x08, 4, 777}, {0x10, 4, 0}, {0x20, 0, 0}})) {
    GTEST_SKIP() << "file system without POSIX ACLs";
  }
  platform::FileSecurity got = SecurityAt(dir / "f");
  // The mask limits named users and groups but not the owner. User 4242 has rw (6), and 6 & 4
  // leaves read, 0x89; group 777 keeps its r (4 & 4); the owner keeps 0x19F. The owning group and
  // other grant nothing and so get no entry.
  std::vector<SecurityEntry> want = {
      {0, 0, owner, 0x19F}, {0, 0, "S-1-22-1-4242", 0x89}, {0, 0, "S-1-22-2-777", 0x89}};
  EXPECT_EQ(got.dacl, want);
}

// The folder's own access still comes from its mode, 0700, as an entry with flags 0. The default
// ACL follows as entries with flags 0x0B, that is object inherit (1), container inherit (2) and
// inherit only (8), so they apply to new children and not to the folder.
TEST(SecurityOf, ADefaultACLBecomesInheritOnlyEntriesAndUnprotects) {
  platform::testing::TempDir dir;
  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0700), 0);
  if (!WriteAcl(dir / "d", "system.posix_acl_default",
                {{0x01, 7, 0}, {0x02, 5, 4242}, {0x04, 0, 0}, {0x10, 5, 0}, {0x20, 0, 0}})) {
    GTEST_SKIP() << "file system without POSIX ACLs";
  }
  platform::FileSecurity got = SecurityAt(dir / "d");
  const std::string owner = platform::UserSID(::geteuid());
  // The default ACL's owner entry goes to S-1-3-0 (creator owner), since the owner of a future
  // child is not known yet. User 4242 has 5 & 5 = 5, r-x, hence 0xA9.
  std::vector<SecurityEntry> want = {
      {0, 0, owner, 0x1FF}, {0, 0x0B, "S-1-3-0", 0x1FF}, {0, 0x0B, "S-1-22-1-4242", 0xA9}};
  EXPECT_EQ(got.dacl, want);
  EXPECT_EQ(got.control, 0);
}

// The same access ACL in the form that lists every entry it names: the
// named user the mask silences and the named group that grants nothing
// stay, with what they are left; a default ACL and an NFSv4 ACL are not
// read.
TEST(SecurityOf, EveryNamedEntryFormKeepsWhatTheACLNames) {
  platform::testing::TempDir dir;
  dir.Write("f", "x");
  const std::string owner = platform::UserSID(::geteuid());
  // owner rw, user 4242 rw, group 777 none, owning group none, mask none.
  if (!WriteAcl(dir / "f", "system.posix_acl_access",
                {{0x01, 6, 0}, {0x02, 6, 4242}, {0x04, 0, 0}, {0x08, 0, 777}, {0x10, 0, 0}, {0x20, 0, 0}})) {
    GTEST_SKIP() << "file system without POSIX ACLs";
  }
  auto fd = platform::OpenNoFollow(dir / "f", O_RDONLY);
  ASSERT_TRUE(fd);
  // Both forms read the same descriptor, so any difference between the lists comes from the form
  // alone. For user 4242 the mask leaves 6 & 0 = 0: kGranted drops the entry, kEveryNamedEntry
  // keeps it with an access of 0.
  auto granted = platform::SecurityOf(fd->get(), platform::AccessListForm::kGranted);
  auto named = platform::SecurityOf(fd->get(), platform::AccessListForm::kEveryNamedEntry);
  ASSERT_TRUE(granted && named);
  EXPECT_EQ(granted->dacl, (std::vector<SecurityEntry>{{0, 0, owner, 0x19F}}));
  EXPECT_EQ(named->dacl, (std::vector<SecurityEntry>{
                             {0, 0, owner, 0x19F}, {0, 0, "S-1-22-1-4242", 0}, {0, 0, "S-1-22-2-777", 0}}));
  EXPECT_EQ(named->owner, owner);
  EXPECT_EQ(named->control, platform::kDACLProtectedControl);

  ASSERT_EQ(::mkdir((dir / "d").c_str(), 0700), 0);
  // An assertion rather than a skip: the access ACL written above already showed that this file
  // system takes ACLs.
  ASSERT_TRUE(WriteAcl(dir / "d", "system.posix_acl_default",
                       {{0x01, 7, 0}, {0x02, 5, 4242}, {0x04, 0, 0}, {0x10, 5, 0}, {0x20, 0, 0}}));
  auto folder = platform::OpenNoFollow(dir / "d", O_PATH);
  ASSERT_TRUE(folder);
  auto folder_named = platform::SecurityOf(folder->get(), platform::AccessListForm::kEveryNamedEntry);
  ASSERT_TRUE(folder_named);
  // Only the entry from mode 0700 remains. In the default form the same attributes would add
  // inherit-only entries.
  EXPECT_EQ(folder_named->dacl, (std::vector<SecurityEntry>{{0, 0, owner, 0x1FF}}));

  std::filesystem::create_symlink(dir / "f", dir / "link");
  // O_PATH with O_NOFOLLOW opens the link itself, not the file it leads to. The call must succeed
  // with an empty list, not fail and not report the ACL of the target.
  platform::UniqueFd link(::open((dir / "link").c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(link);
  auto link_named = platform::SecurityOf(link.get(), platform::AccessListForm::kEveryNamedEntry);
  ASSERT_TRUE(link_named) << link_named.error().Message();
  EXPECT_TRUE(link_named->dacl.empty());
}

// Account 4242 maps to S-1-22-1-4242, while uid 0 has a SID of its own, S-1-5-18 (local system),
// and not S-1-22-1-0.
TEST(SecurityOf, TheOwnerIsTheFilesAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  platform::testing::TempDir dir;
  dir.Write("theirs", "x");
  dir.Write("roots", "x");
  ASSERT_EQ(::chown((dir / "theirs").c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chown((dir / "roots").c_str(), 0, 0), 0);
  EXPECT_EQ(SecurityAt(dir / "theirs").owner, "S-1-22-1-4242");
  EXPECT_EQ(SecurityAt(dir / "roots").owner, "S-1-5-18");
}

TEST(HoldFolderChain, HoldsEveryFolderFromTheRootDown) {
  platform::testing::TempDir dir;
  fs::create_directories(dir / "a/b");
  // The "." and ".." must leave no trace in the result: the chain held is that of a/b, with no
  // second descriptor for b.
  auto held = platform::HoldFolderChain(dir / "a/./b/../b");
  ASSERT_TRUE(held) << held.error().Message();
  std::size_t depth = 0;
  for (const auto& part : (dir / "a/b")) depth += part.empty() ? 0 : 1;  // "/" counts once
  // Asserted, not expected, because front() and back() below need a chain that is not empty. For a
  // folder at /tmp/t/a/b the count is 5: "/", tmp, t, a and b.
  ASSERT_EQ(held->size(), depth);
  EXPECT_EQ(platform::FinalPath(held->front().get()).value(), fs::path("/"));
  EXPECT_EQ(platform::FinalPath(held->back().get()).value(), dir / "a/b");
  // The last one is open for reading: it can be flushed.
  EXPECT_TRUE(platform::Sync(held->back().get()));
}

TEST(HoldFolderChain, RefusesALinkAtEveryPosition) {
  platform::testing::TempDir dir;
  fs::create_directories(dir / "real/inner");
  fs::create_directory_symlink(dir / "real", dir / "link");
  fs::create_directory_symlink(dir / "real/inner", dir / "real/innerlink");
  // Also a link that a later ".." steps back out of: the kernel takes that
  // ".." from the link's target.
  for (const fs::path& p : {dir / "link", dir / "link/inner", dir / "real/innerlink", dir / "real/innerlink/x",
                            dir / "real/innerlink/../inner", dir / "link/.."}) {
    // The mode allows creation on purpose. Were innerlink followed, innerlink/x would appear as
    // real/inner/x, which the check after the loop looks for.
    auto held = platform::HoldFolderChain(p, 0700);
    ASSERT_FALSE(held) << p;
    EXPECT_TRUE(errors::Is(held.error(), platform::ErrSymlink)) << p << ": " << held.error().Message();
  }
  EXPECT_FALSE(fs::exists(dir / "real/inner/x")) << "nothing is created through a link";
}

TEST(HoldFolderChain, CreatesMissingFoldersWithTheModeOnlyWhenAsked) {
  platform::testing::TempDir dir;
  // Without a mode a missing folder is an error and nothing is made; the second call below asks
  // for the same path with 0700.
  auto missing = platform::HoldFolderChain(dir / "x/y");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), platform::ErrNotExist));
  // With a umask of 0 the folders show exactly the mode they were created with; a stricter umask
  // could hide bits that are too wide. The old value is put back before any assertion can leave
  // the test.
  mode_t old = ::umask(0);
  auto held = platform::HoldFolderChain(dir / "x/y", 0700);
  ::umask(old);
  ASSERT_TRUE(held) << held.error().Message();
  for (const char* p : {"x", "x/y"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / p).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  dir.Write("file", "x");
  auto file = platform::HoldFolderChain(dir / "file/z", 0700);
  ASSERT_FALSE(file);
  // A plain file in the middle of the path gives ENOTDIR even when creation is allowed.
  EXPECT_EQ(platform::ErrnoOf(file.error()), ENOTDIR);
  EXPECT_FALSE(platform::HoldFolderChain("relative/path"));
}

}  // namespace

namespace platform {
namespace {

// Root reading a user's folders judges them as that user would: the user's
// own folders and links pass, another account's do not, and root's own
// rule refuses the user's folders outright.
TEST(ResolveTrustedFolderOf, RootJudgesAUsersFoldersAsThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root reads as another account";
  constexpr uid_t kUser = 65534, kOther = 65533;
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::filesystem::path home = dir / "home", kept = home / "kept";
  std::filesystem::create_directories(kept);
  // Root created both folders, so each has to be given to the user before it can count as the
  // user's own.
  for (const auto& folder : {home, kept}) {
    ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  }
  std::filesystem::create_directory_symlink(kept, home / ".config");
  // lchown changes the link itself; chown would follow it to kept and leave the link owned by
  // root.
  ASSERT_EQ(::lchown((home / ".config").c_str(), kUser, kUser), 0);

  auto mine = ResolveTrustedFolderOf(kUser, home / ".config");
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_EQ(mine->path, kept);

  // The same path under root's own rule: home belongs to uid 65534, so the walk that passed for
  // that user is refused here.
  auto roots = ResolveTrustedFolder(home / ".config");
  ASSERT_FALSE(roots);
  EXPECT_TRUE(errors::Is(roots.error(), ErrUnsafeFolder)) << roots.error().Message();
  auto others = ResolveTrustedFolderOf(kOther, home / ".config");
  ASSERT_FALSE(others);
  EXPECT_TRUE(errors::Is(others.error(), ErrUnsafeFolder)) << others.error().Message();

  // A folder of the user's that another account's group may write.
  ASSERT_EQ(::chown(kept.c_str(), kUser, kOther), 0);
  // Owner and link are as before; only the group, now 65533, and its write bit differ from the
  // walk that passed above, so the refusal comes from them.
  ASSERT_EQ(::chmod(kept.c_str(), 0770), 0);
  auto shared = ResolveTrustedFolderOf(kUser, home / ".config");
  ASSERT_FALSE(shared);
  EXPECT_TRUE(errors::Is(shared.error(), ErrUnsafeFolder)) << shared.error().Message();
}

}  // namespace
}  // namespace platform
