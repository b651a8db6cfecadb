/*
 * Exercises the platform file layer against real folders, links, FIFOs and ACLs made in temporary
 * folders. The tests usually come in pairs: a plain path that must work, then a link, a missing
 * folder or a changed owner that must be refused, so a refusal can be put down to that one
 * difference. Errors are matched by sentinel with errors::Is, and often by message or Windows code
 * as well. The process umask is changed in two places and is put back before the next assertion,
 * since a failing ASSERT leaves the test at once. Cases that need root or POSIX ACLs skip
 * themselves where those are absent.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/tempdir.h"

namespace fs = std::filesystem;
using platform::testing::TempDir;

namespace {

TEST(OpenNoFollow, RefusesALinkAtTheLastComponent) {
  TempDir dir;
  dir.Write("target", "secret");
  fs::create_symlink(dir / "target", dir / "link");
  auto fd = platform::OpenNoFollow(dir / "link");
  // The refusal carries two views of one failure: the ErrSymlink sentinel for callers here and a
  // Windows error code for those that report in those terms. Both must stay in step.
  ASSERT_FALSE(fd);
  EXPECT_TRUE(errors::Is(fd.error(), platform::ErrSymlink)) << fd.error().Message();
  EXPECT_EQ(platform::WindowsErrorCodeOf(fd.error()), 1921);
  EXPECT_EQ(dir.Read("target"), "secret");

  // Links in the folders above follow as usual with this form.
  fs::create_directory(dir / "real");
  dir.Write("real/file", "x");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  // "alias" is a link and the open still succeeds, because this form guards just the final name. A
  // caller that distrusts the folders above needs OpenFileNoFollow.
  EXPECT_TRUE(platform::OpenNoFollow(dir / "alias" / "file"));
}

TEST(OpenFileNoFollow, RefusesALinkAnywhereOnThePath) {
  TempDir dir;
  fs::create_directories(dir / "a/b");
  dir.Write("a/b/file", "x");
  fs::create_directory_symlink(dir / "a", dir / "alias");
  fs::create_symlink(dir / "a/b/file", dir / "a/b/filelink");

  // The link-free paths are opened first. This also shows that the temporary folder's own path has
  // no link in it, so the refusals below come from the links made here.
  EXPECT_TRUE(platform::OpenFileNoFollow(dir / "a/b/file"));
  EXPECT_TRUE(platform::OpenFolderNoFollow(dir / "a/b"));
  struct Case {
    const char* name;
    fs::path path;
    bool folder;
  } cases[] = {
      {"link in the middle", dir / "alias/b/file", false},
      {"link at the end", dir / "a/b/filelink", false},
      {"folder through a link", dir / "alias/b", true},
      {"folder that is a link", dir / "alias", true},
  };
  for (const auto& c : cases) {
    // File and folder opens are separate calls under the same rule, so the flag picks the call and
    // the expectation stays the same for both.
    auto fd = c.folder ? platform::OpenFolderNoFollow(c.path) : platform::OpenFileNoFollow(c.path);
    ASSERT_FALSE(fd) << c.name;
    EXPECT_TRUE(errors::Is(fd.error(), platform::ErrSymlink)) << c.name << ": " << fd.error().Message();
  }
}

TEST(OpenFileNoFollow, MissingFilesAndFoldersAreNotExist) {
  TempDir dir;
  dir.Write("file", "x");
  // Three ways for a path not to exist: the last name is absent, a folder on the way is absent, or
  // a regular file stands where a folder is needed. The kernel reports the last as ENOTDIR rather
  // than ENOENT, yet callers see ErrNotExist for all three.
  for (const fs::path& p : {dir / "absent", dir / "no/such/file", dir / "file/below"}) {
    auto fd = platform::OpenFileNoFollow(p);
    ASSERT_FALSE(fd) << p;
    EXPECT_TRUE(errors::Is(fd.error(), platform::ErrNotExist)) << p << ": " << fd.error().Message();
    // The message must hold the full path asked for, not just the component at which the walk
    // stopped.
    EXPECT_NE(fd.error().Message().find(p.string()), std::string::npos);
  }
  // The sentinel is shared but the Windows codes still differ: 2 when just the last name is
  // absent, 3 when the path runs through a file.
  auto missing = platform::OpenFileNoFollow(dir / "absent");
  EXPECT_EQ(platform::WindowsErrorCodeOf(missing.error()), 2);
  auto through_file = platform::OpenFileNoFollow(dir / "file/below");
  EXPECT_EQ(platform::WindowsErrorCodeOf(through_file.error()), 3);
}

// Opening a FIFO for reading without O_NONBLOCK waits until a writer appears, and there is none
// here. A regression would therefore show as a test that hangs, not as one that fails.
TEST(OpenNoFollow, AFifoDoesNotHang) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fd = platform::OpenNoFollow(dir / "fifo");
  ASSERT_TRUE(fd) << fd.error().Message();
  auto info = platform::Stat(fd->get());
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->IsRegular());
  // The component walk opens a FIFO too and does not refuse it. A caller that needs a regular file
  // has to ask Stat for IsRegular afterwards.
  auto walked = platform::OpenFileNoFollow(dir / "fifo");
  ASSERT_TRUE(walked);
}

// The open that follows links still never blocks on a FIFO, also while a
// writer holds it open without writing.
TEST(OpenFollowing, FollowsLinksAndAFifoDoesNotHang) {
  TempDir dir;
  dir.Write("real", "bytes");
  fs::create_symlink(dir / "real", dir / "alias");
  auto fd = platform::OpenFollowing(dir / "alias");
  ASSERT_TRUE(fd) << fd.error().Message();
  EXPECT_EQ(*platform::ReadAll(fd->get()), "bytes");

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The reader has to come first: a write-only, non-blocking open of a FIFO fails with ENXIO while
  // nobody reads it. Once the writer is open the reader is closed, so OpenFollowing meets a FIFO
  // with a silent writer and no other reader.
  int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  int writer = ::open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ::close(reader);
  auto fifo = platform::OpenFollowing(dir / "fifo");
  ::close(writer);
  ASSERT_TRUE(fifo) << fifo.error().Message();
  EXPECT_FALSE(platform::Stat(fifo->get())->IsRegular());
  EXPECT_TRUE(errors::Is(platform::OpenFollowing(dir / "absent").error(), platform::ErrNotExist));
}

TEST(Stat, ReportsIdentityLinksAndFinalPath) {
  TempDir dir;
  dir.Write("file", "12345");
  auto fd = platform::OpenFileNoFollow(dir / "file");
  ASSERT_TRUE(fd);
  auto info = platform::Stat(fd->get());
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->IsRegular());
  EXPECT_EQ(info->links, 1u);
  EXPECT_EQ(info->size, 5);
  EXPECT_EQ(info->uid, platform::CurrentOwner());

  fs::create_hard_link(dir / "file", dir / "second");
  // Stat gives a snapshot, so the new link count needs a second call on the same descriptor; the
  // earlier info still says 1.
  auto again = platform::Stat(fd->get());
  EXPECT_EQ(again->links, 2u);
  auto other = platform::OpenFileNoFollow(dir / "second");
  // A hard link is a second name for the same file, so opening it by the other name must give the
  // same id. RemoveAtIfSame relies on this identity.
  EXPECT_EQ(platform::Stat(other->get())->id, info->id);

  auto final_path = platform::FinalPath(fd->get());
  ASSERT_TRUE(final_path);
  EXPECT_EQ(*final_path, fs::canonical(dir / "file"));
  fs::rename(dir / "file", dir / "moved");
  // The descriptor stays with the file through the rename, so its final path is the new name and
  // not the one it was opened by.
  EXPECT_EQ(*platform::FinalPath(fd->get()), fs::canonical(dir / "moved"));

  // The folder descriptor is a temporary, which lives until the end of the full expression. It is
  // therefore still open while StatAt looks up the name.
  auto at = platform::StatAt(platform::OpenFolderNoFollow(dir.path())->get(), "moved");
  ASSERT_TRUE(at);
  EXPECT_EQ(at->id, info->id);
}

TEST(CreateExclusiveAt, IsOwnerOnlyFromCreationAndNeverOpensAnExistingFile) {
  TempDir dir;
  auto folder = platform::OpenFolderNoFollow(dir.path());
  ASSERT_TRUE(folder);
  mode_t old_umask = ::umask(0);  // even with nothing masked the mode stays as asked
  auto fd = platform::CreateExclusiveAt(folder->get(), "state.json");
  auto ro = platform::CreateExclusiveAt(folder->get(), "package.msi", 0400);
  ::umask(old_umask);
  // Checked after the umask is back: a failing ASSERT returns from the test, and a umask of 0
  // would then stay in force for the rest of the process.
  ASSERT_TRUE(fd && ro);
  EXPECT_EQ(platform::Stat(fd->get())->Permissions(), 0600u);
  EXPECT_EQ(platform::Stat(ro->get())->Permissions(), 0400u);

  // The descriptor from the first creation is still open, but that is not what matters: the name
  // exists, so a second creation must fail with ErrExist instead of handing back the old file.
  auto again = platform::CreateExclusiveAt(folder->get(), "state.json");
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), platform::ErrExist));
  EXPECT_EQ(platform::WindowsErrorCodeOf(again.error()), 80);

  // A plain O_CREAT open follows a link to nothing and makes its target. Exclusive creation must
  // treat the link itself as the existing name, so "elsewhere" must not appear.
  fs::create_symlink(dir / "elsewhere", dir / "dangling");
  auto through = platform::CreateExclusiveAt(folder->get(), "dangling");
  ASSERT_FALSE(through);
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));

  // The name has to be a single component inside the given folder. An empty name, ".", ".." and
  // anything with a slash are refused, so the call cannot create outside the folder it was handed.
  for (const char* bad : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(platform::CreateExclusiveAt(folder->get(), bad)) << bad;
  }
}

TEST(MakeFoldersNoFollow, CreatesMissingFoldersOwnerOnly) {
  TempDir dir;
  fs::create_directory(dir / "existing");
  // The mode is set explicitly so that the check below for 0755 does not depend on the umask of
  // the test run. It differs from 0700, which shows that folders already there are left alone.
  fs::permissions(dir / "existing", fs::perms(0755));
  auto fd = platform::MakeFoldersNoFollow(dir / "existing/a/b");
  ASSERT_TRUE(fd) << fd.error().Message();
  EXPECT_EQ(platform::Stat(fd->get())->Permissions(), 0700u);
  EXPECT_EQ(fs::status(dir / "existing/a").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(dir / "existing").permissions(), fs::perms(0755));  // kept as it was
  EXPECT_TRUE(platform::MakeFoldersNoFollow(dir / "existing/a/b"));          // again: nothing to do

  fs::create_directory_symlink(dir / "existing", dir / "alias");
  // Refused at "alias" before anything is made. The last check matters because a walk that noticed
  // the link too late would already have left "c" inside the link's target.
  auto through = platform::MakeFoldersNoFollow(dir / "alias/c");
  ASSERT_FALSE(through);
  EXPECT_TRUE(errors::Is(through.error(), platform::ErrSymlink));
  EXPECT_FALSE(fs::exists(dir / "existing/c"));
}

TEST(MakeFolders, FollowsALinkAmongTheExistingFolders) {
  TempDir dir;
  fs::create_directory(dir / "existing");
  fs::create_directory_symlink(dir / "existing", dir / "alias");
  // Unlike the NoFollow form, this one accepts "alias" and makes c and d in the folder it leads
  // to. The folders it makes still get 0700.
  auto fd = platform::MakeFolders(dir / "alias/c/d");
  ASSERT_TRUE(fd) << fd.error().Message();
  EXPECT_EQ(platform::Stat(fd->get())->Permissions(), 0700u);
  EXPECT_EQ(fs::status(dir / "existing/c").permissions(), fs::perms(0700));
  EXPECT_TRUE(fs::is_directory(dir / "existing/c/d"));

  dir.Write("file", "x");
  // A regular file among the folders reads as ErrNotExist, the same answer OpenFileNoFollow gives
  // for a path through a file.
  auto under_a_file = platform::MakeFolders(dir / "file/sub");
  ASSERT_FALSE(under_a_file);
  EXPECT_TRUE(errors::Is(under_a_file.error(), platform::ErrNotExist)) << under_a_file.error().Message();
}

// Writes a POSIX access ACL with one named-user entry, as setfacl would.
bool AddNamedUser(const fs::path& path, std::uint32_t uid, unsigned perms = 4, unsigned mask = 0) {
  auto le16 = [](std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
  };
  // The low half goes first, then the high half. For example 4242 is 0x1092 and becomes the bytes
  // 92 10 00 00.
  auto le32 = [&](std::string& s, std::uint32_t v) {
    le16(s, v & 0xFFFF);
    le16(s, v >> 16);
  };
  std::string acl;
  le32(acl, 2);
  // Entries must be written in this tag order, because the kernel rejects an ACL whose entries are
  // out of order. 0xFFFFFFFF fills the id where the tag needs none.
  auto entry = [&](unsigned tag, unsigned perm, std::uint32_t id) {
    le16(acl, tag);
    le16(acl, perm);
    le32(acl, id);
  };
  entry(0x01, 6, 0xFFFFFFFF);  // owner rw
  entry(0x02, perms, uid);     // named user (r by default)
  entry(0x04, 0, 0xFFFFFFFF);  // owning group none
  // A named user's effective rights are its own permissions combined with the mask by a bitwise
  // AND: 4 with mask 0 leaves 0, 7 with mask 5 leaves 5. The mask also takes the place of the
  // group bits in the file's mode, so mask 0 makes the mode read 0600.
  entry(0x10, mask, 0xFFFFFFFF);  // mask (none by default: the entry grants nothing in effect)
  entry(0x20, 0, 0xFFFFFFFF);  // other none
  return ::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}

// The folders above a named file: links followed, the chain checked.
TEST(ResolveTrustedFolder, FollowsLinksAmongTheFoldersAboveAndGivesTheResolvedPath) {
  TempDir dir;
  // Expected paths are built on the canonical form, because the function returns a path with its
  // links resolved, the temporary folder's own included.
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(dir / "kept/config");
  fs::create_directories(dir / "home/user");
  fs::create_directory_symlink(dir / "kept/config", dir / "home/user/.config");  // absolute
  fs::create_directory_symlink("../kept", dir / "home/up");                      // relative, through ".."

  // In the third case ".config" leads to kept/config, so ".." is kept and the result is again
  // under kept/config. Folding ".." as text would give home/user/config instead, which does not
  // exist.
  struct Case {
    const char* name;
    fs::path above;
    fs::path want;
  } cases[] = {
      {"absolute link", dir / "home/user/.config/Quorvantide", real / "kept/config/Quorvantide"},
      {"relative link", dir / "home/up/config/Quorvantide", real / "kept/config/Quorvantide"},
      {"dot-dot after a link", dir / "home/user/.config/../config/Quorvantide", real / "kept/config/Quorvantide"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case makes the last folder with mode 0700; the next two arrive by other routes and
    // must find that same folder.
    auto folder = platform::ResolveTrustedFolder(c.above, {}, 0700);
    ASSERT_TRUE(folder) << folder.error().Message();
    EXPECT_EQ(folder->path, c.want);
    auto info = platform::Stat(folder->fd.get());
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->IsFolder());
    struct stat want {};
    ASSERT_EQ(::stat(c.want.c_str(), &want), 0);
    // Path and descriptor are separate results, so the inode is compared with a fresh stat of the
    // expected path to prove that both mean the same folder.
    EXPECT_EQ(info->id.ino, want.st_ino);
  }
  EXPECT_EQ(fs::status(dir / "kept/config/Quorvantide").permissions(), fs::perms(0700));
  // The descriptor is a real folder descriptor: files are made in it.
  auto folder = platform::ResolveTrustedFolder(dir / "home/user/.config/Quorvantide");
  // Called without a mode, so nothing may be made. It succeeds because the loop above has already
  // made the folder.
  ASSERT_TRUE(folder);
  EXPECT_TRUE(platform::CreateExclusiveAt(folder->fd.get(), "state.json"));
  EXPECT_TRUE(fs::exists(dir / "kept/config/Quorvantide/state.json"));
  // An O_PATH descriptor can serve as the base for creating files, but fsync rejects it. Syncing
  // is thus the stricter test that the folder was really opened.
  EXPECT_TRUE(platform::Sync(folder->fd.get()));
}

TEST(ResolveTrustedPath, ResolvesLinksUpToAndAtTheLastComponentRepeatedly) {
  TempDir dir;
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(dir / "opt/Maker/App");
  dir.Write("opt/Maker/App/app.exe", "x");
  fs::create_directory_symlink(dir / "opt", dir / "pf");                        // a folder above
  fs::create_symlink("App/app.exe", dir / "opt/Maker/first");                  // relative, at the end
  fs::create_symlink(dir / "opt/Maker/first", dir / "opt/Maker/second");       // a link to a link
  fs::create_symlink("../Maker/App/../App/app.exe", dir / "opt/Maker/dotted");  // ".." in a target
  fs::create_directory_symlink("App", dir / "opt/Maker/Folder");                // a folder at the end
  // Creating a link does not check its target, so the two can be made in turn although the first
  // points at nothing at that moment.
  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  fs::create_symlink("nothing", dir / "dangling");

  // A relative target counts from the folder that holds the link. "second" leads to
  // opt/Maker/first, whose target App/app.exe is then read from opt/Maker, giving
  // opt/Maker/App/app.exe. A loop is reported as an unsafe folder, while a link to nothing is
  // merely missing.
  struct Case {
    const char* name;
    fs::path path;
    std::optional<fs::path> want;  // nullopt: refused
    // A case without a wanted path must set this, since the refusal branch dereferences it.
    std::optional<errors::Error> sentinel = std::nullopt;
  } cases[] = {
      {"no link", dir / "opt/Maker/App/app.exe", real / "opt/Maker/App/app.exe"},
      {"a folder above", dir / "pf/Maker/App/app.exe", real / "opt/Maker/App/app.exe"},
      {"a link at the end", dir / "pf/Maker/first", real / "opt/Maker/App/app.exe"},
      {"a link to a link", dir / "opt/Maker/second", real / "opt/Maker/App/app.exe"},
      {"dot-dot in a target", dir / "opt/Maker/dotted", real / "opt/Maker/App/app.exe"},
      {"a folder link at the end", dir / "opt/Maker/Folder", real / "opt/Maker/App"},
      {"a loop", dir / "loop-a", std::nullopt, platform::ErrUnsafeFolder},
      {"a link to nothing", dir / "dangling", std::nullopt, platform::ErrNotExist},
      {"missing", dir / "opt/Maker/App/none.exe", std::nullopt, platform::ErrNotExist},
      {"a missing folder", dir / "opt/None/app.exe", std::nullopt, platform::ErrNotExist},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = platform::ResolveTrustedPath(c.path);
    if (c.want) {
      ASSERT_TRUE(resolved) << resolved.error().Message();
      EXPECT_EQ(*resolved, *c.want);
    } else {
      ASSERT_FALSE(resolved);
      EXPECT_TRUE(errors::Is(resolved.error(), *c.sentinel)) << resolved.error().Message();
    }
  }
}

// ".." after a link is the kernel's ".." of the link's target; what does
// not exist is read as folders not made yet.
TEST(KernelPath, ReadsLinksAndDotDotInTheKernelsOrder) {
  TempDir dir;
  // Canonical, so that the links resolved by KernelPath and the expected strings share one prefix.
  const fs::path t = fs::canonical(dir.path());
  fs::create_directories(t / "real/inner");
  fs::create_directory_symlink(t / "real/inner", t / "link");
  fs::create_directory_symlink("real/inner", t / "rel");
  std::ofstream(t / "file") << "f";
  // Tracing "link/../../link": the link gives real/inner, the first ".." real, the second the
  // temporary folder, and the last name leads to real/inner again. In "missing/../link/x" the
  // absent name counts as a folder, ".." takes it back, and the link after it is still resolved.
  // Above the root ".." stays at the root, and relative or empty paths come back unchanged.
  struct Case {
    std::string path;
    std::string read;
  } cases[] = {
      {(t / "link/../x").string(), (t / "real/x").string()},
      {(t / "link/..").string(), (t / "real").string()},
      {(t / "link/../../link").string(), (t / "real/inner").string()},
      {(t / "rel/../x/y").string(), (t / "real/x/y").string()},
      {(t / "missing/../link/x").string(), (t / "real/inner/x").string()},
      {(t / "missing/more/../../link").string(), (t / "real/inner").string()},
      {(t / "missing/./x/..").string(), (t / "missing").string()},
      {t.string() + "/./real//inner/", (t / "real/inner").string()},
      {(t / "link").string(), (t / "real/inner").string()},
      {(t / "file").string(), (t / "file").string()},
      {"/..", "/"},
      {"/", "/"},
      {"relative/../x", "relative/../x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::KernelPath(c.path), c.read) << c.path;

  // A whole component has to equal ".."; two dots at the start or end of a longer name do not
  // count, nor do three dots.
  struct DotDot {
    const char* path;
    bool has;
  } dotdots[] = {
      {"/a/../b", true}, {"/a/..", true},   {"..", true},      {"../a", true},  {"/a//../", true},
      {"/a/..b", false}, {"/a/b..", false}, {"/...", false},   {"/a/./b", false}, {"", false},
  };
  for (const auto& c : dotdots) EXPECT_EQ(platform::HasDotDot(c.path), c.has) << c.path;
}

TEST(Stat, ReportsModificationAndChangeTimes) {
  TempDir dir;
  dir.Write("file", "12345");
  // The first value is the access time and the second the modification time. They differ widely,
  // so reading the wrong one would fail. The expected result is 1,600,000,000 seconds times 10^9
  // plus 123,456,789, which fits in a signed 64-bit integer.
  struct timespec times[2] = {{1'000'000'000, 5}, {1'600'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "file").c_str(), times, 0), 0);
  auto fd = platform::OpenNoFollow(dir / "file");
  ASSERT_TRUE(fd);
  auto info = platform::Stat(fd->get());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->modifiedNs, 1'600'000'000'123'456'789);
  // Setting the times changed the status just now, which no call sets back.
  EXPECT_GT(info->changedNs, 1'600'000'000'123'456'789);
  struct stat st {};
  ASSERT_EQ(::fstat(fd->get(), &st), 0);
  EXPECT_EQ(info->changedNs, std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec);
}

TEST(ResolveTrustedFolder, OpensTheNamedFoldersWithoutFollowingALink) {
  TempDir dir;
  fs::create_directories(dir / "real/sub");
  fs::create_directory_symlink(dir / "real", dir / "alias");
  // The two path arguments follow different rules: links in the first are followed, so "alias" is
  // fine, while the second is walked with links refused. "sub" exists and "new" is made with the
  // given mode.
  auto named = platform::ResolveTrustedFolder(dir / "alias", "sub/new", 0700);
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_EQ(named->path, fs::canonical(dir.path()) / "real/sub/new");

  fs::create_directory_symlink(dir / "real/sub", dir / "real/linked");
  // The link stays inside the same tree and is still refused: below the first argument it is the
  // presence of a link that counts, not where it leads.
  auto refused = platform::ResolveTrustedFolder(dir / "alias", "linked/x", 0700);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), platform::ErrSymlink)) << refused.error().Message();
  EXPECT_FALSE(fs::exists(dir / "real/sub/x"));
}

TEST(ResolveTrustedFolder, NeitherCreatesThroughALinkToNothingNorWithoutBeingAsked) {
  TempDir dir;
  fs::create_directory_symlink(dir / "gone", dir / "dangling");
  // A mode is given, so making folders is allowed, yet the link's absent target must not be made.
  // The folder would otherwise appear at a place chosen by the link.
  auto through = platform::ResolveTrustedFolder(dir / "dangling/sub", {}, 0700);
  ASSERT_FALSE(through);
  EXPECT_TRUE(errors::Is(through.error(), platform::ErrNotExist)) << through.error().Message();
  EXPECT_FALSE(fs::exists(dir / "gone"));

  auto missing = platform::ResolveTrustedFolder(dir / "missing/sub");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), platform::ErrNotExist));
  // Missing and unsafe must stay distinct, so that a caller can treat the first as "not set up
  // yet" without also accepting the second.
  EXPECT_FALSE(errors::Is(missing.error(), platform::ErrUnsafeFolder));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(ResolveTrustedFolder, RefusesAChainThatAnotherAccountCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  using Reason = platform::UnsafeFolder::Reason;
  // Ownership and write access decide, reading does not. In a sticky folder an entry can be
  // renamed or removed just by its owner, the folder's owner or root, so root's 01777 passes while
  // the same mode under owner 65534 fails for its owner. For ACL entries the mask counts: 7 masked
  // by 7 may write and is refused, 7 masked by 5 may not and passes.
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> spoil;  // applied to the folder "shared"
    std::optional<Reason> reason;                // nullopt: the chain passes
  } cases[] = {
      {"a loop of links", [](const fs::path& p) {
         // The folder is removed so that a link can take its name; "shared" and "other" then point
         // at each other.
         fs::remove_all(p);
         fs::create_directory_symlink(p.parent_path() / "other", p);
         fs::create_directory_symlink(p, p.parent_path() / "other");
         return true;
       }, Reason::kLinkLoop},
      {"a file", [](const fs::path& p) {
         fs::remove_all(p);
         std::ofstream(p) << "x";
         return true;
       }, Reason::kNotFolder},
      {"another owner", [](const fs::path& p) { return ::chown(p.c_str(), 65534, 65534) == 0; }, Reason::kOtherOwner},
      {"writable by others", [](const fs::path& p) { return ::chmod(p.c_str(), 0757) == 0; }, Reason::kOtherWriter},
      {"writable by its group", [](const fs::path& p) { return ::chmod(p.c_str(), 0770) == 0; }, Reason::kOtherWriter},
      {"writable by others, sticky, another owner",
       [](const fs::path& p) { return ::chown(p.c_str(), 65534, 65534) == 0 && ::chmod(p.c_str(), 01777) == 0; },
       Reason::kOtherOwner},
      {"root's, sticky and writable by all", [](const fs::path& p) { return ::chmod(p.c_str(), 01777) == 0; },
       std::nullopt},
      {"readable by others", [](const fs::path& p) { return ::chmod(p.c_str(), 0755) == 0; }, std::nullopt},
      {"an ACL entry that may write", [](const fs::path& p) { return AddNamedUser(p, 65534, 7, 7); },
       Reason::kOtherWriter},
      {"an ACL entry masked to reading", [](const fs::path& p) { return AddNamedUser(p, 65534, 7, 5); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, since the spoiling changes owners and modes and may replace the
    // folder altogether.
    TempDir dir;
    fs::create_directories(dir / "shared/config");
    fs::create_directory_symlink(dir / "shared/config", dir / "linked");
    if (!c.spoil(dir / "shared")) {
      ADD_FAILURE() << "could not prepare the folder";
      // Records the failure and goes on, so one case that cannot be prepared does not hide the
      // results of the rest.
      continue;
    }
    // Reached directly, and through a link that resolves to below it.
    for (const fs::path& above : {dir / "shared/config/Quorvantide", dir / "linked/Quorvantide"}) {
      auto folder = platform::ResolveTrustedFolder(above, {}, 0700);
      if (!c.reason) {
        EXPECT_TRUE(folder) << folder.error().Message();
        continue;
      }
      ASSERT_FALSE(folder) << above;
      EXPECT_TRUE(errors::Is(folder.error(), platform::ErrUnsafeFolder)) << folder.error().Message();
      // As yields a null pointer if the error holds no UnsafeFolder, hence the assertion before
      // the reason is read.
      const auto* unsafe = errors::As<platform::UnsafeFolder>(folder.error());
      ASSERT_NE(unsafe, nullptr);
      EXPECT_EQ(unsafe->reason, *c.reason);
      // The message names the folder: for a loop, one of its links.
      const fs::path named = *c.reason == Reason::kLinkLoop ? unsafe->folder : fs::canonical(dir.path()) / "shared";
      EXPECT_EQ(unsafe->folder, named);
      EXPECT_EQ(named.parent_path(), fs::canonical(dir.path()));
      EXPECT_NE(folder.error().Message().find(named.string()), std::string::npos) << folder.error().Message();
      std::error_code ec;
      // The error_code form is needed: in the loop case the lookup fails with ELOOP, and the other
      // overload would throw.
      EXPECT_FALSE(fs::exists(dir / "shared/config/Quorvantide", ec));
    }
  }
}

TEST(AccessEntries, ModeBitsAndACLDecideOwnerOnly) {
  TempDir dir;
  auto folder = platform::OpenFolderNoFollow(dir.path());
  struct Case {
    const char* name;
    mode_t mode;
    bool owner_only;
  } cases[] = {
      {"0600", 0600, true}, {"0400", 0400, true}, {"0640", 0640, false},
      {"0604", 0604, false}, {"0660", 0660, false}, {"0700", 0700, true},
  };
  for (const auto& c : cases) {
    auto fd = platform::CreateExclusiveAt(folder->get(), c.name, 0600);
    ASSERT_TRUE(fd);
    // fchmod applies the mode as given, with no umask involved, so the permissions tested are
    // exactly those in the table.
    ASSERT_EQ(::fchmod(fd->get(), c.mode), 0);
    auto info = platform::Stat(fd->get());
    auto entries = platform::AccessEntries(fd->get());
    ASSERT_TRUE(info && entries) << c.name;
    EXPECT_EQ(platform::IsOwnerOnly(*info, *entries, platform::CurrentOwner()), c.owner_only) << c.name;
    // A file without an ACL still yields three entries, for owner, owning group and others,
    // derived from its mode. Callers can thus treat both kinds of file alike.
    EXPECT_EQ(entries->size(), 3u);
  }

  auto fd = platform::CreateExclusiveAt(folder->get(), "acl", 0600);
  ASSERT_TRUE(fd);
  if (!AddNamedUser(dir / "acl", 4242)) GTEST_SKIP() << "file system without POSIX ACLs";
  // Taken after the ACL is set, because setting it also rewrites the group bits of the mode.
  auto info = platform::Stat(fd->get());
  auto entries = platform::AccessEntries(fd->get());
  ASSERT_TRUE(entries) << entries.error().Message();
  bool named = false;
  for (const auto& e : *entries) {
    if (e.tag == platform::AccessEntry::Tag::kNamedUser) {
      named = true;
      EXPECT_EQ(e.id, 4242u);
      // The entry's own permissions are reported, not what the mask leaves: 4 here, although the
      // mask of 0 cancels it.
      EXPECT_EQ(e.perms, 4u);
    }
  }
  EXPECT_TRUE(named);
  EXPECT_EQ(info->Permissions(), 0600u);  // the mode alone looks private
  // The entry grants nothing in effect, and the file still does not count as owner-only. This is
  // stricter than the folder chain check, where a mask that removes writing is enough to pass.
  EXPECT_FALSE(platform::IsOwnerOnly(*info, *entries, platform::CurrentOwner()));
}

TEST(GrantNamedReaders, AddsReadOnlyEntriesBoundedByAReadOnlyMask) {
  TempDir dir;
  auto folder = platform::OpenFolderNoFollow(dir.path());
  auto fd = platform::CreateExclusiveAt(folder->get(), "shared", 0600);
  ASSERT_TRUE(fd);
  // The ids are given out of order and with a repeat. The expected entries below hold 4242 and
  // then 5151, once each.
  auto granted = platform::GrantNamedReaders(fd->get(), {5151, 4242, 5151});
  // Skips just when the grant failed and the file system itself says ACLs are unsupported. On a
  // file system that has them, a file without an ACL gives ENODATA instead, so a real failure of
  // the grant is still reported.
  if (!granted && ::fgetxattr(fd->get(), "system.posix_acl_access", nullptr, 0) < 0 && errno == ENOTSUP) {
    GTEST_SKIP() << "file system without POSIX ACLs";
  }
  ASSERT_TRUE(granted) << granted.error().Message();
  auto entries = platform::AccessEntries(fd->get());
  ASSERT_TRUE(entries) << entries.error().Message();
  using Tag = platform::AccessEntry::Tag;
  struct Want {
    Tag tag;
    std::uint32_t id;
    unsigned perms;
  } want[] = {
      {Tag::kOwner, platform::CurrentOwner(), 6}, {Tag::kNamedUser, 4242, 4}, {Tag::kNamedUser, 5151, 4},
      {Tag::kOwningGroup, platform::Stat(fd->get())->gid, 0}, {Tag::kMask, 0, 4}, {Tag::kOther, 0, 0},
  };
  // Asserted before the loop, which indexes the entries by the length of the expected table.
  ASSERT_EQ(entries->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ((*entries)[i].tag, want[i].tag) << i;
    EXPECT_EQ((*entries)[i].id, want[i].id) << i;
    EXPECT_EQ((*entries)[i].perms, want[i].perms) << i;
  }
}

TEST(AccessEntries, AnotherOwnerIsNotOwnerOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir dir;
  auto folder = platform::OpenFolderNoFollow(dir.path());
  auto fd = platform::CreateExclusiveAt(folder->get(), "given", 0600);
  ASSERT_EQ(::fchown(fd->get(), 4242, 4242), 0);
  auto info = platform::Stat(fd->get());
  // Owner-only is judged against the uid passed in. The same file and entries give false for the
  // current owner and true for 4242.
  EXPECT_FALSE(platform::IsOwnerOnly(*info, *platform::AccessEntries(fd->get()), platform::CurrentOwner()));
  EXPECT_TRUE(platform::IsOwnerOnly(*info, *platform::AccessEntries(fd->get()), 4242));
}

TEST(ReadAll, StopsAtTheLimit) {
  TempDir dir;
  dir.Write("f", std::string(100, 'x'));
  auto fd = platform::OpenFileNoFollow(dir / "f");
  EXPECT_EQ(platform::ReadAll(fd->get(), 100)->size(), 100u);
  ::lseek(fd->get(), 0, SEEK_SET);
  // The limit is inclusive: 100 bytes pass with a limit of 100, while 99 gives an error and not a
  // shortened result. The offset is rewound first so that this read meets the same 100 bytes.
  EXPECT_TRUE(errors::Is(platform::ReadAll(fd->get(), 99).error(), platform::ErrTooLarge));
}

TEST(MapFile, ViewsTheBytesFromTheStartWhateverTheOffset) {
  TempDir dir;
  dir.Write("f", "mapped bytes");
  dir.Write("empty", "");
  auto fd = platform::OpenFileNoFollow(dir / "f");
  ASSERT_TRUE(fd.has_value());
  ::lseek(fd->get(), 5, SEEK_SET);
  // The descriptor stands at offset 5, yet the view starts at byte 0. The length comes from the
  // caller, as the shorter mapping of 6 bytes shows.
  auto whole = platform::MapFile(fd->get(), 12);
  ASSERT_TRUE(whole.has_value()) << whole.error().Message();
  EXPECT_EQ(whole->bytes(), "mapped bytes");
  EXPECT_EQ(platform::MapFile(fd->get(), 6)->bytes(), "mapped");

  // A write to the file shows through, as it would to a second read.
  auto writer = platform::OpenFileNoFollow(dir / "f", O_WRONLY);
  ASSERT_TRUE(writer.has_value());
  ASSERT_EQ(::pwrite(writer->get(), "M", 1, 0), 1);
  // The view made before the write now shows the new byte. Its content is not frozen, so a caller
  // that checks bytes and uses them later cannot assume they are unchanged.
  EXPECT_EQ(whole->bytes(), "Mapped bytes");

  auto empty = platform::OpenFileNoFollow(dir / "empty");
  // mmap itself refuses a length of 0, so an empty file needs its own path and must give an empty
  // view rather than an error.
  EXPECT_EQ(platform::MapFile(empty->get(), 0)->bytes(), "");
  EXPECT_FALSE(platform::MapFile(-1, 1).has_value());
}

TEST(ReadAtMost, GivesAtMostTheLimitFromTheCurrentOffset) {
  TempDir dir;
  dir.Write("f", std::string(70000, 'x') + "tail");
  auto fd = platform::OpenFileNoFollow(dir / "f");
  struct Case {
    std::uint64_t limit;
    std::size_t want;
  };
  // The file holds 70000 + 4 = 70004 bytes. Limits one below, at and one above that size pin the
  // boundary, and unlike ReadAll a lower limit cuts the result without an error. The largest
  // 64-bit limit shows that it must not be used as a buffer size or overflow when one is added.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{70003, 70003}, Case{70004, 70004}, Case{70005, 70004},
                        Case{UINT64_MAX, 70004}}) {
    SCOPED_TRACE(c.limit);
    ::lseek(fd->get(), 0, SEEK_SET);
    auto got = platform::ReadAtMost(fd->get(), c.limit);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->size(), c.want);
  }
  ::lseek(fd->get(), 70000, SEEK_SET);
  // Four bytes remain from offset 70000, so the limit of 10 is not reached and the read ends at
  // the end of the file.
  EXPECT_EQ(*platform::ReadAtMost(fd->get(), 10), "tail");
}

TEST(RemoveAtIfSame, RemovesOnlyTheFileItChecked) {
  TempDir dir;
  auto folder = platform::OpenFolderNoFollow(dir.path());
  dir.Write("tmp", "a");
  auto fd = platform::OpenAt(folder->get(), "tmp", O_RDONLY);
  auto id = platform::Stat(fd->get())->id;
  // Renamed rather than deleted: the first file stays alive, so its inode number cannot be reused
  // by the new "tmp" and the two ids are sure to differ.
  fs::rename(dir / "tmp", dir / "kept");
  dir.Write("tmp", "planted");
  auto refused = platform::RemoveAtIfSame(folder->get(), "tmp", id);
  EXPECT_TRUE(errors::Is(refused.error(), platform::ErrReplaced));
  EXPECT_EQ(dir.Read("tmp"), "planted");
  // The id belongs to the file and not to its name, so the renamed file is still accepted for
  // removal under "kept".
  EXPECT_TRUE(platform::RemoveAtIfSame(folder->get(), "kept", id));
  EXPECT_FALSE(fs::exists(dir / "kept"));
}

TEST(HoldExistingFolderChain, StopsAtTheFirstComponentItCannotHoldAndSaysWhy) {
  TempDir dir;
  fs::create_directories(dir / "a/b/c");
  dir.Write("a/file", "x");
  fs::create_directory_symlink(dir / "a/b", dir / "a/link");
  ::mkfifo((dir / "a/fifo").c_str(), 0600);
  // Iterating an absolute path yields "/" as its first element, which is subtracted here. For a
  // folder such as /tmp/x that leaves 2.
  const std::size_t base = std::distance(dir.path().begin(), dir.path().end()) - 1;  // components below "/"
  struct Case {
    const char* name;
    fs::path path;
    // The errno that ended the walk, or 0 when the whole path is held.
    int stopped;
    std::size_t walked;  // components held below the temporary folder
  } cases[] = {
      {"every folder there", dir / "a/b/c", 0, 3},
      {"a missing folder", dir / "a/b/missing/deeper", ENOENT, 2},
      {"a link", dir / "a/link/c", ELOOP, 1},
      {"a link at the end", dir / "a/link", ELOOP, 1},
      {"a file", dir / "a/file/below", ENOTDIR, 1},
      {"a FIFO, never opened", dir / "a/fifo", ENOTDIR, 1},
      {"a link that \"..\" steps back out of", dir / "a/link/../b", ELOOP, 1},
      {"\"..\" after a folder", dir / "a/b/../b/c", 0, 3},
  };
  for (const auto& c : cases) {
    // Stopping early is not an error: the call succeeds with the folders held so far and the
    // reason in stopped.
    auto held = platform::HoldExistingFolderChain(c.path);
    ASSERT_TRUE(held) << c.name << ": " << held.error().Message();
    EXPECT_EQ(held->stopped, c.stopped) << c.name;
    // The 1 is the root folder. With a base of 2, holding a/b/c gives 1 + 2 + 3 = 6 descriptors. A
    // ".." after a real folder steps back instead of adding one, so a/b/../b/c also counts 3,
    // while a link before ".." stops the walk at the link.
    EXPECT_EQ(held->held.size(), 1 + base + c.walked) << c.name;
  }
  auto last = platform::HoldExistingFolderChain(dir / "a/b/c");
  ASSERT_TRUE(last);
  // The descriptors run from the root downwards, so the last one is the deepest folder reached.
  EXPECT_EQ(platform::FinalPath(last->held.back().get())->string(), (dir / "a/b/c").string());
  EXPECT_FALSE(platform::HoldExistingFolderChain("relative/path"));
}

// The folders the rule of HoldFolderBelow was asked about, in order.
std::vector<fs::path> checkedBelow;
// Notes the path and then leaves the verdict to CheckFolderToMakeIn, so the walk behaves as with
// that check alone. The list is shared state and has to be cleared before each walk whose record
// is examined.
errors::Result<void> RecordBelow(int fd, const fs::path& shown) {
  checkedBelow.push_back(shown);
  return platform::CheckFolderToMakeIn(fd, shown);
}

TEST(HoldFolderBelow, WalksFromTheHeldFolderByTheCallersRule) {
  TempDir dir;
  const platform::UniqueFd top(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(top);
  platform::FolderRule rule;
  rule.check = RecordBelow;
  rule.make = 0750;
  // The link and not_plain callbacks supply the caller's own errors for a link and for an element
  // that is not a plain name. The cases below compare the messages in full.
  rule.link = [](const fs::path& shown) { return errors::Errorf("no link at %s", shown.native()); };
  rule.not_plain = [](const fs::path& shown) { return errors::Errorf("not plain at %s", shown.native()); };

  // Made with the rule's mode exactly, whatever the umask takes away, each
  // folder checked as it is held.
  checkedBelow.clear();
  // With a umask of 077 a bare mkdir asking for 0750 would yield 0700, so the exact modes checked
  // below need the mode to be set apart from the creation.
  const mode_t umask = ::umask(077);
  auto made = platform::HoldFolderBelow(top.get(), dir.path(), "a/./b", rule);
  ::umask(umask);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(platform::FinalPath(made->get())->string(), (dir / "a/b").string());
  EXPECT_EQ(fs::status(dir / "a").permissions(), fs::perms(0750));
  EXPECT_EQ(fs::status(dir / "a/b").permissions(), fs::perms(0750));
  // The "." in the path adds no check, and the starting folder is absent from the list: the caller
  // already holds it and answers for it.
  EXPECT_EQ(checkedBelow, (std::vector<fs::path>{dir / "a", dir / "a/b"}));
  // O_PATH is included in the mask because such a descriptor also shows no write access; without
  // that bit it would pass for one open for reading.
  EXPECT_EQ(fcntl(made->get(), F_GETFL) & (O_ACCMODE | O_PATH), O_RDONLY) << "open for reading";

  // The held folder itself, not checked again.
  checkedBelow.clear();
  auto same = platform::HoldFolderBelow(top.get(), dir.path(), ".", rule);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(platform::FinalPath(same->get())->string(), dir.path().string());
  EXPECT_TRUE(checkedBelow.empty());

  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "a/link");
  // ".." is refused even where it would lead back to a folder below the start, and so is the empty
  // element that a trailing slash leaves in the path.
  struct Case {
    const char* name;
    fs::path below;
    std::string message;  // the caller's refusal; empty: the walk's own error
    int err;
  } cases[] = {
      {"a link", "a/link/c", "no link at " + (dir / "a/link").string(), 0},
      {"\"..\"", "a/../a", "not plain at " + (dir / "a/..").string(), 0},
      {"an empty element", "a/b/", "not plain at " + (dir / "a/b/").string(), 0},
  };
  for (const auto& c : cases) {
    auto held = platform::HoldFolderBelow(top.get(), dir.path(), c.below, rule);
    ASSERT_FALSE(held) << c.name;
    // Equality, not a search: the caller's error must come back as it was built, with no prefix
    // added by the walk.
    EXPECT_EQ(held.error().Message(), c.message) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir / "elsewhere/c")) << "nothing made through the link";

  // Without the caller's words: a link is ErrSymlink; without make, a
  // missing folder ErrNotExist naming it.
  platform::FolderRule bare;
  auto link = platform::HoldFolderBelow(top.get(), dir.path(), "a/link", bare);
  ASSERT_FALSE(link);
  EXPECT_TRUE(errors::Is(link.error(), platform::ErrSymlink)) << link.error().Message();
  // Two folders are missing, and the error must name the first. Searching for the path with a
  // colon right after it tells "a/missing" from "a/missing/deeper".
  auto missing = platform::HoldFolderBelow(top.get(), dir.path(), "a/missing/deeper", bare);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), platform::ErrNotExist)) << missing.error().Message();
  EXPECT_NE(missing.error().Message().find((dir / "a/missing").string() + ":"), std::string::npos)
      << missing.error().Message();
  EXPECT_FALSE(fs::exists(dir / "a/missing"));
}

}  // namespace
